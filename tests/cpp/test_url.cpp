#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "foundation/url/url.h"

using namespace cloud::url;

TEST(PathSegment, KeepsUnreservedAndEncodesEverythingElse) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"sbx-01_a.b~c", "sbx-01_a.b~c"},
      {"a/b", "a%2Fb"},
      {"a b+c%d?e#f", "a%20b%2Bc%25d%3Fe%23f"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("\0\x7F", 2), "%00%7F"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {".a", ".a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(encode_path_segment(in), out) << in;
}

// An encoded segment stays one segment of the endpoint's path.
TEST(PathSegment, CannotReachAnotherEndpoint) {
  for (std::string id : {"../admin", "x/../../y", "a?b=1", "a#frag", "..\\..", "%2e%2e"}) {
    auto url = Url::parse("http://127.0.0.1/api/v1/items/" + encode_path_segment(id));
    ASSERT_TRUE(url) << id;
    EXPECT_TRUE(url->pathname().starts_with("/api/v1/items/")) << id << " -> " << url->href();
    EXPECT_EQ(url->pathname().find('/', 14), std::string_view::npos) << id;
    EXPECT_FALSE(url->query()) << id;
    EXPECT_FALSE(url->fragment()) << id;
  }
}

TEST(PathKeepSlashes, EncodesOnlyWhatWouldChangeTheRequest) {
  const std::pair<std::string, std::string> ok[] = {
      {"org/name", "org/name"},
      {"org/na me:tag", "org/na%20me:tag"},
      {"a?b#c%d", "a%3Fb%23c%25d"},
      {"a\\b", "a%5Cb"},
      {"a\tb\x7F", "a%09b%7F"},
      {"a//b", "a//b"},
      {"x/.../y", "x/.../y"},
  };
  for (const auto& [in, out] : ok) {
    auto r = encode_path_keep_slashes(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(*r, out);
  }
  for (std::string bad : {".", "..", "./a", "a/..", "org/../x", "a/./b"}) {
    auto r = encode_path_keep_slashes(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().find("is not allowed"), std::string::npos);
  }
}

TEST(Form, SerializesPairsInOrder) {
  EXPECT_EQ(FormSerializer().str(), "");
  EXPECT_EQ(FormSerializer().append("kind", "filesystem").append("fresh", "true").append("limit", "1000").str(),
            "kind=filesystem&fresh=true&limit=1000");
  EXPECT_EQ(FormSerializer().append("a b", "c&d=e").str(), "a+b=c%26d%3De");
  EXPECT_EQ(FormSerializer().append("k", "*-._~!+/\xC3\xA9").str(), "k=*-._%7E%21%2B%2F%C3%A9");
  EXPECT_EQ(FormSerializer().append("", "").append("level", "").str(), "=&level=");
  const std::pair<std::string_view, std::string_view> pairs[] = {{"level", "info"}, {"level", "error"}};
  EXPECT_EQ(form_urlencode(pairs), "level=info&level=error");
}

TEST(PercentDecode, DecodesOnlyWholeEscapes) {
  EXPECT_EQ(percent_decode("%41%62c"), "Abc");
  EXPECT_EQ(percent_decode("%c3%A9"), "\xC3\xA9");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_EQ(percent_decode("%00"), std::string("\0", 1));
}

TEST(PercentEncode, SetsDifferWhereTheStandardSays) {
  const std::string all = " \"#<>?`{}^'/:;=@[\\]|$%&+,!()~";
  EXPECT_EQ(percent_encode(all, EncodeSet::C0Control), all);
  EXPECT_EQ(percent_encode(all, EncodeSet::Fragment), "%20%22#%3C%3E?%60{}^'/:;=@[\\]|$%&+,!()~");
  EXPECT_EQ(percent_encode(all, EncodeSet::Query), "%20%22%23%3C%3E?`{}^'/:;=@[\\]|$%&+,!()~");
  EXPECT_EQ(percent_encode(all, EncodeSet::SpecialQuery), "%20%22%23%3C%3E?`{}^%27/:;=@[\\]|$%&+,!()~");
  EXPECT_EQ(percent_encode(all, EncodeSet::Path), "%20%22%23%3C%3E%3F%60%7B%7D%5E'/:;=@[\\]|$%&+,!()~");
  EXPECT_EQ(percent_encode(all, EncodeSet::Component),
            "%20%22%23%3C%3E%3F%60%7B%7D%5E'%2F%3A%3B%3D%40%5B%5C%5D%7C%24%25%26%2B%2C!()~");
  EXPECT_EQ(percent_encode(all, EncodeSet::Form),
            "%20%22%23%3C%3E%3F%60%7B%7D%5E%27%2F%3A%3B%3D%40%5B%5C%5D%7C%24%25%26%2B%2C%21%28%29%7E");
  EXPECT_EQ(percent_encode("\xC3\xA9\x01", EncodeSet::C0Control), "%C3%A9%01");
}

// The descriptions are shown to users when a proxy URL is refused.
TEST(UrlErrors, DescribeWhyATextIsNotAUrl) {
  const std::pair<std::string, std::string> cases[] = {
      {"not a url", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"http://", "empty host"},
      {"https://user@/x", "empty host"},
      {"http://127.0.0.1:65536/", "invalid port number"},
      {"http://127.0.0.1:8o/", "invalid port number"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3]/", "invalid IPv6 address"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://a b/", "invalid domain character"},
      {"http://a%25b/", "invalid domain character"},
      {"http://xn--a/", "invalid international domain name"},
      // Right-to-left labels keep to the bidi rule: no Latin letters in them,
      // and a label with a Hebrew letter does not start with a digit.
      {"http://\xD7\x90" "ab/", "invalid international domain name"},
      {"http://x.example\xD7\x90/", "invalid international domain name"},
      {"http://1\xD7\x90/", "invalid international domain name"},
  };
  for (const auto& [in, description] : cases) {
    auto url = Url::parse(in);
    ASSERT_FALSE(url) << in << " parsed as " << url->href();
    EXPECT_EQ(describe(url.error()), description) << in;
  }
  auto base = Url::parse("mailto:x@example.test");
  ASSERT_TRUE(base);
  auto rel = Url::parse("other", *base);
  ASSERT_FALSE(rel);
  EXPECT_EQ(describe(rel.error()), "relative URL with a cannot-be-a-base base");
}

// A text quoted in an error keeps nothing that stood before its last "@":
// past the scheme and its slashes where the text starts with them, from its
// start otherwise (a "scheme" with no slashes may be a user name).
TEST(UrlErrors, QuotedTextLosesWhatPrecedesTheLastAt) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://u:p@h:99999", "http://***@h:99999"},
      {"TOKEN@127.0.0.1:99999", "***@127.0.0.1:99999"},
      {"TOKEN:pw@127.0.0.1:99999/x", "***@127.0.0.1:99999/x"},
      {"tok_en:pw@127.0.0.1:99999", "***@127.0.0.1:99999"},
      {"1tok:pw@h", "***@h"},
      {"http://127.0.0.1:99999/a@b", "http://***@b"},
      {"http://a@b@host:99999/p", "http://***@host:99999/p"},
      {"x@y@z", "***@z"},
      {"@host", "***@host"},
      {"http:\\\\tok@[::1", "http:\\\\***@[::1"},
      {"http:tok@[::1", "***@[::1"},
      {"git+ssh://u:p/q@host:99999", "git+ssh://***@host:99999"},
      {"mailto:u:SECRET@host", "***@host"},
      {" http://u:p@h:99999", "***@h:99999"},
      {"http://host:99999/", "http://host:99999/"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& [in, shown] : cases) EXPECT_EQ(without_userinfo(in), shown) << in;
}

TEST(Url, HostKindsAndPorts) {
  struct Case {
    std::string in;
    HostKind kind;
    std::string hostname, port, origin;
  };
  const Case cases[] = {
      {"http://LocalHost:80/", HostKind::Domain, "localhost", "", "http://localhost"},
      {"https://127.0.0.1:443", HostKind::Ipv4, "127.0.0.1", "", "https://127.0.0.1"},
      {"https://127.1:8443", HostKind::Ipv4, "127.0.0.1", "8443", "https://127.0.0.1:8443"},
      {"wss://[0:0::1]:80/", HostKind::Ipv6, "[::1]", "80", "wss://[::1]:80"},
      {"file:///etc/hosts", HostKind::Empty, "", "", "null"},
      {"localhost:8080", HostKind::None, "", "", "null"},
      {"sc://h%C3%A9/", HostKind::Opaque, "h%C3%A9", "", "null"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.in);
    ASSERT_TRUE(url) << c.in;
    EXPECT_EQ(url->host_kind(), c.kind) << c.in;
    EXPECT_EQ(url->hostname(), c.hostname) << c.in;
    EXPECT_EQ(url->port(), c.port) << c.in;
    EXPECT_EQ(url->origin(), c.origin) << c.in;
  }
  auto bare = Url::parse("localhost:8080");
  EXPECT_EQ(bare->scheme(), "localhost");
  EXPECT_FALSE(bare->has_host());
  EXPECT_TRUE(bare->has_opaque_path());
}

TEST(Url, CredentialsCanBeLeftOut) {
  auto url = Url::parse("https://user:secret@127.0.0.1:8443/p?q#f");
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->has_credentials());
  EXPECT_EQ(url->href(), "https://user:secret@127.0.0.1:8443/p?q#f");
  EXPECT_EQ(url->href_without_credentials(), "https://127.0.0.1:8443/p?q#f");
}

TEST(Url, HostSetterKeepsTheRestOfTheUrl) {
  auto url = Url::parse("http://u@127.0.0.1:81/a?b#c");
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->set_host("Example.TEST:82"));
  EXPECT_EQ(url->href(), "http://u@example.test:82/a?b#c");
  EXPECT_TRUE(url->set_hostname("127.0.0.2"));
  EXPECT_EQ(url->href(), "http://u@127.0.0.2:82/a?b#c");
  EXPECT_FALSE(url->set_hostname("a:1"));
  EXPECT_FALSE(url->set_host(""));
  EXPECT_FALSE(url->set_host("a b"));
  EXPECT_EQ(url->href(), "http://u@127.0.0.2:82/a?b#c");
  auto opaque = Url::parse("mailto:x");
  EXPECT_FALSE(opaque->set_host("example.test"));
  EXPECT_EQ(opaque->href(), "mailto:x");
}

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

}  // namespace

// Node's WHATWG URL as a second opinion on URLs the platform clients build.
TEST(Url, AgreesWithNode) {
  if (run("command -v node").empty()) GTEST_SKIP() << "node is not installed";
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:8080/api/v1/processes", ""},
      {"HTTPS://LOCALHOST:443//x//", ""},
      {"http://127.0.0.1/a b/c?d e#f g", ""},
      {"http://0x7f.1/", ""},
      {"http://0177.0.0.1/", ""},
      {"http://2130706433/", ""},
      {"http://127.0.0.1./", ""},
      {"http://[::ffff:127.0.0.1]/", ""},
      {"http://[2001:db8:0:0:1:0:0:1]/", ""},
      {"http://[::]:0/", ""},
      {"https://B\xC3\xBC" "cher.example/", ""},
      {"https://fa\xC3\x9F.example/", ""},
      {"https://\xE2\x98\x83.example/", ""},
      {"http://a-.\xC3\xB1/", ""},
      {"ws://127.0.0.1:80/x", ""},
      {"wss://127.0.0.1:443/x", ""},
      {"file:///C|/dir/../x", ""},
      {"file://localhost/etc", ""},
      {"../../x/./y?q", "http://127.0.0.1/a/b/c/d"},
      {"//127.0.0.2:81/p", "https://127.0.0.1/"},
      {"?only", "http://127.0.0.1/p/q?x#y"},
      {"#frag", "http://127.0.0.1/p/q?x#y"},
      {"\\\\127.0.0.2\\a", "http://127.0.0.1/"},
      {"/api/v1/items/%2E%2E/admin", "http://127.0.0.1/"},
      {"http://user:p%40ss@127.0.0.1/", ""},
      {"http://127.0.0.1/?a='b'&c=<d>", ""},
      {"localhost:8080", ""},
      {"http://127.0.0.1:8080stuff/", ""},
      {"https://[::1/", ""},
  };
  const std::string path = testing::TempDir() + "url_node_cases_" + std::to_string(getpid()) + ".txt";
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    for (const auto& [in, base] : cases) std::fprintf(f, "%s\t%s\n", in.c_str(), base.c_str());
    std::fclose(f);
  }
  const std::string script =
      "const lines=require('fs').readFileSync(process.argv[1],'utf8').split('\\n').slice(0,-1);"
      "for(const l of lines){const [i,b]=l.split('\\t');"
      "try{console.log(new URL(i,b||undefined).href)}catch(e){console.log('FAILURE')}}";
  const std::string out = run("node -e \"" + script + "\" '" + path + "'");
  std::remove(path.c_str());
  std::vector<std::string> hrefs;
  for (std::size_t start = 0; start < out.size();) {
    const auto nl = out.find('\n', start);
    hrefs.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  ASSERT_EQ(hrefs.size(), std::size(cases)) << out;
  for (std::size_t i = 0; i < hrefs.size(); ++i) {
    const auto& [in, base] = cases[i];
    std::optional<Url> b;
    if (!base.empty()) b = *Url::parse(base);
    auto url = Url::parse(in, b ? &*b : nullptr);
    EXPECT_EQ(url ? url->href() : "FAILURE", hrefs[i]) << in << " against " << base;
  }
}

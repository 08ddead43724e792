// Transport configuration and request building without the network.
#include <gtest/gtest.h>

#include <utility>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/client.h"
#include "core/http_transport.h"
#include "foundation/codec/hex.h"
#include "foundation/crypto/random.h"
#include "memory_scan.h"

namespace {

using namespace std::chrono_literals;
using cloud::sdk::ErrorVariant;
using cloud::sdk::HttpTransportConfig;
using cloud::sdk::RequestTimeout;
namespace http = cloud::http;

// Returns the values of every header with this exact name, in list order, so a test can tell a
// replaced header from a repeated one. The comparison is case-sensitive, and no match gives an
// empty vector.
std::vector<std::string> header_values(const http::Request& r, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& h : r.headers)
    if (h.name == name) out.push_back(h.value);
  return out;
}

// An empty string passes too, so callers have to check the length separately.
bool is_lower_hex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(HeaderValueRule, AcceptsTabAndHighBytesRefusesControls) {
  for (std::string ok : {std::string(""), std::string("a\tb"), std::string("caf\xc3\xa9"),
                         std::string("\x80\xff"), std::string(" ~")}) {
    EXPECT_TRUE(cloud::sdk::parse_header_value(ok).has_value()) << ok;
  }
  // The NUL case is built by count: a string made from the literal "\0" would be empty, and an
  // empty value is accepted.
  for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string(1, '\0'),
                          std::string("\x08"), std::string("\x1f"), std::string("\x7f")}) {
    auto r = cloud::sdk::parse_header_value(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().variant(), ErrorVariant::InvalidHeaderValue);
    EXPECT_EQ(r.error().display(), "Invalid header value: failed to parse header value");
  }
}

// User agent and default headers are checked apart, since the agent is not part of the header
// list. An empty key or agent is still a set value: the key gives "Bearer " with nothing after it,
// and the empty agent replaces the default.
TEST(BuildTransport, DefaultHeadersInOrderAndOnlyWhenSet) {
  struct Case {
    const char* name;
    HttpTransportConfig config;
    http::Headers want;
    std::string user_agent;
  };
  const std::string def = cloud::sdk::default_user_agent();
  const std::vector<Case> cases = {
      {"nothing set", HttpTransportConfig("http://127.0.0.1:1"), {}, def},
      {"all set",
       HttpTransportConfig("http://127.0.0.1:1").with_api_key("k").with_scope("org", "proj"),
       {{"Authorization", "Bearer k"},
        {"X-Forwarded-Organization-Id", "org"},
        {"X-Forwarded-Project-Id", "proj"}},
       def},
      {"empty key", HttpTransportConfig("http://127.0.0.1:1").with_api_key(""),
       {{"Authorization", "Bearer "}}, def},
      {"key with tab and UTF-8", HttpTransportConfig("http://127.0.0.1:1").with_api_key("a\tb\xc3\xa9"),
       {{"Authorization", "Bearer a\tb\xc3\xa9"}}, def},
      {"empty user agent", HttpTransportConfig("http://127.0.0.1:1").with_user_agent(""), {}, ""},
      {"custom user agent", HttpTransportConfig("http://127.0.0.1:1").with_user_agent("me/1"), {},
       "me/1"},
  };
  for (const auto& c : cases) {
    auto t = cloud::sdk::build_http_transport(c.config);
    ASSERT_TRUE(t.has_value()) << c.name;
    EXPECT_EQ(t->default_headers(), c.want) << c.name;
    EXPECT_EQ(t->user_agent(), c.user_agent) << c.name;
  }
  // Organization without project: set the field directly (the setter sets both).
  HttpTransportConfig only_org("http://127.0.0.1:1");
  // Each scope header depends on its own field, so an organization alone must give one header and
  // no empty project header.
  only_org.organization_id = "org";
  auto t = cloud::sdk::build_http_transport(only_org);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->default_headers(), (http::Headers{{"X-Forwarded-Organization-Id", "org"}}));
  EXPECT_EQ(cloud::sdk::default_user_agent(), "quillmarsh-cloud-sdk/0.5.136");
}

TEST(BuildTransport, RefusedValues) {
  struct Case {
    const char* name;
    HttpTransportConfig config;
    ErrorVariant variant;
  };
  HttpTransportConfig bad_project("http://127.0.0.1:1");
  // Set directly, so that no organization is present and the refusal can come only from the
  // project value.
  bad_project.project_id = "p\r";
  // The base "x" is no URL, yet the errors are about the values: building a transport does not
  // parse the base. A bad user agent is reported as Http, unlike the header values.
  const std::vector<Case> cases = {
      {"key with LF", HttpTransportConfig("x").with_api_key("a\nb"), ErrorVariant::InvalidHeaderValue},
      {"org with CR", HttpTransportConfig("x").with_scope("o\r", "p"), ErrorVariant::InvalidHeaderValue},
      {"project with CR", bad_project, ErrorVariant::InvalidHeaderValue},
      {"user agent with LF", HttpTransportConfig("x").with_user_agent("a\nb"), ErrorVariant::Http},
  };
  for (const auto& c : cases) {
    auto t = cloud::sdk::build_http_transport(c.config);
    ASSERT_FALSE(t.has_value()) << c.name;
    EXPECT_EQ(t.error().variant(), c.variant) << c.name;
  }
  auto t = cloud::sdk::build_http_transport(HttpTransportConfig("x").with_api_key("\n"));
  EXPECT_EQ(t.error().display(), "Invalid header value: failed to parse header value");
}

TEST(BuildTransport, BaseUrlsKeptAsGiven) {
  auto t = cloud::sdk::build_http_transport(HttpTransportConfig("http://127.0.0.1:1/api/"));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->base_url(), "http://127.0.0.1:1/api/");
  // The call gives a separate transport with the new base; the one it was called on keeps its own,
  // as the next two checks show.
  auto copy = t->with_base_url("http://127.0.0.2:9/x/");
  EXPECT_EQ(copy.base_url(), "http://127.0.0.2:9/x/");
  EXPECT_EQ(t->base_url(), "http://127.0.0.1:1/api/");
  // Plain concatenation at the join.
  auto req = std::move(t->request("GET", "/v1/x")).build();
  ASSERT_TRUE(req.has_value());
  // The base's trailing slash and the path's leading slash both stay: ".../api/" plus "/v1/x"
  // gives ".../api//v1/x".
  EXPECT_EQ(req->url, "http://127.0.0.1:1/api//v1/x");
  // The URL parser percent-encodes a space; dot segments of the path are the
  // parser's to resolve, and the query stays as written.
  auto spaced = std::move(t->request("GET", "/v1/a b?q=1 2")).build();
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->url, "http://127.0.0.1:1/api//v1/a%20b?q=1%202");
}

// Building steps return no error of their own. The builder remembers a failure, and build() hands
// it out as an Http error, whether it came from the URL or from a header.
TEST(RequestBuilding, ErrorsAreCarriedToBuild) {
  auto t = cloud::sdk::build_http_transport(HttpTransportConfig("http://127.0.0.1:1"));
  ASSERT_TRUE(t.has_value());
  struct Case {
    const char* name;
    cloud::sdk::RequestBuilder builder;
    bool ok;
  };
  // Filled one at a time so that a case can add headers to its builder through cases.back() once
  // it is in the vector.
  std::vector<Case> cases;
  cases.push_back({"fine", t->request("GET", "/a"), true});
  cases.push_back({"not a URL", cloud::sdk::RequestBuilder("GET", "::nope"), false});
  cases.push_back({"no host", cloud::sdk::RequestBuilder("GET", "mailto:x@y"), false});
  cases.push_back({"bad port", t->request("GET", ":99999/a"), false});
  cases.push_back({"value with LF", t->request("GET", "/a"), false});
  cases.back().builder.header_str("X-A", "1\n2");
  cases.push_back({"bad name", t->request("GET", "/a"), false});
  cases.back().builder.header("Bad Name", "v");
  cases.push_back({"error then good header", t->request("GET", "/a"), false});
  // The later good header must not clear the earlier failure.
  cases.back().builder.header("X:", "v").header_str("X-B", "fine");
  // The loop variable is not const because build() is called on a moved builder, which is used up
  // by it.
  for (auto& c : cases) {
    auto built = std::move(c.builder).build();
    EXPECT_EQ(built.has_value(), c.ok) << c.name;
    if (!built) {
      EXPECT_EQ(built.error().variant(), ErrorVariant::Http) << c.name;
    }
  }
  // The same header twice is sent twice.
  auto twice = t->request("GET", "/a");
  twice.header_str("X-Dup", "1").header_str("X-Dup", "2");
  auto r = std::move(twice).build();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(header_values(*r, "X-Dup"), (std::vector<std::string>{"1", "2"}));
}

// A secret body goes with the builder's failure wiped, whether the failure
// came before the body or after it. Only AddressSanitizer's quarantine keeps
// a freed block's bytes as they were: elsewhere this passes without a wipe.
TEST(RequestBuilding, AFailedBuilderWipesItsSecretBody) {
  for (const bool failed_before : {false, true}) {
    SCOPED_TRACE(failed_before ? "failed before the body" : "failed after the body");
    unsigned char raw[12];
    // Drawn anew in each round, so bytes left over from the first round cannot match the search in
    // the second.
    cloud::crypto::random_bytes(raw);
    // The test holds the two parts of the secret apart, never side by side.
    const std::string head = "registry-password-";
    const std::string tail =
        cloud::codec::hex_encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
    std::string body;
    // The finished body is 9 + 200 + 18 + 24 + 2 = 253 bytes, so it fits in the reserved 256 and
    // the string never moves to a new block.
    body.reserve(256);  // grown, it would leave copies of its own
    body.append(R"({"auth":")").append(200, 'x');
    body += head;
    body += tail;
    body += R"("})";
    cloud::sdk::RequestBuilder builder("PUT", "http://127.0.0.1:1/files");
    if (failed_before) builder.header_str("X-A", "1\n2");
    builder.secret_body(std::move(body));
    // Added in both rounds. In the first it is the only failure and comes after the body is held;
    // in the second the builder has already failed when the body arrives.
    builder.header_str("X-B", "1\n2");
    EXPECT_FALSE(std::move(builder).build().has_value());
    // The two parts go in separately, so the search arguments do not themselves form a copy of the
    // whole secret.
    EXPECT_EQ(cloud::test_support::copies_in_memory(head, tail), std::vector<std::string>{});
  }
}

// A path joined to the base may not move the request to another scheme, host
// or port: the transport's credentials would go with it.
TEST(RequestBuilding, AJoinedUrlKeepsTheBaseOrigin) {
  // What counts is the origin of the joined URL, not the look of the path. "@evil.example/" after
  // a bare host turns that host into user info and is refused, but after "/api" it is just path
  // text. "0/x" would turn port 8900 into 89000, and "x/v1" would lengthen the host name. An
  // explicit default port, such as ":80" for http, leaves the origin the same and is dropped from
  // the result.
  struct Case {
    const char* base;
    const char* path;
    const char* url;  // null: refused
  } cases[] = {
      {"http://127.0.0.1:8900", "/v1/x", "http://127.0.0.1:8900/v1/x"},
      {"http://127.0.0.1:8900", "?q", "http://127.0.0.1:8900/?q"},
      {"http://127.0.0.1:8900", "", "http://127.0.0.1:8900/"},
      {"http://127.0.0.1:8900/api", "@evil.example/", "http://127.0.0.1:8900/api@evil.example/"},
      {"http://127.0.0.1", ":80/x", "http://127.0.0.1/x"},
      {"https://api.example.com", ":443/x", "https://api.example.com/x"},
      {"http://127.0.0.1:8900", "@evil.example/", nullptr},
      {"http://user@127.0.0.1:8900", "@evil.example/", nullptr},
      {"https://api.example.com", ".evil.example/v1", nullptr},
      {"https://api.example.com", "x/v1", nullptr},
      {"http://127.0.0.1:8900", "0/x", nullptr},
      {"http://127.0.0.1", ":8080/x", nullptr},
      {"http://", "evil.example/x", nullptr},
      {"", "http://evil.example/x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.path);
    auto t = cloud::sdk::build_http_transport(HttpTransportConfig(c.base));
    ASSERT_TRUE(t.has_value());
    // Both the built transport and a copy given its base through with_base_url must apply the
    // rule.
    for (const auto& transport : {*t, t->with_base_url(c.base)}) {
      auto r = std::move(transport.request("GET", c.path)).build();
      if (c.url == nullptr) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().variant(), ErrorVariant::Http);
      } else {
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(r->url, c.url);
      }
    }
  }
}

// A URL whose text before its path matches the last one built on the thread
// reuses that origin; every URL must still come out as it does built alone.
TEST(RequestBuilding, AReusedOriginGivesWhatAFreshParseGives) {
  // The first URL of each pair leaves its origin behind for the second. The pairs cover places
  // where finding the end of the authority is easy to get wrong: user info, upper case, a query
  // right after the host, extra slashes, backslashes and spaces.
  const std::pair<const char*, const char*> cases[] = {
      {"http://h:80/a", "http://h:80/b?x=1 2#f"},
      {"http://u:p@h/a", "http://u:p@h/b"},
      {"HTTP://H/a", "HTTP://H/b"},
      {"http://h", "http://h?q"},
      {"http://h/a", "http://h/a b"},
      {"http:///h/a", "http:///g/a"},    // slashes the parser passes over
      {"http:/x://y/a", "http:/x://y/b"},  // the authority starts before "://"
      {"http://h\\g/a", "http://h\\k/a"},  // '\' ends a special authority
      {"http://h /a", "http://h  /a"},
      {"http://h:99999/a", "http://h:99999/b"},  // fails both times
  };
  // Builds a URL of another origin first, which replaces the remembered one, so the URL under test
  // is parsed from scratch.
  auto alone = [](const char* url) {
    (void)cloud::sdk::RequestBuilder("GET", "http://other.example/");
    return std::move(cloud::sdk::RequestBuilder("GET", url)).build();
  };
  for (const auto& [first, second] : cases) {
    SCOPED_TRACE(second);
    (void)cloud::sdk::RequestBuilder("GET", first);
    // This must run right after the first URL and before alone(), which would replace the origin
    // that is to be reused.
    const auto reused = std::move(cloud::sdk::RequestBuilder("GET", second)).build();
    const auto fresh = alone(second);
    ASSERT_EQ(reused.has_value(), fresh.has_value());
    // When both builds fail there is no URL to compare; failing alike is enough.
    if (fresh) {
      EXPECT_EQ(reused->url, fresh->url);
    }
  }
}

// In http(s) URLs a '\' ends the authority as '/' does; what follows it is
// the path, kept, not dropped up to the next '/'.
TEST(RequestBuilding, ABackslashEndingTheAuthorityStartsThePath) {
  // In the last case the '\' comes before the '@', so the host is "u" and "p@h/x" belongs to the
  // path. Reading the '@' first would send the request to "h" instead.
  const std::pair<const char*, const char*> cases[] = {
      {"http://h\\g/a", "http://h/g/a"},
      {"http://h:81\\g", "http://h:81/g"},
      {"http://h\\", "http://h/"},
      {"http://h\\?q=1", "http://h/?q=1"},
      {"http://u\\p@h/x", "http://u/p@h/x"},
  };
  for (const auto& [url, expected] : cases) {
    SCOPED_TRACE(url);
    (void)cloud::sdk::RequestBuilder("GET", "http://other.example/");
    // The request to the other host forces a full parse in round 0; round 1 then finds this URL's
    // own origin remembered. Both ways must give the same text.
    for (int round = 0; round < 2; ++round) {  // parsed, then with the origin reused
      auto r = std::move(cloud::sdk::RequestBuilder("GET", url)).build();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->url, expected);
    }
  }
}

// The value is "00-", 32 digits of trace id, "-", 16 digits of parent id and "-01": 3 + 32 + 1 +
// 16 + 3 = 55 characters.
TEST(TraceContext, FreshW3cValues) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto tc = cloud::sdk::make_traceparent();
    // Asserted first, because substr throws if its start lies past the end of a shorter value.
    ASSERT_EQ(tc.header_value.size(), 55u);
    EXPECT_EQ(tc.header_value.substr(0, 3), "00-");
    EXPECT_EQ(tc.header_value.substr(35, 1), "-");
    EXPECT_EQ(tc.header_value.substr(52), "-01");
    EXPECT_EQ(tc.header_value.substr(3, 32), tc.trace_id);
    EXPECT_TRUE(is_lower_hex(tc.trace_id));
    EXPECT_TRUE(is_lower_hex(tc.header_value.substr(36, 16)));
    // W3C Trace Context treats an all-zero trace id as invalid.
    EXPECT_NE(tc.trace_id, std::string(32, '0'));
    // insert reports false for an id already in the set, so any repeat among the 200 fails here.
    EXPECT_TRUE(seen.insert(tc.trace_id).second);
  }
}

// Randomness is drawn ahead per thread; a forked child must not repeat the
// ids its parent hands out next.
TEST(TraceContext, ForkedChildDrawsItsOwnIds) {
  (void)cloud::sdk::make_traceparent();  // the parent's buffer is warm now
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    // Child and parent each draw their next id after the fork, when both hold the same copied
    // memory; a buffer used as it stands would give the same id twice.
    std::string id = cloud::sdk::make_traceparent().trace_id;
    // The id is 32 bytes, which a pipe takes in one piece. The child then leaves by _exit, so it
    // runs neither the rest of the tests nor the parent's exit handlers.
    ssize_t n = ::write(fds[1], id.data(), id.size());
    ::_exit(n == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string parent_id = cloud::sdk::make_traceparent().trace_id;
  char buf[64];
  // Waits for the child to write or exit. As the parent has closed its own write end, a child that
  // dies early gives 0 here instead of a hang, and the length check fails.
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  // The child is reaped before the assertions, so a failing one does not leave it behind as a
  // zombie.
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(n, 32);
  EXPECT_NE(std::string(buf, 32), parent_id);
}

TEST(TraceHeaders, ReplaceTraceparentAndApplyTimeoutRule) {
  // "header" lists the expected values of the time-out header, where empty means that none is
  // reported; "effective" is the time-out the request must end up with.
  struct Case {
    const char* name;
    std::optional<RequestTimeout> transport;
    std::optional<std::chrono::nanoseconds> own;
    std::vector<std::string> header;
    std::optional<std::chrono::nanoseconds> effective;
  };
  // The header reports the transport's time-out in whole milliseconds, while the request keeps
  // full precision: 2 s and 999999 ns report 2000 but apply 2000999999 ns. Half a millisecond
  // rounds down to 0, so no header is set, yet 500 us still applies. A caller's own time-out wins
  // for the request but not for the header. In the last case the count is 18446744073709551615 *
  // 1000 + 999, too large for 64 bits, and the applied time is capped at the largest nanosecond
  // count.
  const std::vector<Case> cases = {
      {"none", std::nullopt, std::nullopt, {}, std::nullopt},
      {"caller's own stays without transport", std::nullopt, 7s, {}, 7s},
      {"1.5 s", RequestTimeout{1, 500'000'000}, std::nullopt, {"1500"}, 1500ms},
      {"fraction of a ms dropped", RequestTimeout{2, 999'999}, std::nullopt, {"2000"},
       2000999999ns},
      {"half a millisecond", RequestTimeout{0, 500'000}, std::nullopt, {}, 500us},
      {"own 60 s kept, header reports 10 s", RequestTimeout{10, 0}, 60s, {"10000"}, 60s},
      {"beyond 64-bit milliseconds", RequestTimeout{~0ULL, 999'999'999}, std::nullopt,
       {"18446744073709551615999"}, std::chrono::nanoseconds::max()},
  };
  for (const auto& c : cases) {
    http::Request r;
    // Old values are put in first, so that appending instead of replacing would show up as two
    // values.
    r.headers = {{"traceparent", "old"}, {"X-Quillmarsh-Request-Timeout-Ms", "1"}};
    r.timeout = c.own;
    // The returned id is the trace id inside the new header: the 32 digits after "00-".
    auto id = cloud::sdk::add_trace_headers(c.transport, r);
    auto tp = header_values(r, "traceparent");
    ASSERT_EQ(tp.size(), 1u) << c.name;
    EXPECT_EQ(tp[0].substr(3, 32), id) << c.name;
    auto th = header_values(r, "X-Quillmarsh-Request-Timeout-Ms");
    // Without a reportable transport time-out an earlier value stays untouched.
    if (c.header.empty())
      EXPECT_EQ(th, std::vector<std::string>{"1"}) << c.name;
    else
      EXPECT_EQ(th, c.header) << c.name;
    // Without a transport time-out the caller's own setting must come through unchanged, including
    // having none.
    EXPECT_EQ(r.timeout, c.effective) << c.name;
  }
}

}  // namespace

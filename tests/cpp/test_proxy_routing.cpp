// Choosing a sandbox's proxy URL and turning it into a base URL and routing value.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>

#include "sandboxes/mount_rules.h"
#include "sandboxes/proxy_routing.h"

namespace {

using namespace cloud::sdk;

std::string message_of(const ClientError& e) {
  EXPECT_EQ(e.variant(), ErrorVariant::Client);
  return e.message() ? *e.message() : std::string();
}

TEST(ChooseSandboxProxyUrl, ServerUrlFirstThenFallback) {
  const std::string none_msg =
      "server response did not include sandbox_url; refusing to derive a proxy URL";
  struct Case {
    std::optional<std::string_view> server, fallback;
    std::string expected;  // result, or the error message
    bool ok;
  } cases[] = {
      {" \t\u3000", "  http://fallback:1  ", "http://fallback:1", true},
      {" http://server/ ", "http://fallback", "http://server/", true},
      {std::nullopt, "http://fallback", "http://fallback", true},
      {"", "\u00a0http://f\u2028", "http://f", true},
      {std::nullopt, std::nullopt, none_msg, false},
      {" ", "\n", none_msg, false},
      {std::nullopt, "", none_msg, false},
  };
  for (const auto& c : cases) {
    auto r = choose_sandbox_proxy_url(c.server, c.fallback);
    if (c.ok) {
      ASSERT_TRUE(r) << c.expected;
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(message_of(r.error()), c.expected);
    }
  }
}

struct EndpointCase {
  std::string url;
  std::string base;
  bool loopback;
};

const EndpointCase kEndpoints[] = {
    {"http://localhost:8080", "http://localhost:8080", true},
    {"http://localhost:8080/", "http://localhost:8080", true},
    {"http://127.0.0.1:9/proxy///", "http://127.0.0.1:9/proxy", true},
    {"http://LOCALHOST:8080/A/", "http://LOCALHOST:8080/A", true},
    {"http://[::1]:8080/x", "http://[::1]:8080", false},
    {"http://127.0.0.2:8080", "http://127.0.0.2:8080", false},
    {"http://localhost.:8080", "http://localhost.:8080", false},
    {"https://proxy.example.com:443/a?b#c", "https://proxy.example.com", false},
    {"https://user:pw@Proxy.Example.com:8443/path", "https://proxy.example.com:8443", false},
    {"HTTP://proxy.example.com:80", "http://proxy.example.com", false},
    {"http://[2001:DB8::1]/", "http://[2001:db8::1]", false},
    {"http://0x7f.1:81/", "http://127.0.0.1:81", true},
};

TEST(ResolveSandboxProxyEndpoint, LoopbackAndRemoteProxies) {
  for (const auto& c : kEndpoints) {
    auto r = resolve_sandbox_proxy_endpoint(c.url, "sb-1");
    ASSERT_TRUE(r) << c.url << ": " << r.error().display();
    if (c.loopback) {
      // The loopback base keeps the caller's own text (less trailing slashes).
      std::string expected = c.url;
      while (!expected.empty() && expected.back() == '/') expected.pop_back();
      if (c.url == "http://0x7f.1:81/") expected = "http://0x7f.1:81";
      EXPECT_EQ(r->base_url, expected) << c.url;
      EXPECT_EQ(r->host_override, "sb-1.local");
      EXPECT_FALSE(r->sandbox_id_header);
    } else {
      EXPECT_EQ(r->base_url, c.base) << c.url;
      EXPECT_FALSE(r->host_override);
      EXPECT_EQ(r->sandbox_id_header, "sb-1");
    }
  }
}

// The hosts and ports above are what Node's WHATWG URL makes of these texts.
TEST(ResolveSandboxProxyEndpoint, AgreesWithNodeUrl) {
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not on PATH";
  for (const auto& c : kEndpoints) {
    std::string cmd = "node -e 'const u = new URL(process.argv[1]); process.stdout.write(u.protocol + \"//\" + u.host)' '" + c.url + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::array<char, 512> buf{};
    std::string out;
    while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
    pclose(p);
    auto r = resolve_sandbox_proxy_endpoint(c.url, "id");
    ASSERT_TRUE(r);
    if (!c.loopback) EXPECT_EQ(r->base_url, out) << c.url;
    else EXPECT_TRUE(out.find("//localhost") != std::string::npos || out.find("//127.0.0.1") != std::string::npos) << out;
  }
}

TEST(ResolveSandboxProxyEndpoint, Failures) {
  struct Case {
    std::string url;
    std::string message;
  } cases[] = {
      {"not a url", "invalid proxy url `not a url`: relative URL without a base"},
      {"http://", "invalid proxy url `http://`: empty host"},
      {"http://host:99999", "invalid proxy url `http://host:99999`: invalid port number"},
      {"http://[::1", "invalid proxy url `http://[::1`: invalid IPv6 address"},
      {"localhost:8080", "proxy url `localhost:8080` is missing a host"},
      {"mailto:someone", "proxy url `mailto:someone` is missing a host"},
      // a credential in the text never reaches the message
      {"https://user:s3cret@exa mple.com/x?q",
       "invalid proxy url `https://***@exa mple.com/x?q`: invalid domain character"},
      {"http://u:p@w@host:99999/", "invalid proxy url `http://***@host:99999/`: invalid port number"},
      {"http:\\\\tok@[::1", "invalid proxy url `http:\\\\***@[::1`: invalid IPv6 address"},
      // a password holding "/", "#" or "?" ends no authority of a text that failed to parse
      {"http://u:p/SECRET@127.0.0.1/", "invalid proxy url `http://***@127.0.0.1/`: invalid port number"},
      {"http://u:p#SECRET@127.0.0.1/", "invalid proxy url `http://***@127.0.0.1/`: invalid port number"},
      {"http://u:p?SECRET@127.0.0.1:99999/", "invalid proxy url `http://***@127.0.0.1:99999/`: invalid port number"},
      {"mailto:u:SECRET@host", "proxy url `***@host` is missing a host"},
      // nor does a text without a scheme, nor an "@" in a path
      {"TOKEN@127.0.0.1:99999", "invalid proxy url `***@127.0.0.1:99999`: relative URL without a base"},
      {"http://127.0.0.1:99999/a@b", "invalid proxy url `http://***@b`: invalid port number"},
  };
  for (const auto& c : cases) {
    auto r = resolve_sandbox_proxy_endpoint(c.url, "sb");
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(message_of(r.error()), c.message);
  }
}

// ---- mount rules ----

FileSystemMount mount(std::optional<std::string> owner, bool read_only = false,
                      std::optional<std::string> snapshot = std::nullopt) {
  return FileSystemMount{"fs", "/data", read_only, false, std::move(snapshot), std::move(owner)};
}

TEST(MountOwner, Rules) {
  const char* kLength = "owner must contain 1 to 256 bytes";
  const char* kPrintable = "owner must contain only non-whitespace printable ASCII characters";
  const char* kForm = "owner must be NAME, UID, NAME:GROUP, or UID:GID";
  const char* kNumeric = "a numeric owner id must fit a 32-bit uid/gid";
  struct Case {
    std::string owner;
    const char* reason;  // null: accepted
  } cases[] = {
      {"root", nullptr},
      {"0", nullptr},
      {"1000:1000", nullptr},
      {"www-data:www-data", nullptr},
      {"alice:1000", nullptr},
      {"1000:staff", nullptr},
      {"4294967295", nullptr},
      {"00000000000000000001", nullptr},
      {std::string(256, 'a'), nullptr},
      {std::string(257, 'a'), kLength},
      {"", kLength},
      {"4294967296", kNumeric},
      {"1:99999999999", kNumeric},
      {"a b", kPrintable},
      {"a\tb", kPrintable},
      {"o'neil", kPrintable},
      {"a\"b", kPrintable},
      {"j\xc3\xb6rg", kPrintable},
      {"a\x7f", kPrintable},
      {"a:b:c", kForm},
      {"a::b", kForm},
      {":a", kForm},
      {"a:", kForm},
      {":", kForm},
  };
  for (const auto& c : cases) {
    auto problem = mount_owner_problem(c.owner);
    if (c.reason)
      EXPECT_EQ(problem, c.reason) << c.owner;
    else
      EXPECT_FALSE(problem) << c.owner << ": " << *problem;
  }
}

TEST(MountChecks, MessagesAndOrder) {
  std::vector<FileSystemMount> one{mount("two words")};
  auto e = check_file_system_mounts(one);
  ASSERT_TRUE(e);
  EXPECT_EQ(message_of(*e),
            "file system mount \"fs\" at \"/data\" has an invalid owner \"two words\": owner must "
            "contain only non-whitespace printable ASCII characters");

  std::vector<FileSystemMount> quote{mount("a\"b")};
  EXPECT_EQ(message_of(*check_file_system_mounts(quote)),
            "file system mount \"fs\" at \"/data\" has an invalid owner \"a\\\"b\": owner must "
            "contain only non-whitespace printable ASCII characters");

  // All snapshot checks come before any owner check.
  std::vector<FileSystemMount> both{mount("bad owner"), FileSystemMount{"f\"2", "/p\n", false, false, "snap", std::nullopt}};
  EXPECT_EQ(message_of(*check_file_system_mounts(both)),
            "file system mount \"f\\\"2\" at \"/p\\n\" sets snapshot_id without read_only: "
            "snapshot-pinned mounts are read-only");

  std::vector<FileSystemMount> pinned_ro{mount(std::nullopt, true, "snap"), mount(std::nullopt)};
  EXPECT_FALSE(check_file_system_mounts(pinned_ro));
  EXPECT_FALSE(check_file_system_mounts({}));
}

}  // namespace

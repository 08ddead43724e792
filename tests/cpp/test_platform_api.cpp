// The platform API client's local rules: the git base of an API URL and the
// storage client that the constructor derives from it.
#include <gtest/gtest.h>

#include <string>

#include "artifact_storage/artifact_storage_client.h"
#include "core/http_transport.h"
#include "platform_api/git_base.h"

namespace {

using cloud::sdk::git_base_for_api_url;
using cloud::sdk::kDefaultGitEndpoint;

TEST(GitBase, FromApiUrls) {
  const std::string def(kDefaultGitEndpoint);
  struct Case {
    std::string api_url, git_base;
  } cases[] = {
      {"https://api.example.com", "https://git.example.com"},
      {"https://API.Example.com:8443/v1/", "https://git.example.com"},
      {"https://user:pw@api.example.com:444/p?q#f", "https://git.example.com"},
      {"http://api.example.com./", "http://git.example.com."},
      {"foo://api.example.com/x", "foo://git.example.com"},
      // Non-ASCII hosts are compared and written in their ASCII form.
      {"https://api.ex\xc3\xa4mple.com/", "https://git.xn--exmple-cua.com"},
      {"https://api.\xef\xbc\xa5\xef\xbc\xb8.com", "https://git.ex.com"},
      // Local platforms keep the URL as given, minus trailing slashes.
      {"http://localhost:8900/", "http://localhost:8900"},
      {"http://LOCALHOST:1/A/", "http://LOCALHOST:1/A"},
      {"http://127.0.0.1:8900/api//", "http://127.0.0.1:8900/api"},
      {"http://127.1:8900/x/", "http://127.1:8900/x"},
      {"http://0x7f.1/", "http://0x7f.1"},
      {"http://2130706433:1", "http://2130706433:1"},
      {"http://127.0.0.1.:1/", "http://127.0.0.1.:1"},
      // Everything else: the platform's own git service.
      {"https://example.com", def},
      {"https://apix.example.com", def},
      {"https://api", def},
      {"http://[::1]:8900", def},
      {"http://[::ffff:127.0.0.1]/", def},
      {"http://localhost./", def},
      {"not a url", def},
      {"", def},
      {"mailto:api.example.com", def},
      {"https://api.example.com%2F/", def},
  };
  for (const auto& c : cases) EXPECT_EQ(git_base_for_api_url(c.api_url), c.git_base) << c.api_url;
}

TEST(GitBase, BareApiDotHostKeepsTheRule) {
  // "api." has the four characters the rule asks for; nothing follows them.
  EXPECT_EQ(git_base_for_api_url("https://api./"), "https://git.");
}

TEST(ArtifactStorageClient, SendsOnlyTheSdkUserAgentAndSharesItsCaches) {
  auto platform = cloud::sdk::build_http_transport(
      cloud::sdk::HttpTransportConfig("http://127.0.0.1:1")
          .with_api_key("k")
          .with_scope("o", "p")
          .with_user_agent("custom/1"));
  ASSERT_TRUE(platform);
  auto storage = cloud::sdk::make_artifact_storage_client(*platform, "http://127.0.0.1:1");
  const auto& headers = storage.http.options().default_headers;
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].name, "user-agent");
  EXPECT_EQ(headers[0].value, cloud::sdk::default_user_agent());
  ASSERT_TRUE(storage.platform);
  EXPECT_EQ(storage.platform->user_agent(), "custom/1");
  EXPECT_FALSE(storage.project->project_id);
  auto copy = storage;
  EXPECT_EQ(copy.credentials, storage.credentials);
  EXPECT_EQ(copy.project, storage.project);
}

}  // namespace

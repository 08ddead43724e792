// Repository endpoints of the artifact-storage client against the loopback
// fake: listing queries and pages, metadata records, creation bodies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "artifact_storage/repo_endpoints.h"
#include "fake_platform.h"
#include "foundation/codec/base64.h"
#include "foundation/json/reader.h"
#include "foundation/json/value.h"
#include "foundation/runtime/runtime.h"

namespace {

using namespace cloud::sdk;
namespace json = cloud::json;
namespace rt = cloud::rt;

// Each test gets its own fake platform, because gtest builds a new fixture per test. The usual
// order is script() for the expected calls, run() on the client's awaitable, then requests() to
// see what arrived. Loops over cases call fake_.reset() first, so counts start from zero.
class RepoEndpointTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so TearDown removes the token again before
  // another test can see it.
  void SetUp() override { ::setenv("QUILLMARSH_GIT_TOKEN", "tok", 1); }
  void TearDown() override { ::unsetenv("QUILLMARSH_GIT_TOKEN"); }
  ArtifactStorageClient client() {
    ArtifactStorageClient c = make_artifact_storage_client(
        *build_http_transport(HttpTransportConfig(fake_.base_url())), fake_.base_url());
    c.platform.reset();  // the environment token serves every request
    return c;
  }
  // The JSON is glued together without escaping: method, path and query must need none, and
  // responses must already be a JSON array. An empty query leaves the key out.
  void script(const std::string& method, const std::string& path, const std::string& query,
              const std::string& responses) {
    fake_.script(R"({"method":")" + method + R"(","path":")" + path + R"(",)" +
                 (query.empty() ? "" : R"("query":")" + query + R"(",)") +
                 R"("responses":)" + responses + "}");
  }
  std::vector<json::Value> requests() {
    auto v = json::read<json::Value>(fake_.requests_json());
    return v ? v->as_array() : std::vector<json::Value>{};
  }
  static std::string field(const json::Value& r, const char* key) { return r.find(key)->as_string(); }
  // There are two levels of failure. A task that fails itself throws here and ends the test, while
  // an error of the operation stays inside the returned value for the caller to check.
  template <class T>
  T run(rt::awaitable<T> task) {
    auto r = rt::block_on(std::move(task));
    if (!r) throw std::runtime_error("task failed: " + r.error().text);
    return std::move(*r);
  }
  cloud::testing::FakePlatform fake_;
};

// Names restart at r0 on every page, which makes page borders visible in a joined list. An empty
// next leaves out next_after, and that ends the listing.
std::string page(int repos, const std::string& next) {
  std::string list;
  for (int i = 0; i < repos; ++i)
    list += std::string(i ? "," : "") + R"({"name":"r)" + std::to_string(i) +
            R"(","full_name":"p/r","default_branch":"main","status":"active"})";
  return R"([{"json":{"project":"elsewhere","repos":[)" + list + "]" +
         (next.empty() ? "" : R"(,"next_after":")" + next + "\"") + "}}]";
}

// Only the "filesystem" kind adds fresh=true, and it does so on both pages. The kind is
// form-encoded, so a space becomes "+", while the slash in the project's path segment becomes %2F.
TEST_F(RepoEndpointTest, ListingQueriesByKind) {
  struct {
    std::optional<std::string> kind;
    std::string first, second;
  } cases[] = {
      {"filesystem", "kind=filesystem&fresh=true&limit=1000", "kind=filesystem&fresh=true&after=c1&limit=1000"},
      {"repository", "kind=repository&limit=1000", "kind=repository&after=c1&limit=1000"},
      {std::nullopt, "limit=1000", "after=c1&limit=1000"},
      {"a b&c", "kind=a+b%26c&limit=1000", "kind=a+b%26c&after=c1&limit=1000"},
  };
  for (const auto& c : cases) {
    fake_.reset();
    script("GET", "/project/p%2Fq/repos", c.first, page(1, "c1"));
    script("GET", "/project/p%2Fq/repos", c.second, page(2, ""));
    auto r = run(artifact_storage_list_repos(client(), "p/q", c.kind));
    ASSERT_TRUE(r) << r.error().display();
    // The pages say "elsewhere", so this name comes from the call's argument and not from the
    // answer.
    EXPECT_EQ(r->value.project, "p/q");
    // 1 + 2 repos: r0 is on both pages and both copies stay.
    EXPECT_EQ(r->value.repos.size(), 3u);
    EXPECT_FALSE(r->value.next_after);
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(field(reqs[0], "target"), "/project/p%2Fq/repos?" + c.first);
    EXPECT_EQ(field(reqs[1], "target"), "/project/p%2Fq/repos?" + c.second);
  }
}

TEST_F(RepoEndpointTest, ManyPagesKeepOrderAndTheLastTraceId) {
  script("GET", "/project/p/repos", "limit=1000", page(1000, "a"));
  script("GET", "/project/p/repos", "after=a&limit=1000", page(1000, "b"));
  script("GET", "/project/p/repos", "after=b&limit=1000", page(3, ""));
  auto r = run(artifact_storage_list_repos(client(), "p", std::nullopt));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->value.repos.size(), 2003u);
  // Index 999 closes the first page, 1000 opens the second, and 2002 is the third entry of the
  // last page.
  EXPECT_EQ(r->value.repos[999].name, "r999");
  EXPECT_EQ(r->value.repos[1000].name, "r0");
  EXPECT_EQ(r->value.repos[2002].name, "r2");
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 3u);
  std::string traceparent;
  for (const auto& h : reqs[2].find("headers")->as_array())
    if (h.as_array()[0].as_string() == "traceparent") traceparent = h.as_array()[1].as_string();
  // Characters 3 to 34 hold the trace id. If the header were absent, substr would throw on the
  // empty string and fail the test.
  EXPECT_EQ(traceparent.substr(3, 32), r->trace_id);
}

// A record without a kind counts as "repository", but status is required. Column 54 is the closing
// brace, where the reader knows that the field is missing.
TEST_F(RepoEndpointTest, MetadataRecords) {
  struct {
    std::string answer;
    std::string outcome;
  } cases[] = {
      {R"({"json":{"name":"n","full_name":"p/n","default_branch":"main","status":"active"}})", "kind=repository"},
      {R"({"json":{"name":"n","full_name":"p/n","default_branch":"main","status":"active","kind":"filesystem"}})", "kind=filesystem"},
      {R"({"json":{"name":"n","full_name":"p/n","default_branch":"main"}})", "missing field `status` at line 1 column 54"},
      {R"({"status":404,"body":"no repo"})", "Server error: 404 Not Found - no repo"},
  };
  for (const auto& c : cases) {
    fake_.reset();
    script("GET", "/project/p/repos/r/meta", "", "[" + c.answer + "]");
    auto r = run(artifact_storage_get_repo_meta(client(), "p", "r", "u",
                                                cloud::text::SecretText("t")));
    EXPECT_EQ(r ? "kind=" + r->value.kind : r.error().display(), c.outcome) << c.answer;
  }
}

TEST_F(RepoEndpointTest, CreationBodiesAndRetry) {
  struct {
    std::optional<std::string> branch, kind;
    std::string body;
  } cases[] = {
      {std::nullopt, std::nullopt, R"({"default_branch":"main"})"},
      {"dev", "filesystem", R"({"default_branch":"dev","kind":"filesystem"})"},
  };
  for (const auto& c : cases) {
    fake_.reset();
    script("POST", "/project/p/repos/r", "", R"([{"status":503},{"status":201}])");
    auto r = run(artifact_storage_create_repo(client(), "p", "r", c.branch, c.kind, "u",
                                              cloud::text::SecretText("t")));
    ASSERT_TRUE(r) << r.error().display();
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 2u);  // a 5xx is sent again inside the operation
    // Both attempts must carry the same body; a missing branch becomes "main" and a missing kind
    // is left out.
    for (const auto& q : reqs) EXPECT_EQ(*cloud::codec::base64_decode(field(q, "body_b64")), c.body);
  }
  fake_.reset();
  script("DELETE", "/project/p/repos/r", "", R"([{"status":404,"body":"gone"}])");
  auto d = run(artifact_storage_delete_repo(client(), "p", "r", "u", cloud::text::SecretText("t")));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().display(), "Server error: 404 Not Found - gone");
  // A 404 is final: one request, and the deletion reports an error.
  EXPECT_EQ(requests().size(), 1u);
}

}  // namespace

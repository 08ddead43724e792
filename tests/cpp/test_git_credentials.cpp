// Git credentials of the artifact-storage client (environment, cache, mint),
// the answer steps of storage requests, and the bounded repeat of one
// request, against the loopback fake.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "artifact_storage/direct_request.h"
#include "artifact_storage/git_credentials.h"
#include "artifact_storage/repo_request.h"
#include "artifact_storage/storage_response.h"
#include "fake_platform.h"
#include "foundation/codec/base64.h"
#include "foundation/codec/rfc3339.h"
#include "foundation/json/reader.h"
#include "foundation/json/value.h"
#include "foundation/runtime/runtime.h"

namespace {

using namespace cloud::sdk;
namespace json = cloud::json;
namespace rt = cloud::rt;
namespace codec = cloud::codec;

constexpr std::int64_t kNow = 1'800'000'000'000;  // 2027-01-15T08:00:00Z

TEST(GitCredentialFreshness, Cases) {
  // A credential is fresh only while more than 30 000 ms remain, so 08:00:30 is stale and
  // 08:00:30.001 is fresh. Offsets are applied before comparing: 11:00 at +02:00 is 09:00 UTC, an
  // hour ahead. An expiry that cannot be read counts as stale.
  struct {
    std::string expires_at;
    bool fresh;
  } cases[] = {
      {"2027-01-15T09:00:00Z", true},
      {"2027-01-15t09:00:00z", true},
      {"2027-01-15 11:00:00+02:00", true},     // an hour ahead, another offset
      {"2027-01-15 10:00:00+02:00", false},    // now, another offset
      {"2027-01-15T09:00:00.123456789Z", true},
      {"2027-01-15T08:00:30Z", false},          // exactly 30 000 ms left
      {"2027-01-15T08:00:30.001Z", true},
      {"2027-01-15T08:00:30.0009Z", false},     // sub-millisecond digits dropped
      {"2027-01-15T07:00:00Z", false},
      {"2027-01-15", false},
      {"", false},
      {"2027-01-15T09:00Z", false},             // no seconds
      {"2027-02-30T09:00:00Z", false},          // no such day
      {"in an hour, roughly", false},
      {"2027-01-15T08:59:60Z", true},           // a leap second reads
  };
  for (const auto& c : cases)
    EXPECT_EQ(git_credential_is_fresh_at(c.expires_at, kNow), c.fresh) << c.expires_at;
  // Ties the number in kNow to the clock time that the table is written around.
  EXPECT_EQ(codec::format_rfc3339(codec::unix_time_from_millis(kNow), {}), "2027-01-15T08:00:00Z");
}

// Counts from the real clock, not from kNow, because the tests that use it go through the client's
// own freshness check.
std::string in_secs(std::int64_t secs) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return codec::format_rfc3339(codec::unix_time_from_millis(now + secs * 1000), {});
}

// The token, expiry and pattern are pasted in unescaped, so they must not contain quotes or
// backslashes.
std::string credential_json(const std::string& token, const std::string& expires_at,
                            const std::string& pattern = "*") {
  return R"({"token":")" + token + R"(","tokenType":"bearer","expiresAt":")" + expires_at +
         R"(","gitUsername":"git","repoPattern":")" + pattern + R"(","scopes":["read","write"]})";
}

// Gives each test its own fake server, clients pointed at it, and readers for the requests it
// recorded.
class GitCredentialTest : public ::testing::Test {
 protected:
  // The variables are cleared before and after each test. A token left over from the shell or from
  // another test would be used in place of minting and spoil the request counts.
  void SetUp() override {
    ::unsetenv("QUILLMARSH_GIT_TOKEN");
    ::unsetenv("QUILLMARSH_GIT_USERNAME");
  }
  void TearDown() override { SetUp(); }

  // Without the platform part the client cannot mint, so such a client works only with an
  // environment credential or for requests that need none.
  ArtifactStorageClient client(bool with_platform = true) {
    auto t = build_http_transport(HttpTransportConfig(fake_.base_url()).with_api_key("key1"));
    EXPECT_TRUE(t);
    ArtifactStorageClient c = make_artifact_storage_client(*t, fake_.base_url());
    if (!with_platform) c.platform.reset();
    return c;
  }
  // Each mint answers the next body in turn.
  void script_mints(const std::vector<std::string>& bodies) {
    // Each body is itself JSON but travels as a string inside the script, so it is quoted first:
    // {"a":1} becomes "{\"a\":1}". The entries are joined with commas in the order in which they
    // will be served.
    std::string list;
    for (const auto& b : bodies) list += std::string(list.empty() ? "" : ",") + R"({"status":200,"body":)" + quote(b) + "}";
    fake_.script(R"({"method":"POST","path":"/artifact-storage/v1/token","responses":[)" + list + "]}");
  }
  // Escapes only quotes and backslashes, so the text must hold no control characters such as line
  // breaks.
  static std::string quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  std::vector<json::Value> requests() {
    auto v = json::read<json::Value>(fake_.requests_json());
    EXPECT_TRUE(v);
    return v ? v->as_array() : std::vector<json::Value>{};
  }
  // A body that is not valid base64 comes back as "?", which matches none of the bodies expected
  // here.
  static std::string body_of(const json::Value& r) {
    auto b = codec::base64_decode(r.find("body_b64")->as_string());
    return b ? *b : "?";
  }
  // Header names are lowered before comparing, so the name asked for must be in lower case. The
  // first match wins, and a missing header gives an empty string.
  static std::string header_of(const json::Value& r, std::string_view name) {
    for (const auto& h : r.find("headers")->as_array()) {
      std::string n = h.as_array()[0].as_string();
      for (auto& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (n == name) return h.as_array()[1].as_string();
    }
    return "";
  }
  // Runs a coroutine to its end on the calling thread. A failure of the task itself throws and so
  // fails the test, while the operation's own result is handed back for the test to judge.
  template <class T>
  T run(rt::awaitable<T> task) {
    auto r = rt::block_on(std::move(task));
    if (!r) throw std::runtime_error("task failed: " + r.error().text);
    return std::move(*r);
  }
  cloud::testing::FakePlatform fake_;
};

TEST_F(GitCredentialTest, EnvironmentCredentialServesEveryScopeWithoutNetwork) {
  ::setenv("QUILLMARSH_GIT_TOKEN", " tok ", 1);
  // This client has no platform part, so a credential can only come from the environment.
  auto c = client(false);
  for (auto* repo : {"a", "b"}) {
    auto r = run(artifact_storage_get_repo_git_credential(c, "p", repo));
    ASSERT_TRUE(r) << r.error().display();
    // The token keeps its surrounding spaces, and the repository name leaves no trace: the pattern
    // is "*" for both.
    EXPECT_EQ(git_credential_to_json(*r),
              R"({"token":" tok ","tokenType":"bearer","expiresAt":"","gitUsername":"q","repoPattern":"*","scopes":[]})");
  }
  ::setenv("QUILLMARSH_GIT_USERNAME", "me", 1);
  // The username was set after the client was built, so the environment must be read at the time
  // of the call.
  auto p = run(artifact_storage_get_project_git_credential(c, "other"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->git_username, "me");
  // An environment credential is not stored, so the cache stays empty even after three lookups.
  EXPECT_TRUE(c.credentials->entries.empty());
  EXPECT_TRUE(requests().empty());
}

TEST_F(GitCredentialTest, MintBodiesAndCacheScopes) {
  const std::string hour = in_secs(3600);
  // The order matters: the first body answers the project mint and the second the mint for proj-2.
  // The token names then show which mint a credential came from.
  script_mints({credential_json("project-tok", hour, "*"), credential_json("repo-tok", hour, "*")});
  auto c = client();
  // Project mint: empty object; the project id is never sent.
  auto p = run(artifact_storage_get_project_git_credential(c, "proj-1"));
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->token, "project-tok");
  // A project-wide "*" credential serves any repository of that project.
  auto r = run(artifact_storage_get_repo_git_credential(c, "proj-1", "any"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->token, "project-tok");
  // Another project mints for itself, with the repository named.
  auto o = run(artifact_storage_get_repo_git_credential(c, "proj-2", "repo-x"));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->token, "repo-tok");
  auto again = run(artifact_storage_get_repo_git_credential(c, "proj-2", "repo-x"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->token, "repo-tok");

  auto reqs = requests();
  // The request count is what proves the cache hits. The fake repeats its last scripted answer, so
  // a needless third mint would also have returned "repo-tok".
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].find("target")->as_string(), "/artifact-storage/v1/token");
  EXPECT_EQ(body_of(reqs[0]), "{}");
  EXPECT_EQ(body_of(reqs[1]), R"({"repo":"repo-x"})");
  EXPECT_EQ(header_of(reqs[0], "authorization"), "Bearer key1");
  EXPECT_EQ(header_of(reqs[0], "content-type"), "application/json");
  // A traceparent has 2, 32, 16 and 2 hex digits joined by 3 dashes, which makes 55 characters.
  EXPECT_EQ(header_of(reqs[0], "traceparent").size(), 55u);
  // One entry is the project-wide credential of proj-1, the other the repository credential of
  // proj-2.
  EXPECT_EQ(c.credentials->entries.size(), 2u);
}

TEST_F(GitCredentialTest, PatternOtherThanStarAndShortLifeMintAgain) {
  // The first credential lives long enough to be cached but its pattern is not "*". The other two
  // have 20 s left, below the 30 s that freshness asks for, so neither may be reused.
  script_mints({credential_json("narrow", in_secs(600), "repo-a"), credential_json("r1", in_secs(20)),
                credential_json("r2", in_secs(20))});
  auto c = client();
  ASSERT_TRUE(run(artifact_storage_get_project_git_credential(c, "p")));
  // Not "*": a repository request mints its own, which lives 20 s and is not kept.
  auto first = run(artifact_storage_get_repo_git_credential(c, "p", "repo-a"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->token, "r1");
  auto second = run(artifact_storage_get_repo_git_credential(c, "p", "repo-a"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->token, "r2");
  EXPECT_EQ(requests().size(), 3u);
  // Only the project credential was kept.
  EXPECT_EQ(c.credentials->entries.size(), 1u);
}

TEST_F(GitCredentialTest, CopiesShareTheCache) {
  script_mints({credential_json("shared", in_secs(3600))});
  auto c = client();
  // The copy is made while the cache is still empty. It can see the later mint only if both
  // clients point to one cache, and the single request below shows that they do.
  ArtifactStorageClient copy = c;
  ASSERT_TRUE(run(artifact_storage_get_project_git_credential(c, "p")));
  auto r = run(artifact_storage_get_project_git_credential(copy, "p"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->token, "shared");
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(GitCredentialTest, MintFailures) {
  const std::string hour = in_secs(3600);
  // The columns count from 1 and show where reading stopped. For the repeated token, column 20 is
  // the closing quote of the second key; for the missing scopes, column 81 is the closing brace,
  // since only there is it certain that the field will not come.
  struct {
    std::string answer;
    std::string display;
  } cases[] = {
      {R"({"status":200,"json":{"token":"t","tokenType":"b","expiresAt":"x","gitUsername":"g","repoPattern":"*"}})",
       "missing field `scopes` at line 1 column 81"},
      {R"({"status":200,"body":"{\"token\":\"a\",\"token\":\"b\"}"})", "duplicate field `token` at line 1 column 20"},
      {R"({"status":200,"json":[1]})", "invalid type: sequence, expected struct GitCredential at line 1 column 1"},
      {R"({"status":200,"json":{"token":null,"tokenType":"b","expiresAt":"x","gitUsername":"g","repoPattern":"*","scopes":[]}})",
       "token: invalid type: null, expected a string at line 1 column 14"},
      {R"({"status":401})", "Authentication failed: Unauthorized"},
      {R"({"status":403,"body":"nope"})", "Authorization failed: nope"},
  };
  for (const auto& c : cases) {
    // Dropping the previous route makes the new answer the one served, and a new client for each
    // case starts with an empty cache.
    fake_.reset();
    fake_.script(R"({"method":"POST","path":"/artifact-storage/v1/token","responses":[)" + c.answer + "]}");
    auto r = run(artifact_storage_get_project_git_credential(client(), "p"));
    ASSERT_FALSE(r) << c.answer;
    EXPECT_EQ(r.error().display(), c.display) << c.answer;
  }
  // An extra member is ignored.
  fake_.reset();
  std::string extra = credential_json("t", hour);
  // Position 1 is just after the opening brace, so the extra member comes before the token and has
  // to be skipped, nested array included.
  extra.insert(1, R"("extra":{"a":[1]},)");
  script_mints({extra});
  EXPECT_TRUE(run(artifact_storage_get_project_git_credential(client(), "p")));

  // With neither an environment token nor a platform part there is no source left, and this must
  // come back as an error of the Unauthorized kind.
  auto none = run(artifact_storage_get_repo_git_credential(client(false), "p", "r"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().variant(), ErrorVariant::Unauthorized);
  EXPECT_EQ(none.error().display(),
            "Authentication failed: token minting requires a Platform API client; the system-storage "
            "proxy owns credentials");
}

// ---- answer steps ----------------------------------------------------------

class StorageAnswerTest : public GitCredentialTest {
 protected:
  // Returns the answer whatever its status, so that the step under test does the judging. Only a
  // failed exchange throws.
  Response get(const std::string& path) {
    auto c = client(false);
    auto r = run(send_storage_request(c.http, RequestBuilder("GET", fake_.base_url() + path)));
    if (!r) throw std::runtime_error(r.error().display());
    return std::move(*r);
  }
  void answer(const std::string& path, const std::string& resp) {
    fake_.script(R"({"method":"GET","path":")" + path + R"(","responses":[)" + resp + "]}");
  }
};

TEST_F(StorageAnswerTest, StatusCheckHasNoFallback) {
  // An empty body leaves the message empty after its prefix, unlike the mint above, where a bare
  // 401 reads "Unauthorized". The 302 must come back as an error, which also shows that the
  // redirect was not followed.
  struct {
    std::string resp;
    std::string outcome;
  } cases[] = {
      {R"({"status":200,"body":"x"})", "ok"},
      {R"({"status":204})", "ok"},
      {R"({"status":401})", "Authentication failed: "},
      {R"({"status":403,"body":"no access"})", "Authorization failed: no access"},
      {R"({"status":404})", "Server error: 404 Not Found - "},
      {R"({"status":500,"body":"bad\u00ff"})", "Server error: 500 Internal Server Error - bad\u00ff"},
      {R"({"status":302,"headers":[["Location","/elsewhere"]]})", "Server error: 302 Found - "},
  };
  for (const auto& c : cases) {
    fake_.reset();
    answer("/a", c.resp);
    auto r = run(check_artifact_storage_response(get("/a")));
    EXPECT_EQ(r ? std::string("ok") : r.error().display(), c.outcome) << c.resp;
  }
  fake_.reset();
  answer("/a", R"({"status":204})");
  // On success the caller gets back the trace id it passed in.
  auto done = run(send_expect_empty(get("/a"), "trace-1"));
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, "trace-1");
}

TEST_F(StorageAnswerTest, ExactLengthBodies) {
  // No value means the body was refused. It must have exactly the expected length: 9 or 11 bytes
  // fail where 10 are asked for, whether they come whole or in pieces, and so does a connection
  // closed part way. An absurd length such as 2^62 must also end in a refusal, not an exception.
  struct {
    std::string resp;
    std::uint64_t expected;
    std::optional<std::string> bytes;
  } cases[] = {
      {R"({"status":200})", 0, ""},
      {R"({"status":200,"body":"0123456789"})", 10, "0123456789"},
      {R"({"status":200,"body":"012345678"})", 10, std::nullopt},
      {R"({"status":200,"body":"0123456789A"})", 10, std::nullopt},
      {R"({"status":200,"chunks":[{"data":"01234"},{"data":"56789"}]})", 10, "0123456789"},
      {R"({"status":200,"chunks":[{"data":"01234"},{"data":"56789A"}]})", 10, std::nullopt},
      {R"({"status":200,"chunks":[{"data":"0123"}]})", 10, std::nullopt},
      {R"({"status":200,"body":"01234","close":"mid_body"})", 5, std::nullopt},
      {R"({"status":200,"body":"x"})", std::uint64_t(1) << 62, std::nullopt},  // cannot be reserved
  };
  for (const auto& c : cases) {
    fake_.reset();
    answer("/b", c.resp);
    auto r = run(read_response_bytes(get("/b"), c.expected));
    EXPECT_EQ(r, c.bytes) << c.resp;
  }
}

// ---- the bounded repeat of one request ----------------------------------------

TEST(DirectRetry, PausesAndHints) {
  using std::chrono::milliseconds;
  // The pause starts at 50 ms and doubles with each attempt. A hint in seconds can lengthen it but
  // not shorten it, and 2000 ms is the ceiling: hint 0 at attempt 3 still waits 400 ms, hint 1 at
  // attempt 0 waits 1000 ms. The largest hint must reach the ceiling without wrapping when turned
  // into milliseconds.
  struct {
    int attempt;
    std::optional<std::uint64_t> hint;
    milliseconds pause;
  } cases[] = {
      {0, std::nullopt, milliseconds(50)},   {1, std::nullopt, milliseconds(100)},
      {2, std::nullopt, milliseconds(200)},  {3, std::nullopt, milliseconds(400)},
      {0, 1, milliseconds(1000)},            {0, 30, milliseconds(2000)},
      {3, 0, milliseconds(400)},             {0, UINT64_MAX, milliseconds(2000)},
  };
  for (const auto& c : cases) EXPECT_EQ(direct_retry_pause(c.attempt, c.hint), c.pause);
  // Only whole seconds are read, with an optional plus sign and blanks around them. One above the
  // 64-bit maximum is refused, not wrapped, and a date gives no hint.
  struct {
    std::string value;
    std::optional<std::uint64_t> secs;
  } hints[] = {
      {"1", 1}, {" 7\t", 7}, {"+3", 3}, {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt}, {"-1", std::nullopt}, {"1.5", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"1\x01", std::nullopt}, {"\xC3\xA9", std::nullopt},
  };
  for (const auto& h : hints) EXPECT_EQ(parse_retry_after_secs(h.value), h.secs) << h.value;
}

class DirectRequestTest : public GitCredentialTest {
 protected:
  Result<Response> send(const std::string& path) {
    auto c = client(false);
    return run(send_direct_with_retry(c, RequestBuilder("POST", fake_.base_url() + path).json_body("{}")));
  }
  // Arrival times as recorded by the fake, in seconds, so that the pauses are measured from the
  // server's side.
  std::vector<double> arrival_times() {
    std::vector<double> out;
    for (const auto& r : requests()) out.push_back(r.find("t")->as_f64());
    return out;
  }
};

TEST_F(DirectRequestTest, FiveAttemptsWithGrowingPauses) {
  // Four refusals followed by a success use up all five attempts, so one attempt fewer would
  // return 503.
  fake_.script(R"({"method":"POST","path":"/d","responses":[{"status":503},{"status":503},{"status":503},{"status":503},{"status":200,"body":"ok"}]})");
  auto r = send("/d");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 200);
  auto t = arrival_times();
  ASSERT_EQ(t.size(), 5u);
  const double expected[] = {0.05, 0.1, 0.2, 0.4};
  for (int i = 0; i < 4; ++i) {
    // The gap may fall 5 ms short to allow for clock error and run 250 ms over for a slow machine.
    // For the first pause that means from 0.045 s up to 0.3 s.
    EXPECT_GE(t[i + 1] - t[i], expected[i] - 0.005) << i;
    EXPECT_LT(t[i + 1] - t[i], expected[i] + 0.25) << i;
  }
  // The body must be sent in full on each attempt, not only on the first.
  for (const auto& q : requests()) EXPECT_EQ(body_of(q), "{}");
}

TEST_F(DirectRequestTest, LastAnswerAndPlainStatusesComeBack) {
  // The single scripted answer is repeated for each attempt. When the attempts run out, the last
  // 429 is returned as a response, not as an error.
  fake_.script(R"({"method":"POST","path":"/e","responses":[{"status":429}]})");
  auto r = send("/e");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 429);
  EXPECT_EQ(requests().size(), 5u);
  fake_.reset();
  // A 404 is final, so one request is enough.
  fake_.script(R"({"method":"POST","path":"/f","responses":[{"status":404}]})");
  auto n = send("/f");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->status(), 404);
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(DirectRequestTest, TransportFailuresThenAnswer) {
  // Closing before any headers is a transport failure, not a status, and it must be retried in the
  // same way.
  fake_.script(R"({"method":"POST","path":"/g","responses":[{"close":"before_headers"},{"close":"before_headers"},{"status":201}]})");
  auto r = send("/g");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status(), 201);
  // The fake records a request even when it closes without answering, so the two failed attempts
  // count too.
  EXPECT_EQ(requests().size(), 3u);
}

// A minimal source that makes the request body a stream; its content plays no part in the test.
struct OnceSource : cloud::http::BodySource {
  rt::awaitable<std::expected<std::string, std::string>> next() override { co_return std::string(); }
};

TEST_F(DirectRequestTest, StreamBodyIsRefusedBeforeSending) {
  auto c = client(false);
  RequestBuilder b("PUT", fake_.base_url() + "/h");
  b.body(cloud::http::StreamBody{std::make_shared<OnceSource>(), 0});
  auto r = run(send_direct_with_retry(c, std::move(b)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Client error: direct upload request body cannot be retried");
  // The refusal must come before the first attempt, so nothing may have reached the server.
  EXPECT_TRUE(requests().empty());
}

}  // namespace

// Repository requests of the artifact storage: name rules, URLs, credentials,
// and the single ingest requests against the loopback fake.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "artifact_storage/ingest/ingest_requests.h"
#include "artifact_storage/ingest/ingest_retry.h"
#include "artifact_storage/merge_report.h"
#include "artifact_storage/repo_request.h"
#include "fake_platform.h"
#include "foundation/codec/base64.h"
#include "foundation/json/reader.h"
#include "foundation/json/value.h"
#include "foundation/runtime/runtime.h"

namespace {

using namespace cloud::sdk;
namespace json = cloud::json;
namespace rt = cloud::rt;

// Only the address is set; user name and token are passed with each request instead.
ArtifactStorageClient client_for(std::string base) {
  ArtifactStorageClient c;
  c.base_url = std::move(base);
  return c;
}

// build() consumes the request, hence the move. The checks are EXPECT because ASSERT cannot be
// used in a function that returns a value. A failed build gives "", which then fails the caller's
// comparison.
std::string url_of(Result<RepoRequest> r) {
  EXPECT_TRUE(r) << r.error().display();
  auto built = std::move(r->request).build();
  EXPECT_TRUE(built);
  return built ? built->url : "";
}

// The limit counts bytes, and length is checked before characters: 600 letters and a slash are
// reported as 601 bytes, not as a separator. Only the exact names "." and ".." are refused, so
// "..." and ".git" pass. Unicode spaces such as U+00A0 are refused, but the zero-width U+200B is
// not whitespace and passes. Messages show the name in escaped form.
TEST(RepoName, Rules) {
  const std::string empty_msg =
      "repository name is empty (the first argument of `qm git push` is the repo, not the branch)";
  std::string two_byte;
  // 257 characters of two bytes each make 514 bytes, over the limit although the character count
  // is far below it.
  for (int i = 0; i < 257; ++i) two_byte += "\xC3\xA9";
  // Some literals are split before "b" because b is a hex digit: unsplit, "\xA0b" would be read as
  // one longer escape.
  struct {
    std::string name;
    std::string message;  // empty: passes
  } cases[] = {
      {"", empty_msg},
      {std::string(512, 'a'), ""},
      {std::string(513, 'a'), "repository name is 513 bytes; the limit is 512"},
      {two_byte, "repository name is 514 bytes; the limit is 512"},
      {std::string(600, 'a') + "/", "repository name is 601 bytes; the limit is 512"},
      {".", "\".\" is not a valid repository name"},
      {"..", "\"..\" is not a valid repository name"},
      {"...", ""},
      {".git", ""},
      {"a/b", "repository name \"a/b\" contains a path separator, whitespace, or control character"},
      {"a\\b", "repository name \"a\\\\b\" contains a path separator, whitespace, or control character"},
      {"a b", "repository name \"a b\" contains a path separator, whitespace, or control character"},
      {"a\tb", "repository name \"a\\tb\" contains a path separator, whitespace, or control character"},
      {"a\xC2\xA0" "b", "repository name \"a\\u{a0}b\" contains a path separator, whitespace, or control character"},
      {"a\xE3\x80\x80" "b", "repository name \"a\\u{3000}b\" contains a path separator, whitespace, or control character"},
      {"a\x7f", "repository name \"a\\u{7f}\" contains a path separator, whitespace, or control character"},
      {"zero\xE2\x80\x8Bwidth", ""},
      {"e\xCC\x81 x", "repository name \"e\\u{301} x\" contains a path separator, whitespace, or control character"},
  };
  for (const auto& c : cases) {
    // Nothing is sent here. The name is judged while the request is being built, so the host need
    // not exist.
    auto r = build_repo_request(client_for("http://h"), "GET", "p", c.name, std::nullopt, "u", "t");
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().variant(), ErrorVariant::Client);
      EXPECT_EQ(r.error().display(), "Client error: " + c.message);
    }
  }
}

// Project and repository are taken as raw text and encoded byte by byte in UTF-8, so "50%" becomes
// "50%25" and an already encoded name would be encoded twice. The sub path is appended unchanged,
// with its query, so its caller must encode it. The base is not tidied: a trailing slash gives
// "//project".
TEST(RepoRequestUrl, Forming) {
  struct {
    std::string base, project, repo;
    std::optional<std::string> sub;
    std::string url;
  } cases[] = {
      {"http://h/git", "p", "r", std::nullopt, "http://h/git/project/p/repos/r"},
      {"http://h", "p", "zero\xE2\x80\x8Bwidth", std::nullopt, "http://h/project/p/repos/zero%E2%80%8Bwidth"},
      {"http://h", "p", "\xC3\xA9", std::nullopt, "http://h/project/p/repos/%C3%A9"},
      {"http://h", "p", "release-1.0_a~b", std::nullopt, "http://h/project/p/repos/release-1.0_a~b"},
      {"http://h", "p", "50%", std::nullopt, "http://h/project/p/repos/50%25"},
      {"http://h", "p", "a+b", std::nullopt, "http://h/project/p/repos/a%2Bb"},
      {"http://h", "my proj", "r", std::nullopt, "http://h/project/my%20proj/repos/r"},
      {"http://h", "", "r", std::nullopt, "http://h/project//repos/r"},
      {"http://h", "p", "r", "refs", "http://h/project/p/repos/r/refs"},
      {"http://h", "p", "r", "status?status=a=b", "http://h/project/p/repos/r/status?status=a=b"},
      {"http://h/", "p", "r", std::nullopt, "http://h//project/p/repos/r"},
  };
  for (const auto& c : cases) {
    // The view points into the case table, which outlives the call.
    std::optional<std::string_view> sub;
    if (c.sub) sub = *c.sub;
    EXPECT_EQ(url_of(build_repo_request(client_for(c.base), "GET", c.project, c.repo, sub, "u", "t")), c.url);
  }
  // This form has no "project" or "repos" segments, but it encodes names the same way and also
  // keeps the base's trailing slash.
  EXPECT_EQ(format_git_repo_url(client_for("http://h/"), "p q", "r"), "http://h//p%20q/r");
  EXPECT_EQ(encode_path_segment(""), "");
}

TEST(RepoRequestHeaders, AuthorizationAndTraceparent) {
  auto r = build_repo_request(client_for("http://h"), "PUT", "p", "r", "x", "user", "");
  ASSERT_TRUE(r);
  const std::string trace = r->trace_id;
  auto built = std::move(r->request).build();
  ASSERT_TRUE(built);
  // Exactly two headers: an empty token still produces an Authorization header.
  ASSERT_EQ(built->headers.size(), 2u);
  EXPECT_EQ(built->headers[0].name, "Authorization");
  EXPECT_EQ(built->headers[0].value, "Basic dXNlcjo=");  // "user:" with the empty token
  EXPECT_EQ(built->headers[1].name, "traceparent");
  const std::string& tp = built->headers[1].value;
  // 55 = 2 + 1 + 32 + 1 + 16 + 1 + 2: version, trace id, parent id and flags, joined by three
  // dashes.
  ASSERT_EQ(tp.size(), 55u);
  EXPECT_EQ(tp.substr(0, 3), "00-");
  EXPECT_EQ(tp.substr(3, 32), trace);
  EXPECT_EQ(tp.substr(52), "-01");
  EXPECT_EQ(trace.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto other = build_repo_request(client_for("http://h"), "PUT", "p", "r", "x", "user", "");
  // Two requests with the same arguments still get different trace ids, since each build makes a
  // new one.
  EXPECT_NE(other->trace_id, trace);
  // An unparsable base is kept in the builder and reported when sent.
  auto broken = build_repo_request(client_for("not a url"), "GET", "p", "r", std::nullopt, "u", "t");
  ASSERT_TRUE(broken);
  auto failed = std::move(broken->request).build();
  ASSERT_FALSE(failed);
  // The error belongs to the Http variant, unlike a refused name, which is a Client error from
  // build_repo_request itself.
  EXPECT_EQ(failed.error().variant(), ErrorVariant::Http);
}

// What counts is whether the token variable is set, not what it holds. A user name alone gives no
// credential, while an empty token does. Both variables are cleared at the end, since they would
// stay visible to later tests in this process.
TEST(GitCredentialFromEnv, Cases) {
  ::unsetenv("QUILLMARSH_GIT_TOKEN");
  ::setenv("QUILLMARSH_GIT_USERNAME", "someone", 1);
  EXPECT_FALSE(git_credential_from_env());
  ::setenv("QUILLMARSH_GIT_TOKEN", "tok", 1);
  ::unsetenv("QUILLMARSH_GIT_USERNAME");
  auto c = git_credential_from_env();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->token, "tok");
  // "q" stands in only when the user name is unset; the second half shows that a name set to ""
  // stays empty.
  EXPECT_EQ(c->git_username, "q");
  EXPECT_EQ(c->token_type, "bearer");
  EXPECT_EQ(c->expires_at, "");
  EXPECT_EQ(c->repo_pattern, "*");
  EXPECT_TRUE(c->scopes.empty());
  ::setenv("QUILLMARSH_GIT_TOKEN", "", 1);
  ::setenv("QUILLMARSH_GIT_USERNAME", "", 1);
  c = git_credential_from_env();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->token, "");
  EXPECT_EQ(c->git_username, "");
  ::unsetenv("QUILLMARSH_GIT_TOKEN");
  ::unsetenv("QUILLMARSH_GIT_USERNAME");
}

// ---- single requests against the fake ---------------------------------------

class IngestRequestTest : public ::testing::Test {
 protected:
  RepoTarget target() { return RepoTarget{client_for(fake_.base_url()), "p", "r", "u", cloud::text::SecretText("t")}; }
  // The sub path must be given as it appears on the wire, already percent-encoded.
  std::string repo_path(const std::string& sub) { return "/project/p/repos/r/" + sub; }
  // No query is scripted, and a path scripted this way also serves requests that carry one, as the
  // job polls and the staged pack PUT below rely on.
  void script(const std::string& method, const std::string& path, const std::string& responses) {
    fake_.script(R"({"method":")" + method + R"(","path":")" + path + R"(","responses":)" + responses + "}");
  }
  // An unreadable record marks the test as failed but does not stop it; the caller goes on with a
  // default value.
  json::Value requests() {
    auto v = json::read<json::Value>(fake_.requests_json());
    EXPECT_TRUE(v);
    return v ? *v : json::Value();
  }
  // Throws when the task itself fails. An operation's own error is part of T and reaches the test.
  template <class T>
  T run(rt::awaitable<T> task) {
    auto r = rt::block_on(std::move(task));
    if (!r) throw std::runtime_error("task failed: " + r.error().text);
    return std::move(*r);
  }
  cloud::testing::FakePlatform fake_;
};

// 429 and the 5xx answers 502 and 503 are tried again, while 400, 404 and 409 end the call at
// once. The test calls upload_chunks once per case, so further requests come from the retry inside
// it.
TEST_F(IngestRequestTest, RetryRuleStatuses) {
  struct {
    std::string statuses;
    std::size_t attempts;
    std::optional<int> final_status;  // none: success
  } cases[] = {
      {R"([{"status":503},{"status":502},{"status":200}])", 3, std::nullopt},
      {R"([{"status":429},{"status":200}])", 2, std::nullopt},
      {R"([{"status":400}])", 1, 400},
      {R"([{"status":404}])", 1, 404},
      {R"([{"status":409}])", 1, 409},
  };
  for (const auto& c : cases) {
    fake_.reset();
    script("PUT", repo_path("ingest/sessions/s1/chunks"), c.statuses);
    // The body and the target are shared and const, so the bytes cannot change through these
    // pointers between attempts.
    auto body = std::make_shared<const std::string>("x");
    auto r = run(upload_chunks(ChunkUpload{std::make_shared<const RepoTarget>(target()), "s1", body, std::nullopt}));
    EXPECT_EQ(requests().as_array().size(), c.attempts) << c.statuses;
    if (c.final_status) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().server_status(), *c.final_status);
    } else {
      EXPECT_TRUE(r) << r.error().display();
    }
  }
}

// Expects nothing to listen on port 1 of the loopback, so each connection is refused before any
// status exists. Such failures are retried too.
TEST_F(IngestRequestTest, ConnectionRefusedEndsAsHttpAfterThreeRetries) {
  RepoTarget t{client_for("http://127.0.0.1:1"), "p", "r", "u", cloud::text::SecretText("t")};
  unsigned attempts = 0;
  // The retry needs a callable rather than an awaitable, because every attempt has to start a new
  // one. It holds t and attempts by reference; both live until run() returns.
  auto attempt = [&] {
    ++attempts;
    return open_ingest_session(t);
  };
  auto r = run(retry_ingest_request(attempt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant(), ErrorVariant::Http);
  // The first try plus three retries.
  EXPECT_EQ(attempts, 4u);
}

TEST_F(IngestRequestTest, ChunkBodiesAndFileQuery) {
  std::string body;
  std::array<std::uint8_t, 32> d{};
  append_chunk_frame(body, d, "abcde");
  append_chunk_frame(body, d, "xyz");
  // A frame is 32 bytes from the array, a 4-byte length and the data: (32 + 4 + 5) + (32 + 4 + 3)
  // = 41 + 39 = 80.
  ASSERT_EQ(body.size(), 80u);
  // The length is big-endian, with the 5 in the last byte. The expected string needs its explicit
  // size, because a plain literal would end at its first zero byte.
  EXPECT_EQ(body.substr(32, 4), std::string("\0\0\0\5", 4));
  // The second length starts at 41 + 32 = 73, after the first frame and the second frame's 32
  // bytes.
  EXPECT_EQ(body.substr(32 + 4 + 5 + 32, 4), std::string("\0\0\0\3", 4));
  EXPECT_EQ(chunk_upload_sub_path("s1", std::nullopt), "ingest/sessions/s1/chunks");
  EXPECT_EQ(chunk_upload_sub_path("sess_1.a-b~c", std::nullopt), "ingest/sessions/sess_1.a-b~c/chunks");
  // The session id is encoded as one segment, so its slashes become %2F and cannot add path
  // levels. Dots normally stay, as in "sess_1.a-b~c"; an id that is just ".." has them written as
  // %2E%2E.
  EXPECT_EQ(ingest_session_path("../../admin", "files"), "ingest/sessions/..%2F..%2Fadmin/files");
  EXPECT_EQ(ingest_session_path("..", "staged"), "ingest/sessions/%2E%2E/staged");
  // With a file context the name, the total and the offset follow as a query, in that order;
  // without one there is no query at all.
  EXPECT_EQ(chunk_upload_sub_path("s1", ChunkFileContext{"f0-0011223344556677", 100, 60}),
            "ingest/sessions/s1/chunks?file=f0-0011223344556677&file_total=100&file_offset=60");
  // An answer 200 with an unreadable body is still a success.
  script("PUT", repo_path("ingest/sessions/s1/chunks"), R"([{"status":200,"close":"mid_body","body":"x"}])");
  auto r = run(upload_chunks(ChunkUpload{std::make_shared<const RepoTarget>(target()), "s1",
                                         std::make_shared<const std::string>(body), std::nullopt}));
  EXPECT_TRUE(r) << r.error().display();
  auto q = requests().as_array().at(0);
  EXPECT_EQ(q.find("method")->as_string(), "PUT");
  // The upload must not declare a content type. Each recorded name is wrapped as a one-entry
  // header list, so that find_header's own name matching decides.
  for (const auto& h : q.find("headers")->as_array())
    EXPECT_NE(cloud::http::find_header({{h.as_array()[0].as_string(), ""}}, "content-type").has_value(), true);
}

// The answer may be an object or an array in field order, pack_id then url. An array that stops
// short, an object without pack_id, and text after the JSON value are all refused. A 200 that
// cannot be decoded is a Client error, while a failing status is a Server error with the body as
// its text.
TEST_F(IngestRequestTest, StagingAnswers) {
  struct {
    std::string answer;
    std::string outcome;  // "ok", or the error display
  } cases[] = {
      {R"({"status":200,"json":{"pack_id":"p1","url":"http://x/y"}})", "ok"},
      {R"({"status":200,"json":["p1","http://x/y"]})", "ok"},
      {R"({"status":200,"json":["p1"]})", "Client error: bad response body: error decoding response body"},
      {R"({"status":200,"json":{"url":"http://x"}})", "Client error: bad response body: error decoding response body"},
      {R"({"status":200,"json":"p1"})", "Client error: bad response body: error decoding response body"},
      {R"({"status":200,"body":"{\"pack_id\":\"p\"} x"})", "Client error: bad response body: error decoding response body"},
      {R"({"status":404,"body":"no staging"})", "Server error: 404 Not Found - no staging"},
  };
  for (const auto& c : cases) {
    fake_.reset();
    script("POST", repo_path("ingest/sessions/s1/staging"), "[" + c.answer + "]");
    auto r = run(open_staging_pack(target(), "s1"));
    EXPECT_EQ(r ? "ok" : r.error().display(), c.outcome) << c.answer;
  }
}

// Follows a staged upload through its two steps: the pack goes by PUT to the pre-signed URL, then
// its entries are announced to the repository by POST in batches of at most 4096.
TEST_F(IngestRequestTest, StagedPackAnnouncementsAndPut) {
  auto upload_with = [&](std::size_t entries, std::optional<std::string> url) {
    StagedPackUpload up;
    up.target = std::make_shared<const RepoTarget>(target());
    up.session_id = "s1";
    up.staging = IngestStagingWire{"pack-9", std::move(url)};
    up.pack = std::make_shared<const std::string>("PACK");
    // Each offset equals its index, except that the last is 4294967296 + 7, which does not fit in
    // 32 bits and would come back changed from a narrower field. With zero entries the loop body
    // never runs, so entries - 1 is not evaluated.
    for (std::size_t i = 0; i < entries; ++i)
      up.entries.push_back(StagedPackEntry{std::string(64, 'a'), i == entries - 1 ? 4294967296ull + 7 : i, 1, 1});
    return upload_staged_pack(std::move(up));
  };
  auto none = run(upload_with(1, std::nullopt));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "Client error: staged upload requires a presigned url");
  // The missing URL is noticed before anything is sent.
  EXPECT_TRUE(requests().as_array().empty());

  // Covers the batch borders: 4096 entries fill one POST, 4097 need a second for a single entry,
  // 8192 fill two, and none need no POST although the pack is still uploaded.
  for (auto [entries, posts] : {std::pair{4096u, 1u}, {4097u, 2u}, {8192u, 2u}, {0u, 0u}}) {
    fake_.reset();
    // The first PUT fails with 503, so each case has two PUTs at indexes 0 and 1, and
    // announcements start at index 2, after the successful one.
    script("PUT", "/objects/pack-9", R"([{"status":503},{"status":200}])");
    script("POST", repo_path("ingest/sessions/s1/staged"), R"([{"status":200}])");
    auto r = run(upload_with(entries, fake_.base_url() + "/objects/pack-9?X-Signature=secret"));
    ASSERT_TRUE(r) << r.error().display();
    auto reqs = requests().as_array();
    ASSERT_EQ(reqs.size(), 2u + posts) << entries;
    // The PUT to the pre-signed URL carries nothing of ours.
    for (int i = 0; i < 2; ++i)
      for (const auto& h : reqs[i].find("headers")->as_array()) {
        EXPECT_NE(h.as_array()[0].as_string(), "Authorization");
        EXPECT_NE(h.as_array()[0].as_string(), "traceparent");
      }
    std::size_t announced = 0;
    for (std::size_t i = 2; i < reqs.size(); ++i) {
      auto text = cloud::codec::base64_decode(reqs[i].find("body_b64")->as_string());
      ASSERT_TRUE(text);
      auto b = json::read<json::Value>(*text);
      ASSERT_TRUE(b);
      EXPECT_EQ(b->find("pack_id")->as_string(), "pack-9");
      const auto& list = b->find("entries")->as_array();
      // The second batch holds what remains: 1 for 4097 and 4096 for 8192. The formula covers two
      // batches at most, so a larger case needs a new one.
      EXPECT_EQ(list.size(), i == 2 ? std::min<std::size_t>(entries, 4096) : entries - 4096);
      // The condition is evaluated, increment included, before either branch, so announced - 1 is
      // the current entry's index. The counter runs on across batches, which also checks their
      // order. For 4097 entries, index 4096 must have the large offset.
      for (const auto& e : list) EXPECT_EQ(e.find("offset")->as_u64(), announced++ == entries - 1 ? 4294967303ull : announced - 1);
    }
    EXPECT_EQ(announced, entries);
  }

  fake_.reset();
  script("PUT", "/objects/pack-9", R"([{"status":403,"body":"denied"}])");
  auto denied = run(upload_with(1, fake_.base_url() + "/objects/pack-9?X-Signature=secret"));
  ASSERT_FALSE(denied);
  // The text names the failed step before the storage's own answer, which tells it apart from a
  // refusal by the repository endpoints.
  EXPECT_EQ(denied.error().display(), "Server error: 403 Forbidden - staged pack PUT: denied");
  // The query of a pre-signed URL is what grants access, so it must not reach error texts that may
  // be logged.
  EXPECT_EQ(denied.error().display().find("secret"), std::string::npos);
  // A pack whose slot cannot be reached: the URL's query stays out of the text.
  auto unreachable = run(upload_with(1, "http://127.0.0.1:1/objects/pack-9?X-Signature=secret"));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().variant(), ErrorVariant::Http);
  EXPECT_EQ(unreachable.error().full_text().find("secret"), std::string::npos) << unreachable.error().full_text();
}

// The job id is encoded as one path segment, with a space as %20 and not "+". Without a generation
// the request has no query.
TEST_F(IngestRequestTest, CommitJobStatusRequests) {
  script("GET", repo_path("commits/jobs/a%2Fb%20c"), R"([{"status":200,"json":{"job_id":"j","state":"committed","commit":"c"}}])");
  auto r = run(get_commit_job_status(client_for(fake_.base_url()), "u", "t", "p", "r", "a/b c", std::nullopt));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->value.commit, "c");
  // The answer had no tree, which leaves the field unset rather than failing the decoding.
  EXPECT_FALSE(r->value.tree);
  EXPECT_EQ(requests().as_array().at(0).find("target")->as_string(), repo_path("commits/jobs/a%2Fb%20c"));
  fake_.reset();
  script("GET", repo_path("commits/jobs/j"), R"([{"status":202,"json":{"job_id":"j","state":"queued"}}])");
  // Zero is a real generation: only an absent value drops the query. The single scripted 202
  // answers both polls and counts as success.
  for (std::uint64_t g : {7ull, 0ull}) {
    auto polled = run(get_commit_job_status(client_for(fake_.base_url()), "u", "t", "p", "r", "j", g));
    EXPECT_TRUE(polled);
  }
  auto reqs = requests().as_array();
  EXPECT_EQ(reqs.at(0).find("target")->as_string(), repo_path("commits/jobs/j?wait_generation=7&timeout_ms=25000"));
  EXPECT_EQ(reqs.at(1).find("target")->as_string(), repo_path("commits/jobs/j?wait_generation=0&timeout_ms=25000"));

  // An empty body fails even with status 200, and so does a second JSON value after a complete
  // first one.
  struct {
    std::string answer;
    std::string outcome;
  } cases[] = {
      {R"({"status":200,"body":""})", "Client error: bad response body: error decoding response body"},
      {R"({"status":200,"body":"{\"job_id\":\"j\",\"state\":\"s\"} {}"})",
       "Client error: bad response body: error decoding response body"},
      {R"({"status":404,"body":"no such job"})", "Server error: 404 Not Found - no such job"},
      {R"({"status":401,"body":"who"})", "Server error: 401 Unauthorized - who"},
  };
  for (const auto& c : cases) {
    fake_.reset();
    script("GET", repo_path("commits/jobs/j"), "[" + c.answer + "]");
    auto s = run(get_commit_job_status(client_for(fake_.base_url()), "u", "t", "p", "r", "j", std::nullopt));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), c.outcome);
  }
}

// The status and the body decide together. A 409 with a readable report is a result, since
// conflicts are an expected outcome, but a 409 with other text stays a Server error. A 200 must
// hold exactly one report, and a 500 is an error even when its body is a valid report.
TEST_F(IngestRequestTest, MergeAnswers) {
  // The second conflict has the kind "x", and the report must still be read with both conflicts
  // kept.
  const std::string report =
      R"({"ours":"o","theirs":"t","merge_base":null,"clean":false,"fast_forward":false,"already_merged":false,)"
      R"("changed_paths":1,"conflicts":[{"path":"a","kind":"content"},{"path":"b","kind":"x"}],)"
      R"("stats":{"trees_read":1,"entries_compared":1,"blobs_merged":0,"wall_ms":0.5}})";
  struct {
    int status;
    std::string body;
    std::string outcome;
  } cases[] = {
      {409, report, "ok"},
      {200, report, "ok"},
      {409, "not json", "Server error: 409 Conflict - not json"},
      {200, "", "Client error: bad response body: error decoding response body"},
      {200, report + "x", "Client error: bad response body: error decoding response body"},
      {500, report, "Server error: 500 Internal Server Error - " + report},
  };
  for (const auto& c : cases) {
    fake_.reset();
    std::string quoted;
    // The body goes into the script as a JSON string, so its own quotes must be escaped; pasted
    // raw, the report would break the script.
    json::Writer w(quoted);
    w.string(c.body);
    script("POST", repo_path("merge"), R"([{"status":)" + std::to_string(c.status) + R"(,"body":)" + quoted + "}]");
    // The coroutine reads its captures through the lambda object, so the lambda is kept in a named
    // variable that lives until run() has finished.
    auto run_merge = [&]() -> rt::awaitable<Result<MergeReport>> {
      auto req = build_repo_request(client_for(fake_.base_url()), "POST", "p", "r", "merge", "u", "t");
      // Sending does not turn a 409 into an error; the response passes on to read_merge_report,
      // which judges the status.
      auto sent = co_await send_storage_request(cloud::http::Client(), std::move(req->request));
      if (!sent) co_return std::unexpected(std::move(sent.error()));
      co_return co_await read_merge_report(std::move(*sent));
    };
    auto r = run(run_merge());
    EXPECT_EQ(r ? "ok" : r.error().display(), c.outcome) << c.status << " " << c.body;
    if (r) {
      EXPECT_EQ(r->conflicts.size(), 2u);
    }
  }
}

// Covers the JSON written for a checkpoint, the forms accepted as an answer, and the PUT itself.
TEST_F(IngestRequestTest, CheckpointBodyAndAnswers) {
  WorkspaceCheckpointRequest req;
  req.generation = 2;
  req.checkpoint_id = "c";
  req.base = std::string(40, 'b');
  req.session_id = "s1";
  EXPECT_EQ(workspace_checkpoint_request_json(req),
            R"({"format_ver":1,"generation":2,"checkpoint_id":"c","base":")" + req.base +
                R"(","session_id":"s1","files":[]})");
  // Unset and empty differ: an unset mounted_on is left out, while "" is written. The files list
  // is written even when it is empty.
  req.mounted_on = "";
  EXPECT_EQ(workspace_checkpoint_request_json(req),
            R"({"format_ver":1,"generation":2,"checkpoint_id":"c","base":")" + req.base +
                R"(","mounted_on":"","session_id":"s1","files":[]})");
  // Ten fields, without materialized_generation. The version 65535 is the largest 16-bit value and
  // must be accepted.
  const std::string answer10 =
      R"({"format_ver":65535,"workspace_id":"w","ref_name":"r","generation":1,"checkpoint_id":"c","base":"b",)"
      R"("snapshot_tip":"s","tree":"t","created_at_ms":1,"updated_at_ms":2})";
  auto ok = read_workspace_checkpoint_response(answer10);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->materialized_generation);
  // Writing the answer back adds the absent field as an explicit null; the expected text drops the
  // closing brace and appends it.
  EXPECT_EQ(workspace_checkpoint_response_to_json(*ok),
            answer10.substr(0, answer10.size() - 1) + R"(,"materialized_generation":null})");
  EXPECT_FALSE(read_workspace_checkpoint_response(R"({"format_ver":65536})"));
  // The array form has no names, so all eleven places must be present: ten are refused, and the
  // same ten with a final null pass. The object form may omit that last field.
  EXPECT_FALSE(read_workspace_checkpoint_response(R"(["1","w","r",1,"c","b","s","t",1,2])"));
  EXPECT_TRUE(read_workspace_checkpoint_response(R"([1,"w","r",1,"c","b","s","t",1,2,null])"));
  auto missing = read_workspace_checkpoint_response(R"({"workspace_id":"w"})");
  ASSERT_FALSE(missing);
  // Several fields are missing here, and the error names format_ver.
  EXPECT_EQ(missing.error().message, "missing field `format_ver`");

  script("PUT", repo_path("workspaces/" + std::string(40, 'a') + "/checkpoint"),
         R"([{"status":409,"json":{"error":"stale"}}])");
  auto r = run(put_workspace_checkpoint(target(), std::string(40, 'a'), req));
  ASSERT_FALSE(r);
  // Unlike a merge, a 409 is a plain Server error here, and its JSON body is quoted as received.
  EXPECT_EQ(r.error().display(), R"(Server error: 409 Conflict - {"error":"stale"})");
  auto q = requests().as_array().at(0);
  EXPECT_EQ(q.find("method")->as_string(), "PUT");
  std::vector<std::string> names;
  for (const auto& h : q.find("headers")->as_array()) names.push_back(h.as_array()[0].as_string());
  // The names are compared exactly, capitals included. This JSON body declares its content type,
  // unlike the chunk upload.
  EXPECT_NE(std::find(names.begin(), names.end(), "content-type"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Authorization"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "traceparent"), names.end());
}

TEST_F(IngestRequestTest, RepositoryRequestsFollowNoRedirect) {
  // A redirect to another origin would take the Basic credentials along.
  script("POST", repo_path("ingest/sessions"),
         R"([{"status":307,"headers":[["Location","http://127.0.0.2:1/steal"]]}])");
  auto r = run(open_ingest_session(target()));
  ASSERT_FALSE(r);
  // The 307 itself comes back as the error, which shows that the Location was not followed; the
  // single request shows that it was not retried either.
  EXPECT_EQ(r.error().server_status(), 307);
  EXPECT_EQ(requests().as_array().size(), 1u);
}

}  // namespace

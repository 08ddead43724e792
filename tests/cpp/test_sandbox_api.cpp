// The sandbox API client against the loopback fake platform: exact requests,
// decoding, accepted extra statuses, claims, pools, logs and template lookup.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core_waits.h"
#include "fake_platform.h"
#include "foundation/json/reader.h"
#include "foundation/runtime/runtime.h"
#include "core/http_transport.h"
#include "core/retry_rules.h"
#include "sandbox_templates/sandbox_templates.h"
#include "sandboxes/sandbox_api_client.h"
#include "sandboxes/sandbox_readers.h"
#include "sandboxes/sandbox_writers.h"

namespace {

using namespace cloud::sdk;
namespace json = cloud::json;
namespace rt = cloud::rt;

// Gathers six bits per character in val, and bits tells how far they reach past a full byte, so it
// starts at -8. For "TWFu", T (19) gives bits -2 and no output; W (22) makes val 1238 and bits 4,
// and 1238 >> 4 is 77, the letter M. Empty input gives an empty string.
std::string b64decode(const std::string& in) {
  static const std::string chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : in) {
    auto pos = chars.find(c);
    // Padding is not in the alphabet, so the first '=' ends the decoding, and so would a line
    // break. Up to six bits still held then are dropped, as they make no whole byte.
    if (pos == std::string::npos) break;
    val = (val << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      // Bits of bytes already written stay in val above the current ones; the 0xFF mask keeps them
      // out of this byte.
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

// One request as the fake platform logged it, with its body already decoded from base64.
// requests() fills these in the order of the log, which the tests rely on when they index it.
struct Recorded {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;
  double t = 0;
  // When it reached the fake's socket, from the kernel: unlike t, it holds
  // while the fake waits for a core.
  double arrived = 0;
  // Finds a header whatever the case of its name and gives the first match. A missing header is
  // nullopt, which compares unequal to any expected string, so a test can compare the result
  // directly without checking for presence first.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      // Equal lengths must be settled first: the loop below indexes name by the length of k and
      // would otherwise run past its end.
      if (k.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < k.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(k[i])) !=
            std::tolower(static_cast<unsigned char>(name[i])))
          same = false;
      if (same) return v;
    }
    return std::nullopt;
  }
};

// One fake platform serves the whole suite and is reset before each test, so scripts and logged
// requests do not leak from one test to the next. Within a test the log keeps growing: request
// indexes and counts run over all calls made so far, including those of helper clients.
class SandboxApiTest : public ::testing::Test {
 protected:
  // Runs once, before any fixture object exists, which is why the fake is held in a static
  // pointer. TearDownTestSuite frees it and clears the pointer.
  static void SetUpTestSuite() { fake_ = new cloud::testing::FakePlatform(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override { fake_->reset(); }

  cloud::testing::FakePlatform& fake() { return *fake_; }

  // Builds a transport that talks to the fake and sends "key" as its bearer token. Without a
  // timeout the config's request_timeout stays empty; WaitPollsAreCappedByTheClientTimeout passes
  // one to limit single polls.
  HttpTransport transport(std::optional<RequestTimeout> timeout = std::nullopt) {
    HttpTransportConfig cfg = HttpTransportConfig(fake().base_url()).with_api_key("key");
    cfg.request_timeout = timeout;
    auto t = build_http_transport(std::move(cfg));
    EXPECT_TRUE(t);
    return *t;
  }
  // A client made from a loopback API URL (namespaced paths) unless `api_url` says otherwise.
  SandboxApiClient client(std::optional<std::string> ns = std::nullopt,
                          std::optional<std::string> api_url = std::nullopt,
                          std::optional<RequestTimeout> timeout = std::nullopt) {
    auto t = transport(timeout);
    // The same transport fills both roles, so requests reach the fake whatever api_url says. The
    // URL handed over here only decides the form of the paths, which lets a test use a remote or
    // unreachable address without any traffic going there.
    return make_sandbox_api_client(t, t, api_url.value_or(fake().base_url()), std::move(ns));
  }

  // Scripts one answer for a method and path; "*" stands for any method, and match "prefix" widens
  // the path. The answer is repeated for as long as requests come, and a later script for the same
  // method and path takes over from the earlier one, which tests use to change the answer between
  // calls.
  void script(std::string_view method, std::string_view path, int status, std::string body_json,
              std::string match = "exact") {
    // The pieces are joined as they are, without escaping: body_json must itself be valid JSON,
    // and path must hold nothing that needs a backslash in a JSON string.
    std::string s = "{\"method\":\"" + std::string(method) + "\",\"path\":\"" + std::string(path) +
                    "\",\"match\":\"" + match + "\",\"responses\":[{\"status\":" +
                    std::to_string(status);
    // An empty body_json leaves the key out, which gives an answer without a JSON body, as for the
    // 202 and 204 of suspend and resume.
    if (!body_json.empty()) s += ",\"json\":" + body_json;
    s += "}]}";
    fake().script(s);
  }
  void script_raw(std::string text) { fake().script(text); }

  // Takes a fresh copy of the fake's log and leaves the log as it is, so calling it twice in a
  // test returns the earlier requests again. Tests use this to show that a refused call sent
  // nothing: the size stays the same.
  std::vector<Recorded> requests() {
    auto v = json::parse(fake().requests_json());
    EXPECT_TRUE(v);
    std::vector<Recorded> out;
    for (const auto& r : v->as_array()) {
      Recorded rec;
      rec.method = r.find("method")->as_string();
      rec.target = r.find("target")->as_string();
      rec.body = b64decode(r.find("body_b64")->as_string());
      rec.t = r.find("t")->to_f64();
      const auto* arrived = r.find("arrived");
      // Without a kernel arrival time the fake's own clock reading stands in, so gap measurements
      // still have a value to work with.
      rec.arrived = arrived != nullptr ? arrived->to_f64() : rec.t;
      for (const auto& h : r.find("headers")->as_array())
        rec.headers.emplace_back(h.as_array()[0].as_string(), h.as_array()[1].as_string());
      out.push_back(std::move(rec));
    }
    return out;
  }

  // Drives a coroutine to its end on the test's thread. There are two layers of result:
  // block_on's, which fails when the task itself broke, is checked here, and the inner one, the
  // API call's own success or error, is returned for the test to judge.
  template <class T>
  T run(rt::awaitable<T> task) {
    auto r = rt::block_on(std::move(task));
    EXPECT_TRUE(r);
    return std::move(*r);
  }

  static cloud::testing::FakePlatform* fake_;
};
cloud::testing::FakePlatform* SandboxApiTest::fake_ = nullptr;

// Carries the fields a full sandbox record needs. The listing test shows that a record with just a
// sandbox_id is refused by the same reader.
const std::string kSandbox =
    R"({"sandbox_id":"sb-1","namespace":"default","status":"running","resources":{"cpus":1,"memory_mb":2,"disk_mb":3}})";
const std::string kPending =
    R"({"sandbox_id":"sb-1","namespace":"default","status":"pending","resources":{"cpus":1,"memory_mb":2,"disk_mb":3}})";

// Prefers the error's bare message and falls back to its full display text when it has none.
std::string msg(const ClientError& e) { return e.message() ? *e.message() : e.display(); }

TEST(SandboxApiLocalHost, LocalApiHosts) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"http://localhost:8080", true},     {"http://LOCALHOST:8080/v1", true},
      {"http://127.0.0.1", true},          {"http://0x7f.0.0.1/", true},
      {"http://127.0.0.2", false},         {"http://[::1]:8080", false},
      {"https://api.example.com", false},  {"not a url", false},
      {"http://localhost.example", false},
  };
  for (const auto& [url, local] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(is_local_api_host(url), local);
  }
}

TEST_F(SandboxApiTest, PathRuleAndEncodedIds) {
  // The catch-all answers with a single sandbox record, which a listing cannot decode, so the
  // team-a listing needs its own script as well.
  script("*", "/", 200, kSandbox, "prefix");
  script("*", "/v1/namespaces/team-a/sandboxes", 200, R"({"sandboxes":[]})");
  auto local = client();
  EXPECT_TRUE(run(sandbox_api_get_sandbox(local, "sb-1")));
  // With a remote API URL the path has no namespace part: "team-a" does not appear in the target,
  // and neither does the URL's own "/api".
  auto remote = client("team-a", "https://localhost.example/api");
  EXPECT_TRUE(run(sandbox_api_get_sandbox(remote, "sb-1")));
  // Nothing has to listen on port 1. The address just makes the client use namespaced paths, while
  // the request goes to the fake.
  auto team = client("team-a", "http://127.0.0.1:1");
  auto listed = run(sandbox_api_list_sandboxes(team));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->value.empty());
  // An id is data, not a path: its slash, question mark, hash and percent sign must all be
  // encoded, or the request would address another resource or lose part of the id. A space becomes
  // %20 here, unlike the plus sign used in queries. The next call does the same for the namespace.
  EXPECT_TRUE(run(sandbox_api_get_sandbox(local, "a/b?c#d%e f")));
  EXPECT_TRUE(run(sandbox_api_get_sandbox(client("a/b"), "x")));

  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].target, "/v1/namespaces/default/sandboxes/sb-1");
  EXPECT_EQ(reqs[1].target, "/sandboxes/sb-1");
  EXPECT_EQ(reqs[2].target, "/v1/namespaces/team-a/sandboxes");
  EXPECT_EQ(reqs[3].target, "/v1/namespaces/default/sandboxes/a%2Fb%3Fc%23d%25e%20f");
  EXPECT_EQ(reqs[4].target, "/v1/namespaces/a%2Fb/sandboxes/x");
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer key");
  // Each request carries its own trace context.
  EXPECT_NE(reqs[0].header("traceparent"), reqs[1].header("traceparent"));
  EXPECT_FALSE(is_local_api_host("http://localhost.example"));
  EXPECT_FALSE(is_local_api_host("not a url"));
  EXPECT_TRUE(is_local_api_host("http://LOCALHOST:9/"));
}

// An id of dots is one encoded segment, never a dot segment that climbs out of
// its collection.
TEST_F(SandboxApiTest, DotSegmentIdStaysInItsSegment) {
  script("*", "/", 200, kSandbox, "prefix");
  EXPECT_TRUE(run(sandbox_api_get_sandbox(client(), "..")));
  EXPECT_TRUE(run(sandbox_api_get_sandbox(client(), ".")));
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Dots normally need no encoding, and the template name with "1.0" in TemplateLookup keeps its
  // dot. An id made up of dots is the exception.
  EXPECT_EQ(reqs[0].target, "/v1/namespaces/default/sandboxes/%2E%2E");
  EXPECT_EQ(reqs[1].target, "/v1/namespaces/default/sandboxes/%2E");
}

TEST_F(SandboxApiTest, CreateSandboxAcceptsGatewayTimeoutRecord) {
  const std::string path = "/v1/namespaces/default/sandboxes";
  CreateSandboxRequest req;
  req.image = "python";
  req.wait = true;
  // A 504 does not settle the matter: if its body holds a sandbox record, the sandbox exists and
  // the call succeeds with it. The three answers here separate a 504 with a record, a 504 without
  // one, and a status that is not accepted.
  script("POST", path, 504, R"({"sandbox_id":"s","status":"pending"})");
  auto ok = run(sandbox_api_create_sandbox(client(), req));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->value.status, "pending");
  EXPECT_EQ(ok->trace_id.size(), 32u);

  // Once 504 is accepted, its body goes to the record reader, so a missing record shows up as a
  // decoding error and not as a server error.
  script("POST", path, 504, R"({"error":"gateway"})");
  auto bad = run(sandbox_api_create_sandbox(client(), req));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().variant(), ErrorVariant::JsonAtPath);

  // A 502 is not among the accepted statuses, so its body is not tried as a record and the status
  // is kept in the error.
  script("POST", path, 502, R"({"error":"bad gateway"})");
  auto failed = run(sandbox_api_create_sandbox(client(), req));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().server_status(), 502);

  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, R"({"image":"python","wait":true})");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");

  // A pinned mount that is not read-only stops the call before anything is sent.
  req.file_systems.push_back(FileSystemMount{"fs", "/m", false, false, "snap", std::nullopt});
  auto refused = run(sandbox_api_create_sandbox(client(), req));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant(), ErrorVariant::Client);
  auto refused_no_wait = run(sandbox_api_create_sandbox_no_wait(client(), req));
  ASSERT_FALSE(refused_no_wait);
  EXPECT_EQ(refused_no_wait.error().variant(), ErrorVariant::Client);
  // Still three: both refused calls failed on the client's side, before a request was made.
  EXPECT_EQ(requests().size(), 3u);
}

TEST_F(SandboxApiTest, CreateWithoutWaiting) {
  const std::string path = "/v1/namespaces/default/sandboxes";
  struct Case {
    int status;
    std::string answer;
    // The state expected in the result. A record with neither state nor status counts as
    // "pending", either one is taken when it stands alone, and both together make the call fail.
    std::string state;  // empty: fails
  } cases[] = {
      {202, R"({"sandbox_id":"s"})", "pending"},
      {200, R"({"sandbox_id":"s","status":"pending"})", "pending"},
      {504, R"({"sandbox_id":"s","state":"queued"})", "queued"},
      {200, R"({"sandbox_id":"s","state":"a","status":"b"})", ""},
      {503, R"({"error":"x"})", ""},
  };
  for (const auto& c : cases) {
    script("POST", path, c.status, c.answer);
    CreateSandboxRequest req;
    // Set to true on purpose: the no-wait call must override it, and the bodies checked below say
    // "wait":false in every case.
    req.wait = true;
    req.max_pending_secs = 5;
    auto r = run(sandbox_api_create_sandbox_no_wait(client(), req));
    if (c.state.empty()) {
      EXPECT_FALSE(r) << c.answer;
    } else {
      ASSERT_TRUE(r) << c.answer << ": " << r.error().display();
      EXPECT_EQ(r->value.state, c.state);
    }
  }
  auto reqs = requests();
  for (const auto& r : reqs) EXPECT_EQ(r.body, R"({"wait":false,"max_pending_secs":5})");
  // The last script of the table, the 503, still answers, so this default request ends in a server
  // error too.
  auto dup = run(sandbox_api_create_sandbox_no_wait(client(), CreateSandboxRequest{}));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().variant(), ErrorVariant::Server);
}

TEST_F(SandboxApiTest, UpdateBodies) {
  script("PATCH", "/v1/namespaces/default/sandboxes/sb-1", 200, kSandbox);
  UpdateSandboxRequest none;
  UpdateSandboxRequest null_net;
  // network has two layers of optional. Assigning an empty inner optional sets the outer one,
  // which is sent as null; leaving the field alone sends no network key at all. Assigning
  // std::nullopt would empty the outer layer and so mean "absent".
  null_net.network = std::optional<NetworkConfig>();
  UpdateSandboxRequest named;
  named.name = "n";
  named.network = std::optional<NetworkConfig>(NetworkConfig{});
  for (const auto& r : {none, null_net, named}) {
    auto answer = run(sandbox_api_update_sandbox(client(), "sb-1", r));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value.status, "running");  // the answer's record, not the request
  }
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, "{}");
  EXPECT_EQ(reqs[1].body, R"({"network":null})");
  // A default NetworkConfig is written out in full, with internet access allowed and both lists
  // empty, rather than shortened to an empty object.
  EXPECT_EQ(reqs[2].body,
            R"({"name":"n","network":{"allow_internet_access":true,"allow_out":[],"deny_out":[]}})");
  EXPECT_EQ(reqs[2].header("content-type"), "application/json");
}

TEST_F(SandboxApiTest, CommandsCarryNoBody) {
  script("POST", "/v1/namespaces/default/sandboxes/sb-1/suspend", 202, "");
  script("POST", "/v1/namespaces/default/sandboxes/sb-1/resume", 204, "");
  // The body is plain text, not JSON; the client then uses the text itself as the error's message.
  script_raw(R"({"method":"DELETE","path":"/v1/namespaces/default/sandboxes/sb-1","responses":[{"status":404,"body":"no such sandbox"}]})");
  auto suspended = run(sandbox_api_suspend_sandbox(client(), "sb-1"));
  ASSERT_TRUE(suspended) << suspended.error().display();
  // With no record to return, the value of a command is its trace id, 32 characters long. The last
  // check of this test finds the same id in the traceparent header that was sent.
  EXPECT_EQ(suspended->size(), 32u);
  EXPECT_TRUE(run(sandbox_api_resume_sandbox(client(), "sb-1")));
  auto deleted = run(sandbox_api_delete_sandbox(client(), "sb-1"));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().server_status(), 404);
  EXPECT_EQ(msg(deleted.error()), "no such sandbox");
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (int i : {0, 1}) {
    // A POST without a body still states its length as zero instead of leaving the header out.
    EXPECT_EQ(reqs[i].header("content-length"), "0");
    EXPECT_EQ(reqs[i].body, "");
  }
  EXPECT_EQ(reqs[2].method, "DELETE");
  EXPECT_TRUE(reqs[0].header("traceparent")->find(*suspended) != std::string::npos);
}

TEST_F(SandboxApiTest, ListingDecoding) {
  const std::string path = "/v1/namespaces/default/sandboxes";
  script("GET", path, 200, R"({"other":1})");
  auto missing = run(sandbox_api_list_sandboxes(client()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().variant(), ErrorVariant::JsonAtPath);
  EXPECT_NE(missing.error().display().find("missing field `sandboxes`"), std::string::npos);
  // One bad element fails the whole listing, and the error names its place counting from zero: the
  // second element is sandboxes[1].
  script("GET", path, 200, "{\"sandboxes\":[" + kSandbox + R"(,{"sandbox_id":"x"}]})");
  auto second_bad = run(sandbox_api_list_sandboxes(client()));
  ASSERT_FALSE(second_bad);
  EXPECT_NE(second_bad.error().display().find("sandboxes[1]"), std::string::npos)
      << second_bad.error().display();
  script("GET", path, 200, "{\"sandboxes\":[" + kSandbox + "," + kPending + "]}");
  auto two = run(sandbox_api_list_sandboxes(client()));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->value.size(), 2u);
  EXPECT_EQ(two->value[1].status, "pending");
}

TEST_F(SandboxApiTest, CopySendsCountInQuery) {
  const std::string path = "/v1/namespaces/default/sandboxes/sb-1/copy";
  // A 422 can still carry copies that were made, so it is decoded like a success. When the body
  // has no source_sandbox_id, as in the next script, the caller gets a decoding error; a 500 is
  // reported as a server error.
  script("POST", path, 422, R"({"source_sandbox_id":"sb-1","sandboxes":[{"sandbox_id":"c","status":"s"}]})");
  auto ok = run(sandbox_api_copy_sandbox(client(), "sb-1", 3));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->value.sandboxes.size(), 1u);
  script("POST", path, 422, R"({"error":"too many"})");
  // A count of zero is not refused by the client. It goes out as "?times=0" and the answer is left
  // to the server.
  auto bad = run(sandbox_api_copy_sandbox(client(), "sb-1", 0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().variant(), ErrorVariant::JsonAtPath);
  EXPECT_NE(bad.error().display().find("source_sandbox_id"), std::string::npos);
  script("POST", path, 500, R"({"error":"x"})");
  EXPECT_EQ(run(sandbox_api_copy_sandbox(client(), "sb-1", 1)).error().server_status(), 500);
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, path + "?times=3");
  EXPECT_EQ(reqs[1].target, path + "?times=0");
  EXPECT_EQ(reqs[0].header("content-length"), "0");
  EXPECT_EQ(reqs[0].body, "");
}

TEST_F(SandboxApiTest, SnapshotsAndArchives) {
  // Keys the reader does not know, like "id" here, do not make decoding fail.
  script("POST", "/v1/namespaces/default/sandboxes/sb-1/snapshot", 200,
         R"({"snapshot_id":"snap","status":"creating","id":"ignored"})");
  // Without a snapshot type the request has no body and a content-length of 0; with one it has a
  // JSON body and a content type. The checks on the first two requests below tell these apart.
  EXPECT_TRUE(run(sandbox_api_create_snapshot(client(), "sb-1", std::nullopt)));
  EXPECT_TRUE(run(sandbox_api_create_snapshot(client(), "sb-1", SnapshotType::Memory)));
  script("GET", "/v1/namespaces/default/snapshots", 200, R"({"snapshots":[]})");
  auto snaps = run(sandbox_api_list_snapshots(client()));
  ASSERT_TRUE(snaps);
  EXPECT_TRUE(snaps->value.empty());
  // The fake matches the path in its encoded form, so the script must spell the space as %20.
  script("DELETE", "/v1/namespaces/default/snapshots/s%201", 204, "");
  EXPECT_TRUE(run(sandbox_api_delete_snapshot(client(), "s 1")));

  script("GET", "/v1/namespaces/default/archived-sandboxes", 200, R"({"sandboxes":[]})");
  // A query and what it must add to the listing's target. Unset fields leave no trace, so the
  // first case adds not even a question mark, while a limit of 0 is set and therefore sent. In the
  // cursor a space becomes "+", so a real plus sign has to become %2B.
  struct Q {
    ArchivedSandboxesQuery query;
    std::string target_suffix;
  };
  auto query = [](std::optional<std::uint64_t> limit, std::optional<std::string> cursor,
                  std::optional<PageDirection> direction) {
    ArchivedSandboxesQuery q;
    q.limit = limit;
    q.cursor = std::move(cursor);
    q.direction = direction;
    return q;
  };
  const std::vector<Q> queries = {
      {query(std::nullopt, std::nullopt, std::nullopt), ""},
      {query(50, "a b+c&d", PageDirection::Backward),
       "?limit=50&cursor=a+b%2Bc%26d&direction=backward"},
      {query(std::nullopt, std::nullopt, PageDirection::Forward), "?direction=forward"},
      {query(0, std::nullopt, std::nullopt), "?limit=0"},
  };
  for (const auto& q : queries) {
    auto page = run(sandbox_api_list_archived_sandboxes(client(), q.query));
    ASSERT_TRUE(page) << page.error().display();
    EXPECT_FALSE(page->value.next_cursor);
  }
  script("GET", "/v1/namespaces/default/archived-sandboxes/sb-1", 200, R"({"archived_at":7,"sandbox_id":"sb-1"})");
  // The answer is valid JSON but not a complete archived record, so a 200 still ends in a decoding
  // error.
  auto archived = run(sandbox_api_get_archived_sandbox(client(), "sb-1"));
  ASSERT_FALSE(archived);
  EXPECT_EQ(archived.error().variant(), ErrorVariant::JsonAtPath);

  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 9u);
  EXPECT_EQ(reqs[0].header("content-length"), "0");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[1].body, R"({"snapshot_type":"memory"})");
  EXPECT_EQ(reqs[1].header("content-type"), "application/json");
  EXPECT_EQ(reqs[3].method, "DELETE");
  // The four listings are requests 4 to 7: two snapshot creations, the snapshot listing and the
  // deletion come before them, and the single archived record comes after.
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(reqs[4 + i].target,
              "/v1/namespaces/default/archived-sandboxes" + queries[i].target_suffix);
}

TEST_F(SandboxApiTest, PoolsAndTheUpdateThatKeepsTheNetwork) {
  const std::string pools = "/v1/namespaces/default/sandbox-pools";
  // The pool answer calls its network settings network_policy and leaves deny_out out. The update
  // request calls them network and writes the missing list as [], so the settings are translated
  // on the way, not copied as text.
  const std::string pool_json =
      R"({"pool_id":"p1","namespace":"default","image":"i","resources":{"cpus":1,"memory_mb":2,"disk_mb":3},)"
      R"("network_policy":{"allow_internet_access":false,"allow_out":["a"]}})";
  script("POST", pools, 200, R"({"pool_id":"p1","namespace":"default"})");
  script("GET", pools + "/p1", 200, pool_json);
  script("PUT", pools + "/p1", 200, pool_json);
  script("GET", pools + "/bare", 200,
         R"({"pool_id":"bare","namespace":"default","image":"i","resources":{"cpus":1,"memory_mb":2,"disk_mb":3}})");
  script("PUT", pools + "/bare", 200, pool_json);
  script_raw(R"({"method":"GET","path":")" + pools + R"(/gone","responses":[{"status":404,"body":"gone"}]})");
  script("DELETE", pools + "/p1", 200, R"({"whatever":true})");

  CreateSandboxPoolRequest create;
  create.resources.cpus = 2;
  ASSERT_TRUE(run(sandbox_api_create_pool(client(), create)));
  // A PUT without a network would not say that the present one is to be kept, so the client first
  // reads the pool and puts what it finds into the update. Pool "bare" has no policy, and its PUT
  // accordingly carries no network key.
  UpdateSandboxPoolRequest keep;  // network absent: read the pool first
  ASSERT_TRUE(run(sandbox_api_update_pool(client(), "p1", keep)));
  ASSERT_TRUE(run(sandbox_api_update_pool(client(), "bare", keep)));
  UpdateSandboxPoolRequest clear;
  clear.network = std::optional<NetworkConfig>();
  ASSERT_TRUE(run(sandbox_api_update_pool(client(), "p1", clear)));
  // The read comes first and fails, which ends the update: the log shows the GET for this pool and
  // then the DELETE of the next call, with no PUT between them.
  auto gone = run(sandbox_api_update_pool(client(), "gone", keep));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().server_status(), 404);
  EXPECT_TRUE(run(sandbox_api_delete_pool(client(), "p1")));

  auto reqs = requests();
  // One create, a read and a write each for p1 and bare, one write for the cleared network, one
  // failed read and one delete make eight.
  ASSERT_EQ(reqs.size(), 8u);
  EXPECT_EQ(reqs[0].body, R"({"resources":{"cpus":2.0},"timeout_secs":0})");
  EXPECT_EQ(reqs[1].method + " " + reqs[1].target, "GET " + pools + "/p1");
  EXPECT_EQ(reqs[2].method, "PUT");
  // Only the network is taken over from the pool that was read; its image and resources are not
  // added to the request.
  EXPECT_EQ(reqs[2].body,
            R"({"resources":{},"timeout_secs":0,"network":{"allow_internet_access":false,"allow_out":["a"],"deny_out":[]}})");
  EXPECT_EQ(reqs[3].method + " " + reqs[3].target, "GET " + pools + "/bare");
  EXPECT_EQ(reqs[4].body, R"({"resources":{},"timeout_secs":0})");
  EXPECT_EQ(reqs[5].method, "PUT");  // null network: no read first
  EXPECT_EQ(reqs[5].body, R"({"resources":{},"timeout_secs":0,"network":null})");
  EXPECT_EQ(reqs[6].method + " " + reqs[6].target, "GET " + pools + "/gone");
  EXPECT_EQ(reqs[7].method, "DELETE");
}

TEST_F(SandboxApiTest, Claims) {
  // The pool id "p/1" stays one path segment, with its slash encoded.
  const std::string path = "/v1/namespaces/default/sandbox-pools/p%2F1/sandboxes";
  script("POST", path, 504, R"({"sandbox_id":"c1","status":"running"})");
  auto plain = run(sandbox_api_claim_sandbox(client(), "p/1"));
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ(plain->value.sandbox_id, "c1");

  script("POST", path, 200,
         R"({"sandbox_id":"c2","status":"running","claim_configuration_applied":true,"name":"n"})");
  // Claiming with a configuration succeeds only if the answer says claim_configuration_applied is
  // true. Otherwise the caller would hold a sandbox without the mounts it asked for, so the client
  // deletes that sandbox and returns an error.
  ClaimSandboxRequest with_mount;
  with_mount.file_systems.push_back(FileSystemMount{"fs", "/m", true, false, std::nullopt, "1:2"});
  auto acked = run(sandbox_api_claim_sandbox_with_config(client(), "p/1", with_mount));
  ASSERT_TRUE(acked);
  // The acknowledgement is used by the claim itself and is not part of the record written back as
  // JSON.
  EXPECT_EQ(create_sandbox_response_to_json(acked->value),
            R"({"sandbox_id":"c2","status":"running","name":"n"})");

  // Not acknowledged: the claimed sandbox is handed back.
  script("POST", path, 200, R"({"sandbox_id":"c3","status":"running"})");
  script("DELETE", "/v1/namespaces/default/sandboxes/c3", 200, "");
  // Even an empty configuration needs the acknowledgement; it is sent as "{}", where the plain
  // claim sends no body.
  auto unacked = run(sandbox_api_claim_sandbox_with_config(client(), "p/1", ClaimSandboxRequest{}));
  ASSERT_FALSE(unacked);
  EXPECT_EQ(msg(unacked.error()),
            "server did not acknowledge sandbox pool claim configuration for pool \"p/1\"; upgrade "
            "the compute-engine server before requesting claim-time file systems; termination was "
            "requested for sandbox \"c3\"");

  // An explicit false is treated like a missing flag. Here the deletion fails as well, and the
  // message must then carry both facts, since sandbox c4 may still be running and the caller needs
  // its id.
  script("POST", path, 200, R"({"sandbox_id":"c4","status":"running","claim_configuration_applied":false})");
  script_raw(R"({"method":"DELETE","path":"/v1/namespaces/default/sandboxes/c4","responses":[{"status":404,"body":"missing"}]})");
  auto cleanup_failed =
      run(sandbox_api_claim_sandbox_with_config(client(), "p/1", ClaimSandboxRequest{}));
  ASSERT_FALSE(cleanup_failed);
  EXPECT_TRUE(msg(cleanup_failed.error())
                  .ends_with("cleanup of sandbox \"c4\" also failed: " +
                             ClientError::server(404, "missing").display()))
      << msg(cleanup_failed.error());

  script("POST", path, 502, R"({"error":"x"})");
  EXPECT_EQ(run(sandbox_api_claim_sandbox(client(), "p/1")).error().server_status(), 502);

  // Snapshot rule before owner rules, and nothing sent.
  ClaimSandboxRequest refused;
  // The first mount breaks the owner rule and the second the snapshot rule. The error is about the
  // second, so the snapshot rule is checked over the whole list before any owner is looked at.
  refused.file_systems.push_back(FileSystemMount{"a", "/a", false, false, std::nullopt, "bad owner"});
  refused.file_systems.push_back(FileSystemMount{"b", "/b", false, false, "snap", std::nullopt});
  auto r = run(sandbox_api_claim_sandbox_with_config(client(), "p/1", refused));
  ASSERT_FALSE(r);
  EXPECT_NE(msg(r.error()).find("sets snapshot_id without read_only"), std::string::npos);

  auto reqs = requests();
  // One plain claim, one acknowledged claim, two claims each followed by a delete, and the 502
  // make seven; the refused request adds none.
  ASSERT_EQ(reqs.size(), 7u);
  EXPECT_EQ(reqs[0].header("content-length"), "0");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[1].body, R"({"file_systems":[{"file_system_id":"fs","mount_path":"/m","read_only":true,"owner":"1:2"}]})");
  EXPECT_EQ(reqs[2].body, "{}");
  EXPECT_EQ(reqs[3].method + " " + reqs[3].target, "DELETE /v1/namespaces/default/sandboxes/c3");
  EXPECT_EQ(reqs[5].method, "DELETE");
}

TEST_F(SandboxApiTest, AttachAndDetach) {
  const std::string path = "/v1/namespaces/default/sandboxes/sb-1/file_systems";
  script("*", path, 200, kSandbox);
  auto attached = run(sandbox_api_attach_file_system(
      client(), "sb-1", FileSystemMount{"fs", "/m", true, true, "snap", "root"}));
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->value.sandbox_id, "sb-1");
  // The mount path travels in the body exactly as given. The client does not resolve the "..", so
  // the server sees the same text the caller used.
  EXPECT_TRUE(run(sandbox_api_detach_file_system(client(), "sb-1", "/not/../normalised")));
  // An owner that is set but empty differs from no owner: it breaks the length rule and is refused
  // before sending, which leaves two requests in the log.
  auto refused = run(sandbox_api_attach_file_system(
      client(), "sb-1", FileSystemMount{"fs", "/m", false, false, std::nullopt, ""}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(msg(refused.error()),
            "file system mount \"fs\" at \"/m\" has an invalid owner \"\": owner must contain 1 to 256 bytes");
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body,
            R"({"file_system_id":"fs","mount_path":"/m","read_only":true,"prefetch":true,"snapshot_id":"snap","owner":"root"})");
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[1].body, R"({"mount_path":"/not/../normalised"})");
  EXPECT_EQ(reqs[1].header("content-type"), "application/json");
}

TEST_F(SandboxApiTest, LogsGoThroughThePlatformTransportUnderTheNamespace) {
  // A client made from a remote API URL still reads logs under the namespace.
  auto c = client("ns", "https://api.example.com");
  script("GET", "/v1/namespaces/ns/sandboxes/S/logs", 200, R"({"logs":[],"x":1})");
  script("GET", "/v1/namespaces/ns/sandboxes/S/processes", 200, R"({"processes":[]})");
  GetSandboxLogsRequest none;
  none.sandbox_id = "S";
  GetSandboxLogsRequest some = none;
  // Levels are sent as numbers, here 4 and 5, with the key repeated for each value. The order is
  // the caller's: Fatal before Trace in the third request gives 6 before 1.
  some.levels = {SandboxLogLevel::Warn, SandboxLogLevel::Error};
  some.process_ids = {"p1", "p 2"};
  some.tail = 100;
  GetSandboxLogsRequest all = none;
  all.levels = {SandboxLogLevel::Fatal, SandboxLogLevel::Trace};
  all.process_ids = {"a&b=c/d"};
  // Fields that are set to an empty string or to zero are still sent, as "nextToken=", "head=0"
  // and "body=". Only unset ones are left out.
  all.next_token = "";
  all.head = 0;
  // The largest 64-bit unsigned value: it would come out changed if it passed through a signed
  // integer or a double on its way into the query.
  all.tail = 18446744073709551615u;
  all.body = "";
  for (const auto& r : {none, some, all}) {
    auto page = run(sandbox_api_get_logs(c, r));
    ASSERT_TRUE(page) << page.error().display();
    EXPECT_FALSE(page->value.next_token);
  }
  EXPECT_TRUE(run(sandbox_api_list_log_processes(c, "S")));
  script("GET", "/v1/namespaces/ns/sandboxes/S/processes", 200, R"({})");
  auto missing = run(sandbox_api_list_log_processes(c, "S"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("missing field `processes`"), std::string::npos);
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 5u);
  const std::string logs = "/v1/namespaces/ns/sandboxes/S/logs";
  EXPECT_EQ(reqs[0].target, logs);
  EXPECT_EQ(reqs[1].target, logs + "?level=4&level=5&processId=p1&processId=p+2&tail=100");
  EXPECT_EQ(reqs[2].target, logs + "?level=6&level=1&processId=a%26b%3Dc%2Fd&nextToken=&head=0&tail=18446744073709551615&body=");
  EXPECT_EQ(reqs[3].target, "/v1/namespaces/ns/sandboxes/S/processes");
}

TEST_F(SandboxApiTest, TemplateLookup) {
  auto t = transport();
  // Hyphen, underscore, dot and tilde need no encoding in a path, so this name appears in the
  // target as it is.
  script("GET", "/platform/v1/sandbox-templates/by-name/my-image_1.0~rc", 200,
         R"({"name":"my-image_1.0~rc","snapshot_id":"ignored","public":false})");
  auto found = run(sandbox_templates_find_by_name(t, std::nullopt, "my-image_1.0~rc"));
  // Two layers again: the outer one says the lookup worked, the inner one whether a template was
  // found.
  ASSERT_TRUE(found && *found);
  // The reader knows snapshotId, not snapshot_id, so the scripted value is ignored and the field
  // stays null. Writing the template back spells out its unset fields as null instead of dropping
  // them.
  EXPECT_EQ(sandbox_template_to_json(**found),
            R"({"id":null,"name":"my-image_1.0~rc","snapshotId":null,"snapshotSandboxId":null,)"
            R"("snapshotUri":null,"snapshotFormatVersion":null,"snapshotSizeBytes":null,)"
            R"("rootfsDiskBytes":null,"rootfsNodeKind":null,"public":false})");
  // A scope puts the organization and project into the path. A 404 means there is no such
  // template: the lookup succeeds with an empty result and its body, which is not JSON, does no
  // harm. The 410 below is an error all the same.
  script_raw(R"({"method":"GET","path":"/platform/v1/organizations/o%2F1/projects/p%201/sandbox-templates/by-name/a%2Fb%20c","responses":[{"status":404,"body":"not json"}]})");
  auto none = run(sandbox_templates_find_by_name(t, TemplateScope{"o/1", "p 1"}, "a/b c"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  script("GET", "/platform/v1/sandbox-templates/by-name/x", 410, R"({"error":"gone"})");
  EXPECT_EQ(run(sandbox_templates_find_by_name(t, std::nullopt, "x")).error().server_status(), 410);
  // A bare null is not a template and fails to decode, while the empty object below is one with
  // every field at its default.
  script("GET", "/platform/v1/sandbox-templates/by-name/y", 200, "null");
  auto null_body = run(sandbox_templates_find_by_name(t, std::nullopt, "y"));
  ASSERT_FALSE(null_body);
  EXPECT_EQ(null_body.error().variant(), ErrorVariant::JsonAtPath);
  script("GET", "/platform/v1/sandbox-templates/by-name/z", 200, "{}");
  auto empty = run(sandbox_templates_find_by_name(t, std::nullopt, "z"));
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty, SandboxTemplate{});
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].header("accept"), "application/json");
}

// ---- the wait loop (real time, short budgets; gaps measured at the fake) ----

std::string seq_script(const std::string& path, const std::vector<std::string>& responses) {
  // Builds a GET script whose answers are given one after the other, one per poll; once they are
  // used up the last one repeats. Each entry must be a complete answer object in JSON, as it is
  // joined in unescaped.
  std::string s = R"({"method":"GET","path":")" + path + R"(","responses":[)";
  for (std::size_t i = 0; i < responses.size(); ++i) s += (i ? "," : "") + responses[i];
  return s + "]}";
}
const std::string kSbPath = "/v1/namespaces/default/sandboxes/sb-1";
const std::string kRunning = R"({"status":200,"json":)" + kSandbox + "}";
const std::string kPendingAnswer = R"({"status":200,"json":)" + kPending + "}";
// The code in the body matters: it puts this 503 in the gateway class, which is retried by elapsed
// time instead of by a fixed number of tries.
const std::string kGateway503 = R"({"status":503,"json":{"code":"SANDBOX_NOT_READY"}})";

using namespace std::chrono_literals;

// The per-poll decision, as a table over a run of failures.
TEST(WaitPollRetry, DecisionTable) {
  using std::chrono::nanoseconds;
  const auto gateway = ClientError::server(503, R"({"code":"SANDBOX_NOT_READY"})");
  const auto bad_gateway = ClientError::server(502, "bad gateway");
  const auto timed_out = ClientError::middleware(
      cloud::http::Error{cloud::http::Error::Kind::Timeout, "Operation timed out", {}});
  const auto refused = ClientError::middleware(
      cloud::http::Error{cloud::http::Error::Kind::Connect, "Connection refused", {}});
  const auto not_found = ClientError::server(404, "nope");

  // wait_poll_retry_delay changes the state it is given, so each run below works on a new copy of
  // this one.
  RetryState fresh{0, 0, 10, true};
  // Gateway-class failures back off from 0.15 s with a 5 s cap, up to the window's end.
  RetryState s = fresh;
  EXPECT_EQ(wait_poll_retry_delay(s, gateway, 0s), nanoseconds(150ms));
  // A refused connection belongs to the same class as the gateway's 503 and continues its
  // doubling: 150 ms, then 300 ms.
  EXPECT_EQ(wait_poll_retry_delay(s, refused, 1s), nanoseconds(300ms));
  // The third delay would be 600 ms, but at 29.9 s only 100 ms of the 30 s window are left, so it
  // is cut to that. At 30 s exactly nothing is left and the wait gives up; that refusal is not
  // counted, hence three retries.
  EXPECT_EQ(wait_poll_retry_delay(s, gateway, 29900ms), nanoseconds(100ms));
  EXPECT_FALSE(wait_poll_retry_delay(s, gateway, 30s));
  EXPECT_EQ(s.gateway_retries, 3u);

  // Transient failures (502, 503, 504, time-outs) at most ten times, cap 15 s.
  s = fresh;
  // Doubles from 150 ms to 9.6 s; the next step would be 19.2 s and is held at 11.25 s, three
  // quarters of the 15 s cap.
  const nanoseconds expected[] = {150ms, 300ms, 600ms, 1200ms, 2400ms,
                                  4800ms, 9600ms, 11250ms, 11250ms, 11250ms};
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(wait_poll_retry_delay(s, i % 2 ? timed_out : bad_gateway, 100s), expected[i]) << i;
  // The eleventh failure is refused. The loop above passed an elapsed time of 100 s, far outside
  // the gateway window, so the number of tries is what ends this run, and time-outs and 502s share
  // that number.
  EXPECT_FALSE(wait_poll_retry_delay(s, bad_gateway, 100s));

  s = fresh;
  // A 404 or an error raised by the client itself is final even with no retry used, since asking
  // again would not change it.
  EXPECT_FALSE(wait_poll_retry_delay(s, not_found, 0s));
  EXPECT_FALSE(wait_poll_retry_delay(s, ClientError::client("x"), 0s));
}

// The wait goes on only while the status is exactly "pending". "Pending" with a capital is another
// status and ends it at the first poll, and a 404 ends it with the server's error, whether or not
// a record was seen before.
TEST_F(SandboxApiTest, WaitReturnsFirstNonPendingRecord) {
  struct Case {
    std::vector<std::string> answers;
    std::chrono::nanoseconds budget, interval;
    std::string status;  // of the returned record; empty: fails
    std::size_t polls;
  } cases[] = {
      // A zero budget makes exactly one poll and returns whatever it sees.
      {{kPendingAnswer}, 0ns, 2s, "pending", 1},
      // The other budgets only have to outlast their polls, which a fake kept
      // off the cores (make stress) once stretched past 10 s.
      {{kRunning}, 120s, 2s, "running", 1},
      {{R"({"status":200,"json":{"sandbox_id":"sb-1","namespace":"d","status":"Pending","resources":{"cpus":1,"memory_mb":1,"disk_mb":1}}})"},
       120s, 2s, "Pending", 1},
      {{kPendingAnswer, kPendingAnswer, kRunning}, 120s, 200ms, "running", 3},
      {{R"({"status":404,"body":"nope"})"}, 120s, 200ms, "", 1},
      {{kPendingAnswer, R"({"status":404,"body":"nope"})"}, 120s, 100ms, "", 2},
  };
  for (const auto& c : cases) {
    // Several cases share one test, so the log and the script are cleared here; otherwise the poll
    // counts would add up from case to case.
    fake().reset();
    script_raw(seq_script(kSbPath, c.answers));
    cloud::testing::CoreWaitWatch watch;
    auto r = run(sandbox_api_wait_for_sandbox(client(), "sb-1", c.budget, c.interval));
    const double waited = std::chrono::duration<double>(watch.waited()).count();
    auto reqs = requests();
    if (c.budget == 0ns && !r && r.error().is_timeout() && waited > 0.25) {
      // A zero budget's one poll has 1 s, which under make stress's hog the
      // process once spent mostly waiting for a core.
      continue;
    }
    EXPECT_EQ(reqs.size(), c.polls) << c.answers.size();
    if (c.status.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().server_status(), 404);
      continue;
    }
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->value.status, c.status);
    EXPECT_EQ(r->trace_id.size(), 32u);
    for (std::size_t i = 1; i < reqs.size(); ++i) {
      double gap = reqs[i].arrived - reqs[i - 1].arrived;
      // The case that gets this far with more than one poll has an interval of 200 ms, and the
      // bound leaves 50 ms for timing noise. The failing case with a 100 ms interval has already
      // left the loop body above.
      EXPECT_GT(gap, 0.15);
      // The given interval, not seconds of it; a loaded machine adds up to 2 s,
      // and make stress what this process waited for a core.
      EXPECT_LT(gap, 5.0 + waited);
    }
  }
}

// Time bounds here hold under any load: a loaded machine only makes gaps and
// calls longer, so a lower bound is exact, and an upper bound is used only
// where the wrong behaviour would take seconds longer than the right one.

TEST_F(SandboxApiTest, WaitUntilBudgetRunsOutReturnsLastPendingRecord) {
  // The pause after the pending answer is cut at the budget's end: the wait
  // returns after about 20 s, not after the 120 s interval. The budget is the
  // first poll's limit too: under make stress's hog the fake was seen to take
  // more than 3 s over its answer.
  script_raw(seq_script(kSbPath, {kPendingAnswer}));
  cloud::testing::CoreWaitWatch watch;
  auto r = run(sandbox_api_wait_for_sandbox(client(), "sb-1", 20s, 120s));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->value.status, "pending");
  EXPECT_GE(watch.took(), 19900ms);
  // The limit lies well between the 20 s budget and the 120 s interval, so a pause that was not
  // cut would be caught.
  EXPECT_LT(watch.on_cores(), 60s);
  // The wait ends when the cut pause does, without a last poll at the deadline.
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(SandboxApiTest, WaitEndsWithinItsBudgetAgainstASlowServer) {
  // However late the answers come, no poll's time limit and no pause runs
  // past the budget, and no poll starts after it. Each case would take many
  // seconds longer if one did (the answer's delay, the interval, or the 30 s
  // gateway window), so 3 s of margin for a loaded machine still tells.
  const std::string slow_pending = R"({"status":200,"delay_ms":500,"json":)" + kPending + "}";
  // Nine seconds is longer than any budget here plus its margin: with a 1.5 s budget the call must
  // end within 4.5 s, so waiting this answer out would fail the test.
  const std::string late_pending = R"({"status":200,"delay_ms":9000,"json":)" + kPending + "}";
  const std::string slow_503 = R"({"status":503,"delay_ms":500,"json":{"code":"SANDBOX_NOT_READY"}})";
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // the last one repeats
    std::chrono::milliseconds budget, interval;
    bool record_possible;  // a pending record may come back, else only a failure
  } cases[] = {
      {"answers after the deadline", {late_pending}, 1500ms, 100ms, false},
      {"slow answers, long interval", {slow_pending}, 1500ms, 20000ms, true},
      {"slow gateway failures", {slow_503}, 1500ms, 100ms, false},
      {"pending, then answers after the deadline", {kPendingAnswer, late_pending}, 1500ms, 200ms, true},
      {"short budget, late first answer", {late_pending}, 300ms, 100ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake().reset();
    script_raw(seq_script(kSbPath, c.answers));
    cloud::testing::CoreWaitWatch watch;
    auto r = run(sandbox_api_wait_for_sandbox(client(), "sb-1", c.budget, c.interval));
    // The first poll is given at least 1 s.
    EXPECT_LT(watch.on_cores(), std::max<std::chrono::nanoseconds>(c.budget, 1s) + 3s);
    // It must not give up early either: with time left it keeps trying or pausing, so even a
    // failing call lasts about as long as its budget. 50 ms are allowed for timer rounding.
    EXPECT_GE(watch.took(), c.budget - 50ms);
    if (r) {
      // A record can come back only where some answer is quick enough to arrive in time. Otherwise
      // success would mean a poll was allowed to run past its limit.
      EXPECT_TRUE(c.record_possible);
      EXPECT_EQ(r->value.status, "pending");
    } else {
      // A loaded fake may miss even the answers that should come in time.
      EXPECT_TRUE(r.error().is_timeout() || r.error().server_status() == 503) << r.error().display();
    }
  }
}

TEST_F(SandboxApiTest, WaitRetriesGatewayFailuresWithBackoff) {
  // Eight polls: five gateway failures in a row, a pending record that ends the run, one more
  // failure, then the record that is returned.
  script_raw(seq_script(kSbPath, {kGateway503, kGateway503, kGateway503, kGateway503, kGateway503,
                                  kPendingAnswer, kGateway503, kRunning}));
  cloud::testing::CoreWaitWatch watch;
  // The budget only has to outlast the eight polls, which under the hog with
  // ASan once took more than 30 s.
  auto r = run(sandbox_api_wait_for_sandbox(client(), "sb-1", 120s, 100ms));
  const double waited = std::chrono::duration<double>(watch.waited()).count();
  auto reqs = requests();
  // Kept as text for the failure messages, where the arrival times show which gap went wrong.
  std::string arrivals;
  for (const auto& q : reqs) arrivals += std::to_string(q.arrived) + " ";
  if (!r && r.error().server_status() == 503) {
    // Gateway failures are retried within 30 s of wall time. A fake kept off
    // the cores (make stress) once answered the 503s so late that the window
    // closed first: giving up is right then, and only then.
    EXPECT_GE(watch.took(), kGatewayWindow) << r.error().display() << "; arrivals " << arrivals;
    // The wait ended early for a valid reason, so there are no eight polls whose gaps could be
    // checked.
    return;
  }
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->value.status, "running") << arrivals;
  ASSERT_EQ(reqs.size(), 8u) << arrivals;
  // 0.15, 0.3, 0.6, 1.2, 2.4 s; then a pending poll resets the counts: the
  // 0.1 s interval, and 0.15 s again where no reset would wait 3.75 s.
  const double at_least[] = {0.15, 0.3, 0.6, 1.2, 2.4, 0.1, 0.15};
  // The kernel's arrival records are exact to its tick.
  for (std::size_t i = 0; i < 7; ++i) {
    // Gap i lies between polls i and i + 1, so index 5 is the pause after the pending record and
    // index 6 the first backoff after the reset. 25 ms of tolerance covers the coarse arrival
    // times.
    EXPECT_GT(reqs[i + 1].arrived - reqs[i].arrived, at_least[i] - 0.025) << i;
  }
  // Beyond 3 s, only what this process waited for a core (make stress).
  EXPECT_LT(reqs[7].arrived - reqs[6].arrived, 3.0 + waited);
}

TEST_F(SandboxApiTest, WaitPollsAreCappedByTheClientTimeout) {
  // Every answer takes 5 s; each poll gives up after the client's 0.4 s and
  // counts as transient, until the budget is used up without any record.
  script_raw(seq_script(kSbPath, {R"({"status":200,"delay_ms":5000,"json":)" + kPending + "}"}));
  auto c = client(std::nullopt, std::nullopt,
                  RequestTimeout::from_nanoseconds(std::chrono::milliseconds(400)));
  cloud::testing::CoreWaitWatch watch;
  // On an idle machine four polls fit: each takes 0.4 s and the pauses are 0.15, 0.3 and 0.6 s, so
  // they start at about 0, 0.55, 1.25 and 2.25 s.
  auto r = run(sandbox_api_wait_for_sandbox(c, "sb-1", 3s, 100ms));
  // Both readings are taken right after the call, so that the checks and the waiting loop below do
  // not count towards them.
  const auto on_cores = watch.on_cores();
  const auto waited_for_cores = watch.waited();
  ASSERT_FALSE(r);
  // No record was ever seen, so there is no pending one to return when the budget ends, and the
  // caller gets the time-out.
  EXPECT_TRUE(r.error().is_timeout()) << r.error().display();
  EXPECT_LT(on_cores, 8s);  // not the 5 s of every answer over again
  // More than one poll fits in the budget only where the polls' 0.4 s were
  // not stretched by waits for a core. Under make stress's hog they were seen
  // stretched towards the whole budget, and even past the sending of any
  // request at all; so the count is checked where those waits were short.
  if (waited_for_cores < 1s) {
    // A fake kept off the cores notes the abandoned polls only when it gets
    // to read them.
    const auto until = std::chrono::steady_clock::now() + 30s;
    // The log may lag behind the client, so it is read again every 50 ms until two polls show up
    // or 30 s have passed. The check after the loop then decides.
    while (requests().size() < 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_GE(requests().size(), 2u);
  }
}

}  // namespace

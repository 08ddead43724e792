/*
 * Sends heartbeats to a scripted fake platform and checks the request it recorded as well as the
 * answer or error that came back. `answer` scripts the response for the agent's path, `client_for`
 * builds a client on the fake's base address, and `heartbeat` runs the exchange to its end. The
 * script has to be in place before the heartbeat is sent. Failures are compared by their outermost
 * message, by the cause behind it where a row names one, and by whether they mean the agent was
 * fenced.
 */
#include <gtest/gtest.h>

#include <string>

#include "agent/heartbeat_exchange.h"
#include "fake_platform.h"
#include "foundation/codec/base64.h"
#include "foundation/json/json.h"
#include "foundation/runtime/runtime.h"

using namespace cloud::agent;
namespace json = cloud::json;
namespace rt = cloud::rt;

namespace {

// An id with a space, a slash and an accented letter: one segment.
constexpr char kAgent[] = "a b/\xc3\xa9-._~";
// The space becomes `%20`, the slash `%2F` and the two UTF-8 bytes of the accented letter
// `%C3%A9`, while `-._~` stay as they are. An unescaped slash would split the id into two
// segments.
constexpr char kPath[] = "/internal/v1/agents/a%20b%2F%C3%A9-._~/heartbeat";

// The parsed URL is dereferenced unchecked, so `base` must be valid. The token `tok` is what the
// Authorization header is later compared with.
FunctionServiceClient client_for(const std::string& base) {
  return FunctionServiceClient{*cloud::url::Url::parse(base), cloud::text::SecretText("tok"), cloud::http::Client{}, std::chrono::seconds(20)};
}

// Two results are nested here: the outer one says whether the task ran, the inner one whether the
// exchange succeeded. A failed task is folded into an `AgentError`, so callers check one result.
std::expected<AgentHeartbeatResponse, AgentError> heartbeat(const FunctionServiceClient& c, std::string body = "{}") {
  auto r = rt::block_on(exchange_heartbeat(c, kAgent, std::move(body)));
  if (!r) return std::unexpected(AgentError::message("task failed"));
  return std::move(*r);
}

void answer(cloud::testing::FakePlatform& fake, const std::string& response) {
  fake.script(std::string(R"({"method":"POST","path":")") + kPath + R"(","responses":[)" + response + "]}");
}

}  // namespace

TEST(HeartbeatExchange, PostsTheBodyToTheAgentsPathAndReadsTheAnswer) {
  cloud::testing::FakePlatform fake;
  answer(fake, R"({"json":{"lease_expires_at_ms":5,"acknowledged_event_sequence":3,"expected_event_sequence":4,"assignments":[],)"
               R"("rejected_events":[{"sequence":2,"reason":"stale"}],"unknown":true}})");
  auto r = heartbeat(client_for(fake.base_url()), R"({"incarnation":"i"})");
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->acknowledged_event_sequence, 3u);
  EXPECT_EQ(r->expected_event_sequence, 4u);
  ASSERT_EQ(r->rejected_events.size(), 1u);
  EXPECT_EQ(r->rejected_events[0].reason, "stale");
  // The answer left this list out, which reads as empty; the `unknown` key in it did no harm
  // either.
  EXPECT_TRUE(r->function_call_results.empty());

  const auto reqs = json::parse(fake.requests_json());
  const auto& req = reqs->as_array().at(0);
  // The recorded target is compared in its escaped form, so an id that was decoded or escaped
  // twice would fail here.
  EXPECT_EQ(req.find("target")->as_string(), kPath);
  EXPECT_EQ(cloud::codec::base64_decode(req.find("body_b64")->as_string()).value_or(""), R"({"incarnation":"i"})");
  std::string auth, type;
  // Headers are recorded as pairs of name and value. A header that was not sent leaves its string
  // empty and fails the comparison below.
  for (const auto& h : req.find("headers")->as_array()) {
    if (h.as_array()[0].as_string() == "Authorization") auth = h.as_array()[1].as_string();
    if (h.as_array()[0].as_string() == "Content-Type") type = h.as_array()[1].as_string();
  }
  EXPECT_EQ(auth, "Bearer tok");
  EXPECT_EQ(type, "application/json");
}

TEST(HeartbeatExchange, FailuresNameTheirStep) {
  struct Case {
    const char* name;
    std::string response;
    std::string text;       // outermost message
    std::string full_part;  // found in the whole chain
    bool fenced;
  };
  // Only status 410 counts as fenced. Other statuses that are not a success, the redirect
  // included, are reported with their code and body text. Body bytes that are not UTF-8 are
  // replaced: `/w==` is the single byte FF and comes out as EF BF BD, the replacement character. A
  // successful status with an unreadable body is a decode failure, with the precise reason further
  // down the chain.
  const Case cases[] = {
      {"fenced, empty body", R"({"status":410})", "function agent was terminally fenced: 410 Gone: ", "", true},
      {"refused", R"({"status":500,"body":"busy"})", "Function Service returned 500 Internal Server Error: busy", "", false},
      {"odd status", R"({"status":599,"body":"\u00ff"})", "Function Service returned 599 <unknown status code>: \xc3\xbf", "",
       false},
      {"invalid UTF-8 body", R"({"status":502,"body_b64":"/w=="})", "Function Service returned 502 Bad Gateway: \xef\xbf\xbd", "",
       false},
      {"redirect not followed", R"({"status":302,"headers":[["Location","http://127.0.0.1:1/x"]]})",
       "Function Service returned 302 Found: ", "", false},
      {"empty answer", R"({"status":200})", "decode Function Service agent response", "", false},
      // The status has arrived: a body cut short after it is no send failure.
      {"fenced, body cut short", R"({"status":410,"body":"gone","close":"mid_body"})",
       "function agent was terminally fenced: 410 Gone: ", "", true},
      {"refused, body cut short", R"({"status":500,"body":"busy","close":"mid_body"})",
       "Function Service returned 500 Internal Server Error: ", "", false},
      {"answer cut short",
       R"({"json":{"lease_expires_at_ms":5,"acknowledged_event_sequence":3,"expected_event_sequence":4,"assignments":[]},"close":"mid_body"})",
       "decode Function Service agent response", "", false},
      {"not an object", R"({"json":[1]})", "decode Function Service agent response", "", false},
      {"a string", R"({"json":"x"})", "decode Function Service agent response", "struct AgentHeartbeatResponse", false},
      {"no assignments", R"({"json":{"lease_expires_at_ms":5,"acknowledged_event_sequence":3,"expected_event_sequence":4}})",
       "decode Function Service agent response", "missing field `assignments`", false},
      {"no lease first", R"({"json":{"acknowledged_event_sequence":3}})", "decode Function Service agent response",
       "missing field `lease_expires_at_ms`", false},
      {"twice",
       R"({"body":"{\"lease_expires_at_ms\":1,\"lease_expires_at_ms\":1,\"acknowledged_event_sequence\":3,\"expected_event_sequence\":4,\"assignments\":[]}"})",
       "decode Function Service agent response", "duplicate field `lease_expires_at_ms`", false},
  };
  cloud::testing::FakePlatform fake;
  for (const auto& c : cases) {
    // The fake is shared by all rows, so it is reset first; the request count at the end of the
    // loop then covers this row alone.
    fake.reset();
    answer(fake, c.response);
    auto r = heartbeat(client_for(fake.base_url()));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
    EXPECT_NE(r.error().full_text().find(c.full_part), std::string::npos) << c.name << ": " << r.error().full_text();
    EXPECT_EQ(r.error().is_fenced(), c.fenced) << c.name;
    EXPECT_EQ(json::parse(fake.requests_json())->as_array().size(), 1u) << c.name;  // never retried
  }
}

TEST(HeartbeatExchange, NoServiceIsASendFailure) {
  // The test counts on nothing listening on port 1 of the local machine, so the connection fails
  // before any status arrives.
  auto r = heartbeat(client_for("http://127.0.0.1:1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "send request to Function Service");
  // More than one message means the underlying cause is kept behind the outer text.
  EXPECT_GT(r.error().messages().size(), 1u);
}

// Left plain, `..` is a dot segment: `/internal/v1/agents/../heartbeat` resolves to
// `/internal/v1/heartbeat`, a different path. The dots must therefore reach the server as `%2E`.
TEST(HeartbeatExchange, DotIdsStayInTheirSegment) {
  const std::pair<std::string, std::string> cases[] = {
      {".", "/internal/v1/agents/%2E/heartbeat"},
      {"..", "/internal/v1/agents/%2E%2E/heartbeat"},
  };
  cloud::testing::FakePlatform fake;
  for (const auto& [id, path] : cases) {
    fake.reset();
    fake.script(R"({"method":"POST","path":")" + path +
                R"(","responses":[{"json":{"lease_expires_at_ms":5,"acknowledged_event_sequence":3,"expected_event_sequence":4,"assignments":[]}}]})");
    // Called directly because `heartbeat` always uses `kAgent`; both layers of the result are
    // checked below.
    auto r = rt::block_on(exchange_heartbeat(client_for(fake.base_url()), id, "{}"));
    ASSERT_TRUE(r) << id;
    EXPECT_TRUE(*r) << id << ": " << r->error().full_text();
    const auto reqs = json::parse(fake.requests_json());
    ASSERT_EQ(reqs->as_array().size(), 1u) << id;
    EXPECT_EQ(reqs->as_array()[0].find("target")->as_string(), path) << id;
  }
}

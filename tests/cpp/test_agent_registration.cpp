/*
 * Runs agent registration against a scripted fake platform and checks it from three sides: the
 * returned response or error, the requests the fake recorded, and the warnings in the log.
 * Refusals such as 500, 502 and 503 are retried after a pause, up to the given number of attempts,
 * while a fence or an unreadable answer ends registration at once. The log capture is shared, so
 * each test clears it before it scripts the answers and registers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/registration.h"
#include "agent_log_capture.h"
#include "fake_platform.h"
#include "foundation/codec/base64.h"
#include "foundation/json/json.h"
#include "foundation/runtime/runtime.h"
#include "runtime/agent_log.h"

using namespace cloud::agent;
namespace json = cloud::json;
namespace rt = cloud::rt;

namespace {

// A complete scripted answer, with the response under "json". No test reads "extra"; it shows that
// a field the response does not know is accepted.
constexpr char kAnswer[] =
    R"({"json":{"protocol_version":3,"agent_id":"ag","lease_expires_at_ms":9,"next_event_sequence":41,"sandbox_id":"sb",)"
    R"("application":"app","application_version":"v1","function":"f","namespace":"ns","max_concurrency":4,"extra":[1]}})";

// The process has one log receiver, the capture every agent test shares.
void capture_logs() { cloud::test_support::AgentLogCapture::get().clear(); }

// The registration warnings logged since capture_logs().
std::vector<std::string> warnings() {
  std::vector<std::string> out;
  for (auto& line : cloud::test_support::AgentLogCapture::get().lines()) {
    if (line.starts_with("WARN function-agent registration attempt failed ")) out.push_back(std::move(line));
  }
  return out;
}

// attempts caps the number of requests, and the 60 ms is the pause between them. The token is used
// twice, by the client for the Authorization header and in the body as registration_token.
std::expected<RegisterAgentResponse, AgentError> register_at(cloud::testing::FakePlatform& fake, std::uint64_t attempts,
                                                             std::string_view token = "tok") {
  FunctionServiceClient client{*cloud::url::Url::parse(fake.base_url()), cloud::text::SecretText(token),
                               cloud::http::Client{}, std::chrono::seconds(20)};
  RegisterAgentRequest body{"ag", "inc", cloud::text::SecretText(token), "function-agent-p256:key"};
  auto r = rt::block_on(register_function_agent(client, body, attempts, std::chrono::milliseconds(60)));
  if (!r) return std::unexpected(AgentError::message("task failed"));
  return std::move(*r);
}

// list is pasted between the brackets as it stands, so it must be JSON objects separated by
// commas, in the order they are to be answered.
void answers(cloud::testing::FakePlatform& fake, const std::string& list) {
  fake.script(R"({"method":"POST","path":"/internal/v1/agents/register","responses":[)" + list + "]}");
}

// Times are in seconds, one for each recorded request, so the size also tells how many requests
// were sent.
std::vector<double> arrival_times(cloud::testing::FakePlatform& fake) {
  std::vector<double> t;
  const auto all = json::parse(fake.requests_json());
  for (const auto& r : all->as_array()) t.push_back(r.find("t")->to_f64());
  return t;
}

}  // namespace

TEST(Registration, RetriesRefusalsWithAPauseUntilTheAnswer) {
  capture_logs();
  cloud::testing::FakePlatform fake;
  answers(fake, std::string(R"({"status":503},{"status":503,"body":"later"},)") + kAnswer);
  auto r = register_at(fake, 5);
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->protocol_version, 3u);
  EXPECT_EQ(r->next_event_sequence, 41u);
  EXPECT_EQ(r->max_concurrency, 4u);
  EXPECT_EQ(r->namespace_, "ns");

  const auto all = json::parse(fake.requests_json());
  ASSERT_EQ(all->as_array().size(), 3u);
  for (const auto& req : all->as_array()) {
    // Compared as text, so field order and spacing count, and a retry must send the same bytes as
    // the first request.
    EXPECT_EQ(cloud::codec::base64_decode(req.find("body_b64")->as_string()).value_or(""),
              R"({"agent_id":"ag","incarnation":"inc","registration_token":"tok","credential_public_key":"function-agent-p256:key"})");
    // Stays empty when the header is absent, so a missing header fails the comparison too.
    std::string auth;
    for (const auto& h : req.find("headers")->as_array())
      if (h.as_array()[0].as_string() == "Authorization") auth = h.as_array()[1].as_string();
    EXPECT_EQ(auth, "Bearer tok");
  }
  const auto t = arrival_times(fake);
  // The pause is 60 ms; the check allows 5 ms less for timing error.
  EXPECT_GE(t[1] - t[0], 0.055);
  EXPECT_GE(t[2] - t[1], 0.055);

  // Only the two refusals are logged, counted from 1. The first 503 has no body, which leaves two
  // spaces before attempt=1.
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "WARN function-agent registration attempt failed error=Function Service returned 503 "
                            "Service Unavailable:  attempt=1 max_attempts=5",
                            "WARN function-agent registration attempt failed error=Function Service returned 503 "
                            "Service Unavailable: later attempt=2 max_attempts=5",
                        }));
}

TEST(Registration, GivesUpWithTheLastErrorAfterTheAttempts) {
  capture_logs();
  cloud::testing::FakePlatform fake;
  answers(fake, R"({"status":500,"body":"a"},{"status":500,"body":"b"},{"status":502,"body":"c"})");
  auto r = register_at(fake, 3);
  ASSERT_FALSE(r);
  // The bodies differ to show which error survives: the last one, c.
  EXPECT_EQ(r.error().text(), "Function Service returned 502 Bad Gateway: c");
  EXPECT_EQ(arrival_times(fake).size(), 3u);
  // The final attempt logs a warning too, although no retry follows it.
  EXPECT_EQ(warnings().size(), 3u);
}

TEST(Registration, FenceAndUnreadableAnswersEndItAtOnce) {
  // text must equal the outermost message. cause need only occur somewhere in the chain, so an
  // empty one asks for nothing.
  struct Case {
    const char* name;
    std::string answer;
    std::string text;
    std::string cause;  // in the whole chain
  };
  const std::string decode = "decode Function Service agent response";
  // The cut-short case inserts its key before the last brace, beside "json", so that the fake
  // breaks off an otherwise good answer. 4294967296 is 2^32, one more than an unsigned 32-bit
  // number can hold.
  const Case cases[] = {
      {"fenced", R"({"status":410,"body":"replaced"})", "function agent was terminally fenced: 410 Gone: replaced", ""},
      {"not json", R"({"body":"<html>"})", decode, ""},
      {"answer cut short", std::string(kAnswer).insert(std::string(kAnswer).size() - 1, R"(,"close":"mid_body")"), decode,
       ""},
      {"a string", R"({"json":"x"})", decode, "struct RegisterAgentResponse"},
      {"no concurrency",
       R"({"json":{"protocol_version":3,"agent_id":"ag","lease_expires_at_ms":9,"next_event_sequence":41,"sandbox_id":"sb","application":"app","application_version":"v1","function":"f","namespace":"ns"}})",
       decode, "missing field `max_concurrency`"},
      {"negative sequence",
       R"({"json":{"protocol_version":3,"agent_id":"ag","lease_expires_at_ms":9,"next_event_sequence":-1,"sandbox_id":"sb","application":"app","application_version":"v1","function":"f","namespace":"ns","max_concurrency":4}})",
       decode, ""},
      {"version past 32 bits",
       R"({"json":{"protocol_version":4294967296,"agent_id":"ag","lease_expires_at_ms":9,"next_event_sequence":1,"sandbox_id":"sb","application":"app","application_version":"v1","function":"f","namespace":"ns","max_concurrency":4}})",
       decode, ""},
  };
  cloud::testing::FakePlatform fake;
  for (const auto& c : cases) {
    capture_logs();
    // Starts each case with no recorded requests, which the count of one below depends on.
    fake.reset();
    // A good answer waits behind the bad one, so a wrong retry would succeed and be noticed.
    answers(fake, c.answer + "," + kAnswer);
    auto r = register_at(fake, 5);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
    // name is a char pointer; making one side a std::string compares the text and not the
    // addresses.
    EXPECT_EQ(r.error().is_fenced(), c.name == std::string("fenced")) << c.name;
    EXPECT_NE(r.error().full_text().find(c.cause), std::string::npos) << r.error().full_text();
    EXPECT_EQ(arrival_times(fake).size(), 1u) << c.name;
    EXPECT_TRUE(warnings().empty()) << c.name;
  }
}

TEST(Registration, OtherProtocolVersionsAreTheCallersToRefuse) {
  capture_logs();
  cloud::testing::FakePlatform fake;
  std::string v2 = kAnswer;
  // 20 is the length of the matched text: 18 for the quoted key, then the colon and the digit.
  v2.replace(v2.find("\"protocol_version\":3"), 20, "\"protocol_version\":2");
  answers(fake, v2);
  auto r = register_at(fake, 1);
  ASSERT_TRUE(r);
  // Version 2 comes back as a success, so a caller must check the version itself before going on.
  EXPECT_EQ(r->protocol_version, 2u);
}

// Past the short-text size and with bytes to escape: the body is written into
// a buffer sized up front and sent again on each attempt.
TEST(Registration, ATokenToEscapeReachesEveryAttemptExactly) {
  capture_logs();
  cloud::testing::FakePlatform fake;
  // 40 + 4 + 40 = 84 characters, with a quote and a backslash that JSON has to escape.
  const std::string token = std::string(40, 'k') + "\"q\\/" + std::string(40, 'z');
  answers(fake, std::string(R"({"status":503,"body":"later"},)") + kAnswer);
  auto r = register_at(fake, 3, token);
  ASSERT_TRUE(r) << r.error().full_text();

  // The quote and the backslash each gain a backslash, which makes 86 characters; the slash stays
  // as it is.
  const std::string escaped = std::string(40, 'k') + "\\\"q\\\\/" + std::string(40, 'z');
  const auto all = json::parse(fake.requests_json());
  ASSERT_EQ(all->as_array().size(), 2u);
  for (const auto& req : all->as_array()) {
    EXPECT_EQ(cloud::codec::base64_decode(req.find("body_b64")->as_string()).value_or(""),
              R"({"agent_id":"ag","incarnation":"inc","registration_token":")" + escaped +
                  R"(","credential_public_key":"function-agent-p256:key"})");
    std::string auth;
    for (const auto& h : req.find("headers")->as_array())
      if (h.as_array()[0].as_string() == "Authorization") auth = h.as_array()[1].as_string();
    // The header carries the token unescaped, since JSON escaping belongs to the body alone.
    EXPECT_EQ(auth, "Bearer " + token);
  }
}

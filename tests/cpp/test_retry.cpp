#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/retry.h"

namespace {

using namespace std::chrono_literals;
using cloud::sdk::ClientError;
using cloud::sdk::next_retry_delay;
using cloud::sdk::retry_backoff_delay;
using cloud::sdk::RetryDuration;
using cloud::sdk::RetryLoop;
using cloud::sdk::RetryState;
namespace http = cloud::http;

ClientError refused() {
  return ClientError::middleware(
      http::Error{http::Error::Kind::Connect, "error sending request", {"Connection refused"}});
}
ClientError timed_out() {
  return ClientError::middleware(
      http::Error{http::Error::Kind::Timeout, "operation timed out", {}});
}
ClientError gateway(std::uint16_t status, const char* code = "SANDBOX_NOT_READY") {
  return ClientError::server(status, std::string(R"({"code":")") + code + R"(","message":"x"})");
}

TEST(RetryBackoff, Table) {
  struct Case {
    std::uint64_t n;
    std::uint64_t cap;
    RetryDuration want;
  };
  const std::vector<Case> cases = {
      {0, 5, 75ms},       {1, 5, 150ms},       {2, 5, 300ms},       {3, 5, 600ms},
      {4, 5, 1200ms},     {5, 5, 2400ms},      {6, 5, 3750ms},      {7, 5, 3750ms},
      {1000, 5, 3750ms},  {1, 15, 150ms},      {5, 15, 2400ms},     {6, 15, 4800ms},
      {7, 15, 9600ms},    {8, 15, 11250ms},    {31, 15, 11250ms},   {~0ULL, 15, 11250ms},
      // With a cap beyond 2^31 x 100 ms the exponent limit rules.
      {31, ~0ULL, RetryDuration(161061273600000024LL)},
      {40, ~0ULL, RetryDuration(161061273600000024LL)},
      {3, 0, 0ns},
  };
  for (const auto& c : cases)
    EXPECT_EQ(retry_backoff_delay(c.n, c.cap), c.want) << "n=" << c.n << " cap=" << c.cap;
}

TEST(RetryClassification, GatewayAndTransient) {
  struct Case {
    const char* name;
    ClientError error;
    bool gateway;
    bool transient;
  };
  const std::vector<Case> cases = {
      {"refused connection", refused(), true, false},
      {"refused via Http", ClientError::http(http::Error{http::Error::Kind::Connect, "c", {}}), true,
       false},
      {"time-out", timed_out(), false, false},
      {"other transport failure",
       ClientError::http(http::Error{http::Error::Kind::Other, "tls", {}}), false, false},
      {"middleware own error", ClientError::middleware_own("m"), false, false},
      {"503 gateway code", gateway(503), true, true},
      {"500 upstream", gateway(500, "SANDBOX_UPSTREAM_ERROR"), true, false},
      {"599 auth", gateway(599, "AUTH_SERVICE_UNAVAILABLE"), true, false},
      {"502 unreachable", gateway(502, "SANDBOX_UNREACHABLE"), true, true},
      {"404 with gateway code", gateway(404), false, false},
      {"lower-case code", gateway(503, "sandbox_not_ready"), false, true},
      {"503 plain", ClientError::server(503, "Server error"), false, true},
      {"502", ClientError::server(502, "bad"), false, true},
      {"504", ClientError::server(504, "late"), false, true},
      {"500 plain", ClientError::server(500, "boom"), false, false},
      {"code as number", ClientError::server(503, R"({"code":5})"), false, true},
      {"trailing text", ClientError::server(503, R"({"code":"SANDBOX_NOT_READY"} x)"), false, true},
      {"trailing white space", ClientError::server(503, "{\"code\":\"SANDBOX_NOT_READY\"} \n"), true,
       true},
      {"array form", ClientError::server(503, R"(["SANDBOX_NOT_READY"])"), true, true},
      {"array of two", ClientError::server(503, R"(["SANDBOX_NOT_READY","x"])"), false, true},
      {"duplicate code",
       ClientError::server(503, R"({"code":"SANDBOX_NOT_READY","code":"SANDBOX_NOT_READY"})"),
       false, true},
      {"no code", ClientError::server(500, R"({"message":"SANDBOX_NOT_READY"})"), false, false},
      {"event source", ClientError::event_source("Transport error: x"), false, true},
      // A stream past the decoder's bound would pass it again.
      {"event source past the bound", ClientError::event_source("Parse error: too long", false),
       false, false},
      {"unauthorized", ClientError::unauthorized("Unauthorized"), false, false},
      {"client", ClientError::client("x"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cloud::sdk::is_gateway_retryable(c.error), c.gateway) << c.name;
    EXPECT_EQ(cloud::sdk::is_transient(c.error), c.transient) << c.name;
  }
}

// One step of a decision sequence: the error, the elapsed time, the expected delay.
struct Step {
  ClientError error;
  RetryDuration elapsed;
  std::optional<RetryDuration> want;
};

void run_steps(RetryState state, const std::vector<Step>& steps, std::uint64_t want_transient,
               std::uint64_t want_gateway) {
  for (std::size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(next_retry_delay(state, steps[i].error, steps[i].elapsed), steps[i].want)
        << "step " << i;
  EXPECT_EQ(state.transient_retries, want_transient);
  EXPECT_EQ(state.gateway_retries, want_gateway);
}

TEST(RetryDecision, TransientBudget) {
  const auto e502 = ClientError::server(502, "bad");
  // Maximum 5, switch on: five delays, then stop.
  run_steps({0, 0, 5, true},
            {{e502, 0s, 150ms}, {e502, 1s, 300ms}, {e502, 2s, 600ms}, {e502, 3s, 1200ms},
             {e502, 4s, 2400ms}, {e502, 5s, std::nullopt}},
            5, 0);
  // Switch off or maximum 0: no transient retry at all.
  run_steps({0, 0, 5, false}, {{e502, 0s, std::nullopt}}, 0, 0);
  run_steps({0, 0, 0, true}, {{ClientError::event_source("x"), 0s, std::nullopt}}, 0, 0);
  // Time-outs are never retried.
  run_steps({0, 0, 5, true}, {{timed_out(), 0s, std::nullopt}}, 0, 0);
}

TEST(RetryDecision, GatewayWindow) {
  // Gateway retries ignore the transient switch and never use its budget.
  run_steps({0, 0, 0, false},
            {{gateway(503), 0s, 150ms},
             {refused(), 1s, 300ms},
             {gateway(503), 29900ms, 100ms},  // capped by what is left of the window
             {gateway(503), 30s, std::nullopt},
             {gateway(503), 31s, std::nullopt}},
            0, 3);
  // A gateway failure after the window ends even though it is also a 503.
  run_steps({0, 0, 5, true}, {{gateway(503), 30s, std::nullopt}}, 0, 0);
  // The two counters are independent.
  run_steps({0, 0, 5, true},
            {{ClientError::server(503, "x"), 0s, 150ms},
             {gateway(503), 1s, 150ms},
             {ClientError::server(503, "x"), 2s, 300ms},
             {gateway(503), 3s, 300ms}},
            2, 2);
  // Backoff of the gateway class caps at 5 s x 0.75.
  RetryState s{0, 6, 0, false};
  EXPECT_EQ(next_retry_delay(s, refused(), 1s), 3750ms);
  // A clock reading before the start counts as zero elapsed.
  RetryState t{};
  EXPECT_EQ(next_retry_delay(t, refused(), -5s), 150ms);
}

// A fake monotonic clock for RetryLoop.
std::chrono::steady_clock::time_point g_now{};
std::chrono::steady_clock::time_point fake_now() { return g_now; }

TEST(RetryLoopWindow, FakeClock) {
  g_now = std::chrono::steady_clock::time_point(1000s);
  RetryLoop loop(5, true, &fake_now);
  g_now += 29900ms;
  auto d = loop.on_failure(gateway(503));
  ASSERT_EQ(d, 100ms);
  EXPECT_EQ(loop.retry_count(), 1u);
  g_now += *d;  // the window has closed during the wait: no further attempt
  EXPECT_FALSE(loop.continue_after_wait(gateway(503)));
  // A transient failure may still go on after 30 s.
  EXPECT_TRUE(loop.continue_after_wait(ClientError::server(503, "x")));
  EXPECT_EQ(loop.on_failure(ClientError::server(503, "x")), 150ms);
  EXPECT_EQ(loop.retry_count(), 2u);

  // The clock going backwards gives zero elapsed.
  RetryLoop back(0, false, &fake_now);
  g_now -= 10s;
  EXPECT_EQ(back.elapsed(), 0ns);
}

}  // namespace

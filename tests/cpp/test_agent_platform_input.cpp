/*
 * Feeds platform inputs to apply_platform_results and checks both what it hands on and what it
 * changes in the shared RuntimeState. Each outcome is flattened to one string, so that an error,
 * an empty answer and a runner message compare alike. Order matters: an attempt must be admitted
 * before results can reach it, and a finished id is refused for a while. Log lines go to standard
 * output, which is captured where they are counted.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "fd_capture.h"
#include "runtime/platform_input.h"

using namespace cloud::agent;

namespace {

// What came out: "none", "error: …", or the runner message's kind and key.
std::string describe(const std::expected<std::optional<SdkInput>, AgentError>& r) {
  if (!r) return "error: " + r.error().full_text();
  if (!*r) return "none";
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, sdk_input::Assignment>) return "assignment " + v.assignment.attempt_id;
        // The outcome is shown by its position in the variant, so a timed-out call reads "outcome
        // 2".
        if constexpr (std::is_same_v<V, sdk_input::CallResult>)
          return "call_result " + v.attempt_id + " " + v.function_call_id + " outcome " + std::to_string(v.outcome.index());
        if constexpr (std::is_same_v<V, sdk_input::RequestStateResult>)
          return "request_state_result " + v.result.operation_id + " " + v.result.attempt_id;
        if constexpr (std::is_same_v<V, sdk_input::Cancel>) return "cancel " + v.attempt_id;
        if constexpr (std::is_same_v<V, sdk_input::Shutdown>) return "shutdown";
      },
      **r);
}

// The request id holds a quote and a newline: a log line that left them unescaped would fail both
// the text match and the line count.
AgentAssignment assignment(std::string id, std::uint64_t fence = 7) {
  AgentAssignment a;
  a.attempt_id = std::move(id);
  a.fence_token = fence;
  a.request_id = "req\"\n";
  a.execution_history = {ExecutionHistoryEntry{1, RequestStateCommand{StateGet{"k"}}, std::nullopt, 0, 0}};
  return a;
}

template <class Body>
std::string stdout_of(Body body) {
  return cloud::test_support::capture_fd(1, body);
}

}  // namespace

TEST(PlatformInput, AdmissionOnceWithItsTwoLinesInOrder) {
  RuntimeState state;
  std::string first, again;
  const std::string lines = stdout_of([&] {
    first = describe(apply_platform_results(state, input::Assignment{assignment("a1")}));
    again = describe(apply_platform_results(state, input::Assignment{assignment("a1")}));
  });
  EXPECT_EQ(first, "assignment a1");
  EXPECT_EQ(again, "none");
  const auto context = lines.find(R"("data":{"event":"request_context","message":"Function Agent request context","request_id":"req\"\n"})");
  const auto started = lines.find(R"("event":"allocations_started","message":"Starting allocations")");
  ASSERT_NE(context, std::string::npos) << lines;
  ASSERT_NE(started, std::string::npos) << lines;
  EXPECT_LT(context, started);
  // Two admissions of the same id give two lines in all, so the repeat logged nothing.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
  const AttemptState& stored = state.attempts.at("a1");
  EXPECT_EQ(stored.history, assignment("a1").execution_history);
  EXPECT_EQ(stored.replay_cursor, 1u);
  EXPECT_EQ(stored.next_watcher_number, 1u);
}

TEST(PlatformInput, ResultsReachTheirAttemptOnceUnderItsFenceToken) {
  RuntimeState state;
  stdout_of([&] {
    // A failed ASSERT returns from the lambda only, but that still keeps the at() calls below from
    // throwing on a missing attempt.
    ASSERT_TRUE(apply_platform_results(state, input::Assignment{assignment("a1")}));
    // Seeded by hand as still open: watcher a1:1 stands for function call c9, and false means no
    // result has arrived yet.
    state.attempts.at("a1").watchers["a1:1"] = WatcherEntry{"c9", false};
    state.attempts.at("a1").request_state_operations["o1"] = false;
  });
  const auto call = [&](std::string watcher, std::string attempt, std::uint64_t fence) {
    return describe(apply_platform_results(
        state, input::CallResult{AgentFunctionCallResult{std::move(watcher), std::move(attempt), fence, LiveCallTimedOut{}}}));
  };
  const auto op = [&](std::string id, std::string attempt, std::uint64_t fence) {
    return describe(apply_platform_results(
        state, input::RequestStateResult{AgentRequestStateResult{std::move(id), std::move(attempt), fence, LiveStateSet{}}}));
  };
  // A missing attempt is settled before the fence token is compared: 99 matches nothing, yet the
  // answer is none and not an error.
  EXPECT_EQ(call("a1:1", "gone", 99), "none");
  EXPECT_EQ(call("a1:1", "a1", 8), "error: function-call result fence token 8 does not match attempt a1 fence token 7");
  // A refused result must not use up the watcher, or the valid one sent later under token 7 would
  // be dropped as a repeat.
  EXPECT_FALSE(state.attempts.at("a1").watchers.at("a1:1").delivered);
  EXPECT_EQ(call("a1:2", "a1", 7), "error: function-call result references unknown watcher a1:2");
  // The input names only the watcher; the call id c9 comes out of the stored entry.
  EXPECT_EQ(call("a1:1", "a1", 7), "call_result a1 c9 outcome 2");
  EXPECT_EQ(call("a1:1", "a1", 7), "none");
  EXPECT_EQ(op("o1", "gone", 1), "none");
  EXPECT_EQ(op("o1", "a1", 6), "error: request-state result fence token 6 does not match attempt a1 fence token 7");
  EXPECT_EQ(op("o2", "a1", 7), "error: request-state result references unknown operation o2");
  EXPECT_EQ(op("o1", "a1", 7), "request_state_result o1 a1");
  EXPECT_EQ(op("o1", "a1", 7), "none");
}

TEST(PlatformInput, CancelEndsTheAttemptAndShutdownLeavesAll) {
  RuntimeState state;
  std::string lines = stdout_of([&] {
    ASSERT_TRUE(apply_platform_results(state, input::Assignment{assignment("a1")}));
    ASSERT_TRUE(apply_platform_results(state, input::Assignment{assignment("a2")}));
  });
  EXPECT_EQ(describe(apply_platform_results(state, input::Shutdown{})), "shutdown");
  EXPECT_EQ(state.attempts.size(), 2u);
  std::string cancelled, unknown, readmitted;
  lines = stdout_of([&] {
    cancelled = describe(apply_platform_results(state, input::Cancel{"a1"}));
    unknown = describe(apply_platform_results(state, input::Cancel{"zz"}));
    // a1 has already left the live attempts, so this refusal rests on the memory of finished ids.
    readmitted = describe(apply_platform_results(state, input::Assignment{assignment("a1")}));
  });
  EXPECT_EQ(cancelled, "cancel a1");
  EXPECT_EQ(unknown, "none");
  EXPECT_EQ(readmitted, "none");
  // One line for three inputs: ending a1 logs, while the unknown cancel and the refused assignment
  // stay silent.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  EXPECT_NE(lines.find("allocations_finished"), std::string::npos);
  EXPECT_FALSE(state.attempts.contains("a1"));
  // Once 4096 later attempts have finished, the id is admitted again.
  for (int i = 0; i < 4096; ++i) remember_finished_attempt(state, "later" + std::to_string(i));
  stdout_of([&] { readmitted = describe(apply_platform_results(state, input::Assignment{assignment("a1")})); });
  EXPECT_EQ(readmitted, "assignment a1");
}

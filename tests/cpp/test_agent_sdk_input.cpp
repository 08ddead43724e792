// The runner's view of the agent: the exact text of each SdkInput, and the
// termination signals that end the agent's main loop.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/shutdown_signal.h"
#include "child_process.h"
#include "foundation/json/record.h"
#include "runtime/sdk_input_json.h"

namespace cloud::agent {
namespace {

// Only the headers vary. An empty map must leave the "headers" key out of the text, as the cases
// below expect.
AgentReadPlan plan(std::map<std::string, std::string> headers) {
  return AgentReadPlan{"https://o/x", "GET", std::move(headers), 9};
}

// Absent and empty are not the same to the runner. An empty output is left out, while empty
// metadata is still written as "". A state read with no value has no value_base64 key, but one
// that found an empty value has it with "".
TEST(SdkInputJson, EachVariantAsTheRunnerReadsIt) {
  // The largest 64-bit fence must come out digit for digit, which a detour through a double would
  // spoil. Control bytes are escaped, while the slash and the UTF-8 bytes pass unchanged.
  const struct {
    SdkInput input;
    std::string_view text;
  } cases[] = {
      {sdk_input::Shutdown{}, R"({"type":"shutdown"})"},
      {sdk_input::Cancel{"a\"1"}, R"({"type":"cancel","attempt_id":"a\"1"})"},
      {sdk_input::CallResult{"a", "c", LiveCallSucceeded{"", std::nullopt, std::nullopt, "bQ==", "t"}},
       R"({"type":"call_result","attempt_id":"a","function_call_id":"c","outcome":"success","metadata_base64":"bQ==","content_type":"t"})"},
      {sdk_input::CallResult{"a", "c",
                             LiveCallSucceeded{"eA==", BlobReference{"u", 1, "ab"}, plan({}), "", "t"}},
       R"({"type":"call_result","attempt_id":"a","function_call_id":"c","outcome":"success","output_base64":"eA==","blob":{"uri":"u","size_bytes":1,"sha256":"ab"},"read":{"url":"https://o/x","method":"GET","expires_at_ms":9},"metadata_base64":"","content_type":"t"})"},
      {sdk_input::CallResult{"a", "c", LiveCallSucceeded{"", std::nullopt, plan({{"h", "v"}}), "", "t"}},
       R"({"type":"call_result","attempt_id":"a","function_call_id":"c","outcome":"success","read":{"url":"https://o/x","method":"GET","headers":{"h":"v"},"expires_at_ms":9},"metadata_base64":"","content_type":"t"})"},
      {sdk_input::CallResult{"a", "c", LiveCallFailed{FunctionFailureReason::FunctionTimeout}},
       R"({"type":"call_result","attempt_id":"a","function_call_id":"c","outcome":"failure","reason":"function_timeout"})"},
      {sdk_input::CallResult{"a", "c", LiveCallTimedOut{}},
       R"({"type":"call_result","attempt_id":"a","function_call_id":"c","outcome":"timed_out"})"},
      {sdk_input::RequestStateResult{AgentRequestStateResult{"op", "a", 18446744073709551615u, LiveStateGet{}}},
       R"({"type":"request_state_result","result":{"operation_id":"op","attempt_id":"a","fence_token":18446744073709551615,"result":"get"}})"},
      {sdk_input::RequestStateResult{AgentRequestStateResult{"op", "a", 3, LiveStateGet{""}}},
       R"({"type":"request_state_result","result":{"operation_id":"op","attempt_id":"a","fence_token":3,"result":"get","value_base64":""}})"},
      {sdk_input::RequestStateResult{AgentRequestStateResult{"op", "a", 3, LiveStateSet{}}},
       R"({"type":"request_state_result","result":{"operation_id":"op","attempt_id":"a","fence_token":3,"result":"set"}})"},
      {sdk_input::Cancel{"l\n\x01/\xc3\xa9"}, "{\"type\":\"cancel\",\"attempt_id\":\"l\\n\\u0001/\xc3\xa9\"}"},
  };
  // Compares bytes, so key order and spacing count as well. The view points into a temporary that
  // lives until the end of this statement, so it must not be kept beyond it.
  for (const auto& c : cases) EXPECT_EQ(sdk_input_json(c.input).view(), c.text);
}

TEST(SdkInputJson, AssignmentIsItsOwnRecordText) {
  AgentAssignment a;
  a.attempt_id = "att";
  a.fence_token = 7;
  a.function = "fn";
  EXPECT_EQ(sdk_input_json(sdk_input::Assignment{a}).view(), R"({"type":"assignment","assignment":)" + json::to_string(a) + "}");
  // The resolved values, written after the rest, still end the assignment.
  a.secret_references = {{"s", "K", ActiveVersion{}}};
  // A quote, a newline, a control byte and an empty value: the resolved values must be escaped
  // exactly as json::to_string does it, or the two texts part here.
  a.resolved_environment = {{"K", text::SecretText("v\"\n\x01")}, {"L", text::SecretText("")}};
  EXPECT_EQ(sdk_input_json(sdk_input::Assignment{a}).view(), R"({"type":"assignment","assignment":)" + json::to_string(a) + "}");
}

// Changed inside signal handlers. raise() returns only after the handler has run in the calling
// thread, so the count is settled when a test reads it.
int g_previous_calls = 0;

// Run alone in a fresh process by the case below: the listener installs its
// handlers once per process, so its own handler must come first there.
TEST(ShutdownSignalFreshProcess, DISABLED_ChainsToAPreviousHandlerFunction) {
  struct sigaction previous {};
  previous.sa_handler = [](int) { ++g_previous_calls; };
  sigemptyset(&previous.sa_mask);
  // Must be in place before listen(), which is when the listener takes note of the handler it will
  // pass signals on to.
  ASSERT_EQ(::sigaction(SIGINT, &previous, nullptr), 0);
  ShutdownSignal listener;
  listener.listen();
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_TRUE(listener.requested());
  EXPECT_EQ(g_previous_calls, 1);
}

// The DISABLED_ prefix keeps the real test out of a normal run, where other tests may have
// installed handlers before it; the helper runs it by name in a new process.
TEST(ShutdownSignal, ChainsToAPreviousHandlerFunction) {
  EXPECT_TRUE(test_support::passes_in_a_fresh_process("ShutdownSignalFreshProcess.DISABLED_ChainsToAPreviousHandlerFunction"));
}

// The handler now in place for `signal`.
void* disposition(int signal) {
  // With a null new action sigaction only reports. SA_SIGINFO tells which of the two handler
  // members is in use; POSIX lets them share storage, so the other one must not be read.
  struct sigaction now {};
  EXPECT_EQ(::sigaction(signal, nullptr, &now), 0);
  return (now.sa_flags & SA_SIGINFO) ? reinterpret_cast<void*>(now.sa_sigaction)
                                     : reinterpret_cast<void*>(now.sa_handler);
}

// A named function, so that its address can be compared with what disposition() returns.
void count_previous(int) { ++g_previous_calls; }

// Run alone in a fresh process by the case below, which starts with SIGTERM
// at its default.
TEST(ShutdownSignalFreshProcess, DISABLED_GivesThePreviousDispositionsBackWhenTheLastListenerGoes) {
  // signal() returns the former disposition, so this also checks that SIGTERM really started at
  // its default.
  ASSERT_EQ(::signal(SIGTERM, SIG_DFL), SIG_DFL);
  ASSERT_NE(::signal(SIGINT, &count_previous), SIG_ERR);
  {
    ShutdownSignal first;
    first.listen();
    {
      ShutdownSignal second;
      second.listen();
    }
    // One listener still there: the handlers stay.
    EXPECT_NE(disposition(SIGTERM), reinterpret_cast<void*>(SIG_DFL));
    EXPECT_NE(disposition(SIGINT), reinterpret_cast<void*>(&count_previous));
  }
  // Each signal gets back what it had before: SIGTERM its default, SIGINT the test's own function.
  EXPECT_EQ(disposition(SIGTERM), reinterpret_cast<void*>(SIG_DFL));
  EXPECT_EQ(disposition(SIGINT), reinterpret_cast<void*>(&count_previous));
  // A later agent listens again.
  ShutdownSignal again;
  again.listen();
  // SIGTERM was back at its default, which would end the process here, so reaching the next line
  // shows that the handler was installed anew.
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_TRUE(again.requested());
}

TEST(ShutdownSignal, GivesThePreviousDispositionsBackWhenTheLastListenerGoes) {
  EXPECT_TRUE(test_support::passes_in_a_fresh_process(
      "ShutdownSignalFreshProcess.DISABLED_GivesThePreviousDispositionsBackWhenTheLastListenerGoes"));
}

TEST(ShutdownSignal, LatchesSignalsBetweenWaits) {
  ShutdownSignal early;
  // Not counting before it first listens.
  EXPECT_FALSE(early.requested());
  ShutdownSignal listener;
  // Has to come before the raise below, since an unhandled SIGTERM would end the whole test
  // program.
  listener.listen();
  EXPECT_FALSE(listener.requested());
  // Arrives while nothing waits: seen at the next look.
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_TRUE(listener.requested());
  ShutdownSignal later;
  later.listen();
  // A listener counts from its own listen(), so the SIGTERM raised before that is not reported to
  // it.
  EXPECT_FALSE(later.requested());
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_TRUE(later.requested());
  // Two signals have arrived by now, but this one never called listen().
  EXPECT_FALSE(early.requested());
}

}  // namespace
}  // namespace cloud::agent

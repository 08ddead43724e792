/*
 * Drives the embedded runtime loop from both ends, with the test playing the agent on one side and
 * the language runner on the other. Inputs go in through `deliver` and come out of
 * `sdk_input_receiver`; runner output goes in as JSON through `submit` and comes out of the
 * bridge's `inbox`. `next` turns whatever arrives into a short string, so the tests compare plain
 * text in order of arrival. Each test builds its own `Bridge`, brings the loop to its end in a
 * different way and then checks the queues and, in most tests, the captured log.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/function_agent.h"
#include "agent_log_capture.h"
#include "foundation/runtime/runtime.h"

using namespace cloud::agent;
namespace rt = cloud::rt;
using namespace std::chrono_literals;
using cloud::test_support::AgentLogCapture;

namespace {

template <class T>
T run(rt::awaitable<T> task) {
  auto r = rt::block_on(std::move(task));
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}
void run(rt::awaitable<void> task) { EXPECT_TRUE(rt::block_on(std::move(task)).has_value()); }

std::string describe(const RuntimeOutput& o) {
  if (std::holds_alternative<output::Initialized>(o)) return "initialized";
  if (auto* p = std::get_if<output::Progress>(&o)) return "progress " + p->attempt_id + " " + p->message;
  if (auto* s = std::get_if<output::Suspend>(&o)) return "suspend " + s->attempt_id;
  return "other output";
}

std::string describe(const AgentRuntimeInput& m) {
  // A wrapped output is described as the output itself, so runner progress reads `progress a1
  // half` in the inbox with no mark of the wrapper.
  if (auto* o = std::get_if<inbox::RuntimeOutput>(&m)) return describe(o->output);
  if (auto* s = std::get_if<inbox::RuntimeStopped>(&m)) return "stopped " + s->message;
  return "other message";
}

std::string describe(const SdkInput& in) {
  if (auto* a = std::get_if<sdk_input::Assignment>(&in)) return "assignment " + a->assignment.attempt_id;
  if (auto* c = std::get_if<sdk_input::Cancel>(&in)) return "cancel " + c->attempt_id;
  if (std::holds_alternative<sdk_input::Shutdown>(in)) return "shutdown";
  if (auto* r = std::get_if<sdk_input::CallResult>(&in)) return "call_result " + r->function_call_id;
  return "other input";
}

// The next message within two seconds: described, or "closed", or "nothing".
template <class T>
std::string next(QueueReceiver<T>& rx) {
  std::vector<Waitable*> sources{&rx};
  // Nothing is taken from the wait itself: the receive attempt below decides, so a deadline that
  // passes with the queue still open shows as `nothing`.
  run(wait_ready(std::move(sources), std::chrono::steady_clock::now() + 2s));
  std::optional<T> v;
  switch (rx.try_receive(v)) {
    case QueueReceiver<T>::Polled::Value:
      return describe(*v);
    case QueueReceiver<T>::Polled::Closed:
      return "closed";
    default:
      return "nothing";
  }
}

AgentAssignment assignment(std::string id) {
  AgentAssignment a;
  a.attempt_id = std::move(id);
  a.fence_token = 4;
  a.function = "f";
  return a;
}

// `timeout` bounds the wait for room in the input queue. Zero gives an immediate verdict, used
// where the queue is already full or closed.
std::string deliver(EmbeddedRuntime& runtime, RuntimeInput input, std::chrono::nanoseconds timeout = 2s) {
  auto r = run(deliver_embedded_runtime_input(runtime.input_sender, std::move(input), timeout));
  return r ? "queued" : r.error().text();
}

// The JSON goes through the SDK output decoder before it reaches the queue. `sent` means only that
// the queue took the message; whether the loop accepts it shows later in the inbox.
std::string submit(EmbeddedRuntimeHandle& handle, std::string_view json) {
  auto out = deserialize_sdk_output(json);
  if (!out) return "unreadable";
  return run(handle.sdk_output_sender.send(std::move(*out))) == SendResult::Sent ? "sent" : "refused";
}

struct Bridge {
  explicit Bridge(std::uint64_t capacity = 8) {
    auto [tx, rx] = make_queue<AgentRuntimeInput>(capacity);
    inbox = std::move(rx);
    // One capacity serves the inbox and the runtime's own queues, so `Bridge b(1)` leaves room for
    // a single message in each.
    std::tie(runtime, handle) = start_embedded_runtime(capacity, std::move(tx));
    AgentLogCapture::get().clear();
  }
  QueueReceiver<AgentRuntimeInput> inbox;
  EmbeddedRuntime runtime;
  EmbeddedRuntimeHandle handle;
};

std::vector<std::string> warnings() {
  std::vector<std::string> out;
  for (auto& l : AgentLogCapture::get().lines())
    if (l.rfind("WARN ", 0) == 0) out.push_back(l);
  return out;
}

}  // namespace

TEST(EmbeddedRuntime, CarriesOneAttemptBothWaysAndStopsGracefully) {
  Bridge b;
  EXPECT_EQ(deliver(b.runtime, input::Assignment{assignment("a1")}), "queued");
  EXPECT_EQ(next(b.handle.sdk_input_receiver), "assignment a1");
  EXPECT_EQ(submit(b.handle, R"({"type":"initialized"})"), "sent");
  EXPECT_EQ(next(b.inbox), "initialized");
  EXPECT_EQ(submit(b.handle, R"({"type":"progress","attempt_id":"a1","message":"half"})"), "sent");
  EXPECT_EQ(next(b.inbox), "progress a1 half");
  EXPECT_EQ(deliver(b.runtime, input::Cancel{"a1"}), "queued");
  // Queued before the stop: the runner still reads it, then the shutdown, then the end.
  run(shutdown_embedded_runtime(std::move(b.runtime), 5s));
  // The receiver belongs to the handle, not to the runtime moved into the shutdown, so messages
  // already queued can still be read here.
  EXPECT_EQ(next(b.handle.sdk_input_receiver), "cancel a1");
  EXPECT_EQ(next(b.handle.sdk_input_receiver), "shutdown");
  EXPECT_EQ(next(b.handle.sdk_input_receiver), "closed");
  EXPECT_EQ(next(b.inbox), "closed");  // ended quietly
  EXPECT_EQ(submit(b.handle, R"({"type":"initialized"})"), "refused");
  EXPECT_EQ(warnings(), std::vector<std::string>{});
}

TEST(EmbeddedRuntime, ProtocolFailuresEndTheLoopWithTheirWholeChain) {
  struct Case {
    std::string name;
    std::function<void(Bridge&)> provoke;
    std::string stopped;
  };
  const std::vector<Case> cases = {
      {"runner output before initialization",
       [](Bridge& b) { submit(b.handle, R"({"type":"progress","attempt_id":"a1","message":"m"})"); },
       "stopped apply embedded SDK output: language runner emitted execution output before initialization"},
      {"result for a watch the runner never made",
       [](Bridge& b) {
         deliver(b.runtime, input::Assignment{assignment("a1")});
         // Attempt a1 and fence 4 match the assignment just delivered, which leaves watcher w9 as
         // the only mismatch.
         AgentFunctionCallResult r{"w9", "a1", 4, LiveCallTimedOut{}};
         deliver(b.runtime, input::CallResult{r});
       },
       "stopped apply embedded agent input: function-call result references unknown watcher w9"},
      {"runner dropped its input queue",
       [](Bridge& b) {
         // Only the receiving half goes; the output sender stays with the handle. This ends in a
         // stop message, unlike the release of the whole handle on an idle loop.
         b.handle.sdk_input_receiver.reset();
         deliver(b.runtime, input::Assignment{assignment("a1")});
       },
       "stopped language runner dropped its SDK input channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge b;
    c.provoke(b);
    EXPECT_EQ(next(b.inbox), c.stopped);
    // The task must have ended before the next delivery, otherwise the zero timeout there could
    // meet a queue that is still open.
    EXPECT_TRUE(run(b.runtime.runtime_task.wait_until(std::chrono::steady_clock::now() + 2s)));
    EXPECT_EQ(deliver(b.runtime, input::Cancel{"a1"}, 0s), "embedded runtime stopped");
  }
}

TEST(EmbeddedRuntime, ReleasedRunnerEndsAnIdleLoopQuietly) {
  Bridge b;
  // Assigning an empty handle drops both runner ends at once, the input receiver and the output
  // sender.
  b.handle = EmbeddedRuntimeHandle{};
  EXPECT_EQ(next(b.inbox), "closed");
  EXPECT_TRUE(run(b.runtime.runtime_task.wait_until(std::chrono::steady_clock::now() + 2s)));
  EXPECT_EQ(deliver(b.runtime, input::Cancel{"a1"}), "embedded runtime stopped");
  // Stopping a loop that already ended only says so.
  run(shutdown_embedded_runtime(std::move(b.runtime), 2s));
  EXPECT_EQ(warnings(),
            std::vector<std::string>{"WARN could not deliver graceful shutdown to embedded function runtime error=channel closed"});
}

TEST(EmbeddedRuntime, ARunnerThatStopsReadingFillsTheQueuesAndShutdownKeepsItsDeadline) {
  // With capacity 1 there is room for three assignments: a1 in the SDK queue, a2 held by the loop,
  // a3 in the input queue. The default two seconds let a2 and a3 wait until the loop has moved the
  // one before. Nobody reads the SDK queue, so no room can appear for a4 and a zero timeout is
  // enough.
  Bridge b(1);
  EXPECT_EQ(deliver(b.runtime, input::Assignment{assignment("a1")}), "queued");  // reaches the SDK queue
  EXPECT_EQ(deliver(b.runtime, input::Assignment{assignment("a2")}), "queued");  // the loop waits with it
  EXPECT_EQ(deliver(b.runtime, input::Assignment{assignment("a3")}), "queued");  // fills the input queue
  EXPECT_EQ(deliver(b.runtime, input::Assignment{assignment("a4")}, 0s), "embedded runtime input delivery timed out");
  const auto start = std::chrono::steady_clock::now();
  run(shutdown_embedded_runtime(std::move(b.runtime), 100ms));
  // A loose bound: it catches a shutdown that hangs, not one that overruns its 100 ms slightly.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const auto w = warnings();
  ASSERT_FALSE(w.empty());
  // Only the first warning is compared, so lines logged after it do not matter.
  EXPECT_EQ(w[0], "WARN embedded function runtime input queue did not drain before shutdown deadline");
  // The aborted loop lets go of its queues; the input it was holding may
  // still have slipped through as the abort landed, nothing after it.
  EXPECT_EQ(next(b.handle.sdk_input_receiver), "assignment a1");
  std::string after = next(b.handle.sdk_input_receiver);
  if (after == "assignment a2") after = next(b.handle.sdk_input_receiver);
  EXPECT_EQ(after, "closed");
}

/*
 * Lets a test drive a function agent step by step on its own thread and compare the outcome as
 * short strings. AgentHarness builds the agent, starts the embedded runtime on the agent's inbox
 * sender and keeps the runner's handle, so the test plays the runner. Messages go straight to the
 * agent's handler through run_task; events(), next_input() and logs() then show what came of them.
 * Agent time stands still until advance() is called, and deadlines are looked at by calling
 * enforce() after it.
 */
#pragma once
// A function agent with the real embedded runtime attached and the runner's
// ends kept by the test, a clock the test moves, and short descriptions of
// what the agent queued: events, runner inputs and log lines.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/function_agent.h"
#include "agent_log_capture.h"
#include "foundation/runtime/runtime.h"

namespace cloud::test_support {

using namespace std::chrono_literals;

// Drives the task to its end on the test's thread; a refusal or failure of the runtime itself is
// recorded as a test failure.
template <class T>
T run_task(rt::awaitable<T> task) {
  auto r = rt::block_on(std::move(task));
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}
inline void run_task(rt::awaitable<void> task) { EXPECT_TRUE(rt::block_on(std::move(task)).has_value()); }

// The attempt id and fence token follow the kind, so a progress event of attempt "a1" with fence 7
// and message "hi" reads "progress a1 7 hi". Tests compare these texts whole, so a change of form
// here breaks their expectations.
inline std::string describe_event(const agent::AgentEvent& e) {
  using namespace agent;
  const auto& p = e.payload;
  if (auto* v = std::get_if<event::Progress>(&p))
    return "progress " + v->attempt_id + " " + std::to_string(v->fence_token) + " " + v->message;
  if (auto* v = std::get_if<event::FunctionCall>(&p))
    return "function_call " + v->attempt_id + " " + std::to_string(v->fence_token) + " " + v->watcher_id + " seq " +
           std::to_string(v->history_sequence);
  if (auto* v = std::get_if<event::RequestState>(&p))
    return "request_state " + v->attempt_id + " " + std::to_string(v->fence_token) + " " + v->operation_id;
  if (auto* v = std::get_if<event::FunctionCallResultAck>(&p))
    return "call_result_ack " + v->attempt_id + " " + std::to_string(v->fence_token) + " " + v->watcher_id;
  if (auto* v = std::get_if<event::RequestStateResultAck>(&p))
    return "state_result_ack " + v->attempt_id + " " + std::to_string(v->fence_token) + " " + v->operation_id;
  // Every other kind has returned by now. std::get throws if a payload kind is added without a
  // branch above.
  const auto& r = std::get<event::Result>(p).result;
  // A failure message is put in quotes and a missing one reads null, so an empty message, '',
  // stays distinct from none.
  if (auto* f = std::get_if<AttemptFailed>(&r))
    return "failure " + f->attempt_id + " " + std::to_string(f->fence_token) + " " +
           std::string(failure_reason_name(f->reason)) + " " + (f->message ? "'" + *f->message + "'" : "null");
  const auto& s = std::get<AttemptSucceeded>(r);
  std::string form = std::holds_alternative<UploadedValueResult>(s.result)
                         ? "uploaded_value " + std::get<UploadedValueResult>(s.result).write_id
                         : std::holds_alternative<CallGraphResult>(s.result) ? "call_graph" : "value";
  return "success " + s.attempt_id + " " + std::to_string(s.fence_token) + " " + form;
}

inline std::string describe_input(const agent::SdkInput& in) {
  using namespace agent;
  if (auto* a = std::get_if<sdk_input::Assignment>(&in)) return "assignment " + a->assignment.attempt_id;
  if (auto* c = std::get_if<sdk_input::Cancel>(&in)) return "cancel " + c->attempt_id;
  if (std::holds_alternative<sdk_input::Shutdown>(in)) return "shutdown";
  if (auto* r = std::get_if<sdk_input::CallResult>(&in)) return "call_result " + r->function_call_id;
  return "request_state_result";
}

inline agent::AgentAssignment make_assignment(std::string id, std::uint64_t fence, std::uint64_t timeout_ms = 1000,
                                              std::uint64_t init_ms = 5000) {
  agent::AgentAssignment a;
  a.attempt_id = std::move(id);
  a.fence_token = fence;
  a.function = "f";
  a.timeout_ms = timeout_ms;
  a.initialization_timeout_ms = init_ms;
  return a;
}

// The agent's clock holds a pointer to this object, so a harness must stay where it was built; a
// copy's agent would still read the first one's time.
struct AgentHarness {
  explicit AgentHarness(std::uint64_t max_outbox = 64, std::uint64_t runtime_capacity = 16,
                        std::chrono::nanoseconds request_timeout = 2s)
      : agent(settings(max_outbox, request_timeout)) {
    agent.clock = [this] { return now; };
    auto [runtime, handle] = agent::start_embedded_runtime(runtime_capacity, agent.inbox_sender);
    agent.runtime = std::move(runtime);
    runner = std::move(handle);
    // The log capture is shared by the whole process, so lines from earlier tests are dropped
    // here, along with those logged while this agent was set up.
    AgentLogCapture::get().clear();
  }

  static agent::FunctionAgentConfig settings(std::uint64_t max_outbox, std::chrono::nanoseconds request_timeout) {
    agent::FunctionAgentConfig c;
    c.agent_id = "ag";
    c.incarnation = "inc";
    c.max_outbox_events = max_outbox;
    c.max_events_per_heartbeat = 1;
    c.request_timeout = request_timeout;
    c.shutdown_timeout = 2s;  // a graceful stop has time to finish even on a loaded machine
    return c;
  }

  void handle(agent::AgentRuntimeInput m) { run_task(agent::handle_runtime_message(agent, std::move(m))); }
  void output(agent::RuntimeOutput o) { handle(agent::inbox::RuntimeOutput{std::move(o)}); }
  void prepared(agent::AgentAssignment a) {
    // Id and fence are copied out first because the assignment is moved into the message. The
    // pending entry must carry the same pair and be in place before the message is handled, as it
    // would be for an assignment the agent had itself begun to prepare.
    const std::string id = a.attempt_id;
    const std::uint64_t fence = a.fence_token;
    agent.pending_assignments.emplace(id, fence);
    handle(agent::inbox::AssignmentPrepared{id, std::move(a), fence});
  }
  void enforce() { run_task(agent::enforce_agent_deadlines(agent)); }

  // Reads the outbox without removing anything, so repeated calls show the same events until the
  // agent changes them.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < agent.outbox.size(); ++i) out.push_back(describe_event(agent.outbox.at(i)));
    return out;
  }
  // The runner's next input within two seconds, "closed" or "nothing".
  std::string next_input() {
    std::vector<agent::Waitable*> sources{&runner.sdk_input_receiver};
    // Waits on the real steady clock, not on `now`, so advance() does not shorten it. "nothing"
    // thus costs the full two seconds.
    run_task(agent::wait_ready(std::move(sources), std::chrono::steady_clock::now() + 2s));
    std::optional<agent::SdkInput> v;
    // Takes the input off the queue, so successive calls walk through the inputs in order.
    switch (runner.sdk_input_receiver.try_receive(v)) {
      case agent::QueueReceiver<agent::SdkInput>::Polled::Value:
        return describe_input(*v);
      case agent::QueueReceiver<agent::SdkInput>::Polled::Closed:
        return "closed";
      default:
        return "nothing";
    }
  }
  std::vector<std::string> logs(std::string_view level) const {
    std::vector<std::string> out;
    // A prefix test with the space included: "warn" matches "warn x" but not "warning x".
    for (auto& l : AgentLogCapture::get().lines())
      if (l.rfind(std::string(level) + " ", 0) == 0) out.push_back(l);
    return out;
  }
  // The record's deadline in ms after `start`, -1 when absent, -2 with no record.
  long long deadline_of(const std::string& id) const {
    const auto it = agent.executions.find(id);
    if (it == agent.executions.end()) return -2;
    if (!it->second.deadline) return -1;
    // Whole milliseconds, cut and not rounded. With `start` as zero, a deadline set 1000 ms ahead
    // after advance(500ms) reads 1500.
    return std::chrono::duration_cast<std::chrono::milliseconds>(*it->second.deadline - start).count();
  }
  void advance(std::chrono::milliseconds d) { now += d; }

  // Members are initialised in this order, so `start` must come before `now`, which copies it, and
  // both before the agent whose clock reads `now`.
  const agent::Instant start = std::chrono::steady_clock::now();
  agent::Instant now = start;
  agent::FunctionAgent agent;
  agent::EmbeddedRuntimeHandle runner;
};

}  // namespace cloud::test_support

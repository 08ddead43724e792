// What a heartbeat answer does to the agent: the outbox trimmed, results and
// assignments handed on exactly once, the rest logged and skipped; and when
// the main loop may read its inbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/agent_heartbeat.h"
#include "agent/agent_main_loop.h"
#include "foundation/runtime/runtime.h"
#include "agent_log_capture.h"

namespace cloud::agent {
namespace {

// Starts each test with an empty log.
void fresh_log() { test_support::AgentLogCapture::get().clear(); }

// How often `message` was logged at WARN, whatever its fields.
long warned(std::string_view message) {
  const auto lines = test_support::AgentLogCapture::get().lines();
  const std::string prefix = "WARN " + std::string(message);
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.starts_with(prefix) && (l.size() == prefix.size() || l[prefix.size()] == ' ');
  });
}

FunctionAgentConfig settings(std::uint64_t outbox) {
  FunctionAgentConfig config;
  config.incarnation = "inc";
  config.max_outbox_events = outbox;
  config.max_events_per_heartbeat = 1;
  config.request_timeout = std::chrono::milliseconds(50);
  return config;
}

AgentAssignment assignment(std::string id, std::uint64_t fence_token) {
  AgentAssignment a;
  a.attempt_id = std::move(id);
  a.fence_token = fence_token;
  return a;
}

AgentFunctionCallResult call_result(std::string attempt, std::string watcher) {
  return AgentFunctionCallResult{std::move(watcher), std::move(attempt), 3, LiveCallTimedOut{}};
}

AgentRequestStateResult state_result(std::string attempt, std::string operation) {
  return AgentRequestStateResult{std::move(operation), std::move(attempt), 3, LiveStateSet{}};
}

// An attached runtime whose input queue the test reads itself.
QueueReceiver<RuntimeInput> attach_runtime(FunctionAgent& agent) {
  auto [tx, rx] = make_queue<RuntimeInput>(4);
  agent.runtime.emplace();
  agent.runtime->input_sender = std::move(tx);
  return std::move(rx);
}

// Attempt "a" (fence 3) running, the runtime attached, the log empty.
struct RunningAgent {
  explicit RunningAgent(std::uint64_t outbox) : agent(settings(outbox)), inputs(attach_runtime(agent)) {
    fresh_log();
    agent.executions.emplace("a", ExecutionRecord{assignment("a", 3), {}, false, false});
  }
  FunctionAgent agent;
  QueueReceiver<RuntimeInput> inputs;
};

// `slots`: the new attempts the request offered to take.
void apply(FunctionAgent& agent, AgentHeartbeatResponse answer, std::uint32_t slots = 0) {
  ASSERT_TRUE(rt::block_on(apply_heartbeat_response(agent, std::move(answer), slots)).has_value());
}

TEST(HeartbeatAnswer, EachResultAndAssignmentGoesOnOnce) {
  RunningAgent running(16);
  FunctionAgent& agent = running.agent;
  push_agent_event(agent, event::Progress{"a", 3, "old"});
  push_agent_event(agent, event::FunctionCallResultAck{"a", 3, "w-acked"});
  push_agent_event(agent, event::RequestStateResultAck{"a", 3, "op-acked"});
  ASSERT_TRUE(agent.outbox.heartbeat_body(0, {}, agent.outbox.size()));

  AgentHeartbeatResponse answer;
  answer.acknowledged_event_sequence = 1;
  answer.function_call_results = {call_result("a", "w-acked"), call_result("a", "w1"), call_result("a", "w1"),
                                  call_result("gone", "w2")};
  answer.request_state_results = {state_result("a", "op-acked"), state_result("a", "op1"), state_result("a", "op1"),
                                  state_result("gone", "op2")};
  answer.assignments = {assignment("a", 3), assignment("b", 5), assignment("b", 6)};
  apply(agent, std::move(answer), 1);  // repeats take no slot

  // The acknowledged front is gone; one new acknowledgement for op1.
  ASSERT_EQ(agent.outbox.size(), 3u);
  EXPECT_EQ(agent.outbox.at(0).sequence, 2u);
  const auto* ack = std::get_if<event::RequestStateResultAck>(&agent.outbox.at(2).payload);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->operation_id, "op1");
  EXPECT_EQ(ack->fence_token, 3u);

  // One delivery task for w1, one preparation for b.
  EXPECT_EQ(agent.inflight_call_results, (std::set<std::pair<std::string, std::string>>{{"a", "w1"}}));
  EXPECT_EQ(agent.pending_assignments, (std::map<std::string, std::uint64_t>{{"b", 5}}));
  EXPECT_EQ(agent.io_tasks.size(), 2u);

  // Exactly op1 reached the runtime.
  std::optional<RuntimeInput> delivered;
  ASSERT_EQ(running.inputs.try_receive(delivered), QueueReceiver<RuntimeInput>::Polled::Value);
  EXPECT_EQ(std::get<input::RequestStateResult>(*delivered).result.operation_id, "op1");
  EXPECT_EQ(running.inputs.try_receive(delivered), QueueReceiver<RuntimeInput>::Polled::Empty);

  const auto active = active_attempts(agent);
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].attempt_id, "a");
  EXPECT_EQ(active[1].attempt_id, "b");
  EXPECT_EQ(active[1].fence_token, 5u);

  EXPECT_EQ(warned("cannot deliver function-call result without an active attempt"), 1);
  EXPECT_EQ(warned("cannot deliver request-state result without an active attempt"), 1);
  EXPECT_EQ(warned("Function Service offered more assignments than available slots"), 0);
  EXPECT_FALSE(agent.fatal_error);
}

// An answer holding more than the request offered: what the slots allow is
// taken in the answer's order, the rest refused with one WARN naming the
// counts, and the inbox stays open whatever the service sent.
TEST(HeartbeatAnswer, AssignmentsBeyondTheOfferedSlotsAreRefused) {
  struct Case {
    const char* name;
    std::uint32_t slots;
    std::vector<std::string> offered;
    std::vector<std::string> taken;
    const char* warning;  // its fields, or null for none
  };
  std::vector<std::string> many;
  for (int i = 0; i < 400; ++i) many.push_back("o" + std::to_string(1000 + i));
  const Case cases[] = {
      {"within the slots", 3, {"b", "c"}, {"b", "c"}, nullptr},
      {"exactly the slots", 2, {"b", "c"}, {"b", "c"}, nullptr},
      {"repeats take no slot", 1, {"a", "b", "b"}, {"b"}, nullptr},
      {"one too many", 2, {"d", "c", "b"}, {"c", "d"}, "assignments=3 available_slots=2 refused=1"},
      {"no slots offered", 0, {"b"}, {}, "assignments=1 available_slots=0 refused=1"},
      {"beyond the whole outbox", 3, many, {"o1000", "o1001", "o1002"},
       "assignments=400 available_slots=3 refused=397"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningAgent running(300);
    FunctionAgent& agent = running.agent;
    agent.max_concurrency = 4;
    AgentHeartbeatResponse answer;
    for (const auto& id : c.offered) answer.assignments.push_back(assignment(id, 9));
    apply(agent, std::move(answer), c.slots);

    std::vector<std::string> pending;
    for (const auto& [id, fence_token] : agent.pending_assignments) pending.push_back(id);
    EXPECT_EQ(pending, c.taken);
    EXPECT_EQ(agent.io_tasks.size(), c.taken.size());
    EXPECT_TRUE(inbox_admits(agent));
    std::vector<std::string> warnings;
    for (const auto& line : test_support::AgentLogCapture::get().lines())
      if (line.starts_with("WARN ")) warnings.push_back(line);
    if (c.warning) {
      EXPECT_EQ(warnings, std::vector<std::string>{std::string("WARN Function Service offered more assignments than "
                                                               "available slots ") + c.warning});
    } else {
      EXPECT_TRUE(warnings.empty());
    }
    agent.io_tasks.cancel_all();
  }
}

// Distinct results for a live attempt, more than the reserve can hold: the
// ones beyond it are left to the replay, so their own reports can still be
// taken from the inbox.
TEST(HeartbeatAnswer, CallResultsBeyondTheReserveWaitForTheReplay) {
  RunningAgent running(8);
  FunctionAgent& agent = running.agent;
  push_agent_event(agent, event::Progress{"a", 3, "p"});
  AgentHeartbeatResponse answer;
  for (int i = 0; i < 12; ++i) answer.function_call_results.push_back(call_result("a", "w" + std::to_string(10 + i)));
  apply(agent, std::move(answer));
  // One event and one execution leave room for six deliveries.
  EXPECT_EQ(agent.inflight_call_results.size(), 6u);
  EXPECT_TRUE(agent.inflight_call_results.contains({"a", "w15"}));
  EXPECT_FALSE(agent.inflight_call_results.contains({"a", "w16"}));
  EXPECT_TRUE(inbox_admits(agent));
  EXPECT_TRUE(test_support::AgentLogCapture::get().lines().empty());
  agent.io_tasks.cancel_all();
}

TEST(HeartbeatAnswer, FullOutboxOrNoRuntimeLeavesResultsToTheReplay) {
  RunningAgent running(2);
  FunctionAgent& agent = running.agent;
  push_agent_event(agent, event::Progress{"a", 3, "1"});
  push_agent_event(agent, event::Progress{"a", 3, "2"});
  ASSERT_TRUE(agent.outbox.heartbeat_body(0, {}, agent.outbox.size()));
  AgentHeartbeatResponse answer;
  answer.function_call_results = {call_result("a", "w1")};
  answer.request_state_results = {state_result("a", "op1")};
  apply(agent, answer);
  EXPECT_TRUE(agent.inflight_call_results.empty());
  EXPECT_TRUE(agent.io_tasks.empty());
  std::optional<RuntimeInput> delivered;
  EXPECT_EQ(running.inputs.try_receive(delivered), QueueReceiver<RuntimeInput>::Polled::Empty);
  EXPECT_FALSE(agent.fatal_error);
  EXPECT_TRUE(test_support::AgentLogCapture::get().lines().empty());

  // Room again, but the runtime is gone: logged, not delivered, not acknowledged.
  answer.acknowledged_event_sequence = 2;
  answer.function_call_results.clear();
  agent.runtime.reset();
  apply(agent, answer);
  EXPECT_EQ(agent.outbox.size(), 0u);
  EXPECT_EQ(warned("cannot deliver request-state result without a function runtime"), 1);
}

TEST(HeartbeatAnswer, FailedDeliveryIsLoggedAndNotAcknowledged) {
  RunningAgent running(16);
  FunctionAgent& agent = running.agent;
  running.inputs.reset();  // the runtime loop has ended
  AgentHeartbeatResponse answer;
  answer.request_state_results = {state_result("a", "op1")};
  apply(agent, std::move(answer));
  EXPECT_EQ(agent.outbox.size(), 0u);
  EXPECT_EQ(warned("failed to deliver request-state result; result will be replayed"), 1);
}

TEST(InboxAdmission, TheReserveCountsEveryOutstandingEvent) {
  FunctionAgent agent(settings(10));
  // Nothing outstanding still counts as one.
  EXPECT_TRUE(inbox_admits(agent));
  for (int i = 0; i < 6; ++i) push_agent_event(agent, event::Progress{"a", 3, "p"});
  for (const char* id : {"x", "y", "z"}) agent.executions.emplace(id, ExecutionRecord{assignment(id, 1), {}, false, false});
  agent.pending_assignments.emplace("p", 1);
  EXPECT_TRUE(inbox_admits(agent));  // 10 of 10
  agent.inflight_call_results.emplace("x", "w");
  EXPECT_FALSE(inbox_admits(agent));
  ASSERT_TRUE(agent.outbox.heartbeat_body(0, {}, 1));
  agent.outbox.acknowledge(1);
  EXPECT_TRUE(inbox_admits(agent));

  FunctionAgent tiny(settings(1));
  EXPECT_TRUE(inbox_admits(tiny));
  tiny.pending_assignments.emplace("p", 1);
  EXPECT_TRUE(inbox_admits(tiny));
  tiny.pending_assignments.emplace("q", 1);
  EXPECT_FALSE(inbox_admits(tiny));
}

}  // namespace
}  // namespace cloud::agent

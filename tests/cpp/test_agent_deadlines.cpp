/*
 * Runs the agent's deadline step through AgentHarness, and abandon_function_runtime directly. A
 * test places records, fills the outbox, moves the harness's time with advance, calls enforce, and
 * then reads the events, the runtime's inputs and the warnings. Free room in the outbox governs
 * both outcomes: expired executions fail one by one as far as room allows, while a lost runtime is
 * given up only once a failure for every record fits.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent_harness.h"

using namespace cloud::agent;
using namespace cloud::test_support;
using namespace std::chrono_literals;
using V = std::vector<std::string>;

namespace {

// A record with its deadline `ms` after the harness's start (none when negative).
void add_record(AgentHarness& h, std::string id, std::uint64_t fence, long long ms) {
  // The id is read here, before the insertion below moves it. The record goes straight into the
  // table, so the runtime is never handed this assignment.
  ExecutionRecord r{make_assignment(id, fence), std::nullopt, false, false};
  if (ms >= 0) r.deadline = h.start + std::chrono::milliseconds(ms);
  h.agent.executions.insert_or_assign(std::move(id), std::move(r));
}

void fill_outbox(AgentHarness& h, std::size_t n) {
  // Each filler takes one place in the outbox, and failures() leaves it out because its text has
  // another prefix.
  for (std::size_t i = 0; i < n; ++i) push_agent_event(h.agent, event::Progress{"x", 0, "filler"});
}

// A task that stays alive far longer than any test here; whoever spawns it has to abort it.
cloud::rt::awaitable<void> idle() { co_await cloud::rt::sleep(std::chrono::hours(1)); }

V failures(const AgentHarness& h) {
  V out;
  for (auto& e : h.events())
    if (e.rfind("failure ", 0) == 0) out.push_back(e);
  return out;
}

}  // namespace

TEST(AgentDeadlines, ExpiredExecutionsFailWithinTheFreeRoom) {
  AgentHarness h(8);
  // Once initialized, the runtime is no longer held to its initialization deadline, so only the
  // executions' own deadlines act here.
  h.agent.runtime->initialized = true;
  add_record(h, "a1", 1, 100);  // due exactly now: the test is inclusive
  add_record(h, "a2", 2, 101);
  add_record(h, "a3", 3, -1);   // no deadline never expires
  add_record(h, "a4", 4, 50);
  add_record(h, "a5", 5, 20);
  add_record(h, "a6", 6, 30);
  fill_outbox(h, 6);  // free room 2
  h.advance(100ms);
  h.enforce();
  // Four records are due at 100 ms: a1, a4, a5 and a6. The two free places go to them in id order,
  // not by deadline, so a5 waits although it was due first, at 20 ms.
  EXPECT_EQ(failures(h), (V{"failure a1 1 function_timeout 'function execution timed out'",
                            "failure a4 4 function_timeout 'function execution timed out'"}));
  EXPECT_EQ(h.agent.executions.size(), 4u);
  // Full now: nothing this tick.
  h.enforce();
  EXPECT_EQ(h.agent.executions.size(), 4u);
  // A heartbeat body over the whole outbox, then the acknowledgement of what it carried, empties
  // the outbox. The next step finds room for the two that were left over.
  ASSERT_TRUE(h.agent.outbox.heartbeat_body(0, {}, h.agent.outbox.size()));
  h.agent.outbox.acknowledge(h.agent.outbox.carried());
  h.enforce();
  EXPECT_EQ(failures(h), (V{"failure a5 5 function_timeout 'function execution timed out'",
                            "failure a6 6 function_timeout 'function execution timed out'"}));
  EXPECT_EQ(h.agent.executions.size(), 2u);
  EXPECT_TRUE(h.agent.executions.contains("a2") && h.agent.executions.contains("a3"));
  EXPECT_TRUE(h.agent.runtime);
  EXPECT_EQ(h.logs("WARN"), V{});
}

TEST(AgentDeadlines, AnExpiredAttemptIsCancelledInTheRuntimeAndFailedEvenWhenTheCancelCannotGo) {
  AgentHarness h;
  h.prepared(make_assignment("a1", 7, 1000));
  h.output(output::Initialized{});
  // Takes the assignment off the input queue, so that the cancel is what the next read finds.
  EXPECT_EQ(h.next_input(), "assignment a1");
  h.advance(1000ms);
  h.enforce();
  EXPECT_EQ(h.next_input(), "cancel a1");
  EXPECT_EQ(failures(h), V{"failure a1 7 function_timeout 'function execution timed out'"});

  // The loop gone: the cancel fails, the attempt is still failed.
  AgentHarness g;
  g.agent.runtime->initialized = true;
  // Dropping the runner's handle ends the loop. The wait below runs on the real clock, because the
  // task ends in real time and not in the harness's.
  g.runner = EmbeddedRuntimeHandle{};
  run_task(g.agent.runtime->runtime_task.wait_until(std::chrono::steady_clock::now() + 2s));
  // A deadline 0 ms after the start is due at once, so no advance is needed.
  add_record(g, "b1", 3, 0);
  // Checked directly: the deadline step itself would see the ended task first.
  g.agent.runtime->runtime_task = TaskHandle::spawn(idle());
  g.enforce();
  EXPECT_EQ(failures(g), V{"failure b1 3 function_timeout 'function execution timed out'"});
  EXPECT_EQ(g.logs("WARN"), V{"WARN cancel timed-out function execution error=embedded runtime stopped attempt_id=b1"});
  g.agent.runtime->runtime_task.abort();
}

TEST(AgentDeadlines, RuntimeFailuresAbandonItOnceEveryFailureFits) {
  struct Case {
    std::string name;
    bool initialized;
    bool init_deadline_passed;
    bool task_ended;
    std::string failure;  // "" when the runtime stays
  };
  // The second row has both faults and must report the initialization time-out. The fourth has the
  // deadline passed too, but an initialized runtime ignores it.
  const std::vector<Case> cases = {
      {"initialization timed out", false, true, false, "function_timeout 'function runtime initialization timed out'"},
      {"initialization check comes first", false, true, true, "function_timeout 'function runtime initialization timed out'"},
      {"task ended after initialization", true, false, true, "runtime_lost 'embedded function runtime stopped'"},
      {"an initialized runtime keeps a stale deadline", true, true, false, ""},
      {"nothing wrong", false, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHarness h(5);
    h.agent.runtime->initialized = c.initialized;
    h.agent.runtime->initialization_deadline = h.start + 100ms;
    if (c.task_ended) {
      h.runner = EmbeddedRuntimeHandle{};
      ASSERT_TRUE(run_task(h.agent.runtime->runtime_task.wait_until(std::chrono::steady_clock::now() + 2s)));
    }
    add_record(h, "a1", 1, -1);
    add_record(h, "a2", 2, -1);
    add_record(h, "a3", 3, -1);
    fill_outbox(h, 3);  // free room 2 < 3 records
    // The deadline lies at 100 ms and is inclusive, so 99 ms is the last moment at which it has
    // not passed.
    h.advance(c.init_deadline_passed ? 100ms : 99ms);
    h.enforce();
    // Three failures don't fit in two places, so nothing happens at all: no record is failed in
    // part of the room, and the runtime is kept for a later step.
    EXPECT_TRUE(h.agent.runtime);
    EXPECT_EQ(h.agent.executions.size(), 3u);
    ASSERT_TRUE(h.agent.outbox.heartbeat_body(0, {}, h.agent.outbox.size()));
    h.agent.outbox.acknowledge(h.agent.outbox.carried());
    // No time passes between the two steps, so the emptied outbox is the only thing that can
    // change the outcome.
    h.advance(0ms);
    h.enforce();
    if (c.failure.empty()) {
      EXPECT_TRUE(h.agent.runtime);
      EXPECT_EQ(failures(h), V{});
      continue;
    }
    EXPECT_FALSE(h.agent.runtime);
    EXPECT_TRUE(h.agent.executions.empty());
    // Every record fails with the same reason and message, but under its own id and fence.
    EXPECT_EQ(failures(h), (V{"failure a1 1 " + c.failure, "failure a2 2 " + c.failure, "failure a3 3 " + c.failure}));
    // Without a runtime later ticks do nothing.
    h.enforce();
    EXPECT_EQ(h.events().size(), 3u);
  }
}

TEST(AgentDeadlines, ARuntimeWithoutAttemptsIsLetGoEvenWithAFullOutbox) {
  AgentHarness h(3);
  // Due at once. With no records there are no failures to store, so even zero free places are
  // enough.
  h.agent.runtime->initialization_deadline = h.start;
  fill_outbox(h, 3);
  h.enforce();
  EXPECT_FALSE(h.agent.runtime);
  EXPECT_EQ(h.events().size(), 3u);
  EXPECT_FALSE(h.agent.fatal_error);
  // The runtime is still told to stop; letting go of it doesn't skip the shutdown.
  EXPECT_EQ(h.next_input(), "shutdown");
}

TEST(AgentDeadlines, AbandonmentFailsEveryHeldAttemptAndLeavesPendingWorkAlone) {
  AgentHarness h;
  h.prepared(make_assignment("a1", 1));
  h.prepared(make_assignment("a2", 2));
  // A pending assignment is not yet an execution record, so p1 gets no failure event and stays in
  // its table.
  h.agent.pending_assignments.emplace("p1", 9);
  h.agent.inflight_call_results.insert({"a1", "w1"});
  run_task(abandon_function_runtime(h.agent, FunctionFailureReason::AgentLost, "gone"));
  EXPECT_FALSE(h.agent.runtime);
  EXPECT_EQ(h.events(), (V{"failure a1 1 agent_lost 'gone'", "failure a2 2 agent_lost 'gone'"}));
  EXPECT_EQ(h.agent.pending_assignments.size(), 1u);
  EXPECT_EQ(h.agent.inflight_call_results.size(), 1u);
  // Inputs come out in the order they were queued: both assignments from before the abandonment,
  // then the shutdown, then the end of the queue.
  EXPECT_EQ(h.next_input(), "assignment a1");
  EXPECT_EQ(h.next_input(), "assignment a2");
  EXPECT_EQ(h.next_input(), "shutdown");
  EXPECT_EQ(h.next_input(), "closed");
  EXPECT_EQ(h.logs("WARN"), V{});
  // Twice is harmless: nothing is left to fail.
  run_task(abandon_function_runtime(h.agent, FunctionFailureReason::AgentLost, "again"));
  // Still the two events from the first call; the text "again" reaches none.
  EXPECT_EQ(h.events().size(), 2u);
}

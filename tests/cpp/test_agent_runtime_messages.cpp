/*
 * Drives an agent through a test harness with the messages a function runtime and its helper tasks
 * send it, then checks the attempt records, the queued events, the log lines and what the runner
 * was given. prepared() brings in an assignment, output() plays a runtime message, handle() any
 * inbox message, and advance() moves the harness clock, so deadlines are exact numbers. events()
 * keeps growing within one harness, so a later check sees the earlier events too. deadline_of
 * gives milliseconds from the start, -1 while an attempt's clock stands still and -2 once the
 * attempt has finished.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "agent/agent_heartbeat.h"
#include "agent_harness.h"

using namespace cloud::agent;
using namespace cloud::test_support;
using namespace std::chrono_literals;
using V = std::vector<std::string>;

namespace {

// An initialized runtime holding attempt a1 (fence 7, time-out 1000 ms).
struct Running : AgentHarness {
  // Initialization comes at clock 0, so a1 is due at 1000. Taking the assignment off the runner's
  // queue and clearing the shared log capture leaves each test with only the input and log lines
  // it causes itself.
  Running() {
    prepared(make_assignment("a1", 7));
    output(output::Initialized{});
    EXPECT_EQ(next_input(), "assignment a1");
    AgentLogCapture::get().clear();
  }
};

// The content does not show in the expected events, which name only the attempt, the fence and the
// kind or watcher.
GraphUpdates graph() { return GraphUpdates{{}, "c1"}; }

}  // namespace

TEST(RuntimeMessages, TimeoutsStartOnlyOnceTheRuntimeIsInitialized) {
  AgentHarness h;
  // The last two numbers are the attempt's own time-out and the time allowed for initialization,
  // both in milliseconds.
  h.prepared(make_assignment("a1", 7, 1000, 5000));
  ASSERT_TRUE(h.agent.runtime->initialization_deadline);
  EXPECT_EQ(*h.agent.runtime->initialization_deadline, h.start + 5000ms);
  // The record exists already, but its 1000 ms do not run while the runtime is still starting.
  EXPECT_EQ(h.deadline_of("a1"), -1);
  EXPECT_TRUE(h.agent.pending_assignments.empty());
  h.advance(10ms);
  // Only the first assignment before initialization sets the deadline.
  h.prepared(make_assignment("a2", 8, 3000, 9000));
  // a2 arrives at 10 ms with an allowance of 9000; had it replaced the deadline, this would read
  // 9010.
  EXPECT_EQ(*h.agent.runtime->initialization_deadline, h.start + 5000ms);
  EXPECT_EQ(h.next_input(), "assignment a1");
  EXPECT_EQ(h.next_input(), "assignment a2");

  h.advance(90ms);
  h.output(output::Initialized{});
  EXPECT_TRUE(h.agent.runtime->initialized);
  EXPECT_FALSE(h.agent.runtime->initialization_deadline);
  // Initialized arrives at 10 + 90 = 100 ms and starts both clocks: 100 + 1000 for a1 and 100 +
  // 3000 for a2.
  EXPECT_EQ(h.deadline_of("a1"), 1100);
  EXPECT_EQ(h.deadline_of("a2"), 3100);

  h.advance(50ms);
  h.output(output::Initialized{});  // repeated: nothing moves
  EXPECT_EQ(h.deadline_of("a1"), 1100);
  h.prepared(make_assignment("a3", 9, 2000));
  // The runtime is initialized by now, so a3 starts on acceptance: 150 + 2000 = 2150.
  EXPECT_EQ(h.deadline_of("a3"), 2150);
  EXPECT_EQ(h.logs("INFO"), (V{"INFO accepted assignment into function runtime attempt_id=a1 function=f",
                               "INFO accepted assignment into function runtime attempt_id=a2 function=f",
                               "INFO persistent function runtime initialized",
                               "INFO accepted assignment into function runtime attempt_id=a3 function=f"}));
  EXPECT_EQ(h.logs("WARN"), V{"WARN function runtime repeated its initialized message"});
  EXPECT_EQ(h.events(), V{});
}

// In the table a deadline of 1000 means the steps left a1's clock alone, -1 that it is paused and
// -2 that the attempt is finished.
TEST(RuntimeMessages, EachOutputKindMovesTheRecordAndQueuesItsEvent) {
  struct Case {
    std::string name;
    std::function<void(Running&)> steps;
    V events;
    long long deadline;  // of a1 after the steps, as deadline_of gives it
    // Empty by default, so a case that names no warnings also checks that none was logged.
    V warnings = {};
  };
  const std::vector<Case> cases = {
      {"suspend pauses", [](Running& h) { h.output(output::Suspend{"a1"}); }, {}, -1},
      {"resume restarts the whole time-out",
       [](Running& h) {
         // Suspended at 0 and resumed at 50 ms: the deadline becomes 50 + 1000 = 1050, so the time
         // spent suspended does not count against the attempt.
         h.output(output::Suspend{"a1"});
         h.advance(50ms);
         h.output(output::Resume{"a1"});
       },
       {},
       1050},
      {"progress re-arms",
       [](Running& h) {
         // Progress at 30 ms moves the deadline from 1000 to 30 + 1000.
         h.advance(30ms);
         h.output(output::Progress{"a1", "half"});
       },
       {"progress a1 7 half"},
       1030},
      {"progress while suspended keeps the pause",
       [](Running& h) {
         // The progress event still goes out, but the clock must stay paused; re-arming it would
         // give 1030 instead of -1.
         h.output(output::Suspend{"a1"});
         h.advance(30ms);
         h.output(output::Progress{"a1", "still"});
       },
       {"progress a1 7 still"},
       -1},
      {"function call", [](Running& h) { h.output(output::FunctionCall{"a1", "w1", graph(), 3, 500}); },
       {"function_call a1 7 w1 seq 3"}, 1000},
      {"request state", [](Running& h) { h.output(output::RequestState{"a1", "o1", StateGet{}, 4}); },
       {"request_state a1 7 o1"}, 1000},
      {"call graph completes", [](Running& h) { h.output(output::Success{"a1", CallGraphResult{graph()}}); },
       {"success a1 7 call_graph"}, -2},
      {"an uploaded value is the agent's own",
       [](Running& h) { h.output(output::Success{"a1", UploadedValueResult{"w", "", "t"}}); },
       {"failure a1 7 runtime_lost 'function runtime emitted a service-only uploaded value'"}, -2},
      {"failure with a message",
       [](Running& h) { h.output(output::Failure{"a1", FunctionFailureReason::FunctionError, "bad"}); },
       {"failure a1 7 function_error 'bad'"}, -2},
      {"failure without a message",
       [](Running& h) { h.output(output::Failure{"a1", FunctionFailureReason::OutOfMemory, std::nullopt}); },
       {"failure a1 7 out_of_memory null"}, -2},
      {"outputs of unknown attempts are dropped",
       [](Running& h) {
         // None of these may queue an event, log a warning or touch a1, which keeps its deadline
         // of 1000.
         h.output(output::Progress{"zz", "m"});
         h.output(output::Failure{"zz", FunctionFailureReason::FunctionError, "x"});
         h.output(output::FunctionCall{"zz", "w", graph(), 1, std::nullopt});
         h.output(output::Success{"zz", ValueResult{"", "", "t"}});
       },
       {}, 1000},
      {"an upload's result is reported once",
       [](Running& h) {
         // The first report finishes the attempt, so the second, whose string outcome means a
         // failed upload, must not add a failure after the success.
         h.handle(inbox::OutputUploaded{"a1", AgentResultValue(UploadedValueResult{"w9", "", "t"})});
         h.handle(inbox::OutputUploaded{"a1", std::string("late")});
       },
       {"success a1 7 uploaded_value w9"}, -2},
      {"a failed upload fails the attempt",
       [](Running& h) { h.handle(inbox::OutputUploaded{"a1", std::string("persist function output: x")}); },
       {"failure a1 7 internal_error 'persist function output: x'"}, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Running h;
    c.steps(h);
    EXPECT_EQ(h.events(), c.events);
    EXPECT_EQ(h.deadline_of("a1"), c.deadline);
    EXPECT_EQ(h.logs("WARN"), c.warnings);
    // Even the cases that fail a1 keep the runtime attached: such a failure costs one attempt, not
    // the others that share the runtime.
    EXPECT_TRUE(h.agent.runtime);
  }
}

// A value does not finish the attempt at once. An I/O task uploads it and reports through the
// inbox, and only handling that report queues the final event.
TEST(RuntimeMessages, ACompletedValueIsUploadedOnceWhileItsTimeoutIsPaused) {
  Running h;
  // Nothing listens there: the upload fails, and reports so.
  h.agent.function_service_client.base = *cloud::url::Url::parse("http://127.0.0.1:1");
  h.output(output::Success{"a1", ValueResult{"aGVsbG8=", "", "text/plain"}});
  // A reference into the map, so it must not be used after the upload report is handled below,
  // which finishes the attempt.
  const auto& record = h.agent.executions.at("a1");
  EXPECT_TRUE(record.timeout_paused);
  EXPECT_TRUE(record.output_pending);
  EXPECT_EQ(h.deadline_of("a1"), -1);
  EXPECT_EQ(h.agent.io_tasks.size(), 1u);
  // Resumed meanwhile: the deadline runs again, the upload goes on, and a
  // further value is still refused.
  h.advance(20ms);
  h.output(output::Resume{"a1"});
  EXPECT_EQ(h.deadline_of("a1"), 1020);
  h.output(output::Success{"a1", ValueResult{"aGVsbG8=", "", "text/plain"}});
  // Resume has already ended the pause, so the refusal of the second value cannot rest on
  // timeout_paused; the pending upload has to be remembered apart from it.
  EXPECT_EQ(h.agent.io_tasks.size(), 1u);
  EXPECT_EQ(h.logs("WARN"), V{"WARN function runtime repeated a completed value attempt_id=a1"});

  // Waits for the upload task to report, then the test passes the message to handle() itself.
  auto report = run_task(h.agent.inbox_receiver.receive());
  ASSERT_TRUE(report);
  auto* uploaded = std::get_if<inbox::OutputUploaded>(&*report);
  ASSERT_NE(uploaded, nullptr);
  ASSERT_TRUE(std::holds_alternative<std::string>(uploaded->outcome));
  // rfind from position 0 tests for a prefix only, since the rest of the text comes from the
  // failed connection and may differ between systems.
  EXPECT_EQ(std::get<std::string>(uploaded->outcome).rfind("persist function output: ", 0), 0u);
  h.handle(std::move(*report));
  ASSERT_EQ(h.events().size(), 1u);
  EXPECT_EQ(h.events()[0].rfind("failure a1 7 internal_error 'persist function output: ", 0), 0u);
  EXPECT_EQ(h.deadline_of("a1"), -2);
}

// One early message from a1 also fails a2, because the runtime as a whole is given up and both
// attempts were in it.
TEST(RuntimeMessages, OutputBeforeInitializationAbandonsTheRuntime) {
  AgentHarness h;
  h.prepared(make_assignment("a1", 7));
  h.prepared(make_assignment("a2", 8));
  h.output(output::Progress{"a1", "early"});
  EXPECT_FALSE(h.agent.runtime);
  EXPECT_TRUE(h.agent.executions.empty());
  EXPECT_EQ(h.events(), (V{"failure a1 7 runtime_lost 'function runtime emitted output before initialization completed'",
                           "failure a2 8 runtime_lost 'function runtime emitted output before initialization completed'"}));
  // The runner was told to stop after what it already had.
  EXPECT_EQ(h.next_input(), "assignment a1");
  EXPECT_EQ(h.next_input(), "assignment a2");
  EXPECT_EQ(h.next_input(), "shutdown");
  EXPECT_EQ(h.next_input(), "closed");
}

TEST(RuntimeMessages, WithoutARuntimeNothingIsAcceptedAndEveryAttemptIsReported) {
  Running h;
  // The text given here becomes the failure message of the attempt that was running.
  h.handle(inbox::RuntimeStopped{"apply embedded SDK output: boom"});
  EXPECT_FALSE(h.agent.runtime);
  EXPECT_EQ(h.events(), V{"failure a1 7 runtime_lost 'apply embedded SDK output: boom'"});
  // Late outputs of the old runtime change nothing.
  h.output(output::Initialized{});
  h.output(output::Progress{"a1", "late"});
  EXPECT_EQ(h.events().size(), 1u);
  // A preparation that ends after the runtime is gone is answered at once with its own fence 11,
  // instead of leaving a record that nothing would run.
  h.prepared(make_assignment("a2", 11));
  EXPECT_EQ(h.events().back(), "failure a2 11 runtime_lost 'no function runtime attached'");
  EXPECT_TRUE(h.agent.executions.empty());
  EXPECT_TRUE(h.agent.pending_assignments.empty());
}

TEST(RuntimeMessages, APreparationFailureIsReportedWithItsOwnReason) {
  AgentHarness h;
  // The pending entry is put in by hand with fence 5, the same fence that the failure message
  // below carries.
  h.agent.pending_assignments.emplace("a1", 5);
  h.handle(inbox::AssignmentPrepared{"a1", PreparationFailure{"no secret", FunctionFailureReason::CredentialUnavailable}, 5});
  EXPECT_EQ(h.events(), V{"failure a1 5 credential_unavailable 'no secret'"});
  EXPECT_EQ(h.logs("WARN"), V{"WARN failed to prepare function assignment attempt_id=a1 message=no secret"});
  EXPECT_TRUE(h.agent.pending_assignments.empty());
  EXPECT_TRUE(h.agent.executions.empty());
  // A failed preparation concerns one attempt, so the runtime stays for others.
  EXPECT_TRUE(h.agent.runtime);
}

TEST(RuntimeMessages, AFailedAssignmentDeliveryFailsEveryAttemptThenItsOwn) {
  // One message per queue and a runner that never reads.
  AgentHarness h(64, 1, 1500ms);
  h.agent.config.shutdown_timeout = 100ms;  // the stop cannot be queued either
  h.prepared(make_assignment("a1", 1));
  h.output(output::Initialized{});
  h.prepared(make_assignment("a2", 2));
  h.prepared(make_assignment("a3", 3));
  ASSERT_EQ(h.agent.executions.size(), 3u);
  // The fourth delivery finds no room and runs into its time-out, which drops the runtime together
  // with the three attempts it held.
  h.prepared(make_assignment("a4", 4));
  EXPECT_FALSE(h.agent.runtime);
  const std::string why = "'write assignment to persistent function runtime: embedded runtime input delivery timed out'";
  // The recorded attempts come first, their message prefixed with what was being done; a4, whose
  // delivery failed, comes last with the bare error.
  EXPECT_EQ(h.events(), (V{"failure a1 1 runtime_lost " + why, "failure a2 2 runtime_lost " + why,
                           "failure a3 3 runtime_lost " + why,
                           "failure a4 4 runtime_lost 'embedded runtime input delivery timed out'"}));
  EXPECT_EQ(h.logs("ERROR"),
            V{"ERROR failed to start assigned function runtime error=embedded runtime input delivery timed out attempt_id=a4"});
}

TEST(RuntimeMessages, AnAssignmentPastTheInitializationDeadlineStillGoesIntoRoom) {
  AgentHarness h;
  h.prepared(make_assignment("a1", 1, 1000, 100));
  // The clock is now 400 ms past the initialization deadline, but enforce() has not run. Delivery
  // depends on room in the queue and must not fail on that deadline by itself.
  h.advance(500ms);
  h.prepared(make_assignment("a2", 2));
  EXPECT_EQ(h.agent.executions.size(), 2u);
  EXPECT_TRUE(h.agent.runtime);
  EXPECT_EQ(h.events(), V{});
}

TEST(RuntimeMessages, CallResultsAreAcknowledgedOnlyOnceQueued) {
  struct Case {
    std::string name;
    std::function<void(Running&)> arrange;
    // A string stands for a result that could not be materialized.
    std::variant<AgentFunctionCallResult, std::string> result;
    std::string attempt = "a1";
    V events;
    V warnings;
  };
  const AgentFunctionCallResult result{"w1", "a1", 7, LiveCallTimedOut{}};
  const std::vector<Case> cases = {
      {"queued for the runtime", [](Running&) {}, result, "a1", {"call_result_ack a1 7 w1"}, {}},
      {"attempt gone", [](Running&) {}, result, "zz", {}, {}},
      {"materialization failed", [](Running&) {}, std::string("download function-call result: x"), "a1", {},
       {"WARN failed to materialize function-call result; result will be replayed attempt_id=a1 watcher_id=w1 "
        "message=download function-call result: x"}},
      {"no runtime", [](Running& h) { h.agent.runtime.reset(); }, result, "a1", {},
       {"WARN cannot deliver function-call result without a function runtime attempt_id=a1 watcher_id=w1"}},
      {"runtime loop ended",
       [](Running& h) {
         // Replacing the handle drops the runner's end, which lets the runtime's loop finish.
         // Waiting for the task makes the delivery below meet a stopped runtime rather than race
         // with the stop.
         h.runner = EmbeddedRuntimeHandle{};
         run_task(h.agent.runtime->runtime_task.wait_until(std::chrono::steady_clock::now() + 2s));
       },
       result, "a1", {},
       {"WARN failed to deliver function-call result; result will be replayed error=embedded runtime stopped "
        "attempt_id=a1 watcher_id=w1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Running h;
    h.agent.inflight_call_results.insert({c.attempt, "w1"});
    c.arrange(h);
    h.handle(inbox::FunctionCallResultReady{c.attempt, "w1", c.result});
    // The in-flight mark goes whatever the outcome, also where the warning says the result will be
    // replayed.
    EXPECT_TRUE(h.agent.inflight_call_results.empty());
    EXPECT_EQ(h.events(), c.events);
    EXPECT_EQ(h.logs("WARN"), c.warnings);
  }
}

TEST(RuntimeMessages, AReofferedFinishedAttemptGetsNoSecondResult) {
  // The runtime admits an attempt once; whatever the fence of the offer, the
  // finished attempt is neither prepared nor recorded, and never times out.
  for (const std::uint64_t fence : {7u, 8u, 6u}) {
    SCOPED_TRACE(fence);
    Running h;
    h.output(output::Success{"a1", CallGraphResult{graph()}});
    ASSERT_EQ(h.events(), V{"success a1 7 call_graph"});
    AgentHeartbeatResponse answer;
    answer.assignments = {make_assignment("a1", fence)};
    run_task(apply_heartbeat_response(h.agent, std::move(answer), 1));
    EXPECT_TRUE(h.agent.pending_assignments.empty());
    EXPECT_EQ(h.agent.io_tasks.size(), 0u);
    EXPECT_FALSE(h.agent.executions.contains("a1"));
    // Well past the 1000 ms time-out: a record made by mistake would expire in enforce() and show
    // up as a second event.
    h.advance(5000ms);
    h.enforce();
    EXPECT_EQ(h.events(), V{"success a1 7 call_graph"});
    // Running already took a1's first assignment off the queue, so anything found here would be a
    // second delivery.
    EXPECT_EQ(h.next_input(), "nothing");
  }
}

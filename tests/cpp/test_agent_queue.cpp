/*
 * Checks a bounded queue, the handles and sets that track background tasks, and the numbered event
 * outbox of the agent. Queue and task operations are coroutines, so a test either blocks on one
 * with run() or spawns it and watches it through a promise or handle. A queue closes when its last
 * sender or its receiver is reset, and a waiting send ends by room, closing, a deadline or an
 * abort.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <string>

#include "agent/agent_queue.h"
#include "agent/agent_tasks.h"
#include "agent/function_agent.h"
#include "foundation/runtime/runtime.h"

using namespace cloud::agent;
namespace rt = cloud::rt;
using namespace std::chrono_literals;

namespace {

// With no argument the deadline is the present moment, which turns a send into a single try.
Instant soon(std::chrono::milliseconds d = 0ms) { return std::chrono::steady_clock::now() + d; }

template <class T>
T run(rt::awaitable<T> task) {
  auto r = rt::block_on(std::move(task));
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

}  // namespace

TEST(AgentQueue, SendsReceivesAndClosesFromEitherEnd) {
  auto [tx, rx] = make_queue<std::string>(2);
  EXPECT_EQ(run(tx.send("a", soon())), SendResult::Sent);
  EXPECT_EQ(run(tx.send("b", soon())), SendResult::Sent);
  // Full: a past deadline still tries first, then gives up.
  EXPECT_EQ(run(tx.send("c", soon())), SendResult::TimedOut);
  EXPECT_EQ(run(tx.send("c", soon(20ms))), SendResult::TimedOut);
  EXPECT_EQ(run(rx.receive()), std::optional<std::string>("a"));

  auto copy = tx;
  tx.reset();
  // One sender left: still open.
  EXPECT_EQ(run(copy.send("d")), SendResult::Sent);
  copy.reset();
  // Every sender gone: what is queued comes out, then the end.
  EXPECT_EQ(run(rx.receive()), std::optional<std::string>("b"));
  // d went into the slot that a had freed, so it comes out after b.
  EXPECT_EQ(run(rx.receive()), std::optional<std::string>("d"));
  EXPECT_EQ(run(rx.receive()), std::nullopt);

  auto [tx2, rx2] = make_queue<int>(1);
  rx2.reset();
  // The queue has room here, so the refusal comes from the missing receiver and not from the
  // capacity.
  EXPECT_EQ(run(tx2.send(1)), SendResult::Closed);
  EXPECT_TRUE(tx2.closed());
}

TEST(AgentQueue, ReceiverGoneWakesAWaitingSender) {
  auto [tx, rx] = make_queue<int>(1);
  ASSERT_EQ(run(tx.send(1)), SendResult::Sent);
  // The sender's end is awaited before the frame goes, however late it runs.
  auto got = std::make_shared<std::promise<SendResult>>();
  auto sent = got->get_future();
  rt::spawn(tx.send(2), [got](std::expected<SendResult, rt::TaskError> r) {
    // A task error is mapped to TimedOut, which this test does not accept, so it can't pass for
    // Closed.
    got->set_value(r.value_or(SendResult::TimedOut));
  });
  // Still pending after 30 ms: a send without a deadline waits for room.
  EXPECT_EQ(sent.wait_for(30ms), std::future_status::timeout);
  rx.reset();
  EXPECT_EQ(sent.get(), SendResult::Closed);
}

TEST(AgentQueue, WaitingSenderGetsRoomOnceAMessageIsTaken) {
  auto [tx, rx] = make_queue<int>(1);
  ASSERT_EQ(run(tx.send(1)), SendResult::Sent);
  // A minute's limit: under load the sender may first run long after this.
  auto got = std::make_shared<std::promise<SendResult>>();
  auto sent = got->get_future();
  rt::spawn(tx.send(2, soon(60000ms)), [got](std::expected<SendResult, rt::TaskError> r) {
    got->set_value(r.value_or(SendResult::Closed));
  });
  EXPECT_EQ(run(rx.receive()), std::optional<int>(1));
  // This receive may have to wait for the spawned send. Either order gives 2, because the first
  // receive frees the only slot.
  EXPECT_EQ(run(rx.receive()), std::optional<int>(2));
  EXPECT_EQ(sent.get(), SendResult::Sent);
}

TEST(AgentQueue, HugeCapacityReservesNothing) {
  // Storage for this many strings could never be allocated up front, so the capacity has to act as
  // a limit only.
  auto [tx, rx] = make_queue<std::string>(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(run(tx.send("x", soon())), SendResult::Sent);
  EXPECT_EQ(rx.size(), 1u);
}

TEST(AgentQueue, WaitReadyTakesNothingFromTheQueuesItWatches) {
  auto [tx1, rx1] = make_queue<int>(4);
  auto [tx2, rx2] = make_queue<int>(4);
  // Nothing ready: the deadline ends the wait.
  EXPECT_FALSE(run(wait_ready({&rx1, &rx2}, soon(20ms))));
  ASSERT_EQ(run(tx2.send(7)), SendResult::Sent);
  EXPECT_TRUE(run(wait_ready({&rx1, &rx2}, soon(20ms))));
  EXPECT_EQ(rx2.size(), 1u);
  std::optional<int> v;
  // Empty means that a sender is still there; the same queue reports Closed once tx1 is reset.
  EXPECT_EQ(rx1.try_receive(v), QueueReceiver<int>::Polled::Empty);
  EXPECT_EQ(rx2.try_receive(v), QueueReceiver<int>::Polled::Value);
  EXPECT_EQ(v, 7);
  // A closed queue counts as ready.
  tx1.reset();
  EXPECT_TRUE(run(wait_ready({&rx1, &rx2}, soon(20ms))));
  EXPECT_EQ(rx1.try_receive(v), QueueReceiver<int>::Polled::Closed);
}

TEST(AgentQueue, SaturatingDeadline) {
  const Instant now = std::chrono::steady_clock::now();
  // Adding the largest nanosecond count to now would overflow the clock's signed count, so the
  // result is held at Instant::max().
  EXPECT_EQ(saturating_deadline(now, std::chrono::nanoseconds::max()), Instant::max());
  EXPECT_EQ(saturating_deadline(now, 5ms), now + 5ms);
}

rt::awaitable<void> sleep_then(std::chrono::milliseconds d, std::atomic<int>* counter) {
  const bool slept = co_await rt::sleep(d);
  if (slept) ++*counter;
}

rt::awaitable<void> throws_error() {
  // The co_await makes this function a coroutine, so the exception is raised inside the task and
  // not at the call that creates it.
  co_await rt::sleep(0ms);
  throw std::runtime_error("boom");
}

TEST(AgentTasks, HandleReportsEndWaitsAndAborts) {
  std::atomic<int> count{0};
  auto quick = TaskHandle::spawn(sleep_then(0ms, &count));
  EXPECT_TRUE(run(quick.wait_until(soon(5000ms))));
  EXPECT_TRUE(quick.finished());
  EXPECT_EQ(count, 1);

  auto slow = TaskHandle::spawn(sleep_then(60000ms, &count));
  // A wait that runs out leaves the task going; it takes the abort to end it.
  EXPECT_FALSE(run(slow.wait_until(soon(20ms))));
  EXPECT_FALSE(slow.finished());
  slow.abort();
  EXPECT_TRUE(run(slow.wait_until(soon(5000ms))));
  // Still 1: the aborted sleep never reached the increment.
  EXPECT_EQ(count, 1);
}

TEST(AgentTasks, SetJoinsOneAtATimeAndNamesFailures) {
  IoTaskSet set;
  EXPECT_TRUE(set.empty());
  std::atomic<int> count{0};
  set.spawn("upload", sleep_then(0ms, &count));
  set.spawn("read", throws_error());
  // Sleeps for a minute, so the two joins below get the other two tasks.
  set.spawn("prepare", sleep_then(60000ms, &count));
  EXPECT_EQ(set.size(), 3u);
  std::vector<std::string> outcomes;
  for (int i = 0; i < 2; ++i) {
    auto r = run(set.join_next());
    // The outer optional is empty when the set is; the result inside it carries the task's success
    // or its error text.
    ASSERT_TRUE(r.has_value());
    outcomes.push_back(*r ? "ok" : r->error());
  }
  // upload and read may end in either order, so the outcomes are sorted before they are compared.
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "task read panicked: boom"}));
  // A cancelled task still has to be joined: the set is empty only after prepare has been
  // collected.
  set.cancel_all();
  auto last = run(set.join_next());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->error(), "task prepare was cancelled");
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(run(set.join_next()), std::nullopt);
}

TEST(FunctionAgentState, PushNumbersEventsAndAFullOutboxIsFatal) {
  FunctionAgentConfig config;
  config.incarnation = "inc";
  config.max_outbox_events = 2;
  FunctionAgent agent(config);
  agent.outbox.set_next_sequence(5);
  AgentAssignment a;
  a.attempt_id = "a";
  a.fence_token = 3;
  agent.executions.emplace("a", ExecutionRecord{a, {}, false, false});
  EXPECT_EQ(lookup_active_fence_token(agent, "a"), 3u);
  EXPECT_EQ(lookup_active_fence_token(agent, "b"), std::nullopt);

  push_agent_event(agent, event::Progress{"a", 3, "one"});
  push_agent_event(agent, event::Progress{"a", 3, "two"});
  EXPECT_EQ(agent.outbox.size(), 2u);
  EXPECT_EQ(agent.outbox.at(0).sequence, 5u);
  EXPECT_EQ(agent.outbox.at(1).sequence, 6u);
  EXPECT_FALSE(agent.fatal_error);
  // The third event exceeds the limit of 2. It is not stored, the queued events 5 and 6 stay, and
  // the agent's fatal error is set.
  push_agent_event(agent, event::Progress{"a", 3, "three"});
  ASSERT_TRUE(agent.fatal_error);
  EXPECT_EQ(agent.fatal_error->text(), "function-agent event outbox capacity invariant violated");
  EXPECT_EQ(agent.outbox.size(), 2u);
}

TEST(FunctionAgentState, AnEventThatCanNeverTravelEndsItsAttempt) {
  FunctionAgentConfig config;
  config.incarnation = "inc";
  config.max_outbox_events = 8;
  FunctionAgent agent(config);
  AgentAssignment a;
  a.attempt_id = "a";
  agent.executions.emplace("a", ExecutionRecord{a, {}, false, false});
  // The text alone is as long as the body limit, so with the event wrapped around it no heartbeat
  // can hold it.
  const std::string huge(kMaxHeartbeatBodyBytes, 'x');
  // Oversized progress is dropped and the attempt goes on.
  push_agent_event(agent, event::Progress{"a", 0, huge});
  EXPECT_EQ(agent.outbox.size(), 0u);
  EXPECT_EQ(agent.executions.count("a"), 1u);
  // An oversized result is replaced by a short failure, so the attempt still gets an end:
  // FunctionError becomes InternalError, the text becomes the fixed message, and the execution
  // record is removed.
  push_agent_event(agent, event::Result{AttemptFailed{"a", 0, FunctionFailureReason::FunctionError, huge}});
  ASSERT_EQ(agent.outbox.size(), 1u);
  EXPECT_EQ(agent.executions.count("a"), 0u);
  const auto& failed = std::get<AttemptFailed>(std::get<event::Result>(agent.outbox.at(0).payload).result);
  EXPECT_EQ(failed.reason, FunctionFailureReason::InternalError);
  EXPECT_EQ(failed.message, std::string(kOversizedEventMessage));
}

// The task borrows rx and got, so both must outlive it; the test therefore waits for the task to
// end before it returns.
rt::awaitable<void> receive_one(QueueReceiver<int>* rx, std::atomic<int>* got) {
  auto v = co_await rx->receive();
  if (v) ++*got;
}

rt::awaitable<void> send_one(QueueSender<int>* tx, std::atomic<int>* sent) {
  const SendResult r = co_await tx->send(2);
  if (r == SendResult::Sent) ++*sent;
}

TEST(AgentTasks, AbortEndsTasksWaitingOnQueues) {
  auto [tx, rx] = make_queue<int>(1);
  std::atomic<int> got{0}, sent{0};
  auto receiver = TaskHandle::spawn(receive_one(&rx, &got));
  // Gives the task time to reach its wait on the empty queue before the abort.
  std::this_thread::sleep_for(20ms);
  receiver.abort();
  EXPECT_TRUE(run(receiver.wait_until(soon(2000ms))));
  // An aborted receive that kept its claim could swallow this message. It also fills the only
  // slot, so the next send has to wait.
  ASSERT_EQ(run(tx.send(1)), SendResult::Sent);
  auto sender = TaskHandle::spawn(send_one(&tx, &sent));
  std::this_thread::sleep_for(20ms);
  sender.abort();
  EXPECT_TRUE(run(sender.wait_until(soon(2000ms))));
  // Neither took or left anything: the queued value is still the first one.
  EXPECT_EQ(got, 0);
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(run(rx.receive()), std::optional<int>(1));
  EXPECT_EQ(rx.size(), 0u);
}

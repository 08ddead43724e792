#include "foundation/runtime/channel.h"
#include "foundation/runtime/per_process.h"
#include "foundation/runtime/runtime.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "child_process.h"

using namespace cloud;
using namespace std::chrono_literals;

namespace {
rt::awaitable<int> answer() { co_return 42; }

rt::awaitable<int> throws() {
  co_await rt::sleep(1ms);
  throw std::runtime_error("boom");
}

// Spawned coroutines are free functions: a capturing lambda coroutine would
// outlive its closure object.
rt::awaitable<std::vector<int>> receive_six(rt::Channel<int>* ch) {
  std::vector<int> out;
  while (auto v = co_await ch->receive()) {
    out.push_back(*v);
    if (out.size() == 6) break;
  }
  co_return out;
}

rt::awaitable<bool> receives_nothing(rt::Channel<std::string>* ch) {
  auto v = co_await ch->receive();
  co_return !v.has_value();
}

struct Section {
  rt::AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  int counter = 0;  // guarded by the mutex only
};

rt::awaitable<void> enter_five_times(Section* s) {
  for (int k = 0; k < 5; ++k) {
    auto guard = co_await s->mutex.scoped_lock();
    if (!guard) co_return;
    int now = ++s->inside;
    int seen = s->most.load();
    while (now > seen && !s->most.compare_exchange_weak(seen, now)) {
    }
    int before = s->counter;
    co_await rt::sleep(100us);
    s->counter = before + 1;
    --s->inside;
  }
}

rt::awaitable<int> nested_block_on() {
  auto inner = rt::block_on(answer());
  co_return inner ? 0 : static_cast<int>(inner.error().kind);
}

rt::awaitable<int> pool_block_on() {
  auto kind = co_await rt::run_blocking([] {
    auto inner = rt::block_on(answer());
    return inner ? -1 : static_cast<int>(inner.error().kind);
  });
  co_return kind;
}

struct Where {
  bool job_on_pool;
  bool resumed_on_runtime;
  std::thread::id resumed_on;
};
rt::awaitable<Where> where_it_runs() {
  bool on_pool = co_await rt::run_blocking([] { return rt::is_blocking_pool_thread(); });
  co_return Where{on_pool, rt::is_runtime_thread(), std::this_thread::get_id()};
}

rt::awaitable<void> failing_job() {
  co_await rt::run_blocking([] { throw std::runtime_error("job failed"); });
}

rt::awaitable<int> two_long_sleeps() {
  co_await rt::sleep(10s);
  co_await rt::sleep(10s);
  co_return 1;
}

// The order a blocked-on task's own work runs in: dispatched at once, posted
// in turn, each before the task goes on.
rt::awaitable<std::vector<int>> post_and_dispatch() {
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<int> order;
  boost::asio::post(ex, [&order] { order.push_back(2); });
  boost::asio::post(ex, [&order] { order.push_back(3); });
  boost::asio::dispatch(ex, [&order] { order.push_back(1); });
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
  order.push_back(4);
  co_return order;
}

// Never waits for anything but its own posts: a timer on its executor must
// still get its turn.
rt::awaitable<int> posts_until_a_timer_fires() {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, 5ms);
  bool fired = false;
  timer.async_wait([&fired](boost::system::error_code) { fired = true; });
  int rounds = 0;
  while (!fired) {
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
    ++rounds;
  }
  co_return rounds;
}

rt::awaitable<bool> send_three_to_six(rt::Channel<int>* ch) {
  bool all = true;
  for (int i = 3; i <= 6; ++i) all = all && co_await ch->send(i);
  co_return all;
}
}  // namespace

std::atomic<std::size_t> g_refused_thread{0};
void refuse_one_thread(std::size_t index) {
  if (index == g_refused_thread.load()) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
}

bool process_has_one_thread() {
  std::size_t tasks = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++tasks;
  return tasks == 1;
}

// A thread the runtime cannot make fails its building at once, naming that
// thread, with none of those it had started left waiting (they would hold
// the process forever); the next use tries again. The runtime is built in a
// forked child, which is safe only while this process has no other thread:
// this case comes first in the file, and alone in a process of its own
// except under ThreadSanitizer.
TEST(Runtime, AThreadItCannotMakeFailsItAtOnceEveryTime) {
  if (!process_has_one_thread()) GTEST_SKIP() << "the process has threads already";
  const std::size_t n = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  const auto of_n = " of " + std::to_string(n);
  const struct {
    std::size_t refused;
    std::string text;
  } cases[] = {
      {0, "cannot create runtime worker thread 1" + of_n},
      {n - 1, "cannot create runtime worker thread " + std::to_string(n) + of_n},
      {n, "cannot create blocking-pool thread 1" + of_n},
      {2 * n - 1, "cannot create blocking-pool thread " + std::to_string(n) + of_n},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto seen = test_support::run_forked(
        [&]() -> std::optional<std::string> {
          g_refused_thread = c.refused;
          rt::detail::set_thread_start_hook(&refuse_one_thread);
          std::string out;
          for (int i = 0; i < 2; ++i) {
            try {
              (void)rt::runtime();
              out += "built\n";
            } catch (const std::exception& e) {
              out += e.what();
              out += "\n";
            }
          }
          // Once threads can be made, the runtime is built and serves.
          rt::detail::set_thread_start_hook(nullptr);
          auto where = rt::block_on(where_it_runs());
          out += where && where->job_on_pool ? "serves" : "does not serve";
          return out;
        },
        60s);
    ASSERT_TRUE(seen) << "the child hung or failed";
    const auto refusal = c.text + ": " + std::strerror(EAGAIN) + "\n";
    EXPECT_EQ(*seen, refusal + refusal + "serves");
  }
}

TEST(Runtime, BlockOnReturnsTheValueOrTheFailure) {
  auto ok = rt::block_on(answer());
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 42);

  auto failed = rt::block_on(throws());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, rt::TaskError::Kind::Exception);
  EXPECT_EQ(failed.error().text, "boom");
  EXPECT_GE(rt::runtime().worker_count(), 2u);
  EXPECT_FALSE(rt::is_runtime_thread());
}

// Work a finished call left counted on its thread's io_context (a runtime
// worker still holding a completion's executor) may be let go by that other
// thread just as the thread's next call starts. Reaching no work then
// stops the io_context, and a call that began on a stopped one never ran.
TEST(Runtime, BlockOnSurvivesWorkLetGoByAnotherThreadAsItStarts) {
  using Executor = boost::asio::any_io_executor;
  auto keep = [](std::shared_ptr<std::optional<Executor>> held) -> rt::awaitable<void> {
    held->emplace(boost::asio::prefer(co_await boost::asio::this_coro::executor,
                                      boost::asio::execution::outstanding_work.tracked));
  };
  auto nothing = []() -> rt::awaitable<int> { co_return 7; };
  std::promise<bool> finished;
  auto done = finished.get_future();
  // Rounds completed: a hang is a count that stops moving, whatever the
  // speed of the build (ThreadSanitizer makes each thread start slow).
  auto rounds = std::make_shared<std::atomic<int>>(0);
  // The calls run on a thread of their own, which the test can leave behind
  // if one of them never returns.
  std::thread([&keep, &nothing, rounds, finished = std::move(finished)]() mutable {
    bool all = true;
    for (int round = 0; round < 3000 && all; ++round, rounds->fetch_add(1)) {
      auto held = std::make_shared<std::optional<Executor>>();
      all = rt::block_on(keep(held)).has_value();
      std::atomic<bool> go{false};
      std::thread release([&go, held, spins = round % 64] {
        while (!go.load(std::memory_order_acquire)) {
        }
        for (int i = 0; i < spins; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
        held->reset();
      });
      go.store(true, std::memory_order_release);
      auto r = rt::block_on(nothing());
      all = all && r && *r == 7;
      release.join();
    }
    finished.set_value(all);
  }).detach();
  // A minute: under a heavy hog a new thread was seen to wait more than
  // 10 s for its first run.
  for (int seen = -1; done.wait_for(60s) != std::future_status::ready;) {
    const int now = rounds->load();
    ASSERT_NE(now, seen) << "a call never returned (round " << now << ")";
    seen = now;
  }
  EXPECT_TRUE(done.get());
}

TEST(Runtime, BlockOnFromARuntimeThreadFailsInsteadOfHanging) {
  auto r = rt::block_on(nested_block_on());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, static_cast<int>(rt::TaskError::Kind::OnRuntimeThread));

  // Likewise from a blocking-pool job.
  auto from_pool = rt::block_on(pool_block_on());
  ASSERT_TRUE(from_pool);
  EXPECT_EQ(*from_pool, static_cast<int>(rt::TaskError::Kind::OnRuntimeThread));
}

TEST(Runtime, RunBlockingRunsOnThePoolAndResumesWhereTheTaskRuns) {
  // block_on runs its task on the waiting thread, and brings it back there.
  auto r = rt::block_on(where_it_runs());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->job_on_pool);
  EXPECT_FALSE(r->resumed_on_runtime);
  EXPECT_EQ(r->resumed_on, std::this_thread::get_id());

  // A spawned task comes back to a runtime worker.
  std::promise<Where> spawned;
  rt::spawn(where_it_runs(), [&](std::expected<Where, rt::TaskError> w) { spawned.set_value(*w); });
  auto s = spawned.get_future().get();
  EXPECT_TRUE(s.job_on_pool);
  EXPECT_TRUE(s.resumed_on_runtime);

  // An exception thrown by the job reaches the awaiting coroutine.
  auto thrown = rt::block_on(failing_job());
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().text, "job failed");
}

TEST(Runtime, BlockOnRunsItsTasksOwnWorkInOrderAndLetsTimersIn) {
  auto order = rt::block_on(post_and_dispatch());
  ASSERT_TRUE(order);
  EXPECT_EQ(*order, (std::vector<int>{1, 2, 3, 4}));

  auto rounds = rt::block_on(posts_until_a_timer_fires());
  ASSERT_TRUE(rounds);
  EXPECT_GT(*rounds, 0);

  // Cancelled from another thread while it never waits on the io_context.
  rt::CancelHandle cancel;
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(20ms);
    cancel.cancel();
  });
  auto busy = [](std::shared_ptr<std::atomic<bool>> stop) -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    while (!stop->load()) co_await boost::asio::post(ex, boost::asio::use_awaitable);
  };
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto r = rt::block_on(busy(stop), cancel);
  stop->store(true);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, rt::TaskError::Kind::Cancelled);
}

TEST(Runtime, SleepAndCancel) {
  auto start = std::chrono::steady_clock::now();
  auto slept = rt::block_on(rt::sleep(20ms));
  ASSERT_TRUE(slept);
  EXPECT_TRUE(*slept);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  auto negative = rt::block_on(rt::sleep(-5s));
  ASSERT_TRUE(negative);
  EXPECT_TRUE(*negative);

  // "Never" saturates instead of overflowing; only cancelling ends it.
  for (auto forever : {std::chrono::nanoseconds::max(),
                       std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(24 * 365 * 200))}) {
    rt::CancelHandle cancel;
    std::thread canceller([cancel] {
      std::this_thread::sleep_for(50ms);
      cancel.cancel();
    });
    auto r = rt::block_on(rt::sleep(forever), cancel);
    canceller.join();
    EXPECT_TRUE(cancel.is_cancelled());
    // Either the sleep reports it was cut short, or the task ends cancelled.
    EXPECT_TRUE((r && !*r) || (!r && r.error().kind == rt::TaskError::Kind::Cancelled));
  }
}

TEST(Runtime, CancelBeforeStartAndAfterEnd) {
  rt::CancelHandle early;
  early.cancel();
  auto r = rt::block_on(two_long_sleeps(), early);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, rt::TaskError::Kind::Cancelled);

  rt::CancelHandle late;
  auto done = rt::block_on(answer(), late);
  late.cancel();  // nothing left to cancel
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, 42);
}

TEST(Runtime, SpawnCallsItsCompletionOnce) {
  std::promise<int> p;
  std::atomic<int> calls{0};
  rt::spawn(answer(), [&](std::expected<int, rt::TaskError> r) {
    ++calls;
    p.set_value(r ? *r : -1);
  });
  EXPECT_EQ(p.get_future().get(), 42);
  EXPECT_EQ(calls.load(), 1);
}

// A child forked after the runtime started has none of its threads: it runs
// spawned tasks and blocking-pool jobs on a runtime of its own.
TEST(Runtime, AForkedChildRunsTasksOnItsOwnRuntime) {
  SKIP_THREADED_FORK_UNDER_SANITIZERS();
  auto before = rt::block_on(where_it_runs());
  ASSERT_TRUE(before && before->job_on_pool);
  const auto generation = rt::fork_generation();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = rt::fork_generation() == generation + 1 ? 0 : 1;
    std::promise<int> spawned;
    rt::spawn(answer(), [&](std::expected<int, rt::TaskError> r) { spawned.set_value(r ? *r : -1); });
    auto got = spawned.get_future();
    // Limits for a hung child, not for a slow one: under `make stress` a
    // child that starts its runtime's threads can take tens of seconds.
    if (got.wait_for(60s) != std::future_status::ready || got.get() != 42) code |= 2;
    auto pooled = rt::block_on(where_it_runs());
    if (!pooled || !pooled->job_on_pool) code |= 4;
    _exit(code);
  }
  const auto status = test_support::wait_for_child(child, 120s);
  ASSERT_TRUE(status) << "the child hung";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(rt::fork_generation(), generation);  // the parent's runtime is its own still
  auto after = rt::block_on(where_it_runs());
  EXPECT_TRUE(after && after->job_on_pool);
}

TEST(Channel, ValuesArriveInOrderWithBackPressure) {
  rt::Channel<int> ch(2);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.try_send(2));
  EXPECT_FALSE(ch.try_send(3));  // full
  std::promise<std::vector<int>> got;
  rt::spawn(receive_six(&ch), [&](std::expected<std::vector<int>, rt::TaskError> r) {
    got.set_value(r ? *r : std::vector<int>{});
  });
  auto sent = rt::block_on(send_three_to_six(&ch));
  ASSERT_TRUE(sent);
  EXPECT_TRUE(*sent);
  EXPECT_EQ(got.get_future().get(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST(Channel, CloseWakesAWaitingReceiver) {
  rt::Channel<std::string> ch(1);
  std::promise<bool> got_nothing;
  rt::spawn(receives_nothing(&ch), [&](std::expected<bool, rt::TaskError> r) { got_nothing.set_value(r && *r); });
  std::this_thread::sleep_for(20ms);
  ch.close();
  EXPECT_TRUE(got_nothing.get_future().get());
  EXPECT_FALSE(ch.try_send("late"));
  auto send = rt::block_on(ch.send("late"));
  ASSERT_TRUE(send);
  EXPECT_FALSE(*send);
}

TEST(AsyncMutex, OneHolderAtATime) {
  Section s;
  constexpr int kTasks = 16;
  std::atomic<int> left{kTasks};
  std::promise<void> all;
  for (int i = 0; i < kTasks; ++i) {
    rt::spawn(enter_five_times(&s), [&](std::expected<void, rt::TaskError>) {
      if (--left == 0) all.set_value();
    });
  }
  all.get_future().get();
  EXPECT_EQ(s.most.load(), 1);
  EXPECT_EQ(s.counter, kTasks * 5);

  auto& mutex = s.mutex;
  EXPECT_TRUE(mutex.try_lock());
  EXPECT_FALSE(mutex.try_lock());
  mutex.unlock();
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

#include "foundation/runtime/runtime.h"

#include "foundation/runtime/per_process.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <pthread.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace cloud::rt {

namespace {
// 1: runtime worker, 2: running a blocking-pool job.
thread_local int t_thread_kind = 0;

// A standard descriptor (0, 1, 2) that the process has closed gets /dev/null
// before the runtime opens descriptors of its own (at start, and for each new
// caller's io_context): the lowest free number would otherwise go to one of
// ours, and writes meant for standard error (the retry notice, Python's own
// output) would land in it.
void keep_standard_descriptors_taken() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

// The io_context a thread runs its block_on tasks on. An ended thread's one
// goes to a spare list for the next new thread, never away: another thread
// may still be finishing a post to it (a blocking-pool job's completion, a
// late cancel) when its owner has already got its result and ended.
struct CallerIo {
  asio::io_context io{1};
  bool driving = false;
  // Steps from run_next_on_caller, in order; those before `head` have run.
  std::vector<std::move_only_function<void()>> next;
  std::size_t head = 0;

  bool has_next() const { return head < next.size(); }
  void run_next() {
    auto step = std::move(next[head++]);
    if (head == next.size()) {
      next.clear();  // keeps its room for the next call
      head = 0;
    }
    step();
  }
};

// Steps run in turn before the io_context gets a round: a task whose every
// wait completes at once still lets timers and cancellations in.
constexpr int kStepsInTurn = 32;


std::mutex g_spare_mutex;
std::vector<CallerIo*>& spare_caller_ios() {
  static auto* spare = new std::vector<CallerIo*>();
  return *spare;
}

struct CallerIoHolder {
  CallerIo* io = nullptr;
  ~CallerIoHolder() {
    if (io == nullptr) return;
    std::lock_guard lock(g_spare_mutex);
    spare_caller_ios().push_back(io);
  }
};
thread_local CallerIoHolder t_caller;

// The executor of a task in block_on. Handed work on its own thread while
// that thread drives the task, it keeps it as a step of the loop instead of
// posting it to the io_context: a post puts the work behind the io_context's
// reactor, which then polls the sockets once more for nothing. A dispatch
// there runs at once, as on a thread running the io_context. From elsewhere,
// or once the call is over, work goes to the io_context as before.
class CallerExecutor {
 public:
  // May run work at once unless asked not to (blocking.never: post, defer).
  explicit CallerExecutor(CallerIo* owner, bool may_block = true) : owner_(owner), may_block_(may_block) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept { return owner_->io; }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return may_block_ ? asio::execution::blocking_t(asio::execution::blocking.possibly)
                      : asio::execution::blocking_t(asio::execution::blocking.never);
  }
  CallerExecutor require(asio::execution::blocking_t::never_t) const { return CallerExecutor(owner_, false); }
  CallerExecutor require(asio::execution::blocking_t::possibly_t) const { return CallerExecutor(owner_, true); }

  template <class F>
  void execute(F&& f) const {
    if (t_caller.io == owner_ && owner_->driving) {
      if (may_block_) {
        std::forward<F>(f)();
      } else {
        owner_->next.emplace_back(std::forward<F>(f));
      }
      return;
    }
    asio::post(owner_->io.get_executor(), std::forward<F>(f));
  }

  friend bool operator==(const CallerExecutor& a, const CallerExecutor& b) noexcept {
    return a.owner_ == b.owner_ && a.may_block_ == b.may_block_;
  }
  friend bool operator!=(const CallerExecutor& a, const CallerExecutor& b) noexcept { return !(a == b); }

 private:
  CallerIo* owner_;
  bool may_block_;
};

// A forked child shares the parent's epoll instances through the inherited
// descriptors: its thread's and the spare ones are dropped unused (never
// closed or deregistered) and fresh ones made.
void lock_spares_for_fork() { g_spare_mutex.lock(); }
void unlock_spares_after_fork() { g_spare_mutex.unlock(); }
void forget_caller_ios_in_child() {
  t_caller.io = nullptr;
  spare_caller_ios().clear();
  g_spare_mutex.unlock();
}

CallerIo& caller() {
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_atfork(&lock_spares_for_fork, &unlock_spares_after_fork, &forget_caller_ios_in_child);
  });
  if (t_caller.io == nullptr) {
    {
      std::lock_guard lock(g_spare_mutex);
      auto& spare = spare_caller_ios();
      if (!spare.empty()) {
        t_caller.io = spare.back();
        spare.pop_back();
      }
    }
    if (t_caller.io == nullptr) {
      keep_standard_descriptors_taken();
      t_caller.io = new CallerIo();
    }
  }
  return *t_caller.io;
}

std::size_t thread_count() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}
}  // namespace

struct Runtime::Impl {
  // Hint 1 keeps Asio's locking but lets work posted from a worker stay on
  // that worker, and stops a worker from waking another one whenever more
  // than one handler is queued: a request then runs start to finish on the
  // thread that picked it up, without a futex wake-up at every step. Work
  // from outside the runtime still wakes an idle worker, so the N workers
  // still serve N callers at once.
  asio::io_context io{1};
  // The blocking pool: an io_context of its own with the locking of
  // asio::thread_pool's scheduler (hint 0). Its threads are started here, not
  // by a thread_pool, whose constructor joins the threads it has started
  // when a later one cannot be made: they wait in a scheduler nobody stops.
  asio::io_context pool{0};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::executor_work_guard<asio::io_context::executor_type> pool_work{pool.get_executor()};
  std::size_t workers = thread_count();

  void start_threads();
};

namespace {
std::atomic<detail::ThreadStartHook> g_thread_start_hook{nullptr};

// Runs `io` until it is stopped; a handler that throws must not take the
// thread down with it.
void serve(asio::io_context& io, int kind) {
  t_thread_kind = kind;
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
    }
  }
}

}  // namespace

// Starts the workers, then the blocking pool. When one cannot be made, both
// schedulers are stopped before any started thread is joined, and the error
// names the thread that could not be made.

void Runtime::Impl::start_threads() {
  std::vector<std::thread> started;
  started.reserve(workers * 2);
  const auto start = [&](asio::io_context& ctx, int kind, const char* what, std::size_t i) {
    try {
      if (auto hook = g_thread_start_hook.load()) hook(started.size());
      started.emplace_back([&ctx, kind] { serve(ctx, kind); });
    } catch (const std::exception& e) {
      io.stop();
      pool.stop();
      for (auto& t : started) t.join();
      throw std::runtime_error(std::string("cannot create ") + what + " thread " + std::to_string(i + 1) +
                               " of " + std::to_string(workers) + ": " + e.what());
    }
  };
  for (std::size_t i = 0; i < workers; ++i) start(io, 1, "runtime worker", i);
  for (std::size_t i = 0; i < workers; ++i) start(pool, 0, "blocking-pool", i);
  for (auto& t : started) t.detach();
}

void detail::set_thread_start_hook(ThreadStartHook hook) { g_thread_start_hook.store(hook); }

Runtime::Runtime() {
  auto impl = std::make_unique<Impl>();
  impl->start_threads();
  impl_ = impl.release();
}

asio::io_context& Runtime::io() { return impl_->io; }
asio::io_context& Runtime::blocking_pool() { return impl_->pool; }
std::size_t Runtime::worker_count() const { return impl_->workers; }

namespace {
// Never destroyed: detached workers may still run while the process exits.
// A forked child makes its own; the parent's io_context shares an epoll
// instance with the parent.
PerProcess<Runtime> g_runtime;
}  // namespace

Runtime& runtime() {
  return g_runtime.get([] {
    keep_standard_descriptors_taken();
    return new Runtime();
  });
}

bool is_runtime_thread() { return t_thread_kind == 1; }

void park_forever() noexcept {
  for (;;) ::pause();
}
bool is_blocking_pool_thread() { return t_thread_kind == 2; }

asio::io_context* caller_io() { return t_caller.io && t_caller.io->driving ? &t_caller.io->io : nullptr; }
asio::io_context* caller_io_of_this_thread() { return t_caller.io ? &t_caller.io->io : nullptr; }

namespace detail {

struct CancelEntry {
  explicit CancelEntry(asio::any_io_executor ex) : executor(std::move(ex)) {}
  // A strand on the runtime's workers; the io_context itself on a caller's
  // thread, which runs it alone.
  asio::any_io_executor executor;
  asio::cancellation_signal signal;  // touched on `executor` only
  bool finished = false;             // likewise
};

struct CancelState {
  std::mutex mutex;
  bool cancelled = false;
  std::vector<std::weak_ptr<CancelEntry>> entries;
};

namespace {
void emit_on_executor(const std::shared_ptr<CancelEntry>& entry) {
  asio::post(entry->executor, [entry] {
    if (!entry->finished) entry->signal.emit(asio::cancellation_type::terminal);
  });
}

TaskError error_from(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return {TaskError::Kind::Cancelled, "cancelled"};
    return {TaskError::Kind::Exception, e.what()};
  } catch (const std::exception& e) {
    return {TaskError::Kind::Exception, e.what()};
  } catch (...) {
    return {TaskError::Kind::Exception, "unknown exception"};
  }
}
// A cancel() that lands before the task's cancellation slot is connected
// would be lost; the flag is set before any emit is posted, so checking it
// from inside the task (on its strand) closes that window.
awaitable<void> guarded(awaitable<void> task, std::shared_ptr<CancelState> state) {
  bool cancelled = false;
  {
    std::lock_guard lock(state->mutex);
    cancelled = state->cancelled;
  }
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
  co_await std::move(task);
}
}  // namespace

namespace {
void spawn_on(asio::any_io_executor ex, awaitable<void> task, Done done, const CancelHandle* cancel) {
  if (cancel == nullptr) {
    asio::co_spawn(std::move(ex), std::move(task), [done = std::move(done)](std::exception_ptr ep) mutable {
      if (ep) {
        done(std::unexpected(error_from(ep)));
      } else {
        done({});
      }
    });
    return;
  }
  auto entry = std::make_shared<CancelEntry>(std::move(ex));
  const auto& state = cancel->state();
  bool already = false;
  {
    std::lock_guard lock(state->mutex);
    std::erase_if(state->entries, [](const auto& w) { return w.expired(); });
    state->entries.push_back(entry);
    already = state->cancelled;
  }
  auto body = guarded(std::move(task), state);
  asio::co_spawn(entry->executor, std::move(body),
                 asio::bind_cancellation_slot(
                     entry->signal.slot(),
                     [entry, state, done = std::move(done)](std::exception_ptr ep) mutable {
                       entry->finished = true;
                       if (ep) {
                         done(std::unexpected(error_from(ep)));
                       } else {
                         done({});
                       }
                     }));
  if (already) emit_on_executor(entry);
}
}  // namespace

void spawn_erased(awaitable<void> task, Done done, CancelHandle cancel) {
  spawn_on(asio::make_strand(runtime().io()), std::move(task), std::move(done), &cancel);
}

std::expected<void, TaskError> block_on_erased(awaitable<void> task, const CancelHandle* cancel) {
  if (is_runtime_thread() || is_blocking_pool_thread() || caller_io()) {
    return std::unexpected(TaskError{TaskError::Kind::OnRuntimeThread,
                                     "cannot block on the runtime from one of its own threads"});
  }
  // The task runs here, on this thread's own io_context; what it hands to
  // the runtime's workers or the blocking pool comes back to it by a post.
  CallerIo& c = caller();
  // An io_context stops whenever its count of work reaches zero, and another
  // thread may let go of work an earlier call left counted (a worker still
  // holding a completion's executor) at any moment, this one included: held
  // here first, the count cannot reach zero until the task is over, so no
  // such release can stop the io_context between the restart and the task's
  // own work, which would leave the loop below spinning on a stopped one.
  auto held = asio::make_work_guard(c.io);
  c.io.restart();  // after it last ran out of work
  std::optional<std::expected<void, TaskError>> out;
  c.driving = true;  // the task's first steps run right here
  spawn_on(
      CallerExecutor(&c), std::move(task),
      [&out](std::expected<void, TaskError> r) { out = std::move(r); }, cancel);
  int in_turn = 0;
  while (!out) {
    // A release that counted the work down to zero just before the guard
    // above was taken still calls stop() a moment later, after the restart.
    // Nothing else stops this thread's io_context, so such a stop is undone.
    if (c.io.stopped()) c.io.restart();
    try {
      if (c.has_next() && in_turn < kStepsInTurn) {
        ++in_turn;
        c.run_next();
      } else if (c.has_next()) {
        in_turn = 0;
        c.io.poll();
      } else {
        in_turn = 0;
        c.io.run_one();
      }
    } catch (...) {
      // As on a worker: a handler that throws does not end the wait.
    }
  }
  // What the task left ready (an abandoned transfer's removal) runs now,
  // not at this thread's next call.
  do {
    try {
      while (c.has_next()) c.run_next();
      if (c.io.stopped()) c.io.restart();
      c.io.poll();
    } catch (...) {
    }
  } while (c.has_next());
  held.reset();
  c.driving = false;
  return std::move(*out);
}

awaitable<void> run_blocking_erased(std::function<void()> fn) {
  // Callables are named locals: GCC 12 mishandles temporaries of class type
  // built inside a co_await expression.
  auto initiate = [&fn](auto handler) {
    asio::post(runtime().blocking_pool(), [fn = std::move(fn), handler = std::move(handler)]() mutable {
      t_thread_kind = 2;
      fn();
      t_thread_kind = 0;
      asio::post(std::move(handler));
    });
  };
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiate),
                                                                        asio::use_awaitable);
  co_await std::move(op);
}

}  // namespace detail

CancelHandle::CancelHandle() : state_(std::make_shared<detail::CancelState>()) {}

void CancelHandle::cancel() const {
  std::vector<std::shared_ptr<detail::CancelEntry>> live;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    for (auto& w : state_->entries) {
      if (auto e = w.lock()) live.push_back(std::move(e));
    }
  }
  for (auto& e : live) detail::emit_on_executor(e);
}

bool CancelHandle::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

awaitable<bool> sleep(std::chrono::nanoseconds d) {
  using clock = asio::steady_timer::clock_type;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  const auto now = clock::now();
  if (d < std::chrono::nanoseconds::zero()) d = std::chrono::nanoseconds::zero();
  // Saturate: a deadline past what the clock holds means never.
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(clock::time_point::max() - now);
  if (d >= room) {
    timer.expires_at(clock::time_point::max());
  } else {
    timer.expires_at(now + std::chrono::duration_cast<clock::duration>(d));
  }
  try {
    auto op = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(op);
    co_return !ec;
  } catch (const boost::system::system_error&) {
    co_return false;  // the coroutine was cancelled before the wait began
  }
}

struct AsyncMutex::Impl {
  // Holding the mutex is holding the channel's single slot.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slot{
      runtime().io().get_executor(), 1};
};

AsyncMutex::AsyncMutex() : impl_(std::make_unique<Impl>()) {}
AsyncMutex::~AsyncMutex() = default;

awaitable<bool> AsyncMutex::lock() {
  try {
    auto op = impl_->slot.async_send(boost::system::error_code(), asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(op);
    co_return !ec;
  } catch (const boost::system::system_error&) {
    co_return false;
  }
}

bool AsyncMutex::try_lock() { return impl_->slot.try_send(boost::system::error_code{}); }

void AsyncMutex::unlock() { impl_->slot.try_receive([](boost::system::error_code) {}); }

awaitable<AsyncMutex::Guard> AsyncMutex::scoped_lock() {
  const bool locked = co_await lock();
  Guard guard;
  if (locked) guard = Guard(this);
  co_return guard;
}

}  // namespace cloud::rt

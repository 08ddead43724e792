// The process-wide asynchronous runtime: one io_context run by worker
// threads, a blocking pool for file work, hashing and decompression, and the
// small primitives built on them (cancellation, sleep, an async mutex).
//
// No function here needs or takes the Python interpreter lock.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace cloud::rt {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// Why a spawned or blocked-on task produced no value.
struct TaskError {
  enum class Kind {
    Cancelled,        // its CancelHandle fired
    OnRuntimeThread,  // block_on was called where it would deadlock
    Exception,        // the task threw; `text` is what() when there was one
  };
  Kind kind;
  std::string text;
};
using BlockOnError = TaskError;

class Runtime {
 public:
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io();
  // An io_context that only the blocking pool's threads run: post work to it.
  boost::asio::io_context& blocking_pool();
  std::size_t worker_count() const;

 private:
  Runtime();
  ~Runtime() = delete;  // lives until the process ends
  friend Runtime& runtime();
  struct Impl;
  Impl* impl_;
};

// Built on first use, thread-safe. A forked child builds its own on its
// first use; the parent's is left to the parent. When one of its threads
// cannot be made it throws at once, naming that thread, and has none left
// running; the next use tries again.
Runtime& runtime();

// True on a runtime worker thread (the io_context's threads).
bool is_runtime_thread();
// True on a thread of the blocking pool.
bool is_blocking_pool_thread();

// Sleeps this thread for good (woken by a signal, it sleeps again): for a
// thread that may not go on while the process ends around it.
[[noreturn]] void park_forever() noexcept;

// While a thread waits in block_on it runs the task itself, on an io_context
// of its own: a blocking call then costs no hand-off to a worker and back.
// This is that io_context while the calling thread is running it, else null.
boost::asio::io_context* caller_io();
// That io_context whether or not this thread is running it now; null before
// the thread's first block_on (and again in a forked child).
boost::asio::io_context* caller_io_of_this_thread();

namespace detail {
struct CancelState;

// For tests: called before the runtime starts each of its threads (numbered
// from 0, the workers first); a hook that throws fails that thread's start
// as the system's refusal would. Null (the default): no hook.
using ThreadStartHook = void (*)(std::size_t index);
void set_thread_start_hook(ThreadStartHook hook);
}  // namespace detail

// Cancels the task(s) it was given to. Copies share one state; cancel() may be
// called from any thread, before, during or after the task runs. A cancelled
// task abandons its current operation (transfer, timer) at its next
// suspension point.
class CancelHandle {
 public:
  CancelHandle();
  void cancel() const;
  bool is_cancelled() const;

  const std::shared_ptr<detail::CancelState>& state() const { return state_; }

 private:
  std::shared_ptr<detail::CancelState> state_;
};

namespace detail {
using Done = std::function<void(std::expected<void, TaskError>)>;
void spawn_erased(awaitable<void> task, Done done, CancelHandle cancel);
// A null `cancel`: nothing can cancel the task, so nothing is registered.
std::expected<void, TaskError> block_on_erased(awaitable<void> task, const CancelHandle* cancel);
awaitable<void> run_blocking_erased(std::function<void()> fn);

template <class T>
awaitable<void> store_into(awaitable<T> task, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(task));
}
// For block_on, which returns only once the task is over.
template <class T>
awaitable<void> store_at(awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

template <class T>
std::expected<T, TaskError> block_on_with(awaitable<T> task, const CancelHandle* cancel) {
  if constexpr (std::is_void_v<T>) {
    return block_on_erased(std::move(task), cancel);
  } else {
    std::optional<T> out;
    auto r = block_on_erased(store_at(std::move(task), &out), cancel);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(*out);
  }
}
}  // namespace detail

// Starts `task` on the runtime. `done` runs exactly once on a runtime worker
// with the value or the reason there is none; it must not block or take the GIL.
template <class T, class F>
void spawn(awaitable<T> task, F done, CancelHandle cancel = {}) {
  if constexpr (std::is_void_v<T>) {
    detail::spawn_erased(std::move(task), detail::Done(std::move(done)), std::move(cancel));
  } else {
    auto out = std::make_shared<std::optional<T>>();
    detail::spawn_erased(
        detail::store_into(std::move(task), out),
        [out, done = std::move(done)](std::expected<void, TaskError> r) mutable {
          if (!r) {
            done(std::expected<T, TaskError>(std::unexpected(std::move(r.error()))));
          } else {
            done(std::expected<T, TaskError>(std::move(**out)));
          }
        },
        std::move(cancel));
  }
}

// Runs `task` to its end on the calling (foreign) thread, which drives its
// own io_context meanwhile (see caller_io); work the task hands to the
// runtime's workers or the blocking pool comes back to this thread. Refused
// with Kind::OnRuntimeThread on a runtime worker, a blocking-pool thread or
// inside another block_on, where waiting could starve what it waits for.
template <class T>
std::expected<T, TaskError> block_on(awaitable<T> task, CancelHandle cancel) {
  return detail::block_on_with(std::move(task), &cancel);
}
// The same without a way to cancel it.
template <class T>
std::expected<T, TaskError> block_on(awaitable<T> task) {
  return detail::block_on_with(std::move(task), nullptr);
}

// Waits `d` on the current coroutine's executor. A duration too large for the
// clock waits forever (until cancelled). Returns false when cancelled.
awaitable<bool> sleep(std::chrono::nanoseconds d);

// Runs fn on the blocking pool and resumes with its result. fn always runs to
// its end (it may reference the caller's frame), so this is not cancellable.
template <class F>
auto run_blocking(F fn) -> awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<R>) {
    // A named std::function: GCC 12 mishandles class temporaries built
    // inside a co_await expression.
    std::function<void()> job = [&] {
      try {
        fn();
      } catch (...) {
        failure = std::current_exception();
      }
    };
    co_await detail::run_blocking_erased(std::move(job));
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<R> out;
    std::function<void()> job = [&] {
      try {
        out.emplace(fn());
      } catch (...) {
        failure = std::current_exception();
      }
    };
    co_await detail::run_blocking_erased(std::move(job));
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*out);
  }
}

// A mutex for coroutines: waiting for it suspends instead of blocking a
// thread. Not recursive. lock() returns false when the waiting coroutine was
// cancelled (the mutex is then not held).
class AsyncMutex {
 public:
  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  awaitable<bool> lock();
  bool try_lock();
  void unlock();

  // Holds the mutex until destroyed (or release()d).
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    bool owns_lock() const { return m_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };
  // An empty guard means the wait was cancelled.
  awaitable<Guard> scoped_lock();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cloud::rt

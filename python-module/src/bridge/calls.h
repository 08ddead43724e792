#pragma once
// The blocking and awaitable call paths. Every method body is a short
// declaration over these templates: it converts its arguments, copies its
// client handle, and hands an attempt factory to one of them.
//
// The awaitable path, thread by thread:
//  1. The event loop's thread, GIL held: the method body calls
//     awaitable_call. prepare_awaitable (calls.cpp) finds the running loop,
//     creates the future with loop.create_future() and adds its
//     done-callback; `start` queues the task's start, and the future goes
//     back to Python at once.
//  2. The start thread (one per process, detail::start_on_runtime in
//     sdk_paths.cpp), no GIL: unless the future was cancelled meanwhile, it
//     spawns the task with rt::spawn; a failure to start completes the
//     future with the internal fault from here.
//  3. Runtime workers, no GIL: the task (one attempt, or sdk::run_with_retry
//     sleeping on the runtime's timer) runs on a strand of its own, over
//     copies of the client and the arguments. When it ends, `done` runs on a
//     worker and posts the outcome to the Python lane; a cancelled task
//     posts nothing.
//  4. The Python lane (lane.h), GIL taken there: `to_python` builds the
//     result (or the mapped error's or the fault's exception is made), and
//     FutureSlot::complete queues it for the future's loop; at the end of
//     the lane's batch each loop gets its queued completions by one
//     call_soon_threadsafe.
//  5. The event loop's thread again: that call removes each future's
//     done-callback and sets its result or exception, unless the future was
//     cancelled meanwhile.
// Cancellation goes the other way: future.cancel() on the loop's thread runs
// the done-callback, which fires the CancelSignal; a task not yet started is
// never started, and a running one is cancelled at its next suspension point
// (rt::CancelHandle). A value the task took from a queue goes back to it
// when the future does not receive it (awaitable_call's give_back). The
// Python references the task holds (FutureSlot's)
// are LaneRefs, dropped on the lane whichever thread lets go of them.
#include <Python.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "bridge/error_map.h"
#include "bridge/errors.h"
#include "bridge/lane.h"
#include "bridge/ref.h"
#include "bridge/retry_loop.h"

namespace cloud::py {

// Blocking path with the retry loop. `run_attempt()` builds one fresh attempt
// from copies of the call's inputs and runs it to completion on the runtime
// (it runs with the GIL released and must not touch Python); it returns
// std::expected<T, E>. `to_python(T&&)` makes the result with the GIL held.
// Failures go through the class's mapper; a loop fault becomes the
// internal-fault exception.
template <class Policy, class RunAttempt, class ToPython>
PyObject* blocking_call(ExcType exc, const RetryBudget& budget, RunAttempt&& run_attempt,
                        ToPython&& to_python) {
  Policy policy;
  auto out = [&] {
    GilRelease released;
    return run_blocking_retry_loop(policy, budget, run_attempt);
  }();
  if (out) return to_python(std::move(*out));
  auto& failure = out.error();
  if (failure.index() == 1) return raise_internal_fault(std::get<1>(failure).message);
  return raise(lazy_client_error(exc, std::get<0>(failure)));
}

// Blocking path without retry: one attempt, the GIL held while it waits
// (nothing the attempt waits for needs the GIL).
template <class RunAttempt, class ToPython>
PyObject* blocking_call_once(ExcType exc, RunAttempt&& run_attempt, ToPython&& to_python) {
  auto out = run_attempt();
  if (out) return to_python(std::move(*out));
  return raise(lazy_client_error(exc, out.error()));
}

// Shared between an awaitable's future (its done-callback) and its runtime
// task: the future's cancellation reaches the task through it.
class CancelSignal {
 public:
  // The task's cancel action; runs at once when the signal already fired.
  void on_cancel(std::function<void()> action);
  void fire();
  bool fired() const noexcept { return fired_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> fired_{false};
  std::function<void()> action_;
};

// A value an awaitable took from a queue: unless its future receives it, it
// goes back where it came from when this is dropped (GIL held or not; the
// give-back must not block or touch Python).
class Unclaimed {
 public:
  explicit Unclaimed(std::function<void()> give_back) : give_back_(std::move(give_back)) {}
  Unclaimed(const Unclaimed&) = delete;
  Unclaimed& operator=(const Unclaimed&) = delete;
  ~Unclaimed() {
    if (auto give_back = std::move(give_back_)) give_back();
  }
  // The future received it: dropping it now gives nothing back.
  void claim() noexcept { give_back_ = nullptr; }

 private:
  std::function<void()> give_back_;
};

// What a runtime task hands back: a value, a mapped platform error, or a fault.
template <class T>
using TaskOutcome = std::variant<T, LazyError, LoopFault>;

// The Python side of one awaitable call: its loop, future, done-callback and
// the caller's context. Lives in the task; its references are dropped on the
// Python lane.
class FutureSlot {
 public:
  FutureSlot(LaneRef loop, LaneRef future, LaneRef callback, LaneRef context)
      : loop_(std::move(loop)),
        future_(std::move(future)),
        callback_(std::move(callback)),
        context_(std::move(context)) {}

  // The caller's context, kept for the task's scope.
  PyObject* context() const noexcept { return context_.get(); }

  // Runs on the Python lane (GIL held): unless the future is cancelled,
  // queues set_result(value) / set_exception(exc) for the future's loop. At
  // the end of the lane's batch each loop gets its queued completions through
  // one call_soon_threadsafe, and they run on its thread. Steals `value` or
  // `exc` (exactly one is non-null); null for both means building the result
  // failed (the error is pending). Drops the slot's references. `taken`,
  // when given, is claimed only once the future has the value.
  void complete(PyObject* value, PyObject* exc, std::unique_ptr<Unclaimed> taken = nullptr);

 private:
  LaneRef loop_;
  LaneRef future_;
  LaneRef callback_;
  LaneRef context_;
};

// Front of the awaitable path (GIL held, arguments already converted):
// finds the running loop (RuntimeError when none), creates the future, wires
// cancellation and calls `start(cancel, done)`, which gets the task going on
// the runtime (it may do so later, from another thread; it must not touch
// Python). The task calls `done(TaskOutcome<T>)` once when it ends, from any
// thread; after cancellation it may not call it at all. `to_python(T&&)`
// runs on the Python lane.
//
// With `give_back(T&&)`, the task's value was taken from a queue: to_python
// then gets it as `const T&`, and unless the future receives the result it
// is handed to give_back (a cancelled next_input takes no message).
struct AwaitableParts {
  Owned future;
  std::shared_ptr<CancelSignal> cancel;
  std::shared_ptr<FutureSlot> slot;
};
// Loop lookup, future creation and done-callback; null future on failure
// (Python error set).
AwaitableParts prepare_awaitable();

template <class T, class ToPython, class Start, class GiveBack = std::nullptr_t>
PyObject* awaitable_call(ToPython to_python, Start&& start, GiveBack give_back = nullptr) {
  AwaitableParts parts = prepare_awaitable();
  if (!parts.future) return nullptr;
  std::shared_ptr<FutureSlot> slot = parts.slot;
  auto done = [slot, to_python = std::move(to_python),
               give_back = std::move(give_back)](TaskOutcome<T> outcome) mutable {
    post_to_python_lane([slot, to_python = std::move(to_python), give_back = std::move(give_back),
                         outcome = std::move(outcome)]() mutable {
      if (auto* value = std::get_if<0>(&outcome)) {
        if constexpr (std::is_same_v<GiveBack, std::nullptr_t>) {
          slot->complete(to_python(std::move(*value)), nullptr);
        } else {
          auto held = std::make_shared<T>(std::move(*value));
          PyObject* result = to_python(std::as_const(*held));
          slot->complete(result, nullptr,
                         std::make_unique<Unclaimed>(
                             [held = std::move(held), give_back = std::move(give_back)]() mutable {
                               give_back(std::move(*held));
                             }));
        }
      } else if (auto* error = std::get_if<1>(&outcome)) {
        slot->complete(nullptr, make_exception(*error));
      } else {
        slot->complete(nullptr, make_internal_fault("operation faulted: " +
                                                    std::get<2>(outcome).message));
      }
    });
  };
  start(std::move(parts.cancel), std::function<void(TaskOutcome<T>)>(std::move(done)));
  return parts.future.release();
}

}  // namespace cloud::py

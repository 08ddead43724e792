#pragma once
// The two call paths bound to the platform's retry policy and the
// process-wide runtime. A method body declares its attempt factory (a
// callable returning rt::awaitable<sdk::Result<T>> from fresh copies of its
// inputs) and hands it to one of these, as document_ai_client/methods.cpp
// does:
//
//   PyObject* parse_events_json(PyObject* self, const Bound& a) {
//     auto id = to_text(a[0], "parse_id");
//     if (!id) return nullptr;
//     return sdk_blocking_call(
//         ExcType::DocumentAi, sdk::kDocumentAiParseBudget,
//         [transport = transport_of(self), id = std::move(*id)] {
//           return sdk::document_ai_parse_events(transport, id);
//         },
//         &to_py_texts);
//   }
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "bridge/calls.h"
#include "foundation/runtime/runtime.h"
#include "core/retry.h"

namespace cloud::py {

// The blocking loop's policy: exactly the decisions of the async loop.
struct SdkRetryPolicy : SystemLoopServices {
  using State = sdk::RetryState;
  State make_state(const RetryBudget& b) const {
    State state;
    state.max_transient_retries = b.max_transient_retries;
    state.retry_transient = b.retry_transient;
    return state;
  }
  std::optional<RetryDecision> decide(const sdk::ClientError& e, State& state,
                                      std::chrono::nanoseconds elapsed) const {
    auto delay = sdk::next_retry_delay(state, e, elapsed);
    if (!delay) return std::nullopt;
    return RetryDecision{*delay, state.retry_count()};
  }
  bool gateway_window_over(const sdk::ClientError& e, std::chrono::nanoseconds elapsed) const {
    return !sdk::continue_after_wait(e, elapsed);
  }
  std::string display(const sdk::ClientError& e) const { return e.display(); }
};

// Runs one attempt to completion on the runtime from the calling thread. A
// refusal (called on a runtime thread) or an escaped exception is a fault,
// which the entry point's barrier raises as the internal-fault exception.
template <class Factory>
auto run_attempt_on_runtime(Factory& make_attempt) {
  auto r = rt::block_on(make_attempt());
  if (!r) throw std::runtime_error(r.error().text.empty() ? "runtime task failed" : r.error().text);
  return std::move(*r);
}

// Blocking path with the retry loop (GIL released throughout).
template <class Factory, class ToPython>
PyObject* sdk_blocking_call(ExcType exc, const RetryBudget& budget, Factory make_attempt,
                            ToPython&& to_python) {
  return blocking_call<SdkRetryPolicy>(
      exc, budget, [&] { return run_attempt_on_runtime(make_attempt); },
      std::forward<ToPython>(to_python));
}

// One attempt with the GIL held while it waits.
template <class Factory, class ToPython>
PyObject* sdk_blocking_call_once(ExcType exc, Factory make_attempt, ToPython&& to_python) {
  return blocking_call_once(
      exc, [&] { return run_attempt_on_runtime(make_attempt); },
      std::forward<ToPython>(to_python));
}

namespace detail {

// `r`: the task's std::expected<std::expected<T, E>, rt::TaskError>, E any
// error lazy_client_error maps.
template <class T>
auto deliver_to(ExcType exc, std::function<void(TaskOutcome<T>)> done) {
  return [exc, done = std::move(done)](auto r) mutable {
    if (!r) {
      // A cancelled task delivers nothing; the future is already cancelled.
      if (r.error().kind == rt::TaskError::Kind::Cancelled) return;
      done(TaskOutcome<T>(std::in_place_index<2>, LoopFault{r.error().text}));
      return;
    }
    if (*r) {
      done(TaskOutcome<T>(std::in_place_index<0>, std::move(**r)));
    } else {
      done(TaskOutcome<T>(std::in_place_index<1>, lazy_client_error(exc, std::move(r->error()))));
    }
  };
}

template <class T>
rt::CancelHandle cancel_handle_for(const std::shared_ptr<CancelSignal>& signal) {
  rt::CancelHandle handle;
  signal->on_cancel([handle] { handle.cancel(); });
  return handle;
}

// Runs `job` soon on the thread that starts awaitable calls' tasks (never a
// runtime worker, so each task still goes to an idle worker). The event
// loop's thread only queues it.
void start_on_runtime(std::function<void()> job);

// The awaitable paths' start: spawns the task from that thread. A future
// cancelled before then gets no task at all; a failure to start completes it
// with the internal fault.
template <class T, class Spawn>
auto deferred_start(Spawn spawn) {
  return [spawn = std::move(spawn)](std::shared_ptr<CancelSignal> signal,
                                    std::function<void(TaskOutcome<T>)> done) mutable {
    start_on_runtime([spawn = std::move(spawn), signal = std::move(signal),
                      done = std::move(done)]() mutable {
      if (signal->fired()) return;
      try {
        spawn(signal, done);
      } catch (const std::exception& e) {
        if (done) done(TaskOutcome<T>(std::in_place_index<2>, LoopFault{e.what()}));
      } catch (...) {
        if (done) done(TaskOutcome<T>(std::in_place_index<2>, LoopFault{"task could not start"}));
      }
    });
  };
}

}  // namespace detail

// Awaitable path with the retry loop (runtime timer, no notice). T is the
// attempt's value type; `to_python(T&&)` runs on the Python lane.
template <class T, class Factory, class ToPython>
PyObject* sdk_awaitable_call(ExcType exc, const RetryBudget& budget, Factory make_attempt,
                             ToPython to_python) {
  const auto max = budget.max_transient_retries;
  const bool transient = budget.retry_transient;
  return awaitable_call<T>(
      std::move(to_python),
      detail::deferred_start<T>(
          [exc, max, transient, make_attempt = std::move(make_attempt)](
              const std::shared_ptr<CancelSignal>& signal,
              std::function<void(TaskOutcome<T>)>& done) mutable {
            rt::CancelHandle handle = detail::cancel_handle_for<T>(signal);
            rt::spawn(sdk::run_with_retry(std::move(make_attempt), max, transient),
                      detail::deliver_to<T>(exc, std::move(done)), handle);
          }));
}

// Awaitable path with a single attempt; `give_back` as awaitable_call's.
template <class T, class Factory, class ToPython, class GiveBack = std::nullptr_t>
PyObject* sdk_awaitable_call_once(ExcType exc, Factory make_attempt, ToPython to_python,
                                  GiveBack give_back = nullptr) {
  return awaitable_call<T>(
      std::move(to_python),
      detail::deferred_start<T>([exc, make_attempt = std::move(make_attempt)](
                                    const std::shared_ptr<CancelSignal>& signal,
                                    std::function<void(TaskOutcome<T>)>& done) mutable {
        rt::CancelHandle handle = detail::cancel_handle_for<T>(signal);
        rt::spawn(make_attempt(), detail::deliver_to<T>(exc, std::move(done)), handle);
      }),
      std::move(give_back));
}

}  // namespace cloud::py

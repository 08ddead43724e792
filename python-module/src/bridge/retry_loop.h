#pragma once
// The retry loop of the blocking path: the steps of the platform's policy
// (retry.h) on the calling thread, with a notice before each sleep. Generic
// over the policy so that its decisions, clock and output can be scripted;
// the platform's policy is SdkRetryPolicy (sdk_paths.h), which decides with
// the very functions the awaitable loop uses.
// No Python header: it runs with the GIL released.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "notice.h"  // sibling: also built into interpreter-free tests
#include "core/retry.h"

namespace cloud::py {

// A method's retry budget: one of the named budgets of retry_rules.h.
using sdk::RetryBudget;

// One retry decision: how long to wait, and the retry count the notice shows
// (gateway plus transient retries so far, this one included).
struct RetryDecision {
  std::chrono::nanoseconds delay;
  std::uint64_t count;
};

// A failure that is no platform error (the notice could not be written, the
// runtime refused to block): the caller raises the internal-fault exception.
struct LoopFault {
  std::string message;
};

template <class E>
using LoopFailure = std::variant<E, LoopFault>;

// Policy: the retry decision and what the loop needs of the clock and output.
//   State make_state(const RetryBudget&)
//   std::optional<RetryDecision> decide(const E&, State&, std::chrono::nanoseconds elapsed)
//   bool gateway_window_over(const E&, std::chrono::nanoseconds elapsed)  // after the wait
//   std::string display(const E&)
//   std::chrono::steady_clock::time_point now()
//   void sleep(std::chrono::nanoseconds)
//   std::expected<void, std::string> notify(std::string_view line)
//
// run_attempt() builds one fresh attempt and runs it to completion, returning
// std::expected<T, E>.
template <class Policy, class RunAttempt>
auto run_blocking_retry_loop(Policy& policy, const RetryBudget& budget, RunAttempt&& run_attempt)
    -> std::expected<typename decltype(run_attempt())::value_type,
                     LoopFailure<typename decltype(run_attempt())::error_type>> {
  using R = decltype(run_attempt());
  using E = typename R::error_type;
  using Out = std::expected<typename R::value_type, LoopFailure<E>>;
  const auto start = policy.now();
  auto elapsed = [&] { return sdk::elapsed_since(start, policy.now()); };
  auto state = policy.make_state(budget);
  while (true) {
    R result = run_attempt();
    if (result) return Out(std::in_place, std::move(*result));
    E& error = result.error();
    std::optional<RetryDecision> decision = policy.decide(error, state, elapsed());
    if (!decision) return Out(std::unexpect, LoopFailure<E>(std::in_place_index<0>, std::move(error)));
    const double secs = std::chrono::duration<double>(decision->delay).count();
    auto written = policy.notify(format_retry_notice(budget.label, secs, decision->count,
                                                     policy.display(error)));
    if (!written) {
      return Out(std::unexpect, LoopFailure<E>(std::in_place_index<1>, LoopFault{written.error()}));
    }
    if (decision->delay > std::chrono::nanoseconds::zero()) policy.sleep(decision->delay);
    if (policy.gateway_window_over(error, elapsed())) {
      return Out(std::unexpect, LoopFailure<E>(std::in_place_index<0>, std::move(error)));
    }
  }
}

// The real clock, thread sleep and descriptor 2; a policy derives from it and
// adds the platform's decision functions.
struct SystemLoopServices {
  std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now(); }
  // sleep_for resumes after signal interruptions for the time left.
  void sleep(std::chrono::nanoseconds d) const { std::this_thread::sleep_for(d); }
  std::expected<void, std::string> notify(std::string_view line) const {
    return write_line(2, line, "stderr");
  }
};

}  // namespace cloud::py

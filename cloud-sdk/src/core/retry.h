#pragma once
// The platform's retry policy: the decision after a failed attempt of a
// retried platform call, and the awaitable loop that applies it.
//
// Two classes of failure are retried. Gateway-class failures (a connection
// that could not be established for another reason than a time-out, or a 5xx
// answer whose JSON body carries one of the gateway codes) are retried for any
// call while less than 30 s have passed since its first attempt. Transient
// failures (an event-stream error, a 502, 503 or 504 answer) are retried only
// where the call's budget switches them on, at most its maximum number of
// times. The windows, back-offs, status classes and each method's budget are
// the rules of retry_rules.h.
//
// The decision is a pure function of the state, the error and the elapsed
// time, so that both call paths share it:
//   - the awaitable path runs `run_with_retry` below (sleeps on the runtime's
//     timer, prints nothing);
//   - the blocking path (the Python bridge's run_blocking_retry_loop) takes
//     the same steps on its own thread: `next_retry_delay`, its notice with
//     `retry_count()`, a sleep of that thread, then `continue_after_wait`,
//     with the elapsed time measured by `elapsed_since` as here.
// The sandbox wait decides each poll with `next_retry_delay` too, over a
// wider transient class (`is_poll_transient`).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/client_error.h"
#include "foundation/runtime/runtime.h"
#include "core/retry_rules.h"

namespace cloud::sdk {

struct RetryState {
  std::uint64_t transient_retries = 0;
  std::uint64_t gateway_retries = 0;
  std::uint64_t max_transient_retries = 0;
  bool retry_transient = false;

  // Retries made so far, as the retry notice prints it.
  std::uint64_t retry_count() const noexcept;
};

// 0.75 x min(100 ms x 2^min(n, 31), cap), rounded to the nearest nanosecond:
// kGatewayBackoff and kTransientBackoff with a cap of `cap_secs`.
RetryDuration retry_backoff_delay(std::uint64_t n, std::uint64_t cap_secs) noexcept;

// True for a gateway code of the platform's error body {"code": "..."}.
bool is_gateway_code(std::string_view code) noexcept;

// The "code" of a gateway error body: a JSON object with a string member
// "code" (other members ignored), or an array holding exactly one string;
// only white space may follow. None for any other text.
std::optional<std::string> read_gateway_body_code(std::string_view body);

bool is_gateway_retryable(const ClientError& error);
// EventSource (but a stream past the decoder's bound), or Server with status
// 502, 503 or 504.
bool is_transient(const ClientError& error) noexcept;
// Transient for a poll of the sandbox wait: also a request that timed out.
bool is_poll_transient(const ClientError& error) noexcept;

// The decision after a failed attempt. Updates the counters of `state`;
// none means: stop and report `error`. `transient` is the transient class.
using TransientClass = bool (*)(const ClientError&) noexcept;
std::optional<RetryDuration> next_retry_delay(RetryState& state, const ClientError& error,
                                              RetryDuration elapsed,
                                              TransientClass transient = &is_transient);

// Whether another attempt follows a completed wait: not when the failure was
// gateway-class and the window has closed meanwhile.
bool continue_after_wait(const ClientError& error, RetryDuration elapsed);

// Time from `start` to `now`; zero when the clock reads earlier than the start
// (an injected clock may).
RetryDuration elapsed_since(std::chrono::steady_clock::time_point start,
                            std::chrono::steady_clock::time_point now) noexcept;

// Bookkeeping of one retried call: the start instant and the state. The clock
// is injectable so that the 30 s window can be tested.
class RetryLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = Clock::time_point (*)();

  RetryLoop(std::uint64_t max_transient_retries, bool retry_transient, Now now = &Clock::now);

  // Elapsed time since the start; zero if the clock reads earlier.
  RetryDuration elapsed() const;
  std::optional<RetryDuration> on_failure(const ClientError& error);
  bool continue_after_wait(const ClientError& error) const;

  const RetryState& state() const noexcept { return state_; }
  std::uint64_t retry_count() const noexcept { return state_.retry_count(); }

 private:
  Now now_;
  Clock::time_point start_;
  RetryState state_;
};

// Runs `attempt()` (returning awaitable<Result<T>>) until it succeeds or the
// policy stops, sleeping on the runtime's timer between attempts.
// `before_sleep(loop, error, delay)` is called before each wait (the default
// does nothing). A cancelled wait ends the loop with the held error.
struct NoRetryHook {
  void operator()(const RetryLoop&, const ClientError&, RetryDuration) const noexcept {}
};

template <class Factory, class Hook = NoRetryHook>
auto run_with_retry(Factory attempt, std::uint64_t max_transient_retries, bool retry_transient,
                    Hook before_sleep = {}, RetryLoop::Now now = &RetryLoop::Clock::now)
    -> rt::awaitable<typename std::invoke_result_t<Factory&>::value_type> {
  RetryLoop loop(max_transient_retries, retry_transient, now);
  for (;;) {
    auto result = co_await attempt();
    if (result) co_return std::move(result);
    auto delay = loop.on_failure(result.error());
    if (!delay) co_return std::move(result);
    before_sleep(std::as_const(loop), result.error(), *delay);
    if (delay->count() > 0 && !co_await rt::sleep(*delay)) co_return std::move(result);
    if (!loop.continue_after_wait(result.error())) co_return std::move(result);
  }
}

}  // namespace cloud::sdk

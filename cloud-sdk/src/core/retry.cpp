// The platform's retry decision and the bookkeeping of one retried call.
#include "core/retry.h"

#include <algorithm>
#include <array>
#include <limits>

#include "foundation/json/reader.h"

namespace cloud::sdk {

// Decides whether a failed platform call gets another attempt and how long to wait first. An error
// is gateway-class, by its connection failure or the code in its JSON body, or transient;
// next_retry_delay charges the matching counter in RetryState and takes that class's back-off.
// RetryLoop keeps the state and start instant of one call: on_failure runs once after each failed
// attempt, then comes the wait, then continue_after_wait. The retry count sums both counters and
// saturates instead of wrapping.
std::uint64_t RetryState::retry_count() const noexcept {
  // Both counters are bounded in practice; saturate anyway.
  return transient_retries > std::numeric_limits<std::uint64_t>::max() - gateway_retries
             ? std::numeric_limits<std::uint64_t>::max()
             : transient_retries + gateway_retries;
}

RetryDuration retry_backoff_delay(std::uint64_t n, std::uint64_t cap_secs) noexcept {
  // A cap past what the clock holds is no cap: 100 ms x 2^31 lies far below.
  constexpr auto kMaxCapSecs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(RetryDuration::max()).count());
  Backoff b = kGatewayBackoff;
  // Converting a larger count of seconds to nanoseconds would overflow. With a cap of 5, n = 6
  // grows to 6.4 s, is cut to 5 s and scaled to 3.75 s.
  b.cap = cap_secs >= kMaxCapSecs ? RetryDuration::max() : RetryDuration(std::chrono::seconds(cap_secs));
  return b.wait(n);
}

bool is_gateway_code(std::string_view code) noexcept {
  static constexpr std::array<std::string_view, 4> kCodes{
      "SANDBOX_NOT_READY", "SANDBOX_UNREACHABLE", "SANDBOX_UPSTREAM_ERROR",
      "AUTH_SERVICE_UNAVAILABLE"};
  return std::ranges::find(kCodes, code) != kCodes.end();
}

std::optional<std::string> read_gateway_body_code(std::string_view body) {
  json::TextReader r(body);
  std::string code;
  bool have_code = false;
  auto read_string = [&](std::string& out) {
    if (r.peek() != '"') return false;
    r.bump();
    return r.string_into(out);
  };
  const int first_byte = r.peek();
  if (first_byte == '{') {
    if (!r.enter()) return std::nullopt;
    bool first = true;
    std::string_view key;
    std::string scratch;
    for (;;) {
      const int step = r.next_key(first, key, scratch);
      if (step < 0) return std::nullopt;
      if (step == 0) break;
      const bool is_code = key == "code";
      if (!r.colon()) return std::nullopt;
      if (is_code) {
        if (have_code || !read_string(code)) return std::nullopt;  // repeated or not a string
        have_code = true;
      } else if (!r.skip_value()) {
        return std::nullopt;
      }
    }
    if (!r.end_object()) return std::nullopt;
    r.leave();
  } else if (first_byte == '[') {
    // The positional form: exactly one string.
    if (!r.enter()) return std::nullopt;
    bool first = true;
    // An empty array or a non-string element stops here; a second element stops at the next check.
    if (r.next_element(first) != 1 || !read_string(code)) return std::nullopt;
    if (r.next_element(first) != 0 || !r.end_array()) return std::nullopt;
    r.leave();
    have_code = true;
  } else {
    return std::nullopt;
  }
  // An object without "code", such as {}, yields none, and so does text after the closing bracket.
  if (!have_code || !r.end()) return std::nullopt;
  return code;
}

bool is_gateway_retryable(const ClientError& error) {
  if (error.http_error()) return !error.is_timeout() && error.is_connect();
  if (auto status = error.server_status(); status && is_server_status(*status)) {
    // The status alone does not decide: a 500 with {"code":"SANDBOX_NOT_READY"} counts, while a
    // 503 with an unlisted code is left to the transient class.
    auto code = read_gateway_body_code(*error.message());
    return code && is_gateway_code(*code);
  }
  return false;
}

bool is_transient(const ClientError& error) noexcept {
  if (auto* e = std::get_if<ClientError::EventSourceMsg>(&error.payload())) return e->transient;
  auto status = error.server_status();
  return status && is_unavailable_status(*status);
}

bool is_poll_transient(const ClientError& error) noexcept {
  if (is_transient(error)) return true;
  return (error.variant() == ErrorVariant::Http || error.variant() == ErrorVariant::Middleware) &&
         error.is_timeout();
}

std::optional<RetryDuration> next_retry_delay(RetryState& state, const ClientError& error,
                                              RetryDuration elapsed, TransientClass transient) {
  if (elapsed < RetryDuration::zero()) elapsed = RetryDuration::zero();
  // Tested before the transient class, so a 503 with a gateway code spends no transient budget,
  // and once the window has closed it is not retried as transient either.
  if (is_gateway_retryable(error)) {
    if (elapsed >= kGatewayWindow) return std::nullopt;
    ++state.gateway_retries;
    // The counter is raised first, so the first retry waits step 1, 150 ms. The wait never
    // outlasts the window: retry 6 at 29 s waits 1 s, not 3.75 s.
    return std::min(kGatewayBackoff.wait(state.gateway_retries), kGatewayWindow - elapsed);
  }
  // Only the count limits this class; the 30 s window plays no part.
  if (state.retry_transient && transient(error) &&
      state.transient_retries < state.max_transient_retries) {
    ++state.transient_retries;
    return kTransientBackoff.wait(state.transient_retries);
  }
  return std::nullopt;
}

bool continue_after_wait(const ClientError& error, RetryDuration elapsed) {
  // A failure that is merely transient goes on however late it is; the error is classified again
  // only after the window has passed.
  return elapsed < kGatewayWindow || !is_gateway_retryable(error);
}

RetryDuration elapsed_since(std::chrono::steady_clock::time_point start,
                            std::chrono::steady_clock::time_point now) noexcept {
  const auto d = now - start;
  if (d < std::chrono::steady_clock::duration::zero()) return RetryDuration::zero();
  return std::chrono::duration_cast<RetryDuration>(d);
}

RetryLoop::RetryLoop(std::uint64_t max_transient_retries, bool retry_transient, Now now)
    : now_(now), start_(now()), state_{0, 0, max_transient_retries, retry_transient} {}

RetryDuration RetryLoop::elapsed() const { return elapsed_since(start_, now_()); }

std::optional<RetryDuration> RetryLoop::on_failure(const ClientError& error) {
  return next_retry_delay(state_, error, elapsed());
}

bool RetryLoop::continue_after_wait(const ClientError& error) const {
  // The qualifier is needed because the member of the same name hides the free function.
  return sdk::continue_after_wait(error, elapsed());
}

}  // namespace cloud::sdk

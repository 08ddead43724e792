// The back-off every retry rule waits by, the Retry-After reading and the
// classification of a failed request.
#include "core/retry_rules.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <random>

namespace cloud::sdk {

// Judges which failed requests may be repeated, computes the wait before the next attempt and
// reads the server's Retry-After wish. Backoff::wait grows the unit up to the cap, then scales,
// adds jitter and applies the hint, in that order. A caller gets the hint from retry_after_hint
// and passes it to wait. The only lasting state is one random generator per thread.
bool is_repeatable_request_failure(const ClientError& error) noexcept {
  switch (error.variant()) {
    case ErrorVariant::Http:
    case ErrorVariant::Middleware:
      return true;
    case ErrorVariant::Server:
      // A missing status becomes 0, which classifies as Final and so is not repeated.
      return is_repeatable_status(error.server_status().value_or(0));
    default:
      return false;
  }
}

namespace {

// x `scale` in floating-point seconds, back to whole nanoseconds.
RetryDuration scaled(RetryDuration d, double scale) {
  constexpr std::int64_t kNanosPerSec = 1'000'000'000;
  const auto secs = d.count() / kNanosPerSec;
  const auto nanos = d.count() % kNanosPerSec;
  const double s = (static_cast<double>(secs) + static_cast<double>(nanos) / 1e9) * scale;
  // Split before scaling back so that large values keep nanosecond accuracy.
  const double whole = std::floor(s);
  // Rounding may give a full 1'000'000'000 here; the addition below carries it into the seconds.
  const auto frac_ns = static_cast<std::int64_t>(std::llround((s - whole) * 1e9));
  return std::chrono::seconds(static_cast<std::int64_t>(whole)) + RetryDuration(frac_ns);
}

std::chrono::milliseconds random_jitter(std::chrono::milliseconds most) {
  // One generator per thread needs no lock, and each is seeded separately.
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::chrono::milliseconds(
      std::uniform_int_distribution<std::chrono::milliseconds::rep>(0, most.count())(rng));
}

}  // namespace

RetryDuration Backoff::wait(std::uint64_t step, std::optional<std::uint64_t> hint_secs) const {
  // Grown step by step: past the cap it stops, so nothing overflows.
  RetryDuration w = std::min(unit, cap);
  // Steps past max_exponent wait as long as max_exponent itself. With unit 250 ms, growth 4 and
  // cap 4 s, steps 0, 1 and 2 give 250 ms, 1 s and 4 s.
  const std::uint64_t steps = std::min<std::uint64_t>(step, max_exponent);
  for (std::uint64_t i = 0; i < steps && w < cap; ++i) {
    RetryDuration::rep next = 0;
    w = __builtin_mul_overflow(w.count(), static_cast<RetryDuration::rep>(growth), &next)
            ? cap
            : std::min(RetryDuration(next), cap);
  }
  // Scaling follows the cap, so a 5 s cap with scale 0.75 never waits beyond 3.75 s. A scale of
  // 1.0 skips the floating-point round trip.
  if (scale != 1.0) w = scaled(w, scale);
  if (jitter.count() > 0) w += random_jitter(jitter);
  if (hint_secs && hint_cap > RetryDuration::zero()) {
    // Compared in seconds first, so a huge hint cannot overflow.
    const auto cap_secs = std::chrono::duration_cast<std::chrono::seconds>(hint_cap).count();
    const RetryDuration hint = *hint_secs > static_cast<std::uint64_t>(cap_secs)
                                   ? hint_cap
                                   : RetryDuration(std::chrono::seconds(*hint_secs));
    // With a 50 ms wait and a 2 s hint_cap, a hint of 0 keeps 50 ms, 1 gives 1 s and 7 gives 2 s.
    w = std::min(std::max(w, hint), hint_cap);
  }
  return w;
}

std::optional<std::uint64_t> parse_retry_after_secs(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  // from_chars accepts no plus sign, so one is dropped here; "++5" still fails.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // Unread text refuses the whole value, as in "1.5", and so does a number beyond 64 bits.
  if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  return n;
}

std::optional<std::uint64_t> retry_after_hint(const http::Headers& headers) {
  auto value = http::find_header(headers, "retry-after");
  return value ? parse_retry_after_secs(*value) : std::nullopt;
}

}  // namespace cloud::sdk

// RFC 3339 date-time texts: writing an instant in UTC with a chosen fraction
// and offset form, and reading one back (any offset) as an instant.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace cloud::codec {

// An instant: seconds since 1970-01-01T00:00:00Z (negative before it) and the
// nanoseconds after that second.
struct UnixTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;  // 0 .. 999'999'999
  friend bool operator==(const UnixTime&, const UnixTime&) = default;
};

// ms = 1000 * seconds + millis with millis in 0..999, also before 1970.
UnixTime unix_time_from_millis(std::int64_t ms) noexcept;
// Whole milliseconds, the rest dropped; none when it does not fit 64 bits.
std::optional<std::int64_t> unix_millis(UnixTime t) noexcept;

// A day of the proleptic Gregorian calendar.
struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};
// The date `days` days after 1970-01-01, and back.
CivilDate civil_from_days(std::int64_t days) noexcept;
std::int64_t days_from_civil(CivilDate date) noexcept;
// The UTC date on which the instant lies.
CivilDate utc_date(UnixTime t) noexcept;

enum class Rfc3339Offset : std::uint8_t {
  Z,         // "Z"
  PlusZero,  // "+00:00"
};

struct Rfc3339Style {
  unsigned fraction_digits = 0;  // 0..9, the rest of the nanoseconds dropped
  bool fraction_only_when_nonzero = false;  // no "." when those digits are all 0
  Rfc3339Offset offset = Rfc3339Offset::Z;
};

// "YYYY-MM-DDThh:mm:ss[.f]" and the offset, in UTC. A year outside 0..9999
// is its sign and at least four digits ("+10000", "-0001").
std::string format_rfc3339(UnixTime t, const Rfc3339Style& style);

// Reads "YYYY-MM-DD", "T" (either case) or a blank, "hh:mm:ss", an optional
// fraction of any length (digits past nine dropped) and "Z" (either case) or
// "+hh:mm" / "-hh:mm". A leap second (ss = 60) is the first instant of the next
// second. Impossible dates and times are refused; the error says why.
std::expected<UnixTime, std::string> parse_rfc3339(std::string_view text);

}  // namespace cloud::codec

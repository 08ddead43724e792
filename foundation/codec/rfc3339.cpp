/*
 * Turns instants into RFC 3339 text and back with integer arithmetic alone, without the C
 * library's time zone or locale. Writing splits the seconds into a day number and a second of the
 * day, turns the day number into a date and appends fixed-width fields. Reading walks the text
 * once through a shared index, checks ranges after the syntax has passed, then turns the date back
 * into a day number. Both directions meet in the count of days since 1970-01-01, and signed splits
 * round down so that earlier instants need no special case.
 */
#include "foundation/codec/rfc3339.h"

#include <array>
#include <limits>

namespace cloud::codec {
namespace {

using i128 = __int128;

// Floor division; the product q * d may pass the 64-bit range, hence 128 bits.
std::pair<std::int64_t, std::int64_t> floor_divmod(std::int64_t n, std::int64_t d) {
  // Division in C++ truncates towards zero, so a negative n can leave a negative remainder, which
  // the correction below moves into 0..d-1. For n = -1 and d = 1000, q = 0 and r = -1 become -1
  // and 999. d must be positive.
  i128 q = static_cast<i128>(n) / d;
  i128 r = static_cast<i128>(n) - q * d;
  if (r < 0) {
    --q;
    r += d;
  }
  return {static_cast<std::int64_t>(q), static_cast<std::int64_t>(r)};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must lie in 1..12, since it indexes the table unchecked.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// v must be below 100, or the first character is no longer a digit.
void put2(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

void put_year(std::string& out, std::int64_t year) {
  std::string digits;
  // Magnitude as unsigned: the year of the earliest instant is far from the
  // 64-bit limits, but this keeps the negation defined regardless.
  std::uint64_t mag = year < 0 ? 0 - static_cast<std::uint64_t>(year) : static_cast<std::uint64_t>(year);
  // The body runs at least once, so year 0 still yields a digit to pad to "0000".
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + mag % 10));
    mag /= 10;
  } while (mag > 0);
  while (digits.size() < 4) digits.insert(digits.begin(), '0');
  // The sign goes on after the padding and so does not count towards the four digits.
  if (year < 0) out += '-';
  else if (year > 9999) out += '+';
  out += digits;
}

// Reads exactly n digits at `i`.
bool digits(std::string_view s, std::size_t& i, std::size_t n, unsigned& value) {
  // Needs i <= s.size(), or the unsigned subtraction wraps. The readers keep this by moving i only
  // past characters they have seen.
  if (s.size() - i < n) return false;
  value = 0;
  for (std::size_t k = 0; k < n; ++k, ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

bool expect(std::string_view s, std::size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

}  // namespace

UnixTime unix_time_from_millis(std::int64_t ms) noexcept {
  auto [secs, millis] = floor_divmod(ms, 1000);
  return {secs, static_cast<std::uint32_t>(millis) * 1'000'000u};
}

std::optional<std::int64_t> unix_millis(UnixTime t) noexcept {
  // Nanoseconds count forward also before 1970, so they are added: seconds -1 with 999'000'000 ns
  // gives -1000 + 999 = -1 ms.
  const i128 ms = static_cast<i128>(t.seconds) * 1000 + t.nanos / 1'000'000;
  if (ms < std::numeric_limits<std::int64_t>::min() || ms > std::numeric_limits<std::int64_t>::max())
    return std::nullopt;
  return static_cast<std::int64_t>(ms);
}

// Howard Hinnant's civil-from-days over 400-year eras.
CivilDate civil_from_days(std::int64_t days) noexcept {
  // Moves day 0 to 0000-03-01. With years starting in March, the leap day falls at the end of a
  // year and shifts no later month.
  const i128 z = static_cast<i128>(days) + 719468;
  // An era is 400 years or 146097 days. Subtracting 146096 from a negative z makes the truncating
  // division round down, so z = -1 lands in era -1.
  const i128 era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::int64_t>(z - era * 146097);
  // Takes out the leap days before dividing by 365. Day 0 (1970-01-01) has doe 135080, which gives
  // yoe 369, doy 306, mp 10 and so 1 January.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next calendar year: 369
  // + 4 * 400 + 1 = 1970.
  const auto y = static_cast<std::int64_t>(yoe + era * 400 + (m <= 2 ? 1 : 0));
  return {y, m, d};
}

// Uses the same March-based years as civil_from_days. For 2000-02-29, y is 1999, doy 365 and doe
// 146096, the last day of era 4, so the result is 11016.
std::int64_t days_from_civil(CivilDate date) noexcept {
  const std::int64_t y = date.year - (date.month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = date.month > 2 ? date.month - 3 : date.month + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + date.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate utc_date(UnixTime t) noexcept {
  return civil_from_days(floor_divmod(t.seconds, 86400).first);
}

std::string format_rfc3339(UnixTime t, const Rfc3339Style& style) {
  auto [days, sod] = floor_divmod(t.seconds, 86400);
  const CivilDate date = civil_from_days(days);
  std::string out;
  out.reserve(40);
  put_year(out, date.year);
  out += '-';
  put2(out, date.month);
  out += '-';
  put2(out, date.day);
  out += 'T';
  put2(out, static_cast<unsigned>(sod / 3600));
  out += ':';
  put2(out, static_cast<unsigned>(sod / 60 % 60));
  out += ':';
  put2(out, static_cast<unsigned>(sod % 60));
  const unsigned n = style.fraction_digits > 9 ? 9 : style.fraction_digits;
  if (n > 0) {
    std::uint32_t frac = t.nanos % 1'000'000'000u;
    // Cuts digits off instead of rounding, so a fraction can never carry into the seconds already
    // written.
    for (unsigned k = n; k < 9; ++k) frac /= 10;
    // The test sees only the digits kept: 400 ns at three digits counts as zero.
    if (frac != 0 || !style.fraction_only_when_nonzero) {
      std::string f(n, '0');
      // Filling from the right keeps leading zeros, so 5'000'000 ns at three digits is "005".
      for (unsigned k = n; k-- > 0; frac /= 10) f[k] = static_cast<char>('0' + frac % 10);
      out += '.';
      out += f;
    }
  }
  out += style.offset == Rfc3339Offset::Z ? "Z" : "+00:00";
  return out;
}

std::expected<UnixTime, std::string> parse_rfc3339(std::string_view s) {
  auto fail = [&](std::size_t at) -> std::expected<UnixTime, std::string> {
    return std::unexpected(std::string(at >= s.size() ? "premature end of input"
                                                      : "input contains invalid characters"));
  };
  std::size_t i = 0;
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(s, i, 4, year) || !expect(s, i, '-') || !digits(s, i, 2, month) ||
      !expect(s, i, '-') || !digits(s, i, 2, day))
    return fail(i);
  if (i >= s.size()) return fail(i);
  if (s[i] != 'T' && s[i] != 't' && s[i] != ' ') return fail(i);
  ++i;
  if (!digits(s, i, 2, hour) || !expect(s, i, ':') || !digits(s, i, 2, minute) ||
      !expect(s, i, ':') || !digits(s, i, 2, second))
    return fail(i);
  std::uint32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    // The weight of the next digit: ".25" adds 200'000'000 and 50'000'000. After nine digits it is
    // 0, so further digits add nothing and nanos cannot overflow.
    std::uint32_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += static_cast<std::uint32_t>(s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return fail(i);
  }
  std::int64_t offset = 0;
  if (i >= s.size()) return fail(i);
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    const bool negative = s[i] == '-';
    ++i;
    unsigned oh = 0, om = 0;
    if (!digits(s, i, 2, oh) || !expect(s, i, ':') || !digits(s, i, 2, om)) return fail(i);
    if (oh > 23 || om > 59) return std::unexpected(std::string("input is out of range"));
    offset = (static_cast<std::int64_t>(oh) * 60 + om) * 60 * (negative ? -1 : 1);
  } else {
    return fail(i);
  }
  if (i != s.size()) return std::unexpected(std::string("trailing input"));
  // The month is tested before days_in_month uses it as an index.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60)
    return std::unexpected(std::string("input is out of range"));
  const std::int64_t days = days_from_civil({static_cast<std::int64_t>(year), month, day});
  // This is the local clock reading; the offset is subtracted to reach UTC, so 01:00:00+01:00 on
  // 1970-01-01 gives 3600 - 3600 = 0.
  const std::int64_t local = days * 86400 + hour * 3600 + minute * 60 + second;
  return UnixTime{local - offset, nanos};
}

}  // namespace cloud::codec

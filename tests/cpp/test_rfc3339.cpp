#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "foundation/codec/rfc3339.h"

namespace {

using namespace cloud::codec;

const Rfc3339Style kMillisPlusZero{3, true, Rfc3339Offset::PlusZero};
const Rfc3339Style kMicrosZ{6, false, Rfc3339Offset::Z};

TEST(Rfc3339, FormatsMillisecondsWithPlusZeroOffset) {
  struct Case {
    std::int64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1500, "1970-01-01T00:00:01.500+00:00"},
      {-1, "1969-12-31T23:59:59.999+00:00"},
      {-1000, "1969-12-31T23:59:59+00:00"},
      {-1001, "1969-12-31T23:59:58.999+00:00"},
      {7, "1970-01-01T00:00:00.007+00:00"},
      {951782400000, "2000-02-29T00:00:00+00:00"},
      {1735689599999, "2024-12-31T23:59:59.999+00:00"},
      {253402300799999, "9999-12-31T23:59:59.999+00:00"},
      {253402300800000, "+10000-01-01T00:00:00+00:00"},
      {-62135596800000, "0001-01-01T00:00:00+00:00"},
      {-62167219200000, "0000-01-01T00:00:00+00:00"},
      {-62167219200001, "-0001-12-31T23:59:59.999+00:00"},
      {8210266876799999, "+262142-12-31T23:59:59.999+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(unix_time_from_millis(c.ms), kMillisPlusZero), c.text) << c.ms;
  }
}

TEST(Rfc3339, FormatsFixedFractionsWithZ) {
  EXPECT_EQ(format_rfc3339({1738310950, 123456789}, kMicrosZ), "2025-01-31T08:09:10.123456Z");
  EXPECT_EQ(format_rfc3339({1738310950, 123000}, kMicrosZ), "2025-01-31T08:09:10.000123Z");
  EXPECT_EQ(format_rfc3339({1738310950, 0}, kMicrosZ), "2025-01-31T08:09:10.000000Z");
  EXPECT_EQ(format_rfc3339({1738310950, 999}, {9, false, Rfc3339Offset::Z}),
            "2025-01-31T08:09:10.000000999Z");
  EXPECT_EQ(format_rfc3339({1738310950, 999}, {3, true, Rfc3339Offset::Z}),
            "2025-01-31T08:09:10Z");
  EXPECT_EQ(format_rfc3339({0, 5}, {0, false, Rfc3339Offset::Z}), "1970-01-01T00:00:00Z");
}

TEST(Rfc3339, ExtremeMillisecondsStayDefined) {
  const auto lo = unix_time_from_millis(std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(lo.nanos, 192'000'000u);
  EXPECT_EQ(unix_millis(lo), std::numeric_limits<std::int64_t>::min());
  const auto hi = unix_time_from_millis(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(unix_millis(hi), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(civil_from_days(hi.seconds / 86400).year, 292278994);
  EXPECT_EQ(format_rfc3339(hi, kMillisPlusZero).substr(0, 11), "+292278994-");
  EXPECT_FALSE(unix_millis({std::numeric_limits<std::int64_t>::max(), 0}));
}

TEST(Rfc3339, CivilDaysRoundTrip) {
  for (std::int64_t d = -800'000; d <= 800'000; d += 7) {
    const CivilDate date = civil_from_days(d);
    ASSERT_EQ(days_from_civil(date), d) << d;
    ASSERT_GE(date.month, 1u);
    ASSERT_LE(date.month, 12u);
    ASSERT_GE(date.day, 1u);
  }
  // Consecutive days move by one day of the calendar.
  for (std::int64_t d = -2000; d < 2000; ++d) {
    const CivilDate a = civil_from_days(d), b = civil_from_days(d + 1);
    const bool next_day = b.year == a.year && b.month == a.month && b.day == a.day + 1;
    const bool next_month = b.day == 1 && ((b.year == a.year && b.month == a.month + 1) ||
                                           (b.year == a.year + 1 && b.month == 1 && a.month == 12));
    ASSERT_TRUE(next_day || next_month) << d;
  }
}

TEST(Rfc3339, UtcDateOfInstantsAroundMidnight) {
  struct Case {
    std::int64_t seconds;
    CivilDate date;
  } cases[] = {
      {0, {1970, 1, 1}},          {86399, {1970, 1, 1}},       {86400, {1970, 1, 2}},
      {-1, {1969, 12, 31}},       {-86400, {1969, 12, 31}},    {-86401, {1969, 12, 30}},
      {951868799, {2000, 2, 29}}, {-62135596801, {0, 12, 31}},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_date({c.seconds, 0}), c.date) << c.seconds;
}

TEST(Rfc3339, ParsesForms) {
  struct Case {
    const char* text;
    std::int64_t seconds;
    std::uint32_t nanos;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"1970-01-01t00:00:00z", 0, 0},
      {"1970-01-01 00:00:00+00:00", 0, 0},
      {"2025-01-31T08:09:10.123456Z", 1738310950, 123456000},
      {"2025-01-31T08:09:10.1234567891234Z", 1738310950, 123456789},
      {"2025-01-31T08:09:10.5+01:30", 1738310950 - 5400, 500000000},
      {"2025-01-31T08:09:10-00:30", 1738310950 + 1800, 0},
      {"1969-12-31T23:59:59.999+00:00", -1, 999000000},
      {"2016-12-31T23:59:60Z", 1483228800, 0},
      {"2000-02-29T00:00:00Z", 951782400, 0},
      {"0000-01-01T00:00:00Z", -62167219200, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error();
    EXPECT_EQ(*t, (UnixTime{c.seconds, c.nanos})) << c.text;
  }
}

TEST(Rfc3339, RefusesMalformedAndImpossibleTexts) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "premature end of input"},
      {"2025-01-31", "premature end of input"},
      {"2025-01-31T08:09", "premature end of input"},
      {"2025-01-31T08:09:10", "premature end of input"},
      {"2025-01-31T08:09:10.Z", "input contains invalid characters"},
      {"2025-01-31T08:09:10+01", "premature end of input"},
      {"2025-01-31T08:09:10+0100", "input contains invalid characters"},
      {"2025-01-31X08:09:10Z", "input contains invalid characters"},
      {"25-01-31T08:09:10Z", "input contains invalid characters"},
      {"+2025-01-31T08:09:10Z", "input contains invalid characters"},
      {"2025-1-31T08:09:10Z", "input contains invalid characters"},
      {"2025-01-31T08:09:10Zjunk", "trailing input"},
      {"2025-01-31T08:09:10Z ", "trailing input"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"1900-02-29T00:00:00Z", "input is out of range"},
      {"2025-04-31T00:00:00Z", "input is out of range"},
      {"2025-13-01T00:00:00Z", "input is out of range"},
      {"2025-00-01T00:00:00Z", "input is out of range"},
      {"2025-01-00T00:00:00Z", "input is out of range"},
      {"2025-01-01T24:00:00Z", "input is out of range"},
      {"2025-01-01T00:60:00Z", "input is out of range"},
      {"2025-01-01T00:00:61Z", "input is out of range"},
      {"2025-01-01T00:00:00+24:00", "input is out of range"},
      {"2025-01-01T00:00:00+00:60", "input is out of range"},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error(), c.error) << c.text;
  }
}

TEST(Rfc3339, FormattedTextsReadBack) {
  for (std::int64_t ms = -62167219200000; ms < 253402300800000; ms += 86'399'937'113) {
    const UnixTime t = unix_time_from_millis(ms);
    for (const auto& style : {kMillisPlusZero, kMicrosZ}) {
      auto back = parse_rfc3339(format_rfc3339(t, style));
      ASSERT_TRUE(back) << ms;
      EXPECT_EQ(*back, t) << ms;
    }
  }
}

}  // namespace

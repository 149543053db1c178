/*
 * Tests timestamp and duration text in both directions, and the arithmetic that saturates at the
 * 64-bit limits. Tables of accepted and refused inputs cover the parsers, and a round trip checks
 * that the duration formatter and parser agree. Many cases sit exactly on a limit or one
 * nanosecond past it, where a wrong comparison or an early overflow would show.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <limits>

namespace base {
namespace {

using namespace std::chrono;

TEST(TimeTest, RFC3339RoundTripsAndNormalisesToUTC) {
  auto t = ParseRFC3339("2026-03-01T12:34:56Z").value();
  EXPECT_EQ(FormatRFC3339(t), "2026-03-01T12:34:56Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-03-01T12:34:56Z");

  // An offset is applied and then forgotten: the output is in UTC, and ".120" loses its trailing
  // zero.
  auto off = ParseRFC3339("2026-03-01T14:34:56.120+02:00").value();
  EXPECT_EQ(FormatRFC3339(off), "2026-03-01T12:34:56Z");
  EXPECT_EQ(FormatRFC3339Nano(off), "2026-03-01T12:34:56.12Z");

  // A fraction before 1970 is a negative count, -500000000 ns, yet it must print as .5 after
  // 23:59:59 and not as a negative part.
  auto before = ParseRFC3339("1969-12-31T23:59:59.5Z").value();
  EXPECT_EQ(FormatRFC3339Nano(before), "1969-12-31T23:59:59.5Z");

  // The last two are well formed and fail only because their years lie outside what a 64-bit
  // nanosecond clock holds.
  for (const char* bad :
       {"", "2026-03-01", "2026-03-01 12:34:56Z", "2026-02-30T00:00:00Z", "2026-03-01T12:34:56",
        "2026-03-01T12:34:56.Z", "2026-03-01T25:00:00Z", "2026-03-01T12:34:56Zjunk",
        "9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(TimeTest, DurationParseTable) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* in;
    int64_t ns;
  } cases[] = {
      {"1h30m", 5400'000'000'000},
      {"250ms", 250'000'000},
      {"1.5s", 1'500'000'000},
      {"2m", 120'000'000'000},
      {"0", 0},
      {"-5s", -5'000'000'000},
      {"+5s", 5'000'000'000},
      {"1us", 1000},
      {"1\xC2\xB5s", 1000},
      {"1\xCE\xBCs", 1000},
      {".5s", 500'000'000},
      {"5.s", 5'000'000'000},
      // Decimal fractions are exact, not rounded through binary floating point.
      {"1.553s", 1'553'000'000},
      {".000000001s", 1},
      {"0.3s", 300'000'000},
      {"1.001ms", 1'001'000},
      {"0.1h", 360'000'000'000},
      {"1.0000000001h", 3'600'000'000'360},
      {"2.9999999999ns", 2},  // below one nanosecond is cut, like the formatted text
      {"0.99999999999999999999999999s", 999'999'999},
      {"1h1m1s1ms1us1ns", 3'661'001'001'001},
      // The limits of a signed 64-bit count of nanoseconds.
      {"9223372036854775807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"2562047h47m16.854775807s", kMax},
      {"-2562047h47m16.854775808s", kMin},
      {"9223372036.854775807s", kMax},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    // Asserts rather than expects, because the next line dereferences `d`, which holds no value
    // after a failure.
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().Message();
    EXPECT_EQ(d->count(), c.ns) << c.in;
  }
  for (const char* bad :
       {"", "word", "5", "1x", "s", "1.s5", "-", "+", ".s", "-.s", "1..5s", "1s ", " 1s",
        // One past either limit, in each place an overflow can happen: digits, unit, fraction,
        // sum of parts.
        "99999999999h", "9223372036854775808ns", "-9223372036854775809ns", "99999999999999999999ns",
        "2562048h", "2562047h47m16.854775808s", "2562047h47m16.854775807s1ns",
        "-2562047h47m16.854775809s", "9223372036.854775808s", "5124095h",
        "1000000000000000000000h"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
  // The message tells the kinds of failure apart and quotes the whole input. Overflow has no
  // wording of its own: it reads as an invalid duration.
  EXPECT_EQ(ParseDuration("5").error().Message(), "time: missing unit in duration \"5\"");
  EXPECT_EQ(ParseDuration("2562048h").error().Message(), "time: invalid duration \"2562048h\"");
  EXPECT_EQ(ParseDuration("3d").error().Message(), "time: unknown unit \"d\" in duration \"3d\"");
}

TEST(TimeTest, FormattedDurationsParseBackToThemselves) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The values lie around the points where the unit changes, such as 999 and 1001 ns or just below
  // and above one second, and at both ends of the range. 1552999999 and its neighbour 1553000000
  // would expose rounding in the last digit.
  for (int64_t ns : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{999}, int64_t{1'001},
                     int64_t{1'553'000'000}, int64_t{1'552'999'999}, int64_t{999'999'999},
                     int64_t{1'000'000'001}, int64_t{59'999'999'999}, int64_t{3'600'000'000'001},
                     int64_t{123'456'789'012'345}, kMax, kMax - 1, kMin, kMin + 1}) {
    std::string text = FormatDuration(nanoseconds(ns));
    auto back = ParseDuration(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().Message();
    EXPECT_EQ(back->count(), ns) << text;
  }
  EXPECT_EQ(FormatDuration(nanoseconds(kMax)), "2562047h47m16.854775807s");
  EXPECT_EQ(FormatDuration(nanoseconds(kMin)), "-2562047h47m16.854775808s");
}

TEST(TimeTest, SubSaturatingHoldsAtTheDurationLimits) {
  const SysTime earliest = ParseRFC3339("1678-01-01T00:00:00Z").value();
  const SysTime latest = ParseRFC3339("2262-04-11T00:00:00Z").value();
  const SysTime now = ParseRFC3339("2026-01-01T00:00:00Z").value();
  EXPECT_EQ(SubSaturating(latest, earliest), nanoseconds::max());
  EXPECT_EQ(SubSaturating(earliest, latest), -nanoseconds::max());
  // About 348 years apart, beyond the 292 or so that a Duration holds, so even a present-day time
  // can saturate.
  EXPECT_EQ(SubSaturating(now, earliest), nanoseconds::max());
  EXPECT_EQ(SubSaturating(latest, now), latest - now);  // 236 years still fit
  EXPECT_EQ(SubSaturating(now + 5s, now), 5s);
  // This difference is exactly the minimum and does not overflow, so it reaches the separate test
  // for that value and comes out one nanosecond higher.
  EXPECT_EQ(SubSaturating(SysTime::min(), SysTime(nanoseconds(0))), -nanoseconds::max());
}

TEST(TimeTest, AddSaturatingHoldsAtTheClockLimits) {
  using Point = steady_clock::time_point;
  const Point t(nanoseconds(1'000));
  EXPECT_EQ(AddSaturating(t, nanoseconds(5)), Point(nanoseconds(1'005)));
  EXPECT_EQ(AddSaturating(t, nanoseconds::max()), Point::max());
  // The sign of the added duration picks the end: a negative one that overflows stops at the
  // earliest point.
  EXPECT_EQ(AddSaturating(Point(nanoseconds(-1'000)), nanoseconds::min()), Point::min());
  // Starting at the limit is no overflow in itself; moving back from it gives the exact result.
  EXPECT_EQ(AddSaturating(Point::max(), nanoseconds(-1)), Point(nanoseconds::max() - 1ns));
}

TEST(TimeTest, DurationFormatsLikeGo) {
  EXPECT_EQ(FormatDuration(30s), "30s");
  // Zero seconds are still written once there are minutes.
  EXPECT_EQ(FormatDuration(2min), "2m0s");
  EXPECT_EQ(FormatDuration(90min), "1h30m0s");
  EXPECT_EQ(FormatDuration(250ms), "250ms");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(nanoseconds(0)), "0s");
  // The unit is chosen from the magnitude, 1500000 ns, and the sign is put in front last.
  EXPECT_EQ(FormatDuration(-1500us), "-1.5ms");
}

}  // namespace
}  // namespace base

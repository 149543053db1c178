#include "base/time.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono;

TEST(TimeTest, RFC3339RoundTripsAndNormalisesToUTC) {
  auto t = ParseRFC3339("2026-03-01T12:34:56Z").value();
  EXPECT_EQ(FormatRFC3339(t), "2026-03-01T12:34:56Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-03-01T12:34:56Z");

  auto off = ParseRFC3339("2026-03-01T14:34:56.120+02:00").value();
  EXPECT_EQ(FormatRFC3339(off), "2026-03-01T12:34:56Z");
  EXPECT_EQ(FormatRFC3339Nano(off), "2026-03-01T12:34:56.12Z");

  auto before = ParseRFC3339("1969-12-31T23:59:59.5Z").value();
  EXPECT_EQ(FormatRFC3339Nano(before), "1969-12-31T23:59:59.5Z");

  for (const char* bad :
       {"", "2026-03-01", "2026-03-01 12:34:56Z", "2026-02-30T00:00:00Z", "2026-03-01T12:34:56",
        "2026-03-01T12:34:56.Z", "2026-03-01T25:00:00Z", "2026-03-01T12:34:56Zjunk",
        "9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(TimeTest, DurationParseTable) {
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
      {"1us", 1000},
      {"1\xC2\xB5s", 1000},
      {".5s", 500'000'000},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().Message();
    EXPECT_EQ(d->count(), c.ns) << c.in;
  }
  for (const char* bad : {"", "word", "5", "1x", "s", "1.s5", "-", "99999999999h"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
  EXPECT_EQ(ParseDuration("5").error().Message(), "time: missing unit in duration \"5\"");
}

TEST(TimeTest, DurationFormatsLikeGo) {
  EXPECT_EQ(FormatDuration(30s), "30s");
  EXPECT_EQ(FormatDuration(2min), "2m0s");
  EXPECT_EQ(FormatDuration(90min), "1h30m0s");
  EXPECT_EQ(FormatDuration(250ms), "250ms");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(nanoseconds(0)), "0s");
  EXPECT_EQ(FormatDuration(-1500us), "-1.5ms");
}

}  // namespace
}  // namespace base

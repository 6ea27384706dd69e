/*
 * Checks the conversions between calendar dates, serial day numbers, text and Unix seconds. A
 * TDateTime counts days from 1899-12-30, with the time of day as its fraction, and the tests
 * encode known dates, decode them again and compare both directions. Limits are covered too:
 * impossible input, rounding at midnight, days before the epoch and values far out of range.
 */
#include "common/Common.DateUtil.h"

#include <gtest/gtest.h>

#include "common/Common.Exceptions.h"

namespace qs {
namespace {

struct DateCase {
  int y, m, d;
  double serial;
  int isoWeekday;
};

TEST(DateUtil, EncodeDecodeKnownDates) {
  const DateCase cases[] = {
      {1899, 12, 30, 0, 6},      {1900, 1, 1, 2, 1},     {1970, 1, 1, 25569, 4},
      {2000, 2, 29, 36585, 2},   {2024, 3, 7, 45358, 4}, {2024, 3, 10, 45361, 7},
      {1899, 12, 29, -1, 5},     {1, 1, 1, -693593, 1},  {9999, 12, 31, 2958465, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Format("%04d-%02d-%02d", c.y, c.m, c.d));
    EXPECT_EQ(EncodeDate(c.y, c.m, c.d), c.serial);
    int y, m, d;
    DecodeDate(c.serial, y, m, d);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(m, c.m);
    EXPECT_EQ(d, c.d);
    // 18:00 makes the fraction matter: 1899-12-29 becomes -1.75, which must still count as day -1,
    // a Friday, and not be rounded down to -2.
    EXPECT_EQ(DayOfTheWeek(EncodeDateTime(c.y, c.m, c.d, 18, 0, 0)), c.isoWeekday);
  }
}

TEST(DateUtil, RejectsImpossibleDatesAndTimes) {
  // 42 is a marker: the Try functions must leave the result untouched when they return false.
  TDateTime r = 42;
  EXPECT_FALSE(TryEncodeDate(2024, 2, 30, r));
  EXPECT_FALSE(TryEncodeDate(2023, 2, 29, r));
  // 1900 is divisible by 100 but not by 400, so it is no leap year; 2000, accepted below, is one.
  EXPECT_FALSE(TryEncodeDate(1900, 2, 29, r));
  EXPECT_FALSE(TryEncodeDate(0, 1, 1, r));
  EXPECT_FALSE(TryEncodeDate(2024, 13, 1, r));
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, r));
  EXPECT_FALSE(TryEncodeTime(12, 60, 0, 0, r));
  EXPECT_EQ(r, 42);
  EXPECT_TRUE(TryEncodeDate(2000, 2, 29, r));
  EXPECT_THROW(EncodeDate(2024, 2, 30), EConvertError);
  EXPECT_THROW(EncodeTime(0, 0, 60), EConvertError);
}

TEST(DateUtil, TimeOfDayRoundTripsAndRounds) {
  const TDateTime t = EncodeDateTime(2024, 3, 7, 14, 5, 9, 250);
  int y, m, d, h, n, s, ms;
  DecodeDateTime(t, y, m, d, h, n, s, ms);
  EXPECT_EQ(Format("%d-%d-%d %d:%d:%d.%d", y, m, d, h, n, s, ms), "2024-3-7 14:5:9.250");
  EXPECT_EQ(DateTimeToISO(t), "2024-03-07T14:05:09");
  EXPECT_EQ(DateTimeToText(t), "2024-03-07 14:05:09");
  EXPECT_EQ(DateToISO(t), "2024-03-07");
  EXPECT_EQ(DateOf(t), EncodeDate(2024, 3, 7));

  // A hair below midnight rounds up into the next day instead of showing 24:00:00.
  const TDateTime almost = EncodeDate(2024, 3, 7) + 1 - 1e-10;
  EXPECT_EQ(DateTimeToISO(almost), "2024-03-08T00:00:00");

  // Before the epoch the fraction is still the time of day.
  const TDateTime before = EncodeDateTime(1899, 12, 29, 6, 0, 0);
  // The fraction is taken away from a negative day, not added: day -1 at 06:00 is -1 - 0.25 =
  // -1.25, where plain addition would give -0.75.
  EXPECT_EQ(before, -1.25);
  EXPECT_EQ(DateTimeToISO(before), "1899-12-29T06:00:00");
}

TEST(DateUtil, UnixConversionAndClamping) {
  EXPECT_EQ(UnixToDateTime(0), 25569);
  // No time zone shift is applied: (45358 - 25569) * 86400 + 50709 seconds for 14:05:09 gives
  // 1709820309.
  EXPECT_EQ(DateTimeToUnix(EncodeDateTime(2024, 3, 7, 14, 5, 9)), 1709820309);
  EXPECT_EQ(DateTimeToUnix(UnixToDateTime(1709820309)), 1709820309);
  // Day 0 lies 25569 * 86400 = 2209161600 seconds before 1970; the value is one day earlier, plus
  // six hours.
  EXPECT_EQ(DateTimeToUnix(-1.25), -2209161600 - 86400 + 6 * 3600);
  // Out-of-range values decode to the range's ends instead of overflowing.
  EXPECT_EQ(DateToISO(1e300), "9999-12-31");
  EXPECT_EQ(DateToISO(-1e300), "0001-01-01");
}

TEST(DateUtil, NowIsLocalAndCurrent) {
  const TDateTime now = Now();
  const time_t secs = time(nullptr);
  tm local{};
  localtime_r(&secs, &local);
  // The tolerance is five seconds as a fraction of a day, since the two clocks are read one after
  // the other and time() gives whole seconds.
  EXPECT_NEAR(now, EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                  local.tm_hour, local.tm_min, local.tm_sec),
              5.0 / 86400);
  EXPECT_EQ(Today(), DateOf(Now()));
}

}  // namespace
}  // namespace qs

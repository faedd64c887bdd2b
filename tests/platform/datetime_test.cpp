/*
 * Checks calendar encoding, formatting, tick conversion and local time against fixed expected
 * values. Tests that depend on the present replace the clock through SetClock, and those that
 * depend on local time first choose a zone with UseZone, so results don't vary with the machine's
 * time or zone setting. The fixture puts the clock back after each test; the zone is not restored.
 */
#include "platform/datetime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace velloran {
namespace {

class DateTimeTest : public ::testing::Test {
 protected:
  void UseZone(const char* tz) {
    // The C library rereads TZ on tzset, so the variable must be set first.
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override { ResetClock(); }
};

TEST_F(DateTimeTest, CalendarAndFormats) {
  // A date counts whole days from 1899-12-30 and a time is a fraction of a day, so adding them
  // gives one moment.
  const TDateTime t = EncodeDate(2008, 5, 5) + EncodeTime(15, 5, 9, 42);
  EXPECT_DOUBLE_EQ(EncodeDate(1899, 12, 30), 0.0);
  EXPECT_DOUBLE_EQ(EncodeDate(1900, 1, 1), 2.0);
  EXPECT_EQ(FormatDateTime("yyyymmdd", t), "20080505");
  EXPECT_EQ(FormatDateTime("hhmm", t), "1505");
  EXPECT_EQ(FormatDateTime("yyyy:mm:dd hh:nn:ss", t), "2008:05:05 15:05:09");
  EXPECT_EQ(FormatDateTime("yyyy/m/d", t), "2008/5/5");
  int h, n, s, ms;
  DecodeTime(t, &h, &n, &s, &ms);
  EXPECT_EQ(h * 10000000 + n * 100000 + s * 1000 + ms, 150509042);
}

TEST_F(DateTimeTest, IncMonthClampsToTheMonthsLastDay) {
  int y, m, d;
  DecodeDate(IncMonth(EncodeDate(2026, 3, 31), -1), &y, &m, &d);
  EXPECT_EQ(y * 10000 + m * 100 + d, 20260228);
  DecodeDate(IncMonth(EncodeDate(2024, 3, 31), -1), &y, &m, &d);
  EXPECT_EQ(y * 10000 + m * 100 + d, 20240229);
  DecodeDate(IncMonth(EncodeDate(2026, 1, 15), -1), &y, &m, &d);
  EXPECT_EQ(y * 10000 + m * 100 + d, 20251215);
}

TEST_F(DateTimeTest, FileTimeRoundTripsThroughSystemTime) {
  // 2008-05-05 15:05:09.123 UTC, with 4567 extra 100-ns ticks that SYSTEMTIME cannot hold.
  const FILETIME ft = FileTimeFromUnix(1209999909, 123'456'700);
  SYSTEMTIME st;
  ASSERT_TRUE(FileTimeToSystemTime(ft, &st));
  EXPECT_EQ(st.wYear * 10000 + st.wMonth * 100 + st.wDay, 20080505);
  EXPECT_EQ(st.wHour * 10000 + st.wMinute * 100 + st.wSecond, 150509);
  EXPECT_EQ(st.wMilliseconds, 123);
  EXPECT_EQ(st.wDayOfWeek, 1);  // a Monday
  FILETIME back = 0;
  ASSERT_TRUE(SystemTimeToFileTime(st, &back));
  // The 456,700 ns below the millisecond are 4567 ticks; they are cut off, not rounded.
  EXPECT_EQ(back, ft - 4567);
  EXPECT_EQ(FileTimeFromUnix(0, 0), 116444736000000000ULL);
}

TEST_F(DateTimeTest, LocalConversionUsesTheOffsetInForceNow) {
  UseZone("Europe/Berlin");
  const FILETIME winterStamp = FileTimeFromUnix(1704110400, 0);  // 2024-01-01 12:00 UTC
  FILETIME local = 0;
  // The January stamp still moves by two hours, because the clock's date picks the offset, not the
  // stamp's.
  SetClock([] { return UtcInstant{1719835200, 0}; });  // 2024-07-01: summer time, +2 h
  ASSERT_TRUE(FileTimeToLocalFileTime(winterStamp, &local));
  EXPECT_EQ(local - winterStamp, 2ULL * 3600 * 10'000'000);
  SetClock([] { return UtcInstant{1704110400, 0}; });  // winter: +1 h
  ASSERT_TRUE(FileTimeToLocalFileTime(winterStamp, &local));
  EXPECT_EQ(local - winterStamp, 1ULL * 3600 * 10'000'000);
  FILETIME utc = 0;
  // The clock must still be in winter here, so that the same hour is taken off again.
  ASSERT_TRUE(LocalFileTimeToFileTime(local, &utc));
  EXPECT_EQ(utc, winterStamp);
}

TEST_F(DateTimeTest, NowDateAndTimeFollowTheClockInLocalTime) {
  UseZone("Asia/Shanghai");
  // At +8 h this is half a second before midnight; rounding up would move the date to the 21st.
  SetClock([] { return UtcInstant{1766246399, 500'000'000}; });  // 2025-12-20 15:59:59.5 UTC
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", Now()), "2025-12-20 23:59:59.500");
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd", Date()), "2025-12-20");
  EXPECT_LT(Time(), 1.0);
  EXPECT_EQ(FormatDateTime("hh:nn", Time()), "23:59");
}

}  // namespace
}  // namespace velloran

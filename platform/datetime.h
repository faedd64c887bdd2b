// Date-time values and file times.
// TDateTime: days since 1899-12-30 00:00 as a double, the fraction is the time of day (local time).
// FILETIME: 100-ns ticks since 1601-01-01 00:00 UTC. The local/UTC conversions use the offset in force
// *now* (by the settable clock and TZ), whatever the stamp's own date, as Windows does.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace velloran {

using TDateTime = double;
using FILETIME = std::uint64_t;

struct SYSTEMTIME {
  std::uint16_t wYear = 0, wMonth = 0, wDayOfWeek = 0, wDay = 0;
  std::uint16_t wHour = 0, wMinute = 0, wSecond = 0, wMilliseconds = 0;
};

// An instant in UTC: seconds since 1970-01-01 plus nanoseconds.
struct UtcInstant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
};

// The clock. Tests install a fixed or scripted one; ResetClock() goes back to the system clock.
UtcInstant ClockNow();
void SetClock(std::function<UtcInstant()> clock);
void ResetClock();

// UTC offset in seconds (local = UTC + offset) in force at ClockNow().
std::int64_t UtcOffsetNow();

bool FileTimeToLocalFileTime(FILETIME utc, FILETIME* local);
bool LocalFileTimeToFileTime(FILETIME local, FILETIME* utc);
bool FileTimeToSystemTime(FILETIME ft, SYSTEMTIME* st);
bool SystemTimeToFileTime(const SYSTEMTIME& st, FILETIME* ft);

FILETIME FileTimeFromUnix(std::int64_t seconds, std::int64_t nanos);
void UnixFromFileTime(FILETIME ft, std::int64_t* seconds, std::int64_t* nanos);

// Calendar arithmetic on TDateTime.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int millisecond);
bool IsValidDate(int year, int month, int day);
void DecodeDate(TDateTime value, int* year, int* month, int* day);
void DecodeTime(TDateTime value, int* hour, int* minute, int* second, int* millisecond);
int DaysInMonth(int year, int month);

TDateTime SystemTimeToDateTime(const SYSTEMTIME& st);
SYSTEMTIME DateTimeToSystemTime(TDateTime value);

// Local now, today (time 0) and the time of day now (date 0), by the clock.
TDateTime Now();
TDateTime Date();
TDateTime Time();

// Adds months, keeping the time and clamping the day to the month's last day.
TDateTime IncMonth(TDateTime value, int months = 1);

// Formats with the patterns the program uses: yyyy yy m mm d dd h hh n nn s ss z zzz, "mm" after an
// hour means minutes; quoted text ('...' or "...") and every other character are copied as they stand.
std::string FormatDateTime(const std::string& format, TDateTime value);

}  // namespace velloran

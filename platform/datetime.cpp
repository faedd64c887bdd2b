#include "platform/datetime.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

namespace velloran {

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kEpochDelta = 11'644'473'600LL;
// Days from 1899-12-30 to 1970-01-01.
constexpr int kDateTimeUnixDays = 25569;
constexpr std::int64_t kMsPerDay = 86'400'000;

// The slot is built on first use, so code that runs during static initialisation may already ask
// for the time. An empty function means the system clock.
std::function<UtcInstant()>& ClockSlot() {
  static std::function<UtcInstant()> clock;
  return clock;
}

// Days since 1970-01-01 for a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the very end: 2024-02-29 belongs to
  // year 2023 here, with doy 337 + 28 = 365.
  y -= m <= 2;
  // An era is 400 years. Subtracting 399 first makes the division round down for negative years:
  // -1 gives era -1 and yoe 399, not era 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // (153 * month + 2) / 5 yields the days before a month counted from March: 0 for March, 31 for
  // April, 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in an era and 719468 the count from 0000-03-01 to 1970-01-01, so
  // 1970-01-01 gives 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int* year, int* month, int* day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The divisions take out the leap days so that 365 divides evenly. The last term matters on the
  // final day of an era: 146096 - 100 + 4 - 1 = 145999, which still gives year 399 and not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Reverses the month formula of DaysFromCivil: doy 31 gives 157 / 153 = 1, April, and the next
  // line makes it day 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp + (mp < 10 ? 3 : -9);
  *year = static_cast<int>(y + (m <= 2));
  *month = static_cast<int>(m);
  *day = static_cast<int>(d);
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Whole milliseconds of a TDateTime counted from 1899-12-30, rounded as Delphi does.
std::int64_t TotalMs(TDateTime value) { return static_cast<std::int64_t>(std::llround(value * kMsPerDay)); }

}  // namespace

UtcInstant ClockNow() {
  if (auto& clock = ClockSlot()) return clock();
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int32_t>(ts.tv_nsec)};
}

void SetClock(std::function<UtcInstant()> clock) { ClockSlot() = std::move(clock); }
void ResetClock() { ClockSlot() = nullptr; }

std::int64_t UtcOffsetNow() {
  const std::int64_t seconds = ClockNow().seconds;
  // localtime_r takes a lock of the C library on every call, which threads converting many times
  // queue on: the offset is kept for the second and zone it was worked out for.
  struct Kept {
    std::int64_t seconds = 0;
    bool valid = false, tzSet = false;
    std::string tz;
    std::int64_t offset = 0;
  };
  thread_local Kept kept;
  const char* tz = std::getenv("TZ");
  if (kept.valid && kept.seconds == seconds && kept.tzSet == (tz != nullptr) && (!tz || kept.tz == tz))
    return kept.offset;
  const time_t now = static_cast<time_t>(seconds);
  tm local{};
  localtime_r(&now, &local);
  kept.seconds = seconds;
  kept.valid = true;
  kept.tzSet = tz != nullptr;
  kept.tz = tz ? tz : "";
  kept.offset = local.tm_gmtoff;
  return kept.offset;
}

// Undoes LocalFileTimeToFileTime only while the offset stays the same between the two calls. A
// result before 1601 is refused and *local keeps its value.
bool FileTimeToLocalFileTime(FILETIME utc, FILETIME* local) {
  const std::int64_t shifted = static_cast<std::int64_t>(utc) + UtcOffsetNow() * kTicksPerSecond;
  if (shifted < 0) return false;
  *local = static_cast<FILETIME>(shifted);
  return true;
}

bool LocalFileTimeToFileTime(FILETIME local, FILETIME* utc) {
  const std::int64_t shifted = static_cast<std::int64_t>(local) - UtcOffsetNow() * kTicksPerSecond;
  if (shifted < 0) return false;
  *utc = static_cast<FILETIME>(shifted);
  return true;
}

// Nanoseconds below a full tick are dropped: 0 s and 1234 ns give 116444736000000012. The instant
// must not lie before 1601, because a negative sum would become a huge unsigned stamp.
FILETIME FileTimeFromUnix(std::int64_t seconds, std::int64_t nanos) {
  return static_cast<FILETIME>((seconds + kEpochDelta) * kTicksPerSecond + nanos / 100);
}

// For stamps before 1970 the seconds go negative while the nanoseconds still count forward: half a
// second before the epoch comes out as -1 and 500000000.
void UnixFromFileTime(FILETIME ft, std::int64_t* seconds, std::int64_t* nanos) {
  const auto ticks = static_cast<std::int64_t>(ft);
  *seconds = ticks / kTicksPerSecond - kEpochDelta;
  *nanos = (ticks % kTicksPerSecond) * 100;
}

bool FileTimeToSystemTime(FILETIME ft, SYSTEMTIME* st) {
  // Larger values would turn negative as signed ticks. With this check the divisions and
  // remainders below need no correction for sign.
  if (ft > 0x7FFFFFFFFFFFFFFFULL) return false;
  const auto ticks = static_cast<std::int64_t>(ft);
  const std::int64_t totalSeconds = ticks / kTicksPerSecond;
  const std::int64_t days = totalSeconds / 86400 - kEpochDelta / 86400;
  const std::int64_t secOfDay = totalSeconds % 86400;
  int y = 0, m = 0, d = 0;
  CivilFromDays(days, &y, &m, &d);
  // The largest tick counts reach into the year 30828, which is refused here before anything is
  // written to st.
  if (y > 30827) return false;
  st->wYear = static_cast<std::uint16_t>(y);
  st->wMonth = static_cast<std::uint16_t>(m);
  st->wDay = static_cast<std::uint16_t>(d);
  // The remainder lies between -6 and 6, so adding 11 keeps it positive, and 11 % 7 = 4 is
  // Thursday with Sunday as 0. Day -1 gives 10 % 7 = 3, Wednesday.
  st->wDayOfWeek = static_cast<std::uint16_t>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  st->wHour = static_cast<std::uint16_t>(secOfDay / 3600);
  st->wMinute = static_cast<std::uint16_t>(secOfDay / 60 % 60);
  st->wSecond = static_cast<std::uint16_t>(secOfDay % 60);
  st->wMilliseconds = static_cast<std::uint16_t>(ticks % kTicksPerSecond / 10000);
  return true;
}

// wDayOfWeek is ignored. On false, *ft is untouched.
bool SystemTimeToFileTime(const SYSTEMTIME& st, FILETIME* ft) {
  if (st.wYear < 1601 || st.wYear > 30827 || !IsValidDate(st.wYear, st.wMonth, st.wDay) ||
      st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 || st.wMilliseconds > 999)
    return false;
  const std::int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay);
  const std::int64_t seconds = days * 86400 + st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
  *ft = FileTimeFromUnix(seconds, static_cast<std::int64_t>(st.wMilliseconds) * 1'000'000);
  return true;
}

bool IsValidDate(int year, int month, int day) {
  // The month is checked before DaysInMonth uses it as a table index.
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         day <= DaysInMonth(year, month);
}

int DaysInMonth(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : days[month - 1];
}

// Does no checking, so the date must be valid. 1970-01-01 gives 25569.0, and days before
// 1899-12-30 come out negative.
TDateTime EncodeDate(int year, int month, int day) {
  return static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
                             kDateTimeUnixDays);
}

TDateTime EncodeTime(int hour, int minute, int second, int millisecond) {
  // The sum stays in integers and is divided once, so only one rounding takes place: 12:00 is
  // 43200000 / 86400000 = 0.5.
  return static_cast<double>(((hour * 60 + minute) * 60 + second) * 1000 + millisecond) / kMsPerDay;
}

void DecodeDate(TDateTime value, int* year, int* month, int* day) {
  const std::int64_t ms = TotalMs(value);
  // Rounds down for negative values too, and DecodeTime counts forward from that day: -1.25 is
  // 18:00 on 1899-12-28, two days before day 0.
  const std::int64_t days = (ms >= 0 ? ms / kMsPerDay : -((-ms + kMsPerDay - 1) / kMsPerDay));
  CivilFromDays(days - kDateTimeUnixDays, year, month, day);
}

void DecodeTime(TDateTime value, int* hour, int* minute, int* second, int* millisecond) {
  std::int64_t ms = TotalMs(value) % kMsPerDay;
  if (ms < 0) ms += kMsPerDay;
  *hour = static_cast<int>(ms / 3'600'000);
  *minute = static_cast<int>(ms / 60'000 % 60);
  *second = static_cast<int>(ms / 1000 % 60);
  *millisecond = static_cast<int>(ms % 1000);
}

TDateTime SystemTimeToDateTime(const SYSTEMTIME& st) {
  return EncodeDate(st.wYear, st.wMonth, st.wDay) +
         EncodeTime(st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
}

SYSTEMTIME DateTimeToSystemTime(TDateTime value) {
  SYSTEMTIME st;
  int y = 0, m = 0, d = 0, h = 0, n = 0, s = 0, z = 0;
  DecodeDate(value, &y, &m, &d);
  DecodeTime(value, &h, &n, &s, &z);
  st.wYear = static_cast<std::uint16_t>(y);
  st.wMonth = static_cast<std::uint16_t>(m);
  st.wDay = static_cast<std::uint16_t>(d);
  st.wHour = static_cast<std::uint16_t>(h);
  st.wMinute = static_cast<std::uint16_t>(n);
  st.wSecond = static_cast<std::uint16_t>(s);
  st.wMilliseconds = static_cast<std::uint16_t>(z);
  const std::int64_t days = DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
  st.wDayOfWeek = static_cast<std::uint16_t>(((days % 7) + 11) % 7);
  return st;
}

TDateTime Now() {
  // One reading supplies both the seconds and the milliseconds, so they can't straddle a second.
  const UtcInstant now = ClockNow();
  const time_t t = static_cast<time_t>(now.seconds);
  tm local{};
  localtime_r(&t, &local);
  return EncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) +
         EncodeTime(local.tm_hour, local.tm_min, local.tm_sec, now.nanos / 1'000'000);
}

TDateTime Date() { return std::floor(Now()); }

TDateTime Time() {
  // Now is read once. Subtracting the day of a second reading would go wrong across midnight.
  const TDateTime now = Now();
  return now - std::floor(now);
}

TDateTime IncMonth(TDateTime value, int months) {
  int y = 0, m = 0, d = 0;
  DecodeDate(value, &y, &m, &d);
  const TDateTime timePart = value - std::floor(value);
  // Counts months from year 0 so that the year carries by itself: 2024-01-31 plus 1 gives 24289,
  // which is month 2 of 2024, and the day is then clamped to 29.
  int total = y * 12 + (m - 1) + months;
  y = total / 12;
  m = total % 12 + 1;
  if (d > DaysInMonth(y, m)) d = DaysInMonth(y, m);
  return EncodeDate(y, m, d) + timePart;
}

std::string FormatDateTime(const std::string& format, TDateTime value) {
  int y = 0, mo = 0, d = 0, h = 0, n = 0, s = 0, z = 0;
  DecodeDate(value, &y, &mo, &d);
  DecodeTime(value, &h, &n, &s, &z);
  auto pad = [](int v, int width) {
    std::string t = std::to_string(v);
    while (static_cast<int>(t.size()) < width) t.insert(t.begin(), '0');
    return t;
  };
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  std::string out;
  // Set by an hour pattern and used up by the next m, so in "yyyy-mm-dd hh:mm" the first mm is the
  // month and the second the minutes.
  bool afterHour = false;
  std::size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    const char lc = lower(c);
    std::size_t run = 1;
    while (i + run < format.size() && lower(format[i + run]) == lc) ++run;
    if (c == '\'' || c == '"') {
      const std::size_t end = format.find(c, i + 1);
      // Without a closing quote the literal runs to the end of the format.
      const std::size_t stop = end == std::string::npos ? format.size() : end;
      out.append(format, i + 1, stop - i - 1);
      i = stop == format.size() ? stop : stop + 1;
      continue;
    }
    switch (lc) {
      case 'y':
        // One or two letters give the last two digits of the year, so 2005 becomes "05".
        out += run >= 3 ? pad(y, 4) : pad(y % 100, 2);
        break;
      case 'm':
        if (afterHour) {
          out += run >= 2 ? pad(n, 2) : std::to_string(n);
          afterHour = false;
        } else {
          out += run >= 2 ? pad(mo, 2) : std::to_string(mo);
        }
        break;
      case 'd':
        out += run >= 2 ? pad(d, 2) : std::to_string(d);
        break;
      case 'h':
        out += run >= 2 ? pad(h, 2) : std::to_string(h);
        afterHour = true;
        break;
      case 'n':
        out += run >= 2 ? pad(n, 2) : std::to_string(n);
        break;
      case 's':
        out += run >= 2 ? pad(s, 2) : std::to_string(s);
        break;
      case 'z':
        out += run >= 3 ? pad(z, 3) : std::to_string(z);
        break;
      default:
        out.append(run, c);
        break;
    }
    // Only a colon or a space may stand between hour and minutes; other patterns and characters
    // make a later m the month again. Quoted text skips this line through continue, so hh'h'mm
    // still prints minutes.
    if (lc != 'h' && lc != 'm' && lc != ':' && lc != ' ') afterHour = false;
    i += run;
  }
  return out;
}

}  // namespace velloran

#include "common/Common.DateUtil.h"

#include <cmath>
#include <ctime>

#include "common/Common.Exceptions.h"

namespace qs {

namespace {

constexpr int64_t kMSecsPerDayInt = 86400000;
// 0001-01-01 and 9999-12-31 as day numbers since 1899-12-30.
constexpr int64_t kMinDay = -693593;
constexpr int64_t kMaxDay = 2958465;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's civil calendar algorithm).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int>(yoe + era * 400 + (m <= 2));
  month = static_cast<int>(m);
  day = static_cast<int>(d);
}

// Splits a value into its day number and the milliseconds of its time of day, rounding to the
// nearest millisecond. Values outside years 1..9999 (and NaN) are clamped into that range so
// that decoding never overflows.
void Split(TDateTime t, int64_t& days, int64_t& msec) {
  if (std::isnan(t)) t = 0;
  if (t < static_cast<double>(kMinDay)) t = static_cast<double>(kMinDay);
  if (t >= static_cast<double>(kMaxDay + 1)) t = static_cast<double>(kMaxDay) + 0.999999;
  if (t >= 0) {
    const int64_t total = std::llround(t * kMSecsPerDay);
    days = total / kMSecsPerDayInt;
    msec = total % kMSecsPerDayInt;
    return;
  }
  const double whole = std::trunc(t);
  days = static_cast<int64_t>(whole);
  msec = std::llround(std::fabs(t - whole) * kMSecsPerDay);
  if (msec >= kMSecsPerDayInt) {
    days -= 1;
    msec = 0;
  }
}

}  // namespace

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool IsValidDate(int year, int month, int day) {
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         day <= DaysInMonth(year, month);
}

bool IsValidTime(int hour, int minute, int second, int msec) {
  return hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60 &&
         msec >= 0 && msec < 1000;
}

bool TryEncodeDate(int year, int month, int day, TDateTime& Result) {
  if (!IsValidDate(year, month, day)) return false;
  Result = static_cast<double>(DaysFromCivil(year, month, day) + kUnixDateDelta);
  return true;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& Result) {
  if (!IsValidTime(hour, minute, second, msec)) return false;
  const int64_t ms = ((static_cast<int64_t>(hour) * 60 + minute) * 60 + second) * 1000 + msec;
  Result = static_cast<double>(ms) / kMSecsPerDay;
  return true;
}

bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec,
                       TDateTime& Result) {
  TDateTime date, time;
  if (!TryEncodeDate(year, month, day, date) || !TryEncodeTime(hour, minute, second, msec, time))
    return false;
  Result = date >= 0 ? date + time : date - time;
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime r;
  if (!TryEncodeDate(year, month, day, r))
    throw EConvertError(Format("Invalid date %04d-%02d-%02d", year, month, day));
  return r;
}

TDateTime EncodeTime(int hour, int minute, int second, int msec) {
  TDateTime r;
  if (!TryEncodeTime(hour, minute, second, msec, r))
    throw EConvertError(Format("Invalid time %02d:%02d:%02d.%03d", hour, minute, second, msec));
  return r;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int msec) {
  const TDateTime date = EncodeDate(year, month, day);
  const TDateTime time = EncodeTime(hour, minute, second, msec);
  return date >= 0 ? date + time : date - time;
}

void DecodeDate(TDateTime t, int& year, int& month, int& day) {
  int64_t days, msec;
  Split(t, days, msec);
  CivilFromDays(days - kUnixDateDelta, year, month, day);
}

void DecodeTime(TDateTime t, int& hour, int& minute, int& second, int& msec) {
  int64_t days, ms;
  Split(t, days, ms);
  msec = static_cast<int>(ms % 1000);
  ms /= 1000;
  second = static_cast<int>(ms % 60);
  ms /= 60;
  minute = static_cast<int>(ms % 60);
  hour = static_cast<int>(ms / 60);
}

void DecodeDateTime(TDateTime t, int& year, int& month, int& day, int& hour, int& minute,
                    int& second, int& msec) {
  DecodeDate(t, year, month, day);
  DecodeTime(t, hour, minute, second, msec);
}

TDateTime DateOf(TDateTime t) {
  int64_t days, msec;
  Split(t, days, msec);
  return static_cast<double>(days);
}

TDateTime TimeOf(TDateTime t) {
  int64_t days, msec;
  Split(t, days, msec);
  return static_cast<double>(msec) / kMSecsPerDay;
}

int DayOfTheWeek(TDateTime t) {
  int64_t days, msec;
  Split(t, days, msec);
  // Day 0 (1899-12-30) was a Saturday, ISO weekday 6.
  return static_cast<int>(((days % 7) + 7 + 5) % 7) + 1;
}

TDateTime Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                        local.tm_min, local.tm_sec > 59 ? 59 : local.tm_sec,
                        static_cast<int>(ts.tv_nsec / 1000000));
}

TDateTime Today() { return DateOf(Now()); }

TDateTime UnixToDateTime(int64_t seconds) {
  return static_cast<double>(seconds) / 86400.0 + kUnixDateDelta;
}

int64_t DateTimeToUnix(TDateTime t) {
  int64_t days, msec;
  Split(t, days, msec);
  return (days - kUnixDateDelta) * 86400 + msec / 1000;
}

std::string DateToISO(TDateTime t) {
  int y, m, d;
  DecodeDate(t, y, m, d);
  return Format("%04d-%02d-%02d", y, m, d);
}

std::string DateTimeToISO(TDateTime t) {
  int y, m, d, h, n, s, ms;
  DecodeDateTime(t, y, m, d, h, n, s, ms);
  return Format("%04d-%02d-%02dT%02d:%02d:%02d", y, m, d, h, n, s);
}

std::string DateTimeToText(TDateTime t) {
  int y, m, d, h, n, s, ms;
  DecodeDateTime(t, y, m, d, h, n, s, ms);
  return Format("%04d-%02d-%02d %02d:%02d:%02d", y, m, d, h, n, s);
}

}  // namespace qs

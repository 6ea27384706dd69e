#include "common/Common.Quotas.h"

#include <algorithm>
#include <cmath>

namespace qs {

const TPropTable& TCommonQuotaItem::ClassProps() {
  using Q = TCommonQuotaItem;
  static const TPropTable t = TPropTableBuilder<Q>(TManagedItem::ClassProps())
                                  .Field("InitialRate", &Q::InitialRate)
                                  .Field("ReducedRate", &Q::ReducedRate)
                                  .Field("SmoothDrop", &Q::SmoothDrop)
                                  .Field("Threshold", &Q::Threshold)
                                  .Field("Period", &Q::Period)
                                  .Field("Hours", &Q::Hours)
                                  .Range(1, 24)
                                  .Field("Minutes", &Q::Minutes)
                                  .Range(1, 60)
                                  .Field("WeekBeginsOn", &Q::WeekBeginsOn)
                                  .Range(1, 7)
                                  .Field("MonthBeginsOn", &Q::MonthBeginsOn)
                                  .Range(1, 31)
                                  .Field("CountMethod", &Q::CountMethod)
                                  .Build();
  return t;
}

const TPropTable& TCommonQuotaStreamUsageItem::ClassProps() {
  using U = TCommonQuotaStreamUsageItem;
  static const TPropTable t = TPropTableBuilder<U>(TIdentifiedItem::ClassProps())
                                  .Field("RecvBytes", &U::RecvBytes)
                                  .Field("SendBytes", &U::SendBytes)
                                  .Field("UsedValue", &U::UsedValue)
                                  .Field("RateValue", &U::RateValue)
                                  .Build();
  return t;
}

std::string TCommonQuotaItem::ToString() const {
  std::string text = GetSettings().ThresholdText(Threshold) + " ";
  switch (Period) {
    case TQuotaPeriod::qpPerHour: return text + "per " + CountText("hour", Hours);
    case TQuotaPeriod::qpPerDay: return text + "per day";
    case TQuotaPeriod::qpPerWeek: return text + "per week";
    case TQuotaPeriod::qpPerMonth: return text + "per month";
    case TQuotaPeriod::qpIndefinite: return text + "indefinitely";
    case TQuotaPeriod::qpPerMin: return text + "per " + CountText("minute", Minutes);
  }
  return text;
}

std::string TCommonQuotaItem::ToStringWithBoost(const TVolumeThreshold& Boost) const {
  if (Boost.IsZero()) return ToString();
  return ToString() + " +" + GetSettings().ThresholdText(Boost);
}

namespace {

// Whole milliseconds from a to b; TDateTime fractions are not exact, so round first.
int64_t MSecsBetween(TDateTime a, TDateTime b) {
  return std::llround((b - a) * kMSecsPerDay);
}

// The first day of the monthly period in a month: day MonthBeginsOn, or the month's last day
// when the month is shorter.
TDateTime PeriodStartIn(int year, int month, int beginsOn) {
  if (month < 1) {
    month += 12;
    --year;
  } else if (month > 12) {
    month -= 12;
    ++year;
  }
  return EncodeDate(year, month, std::min(beginsOn, DaysInMonth(year, month)));
}

}  // namespace

void TCommonQuotaItem::WeekBounds(TDateTime& Start, TDateTime& End) const {
  WeekBounds(Today(), Start, End);
}

void TCommonQuotaItem::WeekBounds(TDateTime today, TDateTime& Start, TDateTime& End) const {
  const int beginsOn = std::clamp<int>(WeekBeginsOn, 1, 7);
  today = DateOf(today);
  const int weekday = DayOfTheWeek(today);
  const TDateTime base = weekday < beginsOn ? today - 7 : today;
  const TDateTime monday = base - (weekday - 1);
  Start = monday + (beginsOn - 1);
  End = Start + 6;
}

void TCommonQuotaItem::MonthBounds(TDateTime& Start, TDateTime& End) const {
  MonthBounds(Today(), Start, End);
}

void TCommonQuotaItem::MonthBounds(TDateTime today, TDateTime& Start, TDateTime& End) const {
  const int beginsOn = std::clamp<int>(MonthBeginsOn, 1, 31);
  today = DateOf(today);
  int y, m, d;
  DecodeDate(today, y, m, d);
  // Compare with this month's (possibly clamped) first day rather than with the day number:
  // with MonthBeginsOn 31 the period begins on 30 April, and 30 April belongs to it.
  const TDateTime thisStart = PeriodStartIn(y, m, beginsOn);
  if (today < thisStart) {
    Start = PeriodStartIn(y, m - 1, beginsOn);
    End = thisStart - 1;
  } else {
    Start = thisStart;
    End = PeriodStartIn(y, m + 1, beginsOn) - 1;
  }
}

std::string TCommonQuotaItem::PeriodEndText() const { return PeriodEndText(Now()); }

std::string TCommonQuotaItem::PeriodEndText(TDateTime now) const {
  const TCommonSettings& settings = GetSettings();
  const TDateTime today = DateOf(now);
  auto text = [](const std::string& count, const std::string& moment) {
    return Format("%s \u2014 %s", count.c_str(), moment.c_str());
  };
  TDateTime start, end;
  switch (Period) {
    case TQuotaPeriod::qpPerHour: {
      int h, n, s, ms;
      DecodeTime(now, h, n, s, ms);
      end = today + EncodeTime(h, 59, 59, 999);
      return text(CountText("minute", MSecsBetween(now, end) / 60000), settings.DateTimeText(end, now));
    }
    case TQuotaPeriod::qpPerDay:
      end = today + EncodeTime(23, 59, 59, 999);
      return text(CountText("hour", MSecsBetween(now, end) / 3600000), settings.DateTimeText(end, now));
    case TQuotaPeriod::qpPerWeek:
      WeekBounds(today, start, end);
      return text(CountText("day", std::llround(end - today)), settings.DateText(end, now));
    case TQuotaPeriod::qpPerMonth:
      MonthBounds(today, start, end);
      return text(CountText("day", std::llround(end - today)), settings.DateText(end, now));
    case TQuotaPeriod::qpIndefinite:
      return "Never";
    case TQuotaPeriod::qpPerMin:
      end = now + static_cast<double>(Minutes) / 1440.0;
      return text(CountText("minute", Minutes), settings.DateTimeText(end, now));
  }
  return "Never";
}

}  // namespace qs

#pragma once
// Quotas: a volume per period after which a rule's streams run at a reduced rate, and the
// per-stream usage figures of one quota evaluation.
//
// Volumes are megabytes (Threshold), rates bytes per second. Period computations work on local
// dates without time; every operation that depends on today or now has a form that takes it.
//
// Thread safety: none; the core guards its quotas with the quota list lock.

#include <cstdint>
#include <string>

#include "common/Common.DateUtil.h"
#include "common/Common.Lists.h"
#include "common/Common.Rule.h"
#include "common/Common.Settings.h"
#include "common/Common.Types.h"

namespace qs {

enum class TQuotaPeriod : uint8_t { qpPerHour, qpPerDay, qpPerWeek, qpPerMonth, qpIndefinite, qpPerMin };
template <>
inline constexpr int kEnumValueCount<TQuotaPeriod> = 6;

// qcEither: either direction reaching its threshold counts; qcSum: the sum of both shares.
enum class TQuotaCountMethod : uint8_t { qcEither, qcSum };
template <>
inline constexpr int kEnumValueCount<TQuotaCountMethod> = 2;

class TCommonQuotaItem : public TManagedItem {
 public:
  QS_REMOTABLE(TCommonQuotaItem)

  TRuleRateValue InitialRate;  // while the quota is not used up
  TRuleRateValue ReducedRate;  // once the threshold is reached (may be blocked or suspended)
  bool SmoothDrop = false;     // lower the rate in steps while approaching the threshold
  TVolumeThreshold Threshold;  // megabytes, receive and send
  TQuotaPeriod Period = TQuotaPeriod::qpPerHour;
  uint32_t Hours = 1;              // length of an hourly period, 1..24
  uint32_t Minutes = 5;            // length of a minute period
  TDayOfWeek WeekBeginsOn = 1;     // 1 = Monday
  TDayOfMonth MonthBeginsOn = 1;   // 1..31
  TQuotaCountMethod CountMethod = TQuotaCountMethod::qcEither;

  // The settings whose formats the texts use (the core's stored settings or the console's copy).
  virtual const TCommonSettings& GetSettings() const = 0;

  // The volume and the period: "500 MB per 3 hours", "0.98 GB : 500 MB per day".
  std::string ToString() const;
  // ToString, followed by " +" and the boost's volume unless the boost is 0 and 0.
  std::string ToStringWithBoost(const TVolumeThreshold& Boost) const;
  // What is left of the current period and when it ends ("54 minutes — Today 14:59"), or
  // "Never" for an indefinite quota.
  std::string PeriodEndText() const;
  std::string PeriodEndText(TDateTime now) const;

  // The weekly and monthly periods that contain today (first and last day, without time).
  // WeekBeginsOn outside 1..7 and MonthBeginsOn outside 1..31 count as the nearest bound.
  void WeekBounds(TDateTime& Start, TDateTime& End) const;
  void WeekBounds(TDateTime today, TDateTime& Start, TDateTime& End) const;
  void MonthBounds(TDateTime& Start, TDateTime& End) const;
  void MonthBounds(TDateTime today, TDateTime& Start, TDateTime& End) const;
};

// The usage of one stream (ID = the stream's ID) in the current period of its quota.
class TCommonQuotaStreamUsageItem : public TIdentifiedItem {
 public:
  QS_REMOTABLE(TCommonQuotaStreamUsageItem)

  uint64_t RecvBytes = 0;
  uint64_t SendBytes = 0;
  double UsedValue = 0;      // share of the quota used: 0.6 for 60 %
  TRuleRateValue RateValue;  // the rate now in force

  uint64_t TotalBytes() const { return RecvBytes + SendBytes; }
};

template <typename T = TCommonQuotaStreamUsageItem>
class TCommonQuotaStreamUsageList : public TIdentifiedList<T> {
  static_assert(std::is_base_of_v<TCommonQuotaStreamUsageItem, T>);
};

}  // namespace qs

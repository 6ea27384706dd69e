#pragma once
// The core's quotas, their persistent list (table QUOTA), and the quota evaluation that sets the
// rate and quota usage of every stream of a quota rule.
//
// Thread safety: as TCoreManagedObjectList; the quota list lock guards the items. The evaluation
// takes the database lock, begins a transaction, then takes the settings, rule list, quota list
// and boost map locks in that order.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Common.Quotas.h"
#include "common/Common.Settings.h"
#include "core/store/Core.ManagedList.h"

namespace qs {

class TCoreQuotaItem : public TCommonQuotaItem {
 public:
  // Settings: the core's settings, which outlive every quota.
  explicit TCoreQuotaItem(const TCommonSettings& Settings) : FSettings(Settings) {}
  const TCommonSettings& GetSettings() const override { return FSettings; }

 private:
  const TCommonSettings& FSettings;
};

class TCoreQuotaList : public TCoreManagedObjectList<TCoreQuotaItem> {
 public:
  // Settings: what the quotas' texts are formatted with; it outlives the list.
  TCoreQuotaList(TSQLiteDB* DB, const TCommonSettings& Settings);
  std::string GetTableName() const override { return "QUOTA"; }

 protected:
  std::unique_ptr<TCoreQuotaItem> CreateItem() const override;
  const std::vector<TListColumn<TCoreQuotaItem>>& Columns() const override { return FColumns; }

 private:
  const TCommonSettings& FSettings;
  std::vector<TListColumn<TCoreQuotaItem>> FColumns;
};

class TCoreRuleItem;
class TCoreRuleList;
class TCoreRuleStreamItem;
class TCoreQuotaBoostDict;
class TCoreSettings;

// The local time now; tests give a simulated one.
using TQuotaClock = std::function<TDateTime()>;

// The current period of Quota at Now, as inclusive local date-times to the second: the hours
// window runs from minute 0 of the hour Hours - 1 hours before the current one (counted in real
// hours, so the days the clock changes have their true length) to hh:59:59 of the current hour;
// day, week and month run from 00:00:00 of their first to 23:59:59 of their last day; the minute
// window from Now - Minutes to Now; an indefinite quota from 0 to the far future.
void QuotaPeriodWindow(const TCommonQuotaItem& Quota, TDateTime Now, TDateTime& From, TDateTime& To);

// Smooth(a, b, x) = max(b, round(a - s * (a - b))), s = x rounded to one decimal, halves of the
// rounding to even: the rate falls in tenths of the span from a (initial) to b (reduced).
// REQUIRES: a, b > 0 (numeric rates). Never below 1.
int32_t SmoothRate(int32_t Initial, int32_t Reduced, double X);

class TCoreQuotaStreamUsageItem : public TCommonQuotaStreamUsageItem {
 public:
  TCoreRuleStreamItem* Stream = nullptr;  // not owned; valid while the rule list lock is held
};

class TCoreQuotaStreamUsageList : public TCommonQuotaStreamUsageList<TCoreQuotaStreamUsageItem> {};

// One rate change of a stream, reported by an evaluation with Notify: what the event log and the
// notifications need, as the evaluation saw it (the rule, quota and stream may change once the
// locks are released).
struct TQuotaRateChange {
  uint32_t RuleID = 0;
  uint32_t QuotaID = 0;
  uint32_t StreamID = 0;
  std::string RuleName;
  std::string StreamAddr;  // empty for the single stream of a rule that tracks nothing
  std::string StreamText;  // the stream's text form: its address, "---" for the whole-rule stream
  TRuleRateValue OldRate;
  TRuleRateValue NewRate;
  uint32_t QuotaUsage = 0;  // percent: round(UsedValue * 100)
  double UsedValue = 0;     // the share of the threshold used (boosts included), 0.6 for 60 %
  // The quota's own values (boosts not included).
  TVolumeThreshold QuotaThreshold;
  TRuleRateValue InitialRate;
  TRuleRateValue ReducedRate;
  // The rule's mail recipients (comma text), web-info password and notifications, in list order.
  std::string UserEmail;
  std::string UserPassword;
  std::vector<uint32_t> Notifications;
};

class TCoreQuotaEvaluator {
 public:
  // Every object outlives the evaluator.
  TCoreQuotaEvaluator(TSQLiteDB& DB, TCoreSettings& Settings, TCoreRuleList& Rules, TCoreQuotaList& Quotas,
                      TCoreQuotaBoostDict& Boosts, TQuotaClock Clock = {});

  // Sets the rate and QuotaUsage of every stream of every quota rule, and QuotaUsage 0 for the
  // others, in one transaction (joined when the caller has one open). With Notify, every changed
  // rate is logged and returned (and passed to OnRateChange once the locks are released). A quota
  // rule whose quota is missing raises "Object for this action was not found" and the streams keep
  // their rates.
  std::vector<TQuotaRateChange> EvaluateQuotas(bool Notify);
  // The same for the one rule of that ID, without notifications (after the rule was added or
  // edited: no other rule's state depends on it); an unknown ID changes nothing.
  void EvaluateRule(uint32_t RuleID);
  // The timer job: EvaluateQuotas(true), a failure logged through OnLogError.
  void EvaluateJob();

  // The usage records of the streams of one rule in its current period, without changing any
  // stream (empty for a rule that has no quota). ESoftException for an unknown rule or quota.
  void GetQuotaUsage(uint32_t RuleID, TCoreQuotaStreamUsageList& List);

  // The sum of the boosts of the rule under Quota that were granted in the quota's current
  // period (0 and 0 when none), with every boost's Active flag set accordingly. Takes the boost
  // map lock.
  TVolumeThreshold ActiveBoostThreshold(uint32_t RuleID, const TCoreQuotaItem& Quota);

  std::function<void(const std::string& Message)> OnLogInfo;
  std::function<void(const std::string& Message)> OnLogError;
  std::function<void(const TQuotaRateChange& Change)> OnRateChange;

 private:
  class TTransaction;
  // EvaluateQuotas over every rule, or over the one rule Only when it is given.
  std::vector<TQuotaRateChange> Evaluate(bool Notify, const uint32_t* Only);
  // Fills List with the rule's usage records; the quota list and boost map are locked.
  void ComputeRule(TCoreRuleItem& Rule, const TCoreQuotaItem& Quota, TDateTime Now,
                   TCoreQuotaStreamUsageList& List);
  void AddPeriodUsage(const TCoreQuotaItem& Quota, TDateTime Now, TCoreQuotaStreamUsageList& List);
  TVolumeThreshold BoostThreshold(uint32_t RuleID, const TCoreQuotaItem& Quota, TDateTime Now);

  TSQLiteDB& FDB;
  TCoreSettings& FSettings;
  TCoreRuleList& FRules;
  TCoreQuotaList& FQuotas;
  TCoreQuotaBoostDict& FBoosts;
  TQuotaClock FClock;
};

}  // namespace qs

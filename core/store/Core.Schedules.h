#pragma once
// The core's schedules and their persistent list (table SCHEDULE, one 24-character text per day),
// and the evaluation that switches scheduled rules.
//
// A rule with Scheduled set is on only while its date binding (ValidityType, ValidityDate) holds
// and its schedule's grid is on for the current weekday and hour, both in local time. The
// evaluation recomputes every schedule's Active flag and overwrites Enabled of every scheduled
// rule in memory only (the stored ENABLED column keeps what the administrator saved); it runs
// every 30 seconds on the timer, once after every load, and after every edit of a rule or a
// schedule. Unscheduled rules keep their Enabled, and their date binding is not looked at.
//
// Thread safety: as TCoreManagedObjectList; the schedule list lock guards the items. The
// evaluation takes the database lock, the rule list lock and the schedule list lock, in that order.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/Common.DateUtil.h"
#include "common/Common.Rule.h"
#include "common/Common.Schedules.h"
#include "core/engine/Core.Rule.h"
#include "core/store/Core.ManagedList.h"

namespace qs {

class TCoreScheduleItem : public TCommonScheduleItem {};

class TCoreScheduleList : public TCoreManagedObjectList<TCoreScheduleItem> {
 public:
  explicit TCoreScheduleList(TSQLiteDB* DB);
  std::string GetTableName() const override { return "SCHEDULE"; }

 protected:
  const std::vector<TListColumn<TCoreScheduleItem>>& Columns() const override { return FColumns; }

 private:
  std::vector<TListColumn<TCoreScheduleItem>> FColumns;
};

// The date binding of a rule at the local date-time Now:
//   vtAlways   always;
//   vtBefore   Now < ValidityDate;
//   vtAfter    Now >= ValidityDate;
//   vtMonthly  on day d of every month, d the whole part of ValidityDate; in a month with fewer
//              than d days, on its last day (d = 31: 31 January, 29 February 2024, 30 April);
//   any other  never.
bool RuleValidAt(TRuleValidityType Type, TDateTime ValidityDate, TDateTime Now);

// The schedule's grid at the local date-time Now: the cell of its ISO weekday and hour.
bool ScheduleActiveAt(const TCommonScheduleItem& Schedule, TDateTime Now);

class TCoreScheduleEvaluator {
 public:
  // Every object outlives the evaluator. Clock gives the local time now.
  TCoreScheduleEvaluator(TSQLiteDB& DB, TCoreRuleList& Rules, TCoreScheduleList& Schedules,
                         std::function<TDateTime()> Clock);

  // One run at the clock's time: Active of every schedule, then Enabled of every scheduled rule
  // (its date binding, and if that holds its schedule's Active). A rule whose schedule does not
  // exist is off; it is reported through OnLogError once while it stays so, and the other rules
  // are evaluated all the same. When some rule's Enabled changed, the rule cache is emptied, so
  // the next frame meets the rules as they now are. Nothing is written to the database.
  void EvaluateSchedules();
  // The same for the one rule of that ID and its schedule (after the rule was added or edited);
  // an unknown ID changes nothing.
  void EvaluateRule(uint32_t RuleID);
  // The timer job: EvaluateSchedules, a failure reported through OnLogError.
  void EvaluateJob();

  std::function<void(const std::string& Message)> OnLogError;

 private:
  // EvaluateSchedules over every rule, or over the one rule Only when it is given.
  void Evaluate(const uint32_t* Only);

  TSQLiteDB& FDB;
  TCoreRuleList& FRules;
  TCoreScheduleList& FSchedules;
  std::function<TDateTime()> FClock;
  // Rules (ID, schedule ID) reported as naming a missing schedule; guarded by the rule list lock.
  std::set<std::pair<uint32_t, uint32_t>> FReported;
};

}  // namespace qs

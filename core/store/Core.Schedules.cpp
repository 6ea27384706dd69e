/*
 * Works out which scheduled rules are on at a given moment and switches them in memory.
 * RuleValidAt and ScheduleActiveAt depend on nothing but their arguments; the evaluator reads its
 * clock once per run and hands that one time to both. A run refreshes the Active flags before it
 * looks at a rule, because a rule's Enabled is derived from its schedule's flag. Log messages are
 * gathered under the locks and sent after their release.
 */
#include "core/store/Core.Schedules.h"

#include <cmath>
#include <mutex>

#include "common/Common.Exceptions.h"

namespace qs {

TCoreScheduleList::TCoreScheduleList(TSQLiteDB* DB) : TCoreManagedObjectList(DB) {
  AddPropColumns(FColumns, {{"MON", "Mon"},
                            {"TUE", "Tue"},
                            {"WED", "Wed"},
                            {"THU", "Thu"},
                            {"FRI", "Fri"},
                            {"SAT", "Sat"},
                            {"SUN", "Sun"}});
}

bool RuleValidAt(TRuleValidityType Type, TDateTime ValidityDate, TDateTime Now) {
  switch (Type) {
    case TRuleValidityType::vtAlways:
      return true;
    case TRuleValidityType::vtBefore:
      return Now < ValidityDate;
    case TRuleValidityType::vtAfter:
      return Now >= ValidityDate;
    case TRuleValidityType::vtMonthly: {
      // For this type ValidityDate holds a bare day number, not a date, so it compares with day
      // directly. On 30 April last is 30: d = 30 matches by the first test, d = 31 by the second.
      // A d below 1 matches on no day.
      const double d = std::trunc(ValidityDate);
      int year = 0, month = 0, day = 0;
      DecodeDate(Now, year, month, day);
      const int last = DaysInMonth(year, month);
      return d == day || (d > last && day == last);
    }
  }
  return false;
}

bool ScheduleActiveAt(const TCommonScheduleItem& Schedule, TDateTime Now) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
  DecodeDateTime(Now, year, month, day, hour, minute, second, msec);
  // The weekday of the decoded date, so that a value a fraction of a millisecond before midnight
  // gives the weekday and the hour of one moment.
  return Schedule.HourActive(DayOfTheWeek(EncodeDate(year, month, day)), hour);
}

// An empty Clock falls back to the system's local time.
TCoreScheduleEvaluator::TCoreScheduleEvaluator(TSQLiteDB& DB, TCoreRuleList& Rules, TCoreScheduleList& Schedules,
                                               std::function<TDateTime()> Clock)
    : FDB(DB), FRules(Rules), FSchedules(Schedules), FClock(Clock ? std::move(Clock) : [] { return Now(); }) {}

void TCoreScheduleEvaluator::EvaluateSchedules() { Evaluate(nullptr); }

void TCoreScheduleEvaluator::EvaluateRule(uint32_t RuleID) { Evaluate(&RuleID); }

void TCoreScheduleEvaluator::Evaluate(const uint32_t* Only) {
  std::vector<std::string> missing;
  {
    TSQLiteLock dbLock(FDB);
    std::lock_guard rulesLock(FRules);
    std::lock_guard schedulesLock(FSchedules);
    const TDateTime now = FClock();
    TCoreRuleItem* only = Only ? FRules.TryFindByID(*Only) : nullptr;
    if (Only && !only) return;
    // A single-rule run refreshes that rule's schedule alone. Other rules on the same schedule
    // keep their Enabled until their own next evaluation.
    if (only) {
      if (TCoreScheduleItem* s = only->Scheduled ? FSchedules.TryFindByID(only->ScheduleID) : nullptr)
        s->Active = ScheduleActiveAt(*s, now);
    } else {
      for (TCoreScheduleItem& s : FSchedules) s.Active = ScheduleActiveAt(s, now);
    }

    bool changed = false;
    std::set<std::pair<uint32_t, uint32_t>> reported;
    const auto evaluate = [&](TCoreRuleItem& rule) {
      if (!rule.Scheduled) return;
      bool on = false;
      if (RuleValidAt(rule.ValidityType, rule.ValidityDate, now)) {
        if (const TCoreScheduleItem* s = FSchedules.TryFindByID(rule.ScheduleID)) {
          on = s->Active;
        } else {
          const std::pair key{rule.ID, rule.ScheduleID};
          // The pair is recorded on every run but logged just when FReported lacks it. If rule 4
          // names the missing schedule 9, the first full run logs it and the second finds {4, 9}
          // and stays silent. Once a full run no longer meets the case, the pair drops out, so a
          // later recurrence is logged again.
          reported.insert(key);
          if (!FReported.contains(key))
            missing.push_back(Format("Rule \"%s\": schedule %u: %s", rule.Name.c_str(), rule.ScheduleID,
                                     kObjectNotFound));
        }
      }
      if (rule.Enabled != on) {
        rule.Enabled = on;
        changed = true;
      }
    };
    if (only) {
      evaluate(*only);
      // The other rules' reports stand; this rule's are as it now is.
      std::erase_if(FReported, [&](const auto& key) { return key.first == only->ID; });
      FReported.insert(reported.begin(), reported.end());
    } else {
      for (TCoreRuleItem& rule : FRules) evaluate(rule);
      FReported = std::move(reported);
    }
    // A cached decision may rest on a rule that has just been switched.
    if (changed) FRules.ClearRuleCache();
  }
  // The locks are released by now, so a slow log handler does not hold up their other users.
  if (OnLogError)
    for (const std::string& m : missing) OnLogError(m);
}

void TCoreScheduleEvaluator::EvaluateJob() {
  try {
    EvaluateSchedules();
  } catch (const std::exception& e) {
    if (OnLogError) OnLogError(e.what());
  }
}

}  // namespace qs

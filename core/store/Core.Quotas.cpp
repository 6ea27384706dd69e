/*
 * Sets the rates of quota rules' streams from the traffic they have used. An evaluation takes its
 * locks in one fixed order and then handles each rule in turn: it collects the bytes of every
 * stream in the quota's current period, divides them by the threshold plus the active boosts, and
 * writes the resulting rate and percentage back to the stream. GetQuotaUsage runs the same
 * computation but hands out the records instead of touching the rates. The period window decides
 * both which usage rows are summed and which boosts count, so the two must agree. The quota list
 * at the top only maps table columns to quota properties.
 */
#include "core/store/Core.Quotas.h"

namespace qs {

TCoreQuotaList::TCoreQuotaList(TSQLiteDB* DB, const TCommonSettings& Settings)
    : TCoreManagedObjectList(DB), FSettings(Settings) {
  using Q = TCoreQuotaItem;
  AddPairColumns(FColumns, "INITIAL_RATE_IN", "INITIAL_RATE_OUT", &Q::InitialRate, "InitialRate");
  AddPairColumns(FColumns, "REDUCED_RATE_IN", "REDUCED_RATE_OUT", &Q::ReducedRate, "ReducedRate");
  AddPairColumns(FColumns, "THRESHOLD_IN", "THRESHOLD_OUT", &Q::Threshold, "Threshold");
  AddPropColumns(FColumns, {{"SMOOTH_DROP", "SmoothDrop"},
                            {"PERIOD", "Period"},
                            {"HOURS", "Hours"},
                            {"MINUTES", "Minutes"},
                            {"WEEK_BEGINS", "WeekBeginsOn"},
                            {"MONTH_BEGINS", "MonthBeginsOn"},
                            {"COUNT_METHOD", "CountMethod"}});
}

std::unique_ptr<TCoreQuotaItem> TCoreQuotaList::CreateItem() const {
  return std::make_unique<TCoreQuotaItem>(FSettings);
}

}  // namespace qs

// ---- quota evaluation ----------------------------------------------------------------------------

#include <cmath>
#include <ctime>
#include <limits>
#include <mutex>

#include "common/Common.Exceptions.h"
#include "core/engine/Core.Rule.h"
#include "core/store/Core.QuotaBoosts.h"
#include "core/store/Core.Settings.h"

namespace qs {

namespace {

constexpr double kSecond = 1.0 / 86400.0;
// 23:59:59 as a fraction of a day. Added to a date at midnight, it gives the last whole second of
// that day.
constexpr double kLastSecondOfDay = 86399.0 / 86400.0;

// Local time Local moved by Hours real hours, through the system's time zone rules.
TDateTime ShiftLocalHours(TDateTime Local, int Hours) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(Local, y, mo, d, h, mi, s, ms);
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // -1 makes mktime work out whether daylight saving applies at that local time. A fixed 0 would
  // put summer times an hour off.
  tm.tm_isdst = -1;
  // The hours are added to absolute seconds, not to the clock fields, so they are elapsed hours.
  // Where the clock jumps from 02:00 to 03:00, 04:30 moved by -3 gives 00:30, not 01:30.
  // Milliseconds are dropped on the way.
  const time_t t = mktime(&tm) + static_cast<time_t>(Hours) * 3600;
  std::tm out{};
  localtime_r(&t, &out);
  return EncodeDateTime(out.tm_year + 1900, out.tm_mon + 1, out.tm_mday, out.tm_hour, out.tm_min, out.tm_sec);
}

TDateTime StartOfHour(TDateTime t) {
  int h, m, s, ms;
  DecodeTime(t, h, m, s, ms);
  return DateOf(t) + EncodeTime(h, 0, 0);
}

int HourOf(TDateTime t) {
  int h, m, s, ms;
  DecodeTime(t, h, m, s, ms);
  return h;
}

bool UsesReservedRates(const TCoreQuotaItem& Q) { return !Q.InitialRate.IsNumeric() || !Q.ReducedRate.IsNumeric(); }

}  // namespace

void QuotaPeriodWindow(const TCommonQuotaItem& Quota, TDateTime Now, TDateTime& From, TDateTime& To) {
  const TDateTime today = DateOf(Now);
  switch (Quota.Period) {
    case TQuotaPeriod::qpPerHour: {
      // Hours 0 counts as 1, and the cap of 24 keeps the window within two calendar days, which
      // the hour query in AddPeriodUsage relies on. At 14:20 with Hours 3, the shift by -2 gives
      // 12:20, so the window runs from 12:00:00 to 14:59:59.
      const int hours = static_cast<int>(std::clamp<uint32_t>(Quota.Hours, 1, 24));
      From = StartOfHour(ShiftLocalHours(Now, -(hours - 1)));
      To = StartOfHour(Now) + 3599 * kSecond;
      return;
    }
    case TQuotaPeriod::qpPerDay:
      From = today;
      To = today + kLastSecondOfDay;
      return;
    case TQuotaPeriod::qpPerWeek:
      Quota.WeekBounds(today, From, To);
      To += kLastSecondOfDay;
      return;
    case TQuotaPeriod::qpPerMonth:
      Quota.MonthBounds(today, From, To);
      To += kLastSecondOfDay;
      return;
    case TQuotaPeriod::qpIndefinite:
      From = 0;
      // With no upper end and a start of 0, a boost under an indefinite quota does not run out.
      To = std::numeric_limits<double>::max();
      return;
    case TQuotaPeriod::qpPerMin:
      // Date-times count in days, hence the 1440 minutes. Only the boost test uses this window
      // here; AddPeriodUsage takes per-minute traffic from the streams' own counters.
      From = Now - static_cast<double>(Quota.Minutes) / 1440.0;
      To = Now;
      return;
  }
  From = To = Now;
}

int32_t SmoothRate(int32_t Initial, int32_t Reduced, double X) {
  // Rounds X to the nearest tenth, so the rate moves in steps and not with every byte. For Initial
  // 1000, Reduced 200 and X 0.64, s is 0.6 and the rate 1000 - 0.6 * 800 = 520.
  const double s = 0.1 * std::floor(10.0 * X + 0.5);
  const double a = Initial, b = Reduced;
  const double r = std::nearbyint(a - s * (a - b));  // the default rounding mode: halves to even
  // The reduced rate is the floor. If Initial is the lower of the two, the result is therefore
  // Reduced for any X from 0 to 1.
  const double v = std::max(b, r);
  return static_cast<int32_t>(std::clamp(v, 1.0, static_cast<double>(std::numeric_limits<int32_t>::max())));
}

// Joins an open transaction instead of nesting one: BEGIN inside BEGIN fails.
class TCoreQuotaEvaluator::TTransaction {
 public:
  // FOwn is settled once, at construction. When a transaction was already open, Commit and the
  // destructor leave it alone, and the outer owner decides whether the work is kept.
  explicit TTransaction(TSQLiteDB& DB) : FDB(DB), FOwn(!DB.InTransaction()) {
    if (FOwn) FDB.BeginTrans();
  }
  ~TTransaction() {
    // Runs when the scope is left without a finished Commit. A failing rollback is swallowed,
    // because an exception leaving a destructor would end the program.
    if (FOwn && !FDone) try {
        FDB.RollbackTrans();
      } catch (...) {
      }
  }
  void Commit() {
    if (FOwn) FDB.CommitTrans();
    // Set only after CommitTrans has returned, so a commit that throws is still followed by a
    // rollback.
    FDone = true;
  }

 private:
  TSQLiteDB& FDB;
  bool FOwn;
  bool FDone = false;
};

TCoreQuotaEvaluator::TCoreQuotaEvaluator(TSQLiteDB& DB, TCoreSettings& Settings, TCoreRuleList& Rules,
                                         TCoreQuotaList& Quotas, TCoreQuotaBoostDict& Boosts, TQuotaClock Clock)
    : FDB(DB), FSettings(Settings), FRules(Rules), FQuotas(Quotas), FBoosts(Boosts),
      FClock(Clock ? std::move(Clock) : TQuotaClock(&qs::Now)) {}

// Adds to the byte counts already in List and never resets them, since ComputeRule has put the
// pending bytes there first. Per-minute quotas read the counters kept in each stream; the other
// periods sum usage rows from the database.
void TCoreQuotaEvaluator::AddPeriodUsage(const TCoreQuotaItem& Quota, TDateTime Now, TCoreQuotaStreamUsageList& List) {
  if (Quota.Period == TQuotaPeriod::qpPerMin) {
    // Limits the loop to slots 0 to 59, whatever Minutes says.
    const size_t n = std::min<size_t>(Quota.Minutes, 60);
    for (TCoreQuotaStreamUsageItem& u : List)
      for (size_t i = 0; i < n; ++i) {
        u.RecvBytes += u.Stream->MinuteRecvBytes[i];
        u.SendBytes += u.Stream->MinuteSendBytes[i];
      }
    return;
  }
  TDateTime from, to;
  QuotaPeriodWindow(Quota, Now, from, to);
  const std::string sums = "SELECT SUM(RECV_BYTES) AS RECV_BYTES, SUM(SEND_BYTES) AS SEND_BYTES FROM ";
  std::string sql;
  switch (Quota.Period) {
    case TQuotaPeriod::qpPerHour:
      // Within one day both hour limits must hold, hence AND; with OR every hour of the day would
      // match. Across midnight the rows lie on two different days, hence OR. At 01:20 with Hours 3
      // the window starts at 23:00 the day before, so rows match from that day with HOUR >= 23 or
      // from today with HOUR <= 1.
      sql = sums + "HOUR_USAGE WHERE STREAM_ID = :STREAM_ID AND ((DAY = :DAY_LOW AND HOUR >= :HOUR_LOW) " +
            (DateOf(from) == DateOf(to) ? "AND" : "OR") + " (DAY = :DAY_HIGH AND HOUR <= :HOUR_HIGH))";
      break;
    case TQuotaPeriod::qpIndefinite:
      sql = sums + "DAY_USAGE WHERE STREAM_ID = :STREAM_ID";
      break;
    default:
      sql = sums + "DAY_USAGE WHERE STREAM_ID = :STREAM_ID AND DAY BETWEEN :DAY_FROM AND :DAY_TO";
      break;
  }
  // One statement serves all streams. The period parameters are bound once before the loop and
  // only STREAM_ID changes, so the loop depends on Reset keeping the bindings.
  TSQLiteQuery q(FDB, sql);
  if (Quota.Period == TQuotaPeriod::qpPerHour) {
    q->SetParamByNameAsDate("DAY_LOW", DateOf(from));
    q->SetParamByNameAsInt("HOUR_LOW", HourOf(from));
    q->SetParamByNameAsDate("DAY_HIGH", DateOf(to));
    q->SetParamByNameAsInt("HOUR_HIGH", HourOf(to));
  } else if (Quota.Period != TQuotaPeriod::qpIndefinite) {
    q->SetParamByNameAsDate("DAY_FROM", DateOf(from));
    q->SetParamByNameAsDate("DAY_TO", DateOf(to));
  }
  for (TCoreQuotaStreamUsageItem& u : List) {
    q->SetParamByNameAsInt64("STREAM_ID", u.ID);
    // A SUM without GROUP BY gives one row even when no usage row matches; both sums are then
    // NULL.
    if (q->Next()) {
      u.RecvBytes += static_cast<uint64_t>(q->GetFieldByNameAsInt64("RECV_BYTES"));
      u.SendBytes += static_cast<uint64_t>(q->GetFieldByNameAsInt64("SEND_BYTES"));
    }
    q->Reset();
  }
}

TVolumeThreshold TCoreQuotaEvaluator::BoostThreshold(uint32_t RuleID, const TCoreQuotaItem& Quota, TDateTime Now) {
  // Evaluate and GetQuotaUsage already hold this re-entrant lock, but ActiveBoostThreshold may
  // come in without it. It has to last until the sum is taken, because the loop writes the Active
  // flags of the shared list.
  std::lock_guard boostsLock(FBoosts);
  TQuotaBoostList* boosts = FBoosts.FindBoosts(QuotaBoostKey(RuleID, Quota.ID));
  if (!boosts) return {};
  TDateTime from, to;
  QuotaPeriodWindow(Quota, Now, from, to);
  // Times are floating-point fractions of a day, so a boost granted exactly on a bound could
  // compare as just outside. Half a second absorbs that without reaching the neighbouring second:
  // 00:00:00 of the next day stays outside a window that ends at 23:59:59.
  for (TQuotaBoostItem& b : *boosts) b.Active = b.Effective >= from - kSecond / 2 && b.Effective <= to + kSecond / 2;
  return boosts->ActiveThreshold();
}

TVolumeThreshold TCoreQuotaEvaluator::ActiveBoostThreshold(uint32_t RuleID, const TCoreQuotaItem& Quota) {
  return BoostThreshold(RuleID, Quota, FClock());
}

// Builds one usage record per stream, adds the period's traffic, then derives the share used and
// the rate. The rate goes into the record only; Evaluate copies it to the stream.
void TCoreQuotaEvaluator::ComputeRule(TCoreRuleItem& Rule, const TCoreQuotaItem& Quota, TDateTime Now,
                                      TCoreQuotaStreamUsageList& List) {
  for (int i = 0; i < Rule.Streams.Count(); ++i) {
    TCoreRuleStreamItem& s = *Rule.Streams.ValueAt(i);
    auto u = std::make_unique<TCoreQuotaStreamUsageItem>();
    u->ID = s.ID;
    u->Stream = &s;
    u->RecvBytes = s.PendingRecvBytes;
    u->SendBytes = s.PendingSendBytes;
    List.Add(std::move(u));
  }

  // Boosts granted in the current period raise the threshold.
  const TVolumeThreshold boost = BoostThreshold(Rule.ID, Quota, Now);
  AddPeriodUsage(Quota, Now, List);

  // Thresholds are in units of 1048576 bytes. A quota of 100 with boosts of 50 allows 157286400
  // bytes. The sum is formed in double, so large values cannot wrap.
  const double tIn = (static_cast<double>(Quota.Threshold.InValue) + boost.InValue) * 1048576.0;
  const double tOut = (static_cast<double>(Quota.Threshold.OutValue) + boost.OutValue) * 1048576.0;
  const bool sum = Quota.CountMethod == TQuotaCountMethod::qcSum;
  for (TCoreQuotaStreamUsageItem& u : List) {
    const double rIn = static_cast<double>(u.RecvBytes) / tIn;
    const double rOut = static_cast<double>(u.SendBytes) / tOut;
    // With 0.3 of the threshold used inbound and 0.8 outbound, qcSum gives 1.1 and the reduced
    // rate, while the other method gives 0.8 and stays below the limit.
    u.UsedValue = sum ? rIn + rOut : std::max(rIn, rOut);
    // Strictly above 1, and for both directions at once, even if only one went over. A stream at
    // exactly 1 goes on to the branches below.
    if (u.UsedValue > 1) {
      u.RateValue.Assign(Quota.ReducedRate);
    } else if (Quota.SmoothDrop && !UsesReservedRates(Quota)) {
      // A reserved rate has no span to fall through; such quotas switch at the threshold only.
      const double xIn = sum ? rIn + rOut : rIn;
      const double xOut = sum ? rIn + rOut : rOut;
      u.RateValue.InValue = SmoothRate(Quota.InitialRate.InValue, Quota.ReducedRate.InValue, xIn);
      u.RateValue.OutValue = SmoothRate(Quota.InitialRate.OutValue, Quota.ReducedRate.OutValue, xOut);
    } else {
      u.RateValue.Assign(Quota.InitialRate);
    }
  }
}

std::vector<TQuotaRateChange> TCoreQuotaEvaluator::EvaluateQuotas(bool Notify) { return Evaluate(Notify, nullptr); }

void TCoreQuotaEvaluator::EvaluateRule(uint32_t RuleID) { Evaluate(false, &RuleID); }

// Does the work of both public evaluations. The inner block limits the life of the locks and the
// transaction; the copies in changes outlive it.
std::vector<TQuotaRateChange> TCoreQuotaEvaluator::Evaluate(bool Notify, const uint32_t* Only) {
  std::vector<TQuotaRateChange> changes;
  {
    TSQLiteLock dbLock(FDB);
    // Declared after the database lock and therefore destroyed before it, so a rollback still runs
    // under that lock.
    TTransaction tx(FDB);
    std::lock_guard settingsLock(FSettings);
    std::lock_guard rulesLock(FRules);
    std::lock_guard quotasLock(FQuotas);
    std::lock_guard boostsLock(FBoosts);
    // Read once, after waiting for the locks, so that every rule is measured against the same
    // moment.
    const TDateTime now = FClock();
    bool rateChanged = false;
    TCoreRuleItem* only = Only ? FRules.TryFindByID(*Only) : nullptr;
    // Nothing has been written at this point, so leaving without Commit loses nothing.
    if (Only && !only) return changes;
    const auto evaluate = [&](TCoreRuleItem& rule) {
      if (rule.RateType != TRuleRateType::rtQuota) {
        for (int i = 0; i < rule.Streams.Count(); ++i) rule.Streams.ValueAt(i)->QuotaUsage = 0;
        return;
      }
      const TCoreQuotaItem& quota = FQuotas.FindByID(rule.QuotaID);
      // The rule itself carries the quota's initial rate whatever the usage; reductions live in
      // the streams. The comparison has to come before the assignment, which would hide the
      // change.
      if (!rule.RateValue.Equals(quota.InitialRate)) rateChanged = true;
      rule.RateValue.Assign(quota.InitialRate);
      TCoreQuotaStreamUsageList usage;
      ComputeRule(rule, quota, now, usage);
      for (TCoreQuotaStreamUsageItem& u : usage) {
        TCoreRuleStreamItem& s = *u.Stream;
        if (!s.RateValue.Equals(u.RateValue)) {
          rateChanged = true;
          if (Notify) {
            TQuotaRateChange c;
            c.RuleID = rule.ID;
            c.QuotaID = quota.ID;
            c.StreamID = s.ID;
            c.RuleName = rule.Name;
            if (rule.Tracking != TRuleTracking::rtNone) c.StreamAddr = s.GetAddrData();
            c.StreamText = s.ToString();
            // Has to be copied before the stream's rate is overwritten further down.
            c.OldRate.Assign(s.RateValue);
            c.NewRate.Assign(u.RateValue);
            c.QuotaUsage = static_cast<uint32_t>(std::lround(u.UsedValue * 100));
            c.UsedValue = u.UsedValue;
            c.QuotaThreshold.Assign(quota.Threshold);
            c.InitialRate.Assign(quota.InitialRate);
            c.ReducedRate.Assign(quota.ReducedRate);
            c.UserEmail = rule.UserEmail;
            c.UserPassword = rule.UserPassword;
            c.Notifications.assign(rule.Notifications.begin(), rule.Notifications.end());
            changes.push_back(std::move(c));
          }
        }
        if (!s.RateValue.Equals(u.RateValue)) {
          s.RateValue.Assign(u.RateValue);
          s.RateChanged();
        }
        // Updated even when the rate stays the same. It can exceed 100: a share of 1.1 is stored
        // as 110.
        s.QuotaUsage = static_cast<uint32_t>(std::lround(u.UsedValue * 100));
      }
    };
    if (only) {
      evaluate(*only);
    } else {
      for (TCoreRuleItem& rule : FRules) evaluate(rule);
    }
    tx.Commit();
    // Cached decisions may rest on a rate that is no longer in force (a suspended stream fails).
    if (rateChanged) FRules.ClearRuleCache();
    // Logged while the settings lock is still held, since RateText is called on the settings.
    if (OnLogInfo)
      for (const TQuotaRateChange& c : changes) {
        const std::string from = FSettings.RateText(c.OldRate), to = FSettings.RateText(c.NewRate);
        OnLogInfo(c.StreamAddr.empty()
                      ? Format("Rate limit changed for %s from %s to %s", c.RuleName.c_str(), from.c_str(), to.c_str())
                      : Format("Rate limit changed for %s [%s] from %s to %s", c.RuleName.c_str(),
                               c.StreamAddr.c_str(), from.c_str(), to.c_str()));
      }
  }
  // The locks taken above are released here, so a handler may take its own. Locks or a transaction
  // that the caller holds are still in force.
  if (OnRateChange)
    for (const TQuotaRateChange& c : changes) OnRateChange(c);
  return changes;
}

void TCoreQuotaEvaluator::EvaluateJob() {
  // Also catches what an OnRateChange handler throws, since the handlers run inside
  // EvaluateQuotas.
  try {
    EvaluateQuotas(true);
  } catch (const std::exception& e) {
    if (OnLogError) OnLogError(e.what());
  }
}

void TCoreQuotaEvaluator::GetQuotaUsage(uint32_t RuleID, TCoreQuotaStreamUsageList& List) {
  TSQLiteLock dbLock(FDB);
  TTransaction tx(FDB);
  std::lock_guard settingsLock(FSettings);
  std::lock_guard rulesLock(FRules);
  std::lock_guard quotasLock(FQuotas);
  std::lock_guard boostsLock(FBoosts);
  // Cleared before the lookups, so an unknown rule or quota leaves List empty rather than with old
  // records. The Stream pointers filled in below are covered by the rule list lock, which this
  // method gives up on return.
  List.Clear();
  TCoreRuleItem& rule = FRules.FindByID(RuleID);
  if (rule.RateType == TRuleRateType::rtQuota) ComputeRule(rule, FQuotas.FindByID(rule.QuotaID), FClock(), List);
  tx.Commit();
}

}  // namespace qs

/*
 * Tests how a quota period becomes a time window, how usage becomes a percent and a rate, and how
 * an evaluation run puts both on the streams. The window and smoothing functions are tested alone
 * from tables, while the fixture sets the evaluator on a test database. There a test adds a quota,
 * a rule that names it and a stream, then stores usage as hour rows or counts it as pending, and a
 * run sets the stream's percent and rate. The clock is a plain variable that the evaluator reads
 * through a callback, so a test moves time by assigning to it.
 */
#include "core/store/Core.Quotas.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>

#include "core/store/Core.Logger.h"
#include "core/store/Core.QuotaBoosts.h"
#include "core/store/Core.Settings.h"
#include "tests/store/UsageTestKit.h"

namespace qs {
namespace {

// Quota thresholds are given in this unit, so a threshold of 100 is reached at 104857600 bytes.
constexpr uint64_t kMB = 1048576;

// Sets TZ for the scope and puts the previous zone back.
class TScopedTZ {
 public:
  // The old zone is copied into a string because the pointer from getenv may no longer be valid
  // once setenv has run. tzset makes the C library take up the new zone for the local times
  // computed after it.
  explicit TScopedTZ(const char* Zone) {
    if (const char* old = getenv("TZ")) FOld = old;
    setenv("TZ", Zone, 1);
    tzset();
  }
  // If TZ was not set before, FOld holds no value and the variable is removed again instead of
  // being set. Without the second tzset the C library could keep the test's zone for tests that
  // run later in the same process.
  ~TScopedTZ() {
    if (FOld)
      setenv("TZ", FOld->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> FOld;
};

// The kit is a base class, so its database and clock exist before the members here are built on
// them. Members are built in the order they are declared: the evaluator comes last because it is
// given the settings, quotas and boosts, and it is destroyed first.
class QuotaTest : public ::testing::Test, public test::TUsageKit {
 protected:
  QuotaTest()
      : Settings(DB.DB(), Logger), Quotas(&DB.DB(), Settings), Boosts(DB.DB()),
        Eval(DB.DB(), Settings, *Rules, Quotas, Boosts, [this] { return Now; }) {
    Eval.OnLogInfo = [this](const std::string& m) { Infos += m + "\n"; };
  }

  // The numbers keep results easy to read: with 100 MB allowed in either direction, one MB is one
  // percent, and the rate falls from 1000 to 100. The list takes ownership of the item, and the
  // tests go on using the returned reference for its ID and as the source of edited copies.
  TCoreQuotaItem& AddQuota(TQuotaPeriod Period, TQuotaCountMethod Method = TQuotaCountMethod::qcEither) {
    auto q = std::make_unique<TCoreQuotaItem>(Settings);
    q->Name = "q";
    q->Period = Period;
    q->CountMethod = Method;
    q->Threshold = TVolumeThreshold(100, 100);
    q->InitialRate = TRuleRateValue(1000, 1000);
    q->ReducedRate = TRuleRateValue(100, 100);
    return Quotas.AddItem(std::move(q));
  }
  // Usage stored for a stream at a local day and hour, as a flush leaves it.
  void Store(const TCoreRuleStreamItem& S, const char* Day, int Hour, uint64_t Recv, uint64_t Send) {
    DB.Exec(Format("INSERT INTO HOUR_USAGE (STREAM_ID, DAY, HOUR, RECV_BYTES, SEND_BYTES) VALUES (%u, '%s', %d, %llu, %llu)",
                   S.ID, Day, Hour, static_cast<unsigned long long>(Recv), static_cast<unsigned long long>(Send)));
  }

  TCoreLogger Logger;
  TCoreSettings Settings;
  TCoreQuotaList Quotas;
  TCoreQuotaBoostDict Boosts;
  TCoreQuotaEvaluator Eval;
  std::string Infos;
};

// The running hour counts as one of the hours. At 01:20 a 3-hour window covers hours 23, 00 and
// 01, so it starts at 23:00 the day before and ends at 01:59:59. Hour, day, week and month windows
// reach to the last second of their final hour or day, while the 5-minute window at 00:02 starts
// at 23:57 and ends at 00:02.
TEST(QuotaPeriodWindowTest, Bounds) {
  TScopedTZ tz("UTC");
  struct Case {
    const char* Name;
    TQuotaPeriod Period;
    uint32_t Param;  // Hours, Minutes, WeekBeginsOn or MonthBeginsOn
    TDateTime Now;
    const char* From;
    const char* To;
  } cases[] = {
      {"hour", TQuotaPeriod::qpPerHour, 1, EncodeDateTime(2024, 5, 8, 14, 20, 0), "2024-05-08T14:00:00", "2024-05-08T14:59:59"},
      {"3 hours over midnight", TQuotaPeriod::qpPerHour, 3, EncodeDateTime(2024, 5, 8, 1, 20, 0), "2024-05-07T23:00:00", "2024-05-08T01:59:59"},
      {"24 hours", TQuotaPeriod::qpPerHour, 24, EncodeDateTime(2024, 5, 8, 0, 5, 0), "2024-05-07T01:00:00", "2024-05-08T00:59:59"},
      {"day", TQuotaPeriod::qpPerDay, 0, EncodeDateTime(2024, 5, 8, 14, 20, 0), "2024-05-08T00:00:00", "2024-05-08T23:59:59"},
      // 2024-05-08 is a Wednesday.
      {"week from Monday", TQuotaPeriod::qpPerWeek, 1, EncodeDateTime(2024, 5, 8, 9, 0, 0), "2024-05-06T00:00:00", "2024-05-12T23:59:59"},
      {"week from Sunday", TQuotaPeriod::qpPerWeek, 7, EncodeDateTime(2024, 5, 8, 9, 0, 0), "2024-05-05T00:00:00", "2024-05-11T23:59:59"},
      {"week from Wednesday on it", TQuotaPeriod::qpPerWeek, 3, EncodeDateTime(2024, 5, 8, 9, 0, 0), "2024-05-08T00:00:00", "2024-05-14T23:59:59"},
      {"month from the 15th on the 3rd", TQuotaPeriod::qpPerMonth, 15, EncodeDateTime(2024, 5, 3, 9, 0, 0), "2024-04-15T00:00:00", "2024-05-14T23:59:59"},
      {"month from the 1st", TQuotaPeriod::qpPerMonth, 1, EncodeDateTime(2024, 2, 29, 9, 0, 0), "2024-02-01T00:00:00", "2024-02-29T23:59:59"},
      // The 31st of a 30-day month is its 30th, and that day belongs to the new period.
      {"month from the 31st on 30 April", TQuotaPeriod::qpPerMonth, 31, EncodeDateTime(2024, 4, 30, 9, 0, 0), "2024-04-30T00:00:00", "2024-05-30T23:59:59"},
      {"month from the 31st on 29 April", TQuotaPeriod::qpPerMonth, 31, EncodeDateTime(2024, 4, 29, 9, 0, 0), "2024-03-31T00:00:00", "2024-04-29T23:59:59"},
      {"5 minutes", TQuotaPeriod::qpPerMin, 5, EncodeDateTime(2024, 5, 8, 0, 2, 0), "2024-05-07T23:57:00", "2024-05-08T00:02:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // GetSettings throws, so a case fails if the window calculation asks for settings. The bounds
    // have to come from the item's own fields and the given time.
    struct Q : TCommonQuotaItem {
      const TCommonSettings& GetSettings() const override { throw std::logic_error("unused"); }
    } q;
    q.Period = c.Period;
    // One parameter fills the fields of the different periods, and the period decides which one
    // counts. The 24-hour row also sets the week day to 24, which must not affect its bounds.
    q.Hours = q.Minutes = c.Param;
    q.WeekBeginsOn = static_cast<TDayOfWeek>(c.Param);
    q.MonthBeginsOn = static_cast<TDayOfMonth>(c.Param);
    TDateTime from, to;
    QuotaPeriodWindow(q, c.Now, from, to);
    // Dates are floating-point numbers, so they are compared as text to the second rather than bit
    // by bit.
    EXPECT_EQ(DateTimeToISO(from), c.From);
    EXPECT_EQ(DateTimeToISO(to), c.To);
  }
}

// The hours window counts real hours on the days the clock changes.
TEST(QuotaPeriodWindowTest, HoursAcrossClockChanges) {
  TScopedTZ tz("Europe/Berlin");
  struct Q : TCommonQuotaItem {
    const TCommonSettings& GetSettings() const override { throw std::logic_error("unused"); }
  } q;
  q.Period = TQuotaPeriod::qpPerHour;
  q.Hours = 3;
  struct Case {
    TDateTime Now;
    const char* From;
  } cases[] = {
      // 02:00 does not exist on 31 March: three hours back from 03:20 are 00, 01 and 03.
      {EncodeDateTime(2024, 3, 31, 3, 20, 0), "2024-03-31T00:00:00"},
      // 02:00 happens twice on 27 October: both are one hour row, so 02 and 03 cover three hours.
      {EncodeDateTime(2024, 10, 27, 3, 20, 0), "2024-10-27T02:00:00"},
      {EncodeDateTime(2024, 5, 8, 3, 20, 0), "2024-05-08T01:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(DateTimeToISO(c.Now));
    TDateTime from, to;
    QuotaPeriodWindow(q, c.Now, from, to);
    EXPECT_EQ(DateTimeToISO(from), c.From);
  }
}

TEST(SmoothRateTest, TenthsOfTheSpan) {
  struct Case {
    int32_t A, B;
    double X;
    int32_t Expected;
  } cases[] = {
      {1000, 100, 0.6, 460}, {1000, 100, 0.1, 910}, {1000, 100, 0.0, 1000}, {1000, 100, 1.0, 100},
      {1000, 100, 0.64, 460}, {1000, 100, 0.65, 370},  // x rounds to one decimal
      {101, 100, 0.5, 100},   // 100.5 rounds to even
      {103, 100, 0.5, 102},   // 101.5 rounds to even
      {1, 1, 0.9, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(SmoothRate(c.A, c.B, c.X), c.Expected) << c.A << " " << c.B << " " << c.X;
}

// With qcEither the percent is that of the busier direction, yet smoothing treats the directions
// apart: 60 MB received gives 460 and 10 MB sent gives 910. With qcSum both directions share one
// total, so 70 MB gives 370 for both. The rows with one byte over 100 MB show that the drop is
// decided on bytes, because the percent still reads 100.
TEST_F(QuotaTest, DailyUsageRateAndPercentByCountMethod) {
  struct Case {
    TQuotaCountMethod Method;
    bool Smooth;
    uint64_t Recv, Send;
    uint32_t Percent;
    TRuleRateValue Rate;
  } cases[] = {
      {TQuotaCountMethod::qcEither, false, 60 * kMB, 10 * kMB, 60, TRuleRateValue(1000, 1000)},
      {TQuotaCountMethod::qcSum, false, 60 * kMB, 10 * kMB, 70, TRuleRateValue(1000, 1000)},
      {TQuotaCountMethod::qcEither, true, 60 * kMB, 10 * kMB, 60, TRuleRateValue(460, 910)},
      {TQuotaCountMethod::qcSum, true, 60 * kMB, 10 * kMB, 70, TRuleRateValue(370, 370)},
      // At the threshold the rate is still the initial one; above it the reduced one.
      {TQuotaCountMethod::qcEither, false, 100 * kMB, 0, 100, TRuleRateValue(1000, 1000)},
      {TQuotaCountMethod::qcEither, false, 100 * kMB + 1, 0, 100, TRuleRateValue(100, 100)},
      {TQuotaCountMethod::qcSum, false, 50 * kMB, 50 * kMB + 1, 100, TRuleRateValue(100, 100)},
  };
  TCoreQuotaItem& quota = AddQuota(TQuotaPeriod::qpPerDay);
  TCoreRuleItem& rule = AddRule("r", TRuleRateType::rtQuota, quota.ID);
  Now = EncodeDateTime(2024, 5, 8, 14, 20, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.Method) << " smooth " << c.Smooth << " " << c.Recv << "/" << c.Send);
    // The listed quota is changed through a filled copy handed to UpdateItem, so fields not set
    // here keep their stored values.
    TCoreQuotaItem edited(Settings);
    edited.Assign(quota);
    edited.CountMethod = c.Method;
    edited.SmoothDrop = c.Smooth;
    Quotas.UpdateItem(edited);
    // Usage left from the previous case would add to this one, so the rule is reset and its stream
    // added again before new usage is stored.
    Usage->ResetRuleUsage(rule.ID);
    TCoreRuleStreamItem& s = AddStream(rule, "10.0.0.1");
    // Most of it stored today, some still pending; yesterday's does not count.
    Store(s, "2024-05-08", 9, c.Recv - c.Recv / 4, c.Send - c.Send / 4);
    Store(s, "2024-05-07", 9, 500 * kMB, 500 * kMB);
    // The pending part is a quarter rounded down and the stored part is the rest, so the two add
    // up exactly. For 104857601 bytes they are 26214400 and 78643201, which keeps the single byte
    // over the threshold.
    Count(s, static_cast<uint32_t>(c.Recv / 4), static_cast<uint32_t>(c.Send / 4));
    Eval.EvaluateQuotas(false);
    EXPECT_EQ(s.QuotaUsage, c.Percent);
    EXPECT_EQ(s.RateValue.GetAsString(), c.Rate.GetAsString());
    EXPECT_EQ(s.EffectiveRate().GetAsString(), c.Rate.GetAsString());
  }
}

// There is no value between unlimited and blocked to smooth over, so the rate changes in one step
// even with SmoothDrop set: 90 MB leaves it unlimited, and 20 MB more makes 110 MB and blocks it.
TEST_F(QuotaTest, SmoothDropOnlyBetweenNumericRates) {
  TCoreQuotaItem& quota = AddQuota(TQuotaPeriod::qpPerDay);
  TCoreQuotaItem edited(Settings);
  edited.Assign(quota);
  edited.SmoothDrop = true;
  edited.InitialRate = TRuleRateValue(TRuleRateValue::kUnlimited, TRuleRateValue::kUnlimited);
  edited.ReducedRate = TRuleRateValue(TRuleRateValue::kBlocked, TRuleRateValue::kBlocked);
  Quotas.UpdateItem(edited);
  TCoreRuleItem& rule = AddRule("r", TRuleRateType::rtQuota, quota.ID);
  TCoreRuleStreamItem& s = AddStream(rule, "10.0.0.1");
  Now = EncodeDateTime(2024, 5, 8, 14, 20, 0);
  Store(s, "2024-05-08", 9, 90 * kMB, 0);
  Eval.EvaluateQuotas(false);
  EXPECT_TRUE(s.RateValue.IsUnlimited()) << s.RateValue.GetAsString();
  Store(s, "2024-05-08", 10, 20 * kMB, 0);
  Eval.EvaluateQuotas(false);
  EXPECT_TRUE(s.RateValue.IsBlocked()) << s.RateValue.GetAsString();
}

TEST_F(QuotaTest, HoursWindowOnClockChangeDays) {
  TScopedTZ tz("Europe/Berlin");
  TCoreQuotaItem& quota = AddQuota(TQuotaPeriod::qpPerHour);
  TCoreQuotaItem edited(Settings);
  edited.Assign(quota);
  edited.Hours = 3;
  Quotas.UpdateItem(edited);
  TCoreRuleItem& rule = AddRule("r", TRuleRateType::rtQuota, quota.ID);
  TCoreRuleStreamItem& s = AddStream(rule, "10.0.0.1");
  // One MB in each existing hour makes the percent equal to the number of hour rows the window
  // finds. At 01:20 on 31 March these are hour 23 of the 30th and hours 0 and 1. On 27 October the
  // repeated hour 2 has a single row, so hours 2 and 3 give 2.
  for (const char* day : {"2024-03-30", "2024-03-31", "2024-10-27"})
    for (int h = 0; h < 24; ++h)
      if (h != 2 || std::string(day) != "2024-03-31") Store(s, day, h, kMB, 0);  // 02:00 is skipped that day
  struct Case {
    TDateTime Now;
    uint32_t Percent;  // one MB per stored hour in the window
  } cases[] = {{EncodeDateTime(2024, 3, 31, 3, 20, 0), 3}, {EncodeDateTime(2024, 3, 31, 1, 20, 0), 3},
               {EncodeDateTime(2024, 10, 27, 3, 20, 0), 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(DateTimeToISO(c.Now));
    Now = c.Now;
    Eval.EvaluateQuotas(false);
    EXPECT_EQ(s.QuotaUsage, c.Percent);
  }
}

TEST_F(QuotaTest, MinuteWindowSumsNewestSlotsAndPending) {
  TCoreQuotaItem& quota = AddQuota(TQuotaPeriod::qpPerMin);
  TCoreRuleItem& rule = AddRule("r", TRuleRateType::rtQuota, quota.ID);
  TCoreRuleStreamItem& s = AddStream(rule, "10.0.0.1");
  // AddQuota leaves Minutes at its default, and the expected sum shows that this is five: 5 MB
  // from the slots and 10 MB pending make 15 percent.
  for (int i = 0; i < 60; ++i) s.MinuteRecvBytes[i] = kMB;
  Count(s, static_cast<uint32_t>(10 * kMB), 0);
  Eval.EvaluateQuotas(false);
  EXPECT_EQ(s.QuotaUsage, 15u);  // five slots and the pending ten
}

// A boost is added to the quota's threshold for one rule and quota. 120 MB is over the plain 100
// MB but only 80 percent of 100 + 50, so the initial rate comes back until the day ends.
TEST_F(QuotaTest, BoostRaisesAllowanceForItsPeriodOnly) {
  TCoreQuotaItem& quota = AddQuota(TQuotaPeriod::qpPerDay);
  TCoreRuleItem& rule = AddRule("r", TRuleRateType::rtQuota, quota.ID);
  TCoreRuleStreamItem& s = AddStream(rule, "10.0.0.1");
  const uint64_t key = QuotaBoostKey(rule.ID, quota.ID);
  Now = EncodeDateTime(2024, 5, 8, 14, 20, 0);
  Store(s, "2024-05-08", 9, 120 * kMB, 0);
  Eval.EvaluateQuotas(false);
  EXPECT_EQ(s.RateValue.GetAsString(), "100");

  TQuotaBoostItem boost;
  boost.Threshold = TVolumeThreshold(50, 50);
  boost.Comment = "exam week";
  // The extra 0.4 seconds shows that the effective time is kept in whole seconds: the table and
  // the reloaded map both read 14:20:00, and the delete further down finds the boost by that time.
  Boosts.AddBoost(key, boost, Now + 0.4 / 86400);
  std::vector<TQuotaRateChange> changes = Eval.EvaluateQuotas(true);
  EXPECT_EQ(s.RateValue.GetAsString(), "1000");
  EXPECT_EQ(s.QuotaUsage, 80u);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].StreamAddr, "10.0.0.1");
  EXPECT_EQ(changes[0].OldRate.GetAsString(), "100");
  EXPECT_EQ(changes[0].NewRate.GetAsString(), "1000");
  EXPECT_NE(Infos.find("Rate limit changed for r [10.0.0.1] from "), std::string::npos) << Infos;
  // Changes are reported against the rate the stream already has, so a second run with the same
  // usage returns an empty list.
  EXPECT_TRUE(Eval.EvaluateQuotas(true).empty());  // nothing changed since

  // The table holds what the map holds, to the second.
  EXPECT_EQ(DB.Rows("SELECT RULE_ID, QUOTA_ID, THRESHOLD_IN, THRESHOLD_OUT, EFFECTIVE, COMMENT FROM QUOTA_BOOST"),
            (test::TRows{{std::to_string(rule.ID), std::to_string(quota.ID), "50", "50", "2024-05-08 14:20:00", "exam week"}}));
  Boosts.LoadBoosts();
  {
    // FindBoosts returns a pointer into the dictionary, so the lock is held while the pointer is
    // used. It is released at the end of the block, before the next call to the evaluator or the
    // dictionary.
    std::lock_guard lock(Boosts);
    ASSERT_NE(Boosts.FindBoosts(key), nullptr);
    EXPECT_EQ(DateTimeToISO((*Boosts.FindBoosts(key))[0].Effective), "2024-05-08T14:20:00");
  }

  // Tomorrow the boost is inactive.
  Now = EncodeDateTime(2024, 5, 9, 0, 0, 10);
  // The new day gets its own 120 MB. With the boost out of effect this is measured against 100 MB
  // again and the rate drops, while the boost stays listed with Active cleared.
  Store(s, "2024-05-09", 0, 120 * kMB, 0);
  Eval.EvaluateQuotas(false);
  EXPECT_EQ(s.RateValue.GetAsString(), "100");
  {
    std::lock_guard lock(Boosts);
    EXPECT_FALSE((*Boosts.FindBoosts(key))[0].Active);
  }

  // A boost is found by key and effective time. Removing the last one also removes the key, so
  // FindBoosts returns null instead of an empty list, and a second delete throws.
  Boosts.DeleteBoost(key, EncodeDateTime(2024, 5, 8, 14, 20, 0));
  EXPECT_EQ(DB.Value("SELECT COUNT(*) FROM QUOTA_BOOST"), "0");
  {
    std::lock_guard lock(Boosts);
    EXPECT_EQ(Boosts.FindBoosts(key), nullptr);
  }
  EXPECT_THROW(Boosts.DeleteBoost(key, EncodeDateTime(2024, 5, 8, 14, 20, 0)), ESoftException);
}

// The text is two decimal IDs with one comma between them. A missing part, other characters, a
// third part, a sign, zero and a number too large for 32 bits are refused.
TEST_F(QuotaTest, BoostKeyText) {
  EXPECT_EQ(QuotaBoostKeyFromText("3,7"), QuotaBoostKey(3, 7));
  EXPECT_EQ(QuotaBoostKeyToText(QuotaBoostKey(3, 7)), "3,7");
  for (const char* bad : {"", "3", "3,", ",7", "3;7", "a,7", "3,7,1", "-3,7", "0,7", "3,99999999999"})
    EXPECT_THROW(QuotaBoostKeyFromText(bad), ESoftException) << bad;
}

TEST_F(QuotaTest, MissingQuotaAbortsRunAndKeepsRates) {
  TCoreQuotaItem& quota = AddQuota(TQuotaPeriod::qpPerDay);
  TCoreRuleItem& rule = AddRule("r", TRuleRateType::rtQuota, quota.ID);
  TCoreRuleStreamItem& s = AddStream(rule, "10.0.0.1");
  s.RateValue = TRuleRateValue(123, 123);
  // The ID is changed in memory, so the run meets a quota that does not exist. It must throw
  // before it replaces the stream's rate of 123, and it must leave no transaction open.
  rule.QuotaID = 999;
  EXPECT_THROW(Eval.EvaluateQuotas(true), ESoftException);
  EXPECT_EQ(s.RateValue.GetAsString(), "123");
  EXPECT_FALSE(DB.DB().InTransaction());
}

TEST_F(QuotaTest, EvaluationJoinsAnOpenTransaction) {
  TCoreQuotaItem& quota = AddQuota(TQuotaPeriod::qpPerDay);
  TCoreRuleItem& rule = AddRule("r", TRuleRateType::rtQuota, quota.ID);
  TCoreRuleStreamItem& s = AddStream(rule, "10.0.0.1");
  Count(s, static_cast<uint32_t>(101 * kMB), 0);
  TSQLiteTransaction tx(DB.DB());
  Eval.EvaluateQuotas(false);
  // The run works inside the caller's transaction and leaves it open, so the commit remains the
  // caller's to make.
  EXPECT_TRUE(DB.DB().InTransaction());
  tx.Commit();
  EXPECT_EQ(s.RateValue.GetAsString(), "100");
}

// An indefinite period has no start, so the rows of 2020 and 2024 both count: 60 MB received of
// 100 gives 0.6. The usage goes into the caller's records, and the stream's own QuotaUsage stays
// 0.
TEST_F(QuotaTest, QuotaUsageRecordsChangeNothing) {
  TCoreQuotaItem& quota = AddQuota(TQuotaPeriod::qpIndefinite);
  TCoreRuleItem& rule = AddRule("r", TRuleRateType::rtQuota, quota.ID);
  TCoreRuleItem& plain = AddRule("plain");
  TCoreRuleStreamItem& s = AddStream(rule, "10.0.0.1");
  Store(s, "2020-01-01", 0, 30 * kMB, 0);
  Store(s, "2024-05-08", 0, 30 * kMB, 5 * kMB);
  TCoreQuotaStreamUsageList list;
  Eval.GetQuotaUsage(rule.ID, list);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list[0].ID, s.ID);
  EXPECT_EQ(list[0].RecvBytes, 60 * kMB);
  EXPECT_EQ(list[0].SendBytes, 5 * kMB);
  EXPECT_DOUBLE_EQ(list[0].UsedValue, 0.6);
  EXPECT_EQ(list[0].RateValue.GetAsString(), "1000");
  EXPECT_EQ(s.QuotaUsage, 0u);
  // The list still holds the record of the first call, so a count of 0 also shows that it is
  // emptied for a rule without a quota.
  Eval.GetQuotaUsage(plain.ID, list);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_THROW(Eval.GetQuotaUsage(999, list), ESoftException);
}

}  // namespace
}  // namespace qs

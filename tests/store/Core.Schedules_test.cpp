// Schedules and rule validity: the date binding table, the weekly grid at chosen instants, and
// the evaluation that switches scheduled rules, on a clock the tests set.
#include "core/store/Core.Schedules.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <mutex>
#include <optional>
#include <string>

#include "core/store/Core.DB.h"
#include "core/store/Core.Logger.h"
#include "core/store/Core.RuleList.h"
#include "core/store/Core.Store.h"
#include "tests/engine/RuleTestKit.h"
#include "tests/store/StoreTestUtil.h"

namespace qs {
namespace {

// The time parts default to zero, so a call with a date alone means midnight at the start of that
// day.
TDateTime At(int Y, int M, int D, int h = 0, int m = 0, int s = 0, int ms = 0) {
  return EncodeDateTime(Y, M, D, h, m, s, ms);
}

// ---- the date binding -----------------------------------------------------------------------------

struct TValidityCase {
  const char* Name;
  TRuleValidityType Type;
  // A moment for vtBefore and vtAfter, a day of the month for vtMonthly. The fraction of a monthly
  // value is ignored, so 15.75 means the 15th.
  TDateTime Date;
  TDateTime Now;
  bool Valid;
};

// Builds values outside the named kinds for the last rows of the table, where an unknown kind must
// make the rule invalid.
TRuleValidityType Kind(int Ordinal) { return static_cast<TRuleValidityType>(Ordinal); }

TEST(RuleValidity, TableOfKindsAndClampedDays) {
  using enum TRuleValidityType;
  const TDateTime newYear = At(2025, 1, 1);
  // vtBefore excludes its moment and vtAfter includes it, so exactly one of them holds at any
  // instant. A monthly day beyond the end of the month falls on its last day: 31 means the 29th in
  // February 2024, the 28th in February 2023 and the 30th in April. A day the month does have is
  // not moved, so 30 does not match 31 May.
  const TValidityCase cases[] = {
      {"always", vtAlways, 0, At(2024, 5, 8, 14, 0), true},
      {"before, a millisecond before", vtBefore, newYear, At(2024, 12, 31, 23, 59, 59, 999), true},
      {"before, at the moment", vtBefore, newYear, newYear, false},
      {"before, after it", vtBefore, newYear, At(2025, 1, 1, 0, 0, 30), false},
      {"after, a millisecond before", vtAfter, newYear, At(2024, 12, 31, 23, 59, 59, 999), false},
      {"after, at the moment (inclusive)", vtAfter, newYear, newYear, true},
      {"after, later", vtAfter, newYear, At(2031, 7, 1), true},
      {"monthly 31 on 31 January", vtMonthly, 31, At(2024, 1, 31, 12, 0), true},
      {"monthly 31 on 30 January", vtMonthly, 31, At(2024, 1, 30, 12, 0), false},
      {"monthly 31 on 29 February of a leap year", vtMonthly, 31, At(2024, 2, 29, 23, 59, 59), true},
      {"monthly 31 on 28 February of a leap year", vtMonthly, 31, At(2024, 2, 28, 12, 0), false},
      {"monthly 31 on 28 February of another year", vtMonthly, 31, At(2023, 2, 28, 0, 0), true},
      {"monthly 30 on 29 February of a leap year", vtMonthly, 30, At(2024, 2, 29), true},
      {"monthly 29 on 28 February of another year", vtMonthly, 29, At(2023, 2, 28), true},
      {"monthly 29 on 29 February of a leap year", vtMonthly, 29, At(2024, 2, 29), true},
      {"monthly 29 on 28 February of a leap year", vtMonthly, 29, At(2024, 2, 28), false},
      {"monthly 31 on 30 April", vtMonthly, 31, At(2024, 4, 30, 8, 0), true},
      {"monthly 31 on 29 April", vtMonthly, 31, At(2024, 4, 29, 8, 0), false},
      {"monthly 31 on 1 May", vtMonthly, 31, At(2024, 5, 1), false},
      {"monthly 30 on 31 May", vtMonthly, 30, At(2024, 5, 31), false},
      {"monthly 30 on 30 May", vtMonthly, 30, At(2024, 5, 30), true},
      {"monthly 1 on the first", vtMonthly, 1, At(2024, 3, 1), true},
      {"monthly 15 with a time of day", vtMonthly, 15.75, At(2024, 3, 15, 1, 0), true},
      {"monthly 15 on the 16th", vtMonthly, 15.75, At(2024, 3, 16), false},
      {"monthly 31 at midnight ending the 31st", vtMonthly, 31, At(2024, 8, 31, 23, 59, 59, 999), true},
      {"monthly 31 at midnight starting the 1st", vtMonthly, 31, At(2024, 9, 1), false},
      {"unknown kind 4", Kind(4), newYear, newYear, false},
      {"unknown kind 255", Kind(255), 0, At(2024, 5, 8), false},
  };
  for (const TValidityCase& c : cases) EXPECT_EQ(RuleValidAt(c.Type, c.Date, c.Now), c.Valid) << c.Name;
}

// ---- the grid ---------------------------------------------------------------------------------------

TEST(ScheduleGrid, TheCellOfTheLocalWeekdayAndHour) {
  // A day is a text of 24 characters, where the position is the hour and 1 means active. Day 1 is
  // Monday and day 7 is Sunday. Days not set here stay inactive, as the Tuesday row shows.
  TCoreScheduleItem s;
  s.SetDayText(1, "000000001111111110000000");  // Mondays 08:00 to 16:59
  s.SetDayText(7, "000000000000000000000001");  // Sundays 23:00 to 23:59
  struct TCase {
    const char* Name;
    TDateTime Now;
    bool Active;
  } cases[] = {
      {"Monday 07:59:59", At(2024, 5, 6, 7, 59, 59), false},   {"Monday 08:00", At(2024, 5, 6, 8, 0), true},
      {"Monday 16:59:59", At(2024, 5, 6, 16, 59, 59), true},   {"Monday 17:00", At(2024, 5, 6, 17, 0), false},
      {"Tuesday 08:00", At(2024, 5, 7, 8, 0), false},          {"Sunday 23:59:59.999", At(2024, 5, 12, 23, 59, 59, 999), true},
      {"Monday 00:00 after it", At(2024, 5, 13), false},       {"Sunday 22:59", At(2024, 5, 12, 22, 59), false},
  };
  // The minutes and seconds do not matter within a cell: Monday 16:59:59 still belongs to hour 16,
  // and 17:00 is the next, inactive one.
  for (const auto& c : cases) EXPECT_EQ(ScheduleActiveAt(s, c.Now), c.Active) << c.Name;
}

// ---- the evaluation -------------------------------------------------------------------------------

class ScheduleEvaluationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FStore.Logger().SetEndProcessHook([] {});
    FStore.LoadSettings();
    FStore.LoadLists();
  }
  // Day fills Monday and Other the remaining six days, which are off unless the caller passes a
  // pattern of its own.
  uint32_t AddSchedule(const std::string& Name, const std::string& Day, const std::string& Other = std::string(24, '0')) {
    auto s = std::make_unique<TCoreScheduleItem>();
    s->Name = Name;
    for (int d = 1; d <= 7; ++d) s->SetDayText(d, d == 1 ? Day : Other);  // Day: Mondays
    return FStore.Schedules().AddItem(std::move(s)).ID;
  }
  // Without a schedule the rule is saved as unscheduled with schedule ID 0. The rule goes in
  // through the store rather than directly into the list, so what the store does after an add is
  // part of the test.
  uint32_t AddRule(const std::string& Name, std::optional<uint32_t> Schedule, TRuleValidityType Type = TRuleValidityType::vtAlways,
                   TDateTime Date = 0, bool Enabled = true) {
    auto r = ruletest::AnyRule(0);
    r->Name = Name;
    r->Enabled = Enabled;
    r->Scheduled = Schedule.has_value();
    r->ScheduleID = Schedule.value_or(0);
    r->ValidityType = Type;
    r->ValidityDate = Date;
    return FStore.AddRule(std::move(r), 0);
  }
  // FindByID gives access to an object inside the list, so the flag is read while the list is
  // locked.
  bool Enabled(uint32_t ID) {
    std::lock_guard lock(FStore.Rules());
    return FStore.Rules().FindByID(ID).Enabled;
  }
  // Reads the database file over a connection of its own, past the store's lists. This tells the
  // saved flag from the one the evaluation has switched in memory.
  std::string StoredEnabled(uint32_t ID) {
    return test::TRawDB(FDir.File("Quelstream.DB")).Value("SELECT ENABLED FROM RULE WHERE ID = " + std::to_string(ID));
  }
  // Sets the clock first, then runs the job directly on the test's thread. The store gets no
  // timer, so a test decides when the job runs.
  void RunAt(TDateTime T) {
    FNow = T;
    FStore.ScheduleEvaluator().EvaluateJob();
  }

  // Declared before the store because the store's clock callback reads it. The directory also
  // comes before the store, so the store is destroyed before the directory it keeps its files in.
  TDateTime FNow = At(2024, 5, 6, 10, 0);  // a Monday
  test::TTempDir FDir;
  TCoreStore FStore{TCoreStoreOptions{.DataDir = FDir.Path().string(), .Timer = nullptr, .Clock = [this] { return FNow; }}};
};

// A scheduled rule is on when its schedule's cell is active and its validity date holds at the
// same time. On Monday 3 June the cell is active but the rule valid before 1 June is off. On
// Monday 30 September the rule for the 31st is on, since that is the month's last day.
TEST_F(ScheduleEvaluationTest, ScheduledRulesFollowGridAndDateInMemoryOnly) {
  const std::string nineToFive = "000000000111111110000000";
  const uint32_t work = AddSchedule("work", nineToFive);
  const uint32_t plain = AddRule("plain", std::nullopt, TRuleValidityType::vtAfter, At(2030, 1, 1));
  const uint32_t office = AddRule("office", work);
  const uint32_t until = AddRule("until June", work, TRuleValidityType::vtBefore, At(2024, 6, 1));
  // Saved as disabled, so the step that finds it on shows that the evaluation sets the flag in
  // both directions.
  const uint32_t monthly = AddRule("on the 31st", work, TRuleValidityType::vtMonthly, 31, false);

  struct TStep {
    TDateTime Now;
    bool Office, Until, Monthly;
  } steps[] = {
      {At(2024, 5, 6, 8, 59, 59), false, false, false},  // before nine
      {At(2024, 5, 6, 9, 0), true, true, false},
      {At(2024, 5, 6, 16, 59, 59), true, true, false},
      {At(2024, 5, 6, 17, 0), false, false, false},
      {At(2024, 6, 3, 10, 0), true, false, false},   // a Monday past the date
      {At(2024, 9, 30, 10, 0), true, false, true},   // a Monday, the last day of a 30-day month
      {At(2024, 9, 29, 10, 0), false, false, false},  // Sunday
  };
  for (const TStep& s : steps) {
    RunAt(s.Now);
    SCOPED_TRACE(DateTimeToText(s.Now));
    EXPECT_EQ(Enabled(office), s.Office);
    EXPECT_EQ(Enabled(until), s.Until);
    EXPECT_EQ(Enabled(monthly), s.Monthly);
    EXPECT_TRUE(Enabled(plain)) << "an unscheduled rule keeps its own flag, whatever its date";
  }
  // What the administrator saved stays in the table.
  EXPECT_EQ(StoredEnabled(office), "1");
  EXPECT_EQ(StoredEnabled(monthly), "0");
  std::lock_guard lock(FStore.Schedules());
  EXPECT_FALSE(FStore.Schedules().FindByID(work).Active) << "Sunday";
}

TEST_F(ScheduleEvaluationTest, MidnightAndTheSwitchesOfSummerTime) {
  // Sunday's last hour and Monday's first differ; Sunday 02:00 and 03:00 are the hours the clock
  // skips in spring and repeats in autumn in central Europe.
  const uint32_t late = AddSchedule("late", std::string(24, '0'), "000000000000000000000001");
  // Other stands for Tuesday to Sunday here, so these cells cover the two Sundays on which the
  // clock changes.
  const uint32_t two = AddSchedule("two", std::string(24, '0'), "001000000000000000000000");
  const uint32_t three = AddSchedule("three", std::string(24, '0'), "000100000000000000000000");
  const uint32_t lateRule = AddRule("late", late);
  const uint32_t twoRule = AddRule("two", two);
  const uint32_t threeRule = AddRule("three", three);

  RunAt(At(2024, 5, 12, 23, 59, 59, 999));
  EXPECT_TRUE(Enabled(lateRule));
  RunAt(At(2024, 5, 13));
  EXPECT_FALSE(Enabled(lateRule));

  // The store's clock reads the local time of the zone, as the wall clock does.
  const char* const old = getenv("TZ");
  // The text is copied before setenv, which may invalidate what old points to. From then on old
  // only tells whether TZ was set at all.
  const std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // Turns a point in UTC into the local wall time the store's clock should show. localtime_r
  // counts years from 1900 and months from 0, hence the two additions.
  const auto localAt = [](time_t UTC) {
    tm t{};
    localtime_r(&UTC, &t);
    return At(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  };
  // UTC tells apart instants that local time cannot. In March one second leads from 01:59:59 to
  // 03:00, so the rule for hour 2 is not switched on. In October two instants 3600 seconds apart
  // both read 02:30, and the rule is on at both.
  struct TStep {
    const char* Name;
    time_t UTC;
    bool Two, Three;
  } steps[] = {
      {"31 March 2024, 01:59:59 winter time", 1711846799, false, false},
      {"31 March 2024, 03:00 summer time, a second later", 1711846800, false, true},
      {"27 October 2024, 02:30 summer time", 1729989000, true, false},
      {"27 October 2024, 02:30 winter time, an hour later", 1729992600, true, false},
      {"27 October 2024, 03:00 winter time", 1729994400, false, true},
  };
  for (const TStep& s : steps) {
    RunAt(localAt(s.UTC));
    EXPECT_EQ(Enabled(twoRule), s.Two) << s.Name << " " << DateTimeToText(FNow);
    EXPECT_EQ(Enabled(threeRule), s.Three) << s.Name << " " << DateTimeToText(FNow);
  }
  // The zone is put back for later tests in the same process, or removed if there was none.
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST_F(ScheduleEvaluationTest, AFlippedRuleTakesEffectOnTheNextFrame) {
  const uint32_t work = AddSchedule("work", "000000000111111110000000");
  auto blocked = ruletest::AnyRule(0);
  blocked->Name = "blocked in working hours";
  blocked->Scheduled = true;
  blocked->ScheduleID = work;
  blocked->RateValue.SetBlocked();
  // Added before the others, so it has index 0 and wins while it is enabled. When it is off, the
  // first unscheduled rule at index 1 matches.
  FStore.AddRule(std::move(blocked), 0);
  for (int i = 0; i < 6; ++i) AddRule("any " + std::to_string(i), std::nullopt);  // the rule cache is in use
  const TFrameInfo f = ruletest::IPFrame(kDirReceive, "10.0.0.5", "192.168.1.10");
  const PACKET_RECORD frame{};
  // Returns the index of the matching rule. The frame is the same for each call, so a different
  // result can come only from the rules' flags.
  const auto find = [&] {
    // As a capture thread: the database lock first (a new stream gets its row), then the rules.
    TSQLiteLock db(FStore.DB());
    std::lock_guard lock(FStore.Rules());
    TCoreRuleStreamItem* stream = nullptr;
    return FStore.Rules().FindRule(f, frame, stream);
  };
  RunAt(At(2024, 5, 6, 8, 30));
  EXPECT_EQ(find(), 1);
  // The repeated lookup is one the rule cache can answer. The job at 09:00 must make such a
  // remembered match invalid, or the blocked rule would be passed over for this frame.
  EXPECT_EQ(find(), 1);
  RunAt(At(2024, 5, 6, 9, 0));
  EXPECT_EQ(find(), 0);
  RunAt(At(2024, 5, 6, 17, 0));
  EXPECT_EQ(find(), 1);
}

TEST_F(ScheduleEvaluationTest, EditsAndNewRulesFollowTheirScheduleAtOnce) {
  const uint32_t work = AddSchedule("work", "000000000111111110000000");
  // Only the clock is set and no job is run, so the changes seen next come from the store's own
  // evaluation after an add or an edit.
  FNow = At(2024, 5, 6, 8, 0);
  const uint32_t id = AddRule("office", work);
  EXPECT_FALSE(Enabled(id)) << "a new scheduled rule is switched when it is added";
  // The edit asks for an enabled rule at 08:00, an hour before the schedule begins. The table
  // keeps the 1 that was asked for, while the evaluation after the edit switches the rule off in
  // memory.
  FStore.EditRule(id, [](TCoreRuleItem& Copy, const TCoreRuleItem&) { Copy.Enabled = true; });
  EXPECT_FALSE(Enabled(id)) << "an edit is followed by the evaluation";
  EXPECT_EQ(StoredEnabled(id), "1");
  FNow = At(2024, 5, 6, 9, 30);
  // Moving the clock does not switch a rule by itself, so the schedules are applied explicitly at
  // 09:30.
  FStore.ApplySchedules();
  EXPECT_TRUE(Enabled(id));
}

TEST_F(ScheduleEvaluationTest, ARuleNamingAMissingScheduleIsOffAndReportedOnce) {
  const uint32_t always = AddSchedule("always", std::string(24, '1'), std::string(24, '1'));
  const uint32_t broken = AddRule("broken", always);
  // Comes after the broken rule in the list, so it would not be switched correctly if the failure
  // ended the run.
  const uint32_t after = AddRule("after it", always);
  {
    // Only a rule changed in memory can name a schedule that does not exist: the table refuses it.
    std::lock_guard lock(FStore.Rules());
    FStore.Rules().FindByID(broken).ScheduleID = 999;
  }
  RunAt(At(2024, 5, 6, 10, 0));
  // The second run meets the same missing schedule 30 seconds later and must not log it again,
  // which is why one entry is expected below.
  RunAt(At(2024, 5, 6, 10, 0, 30));
  EXPECT_FALSE(Enabled(broken));
  EXPECT_TRUE(Enabled(after)) << "the rules after it are evaluated all the same";
  TCoreLogList log;
  // The log is read through a mask with one bit per severity, here with the bit for errors alone,
  // so other messages do not affect the count.
  FStore.Logger().ReadLog(log, 1u << static_cast<int>(TLogItemSeverity::isError));
  ASSERT_EQ(log.Count(), 1);
  EXPECT_EQ(log[0].Msg, "Rule \"broken\": schedule 999: Object for this action was not found");
}

}  // namespace
}  // namespace qs

/*
 * Tests how byte counts travel from streams in memory to the database and back. Count adds bytes
 * to a stream's pending counters; a flush files them in HOUR_USAGE and DAY_USAGE under the hour
 * and day of the clock Now, then clears them. The tests set Now by hand, so the order of Count,
 * the change of Now and the flush decides what a test proves. Later tests reload the streams with
 * their totals, query the stored usage by rule, stream and day, and reset it.
 */
#include "core/store/Core.Usage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/store/UsageTestKit.h"

namespace qs {
namespace {

using test::TRows;

class UsageTest : public ::testing::Test, public test::TUsageKit {
 protected:
  TRows Hours() { return DB.Rows("SELECT STREAM_ID, DAY, HOUR, RECV_BYTES, SEND_BYTES FROM HOUR_USAGE ORDER BY DAY, HOUR, STREAM_ID"); }
  TRows Days() { return DB.Rows("SELECT STREAM_ID, DAY, RECV_BYTES, SEND_BYTES FROM DAY_USAGE ORDER BY DAY, STREAM_ID"); }
};

TEST_F(UsageTest, NewStreamGetsRowAndID) {
  TCoreRuleItem& rule = AddRule("r");
  TCoreRuleStreamItem& s = AddStream(rule, "10.0.0.1");
  EXPECT_NE(s.ID, 0u);
  EXPECT_EQ(DB.Rows("SELECT ID, RULE_ID, ADDR_TYPE, ADDR_VALUE FROM STREAM"),
            (TRows{{std::to_string(s.ID), std::to_string(rule.ID), "0", "10.0.0.1"}}));
}

// Each step counts bytes at one moment and flushes at another; the tables after the step.
TEST_F(UsageTest, FlushByLocalHourAndDay) {
  TCoreRuleItem& rule = AddRule("r");
  TCoreRuleStreamItem& s = AddStream(rule, "10.0.0.1");
  const std::string id = std::to_string(s.ID);
  // The expected tables are cumulative, because the steps run against one database: the day's 1501
  // is 1000 + 500 + 1, and its 72 is 0 + 70 + 2. A step can't be moved or removed without changing
  // those after it.
  struct Step {
    TDateTime FlushAt;
    uint32_t Recv, Send;
    TRows Hours, Days;
  } steps[] = {
      {EncodeDateTime(2024, 5, 10, 10, 15, 0), 1000, 0,
       {{id, "2024-05-10", "10", "1000", "0"}}, {{id, "2024-05-10", "1000", "0"}}},
      // Same hour: the same row grows.
      {EncodeDateTime(2024, 5, 10, 10, 59, 40), 500, 70,
       {{id, "2024-05-10", "10", "1500", "70"}}, {{id, "2024-05-10", "1500", "70"}}},
      // Counted at 10:59:50, flushed at 11:00:10: hour 11.
      {EncodeDateTime(2024, 5, 10, 11, 0, 10), 1, 2,
       {{id, "2024-05-10", "10", "1500", "70"}, {id, "2024-05-10", "11", "1", "2"}},
       {{id, "2024-05-10", "1501", "72"}}},
      // Nothing pending: nothing written.
      {EncodeDateTime(2024, 5, 10, 12, 0, 0), 0, 0,
       {{id, "2024-05-10", "10", "1500", "70"}, {id, "2024-05-10", "11", "1", "2"}},
       {{id, "2024-05-10", "1501", "72"}}},
      // Counted before midnight, flushed after: the new day.
      {EncodeDateTime(2024, 5, 11, 0, 0, 5), 9, 0,
       {{id, "2024-05-10", "10", "1500", "70"}, {id, "2024-05-10", "11", "1", "2"}, {id, "2024-05-11", "0", "9", "0"}},
       {{id, "2024-05-10", "1501", "72"}, {id, "2024-05-11", "9", "0"}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(DateTimeToISO(step.FlushAt));
    // Counting comes before the clock moves, so the bytes are counted at the earlier time and
    // filed under FlushAt. With these lines swapped, the hour and midnight steps would prove
    // nothing.
    Count(s, step.Recv, step.Send);
    Now = step.FlushAt;
    Usage->FlushUsage();
    EXPECT_EQ(Hours(), step.Hours);
    EXPECT_EQ(Days(), step.Days);
    EXPECT_EQ(s.PendingRecvBytes, 0u);
    EXPECT_EQ(s.PendingSendBytes, 0u);
  }
}

TEST_F(UsageTest, FailedFlushKeepsCountersForTheNextOne) {
  TCoreRuleItem& rule = AddRule("r");
  TCoreRuleStreamItem& a = AddStream(rule, "10.0.0.1");
  TCoreRuleStreamItem& b = AddStream(rule, "10.0.0.2");
  // This first flush gives a its row for the current hour. Now is not moved afterwards, so a's
  // next count updates that row, while b still has none and needs an insert.
  Count(a, 100, 10);
  Usage->FlushUsage();
  Count(a, 5, 0);  // goes through the update
  Count(b, 7, 0);  // needs an insert, which fails
  // The trigger aborts inserts into HOUR_USAGE and leaves updates alone, so the flush can do part
  // of its work before it fails.
  DB.Exec("CREATE TRIGGER FAIL_INSERT BEFORE INSERT ON HOUR_USAGE BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
  EXPECT_THROW(Usage->FlushUsage(), ESQLiteException);
  // Both counters survive, a's too, although its own update is allowed. Clearing them before the
  // whole flush is committed would lose the bytes.
  EXPECT_EQ(a.PendingRecvBytes, 5u);
  EXPECT_EQ(b.PendingRecvBytes, 7u);
  // Still 100: nothing of the failed flush may stay in the table, or the retry would add a's 5
  // bytes a second time.
  EXPECT_EQ(DB.Value("SELECT SUM(RECV_BYTES) FROM DAY_USAGE"), "100");
  DB.Exec("DROP TRIGGER FAIL_INSERT");
  Usage->FlushUsage();
  EXPECT_EQ(DB.Value("SELECT SUM(RECV_BYTES) FROM DAY_USAGE"), "112");
  EXPECT_EQ(a.PendingRecvBytes + b.PendingRecvBytes, 0u);
  // Every flush is timed, the failed one too, and the failure is counted.
  EXPECT_EQ(Usage->FlushDurations().Snapshot().Count, 3u);
  EXPECT_EQ(Usage->FlushFailures(), 1u);
}

// A database that stops taking writes (SQLite answers "attempt to write a readonly database",
// as for a file or a file system that became read-only): the fault is reported once, the counts
// stay in memory and grow, nothing is raised, and the first flush that can write again stores
// all of them and reports the recovery.
TEST_F(UsageTest, AReadOnlyDatabaseIsReportedOnceAndTheHeldUsageIsWrittenWhenItTakesWritesAgain) {
  std::vector<std::string> reports;
  Usage->StorageFault().OnReport = [&](TLogItemSeverity, const std::string& Text) { reports.push_back(Text); };
  TCoreRuleItem& rule = AddRule("r");
  TCoreRuleStreamItem& s = AddStream(rule, "10.0.0.1");
  Count(s, 100, 10);
  ASSERT_TRUE(Usage->TryFlushUsage());
  {
    // query_only belongs to one connection, so it is set on the one the flush writes through; the
    // lock keeps other users of that connection out meanwhile.
    TSQLiteLock lock(DB.DB());
    DB.DB().ExecSQL("PRAGMA query_only = ON");
  }
  // Several failures in a row show that the first alone is reported and that the counts add up: 3
  // x 50 = 150 received and 3 x 5 = 15 sent.
  for (int i = 0; i < 3; ++i) {
    Count(s, 50, 5);
    EXPECT_FALSE(Usage->TryFlushUsage());
  }
  ASSERT_EQ(reports.size(), 1u) << ::testing::PrintToString(reports);
  EXPECT_NE(reports[0].find("Usage cannot be written to the database"), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find("readonly"), std::string::npos) << reports[0];
  EXPECT_TRUE(Usage->StorageFault().Active());
  EXPECT_EQ(Errors, "") << "a storage fault is reported by the fault alone";
  EXPECT_EQ(s.PendingRecvBytes, 150u);
  EXPECT_EQ(s.PendingSendBytes, 15u);
  EXPECT_EQ(DB.Value("SELECT SUM(RECV_BYTES) FROM DAY_USAGE"), "100");
  {
    TSQLiteLock lock(DB.DB());
    DB.DB().ExecSQL("PRAGMA query_only = OFF");
  }
  ASSERT_TRUE(Usage->TryFlushUsage());
  EXPECT_EQ(DB.Value("SELECT SUM(RECV_BYTES) FROM DAY_USAGE"), "250");
  EXPECT_EQ(DB.Value("SELECT SUM(SEND_BYTES) FROM HOUR_USAGE"), "25");
  EXPECT_FALSE(Usage->StorageFault().Active());
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], "Usage is written to the database again, after 3 failed attempts");
}

TEST_F(UsageTest, StreamWithoutRowIsStoredFirstOrLeftOut) {
  TCoreRuleItem& rule = AddRule("r");
  TCoreRuleStreamItem& good = AddStream(rule, "10.0.0.1");
  // Rows that could not be stored when the streams were created.
  TCoreRuleStreamItem& late = rule.Streams.Add(std::make_unique<TCoreRuleStreamItem>(rule, TIPAddr("10.0.0.2")));
  // Same rule and address as good, so the database refuses its row with a UNIQUE error. Adding to
  // Streams directly leaves the ID at 0, for the flush to deal with.
  TCoreRuleStreamItem& clash = rule.Streams.Add(std::make_unique<TCoreRuleStreamItem>(rule, TIPAddr("10.0.0.1")));
  Count(good, 10, 0);
  Count(late, 20, 0);
  Count(clash, 30, 0);
  // The flush does not raise for clash: it stores the rows it can, reports the refused one through
  // Errors and still writes the usage of good and late.
  Usage->FlushUsage();
  EXPECT_NE(late.ID, 0u);
  EXPECT_EQ(clash.ID, 0u);
  EXPECT_NE(Errors.find("UNIQUE"), std::string::npos) << Errors;
  // The day is the kit's starting date, since this test does not set Now. clash has no ID that a
  // usage row could refer to.
  EXPECT_EQ(Days(), (TRows{{std::to_string(good.ID), "2024-05-10", "10", "0"},
                           {std::to_string(late.ID), "2024-05-10", "20", "0"}}));
  EXPECT_EQ(clash.PendingRecvBytes, 30u);  // kept for when its row can be stored
}

TEST_F(UsageTest, MinuteSlotsOfQuotaStreamsShiftOncePerFlush) {
  TCoreRuleItem& plain = AddRule("plain");
  TCoreRuleItem& quota = AddRule("quota");
  quota.RateType = TRuleRateType::rtQuota;  // in memory only: no quota row is needed here
  TCoreRuleStreamItem& p = AddStream(plain, "10.0.0.1");
  TCoreRuleStreamItem& q = AddStream(quota, "10.0.0.1");
  Now = EncodeDateTime(2024, 5, 10, 10, 15, 0);
  Count(p, 100, 0);
  Count(q, 100, 40);
  Usage->FlushUsage();
  // Still minute 15, so the second flush adds to slot 0, 100 + 1 = 101, instead of shifting.
  Now = EncodeDateTime(2024, 5, 10, 10, 15, 30);
  Count(q, 1, 0);
  Usage->FlushUsage();
  EXPECT_EQ(q.Minute, 15);
  EXPECT_EQ(q.MinuteRecvBytes[0], 101u);
  EXPECT_EQ(q.MinuteSendBytes[0], 40u);
  // Three quiet minutes: one shift, not three.
  Now = EncodeDateTime(2024, 5, 10, 10, 18, 0);
  Usage->FlushUsage();
  // Minute takes the clock's value at once. After this jump from 15 to 18 the old bytes sit in
  // slot 1, so a slot's index counts shifts and not elapsed minutes.
  EXPECT_EQ(q.Minute, 18);
  EXPECT_EQ(q.MinuteRecvBytes[0], 0u);
  EXPECT_EQ(q.MinuteRecvBytes[1], 101u);
  EXPECT_EQ(p.MinuteRecvBytes[0], 0u);  // not a quota rule: no history
}

TEST_F(UsageTest, LoadRecreatesStreamsWithTotals) {
  TCoreRuleItem& r1 = AddRule("r1");
  TCoreRuleItem& r2 = AddRule("r2");
  TCoreRuleStreamItem& a = AddStream(r1, "10.0.0.1");
  AddStream(r2, "fe80::1");
  // The IDs are copied because the rules are looked up afresh after Load; the references above
  // belong to the time before it.
  const uint32_t aID = a.ID, r1ID = r1.ID, r2ID = r2.ID;
  Count(a, 100, 1);
  Now = EncodeDateTime(2024, 5, 9, 8, 0, 0);
  Usage->FlushUsage();
  Count(a, 50, 2);
  Now = EncodeDateTime(2024, 5, 10, 8, 0, 0);
  Usage->FlushUsage();

  Load();
  // The streams have to exist before LoadTotals, which fills in their byte totals and dates.
  Usage->LoadStreams();
  Usage->LoadTotals();
  TCoreRuleItem& l1 = Rules->FindByID(r1ID);
  TCoreRuleItem& l2 = Rules->FindByID(r2ID);
  ASSERT_EQ(l1.Streams.Count(), 1);
  ASSERT_EQ(l2.Streams.Count(), 1);
  const TCoreRuleStreamItem& la = *l1.Streams.ValueAt(0);
  EXPECT_EQ(la.ID, aID);
  EXPECT_TRUE(la.HasAddress(TIPAddr("10.0.0.1")));
  EXPECT_EQ(la.RecvBytes, 150u);
  EXPECT_EQ(la.SendBytes, 3u);
  // SinceDate and LastActive are the first and last day with stored usage, without the 08:00 of
  // the flush.
  EXPECT_EQ(la.SinceDate, EncodeDate(2024, 5, 9));
  EXPECT_EQ(la.LastActive, EncodeDate(2024, 5, 10));
  const TCoreRuleStreamItem& lb = *l2.Streams.ValueAt(0);
  EXPECT_TRUE(lb.HasAddress(TIPAddr("fe80::1")));
  EXPECT_EQ(lb.RecvBytes, 0u);
  EXPECT_EQ(lb.SinceDate, 0);
  // The loaded stream is found again by the packet path's lookup.
  EXPECT_EQ(l1.Streams.Find(TIPAddr("10.0.0.1")), &la);
}

// Two days of usage for three streams, with values chosen so that a sum names its parts: on 9 May
// A, B and C receive 1, 2 and 4 bytes, so 3 can only be A + B, and 7 is all three. B has none on
// 10 May, and C has A's address under another rule.
class UsageQueryTest : public UsageTest {
 protected:
  void SetUp() override {
    TCoreRuleItem& r1 = AddRule("r1");
    TCoreRuleItem& r2 = AddRule("r2");
    R1 = r1.ID;
    TCoreRuleStreamItem& a = AddStream(r1, "10.0.0.1");
    TCoreRuleStreamItem& b = AddStream(r1, "10.0.0.2");
    TCoreRuleStreamItem& c = AddStream(r2, "10.0.0.1");
    A = a.ID, B = b.ID, C = c.ID;
    Now = EncodeDateTime(2024, 5, 9, 12, 0, 0);
    Count(a, 1, 10);
    Count(b, 2, 20);
    Count(c, 4, 40);
    Usage->FlushUsage();
    Now = EncodeDateTime(2024, 5, 10, 12, 0, 0);
    Count(a, 100, 1000);
    Count(c, 400, 4000);
    Usage->FlushUsage();
  }
  uint32_t R1 = 0, A = 0, B = 0, C = 0;
};

TEST_F(UsageQueryTest, GroupedAndUngrouped) {
  const TDateTime d9 = EncodeDate(2024, 5, 9), d10 = EncodeDate(2024, 5, 10);
  // 0 as Rule or Stream means no restriction; Limit decides whether Day counts. The restrictions
  // combine, so C asked for under R1, which is not its rule, gives nothing.
  struct Case {
    const char* Name;
    uint32_t Rule, Stream;
    bool Limit;
    TDateTime Day;
    std::vector<std::string> Grouped;    // "day recv send", by day
    std::vector<std::string> Ungrouped;  // "stream day recv send", sorted
  };
  auto s = [](uint32_t id, const char* rest) { return std::to_string(id) + " " + rest; };
  const Case cases[] = {
      {"all", 0, 0, false, 0, {"2024-05-09 7 70", "2024-05-10 500 5000"},
       {s(A, "2024-05-09 1 10"), s(A, "2024-05-10 100 1000"), s(B, "2024-05-09 2 20"), s(C, "2024-05-09 4 40"),
        s(C, "2024-05-10 400 4000")}},
      {"rule", R1, 0, false, 0, {"2024-05-09 3 30", "2024-05-10 100 1000"},
       {s(A, "2024-05-09 1 10"), s(A, "2024-05-10 100 1000"), s(B, "2024-05-09 2 20")}},
      {"rule and day", R1, 0, true, d9, {"2024-05-09 3 30"}, {s(A, "2024-05-09 1 10"), s(B, "2024-05-09 2 20")}},
      {"day", 0, 0, true, d10, {"2024-05-10 500 5000"}, {s(A, "2024-05-10 100 1000"), s(C, "2024-05-10 400 4000")}},
      {"stream", 0, C, false, 0, {"2024-05-09 4 40", "2024-05-10 400 4000"},
       {s(C, "2024-05-09 4 40"), s(C, "2024-05-10 400 4000")}},
      {"rule, stream and day", R1, B, true, d9, {"2024-05-09 2 20"}, {s(B, "2024-05-09 2 20")}},
      {"stream of another rule", R1, C, false, 0, {}, {}},
      {"day without usage", 0, 0, true, EncodeDate(2024, 5, 11), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TCoreUsageGroupedList grouped;
    grouped.Load(DB.DB(), c.Rule, c.Stream, c.Limit, c.Day);
    std::vector<std::string> g;
    for (const auto& i : grouped)
      g.push_back(DateToISO(i.Day) + " " + std::to_string(i.RecvBytes) + " " + std::to_string(i.SendBytes));
    std::sort(g.begin(), g.end());
    EXPECT_EQ(g, c.Grouped);
    TCoreUsageUngroupedList ungrouped;
    ungrouped.Load(DB.DB(), c.Rule, c.Stream, c.Limit, c.Day);
    std::vector<std::string> u;
    for (const auto& i : ungrouped)
      u.push_back(std::to_string(i.StreamID) + " " + DateToISO(i.Day) + " " + std::to_string(i.RecvBytes) + " " +
                  std::to_string(i.SendBytes));
    // The lines are sorted as text, which puts the streams in the order A, B, C of the expected
    // lists as long as their IDs have the same number of digits.
    std::sort(u.begin(), u.end());
    EXPECT_EQ(u, c.Ungrouped);
  }
}

TEST_F(UsageQueryTest, ResetRuleRemovesItsStreamsAndUsage) {
  Usage->ResetRuleUsage(R1);
  EXPECT_EQ(Rules->FindByID(R1).Streams.Count(), 0);
  // C's row alone is left. Its address is the same as A's, so the reset must go by rule and not by
  // address.
  EXPECT_EQ(DB.Value("SELECT GROUP_CONCAT(ID) FROM STREAM"), std::to_string(C));
  EXPECT_EQ(DB.Value("SELECT COUNT(*) FROM HOUR_USAGE WHERE STREAM_ID <> " + std::to_string(C)), "0");
  EXPECT_EQ(DB.Value("SELECT COUNT(*) FROM DAY_USAGE WHERE STREAM_ID <> " + std::to_string(C)), "0");
  // The next frame of the address makes a new stream with a new ID.
  TCoreRuleStreamItem& again = AddStream(Rules->FindByID(R1), "10.0.0.1");
  // Greater than C means that the removed IDs of A and B are not handed out again.
  EXPECT_GT(again.ID, C);
  EXPECT_THROW(Usage->ResetRuleUsage(9999), ESoftException);
  // 0 stands for all rules, while an unknown ID such as 9999 raises.
  Usage->ResetRuleUsage(0);
  EXPECT_EQ(DB.Value("SELECT COUNT(*) FROM STREAM"), "0");
  for (const TCoreRuleItem& r : *Rules) EXPECT_EQ(r.Streams.Count(), 0);
}

TEST_F(UsageQueryTest, ResetStreamRemovesOnlyThatStream) {
  Usage->ResetStreamUsage(B);
  EXPECT_EQ(Rules->FindByID(R1).Streams.Count(), 1);
  EXPECT_EQ(DB.Value("SELECT GROUP_CONCAT(ID) FROM (SELECT ID FROM STREAM ORDER BY ID)"),
            std::to_string(A) + "," + std::to_string(C));
  EXPECT_EQ(DB.Value("SELECT COUNT(*) FROM DAY_USAGE WHERE STREAM_ID = " + std::to_string(B)), "0");
  // The ID went with the first reset, so a second one raises; 0 again means all streams.
  EXPECT_THROW(Usage->ResetStreamUsage(B), ESoftException);
  Usage->ResetStreamUsage(0);
  EXPECT_EQ(DB.Value("SELECT COUNT(*) FROM HOUR_USAGE"), "0");
}

}  // namespace
}  // namespace qs

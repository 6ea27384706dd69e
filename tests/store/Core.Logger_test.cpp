#include "core/store/Core.Logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "common/Common.DateUtil.h"
#include "core/base/Core.Log.h"
#include "core/base/Core.Timer.h"
#include "core/store/Core.DB.h"
#include "tests/support/Support.Clock.h"
#include "tests/store/StoreTestUtil.h"

namespace qs {
namespace {

using test::TManualTickClock;

using test::TRawDB;
using test::TRows;
using test::TTempDir;

class CoreLoggerTest : public ::testing::Test {
 protected:
  CoreLoggerTest() : DB(Dir.Path().string()), Raw(CoreDBFileName(Dir.Path().string())) {}

  // ID, text and type of every stored row, by ID.
  TRows Rows() { return Raw.Query("SELECT ID, MESSAGE_TEXT, MESSAGE_TYPE FROM EVENT ORDER BY ID"); }

  TTempDir Dir;
  TCoreDB DB;
  TRawDB Raw;
};

TEST_F(CoreLoggerTest, EntriesWaitInTheQueueUntilFlushWritesThemInOrder) {
  TCoreLogger logger(&DB);
  logger.LogInfo("started");
  logger.LogWarningFmt("port %d in use", 8701);
  logger.LogErrorFmt("%s failed", "mail");
  EXPECT_EQ(Raw.Value("SELECT COUNT(*) FROM EVENT"), "0");
  EXPECT_EQ(logger.QueuedCount(), 3u);

  logger.Flush();
  EXPECT_EQ(logger.QueuedCount(), 0u);
  const TRows rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][1], "started");
  EXPECT_EQ(rows[0][2], "2");
  EXPECT_EQ(rows[1][1], "port 8701 in use");
  EXPECT_EQ(rows[1][2], "1");
  EXPECT_EQ(rows[2][1], "mail failed");
  EXPECT_EQ(rows[2][2], "0");

  // The time is the moment of queueing, in the database's date-time text form.
  const std::string stamp = Raw.Value("SELECT MESSAGE_TIME FROM EVENT WHERE ID = " + rows[0][0]);
  ASSERT_EQ(stamp.size(), 19u) << stamp;
  EXPECT_EQ(stamp.substr(0, 10), DateToISO(Today()));
}

TEST_F(CoreLoggerTest, EntriesOfManyThreadsAreStoredByOneFlushWithConsecutiveIDsInQueueOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  TCoreLogger logger(&DB);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) logger.LogInfo(Format("t%d %d", t, i));
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  logger.Flush();

  const TRows rows = Rows();
  ASSERT_EQ(rows.size(), static_cast<size_t>(kThreads * kPerThread));
  std::map<int, int> next;  // thread -> next number expected from it
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(std::stoll(rows[i][0]), std::stoll(rows[0][0]) + static_cast<long long>(i)) << "row " << i;
    int t = -1, n = -1;
    ASSERT_EQ(std::sscanf(rows[i][1].c_str(), "t%d %d", &t, &n), 2) << rows[i][1];
    EXPECT_EQ(n, next[t]) << "thread " << t << " out of order at row " << i;
    next[t] = n + 1;
  }
}

TEST_F(CoreLoggerTest, FlushWhileOtherThreadsKeepLoggingLosesNothing) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  TCoreLogger logger(&DB);
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) logger.LogWarning(Format("t%d %d", t, i));
      --running;
    });
  }
  while (running.load() > 0) logger.Flush();
  for (auto& th : threads) th.join();
  logger.Flush();
  EXPECT_EQ(Raw.Value("SELECT COUNT(*) FROM EVENT"), std::to_string(kThreads * kPerThread));
}

TEST_F(CoreLoggerTest, ReadLogFiltersBySeverityBits) {
  TCoreLogger logger(&DB);
  logger.SetEndProcessHook([] {});
  logger.LogError("e");
  logger.LogWarning("w");
  logger.LogInfo("i");
  logger.LogCritical("c");

  struct TCase {
    uint32_t Mask;
    std::vector<std::string> Texts;
  };
  const TCase cases[] = {
      {0, {"e", "w", "i", "c", kServiceRestartText}},
      {5, {"e", "i", "c", kServiceRestartText}},  // critical rows are stored as errors
      {2, {"w"}},
      {8, {}},
      {0x100, {}},  // no type above 7 exists
      {0x102, {"w"}},
  };
  for (const TCase& c : cases) {
    TCoreLogList list;
    logger.ReadLog(list, c.Mask);
    std::vector<std::string> texts;
    uint32_t lastID = 0;
    for (int i = 0; i < list.Count(); ++i) {
      texts.push_back(list[i].Msg);
      EXPECT_GT(list[i].ID, lastID) << "mask " << c.Mask;
      lastID = list[i].ID;
    }
    EXPECT_EQ(texts, c.Texts) << "mask " << c.Mask;
  }

  TCoreLogList list;
  logger.ReadLog(list, 2);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list[0].Severity, TLogItemSeverity::isWarning);
  EXPECT_EQ(DateOf(list[0].TimeStamp), Today());
}

TEST_F(CoreLoggerTest, ClearLogEmptiesTheTable) {
  TCoreLogger logger(&DB);
  logger.LogInfo("a");
  logger.LogInfo("b");
  logger.Flush();
  logger.ClearLog();
  TCoreLogList list;
  logger.ReadLog(list, 0);
  EXPECT_EQ(list.Count(), 0);
}

TEST_F(CoreLoggerTest, CriticalEntryIsStoredBeforeTheProcessEnds) {
  TCoreLogger logger(&DB);
  int ended = 0;
  TRows seenAtEnd;
  logger.SetEndProcessHook([&] {
    ++ended;
    seenAtEnd = Rows();  // what another process would find in the file at that moment
  });
  logger.LogInfo("before");
  logger.LogCritical("TCoreCaptureThread adapter gone");
  logger.LogInfo("after");
  logger.Flush();

  ASSERT_EQ(ended, 1);
  ASSERT_EQ(seenAtEnd.size(), 4u);
  EXPECT_EQ(seenAtEnd[1][1], "TCoreCaptureThread adapter gone");
  EXPECT_EQ(seenAtEnd[1][2], "0");
  EXPECT_EQ(seenAtEnd[2][1], kServiceRestartText);
  EXPECT_EQ(seenAtEnd[2][2], "0");
  EXPECT_EQ(seenAtEnd[3][1], "after");

  // A flush without a critical entry does not end the process.
  logger.LogInfo("more");
  logger.Flush();
  EXPECT_EQ(ended, 1);
}

TEST_F(CoreLoggerTest, EntriesQueuedBeforeTheDatabaseAreStoredOnceItIsSet) {
  TCoreLogger logger;
  logger.LogError("Custom command port value is invalid");
  logger.Flush();  // no database yet: keeps the entry
  EXPECT_EQ(logger.QueuedCount(), 1u);
  EXPECT_THROW(logger.ClearLog(), ESQLiteException);

  logger.SetDatabase(&DB);
  logger.Flush();
  const TRows rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "Custom command port value is invalid");
}

TEST_F(CoreLoggerTest, FailingInsertDropsThatEntryAndKeepsTheRestForTheNextFlush) {
  Raw.Exec(
      "CREATE TRIGGER REFUSE BEFORE INSERT ON EVENT WHEN NEW.MESSAGE_TEXT = 'poison' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  TCoreLogger logger(&DB);
  logger.LogInfo("first");
  logger.LogInfo("poison");
  logger.LogInfo("third");
  EXPECT_THROW(logger.Flush(), ESQLiteException);
  EXPECT_EQ(logger.QueuedCount(), 1u);
  logger.Flush();
  const TRows rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1], "first");
  EXPECT_EQ(rows[1][1], "third");
}

TEST_F(CoreLoggerTest, EmptyTextIsStoredAsEmptyNotRefused) {
  TCoreLogger logger(&DB);
  logger.LogError("");
  logger.LogInfo("next");
  ASSERT_NO_THROW(logger.Flush());
  const TRows rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1], "");
  // The database's own setting is back in force afterwards.
  EXPECT_TRUE(DB.NullEmptyStrings());
}

TEST_F(CoreLoggerTest, DestructionFlushes) {
  {
    TCoreLogger logger(&DB);
    logger.LogInfo("Quelstream stopped");
  }
  EXPECT_EQ(Raw.Value("SELECT MESSAGE_TEXT FROM EVENT"), "Quelstream stopped");
}

TEST_F(CoreLoggerTest, HooksRouteWorkerAndEngineReportsIntoTheLog) {
  {
    TCoreLogger logger(&DB);
    logger.SetEndProcessHook([] {});
    logger.InstallHooks();
    ReportCritical("TCoreDequeueThread boom");
    CoreLog(TLogItemSeverity::isWarning, "engine warning");
    logger.Callback(TLogItemSeverity::isInfo)("link eth1 up");
    logger.Flush();
  }
  // Once the logger is gone the hooks are back at their defaults and reach nothing here.
  CoreLog(TLogItemSeverity::isInfo, "after the logger");
  const TRows rows = Rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0][1], "TCoreDequeueThread boom");
  EXPECT_EQ(rows[1][1], kServiceRestartText);
  EXPECT_EQ(rows[2][1], "engine warning");
  EXPECT_EQ(rows[2][2], "1");
  EXPECT_EQ(rows[3][1], "link eth1 up");
}

TEST_F(CoreLoggerTest, TimerJobWritesEverySecond) {
  TCoreLogger logger(&DB);
  auto clock = std::make_unique<TManualTickClock>();
  TManualTickClock& ticks = *clock;
  TCoreTimer timer(std::move(clock));
  logger.AttachTimer(timer);
  logger.LogInfo("tick one");
  ticks.Advance(1);
  EXPECT_EQ(Raw.Value("SELECT COUNT(*) FROM EVENT"), "1");
  logger.LogInfo("tick two");
  ticks.Advance(1);
  EXPECT_EQ(Raw.Value("SELECT COUNT(*) FROM EVENT"), "2");

  logger.DetachTimer(timer);
  EXPECT_EQ(timer.JobCount(), 0u);
  timer.Stop();
}

}  // namespace
}  // namespace qs

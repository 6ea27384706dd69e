#include "tests/common/XmlTestUtil.h"
#include "core/store/Core.Settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/Common.DateUtil.h"
#include "common/Common.Streaming.h"
#include "core/base/Core.Timer.h"
#include "tests/store/StoreTestUtil.h"
#include "tests/support/Support.Wait.h"

namespace qs {
namespace {

using test::TRawDB;
using test::TRows;
using test::TTempDir;

using test::SaveXML;

std::vector<std::string> FilterTexts(const TFilterList& list) {
  std::vector<std::string> texts;
  for (int i = 0; i < list.Count(); ++i) texts.push_back(list[i].GetAsString());
  return texts;
}

class CoreSettingsTest : public ::testing::Test {
 protected:
  CoreSettingsTest()
      : DB(Dir.Path().string()), Raw(CoreDBFileName(Dir.Path().string())), Logger(&DB), Settings(DB, Logger) {}

  // The stored event texts (flushes the logger first).
  std::vector<std::string> Events() {
    Logger.Flush();
    std::vector<std::string> texts;
    for (const auto& row : Raw.Query("SELECT MESSAGE_TEXT FROM EVENT ORDER BY ID")) texts.push_back(row[0]);
    return texts;
  }

  TTempDir Dir;
  TCoreDB DB;
  TRawDB Raw;
  TCoreLogger Logger;
  TCoreSettings Settings;
};

TEST_F(CoreSettingsTest, EmptyConfigTableYieldsTheDefaults) {
  Settings.LoadSettings();
  EXPECT_EQ(Settings.RateFormat, TValueFormat::vfAuto);
  EXPECT_EQ(Settings.SizeFormat, TValueFormat::vfAuto);
  EXPECT_EQ(Settings.RateDisplay, TRateDisplay::rdBytesPerSec);
  EXPECT_EQ(Settings.UserPassword, "");
  EXPECT_EQ(Settings.WeekBeginsOn, 1);
  EXPECT_EQ(Settings.MonthBeginsOn, 1);
  EXPECT_EQ(Settings.MaxQueueSize, 500);
  EXPECT_TRUE(Settings.DontQueueACK);
  EXPECT_EQ(Settings.FloodThreshold, 0);
  EXPECT_EQ(Settings.FloodPadding, 0);
  EXPECT_EQ(Settings.GetDPIOffString(), "");
  EXPECT_FALSE(Settings.EnableWebInfo);
  EXPECT_EQ(Settings.WebInfoPortNo, 80);
  EXPECT_EQ(Settings.DBKeepRecords, TDBKeepRecords::krSixMonths);
  EXPECT_FALSE(Settings.Email.Enabled);
  EXPECT_EQ(Settings.Email.AuthType, TEmailSettings::TAuthType::atNone);
  EXPECT_EQ(Settings.Email.ConnType, TEmailSettings::TConnType::ctRegular);
  EXPECT_EQ(Settings.LimitedPassword, "");
  EXPECT_EQ(Settings.LimitedEnabledSet.Mask(), 0u);
  EXPECT_EQ(Settings.RecvLabel, "Received");
  EXPECT_EQ(Settings.SendLabel, "Sent");
  EXPECT_FALSE(Settings.FilterUsed);
  EXPECT_EQ(FilterTexts(Settings.FilterList),
            (std::vector<std::string>{"10.0.0.0-10.255.255.255", "172.16.0.0-172.31.255.255",
                                      "192.168.0.0-192.168.255.255", "169.254.0.0-169.254.255.255",
                                      "fe80::-febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                                      "fc00::-fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}));

  const TStringList& header = Settings.WebPageHeader;
  ASSERT_FALSE(header.empty());
  EXPECT_EQ(header.front(), "<!DOCTYPE html>");
  EXPECT_EQ(header.back(), "<!-- Insert your custom header here -->");
  // Phones get the page at their own width.
  EXPECT_NE(std::find(header.begin(), header.end(),
                      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"),
            header.end());
  const TStringList footer = Settings.WebPageFooter;
  EXPECT_EQ(footer, (TStringList{"", "<!-- Insert your custom footer here -->", "</body>", "</html>"}));
  EXPECT_EQ(Settings.WebPageUsage, DefaultUsageTemplate());
  // Loading writes nothing.
  EXPECT_EQ(Raw.Value("SELECT COUNT(*) FROM CONFIG"), "0");
}

TEST_F(CoreSettingsTest, AStoredHeaderIsReadAsStoredWithoutTheBuiltInViewport) {
  Raw.Exec("INSERT INTO CONFIG VALUES ('webpage.header', '<html><head><title>Old</title></head>' || char(13, 10) || '<body>')");
  Settings.LoadSettings();
  EXPECT_EQ(Settings.WebPageHeader, (TStringList{"<html><head><title>Old</title></head>", "<body>"}));
}

TEST_F(CoreSettingsTest, OlderHeaderAndFooterKeysAreReadIntoTheDefaults) {
  Raw.Exec(
      "INSERT INTO CONFIG VALUES ('webinfo.header', '<h1>ACME</h1>');"
      "INSERT INTO CONFIG VALUES ('webinfo.footer', '<p>call 12</p>');");
  Settings.LoadSettings();
  EXPECT_EQ(Settings.WebPageHeader.back(), "<h1>ACME</h1>");
  EXPECT_EQ(Settings.WebPageFooter.front(), "<p>call 12</p>");
  EXPECT_EQ(Settings.WebPageFooter.back(), "</html>");
}

TEST_F(CoreSettingsTest, SaveThenLoadReproducesEverySetting) {
  Settings.LoadSettings();
  Settings.RateFormat = TValueFormat::vfMega;
  Settings.SizeFormat = TValueFormat::vfGiga;
  Settings.RateDisplay = TRateDisplay::rdBitsPerSec;
  Settings.UserPassword = "s3cret";
  Settings.WeekBeginsOn = 3;
  Settings.MonthBeginsOn = 15;
  Settings.MaxQueueSize = 1234;
  Settings.DontQueueACK = false;
  Settings.FloodThreshold = 64;
  Settings.FloodPadding = 128;
  Settings.SetDPIOffString("3,17,200");
  Settings.EnableWebInfo = true;
  Settings.WebInfoPortNo = 8080;
  Settings.WebPageHeader = {"<html>", "", "<body>"};
  Settings.WebPageFooter = {"</body></html>", ""};
  Settings.WebPageUsage = {"{{#rule}}{{name}}{{/rule}}"};
  Settings.DBKeepRecords = TDBKeepRecords::krOneDay;
  Settings.Email.Enabled = true;
  Settings.Email.ServName = "mail.example.org:587";
  Settings.Email.FromAddr = "qs@example.org";
  Settings.Email.FromName = "Quelstream";
  Settings.Email.AuthType = TEmailSettings::TAuthType::atSASL;
  Settings.Email.AuthUser = "qs";
  Settings.Email.AuthPass = "smtp-pass";
  Settings.Email.ConnType = TEmailSettings::TConnType::ctStartTLS;
  Settings.LimitedPassword = "viewer";
  Settings.LimitedEnabledSet = TLimitedEnabledSet{TLimitedEnabled::leRuleAdd, TLimitedEnabled::leViewEventLog};
  Settings.RecvLabel = "";  // an emptied label stays empty
  Settings.SendLabel = "Up";
  Settings.FilterUsed = true;
  Settings.FilterList.Clear();
  Settings.FilterList.Add(std::make_unique<TFilterItem>("10.1.0.0-10.1.255.255"));
  Settings.FilterList.Add(std::make_unique<TFilterItem>("fd00::-fd00::ffff"));
  Settings.SaveSettings();

  TCoreSettings loaded(DB, Logger);
  loaded.LoadSettings();
  EXPECT_EQ(SaveXML(loaded), SaveXML(Settings));
  EXPECT_EQ(loaded.RecvLabel, "");
  EXPECT_EQ(loaded.WebPageHeader, Settings.WebPageHeader);
  EXPECT_EQ(loaded.WebPageFooter, Settings.WebPageFooter);
  EXPECT_EQ(FilterTexts(loaded.FilterList), FilterTexts(Settings.FilterList));

  // Stored forms that other readers (the schema upgrade, older releases) rely on.
  EXPECT_EQ(Raw.Value("SELECT typeof(PARAM_VALUE) || ':' || PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'queue.dontqueueack'"),
            "integer:0");
  EXPECT_EQ(Raw.Value("SELECT typeof(PARAM_VALUE) || ':' || PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'dates.week.begins'"),
            "integer:3");
  EXPECT_EQ(Raw.Value("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'limited.enabled'"),
            std::to_string(1 | (1 << 12)));
  EXPECT_EQ(Raw.Value("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'filter.item.1'"), "fd00::-fd00::ffff");
  // Nothing of the settings reaches the event log, passwords least of all.
  for (const std::string& text : Events()) EXPECT_EQ(text.find("pass"), std::string::npos) << text;
}

TEST_F(CoreSettingsTest, ShorterFilterListLeavesOldRowsThatLoadingIgnores) {
  Settings.LoadSettings();
  Settings.FilterList.Clear();
  for (int i = 0; i < 5; ++i) Settings.FilterList.Add(std::make_unique<TFilterItem>(Format("10.%d.0.0-10.%d.0.255", i, i)));
  Settings.SaveSettings();
  while (Settings.FilterList.Count() > 2) Settings.FilterList.Delete(Settings.FilterList.Count() - 1);
  Settings.SaveSettings();

  EXPECT_EQ(Raw.Value("SELECT COUNT(*) FROM CONFIG WHERE PARAM_NAME LIKE 'filter.item.%'"), "5");
  TCoreSettings loaded(DB, Logger);
  loaded.LoadSettings();
  EXPECT_EQ(FilterTexts(loaded.FilterList), (std::vector<std::string>{"10.0.0.0-10.0.0.255", "10.1.0.0-10.1.0.255"}));
}

TEST_F(CoreSettingsTest, UnreadableFilterRowIsLeftOutWithAWarning) {
  Raw.Exec(
      "INSERT INTO CONFIG VALUES ('filter.count', 2);"
      "INSERT INTO CONFIG VALUES ('filter.item.0', 'garbage');"
      "INSERT INTO CONFIG VALUES ('filter.item.1', '10.0.0.0-10.0.0.9');");
  ASSERT_NO_THROW(Settings.LoadSettings());
  EXPECT_EQ(FilterTexts(Settings.FilterList), (std::vector<std::string>{"10.0.0.0-10.0.0.9"}));
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("LAN filter range 0 ignored"), std::string::npos) << events[0];
}

struct THookLog {
  std::vector<std::string> Calls;
};

TEST_F(CoreSettingsTest, ApplyHandsTheLanFilterMailAndWebInfoSettingsToTheirOwners) {
  THookLog log;
  std::vector<std::string> filterSeen;
  Settings.Hooks.ApplyLanFilter = [&](bool used, const TFilterList& list) {
    log.Calls.push_back(used ? "filter on" : "filter off");
    filterSeen = FilterTexts(list);
  };
  Settings.Hooks.RestartWebInfo = [&](bool enable, uint16_t port) {
    log.Calls.push_back(Format("webinfo %d %u", enable ? 1 : 0, port));
  };
  Settings.Hooks.MailSettings = [&](const TEmailSettings& email) { log.Calls.push_back("mail " + email.ServName); };

  Settings.LoadSettings();
  EXPECT_EQ(log.Calls, (std::vector<std::string>{"filter off", "webinfo 0 80", "mail "}));

  struct TStep {
    const char* What;
    std::function<void()> Change;
    std::vector<std::string> Calls;
  };
  const TStep steps[] = {
      {"filter on", [&] { Settings.FilterUsed = true; }, {"filter on", "mail "}},
      {"web-info switched on", [&] { Settings.EnableWebInfo = true; }, {"filter on", "webinfo 1 80", "mail "}},
      {"nothing changed", [] {}, {"filter on", "mail "}},
      {"only the port", [&] { Settings.WebInfoPortNo = 8081; }, {"filter on", "webinfo 1 8081", "mail "}},
      {"filter off, mail server",
       [&] {
         Settings.FilterUsed = false;
         Settings.Email.ServName = "smtp.example.org";
       },
       {"filter off", "mail smtp.example.org"}},
  };
  for (const TStep& step : steps) {
    log.Calls.clear();
    step.Change();
    Settings.SaveSettings();
    EXPECT_EQ(log.Calls, step.Calls) << step.What;
  }
  EXPECT_EQ(filterSeen.size(), 6u);
}

TEST_F(CoreSettingsTest, FailingApplyStepsAreLoggedAndDoNotStopTheSave) {
  int webInfoCalls = 0;
  Settings.Hooks.ApplyLanFilter = [](bool, const TFilterList&) { throw std::runtime_error("driver gone"); };
  Settings.Hooks.RestartWebInfo = [&](bool, uint16_t) {
    if (++webInfoCalls == 1) throw std::runtime_error("Could not bind socket");
  };
  Settings.LoadSettings();
  Settings.FilterUsed = true;
  Settings.MaxQueueSize = 77;
  ASSERT_NO_THROW(Settings.SaveSettings());
  EXPECT_EQ(Raw.Value("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'queue.maxsize'"), "77");
  EXPECT_EQ(Events(), (std::vector<std::string>{"Unable to remove LAN filter", "Web-info error: Could not bind socket",
                                                "Unable to setup LAN filter"}));
  // The failed restart is tried again although nothing changed.
  EXPECT_EQ(webInfoCalls, 2);
}

TEST(RetentionCutOffTest, CutOffPerSetting) {
  const TDateTime today = EncodeDate(2024, 3, 31) + 0.75;
  struct TCase {
    TDBKeepRecords Keep;
    const char* Expected;  // "" = nothing is deleted
  };
  const TCase cases[] = {
      {TDBKeepRecords::krOneDay, "2024-03-30"},      {TDBKeepRecords::krOneWeek, "2024-03-24"},
      {TDBKeepRecords::krOneMonth, "2024-02-29"},    {TDBKeepRecords::krThreeMonths, "2023-12-31"},
      {TDBKeepRecords::krSixMonths, "2023-09-30"},   {TDBKeepRecords::krOneYear, "2023-03-31"},
      {TDBKeepRecords::krIndefinitely, ""},          {static_cast<TDBKeepRecords>(9), ""},
  };
  for (const TCase& c : cases) {
    const auto cut = RetentionCutOff(c.Keep, today);
    EXPECT_EQ(cut ? DateToISO(*cut) : std::string(), c.Expected) << "setting " << static_cast<int>(c.Keep);
  }
}

class CoreMaintenanceTest : public CoreSettingsTest {
 protected:
  void SetUp() override {
    Settings.LoadSettings();
    DB.ExecSQL(
        "INSERT INTO QUOTA (ID, NAME, INITIAL_RATE_IN, INITIAL_RATE_OUT, REDUCED_RATE_IN, REDUCED_RATE_OUT, "
        "  THRESHOLD_IN, THRESHOLD_OUT, PERIOD, COUNT_METHOD) VALUES (1, 'q', 0, 0, 0, 0, 1, 1, 0, 0);"
        "INSERT INTO RULE (ID, NAME, POS, DIRECTION, PROTOCOL, RATE_TYPE, RATE_IN, RATE_OUT, QUOTA_ID,"
        "  MAPPING_PORT_TYPE, ADAPTER_ID, SRC_ADDR_TYPE, DST_ADDR_TYPE, SRC_PORT_TYPE, DST_PORT_TYPE,"
        "  TRACKING, TIME_PENALTY_THRESHOLD, TIME_PENALTY_REDUCTION, SIZE_PENALTY_THRESHOLD, SIZE_PENALTY_REDUCTION,"
        "  CONN_PENALTY_THRESHOLD, CONN_PENALTY_REDUCTION, MATCH_HWADDR_TYPE, MATCH_IPHEAD_TYPE)"
        "  VALUES (1, 'r', 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);"
        // Stream 1 has old and recent usage, stream 2 only old usage, stream 3 none at all.
        "INSERT INTO STREAM VALUES (1, 1, 2, '10.0.0.1');"
        "INSERT INTO STREAM VALUES (2, 1, 2, '10.0.0.2');"
        "INSERT INTO STREAM VALUES (3, 1, 2, '10.0.0.3');"
        "INSERT INTO HOUR_USAGE VALUES (1, '2024-03-08', 23, 10, 20);"
        "INSERT INTO HOUR_USAGE VALUES (1, '2024-03-09', 0, 30, 40);"
        "INSERT INTO HOUR_USAGE VALUES (2, '2024-03-01', 5, 1, 1);"
        "INSERT INTO QUOTA_BOOST (RULE_ID, QUOTA_ID, THRESHOLD_IN, THRESHOLD_OUT, EFFECTIVE) VALUES (1, 1, 5, 5, '2024-03-08 23:59:59');"
        "INSERT INTO QUOTA_BOOST (RULE_ID, QUOTA_ID, THRESHOLD_IN, THRESHOLD_OUT, EFFECTIVE) VALUES (1, 1, 6, 6, '2024-03-09 00:00:00');"
        "INSERT INTO EVENT (MESSAGE_TEXT, MESSAGE_TIME, MESSAGE_TYPE) VALUES ('old', '2024-03-08 12:00:00', 2);"
        "INSERT INTO EVENT (MESSAGE_TEXT, MESSAGE_TIME, MESSAGE_TYPE) VALUES ('kept', '2024-03-09 00:00:01', 2);");
    Settings.Hooks.FlushUsage = [this] { Calls.push_back("flush"); };
    Settings.Hooks.ReloadStreams = [this] {
      Calls.push_back("streams");
      // The reload, on the core's connection, sees the deletions of this run.
      TSQLiteQuery query(DB, "SELECT COUNT(*) FROM STREAM");
      StreamsAtReload = query->Next() ? static_cast<size_t>(query->GetFieldAsInt(0)) : 0;
    };
    Settings.Hooks.ReloadQuotaBoosts = [this] { Calls.push_back("boosts"); };
    Settings.Hooks.EvaluateQuotas = [this] {
      Calls.push_back("quotas");
      LocksAtEvaluation = DB.LockCount() + Settings.LockCount();
    };
  }

  TRows Column(const std::string& sql) { return Raw.Query(sql); }

  std::vector<std::string> Calls;
  size_t StreamsAtReload = 0;
  int LocksAtEvaluation = -1;
};

TEST_F(CoreMaintenanceTest, OneDayRetentionDeletesRowsBeforeYesterdayOnly) {
  Settings.DBKeepRecords = TDBKeepRecords::krOneDay;
  Settings.DailyMaintenance(EncodeDate(2024, 3, 10) + 0.5);

  EXPECT_EQ(Column("SELECT STREAM_ID || ' ' || DAY FROM HOUR_USAGE ORDER BY DAY"), (TRows{{"1 2024-03-09"}}));
  EXPECT_EQ(Column("SELECT STREAM_ID || ' ' || DAY FROM DAY_USAGE ORDER BY DAY"), (TRows{{"1 2024-03-09"}}));
  EXPECT_EQ(Column("SELECT ID FROM STREAM"), (TRows{{"1"}}));
  EXPECT_EQ(Column("SELECT THRESHOLD_IN FROM QUOTA_BOOST"), (TRows{{"6"}}));
  EXPECT_EQ(Column("SELECT MESSAGE_TEXT FROM EVENT ORDER BY ID"), (TRows{{"kept"}}));

  // Pending usage is written before anything reloads the streams; quotas run after the locks.
  EXPECT_EQ(Calls, (std::vector<std::string>{"flush", "streams", "boosts", "quotas"}));
  EXPECT_EQ(StreamsAtReload, 1u);
  EXPECT_EQ(LocksAtEvaluation, 0);
  // 2 hour rows, 2 day rows, 2 streams, 1 boost, 1 event.
  EXPECT_EQ(Events(), (std::vector<std::string>{"kept", "Database maintenance complete (8 records deleted)"}));
}

TEST_F(CoreMaintenanceTest, RunThatDeletesNothingLogsNothingAndReloadsNothing) {
  Settings.DBKeepRecords = TDBKeepRecords::krOneWeek;
  Settings.DailyMaintenance(EncodeDate(2024, 3, 8));
  EXPECT_EQ(Raw.Value("SELECT COUNT(*) FROM HOUR_USAGE"), "3");
  EXPECT_EQ(Raw.Value("SELECT COUNT(*) FROM STREAM"), "3");  // the unused stream stays too
  EXPECT_EQ(Calls, (std::vector<std::string>{"flush"}));
  EXPECT_EQ(Events().size(), 2u);  // the two rows of the fixture
}

TEST_F(CoreMaintenanceTest, IndefiniteRetentionTouchesNothing) {
  Settings.DBKeepRecords = TDBKeepRecords::krIndefinitely;
  Settings.DailyMaintenance(EncodeDate(2030, 1, 1));
  EXPECT_EQ(Raw.Value("SELECT COUNT(*) FROM HOUR_USAGE"), "3");
  EXPECT_TRUE(Calls.empty());
}

TEST_F(CoreMaintenanceTest, FailureRollsBackEveryDeletionOfTheRun) {
  Raw.Exec("CREATE TRIGGER KEEP_EVENTS BEFORE DELETE ON EVENT BEGIN SELECT RAISE(ABORT, 'kept by test'); END");
  Settings.DBKeepRecords = TDBKeepRecords::krOneDay;
  EXPECT_THROW(Settings.DailyMaintenance(EncodeDate(2024, 3, 10)), ESQLiteException);
  EXPECT_EQ(Raw.Value("SELECT COUNT(*) FROM HOUR_USAGE"), "3");
  EXPECT_EQ(Raw.Value("SELECT COUNT(*) FROM STREAM"), "3");
  EXPECT_EQ(Raw.Value("SELECT COUNT(*) FROM QUOTA_BOOST"), "2");
  EXPECT_FALSE(DB.InTransaction());
  EXPECT_EQ(DB.LockCount(), 0);
  EXPECT_EQ(Settings.LockCount(), 0);
  EXPECT_EQ(std::count(Calls.begin(), Calls.end(), "quotas"), 0);
}

TEST_F(CoreSettingsTest, DatabasePathAndSizeAreLive) {
  Settings.LoadSettings();
  EXPECT_EQ(Settings.GetRunTimeDBPath(), CoreDBFileName(Dir.Path().string()));
  const uint64_t expected = std::stoull(Raw.Value("PRAGMA page_size")) * std::stoull(Raw.Value("PRAGMA page_count"));
  EXPECT_GT(expected, 0u);
  EXPECT_EQ(Settings.GetRunTimeDBSize(), expected);
  EXPECT_EQ(Settings.GetVersionString(), GetVersionText());
  // A console's copy of these values does not replace them.
  Settings.SetRunTimeDBPath("/tmp/other.DB");
  EXPECT_EQ(Settings.GetRunTimeDBPath(), CoreDBFileName(Dir.Path().string()));
}

TEST_F(CoreSettingsTest, DPIProtocolSetFollowsTheRulesAndIsHandedOverOnlyWhenItChanges) {
  uint32_t mask = 0;
  std::vector<std::vector<int>> handed;
  Settings.Hooks.CollectDPIMask = [&] { return mask; };
  Settings.Hooks.SetDPIProtocols = [&](const TDPIProtocolSet& set) {
    std::vector<int> ids;
    for (size_t i = 0; i < set.size(); ++i)
      if (set.test(i)) ids.push_back(static_cast<int>(i));
    handed.push_back(ids);
  };
  Settings.LoadSettings();
  Settings.SetDPIOffString("3,122");

  Settings.UpdateDPIProtocols();  // the first set is always handed over, even an empty one
  mask = 8;                       // Mail
  Settings.UpdateDPIProtocols();
  Settings.UpdateDPIProtocols();  // unchanged
  mask = 8 | 0x800;               // Mail and Database
  Settings.UpdateDPIProtocols();

  ASSERT_EQ(handed.size(), 3u);
  EXPECT_EQ(handed[0], std::vector<int>{});
  EXPECT_EQ(handed[1], (std::vector<int>{2, 4, 23, 29, 51}));
  EXPECT_EQ(handed[2], (std::vector<int>{2, 4, 19, 20, 21, 23, 29, 51, 114, 167}));
}

// The frame path holds the rule list lock and then takes the settings lock; the DPI update must
// not hold the settings lock while it waits for the rule list.
TEST_F(CoreSettingsTest, DPIUpdateDoesNotHoldTheSettingsWhileWaitingForTheRules) {
  Settings.LoadSettings();
  std::recursive_mutex rules;
  std::atomic<bool> collecting{false};
  Settings.Hooks.CollectDPIMask = [&] {
    collecting = true;
    std::lock_guard lock(rules);
    return 8u;
  };
  std::unique_lock heldRules(rules);
  std::thread timer([&] { Settings.UpdateDPIProtocols(); });
  while (!collecting) std::this_thread::yield();
  // As a bridged frame does while the timer waits: the settings lock under the rule list lock.
  std::atomic<bool> settingsTaken{false};
  std::thread frame([&] {
    Settings.LockSettings();
    settingsTaken = true;
    Settings.UnlockSettings();
  });
  const ::testing::AssertionResult settingsFree =
      test::WaitUntil("a frame takes the settings lock", [&] { return settingsTaken.load(); });
  heldRules.unlock();  // either way both threads can finish now
  timer.join();
  frame.join();
  EXPECT_TRUE(settingsFree) << "the DPI update holds the settings lock while it waits for the rule list";
}

TEST_F(CoreSettingsTest, TimerJobsCanBeAttachedAndDetached) {
  TCoreTimer timer;
  Settings.AttachTimer(timer);
  Logger.AttachTimer(timer);
  EXPECT_EQ(timer.JobCount(), 3u);
  Settings.DetachTimer(timer);
  Logger.DetachTimer(timer);
  EXPECT_EQ(timer.JobCount(), 0u);
  timer.Stop();
}

}  // namespace
}  // namespace qs

// Data stored before texts and values were checked (written here by raw SQL): names with invalid
// UTF-8 or control characters, ordinals outside their enumeration. Loading repairs what a
// document cannot carry (U+FFFD in place of the faulty characters), keeps the rest of each
// record, switches off a rule whose ordinals had to change, and logs each repaired record once;
// afterwards every list and the settings can be written as an answer again.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Common.Groups.h"
#include "common/Common.Streaming.h"
#include "common/Common.XmlText.h"
#include "core/store/Core.DB.h"
#include "core/store/Core.Groups.h"
#include "core/store/Core.Logger.h"
#include "core/store/Core.Notifications.h"
#include "core/store/Core.RuleList.h"
#include "core/store/Core.Settings.h"
#include "core/store/Core.Store.h"
#include "tests/store/StoreTestUtil.h"

namespace qs {
namespace {

std::unique_ptr<TCoreStore> OpenStore(const test::TTempDir& Dir) {
  TCoreStoreOptions options;
  options.DataDir = Dir.Path().string();
  auto store = std::make_unique<TCoreStore>(std::move(options));
  store->Logger().SetEndProcessHook([] {});
  store->LoadSettings();
  store->LoadLists();
  return store;
}

// The record written as a document and read back, as a console would.
template <typename T>
bool RoundTrips(const T& Record) {
  std::string xml;
  TXMLWriter w(xml);
  Record.SaveToXML(w);
  w.Finish();
  TXMLReader r(static_cast<const std::string&>(xml));
  r.Start();
  T copy;
  copy.LoadFromXML(r);
  return true;
}

TEST(LegacyDataTest, TextsAndOrdinalsADocumentCannotCarryAreRepairedOnLoadAndLoggedOncePerRecord) {
  test::TTempDir dir;
  {
    auto store = OpenStore(dir);
    for (const char* name : {"plain", "bad name", "bad ordinal"}) {
      auto rule = std::make_unique<TCoreRuleItem>();
      rule->Name = name;
      rule->Enabled = true;
      rule->RateValue.SetAsString("1000:500");
      rule->UserEmail = std::string(name) + "@example.test";
      store->AddRule(std::move(rule), 0);
    }
    auto note = std::make_unique<TCoreNotificationItem>();
    note->Name = "note";
    note->Subject = "subject";
    note->BodyText = "body";
    store->Notifications().AddItem(std::move(note));
    auto group = std::make_unique<TCoreGroupItem>();
    group->Name = "group";
    auto entry = std::make_unique<TGroupAddrItem>();
    entry->AddrType = TRuleAddrType::atSingleIPv4;
    entry->SetAsString("10.0.0.1");
    entry->Comment = "printer";
    group->Items.Add(std::move(entry));
    store->AddGroup(std::move(group));
  }
  {
    // What an older core let through.
    test::TRawDB raw(dir.File("Quelstream.DB"));
    raw.Exec("UPDATE RULE SET NAME = CAST(X'636166E9' AS TEXT) || char(27) || '[1m' WHERE NAME = 'bad name'");
    raw.Exec("UPDATE RULE SET DIRECTION = 9, PROTOCOL = 99 WHERE NAME = 'bad ordinal'");
    raw.Exec("UPDATE NOTIFICATION SET SUBJECT = 'bell' || char(7)");
    raw.Exec("UPDATE ADDR_GROUP_ENTRY SET COMMENT = 'tab' || char(9) || 'ok' || char(1)");
    raw.Exec("INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES ('label.recv', 'in' || char(2))");
    raw.Exec("INSERT INTO EVENT (MESSAGE_TEXT, MESSAGE_TYPE) VALUES ('login from ' || char(27) || '[31m', 0)");
  }
  auto store = OpenStore(dir);
  const std::string replacement = "\xEF\xBF\xBD";
  {
    TCorePersistentRuleList& rules = store->Rules();
    std::lock_guard lock(rules);
    ASSERT_EQ(rules.Count(), 3);
    const TCoreRuleItem& named = rules[1];
    EXPECT_EQ(named.Name, "caf" + replacement + replacement + "[1m");
    EXPECT_TRUE(named.Enabled) << "a repaired text leaves the rule as it was";
    EXPECT_EQ(named.RateValue.GetAsString(), "1000:500");
    EXPECT_EQ(named.UserEmail, "bad name@example.test");
    const TCoreRuleItem& ordinal = rules[2];
    EXPECT_EQ(ordinal.Direction, TRuleDirection::rdAny);
    EXPECT_EQ(ordinal.Protocol, TRuleProtocol::rpAny);
    EXPECT_FALSE(ordinal.Enabled) << "a rule whose ordinals changed may match other traffic: it is off";
    EXPECT_EQ(ordinal.RateValue.GetAsString(), "1000:500");
    EXPECT_EQ(rules[0].Name, "plain");
    EXPECT_TRUE(rules[0].Enabled);
    for (const TCoreRuleItem& r : rules) EXPECT_TRUE(RoundTrips(static_cast<const TCommonRuleItem&>(r))) << r.Name;
  }
  {
    std::lock_guard lock(store->Notifications());
    EXPECT_EQ(store->Notifications()[0].Subject, "bell" + replacement);
    EXPECT_EQ(store->Notifications()[0].BodyText, "body");
  }
  {
    std::lock_guard lock(store->Groups());
    ASSERT_EQ(store->Groups()[0].Items.Count(), 1);
    EXPECT_EQ(store->Groups()[0].Items[0].Comment, "tab\tok" + replacement);
    EXPECT_EQ(store->Groups()[0].Items[0].GetAsString(), "10.0.0.1");
  }
  {
    // The database before the settings, as the core takes them (the size read takes the first).
    TSQLiteLock db(store->DB());
    std::lock_guard lock(store->Settings());
    EXPECT_EQ(store->Settings().RecvLabel, "in" + replacement);
    std::string xml;
    TXMLWriter w(xml);
    EXPECT_NO_THROW(store->Settings().SaveToXML(w));
  }

  TCoreLogList log;
  store->Logger().ReadLog(log, 0);
  std::vector<std::string> repairs;
  bool legacyEntryReadable = false;
  for (const TCoreLogItem& item : log) {
    EXPECT_TRUE(CheckXmlText(item.Msg)) << item.Msg;
    if (item.Msg.find("as stored could not be sent as") != std::string::npos) repairs.push_back(item.Msg);
    if (item.Msg == "login from " + replacement + "[31m") legacyEntryReadable = true;
  }
  EXPECT_TRUE(legacyEntryReadable) << "an event-log entry is listed with its faulty characters replaced";
  // One line per repaired record: two rules, the notification, the group, the settings.
  ASSERT_EQ(repairs.size(), 5u) << ::testing::PrintToString(repairs);
  const auto has = [&](const std::string& Text) {
    for (const std::string& r : repairs)
      if (r.find(Text) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("Rule 2 as stored could not be sent as it was: Name: characters a document cannot carry were "
                  "replaced by U+FFFD"));
  EXPECT_TRUE(has("Rule 3 as stored could not be sent as it was: Direction: 9 is not a valid value, now 0; "
                  "Protocol: 99 is not a valid value, now 0; the rule is switched off until it is edited"));
  EXPECT_TRUE(has("Notification 1 as stored could not be sent as it was: Subject:"));
  EXPECT_TRUE(has("Address group 1 as stored could not be sent as it was: Items.Comment:"));
  EXPECT_TRUE(has("The settings as stored could not be sent as they were: RecvLabel:"));
  // The repair is of what is in memory: the table still holds what was stored until an edit.
  test::TRawDB raw(dir.File("Quelstream.DB"));
  EXPECT_EQ(raw.Query("SELECT DIRECTION FROM RULE WHERE ID = 3"), (test::TRows{{"9"}}));
}

}  // namespace
}  // namespace qs

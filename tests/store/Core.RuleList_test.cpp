/*
 * Tests that the rule list and its database tables stay the same through adds, edits, moves,
 * deletes and failures. The fixture builds a rule list and a notification list on one test
 * database. Tests change the list, read the tables with plain SQL, and use Reopen to build new
 * lists from what was stored. Failing writes must leave both the list in memory and the rows as
 * they were. The last test also checks that the stored list works as the engine's own list, with
 * its lock, domain flag and live streams.
 */
#include "core/store/Core.RuleList.h"

#include <gtest/gtest.h>

#include <future>

#include "common/Common.DateUtil.h"
#include "core/store/Core.Notifications.h"
#include "core/store/Core.Quotas.h"
#include "core/store/Core.Schedules.h"
#include "tests/store/ListTestUtil.h"

namespace qs {
namespace {

using test::SaveXML;
using test::TListDB;
using test::TRows;

class RuleListTest : public ::testing::Test {
 protected:
  void SetUp() override { Load(); }
  // Builds both lists anew on the current connection. The database lock is held across the two
  // loads.
  void Load() {
    FRules = std::make_unique<TCorePersistentRuleList>(&FDB.DB());
    FNotifications = std::make_unique<TCoreNotificationList>(&FDB.DB());
    TSQLiteLock dbLock(FDB.DB());
    FNotifications->LoadFromDB();
    FRules->LoadFromDB();
  }
  // The lists hold a pointer to the database, so they are destroyed before it is reopened. What a
  // test sees afterwards comes from the tables, not from objects left in memory.
  void Reopen() {
    FRules.reset();
    FNotifications.reset();
    FDB.Reopen();
    Load();
  }
  static std::unique_ptr<TCoreRuleItem> Rule(const std::string& Name) {
    auto r = std::make_unique<TCoreRuleItem>();
    r->Name = Name;
    r->ValidityDate = 0;
    return r;
  }
  uint32_t AddNotification(const std::string& Name) {
    auto n = std::make_unique<TCoreNotificationItem>();
    n->Name = Name;
    n->Subject = "s";
    n->BodyText = "b";
    return FNotifications->AddItem(std::move(n)).ID;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const TCoreRuleItem& r : *FRules) names.push_back(r.Name);
    return names;
  }
  // Ordering by ROWID makes the result independent of the query plan and gives the links of a
  // newly added rule in the order they were written.
  TRows Links() { return FDB.Rows("SELECT RULE_ID, NOTIFICATION_ID FROM RULE_NOTIFICATION ORDER BY ROWID"); }

  TListDB FDB;
  std::unique_ptr<TCorePersistentRuleList> FRules;
  std::unique_ptr<TCoreNotificationList> FNotifications;
};

// Every column away from its default, so a mapping that drops or swaps one shows.
TEST_F(RuleListTest, EveryColumnSurvivesReopen) {
  // The rule will refer to a quota, a schedule, a mapping and notifications. These rows are made
  // first, because a rule naming a record that does not exist is refused.
  TCommonSettings settings;
  TCoreQuotaList quotas(&FDB.DB(), settings);
  auto q = std::make_unique<TCoreQuotaItem>(settings);
  q->Name = "q";
  const uint32_t quotaID = quotas.AddItem(std::move(q)).ID;
  TCoreScheduleList schedules(&FDB.DB());
  auto s = std::make_unique<TCoreScheduleItem>();
  s->Name = "s";
  const uint32_t scheduleID = schedules.AddItem(std::move(s)).ID;
  FDB.Exec("INSERT INTO MAPPING (ID, NAME, MAPPING_TYPE, LOCAL_PORT) VALUES (7, 'm', 0, 3128)");
  const uint32_t n1 = AddNotification("n1"), n2 = AddNotification("n2");

  auto r = Rule("full");
  r->Enabled = true;
  r->Combined = true;
  r->Direction = TRuleDirection::rdOut;
  r->Protocol = TRuleProtocol::rpIPv4TCP;
  r->RateType = TRuleRateType::rtQuota;
  // The two directions differ, so swapped columns would show in the comparison.
  r->RateValue = TRuleRateValue(12345, 678);
  r->QuotaID = quotaID;
  r->Scheduled = true;
  r->ScheduleID = scheduleID;
  r->Mapped = true;
  r->MappingID = 7;
  r->MappingPort.SetPortType(TRulePortType::ptSpecific);
  r->MappingPort.SetAsString("8080");
  r->MappingPort.Inverted = true;
  // This value and the DPIMask below have the top bit set, so a column read back as a signed
  // 32-bit number would not match.
  r->AdapterID = 0xF0000001u;
  r->SrcAddr.AddrType = TRuleAddrType::atRangeIPv4;
  r->SrcAddr.SetAsString("10.0.0.1,10.0.0.99");
  r->SrcAddr.Inverted = true;
  r->DstAddr.AddrType = TRuleAddrType::atDomainName;
  r->DstAddr.SetAsString("video.example.com");
  r->SrcPort.SetPortType(TRulePortType::ptSpecific);
  r->SrcPort.SetAsString("20-22,80");
  r->DstPort.SetPortType(TRulePortType::ptSpecific);
  r->DstPort.SetAsString("443");
  r->DstPort.Inverted = true;
  r->Tracking = TRuleTracking::rtSrcHWAddr;
  r->HWAddrMatch.Kind = TRuleHWAddrMatchKind::mkEnabled;
  r->HWAddrMatch.SetValueText("001A2B3C4D5E");
  r->IPHeadMatch.Kind = TRuleIPHeadMatchKind::mkDiffServ;
  r->IPHeadMatch.Value = 46;
  r->DPIMask = 0x80000005u;
  r->TimePenalty = {};
  r->TimePenalty.Enabled = true;
  r->TimePenalty.Threshold = 60;
  r->TimePenalty.Reduction = 150;
  r->SizePenalty.Threshold = 1000000;
  r->SizePenalty.Reduction = 20;
  r->ConnPenalty.Enabled = true;
  r->ConnPenalty.Threshold = 30;
  r->ConnPenalty.Reduction = 200;
  r->FloodPenalty = true;
  r->WideThrottle.DPIMask = 9;
  r->WideThrottle.Reduction = 175;
  r->WideThrottle.Duration = 120;
  r->UserPassword = "secret";
  r->UserEmail = "user@example.com";
  // The notifications are added in the opposite order of their creation, so a load that sorted
  // them by ID would be noticed.
  r->Notifications.Add(n2);
  r->Notifications.Add(n1);
  r->ValidityType = TRuleValidityType::vtBefore;
  r->ValidityDate = EncodeDateTime(2031, 5, 6, 7, 8, 9);
  // The expected XML is made before AddItem takes the rule over, so it still has ID 0. The copy
  // also runs the fields through Assign.
  const std::string expected = [&] {
    TCoreRuleItem copy;
    copy.Assign(*r);
    return SaveXML(copy);
  }();
  const uint32_t id = FRules->AddItem(std::move(r)).ID;

  Reopen();
  ASSERT_EQ(FRules->Count(), 1);
  TCoreRuleItem& loaded = FRules->Items(0);
  EXPECT_EQ(loaded.ID, id);
  std::string want = expected;
  // The ten characters of the ID 0 element are replaced by the ID the list gave out. If the
  // element were missing, find would return npos and replace would throw.
  want.replace(want.find("<id>0</id>"), 10, "<id>" + std::to_string(id) + "</id>");
  EXPECT_EQ(SaveXML(loaded), want);
  EXPECT_TRUE(FRules->HasDomainRules());
  EXPECT_EQ(FDB.Value("SELECT FLAGS FROM RULE"), std::to_string(2 | 16 | 32));
}

// The column's form depends on the type: null for vtAlways, date and time as text for vtBefore and
// vtAfter, and the plain day number for vtMonthly, so 15.0 is stored as 15.
TEST_F(RuleListTest, ValidityDateFormsByType) {
  struct Case {
    TRuleValidityType Type;
    TDateTime Date;
    const char* Stored;
    TDateTime Loaded;
  };
  const TDateTime when = EncodeDateTime(2030, 1, 2, 3, 4, 5);
  const Case cases[] = {
      {TRuleValidityType::vtAlways, when, "<null>", 0},
      {TRuleValidityType::vtBefore, when, "2030-01-02 03:04:05", when},
      {TRuleValidityType::vtAfter, when, "2030-01-02 03:04:05", when},
      {TRuleValidityType::vtMonthly, 15.0, "15", 15.0},
  };
  for (const Case& c : cases) {
    auto r = Rule("v" + std::to_string(static_cast<int>(c.Type)));
    r->ValidityType = c.Type;
    r->ValidityDate = c.Date;
    FRules->AddItem(std::move(r));
  }
  Reopen();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("validity type " + std::to_string(static_cast<int>(cases[i].Type)));
    // The rules were added to an empty list in table order, so a rule's POS equals its index in
    // the cases.
    EXPECT_EQ(FDB.Value("SELECT VALIDITY_DATE FROM RULE WHERE POS = " + std::to_string(i)), cases[i].Stored);
    // Type 0 is not read: the date stays what a new rule has.
    if (cases[i].Type != TRuleValidityType::vtAlways) {
      // The tolerance is in days, and 1e-6 of a day is under a tenth of a second. This allows for
      // rounding on the way through text but not for a wrong second.
      EXPECT_NEAR(FRules->Items(static_cast<int>(i)).ValidityDate, cases[i].Loaded, 1e-6);
    }
  }
}

TEST_F(RuleListTest, NotificationLinksFollowTheRule) {
  const uint32_t n5 = AddNotification("five"), n7 = AddNotification("seven");
  auto r = Rule("linked");
  r->Notifications.Add(n5);
  r->Notifications.Add(n7);
  const uint32_t id = FRules->AddItem(std::move(r)).ID;
  const std::string sid = std::to_string(id);
  EXPECT_EQ(Links(), (TRows{{sid, std::to_string(n5)}, {sid, std::to_string(n7)}}));

  TCoreRuleItem edited;
  edited.Assign(FRules->Items(0));
  edited.Notifications.Clear();
  edited.Notifications.Add(n7);
  // An update replaces the rule's links as a whole: the link to n5 goes, the one to n7 remains,
  // and no second row for n7 appears.
  FRules->UpdateItem(edited);
  EXPECT_EQ(Links(), (TRows{{sid, std::to_string(n7)}}));
  EXPECT_EQ(FRules->Items(0).Notifications.GetAsString(), std::to_string(n7));

  Reopen();
  EXPECT_EQ(FRules->Items(0).Notifications.GetAsString(), std::to_string(n7));
  {
    // The database lock is taken before the list lock, in the same order as elsewhere in these
    // tests. Two threads taking them in opposite orders could wait for each other.
    TSQLiteLock dbLock(FDB.DB());
    std::lock_guard listLock(*FRules);
    FRules->DeleteByID(id);
  }
  EXPECT_TRUE(Links().empty());
  EXPECT_TRUE(FRules->Empty());
}

// The add writes a rule row and then its links. When a link fails, the rule row and the entry in
// memory must go too, and the rule added earlier must stay.
TEST_F(RuleListTest, FailedLinkUndoesTheWholeAdd) {
  FRules->AddItem(Rule("kept"));
  auto r = Rule("dangling");
  r->Notifications.Add(9999);  // no such notification: the link violates its foreign key
  // The exception is caught by hand so that its text can be compared: a foreign key failure is
  // reported with the rule's name.
  try {
    FRules->AddItem(std::move(r));
    ADD_FAILURE() << "the dangling link was stored";
  } catch (const ESoftException& e) {
    EXPECT_STREQ(e.what(), "Rule \"dangling\" refers to a record that does not exist");
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(FDB.Value("SELECT COUNT(*) FROM RULE"), "1");
  EXPECT_TRUE(Links().empty());
}

TEST_F(RuleListTest, ConstraintViolationIsReported) {
  auto r = Rule("quota rule without quota");
  r->RateType = TRuleRateType::rtQuota;
  // No quota with this ID exists, so here the rule's own row is refused, not a link written after
  // it.
  r->QuotaID = 12;
  try {
    FRules->AddItem(std::move(r));
    ADD_FAILURE() << "the rule was stored";
  } catch (const ESoftException& e) {
    EXPECT_STREQ(e.what(), "Rule \"quota rule without quota\" refers to a record that does not exist");
  }
  EXPECT_TRUE(FRules->Empty());
}

TEST_F(RuleListTest, PositionsFollowAddsAndMoves) {
  for (const char* name : {"A", "B", "C"}) FRules->AddItem(Rule(name));
  EXPECT_EQ(FDB.Rows("SELECT NAME, POS FROM RULE ORDER BY ID"), (TRows{{"A", "0"}, {"B", "1"}, {"C", "2"}}));
  // The moved rule takes the place of the second rule given and the ones between close up: moving
  // A to C turns A, B, C into B, C, A, with positions 0, 1 and 2 written anew.
  FRules->MoveRule(FRules->Items(0).ID, FRules->Items(2).ID);
  EXPECT_EQ(Names(), (std::vector<std::string>{"B", "C", "A"}));
  Reopen();
  EXPECT_EQ(Names(), (std::vector<std::string>{"B", "C", "A"}));
  // An update writes the rule's current position.
  TCoreRuleItem edited;
  edited.Assign(FRules->Items(2));
  edited.Enabled = true;
  FRules->UpdateItem(edited);
  EXPECT_EQ(FDB.Value("SELECT POS FROM RULE WHERE NAME = 'A'"), "2");
}

TEST_F(RuleListTest, FailedMoveIsUndone) {
  for (const char* name : {"A", "B", "C"}) FRules->AddItem(Rule(name));
  // Moving A to the end would shift C from position 2 to 1, and the trigger refuses that update.
  // The order in memory and any rows already changed must both return to A, B, C.
  FDB.Exec("CREATE TRIGGER NO_MOVE BEFORE UPDATE OF POS ON RULE WHEN NEW.NAME = 'C' BEGIN SELECT RAISE(ABORT, 'no'); END");
  EXPECT_THROW(FRules->MoveRule(FRules->Items(0).ID, FRules->Items(2).ID), ESQLiteException);
  EXPECT_EQ(Names(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(FDB.Rows("SELECT NAME FROM RULE ORDER BY POS"), (TRows{{"A"}, {"B"}, {"C"}}));
  EXPECT_THROW(FRules->MoveRule(FRules->Items(0).ID, 4711), ESoftException);
}


// The stored list is the engine's list: one lock, the engine's change handling on stored edits,
// and the live streams kept across an edit.
TEST_F(RuleListTest, StoredEditsReachTheEngineList) {
  // A reference to the same object through its engine base class, so the checks below see what the
  // engine sees.
  TCoreRuleList& engine = *FRules;
  TCoreRuleItem& rule = FRules->AddItem(Rule("A"));
  TCoreRuleStreamItem& stream = rule.Streams.Add(std::make_unique<TCoreRuleStreamItem>(rule, TIPAddr("10.0.0.1")));
  stream.RecvBytes = 1234;

  {
    std::lock_guard held(*FRules);
    // The attempt needs another thread, as a try from the thread that already holds the lock would
    // prove nothing. A lock obtained there is released at once so that it is not left held by a
    // finished thread.
    auto other = std::async(std::launch::async, [&engine] {
      const bool got = engine.try_lock();
      if (got) engine.unlock();
      return got;
    });
    EXPECT_FALSE(other.get()) << "the stored list and the engine list must share one lock";
  }

  TCoreRuleItem edited;
  edited.Assign(rule);
  edited.DstAddr.AddrType = TRuleAddrType::atDomainName;
  edited.DstAddr.SetAsString("example.com");
  // The update writes into the existing rule object, so the earlier reference stays valid and the
  // stream keeps its 1234 bytes.
  FRules->UpdateItem(edited);
  EXPECT_TRUE(engine.HasDomainRules());
  ASSERT_EQ(rule.Streams.Count(), 1);
  EXPECT_EQ(rule.Streams.ValueAt(0)->RecvBytes, 1234u);

  // Loading replaces the rules, and with them their streams.
  {
    TSQLiteLock dbLock(FDB.DB());
    std::lock_guard listLock(*FRules);
    FRules->LoadFromDB();
  }
  // The rule is fetched again because the earlier references to the rule and its stream are dead
  // after loading.
  EXPECT_EQ(FRules->Items(0).Streams.Count(), 0);
  EXPECT_TRUE(engine.HasDomainRules());
}

}  // namespace
}  // namespace qs

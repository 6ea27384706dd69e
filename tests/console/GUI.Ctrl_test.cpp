/*
 * Tests what TCtrl loads, sends and reports. The first cases connect it to a TTestCore and change
 * that core through Execute, then refresh and compare the console's lists with the expected
 * records or with what the core itself reports. A refresh stands between a command and a check of
 * those lists, because they are copies. The last two cases use a TFixedCore, which returns a
 * prepared answer, to feed in another version and a hand-built rule list.
 */
#include "console/GUI.Ctrl.h"
#include "tests/console/CtrlTestRecords.h"

#include <gtest/gtest.h>

#include "common/Common.Exceptions.h"
#include "common/Common.Types.h"
#include "tests/console/ConsoleTestKit.h"
#include "tests/console/CoreFixture.h"

namespace qs {
namespace {

using consoletest::TCoreRuleState;
using consoletest::TFixedCore;
using consoletest::TTestCore;

using consoletest::Item;

std::unique_ptr<TGUIRuleItem> NewRule(const std::string& Name, const std::string& Rate = "Unlimited") {
  auto r = std::make_unique<TGUIRuleItem>();
  r->Name = Name;
  r->Enabled = true;
  r->RateValue.SetAsString(Rate);
  return r;
}

std::vector<std::string> Names(const std::vector<TCoreRuleState>& Rules) {
  std::vector<std::string> out;
  for (const auto& r : Rules) out.push_back(r.Name);
  return out;
}

std::vector<std::string> Names(const TGUIRuleList& Rules) {
  std::vector<std::string> out;
  for (const auto& r : Rules) out.push_back(r.Name);
  return out;
}

// Gives each test a fresh core with both passwords set and an administrator session already
// connected. Core is declared before Ctrl, so Ctrl is destroyed first, while the core is still
// there.
class CtrlCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Core.SetPasswords("admin-pass", "limited-pass", 1u << static_cast<unsigned>(TLimitedEnabled::leRuleAdd));
    Ctrl.Connect(Host(), "admin-pass");
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(Core.Port()); }
  // Before is the ID of the rule to insert in front of; XmlAddRule takes it from the item's ID,
  // and 0 appends. Ctrl.Rules is not refreshed here, so callers do that themselves before reading
  // it.
  void AddRule(const std::string& Name, const std::string& Rate = "Unlimited", uint32_t Before = 0) {
    auto r = NewRule(Name, Rate);
    r->ID = Before;
    Ctrl.Execute(TXMLCommand::XmlAddRule, {"item"}, {Item(*r)});
  }

  TTestCore Core;
  TCtrl Ctrl;
};

TEST_F(CtrlCoreTest, ConnectReadsSettingsAndListsOfTheCore) {
  EXPECT_TRUE(Ctrl.Connected());
  EXPECT_EQ(Ctrl.Settings.GetVersionString(), GetVersionText());
  EXPECT_EQ(Ctrl.Settings.UserPassword, "admin-pass");
  EXPECT_FALSE(Ctrl.IsLimitedSession());
  EXPECT_TRUE(Ctrl.IsAllowed(TLimitedEnabled::leRuleRemove));
  EXPECT_TRUE(Ctrl.Rules.Empty());
  // Names are looked up by ID without throwing. For adapters 0 stands for all of them, and an
  // unknown ID such as 77 gives a text to display; groups and quotas word that case differently.
  EXPECT_EQ(Ctrl.AdapterName(0), "All interfaces");
  EXPECT_EQ(Ctrl.AdapterName(77), "Not available");
  EXPECT_EQ(Ctrl.GroupName(77), "Object for this action was not found");
  EXPECT_EQ(Ctrl.QuotaName(77), "Object for this action was not found");
}

TEST_F(CtrlCoreTest, RulesAddInsertEditMoveEnableAndDelete) {
  AddRule("first", "512");
  AddRule("third", "1024:256");
  Ctrl.RefreshRules();
  ASSERT_EQ(Names(Ctrl.Rules), (std::vector<std::string>{"first", "third"}));
  const uint32_t thirdID = Ctrl.Rules[1].ID;

  // Insert before a given rule.
  AddRule("second", "512", thirdID);
  Ctrl.RefreshRules();
  EXPECT_EQ(Names(Ctrl.Rules), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(Names(Core.Rules()), Names(Ctrl.Rules));

  // Edit a copy and send it whole.
  TGUIRuleItem edited;
  // Assign copies the rule with its ID, by which the core finds what to replace. The name and
  // enabled flag change while the rate stays 512, so the checks also show that unedited fields are
  // carried along.
  edited.Assign(Ctrl.Rules[0]);
  edited.Name = "renamed";
  edited.Enabled = false;
  Ctrl.Execute(TXMLCommand::XmlEditRule, {"item"}, {Item(edited)});
  Ctrl.RefreshRules();
  EXPECT_EQ(Ctrl.Rules[0].Name, "renamed");
  EXPECT_FALSE(Ctrl.Rules[0].Enabled);
  EXPECT_EQ(Ctrl.Rules[0].RateValue.GetAsString(), "512");
  EXPECT_EQ(Core.Rules()[0].Name, "renamed");

  // Move the last rule to the top.
  Ctrl.Execute(TXMLCommand::XmlMoveRule, {"sid", "tid"},
               {int32_t(Ctrl.Rules[2].ID), int32_t(Ctrl.Rules[0].ID)});
  Ctrl.RefreshRules();
  EXPECT_EQ(Names(Ctrl.Rules), (std::vector<std::string>{"third", "renamed", "second"}));
  EXPECT_EQ(Names(Core.Rules()), Names(Ctrl.Rules));

  // Disabling first guarantees that the enabling after it changes something. The two are checked
  // on different sides: first in the core, then in the refreshed console copy.
  Ctrl.Execute(TXMLCommand::XmlEnableDisableRules, {"enabled"}, {false});
  for (const auto& r : Core.Rules()) EXPECT_FALSE(r.Enabled) << r.Name;
  Ctrl.Execute(TXMLCommand::XmlEnableDisableRules, {"enabled"}, {true});
  Ctrl.RefreshRules();
  for (const auto& r : Ctrl.Rules) EXPECT_TRUE(r.Enabled) << r.Name;

  // Delete one, then one that is gone already.
  const int32_t id = int32_t(Ctrl.Rules[1].ID);
  Ctrl.Execute(TXMLCommand::XmlDelRule, {"id"}, {id});
  Ctrl.RefreshRules();
  EXPECT_EQ(Names(Ctrl.Rules), (std::vector<std::string>{"third", "second"}));
  try {
    Ctrl.Execute(TXMLCommand::XmlDelRule, {"id"}, {id});
    FAIL() << "no exception";
  } catch (const ESoftException& e) {
    EXPECT_STREQ(e.what(), "Object for this action was not found");
  }
  Ctrl.Execute(TXMLCommand::XmlDelAllRules);
  Ctrl.RefreshRules();
  EXPECT_TRUE(Ctrl.Rules.Empty());
  EXPECT_TRUE(Core.Rules().empty());
}

TEST_F(CtrlCoreTest, EveryRefreshLoadsWhatTheCoreHolds) {
  consoletest::AddOneOfEveryList(Ctrl);

  Ctrl.RefreshAll();
  ASSERT_EQ(Ctrl.Groups.Count(), 1);
  EXPECT_EQ(Ctrl.GroupName(Ctrl.Groups[0].ID), "Office");
  ASSERT_EQ(Ctrl.Quotas.Count(), 1);
  EXPECT_EQ(Ctrl.QuotaName(Ctrl.Quotas[0].ID), "Daily");
  EXPECT_EQ(Ctrl.Quotas[0].InitialRate.GetAsString(), "2048");
  ASSERT_EQ(Ctrl.Schedules.Count(), 1);
  EXPECT_EQ(Ctrl.Schedules[0].Name, "Nights");
  ASSERT_EQ(Ctrl.Mappings.Count(), 1);
  EXPECT_EQ(Ctrl.Mappings[0].Name, "Proxy");
  ASSERT_EQ(Ctrl.Notifications.Count(), 1);
  EXPECT_EQ(Ctrl.Notifications[0].Name, "Mail me");
  ASSERT_EQ(Ctrl.WebFiles.Count(), 1);
  EXPECT_EQ(Ctrl.WebFiles[0].Name, "logo.png");
  EXPECT_TRUE(Ctrl.Bridges.Empty());
  EXPECT_TRUE(Ctrl.Adapters.Empty());

  // A rule naming the group shows the group's name.
  auto rule = NewRule("office traffic");
  rule->Protocol = TRuleProtocol::rpIPv4Based;
  rule->SrcAddr.AddrType = TRuleAddrType::atGroup;
  // The rule is given the group's ID, not its name, so the text Office read back below must have
  // been looked up among the groups loaded by RefreshAll.
  rule->SrcAddr.SetGroupID(Ctrl.Groups[0].ID);
  Ctrl.Execute(TXMLCommand::XmlAddRule, {"item"}, {Item(*rule)});
  Ctrl.RefreshRules();
  ASSERT_EQ(Ctrl.Rules.Count(), 1);
  EXPECT_EQ(Ctrl.Rules[0].SrcAddr.ToString(), "Office");
}

// Six rules give two rates: 512 occurs twice and is listed once, Unlimited and Blocked are
// reserved values, and 4096 belongs to a rule of the quota type. The stale entry checks that the
// vector is emptied before it is filled.
TEST_F(CtrlCoreTest, DistinctRatesSkipReservedValuesAndQuotaRules) {
  AddRule("a", "512");
  AddRule("b", "1024:256");
  AddRule("c", "512");
  AddRule("d", "Unlimited");
  AddRule("e", "Blocked");
  TGUIQuotaItem quota(Ctrl.Settings);
  quota.Name = "Daily";
  quota.Threshold = TVolumeThreshold(100, 100);
  Ctrl.Execute(TXMLCommand::XmlAddQuota, {"item"}, {Item(quota)});
  Ctrl.RefreshQuotas();
  // The rate of 4096 is set so that a lookup ignoring RateType would be caught: it would list a
  // third rate.
  auto q = NewRule("quota", "4096");
  q->RateType = TRuleRateType::rtQuota;
  q->QuotaID = Ctrl.Quotas[0].ID;
  Ctrl.Execute(TXMLCommand::XmlAddRule, {"item"}, {Item(*q)});
  Ctrl.RefreshRules();
  std::vector<std::string> rates{"stale"};
  Ctrl.DistinctRates(rates);
  EXPECT_EQ(rates, (std::vector<std::string>{"1024:256", "512"}));
}

TEST_F(CtrlCoreTest, LimitedSessionIsRecognisedAndItsRightsHonoured) {
  AddRule("existing");
  TCtrl limited;
  limited.Connect(Host(), "limited-pass");
  EXPECT_TRUE(limited.IsLimitedSession());
  EXPECT_TRUE(limited.IsAllowed(TLimitedEnabled::leRuleAdd));
  EXPECT_FALSE(limited.IsAllowed(TLimitedEnabled::leRuleRemove));
  EXPECT_FALSE(limited.IsAllowed(TLimitedEnabled::leViewEventLog));
  EXPECT_EQ(limited.Rules.Count(), 1);

  auto r = NewRule("by limited");
  limited.Execute(TXMLCommand::XmlAddRule, {"item"}, {Item(*r)});
  EXPECT_EQ(Core.Rules().size(), 2u);
  try {
    limited.Execute(TXMLCommand::XmlDelAllRules);
    FAIL() << "no exception";
  } catch (const ESoftException& e) {
    EXPECT_STREQ(e.what(), "Forbidden command in limited session");
  }
  EXPECT_EQ(Core.Rules().size(), 2u);
}

TEST_F(CtrlCoreTest, WrongPasswordFailsTheConnect) {
  TCtrl other;
  try {
    other.Connect(Host(), "guess");
    FAIL() << "no exception";
  } catch (const ECommandHttpError& e) {
    // A login failure has its own exception type, ECommandHttpError, whereas a command refused or
    // failed in an open session is caught as ESoftException.
    EXPECT_STREQ(e.what(), "Login failed: incorrect password");
  }
  EXPECT_FALSE(other.Connected());
}

TEST(CtrlGroupCommentsTest, CommentsOfCoveringEntriesAreJoinedAndCachedUntilRefresh) {
  TTestCore core;
  TCtrl ctrl;
  ctrl.Connect("127.0.0.1:" + std::to_string(core.Port()), "");

  TGUIGroupItem group;
  group.Name = "Staff";
  auto entry = [&](TRuleAddrType type, const std::string& text, const std::string& comment, bool inverted = false) {
    auto e = std::make_unique<TGroupAddrItem>();
    e->AddrType = type;
    e->SetAsString(text);
    e->Comment = comment;
    e->Inverted = inverted;
    group.Items.Add(std::move(e));
  };
  entry(TRuleAddrType::atSingleIPv4, "10.0.0.5", "Alice");
  entry(TRuleAddrType::atRangeIPv4, "10.0.0.1,10.0.0.9", "Office");
  entry(TRuleAddrType::atRangeIPv4, "10.0.0.1,10.0.0.9", "");            // no comment
  entry(TRuleAddrType::atSingleIPv4, "10.0.0.5", "Not me", true);       // inverted
  entry(TRuleAddrType::atRangeIPv6, "fd00::1,fd00::ff", "Lab v6");
  entry(TRuleAddrType::atSingleHW, "001A2B3C4D5E", "Printer");
  ctrl.Execute(TXMLCommand::XmlAddGroup, {"item"}, {Item(group)});
  ctrl.RefreshGroups();

  struct {
    const char* Addr;
    bool HW;
    bool Found;
    const char* Comments;
  } const cases[] = {
      {"10.0.0.5", false, true, "Alice, Office"},
      {"10.0.0.9", false, true, "Office"},  // the range end is inside
      {"10.0.0.10", false, false, ""},
      {"fd00::80", false, true, "Lab v6"},
      {"::ffff:10.0.0.5", false, false, ""},  // another family
      {"001A2B3C4D5E", true, true, "Printer"},
      {"001A2B3C4D5F", true, false, ""},
  };
  // For the address ending in .5 the single entry and the first range match; the range without a
  // comment adds nothing and the inverted entry does not count, so two comments are joined. The
  // address ending in .10 lies one past the range: the result is false and the stale text is
  // cleared.
  for (const auto& c : cases) {
    std::unique_ptr<TCommonRuleStreamItem> s =
        c.HW ? std::make_unique<TCommonRuleStreamItem>(THWAddr(std::string(c.Addr)))
             : std::make_unique<TCommonRuleStreamItem>(TIPAddr(std::string(c.Addr)));
    std::string comments = "stale";
    EXPECT_EQ(ctrl.GroupCommentsOf(*s, comments), c.Found) << c.Addr;
    EXPECT_EQ(comments, c.Comments) << c.Addr;
  }

  // The cache holds until the groups are read again.
  TGUIGroupItem changed;
  changed.Assign(ctrl.Groups[0]);
  // The core's group is emptied while ctrl keeps its copy and the cached comments, so the first
  // lookup still succeeds and the one after RefreshGroups does not.
  changed.Items.Clear();
  ctrl.Execute(TXMLCommand::XmlEditGroup, {"item"}, {Item(changed)});
  const TCommonRuleStreamItem alice(TIPAddr(std::string("10.0.0.5")));
  std::string comments;
  EXPECT_TRUE(ctrl.GroupCommentsOf(alice, comments));
  ctrl.RefreshGroups();
  EXPECT_FALSE(ctrl.GroupCommentsOf(alice, comments));
}

TEST(CtrlFixedCoreTest, AnotherVersionOfTheCoreIsRefused) {
  TFixedCore peer;
  TGUISettings settings;
  // The version is the one field changed from the defaults, so it alone causes the refusal, and
  // Connect must then leave the client unconnected.
  settings.SetVersionString("0.9.0");
  peer.SetAnswer(TXMLCommand::XmlGetSettings, consoletest::ItemXML("item", settings));
  TCtrl ctrl;
  try {
    ctrl.Connect("127.0.0.1:" + std::to_string(peer.Port), "x");
    FAIL() << "no exception";
  } catch (const ESoftException& e) {
    EXPECT_EQ(std::string(e.what()),
              "You are trying to connect to a different version of Quelstream. \r\n\r\nThe bandwidth control "
              "service version is 0.9.0 while the management console version is " +
                  GetVersionText() + ". \r\n\r\nPlease update your installation to the newest version.");
  }
  EXPECT_FALSE(ctrl.Connected());
}

TEST(CtrlFixedCoreTest, StreamsArriveWithTheirRulesSortedByTrackedAddress) {
  TFixedCore peer;
  struct TRuleCase {
    uint32_t ID;
    TRuleTracking Tracking;
    std::vector<std::pair<uint32_t, std::string>> Streams;  // ID, address (12 hex digits: hardware)
  };
  const std::vector<TRuleCase> rules = {
      {1, TRuleTracking::rtSrcIPAddr, {{11, "10.0.0.20"}, {12, "10.0.0.3"}, {13, "fd00::1"}, {14, "10.0.0.100"}}},
      {2, TRuleTracking::rtDstHWAddr, {{21, "00000000000B"}, {22, "00000000000A"}}},
      {3, TRuleTracking::rtNone, {{31, "10.0.0.9"}, {32, "10.0.0.1"}}},
  };
  std::string doc;
  {
    TXMLWriter w(doc);
    w.OpenElement("items");
    for (const auto& c : rules) {
      TXMLNodeScope item(w);
      w.OpenElement("item");
      TGUIRuleItem rule;
      rule.ID = c.ID;
      rule.Tracking = c.Tracking;
      rule.SaveToXML(w);
      // Owns the items until SaveListToXML returns, since its callback hands out references into
      // this vector.
      std::vector<std::unique_ptr<TCommonRuleStreamItem>> streams;
      for (const auto& [id, addr] : c.Streams) {
        // The length of the text picks the kind of address. An IP text of exactly 12 characters
        // would be taken for hardware, so keep such addresses out of the table; its longest has
        // 10.
        auto st = addr.size() == 12 ? std::make_unique<TCommonRuleStreamItem>(THWAddr(addr))
                                    : std::make_unique<TCommonRuleStreamItem>(TIPAddr(addr));
        st->ID = id;
        streams.push_back(std::move(st));
      }
      SaveListToXML(w, "streams", streams.size(), [&](size_t i) -> const TRemotable& { return *streams[i]; });
    }
    TXMLNodeScope item(w);
    w.OpenElement("item");
    TGUIRuleItem bare;
    bare.ID = 4;
    bare.SaveToXML(w);  // no "streams" element at all
    w.Finish();
  }
  peer.SetAnswer(TXMLCommand::XmlGetRules, consoletest::RootContent(doc));
  TCtrl ctrl;
  // The host is set directly and Connect is skipped: this peer has been given an answer for
  // XmlGetRules alone, while Connect reads the settings too.
  ctrl.Client.Host = "127.0.0.1:" + std::to_string(peer.Port);
  ctrl.RefreshRules();
  ASSERT_EQ(ctrl.Rules.Count(), 4);
  auto ids = [](const TGUIRuleItem& r) {
    std::vector<uint32_t> out;
    for (const auto& s : r.Streams) out.push_back(s.ID);
    return out;
  };
  // Sorted as addresses, not as text: .3, .20, .100, then the IPv6 one. Plain text order would put
  // .100 ahead of .20 and .3, giving 14 first.
  EXPECT_EQ(ids(ctrl.Rules[0]), (std::vector<uint32_t>{12, 11, 14, 13}));
  EXPECT_EQ(ids(ctrl.Rules[1]), (std::vector<uint32_t>{22, 21}));
  // Without tracking there is no address to sort by, so the order of arrival stays, though .9
  // comes before .1.
  EXPECT_EQ(ids(ctrl.Rules[2]), (std::vector<uint32_t>{31, 32}));
  EXPECT_TRUE(ctrl.Rules[3].Streams.Empty());
}

}  // namespace
}  // namespace qs

/*
 * Tests address groups at three levels. The first fixture drives the group list directly on a test
 * database and compares memory, table rows and a fresh load after each change. The second goes
 * through the whole store, where a rule address names a group by ID and the answer depends on
 * nested groups, the inverted flags, DNS answers and the rule cache. The third calls a group's own
 * match on a list without a database and counts entry tests under a hand-driven clock, which shows
 * when a cached answer is used. Where a test takes both locks, the database lock comes before the
 * list lock.
 */
#include "core/store/Core.Groups.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/store/Core.Logger.h"
#include "core/store/Core.RuleList.h"
#include "core/store/Core.Store.h"
#include "tests/engine/RuleTestKit.h"
#include "tests/support/Support.Clock.h"
#include "tests/store/ListTestUtil.h"

namespace qs {
namespace {

using test::SaveXML;
using test::TListDB;
using test::TRows;

// Text and Comment are borrowed pointers. Callers pass std::to_string(id).c_str(), whose temporary
// string lives only until the end of the full expression, so an entry has to be consumed inside
// the call that receives it and must not be kept.
struct TEntry {
  TRuleAddrType Type;
  const char* Text;
  bool Inverted;
  const char* Comment;
};

// The group's ID is left for others to set: adding assigns one, while a test that updates an
// existing group writes the ID itself before the call. Entries keep the order of the braces, which
// the row comparisons rely on. The caller owns the result.
std::unique_ptr<TCoreGroupItem> Group(const std::string& Name, std::initializer_list<TEntry> Entries) {
  auto g = std::make_unique<TCoreGroupItem>();
  g->Name = Name;
  for (const TEntry& e : Entries) {
    auto item = std::make_unique<TGroupAddrItem>();
    item->AddrType = e.Type;
    item->SetAsString(e.Text);
    item->Inverted = e.Inverted;
    item->Comment = e.Comment;
    g->Items.Add(std::move(item));
  }
  return g;
}

class GroupListTest : public ::testing::Test {
 protected:
  void SetUp() override { Load(); }
  void Load() {
    // The list is built on the current database object, and the load itself runs under the
    // database lock, which is released when Load returns.
    FGroups = std::make_unique<TCoreGroupList>(&FDB.DB());
    TSQLiteLock dbLock(FDB.DB());
    FGroups->LoadFromDB();
  }
  void Reopen() {
    // The list holds a pointer to the database, so it is destroyed before the database is
    // reopened. Load then builds a new list, so what a test compares afterwards comes from the
    // stored rows and not from memory left over.
    FGroups.reset();
    FDB.Reopen();
    Load();
  }
  TRows Entries() {
    // Rowid order shows the order of insertion, so a rewritten group's rows appear behind those of
    // groups that were left alone.
    return FDB.Rows("SELECT GROUP_ID, ADDR_TYPE, ADDR_VALUE, INVERTED, COMMENT FROM ADDR_GROUP_ENTRY ORDER BY ROWID");
  }

  // Declared before FGroups, so that it is destroyed after the list that points to it.
  TListDB FDB;
  std::unique_ptr<TCoreGroupList> FGroups;
};

TEST_F(GroupListTest, EntriesFollowTheirGroup) {
  const uint32_t office = FGroups->AddItem(Group("office", {{TRuleAddrType::atSingleIPv4, "10.0.0.9", false, "printer"},
                                                            {TRuleAddrType::atAny, "", true, ""},
                                                            {TRuleAddrType::atRangeIPv4, "10.0.0.1,10.0.0.5", false, ""}}))
                              .ID;
  const uint32_t lab = FGroups->AddItem(Group("lab", {{TRuleAddrType::atSingleHW, "001A2B3C4D5E", false, "bench"}})).ID;
  const std::string so = std::to_string(office), sl = std::to_string(lab);
  // The type column holds the number of the address type: 0 for any, 2 for a single IPv4 address,
  // 4 for a range, 6 for a hardware address. Renumbering the enumeration would change the meaning
  // of rows already stored. An empty text or comment is stored as NULL, shown here as <null>.
  EXPECT_EQ(Entries(), (TRows{{so, "2", "10.0.0.9", "0", "printer"},
                              {so, "0", "<null>", "1", "<null>"},
                              {so, "4", "10.0.0.1,10.0.0.5", "0", "<null>"},
                              {sl, "6", "001A2B3C4D5E", "0", "bench"}}));
  EXPECT_FALSE(FGroups->HasDomainEntries());

  // An update rewrites the group's entries as a whole.
  auto edited = Group("office", {{TRuleAddrType::atDomainName, "example.org", false, "site"}});
  // UpdateItem finds the group to replace by this ID; the helper has not set one.
  edited->ID = office;
  FGroups->UpdateItem(*edited);
  EXPECT_TRUE(FGroups->HasDomainEntries());
  EXPECT_EQ(FGroups->FindByID(office).Items.Count(), 1);
  // The lab row now comes first: the three office rows were deleted and the new one was inserted
  // with a higher rowid.
  EXPECT_EQ(Entries(), (TRows{{sl, "6", "001A2B3C4D5E", "0", "bench"}, {so, "8", "example.org", "0", "site"}}));

  // Both groups are saved as XML before the reopen, so the comparison covers whatever SaveToXML
  // writes and not just the fields named in this test.
  const std::string officeXML = SaveXML(FGroups->FindByID(office)), labXML = SaveXML(FGroups->FindByID(lab));
  Reopen();
  ASSERT_EQ(FGroups->Count(), 2);
  EXPECT_EQ(SaveXML(FGroups->FindByID(office)), officeXML);
  EXPECT_EQ(SaveXML(FGroups->FindByID(lab)), labXML);
  // The flag is not stored in the rows compared above; loading has to work it out again from the
  // entries.
  EXPECT_TRUE(FGroups->HasDomainEntries());

  {
    // DeleteByID is called with both locks already held, the database first. AddItem and
    // UpdateItem are called above without either.
    TSQLiteLock dbLock(FDB.DB());
    std::lock_guard listLock(*FGroups);
    FGroups->DeleteByID(office);
  }
  EXPECT_EQ(Entries(), (TRows{{sl, "6", "001A2B3C4D5E", "0", "bench"}}));
  // The only domain entry went with the office group, so the flag has to fall again, not merely
  // rise.
  EXPECT_FALSE(FGroups->HasDomainEntries());
}

TEST_F(GroupListTest, EntriesLoadOrderedByTypeAndText) {
  FGroups->AddItem(Group("g", {{TRuleAddrType::atSingleIPv4, "10.0.0.9", false, ""},
                               {TRuleAddrType::atAny, "", false, ""},
                               {TRuleAddrType::atSingleIPv4, "10.0.0.10", false, ""}}));
  Reopen();
  std::vector<std::string> texts;
  for (const TGroupAddrItem& e : FGroups->Items(0).Items) texts.push_back(e.GetAsString());
  EXPECT_EQ(texts, (std::vector<std::string>{"", "10.0.0.10", "10.0.0.9"}));
}

TEST_F(GroupListTest, FailedEntryWriteLeavesGroupAndRowsUnchanged) {
  const uint32_t id = FGroups->AddItem(Group("g", {{TRuleAddrType::atSingleIPv4, "10.0.0.9", false, "old"}})).ID;
  // RAISE(ABORT) undoes only the statement that fired the trigger. Whatever the same edit wrote
  // earlier stays unless the whole edit is rolled back, and that is what this test checks. An
  // entry with a NULL comment does not fire the trigger, as NULL = 'boom' is not true.
  FDB.Exec("CREATE TRIGGER NO_BOOM BEFORE INSERT ON ADDR_GROUP_ENTRY WHEN NEW.COMMENT = 'boom' "
           "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  const TRows rowsBefore = Entries();
  const std::string before = SaveXML(FGroups->Items(0));
  // The edit changes the name and puts a valid entry ahead of the failing one, so a partial write
  // would show in the group row or in the entry rows.
  auto edited = Group("renamed", {{TRuleAddrType::atSingleIPv4, "10.0.0.1", false, "fine"},
                                  {TRuleAddrType::atSingleIPv4, "10.0.0.2", false, "boom"}});
  edited->ID = id;
  EXPECT_THROW(FGroups->UpdateItem(*edited), ESQLiteException);
  EXPECT_EQ(SaveXML(FGroups->Items(0)), before);
  EXPECT_EQ(Entries(), rowsBefore);
  EXPECT_EQ(FDB.Value("SELECT NAME FROM ADDR_GROUP"), "g");

  // A failed add must leave neither an item in the list nor a group row without its entries.
  EXPECT_THROW(FGroups->AddItem(Group("new", {{TRuleAddrType::atAny, "", false, "boom"}})), ESQLiteException);
  EXPECT_EQ(FGroups->Count(), 1);
  EXPECT_EQ(FDB.Value("SELECT COUNT(*) FROM ADDR_GROUP"), "1");
}


// ---- matching, through the store's wiring ---------------------------------------------------------

TRuleAddr GroupAddr(uint32_t ID, bool Inverted = false) {
  // Nothing here checks that the group exists, which lets tests name a missing one such as 999.
  TRuleAddr a;
  a.AddrType = TRuleAddrType::atGroup;
  a.SetGroupID(ID);
  a.Inverted = Inverted;
  return a;
}

class GroupMatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook is replaced by an empty one before anything is loaded, so from then on a call to it
    // does nothing.
    FStore.Logger().SetEndProcessHook([] {});
    FStore.LoadSettings();
    FStore.LoadLists();
  }
  uint32_t Add(const std::string& Name, std::initializer_list<TEntry> Entries) {
    return FStore.AddGroup(Group(Name, Entries));
  }
  // Replaces the entries of group ID.
  void Edit(uint32_t ID, std::initializer_list<TEntry> Entries) {
    // The new entries are built under the group's present name, then copied one by one into the
    // copy that EditGroup hands out, because the temporary group keeps ownership of its own items.
    // If EditGroup throws, the exception reaches the caller, which the cycle test relies on.
    auto edited = Group(FStore.Groups().FindByID(ID).Name, Entries);
    FStore.EditGroup(ID, [&](TCoreGroupItem& Copy) {
      Copy.Items.Clear();
      for (const TGroupAddrItem& e : edited->Items) {
        auto item = std::make_unique<TGroupAddrItem>();
        item->Assign(e);
        Copy.Items.Add(std::move(item));
      }
    });
  }
  // The rule address naming group ID, tested as the rule test does.
  bool Passes(uint32_t ID, const std::string& IP, bool Inverted = false, const std::string& HW = "020000000001") {
    // The rule list stays locked for the whole test of the address. A caller must not already hold
    // this lock when calling Passes.
    std::lock_guard lock(FStore.Rules());
    return FStore.Rules().TestRuleAddr(GroupAddr(ID, Inverted), TIPAddr(IP), THWAddr(HW));
  }
  bool PassesWithoutIP(uint32_t ID, bool Inverted, const std::string& HW) {
    std::lock_guard lock(FStore.Rules());
    // The last argument says that the frame has no IP header; the address passed is then just an
    // empty placeholder.
    return FStore.Rules().TestRuleAddr(GroupAddr(ID, Inverted), TIPAddr(), THWAddr(HW), false);
  }
  std::vector<std::string> Warnings() {
    TCoreLogList log;
    // The filter is a bit mask with one bit per severity, so this reads warnings alone.
    FStore.Logger().ReadLog(log, 1u << static_cast<int>(TLogItemSeverity::isWarning));
    std::vector<std::string> out;
    for (const auto& e : log) out.push_back(e.Msg);
    return out;
  }

  // Declared before the store, so the directory outlives the store that keeps its database in it.
  test::TTempDir FDir;
  TCoreStore FStore{TCoreStoreOptions{.DataDir = FDir.Path().string(), .Timer = nullptr, .Clock = {}}};
};

TEST_F(GroupMatchTest, EntriesNestedGroupsAndBothInvertedFlags) {
  const uint32_t lab = Add("lab", {{TRuleAddrType::atRangeIPv4, "10.0.0.1,10.0.0.9", false, ""}});
  const uint32_t office = Add("office", {{TRuleAddrType::atSingleIPv4, "192.168.1.5", false, ""},
                                         {TRuleAddrType::atGroup, std::to_string(lab).c_str(), false, ""}});
  const uint32_t notLab = Add("not lab", {{TRuleAddrType::atGroup, std::to_string(lab).c_str(), true, ""}});
  struct TCase {
    uint32_t Group;
    const char* IP;
    bool Inverted;
    bool Passes;
  } cases[] = {
      {lab, "10.0.0.5", false, true},      {lab, "10.0.0.10", false, false},
      {office, "10.0.0.5", false, true},   // through the group it names
      {office, "192.168.1.5", false, true}, {office, "192.168.1.6", false, false},
      {office, "192.168.1.6", true, true},  // the rule address's own Inverted
      {office, "10.0.0.5", true, false},
      {notLab, "10.0.0.5", false, false},  // the entry's own Inverted
      {notLab, "10.0.0.50", false, true},  {notLab, "2001:db8::1", false, true},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(Passes(c.Group, c.IP, c.Inverted), c.Passes)
        << FStore.Groups().FindByID(c.Group).Name << " " << c.IP << (c.Inverted ? " inverted" : "");
}

TEST_F(GroupMatchTest, DomainEntriesAskTheDNSSeamAndTurnTheFlagOn) {
  const uint32_t names = Add("names", {{TRuleAddrType::atDomainName, "example.com", false, ""},
                                       {TRuleAddrType::atDomainName, "example.org", true, ""}});
  EXPECT_TRUE(FStore.Rules().GroupsHaveDomainEntries());
  // Without DNS answers a name passes nothing, so the inverted one passes every address.
  EXPECT_TRUE(Passes(names, "10.0.0.1"));
  std::vector<std::string> asked;
  // With this hook example.com fails, and example.org passes but its entry is inverted, so it
  // fails too and the group does not match. Both names are asked, in entry order, because the
  // first gave no match.
  FStore.Rules().Hooks.TestDomain = [&](const TDomainName& Pattern, const TIPAddr& IP) {
    asked.push_back(Pattern.Text() + " " + IPAddrToStr(IP));
    return Pattern.Text() == "example.org";
  };
  EXPECT_FALSE(Passes(names, "10.0.0.1"));
  EXPECT_EQ(asked, (std::vector<std::string>{"example.com 10.0.0.1", "example.org 10.0.0.1"}));
  // The hook refers to the local vector asked, which is gone before the fixture's store is, so it
  // is removed before the test ends.
  FStore.Rules().Hooks.TestDomain = nullptr;
  FStore.DeleteGroup(names);
  EXPECT_FALSE(FStore.Rules().GroupsHaveDomainEntries());
}

TEST_F(GroupMatchTest, AnEditTakesEffectForTheNextFrame) {
  // Seven rules, so that the rule cache holds decisions; the group rule comes first.
  const uint32_t g = Add("clients", {{TRuleAddrType::atSingleIPv4, "10.0.0.5", false, ""}});
  // This rule gets index 0 and the six catch-all rules get 1 to 6, so the index FindRule returns
  // tells whether the group matched.
  auto blocked = ruletest::AnyRule(0);
  blocked->Name = "blocked";
  blocked->Direction = TRuleDirection::rdIn;
  blocked->SrcAddr = GroupAddr(g);
  blocked->RateValue.SetBlocked();
  FStore.AddRule(std::move(blocked), 0);
  for (int i = 0; i < 6; ++i) {
    auto any = ruletest::AnyRule(0);
    any->Name = "any " + std::to_string(i);
    FStore.AddRule(std::move(any), 0);
  }
  const TFrameInfo f = ruletest::IPFrame(kDirReceive, "10.0.0.5", "192.168.1.10");
  const PACKET_RECORD frame{};
  const auto find = [&] {
    // As a capture thread: the database lock first (a new stream gets its row), then the rules.
    TSQLiteLock db(FStore.DB());
    std::lock_guard lock(FStore.Rules());
    TCoreRuleStreamItem* stream = nullptr;
    return FStore.Rules().FindRule(f, frame, stream);
  };
  EXPECT_EQ(find(), 0);
  // The same frame again, so that a decision remembered from the first call can answer it. The
  // edits below must make such a decision void.
  EXPECT_EQ(find(), 0);
  // The rules themselves do not change here, only the group. A decision kept from before the edit
  // would still return 0 instead of falling through to the first catch-all rule.
  Edit(g, {{TRuleAddrType::atSingleIPv4, "10.0.0.6", false, ""}});
  EXPECT_EQ(find(), 1) << "the client left the group";
  Edit(g, {{TRuleAddrType::atSingleIPv4, "10.0.0.6", false, ""}, {TRuleAddrType::atSingleIPv4, "10.0.0.5", false, ""}});
  EXPECT_EQ(find(), 0) << "the client is back";
}

TEST_F(GroupMatchTest, AGroupThatWouldContainItselfIsRefused) {
  const uint32_t a = Add("a", {{TRuleAddrType::atSingleIPv4, "10.0.0.1", false, ""}});
  const uint32_t b = Add("b", {{TRuleAddrType::atGroup, std::to_string(a).c_str(), false, ""}});
  const uint32_t c = Add("c", {{TRuleAddrType::atGroup, std::to_string(b).c_str(), false, ""}});
  const auto refused = [&](uint32_t ID, const std::string& Ref, const std::string& Message) {
    try {
      Edit(ID, {{TRuleAddrType::atSingleIPv4, "10.0.0.2", false, ""}, {TRuleAddrType::atGroup, Ref.c_str(), false, ""}});
      ADD_FAILURE() << "accepted: " << Message;
    } catch (const ESoftException& e) {
      EXPECT_EQ(std::string(e.what()), Message);
    }
  };
  refused(a, std::to_string(a), "The group \"a\" cannot contain itself (a > a)");
  // The message gives the path in order: a would name c, c names b, and b names a.
  refused(a, std::to_string(c), "The group \"a\" cannot contain itself (a > c > b > a)");
  // Nothing changed: a still holds its one address and no reference, in memory and in the table.
  EXPECT_EQ(FStore.Groups().FindByID(a).Items.Count(), 1);
  // Reaches a through b, so the references that already existed still work after the refusals.
  EXPECT_TRUE(Passes(c, "10.0.0.1"));
  EXPECT_FALSE(Passes(c, "10.0.0.2"));
  EXPECT_EQ(test::TRawDB(FDir.File("Quelstream.DB"))
                .Value("SELECT COUNT(*) FROM ADDR_GROUP_ENTRY WHERE GROUP_ID = " + std::to_string(a)),
            "1");
  // A second reference to the same group is no cycle.
  Edit(c, {{TRuleAddrType::atGroup, std::to_string(a).c_str(), false, ""},
           {TRuleAddrType::atGroup, std::to_string(b).c_str(), false, ""}});
  EXPECT_TRUE(Passes(c, "10.0.0.1"));
}

TEST_F(GroupMatchTest, MissingAndSelfContainingGroupsHaveNoEntriesAndAreReportedOnce) {
  const uint32_t a = Add("a", {{TRuleAddrType::atSingleIPv4, "10.0.0.1", false, ""}});
  const uint32_t b = Add("b", {{TRuleAddrType::atGroup, std::to_string(a).c_str(), false, ""}});
  EXPECT_FALSE(Passes(999, "10.0.0.1"));
  // With an IP address present, no entries means no match, and the rule address's flag turns that
  // into a match.
  EXPECT_TRUE(Passes(999, "10.0.0.1", true)) << "Inverted applies to a group without entries";
  EXPECT_FALSE(Passes(999, "10.0.0.2"));

  // A cycle that only a database edited by hand can hold.
  test::TRawDB(FDir.File("Quelstream.DB"))
      .Exec("INSERT INTO ADDR_GROUP_ENTRY (ADDR_TYPE, ADDR_VALUE, INVERTED, GROUP_ID) VALUES (7, '" + std::to_string(b) +
            "', 0, " + std::to_string(a) + ")");
  // The row was written past the store, so the lists are loaded again to bring the cycle into
  // memory.
  FStore.LoadLists();
  EXPECT_FALSE(Passes(a, "10.0.0.1"));
  EXPECT_FALSE(Passes(b, "10.0.0.1"));
  EXPECT_TRUE(Passes(b, "10.0.0.1", true));
  EXPECT_FALSE(Passes(a, "10.0.0.1"));
  // Group 999 was tested three times, a and b twice each after the reload, and still each has a
  // single warning.
  EXPECT_EQ(Warnings(), (std::vector<std::string>{
                            "Address group 999 does not exist; rules naming it match as if it had no entries",
                            "Address group " + std::to_string(a) + " contains itself; rules naming it match as if it had no entries",
                            "Address group " + std::to_string(b) + " contains itself; rules naming it match as if it had no entries"}));
}

TEST_F(GroupMatchTest, WithoutAnIPHeaderOnlyHardwareEntriesTell) {
  const uint32_t ips = Add("ips", {{TRuleAddrType::atRangeIPv4, "0.0.0.0,255.255.255.255", false, ""}});
  const uint32_t macs = Add("macs", {{TRuleAddrType::atSingleIPv4, "10.0.0.1", false, ""},
                                     {TRuleAddrType::atSingleHW, "020000000009", false, ""}});
  const uint32_t nested = Add("nested", {{TRuleAddrType::atGroup, std::to_string(macs).c_str(), false, ""}});
  // The range covers every IPv4 address, but without an IP header it can tell nothing. The answer
  // is then false even when inverted, unlike a missing group tested with an IP address, where
  // inversion gives true.
  for (const bool inverted : {false, true}) {
    EXPECT_FALSE(PassesWithoutIP(ips, inverted, "020000000009")) << inverted;
    EXPECT_FALSE(PassesWithoutIP(999, inverted, "020000000009")) << inverted;
  }
  // One hardware entry is enough to make the group decidable: the IPv4 entry beside it is passed
  // over, and inversion works as usual again.
  EXPECT_TRUE(PassesWithoutIP(macs, false, "020000000009"));
  EXPECT_FALSE(PassesWithoutIP(macs, false, "020000000001"));
  EXPECT_TRUE(PassesWithoutIP(macs, true, "020000000001"));
  // The hardware entry counts through a nested group too, with the rule address's flag applied to
  // the final answer.
  EXPECT_TRUE(PassesWithoutIP(nested, false, "020000000009"));
  EXPECT_FALSE(PassesWithoutIP(nested, true, "020000000009"));
}

TEST_F(GroupMatchTest, DeletingAGroupFreesTheRulesAndGroupsThatNameIt) {
  const uint32_t a = Add("a", {{TRuleAddrType::atSingleIPv4, "10.0.0.1", false, ""}});
  const uint32_t b = Add("b", {{TRuleAddrType::atSingleIPv4, "10.0.0.2", false, ""},
                               {TRuleAddrType::atGroup, std::to_string(a).c_str(), false, ""}});
  auto rule = ruletest::AnyRule(0);
  // Inverted on purpose: the deletion has to clear the flag together with the reference, since a
  // flag left set would turn "any" into its opposite.
  rule->SrcAddr = GroupAddr(a, true);
  rule->DstAddr = GroupAddr(b);
  const uint32_t ruleID = FStore.AddRule(std::move(rule), 0);
  FStore.DeleteGroup(a);
  {
    // The block releases the rule lock before Passes takes it again below, and the reference r is
    // not used beyond it.
    std::lock_guard lock(FStore.Rules());
    const TCoreRuleItem& r = FStore.Rules().FindByID(ruleID);
    EXPECT_EQ(r.SrcAddr.AddrType, TRuleAddrType::atAny);
    EXPECT_FALSE(r.SrcAddr.Inverted);
    EXPECT_EQ(r.DstAddr.AddrType, TRuleAddrType::atGroup);
  }
  // Only the reference to a is removed from b; its own address stays and still matches.
  EXPECT_EQ(FStore.Groups().FindByID(b).Items.Count(), 1);
  EXPECT_FALSE(Passes(b, "10.0.0.1"));
  EXPECT_TRUE(Passes(b, "10.0.0.2"));
  // So it stays after a restart.
  FStore.LoadLists();
  EXPECT_EQ(FStore.Groups().Count(), 1);
  EXPECT_EQ(FStore.Groups().FindByID(b).Items.Count(), 1);
  // Deleting an ID that is no longer there is an error, not a silent success.
  EXPECT_THROW(FStore.DeleteGroup(a), ESoftException);
  std::lock_guard lock(FStore.Rules());
  EXPECT_EQ(FStore.Rules().FindByID(ruleID).SrcAddr.AddrType, TRuleAddrType::atAny);
}

// ---- the per-tick cache ---------------------------------------------------------------------------

class GroupCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The timer takes ownership of the clock, and FClock stays valid only as long as FTimer does.
    // The timer is made global because Match is not given one.
    auto clock = std::make_unique<test::TManualTickClock>();
    FClock = clock.get();
    FTimer = std::make_unique<TCoreTimer>(std::move(clock));
    TCoreTimer::SetGlobal(FTimer.get());
    FClock->AdvanceTo(*FTimer, 2);
  }
  // The fixture's members are destroyed after TearDown, so the global pointer is cleared while the
  // timer still exists.
  void TearDown() override { TCoreTimer::SetGlobal(nullptr); }

  // A group of Count entries that the index leaves to the caller's test (local-host entries),
  // the last of them passing for 10.0.0.5 only.
  void Build(int Count) {
    auto group = std::make_unique<TCoreGroupItem>();
    // The list has no database to assign an ID, so it is set by hand.
    group->ID = 1;
    group->Name = "g";
    for (int i = 0; i < Count; ++i) {
      auto e = std::make_unique<TGroupAddrItem>();
      e->AddrType = TRuleAddrType::atLocalHost;
      group->Items.Add(std::move(e));
    }
    FList.Add(std::move(group));
    FList.ListChanged();
  }
  int32_t Match(const std::string& IP) {
    std::lock_guard lock(FList);
    const int last = Group().Items.Count() - 1;
    // The callback counts its calls and passes for the last entry alone, so a full scan costs as
    // many tests as there are entries. The result is the index of the entry that passed, or -1.
    return Group().Match(TIPAddr(IP), THWAddr("020000000001"), true, [&](int32_t i) {
      ++Tests;
      return i == last && IP == Passing;
    });
  }
  // Within this fixture the name hides the free function Group, which is why Build puts its group
  // together by hand.
  TCoreGroupItem& Group() { return FList[0]; }

  test::TManualTickClock* FClock = nullptr;
  std::unique_ptr<TCoreTimer> FTimer;
  TCoreGroupList FList{nullptr};  // in memory only
  int Tests = 0;
  // Tests change this between matches without telling the list, to make a cached answer out of
  // date.
  std::string Passing = "10.0.0.5";
};

TEST_F(GroupCacheTest, AGroupOfFiveOrFewerEntriesNeverCaches) {
  Build(3);
  EXPECT_EQ(Match("10.0.0.5"), 2);
  EXPECT_EQ(Match("10.0.0.5"), 2);
  // Two scans of three entries each: the second match was not shortened.
  EXPECT_EQ(Tests, 6);
  EXPECT_EQ(Group().CacheCount(), 0);
}

TEST_F(GroupCacheTest, RepeatsWithinATickAreAnsweredFromTheCache) {
  Build(10);
  EXPECT_EQ(Match("10.0.0.5"), 9);
  EXPECT_EQ(Match("10.0.0.6"), -1);
  // Two addresses, ten entries each. The first passes only at the last entry, so it costs a full
  // scan as well.
  EXPECT_EQ(Tests, 20);
  Tests = 0;
  EXPECT_EQ(Match("10.0.0.5"), 9);
  EXPECT_EQ(Tests, 1) << "the cached entry alone is tested again";
  EXPECT_EQ(Match("10.0.0.6"), -1);
  EXPECT_EQ(Tests, 1) << "no entry passed: answered at once";
  EXPECT_EQ(Group().CacheCount(), 2);

  // The cached entry no longer passes: a full scan finds the answer.
  Passing = "10.0.0.7";
  Tests = 0;
  EXPECT_EQ(Match("10.0.0.5"), -1);
  // One test of the cached entry, which now fails, and then ten for the full scan.
  EXPECT_EQ(Tests, 11);

  // A tick later every pair is scanned again.
  FClock->Advance(1);
  Passing = "10.0.0.6";
  Tests = 0;
  EXPECT_EQ(Match("10.0.0.6"), 9);
  EXPECT_EQ(Tests, 10);
}

TEST_F(GroupCacheTest, ThePurgeDropsEntriesUnusedFor30TicksAndAChangeEmptiesTheCache) {
  Build(10);
  Match("10.0.0.5");
  FClock->Advance(20);
  Match("10.0.0.6");
  FClock->Advance(10);
  FList.PurgeCaches();
  EXPECT_EQ(Group().CacheCount(), 1) << "10.0.0.5 was last stored 30 ticks ago";
  FList.ListChanged();
  EXPECT_EQ(Group().CacheCount(), 0);
}

TEST_F(GroupCacheTest, ACacheAtItsLimitStartsAfresh) {
  // Six entries are enough for the group to cache; the groups of three above do not.
  Build(6);
  for (int i = 0; i < TCoreGroupItem::kCacheLimit; ++i)
    Match("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  EXPECT_EQ(Group().CacheCount(), TCoreGroupItem::kCacheLimit);
  Match("10.1.0.0");
  EXPECT_EQ(Group().CacheCount(), TCoreGroupItem::kCacheLimit) << "a known pair is stored in place";
  // A new pair at the limit empties the cache first and is then stored, which leaves one entry; no
  // single old entry is picked for removal.
  Match("10.2.0.0");
  EXPECT_EQ(Group().CacheCount(), 1);
}

}  // namespace
}  // namespace qs

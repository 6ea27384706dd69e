#include "core/store/Core.Groups.h"

#include <gtest/gtest.h>

#include "tests/store/ListTestUtil.h"

namespace qs {
namespace {

using test::SaveXML;
using test::TListDB;
using test::TRows;

struct TEntry {
  TRuleAddrType Type;
  const char* Text;
  bool Inverted;
  const char* Comment;
};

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
    FGroups = std::make_unique<TCoreGroupList>(&FDB.DB());
    TSQLiteLock dbLock(FDB.DB());
    FGroups->LoadFromDB();
  }
  void Reopen() {
    FGroups.reset();
    FDB.Reopen();
    Load();
  }
  TRows Entries() {
    return FDB.Rows("SELECT GROUP_ID, ADDR_TYPE, ADDR_VALUE, INVERTED, COMMENT FROM ADDR_GROUP_ENTRY ORDER BY ROWID");
  }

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
  EXPECT_EQ(Entries(), (TRows{{so, "2", "10.0.0.9", "0", "printer"},
                              {so, "0", "<null>", "1", "<null>"},
                              {so, "4", "10.0.0.1,10.0.0.5", "0", "<null>"},
                              {sl, "6", "001A2B3C4D5E", "0", "bench"}}));
  EXPECT_FALSE(FGroups->HasDomainEntries());

  // An update rewrites the group's entries as a whole.
  auto edited = Group("office", {{TRuleAddrType::atDomainName, "example.org", false, "site"}});
  edited->ID = office;
  FGroups->UpdateItem(*edited);
  EXPECT_TRUE(FGroups->HasDomainEntries());
  EXPECT_EQ(FGroups->FindByID(office).Items.Count(), 1);
  EXPECT_EQ(Entries(), (TRows{{sl, "6", "001A2B3C4D5E", "0", "bench"}, {so, "8", "example.org", "0", "site"}}));

  const std::string officeXML = SaveXML(FGroups->FindByID(office)), labXML = SaveXML(FGroups->FindByID(lab));
  Reopen();
  ASSERT_EQ(FGroups->Count(), 2);
  EXPECT_EQ(SaveXML(FGroups->FindByID(office)), officeXML);
  EXPECT_EQ(SaveXML(FGroups->FindByID(lab)), labXML);
  EXPECT_TRUE(FGroups->HasDomainEntries());

  {
    TSQLiteLock dbLock(FDB.DB());
    std::lock_guard listLock(*FGroups);
    FGroups->DeleteByID(office);
  }
  EXPECT_EQ(Entries(), (TRows{{sl, "6", "001A2B3C4D5E", "0", "bench"}}));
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
  FDB.Exec("CREATE TRIGGER NO_BOOM BEFORE INSERT ON ADDR_GROUP_ENTRY WHEN NEW.COMMENT = 'boom' "
           "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  const TRows rowsBefore = Entries();
  const std::string before = SaveXML(FGroups->Items(0));
  auto edited = Group("renamed", {{TRuleAddrType::atSingleIPv4, "10.0.0.1", false, "fine"},
                                  {TRuleAddrType::atSingleIPv4, "10.0.0.2", false, "boom"}});
  edited->ID = id;
  EXPECT_THROW(FGroups->UpdateItem(*edited), ESQLiteException);
  EXPECT_EQ(SaveXML(FGroups->Items(0)), before);
  EXPECT_EQ(Entries(), rowsBefore);
  EXPECT_EQ(FDB.Value("SELECT NAME FROM ADDR_GROUP"), "g");

  EXPECT_THROW(FGroups->AddItem(Group("new", {{TRuleAddrType::atAny, "", false, "boom"}})), ESQLiteException);
  EXPECT_EQ(FGroups->Count(), 1);
  EXPECT_EQ(FDB.Value("SELECT COUNT(*) FROM ADDR_GROUP"), "1");
}

}  // namespace
}  // namespace qs

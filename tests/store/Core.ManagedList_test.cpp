/*
 * Checks that the managed lists keep their in-memory items and their database rows in step. A
 * typed suite runs the same add, edit, move, delete, failure and reload scenarios over six list
 * types, each described by a small case struct that builds the list and fills its items. Further
 * tests cover edits arriving as XML, storage details of single lists, a list without a database,
 * and concurrent use. Results are compared as saved XML and by direct SQL, so a change that
 * reaches only memory or only the table shows up.
 */
#include "core/store/Core.ManagedList.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/Common.Exceptions.h"
#include "core/engine/Core.Adapters.h"
#include "core/store/Core.BridgeList.h"
#include "core/store/Core.MappingList.h"
#include "core/store/Core.Notifications.h"
#include "core/store/Core.Quotas.h"
#include "core/store/Core.Schedules.h"
#include "core/store/Core.WebFileList.h"
#include "tests/store/ListTestUtil.h"

namespace qs {
namespace {

using test::SaveXML;
using test::TListDB;

// Per list: how to build it and how to fill an item with values that differ from the defaults
// and from one Seed to the next.
struct TQuotaCase {
  using TList = TCoreQuotaList;
  using TItem = TCoreQuotaItem;
  // The list and its items are built from this one settings object, which is static and so
  // outlives every list a test makes.
  static inline TCommonSettings Settings;
  static std::unique_ptr<TList> Make(TCoreDB& DB) { return std::make_unique<TList>(&DB, Settings); }
  static std::unique_ptr<TItem> New() { return std::make_unique<TItem>(Settings); }
  // Seeds stay small: Minutes is 15 + Seed, so seed 9 gives 24, and the value would reach 60 at
  // seed 45. SmoothDrop is set for odd seeds only, which puts both states into the four-item test.
  static void Fill(TItem& q, int Seed) {
    q.InitialRate = TRuleRateValue(1000 + Seed, 2000 + Seed);
    q.ReducedRate = TRuleRateValue(TRuleRateValue::kBlocked, TRuleRateValue::kBlocked);
    q.Threshold = TVolumeThreshold(500 + Seed, 700);
    q.SmoothDrop = Seed % 2 == 1;
    q.Period = TQuotaPeriod::qpPerWeek;
    q.Hours = 3;
    q.Minutes = 15 + static_cast<uint32_t>(Seed);
    q.WeekBeginsOn = 3;
    q.MonthBeginsOn = 28;
    q.CountMethod = TQuotaCountMethod::qcSum;
  }
};

struct TScheduleCase {
  using TList = TCoreScheduleList;
  using TItem = TCoreScheduleItem;
  static std::unique_ptr<TList> Make(TCoreDB& DB) { return std::make_unique<TList>(&DB); }
  static std::unique_ptr<TItem> New() { return std::make_unique<TItem>(); }
  static void Fill(TItem& s, int Seed) {
    // Day d gets d + Seed characters, so no two days of an item are alike: with seed 9, day 1 has
    // ten and day 7 sixteen. A mix-up of days in storage would change the snapshot.
    for (int d = 1; d <= 7; ++d) s.SetDayText(d, std::string(static_cast<size_t>(d + Seed), '1'));
  }
};

struct TNotificationCase {
  using TList = TCoreNotificationList;
  using TItem = TCoreNotificationItem;
  static std::unique_ptr<TList> Make(TCoreDB& DB) { return std::make_unique<TList>(&DB); }
  static std::unique_ptr<TItem> New() { return std::make_unique<TItem>(); }
  // Only the subject varies with the seed. The body carries line breaks and a placeholder, which
  // have to come back from the table unexpanded and unaltered.
  static void Fill(TItem& n, int Seed) {
    n.NotificationType = TNotificationType::ntBoostAdded;
    n.Subject = "Quota of " + std::to_string(Seed);
    n.BodyText = "Dear user,\r\nyou got {QUOTA_BOOST} more.\r\n";
  }
};

struct TMappingCase {
  using TList = TCoreMappingList;
  using TItem = TCoreMappingItem;
  static std::unique_ptr<TList> Make(TCoreDB& DB) { return std::make_unique<TList>(&DB); }
  static std::unique_ptr<TItem> New() { return std::make_unique<TItem>(); }
  static void Fill(TItem& m, int Seed) {
    m.MappingType = TMappingType::mtRedirectURL;
    m.LocalPort = static_cast<uint16_t>(8080 + Seed);
    m.SetRedirectURL("http://portal.example/" + std::to_string(Seed));
  }
};

struct TBridgeCase {
  using TList = TCoreBridgeList;
  using TItem = TCoreBridgeItem;
  static std::unique_ptr<TList> Make(TCoreDB& DB) { return std::make_unique<TList>(&DB); }
  static std::unique_ptr<TItem> New() { return std::make_unique<TItem>(); }
  static void Fill(TItem& b, int Seed) {
    b.SrcAdapterID = 0xFEDCBA98u + static_cast<uint32_t>(Seed);  // beyond the signed 32-bit range
    b.DstAdapterID = 17;
  }
};

struct TWebFileCase {
  using TList = TCoreWebFileList;
  using TItem = TCoreWebFileItem;
  static std::unique_ptr<TList> Make(TCoreDB& DB) { return std::make_unique<TList>(&DB); }
  static std::unique_ptr<TItem> New() { return std::make_unique<TItem>(); }
  // The zero bytes in the middle catch storage that treats the content as text: cut at the first
  // zero, only four of the eight bytes would come back.
  static void Fill(TItem& w, int Seed) { w.Bytes = {0x89, 'P', 'N', 'G', 0, 0, static_cast<uint8_t>(Seed), 0xFF}; }
};

// FDB is declared before FList, so the list is destroyed first and never outlives the database it
// was built on. Test bodies reach the members through this-> because the base class depends on the
// type parameter.
template <typename C>
class ManagedListTest : public ::testing::Test {
 protected:
  using TList = typename C::TList;
  using TItem = typename C::TItem;

  // Sets no ID: AddItem assigns one, and a test that wants to update an item puts the target ID in
  // itself.
  std::unique_ptr<TItem> Make(const std::string& Name, int Seed) {
    auto item = C::New();
    item->Name = Name;
    C::Fill(*item, Seed);
    return item;
  }
  // Closes the lists and the file, reopens and loads a fresh list.
  void Reopen() {
    // The list was built on the current database, so it is dropped before that database is closed
    // and reopened.
    FList.reset();
    FDB.Reopen();
    Load();
  }
  void Load() {
    FList = C::Make(FDB.DB());
    // LoadFromDB runs under both locks, database first and list second. Keep this order wherever
    // both are taken, since two threads taking them in opposite orders could deadlock.
    TSQLiteLock dbLock(FDB.DB());
    std::lock_guard listLock(*FList);
    FList->LoadFromDB();
  }
  // One XML text per item in list order, so equal snapshots mean the same number of items, the
  // same order and the same saved values.
  std::vector<std::string> Snapshot() const {
    std::vector<std::string> xml;
    for (const TItem& item : *FList) xml.push_back(SaveXML(item));
    return xml;
  }
  // Counts in the table itself and not in the list, which lets a test notice a row that the list
  // does not know about.
  int RowCount() { return std::stoi(FDB.Value("SELECT COUNT(*) FROM " + FList->GetTableName())); }

  TListDB FDB;
  std::unique_ptr<TList> FList;
};

using TListCases = ::testing::Types<TQuotaCase, TScheduleCase, TNotificationCase, TMappingCase, TBridgeCase, TWebFileCase>;
TYPED_TEST_SUITE(ManagedListTest, TListCases);

// Items 0 to 3 are added, 1 is renamed and 2 deleted, leaving 0, 1, 3. MoveItem(0, 2) then makes
// the memory order 1, 3, 0, while the reload brings back 0, 1, 3.
TYPED_TEST(ManagedListTest, AddEditMoveDeleteSurviveReopen) {
  this->Load();
  auto& list = *this->FList;
  uint32_t ids[4];
  for (int i = 0; i < 4; ++i) ids[i] = list.AddItem(this->Make("item " + std::to_string(i), i)).ID;
  EXPECT_NE(ids[0], 0u);
  // Comparing addresses shows that FindByID yields the object held by the list and not a copy of
  // it.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(&list.FindByID(ids[i]), &list[i]) << "findable at once: " << i;

  auto edited = this->Make("renamed", 9);
  // UpdateItem picks its target by the ID inside the passed item, so the replacement must carry
  // the ID of the item it replaces.
  edited->ID = ids[1];
  list.UpdateItem(*edited);
  {
    // The scope releases both locks before Reopen destroys the list; a mutex must not be destroyed
    // while it is held.
    TSQLiteLock dbLock(this->FDB.DB());
    std::lock_guard listLock(list);
    list.DeleteByID(ids[2]);
  }
  list.MoveItem(0, 2);  // in memory only: other lists load in ID order
  const std::vector<std::string> before = this->Snapshot();

  this->Reopen();
  // Ends the test on a wrong count, because the lines below index three elements.
  ASSERT_EQ(this->FList->Count(), 3);
  std::vector<std::string> after = this->Snapshot();
  // ID order: 1, 3, 0 in memory becomes 0, 1, 3 on load.
  EXPECT_EQ(after[0], before[2]);
  EXPECT_EQ(after[1], before[0]);
  EXPECT_EQ(after[2], before[1]);
  EXPECT_EQ(this->FList->FindByID(ids[1]).Name, "renamed");
  EXPECT_EQ(SaveXML(this->FList->FindByID(ids[1])), [&] {
    edited->ID = ids[1];
    return SaveXML(*edited);
  }());
}

TYPED_TEST(ManagedListTest, AddGivesTheRowIDAndIgnoresARequestedOne) {
  this->Load();
  this->FList->AddItem(this->Make("first", 1));
  auto item = this->Make("second", 2);
  item->ID = 4242;
  // The ID is read from the returned reference to the stored item, as the local pointer has been
  // moved away.
  const uint32_t id = this->FList->AddItem(std::move(item)).ID;
  EXPECT_NE(id, 4242u);
  EXPECT_EQ(this->FDB.Value("SELECT NAME FROM " + this->FList->GetTableName() + " WHERE ID = " + std::to_string(id)),
            "second");
}

TYPED_TEST(ManagedListTest, FailedAddLeavesListAndTableUnchanged) {
  this->Load();
  this->FList->AddItem(this->Make("kept", 1));
  const auto before = this->Snapshot();
  // An empty name is stored as NULL, which NAME NOT NULL rejects, in the record's words.
  try {
    this->FList->AddItem(this->Make("", 2));
    // Reached only if nothing was thrown; it records the failure and lets the checks below still
    // run.
    ADD_FAILURE() << "an empty name was stored";
  } catch (const ESoftException& e) {
    EXPECT_TRUE(std::string(e.what()).ends_with(": Name must not be empty")) << e.what();
  }
  EXPECT_EQ(this->Snapshot(), before);
  EXPECT_EQ(this->RowCount(), 1);
  // The kept item must still be found by ID, so the failed add has not disturbed the lookup
  // either.
  EXPECT_NO_THROW(this->FList->FindByID(this->FList->Items(0).ID));
}

// The snapshot is compared twice: first against the list in memory, then after a reload, which
// shows that the row was left alone as well.
TYPED_TEST(ManagedListTest, FailedUpdateLeavesItemAndRowUnchanged) {
  this->Load();
  const uint32_t id = this->FList->AddItem(this->Make("kept", 1)).ID;
  const auto before = this->Snapshot();
  auto edited = this->Make("", 5);
  edited->ID = id;
  EXPECT_THROW(this->FList->UpdateItem(*edited), ESoftException);
  EXPECT_EQ(this->Snapshot(), before);
  this->Reopen();
  EXPECT_EQ(this->Snapshot(), before);
}

TYPED_TEST(ManagedListTest, UnknownIDsAreNotFound) {
  this->Load();
  this->FList->AddItem(this->Make("only", 1));
  auto edited = this->Make("x", 1);
  edited->ID = 999;
  EXPECT_THROW(
      {
        try {
          this->FList->UpdateItem(*edited);
        } catch (const ESoftException& e) {
          // The inner handler checks the message and rethrows, so that the outer EXPECT_THROW can
          // still check the type.
          EXPECT_STREQ(e.what(), kObjectNotFound);
          throw;
        }
      },
      ESoftException);
  TSQLiteLock dbLock(this->FDB.DB());
  std::lock_guard listLock(*this->FList);
  EXPECT_THROW(this->FList->DeleteByID(999), ESoftException);
  EXPECT_EQ(this->FList->Count(), 1);
  EXPECT_EQ(this->RowCount(), 1);
}

// The edit of the command protocol: the whole record as XML, with the document element current.
class XMLUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FList = std::make_unique<TCoreQuotaList>(&FDB.DB(), FSettings);
    auto q = std::make_unique<TCoreQuotaItem>(FSettings);
    q->Name = "Daily";
    q->Hours = 2;
    q->InitialRate = TRuleRateValue(100, 100);
    q->ReducedRate = TRuleRateValue(10, 10);
    q->Threshold = TVolumeThreshold(50, 50);
    FList->AddItem(std::move(q));
  }
  // The live record as the console would send it, after Edit, with every From replaced by To.
  std::string EditedXML(const std::function<void(TCoreQuotaItem&)>& Edit, const std::string& From = "",
                        const std::string& To = "") {
    TCoreQuotaItem copy(FSettings);
    copy.Assign(FList->Items(0));
    Edit(copy);
    std::string xml = SaveXML(copy);
    // Replaces the first match only. If From does not occur, find yields npos and replace throws
    // std::out_of_range, so a stale search text fails the test loudly.
    if (!From.empty()) xml.replace(xml.find(From), From.size(), To);
    return xml;
  }
  TCoreQuotaItem& Update(const std::string& XML) {
    // The text and its reader are members, so both outlive this call and the reader works on a
    // string that stays in place, not on a temporary argument.
    FXML = XML;
    FReader = std::make_unique<TXMLReader>(FXML);
    FReader->Start();
    return FList->UpdateFromXML(*FReader);
  }

  TListDB FDB;
  TCommonSettings FSettings;
  std::unique_ptr<TCoreQuotaList> FList;
  std::string FXML;
  std::unique_ptr<TXMLReader> FReader;
};

TEST_F(XMLUpdateTest, StoresTheLoadedElement) {
  TCoreQuotaItem& q = Update(EditedXML([](TCoreQuotaItem& e) {
    e.Name = "Weekly";
    e.Hours = 5;
    e.InitialRate = TRuleRateValue(300, 200);
  }));
  EXPECT_EQ(&q, &FList->Items(0));
  EXPECT_EQ(q.Name, "Weekly");
  EXPECT_EQ(q.InitialRate.OutValue, 200);
  EXPECT_EQ(FDB.Rows("SELECT NAME, HOURS, INITIAL_RATE_IN, INITIAL_RATE_OUT FROM QUOTA"),
            (test::TRows{{"Weekly", "5", "300", "200"}}));
}

// The edited name has already been read when the bad number raises EConvertError. The unchanged
// XML and row prove that a half-read record reaches neither the list nor the table.
TEST_F(XMLUpdateTest, MalformedElementChangesNothing) {
  const std::string before = SaveXML(FList->Items(0));
  // The name loads before the malformed number is met.
  EXPECT_THROW(Update(EditedXML([](TCoreQuotaItem& e) { e.Name = "Broken"; }, "<hours>2</hours>",
                                "<hours>many</hours>")),
               EConvertError);
  EXPECT_EQ(SaveXML(FList->Items(0)), before);
  EXPECT_EQ(FDB.Rows("SELECT NAME, HOURS FROM QUOTA"), (test::TRows{{"Daily", "2"}}));
}

TEST_F(XMLUpdateTest, FailedWriteChangesNothing) {
  // The trigger makes SQLite refuse the UPDATE, so here the XML loads completely and the failure
  // comes only from the write.
  FDB.Exec("CREATE TRIGGER NO_EDIT BEFORE UPDATE ON QUOTA BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::string before = SaveXML(FList->Items(0));
  EXPECT_THROW(Update(EditedXML([](TCoreQuotaItem& e) { e.Name = "Weekly"; })), ESQLiteException);
  EXPECT_EQ(SaveXML(FList->Items(0)), before);
}

TEST(ManagedListStorage, EmptyStringsAreNullAndReadBackEmpty) {
  TListDB db;
  {
    TCoreMappingList list(&db.DB());
    auto m = std::make_unique<TCoreMappingItem>();
    m->Name = "port only";
    m->LocalPort = 3128;
    list.AddItem(std::move(m));
  }
  EXPECT_EQ(db.Value("SELECT REDIRECT_URL IS NULL FROM MAPPING"), "1");
  // A second list on the same database: what it holds can only have come from the row, not from
  // the first list's memory.
  TCoreMappingList list(&db.DB());
  TSQLiteLock dbLock(db.DB());
  list.LoadFromDB();
  EXPECT_EQ(list.Items(0).GetRedirectURL(), "");
  EXPECT_EQ(list.Items(0).LocalPort, 3128);
}

// SUBJECT and BODY_TEXT are NOT NULL: empty texts there are stored as empty strings, so a
// notification with an empty subject or body can be stored and reads back the same.
TEST(ManagedListStorage, NotificationWithEmptyTextsIsStored) {
  TListDB db;
  {
    TCoreNotificationList list(&db.DB());
    auto n = std::make_unique<TCoreNotificationItem>();
    n->Name = "silent";
    list.AddItem(std::move(n));
  }
  // A comparison with NULL yields NULL in SQL, so the result 1 is possible only if both columns
  // hold real empty strings.
  EXPECT_EQ(db.Value("SELECT SUBJECT = '' AND BODY_TEXT = '' FROM NOTIFICATION"), "1");
  TCoreNotificationList list(&db.DB());
  TSQLiteLock dbLock(db.DB());
  list.LoadFromDB();
  EXPECT_EQ(list.Items(0).Subject, "");
}

// The counter goes up by exactly one for each add, update and delete, so a hook that is skipped or
// called twice fails at the step concerned.
TEST(ManagedListStorage, BridgeChangesReachTheHook) {
  TListDB db;
  TCoreBridgeList list(&db.DB());
  int calls = 0;
  list.OnBridgesChanged = [&] { ++calls; };
  auto b = std::make_unique<TCoreBridgeItem>();
  b->Name = "lan-wan";
  const uint32_t id = list.AddItem(std::move(b)).ID;
  EXPECT_EQ(calls, 1);
  TCoreBridgeItem edited;
  edited.Assign(list.Items(0));
  edited.DstAdapterID = 9;
  list.UpdateItem(edited);
  EXPECT_EQ(calls, 2);
  TSQLiteLock dbLock(db.DB());
  list.DeleteByID(id);
  EXPECT_EQ(calls, 3);
}

// A list without a database over an in-memory base that has its own lock (the adapter list).
class TMemoryAdapterList : public TCoreManagedObjectList<TCoreAdapterItem, TCoreAdapterList> {
 public:
  // The null database makes this list memory-only: AddItem keeps the ID the item came with, and
  // LoadFromDB throws EListError.
  TMemoryAdapterList() : TCoreManagedObjectList(nullptr) {}
  std::string GetTableName() const override { return "ADAPTER"; }
};

TEST(MemoryList, KeepsItemsInMemoryWithTheirIDsUnderTheBaseLock) {
  TMemoryAdapterList list;
  {
    std::lock_guard held(list);
    // Locking the list must take the lock of its base exactly once; a separate lock in the derived
    // list would leave this depth at 0.
    EXPECT_EQ(static_cast<TCoreLock&>(list).LockDepth(), 1);
  }
  auto a = std::make_unique<TCoreAdapterItem>();
  a->ID = 0xA1B2C3D4;
  a->Name = "eth1";
  list.AddItem(std::move(a));
  EXPECT_EQ(list.FindByID(0xA1B2C3D4).Name, "eth1");
  TCoreAdapterItem edited;
  edited.Assign(list.Items(0));
  edited.MTU = 1500;
  list.UpdateItem(edited);
  EXPECT_EQ(list.Items(0).MTU, 1500);
  EXPECT_THROW(list.LoadFromDB(), EListError);
  list.DeleteByID(0xA1B2C3D4);
  EXPECT_TRUE(list.Empty());
}

// Writers and a reader on one list, each taking the database lock and then the list lock.
TEST(ManagedListThreads, ConcurrentAddsAndReadsKeepEveryItem) {
  TListDB db;
  TCoreNotificationList list(&db.DB());
  constexpr int kWriters = 3, kEach = 40;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        auto n = std::make_unique<TCoreNotificationItem>();
        n->Name = Format("w%d-%d", w, i);
        n->Subject = "s";
        n->BodyText = "b";
        list.AddItem(std::move(n));
      }
    });
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      std::lock_guard listLock(list);
      // The reader holds the list lock while iterating, so it would catch an item that became
      // visible before it received its row ID.
      for (const TCoreNotificationItem& n : list) EXPECT_NE(n.ID, 0u);
    }
  });
  // The writers are joined before the flag is set, which keeps the reader running during all the
  // adds. The totals, 3 * 40 = 120, are checked only once every thread has ended.
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(list.Count(), kWriters * kEach);
  EXPECT_EQ(db.Value("SELECT COUNT(DISTINCT ID) FROM NOTIFICATION"), std::to_string(kWriters * kEach));
}

}  // namespace
}  // namespace qs

#include "common/Common.Lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Common.Streaming.h"
#include "common/Common.Types.h"

namespace qs {
namespace {

int gLive = 0;  // live TItem instances, to see the lists destroy what they remove

class TItem : public TManagedItem {
 public:
  TItem() { ++gLive; }
  TItem(uint32_t id, std::string name) : TItem() {
    ID = id;
    Name = std::move(name);
  }
  ~TItem() override { --gLive; }
};

std::unique_ptr<TItem> Item(uint32_t id, const char* name = "") { return std::make_unique<TItem>(id, name); }

std::string Names(const TRemotableList<TItem>& l) {
  std::string s;
  for (const TItem& i : l) s += i.Name;
  return s;
}

class ListsTest : public ::testing::Test {
 protected:
  void SetUp() override { gLive = 0; }
  void TearDown() override { EXPECT_EQ(0, gLive) << "items leaked"; }
};

TEST_F(ListsTest, OwningListEdits) {
  TRemotableList<TItem> l;
  EXPECT_EQ(0, l.Add(Item(1, "a")));
  EXPECT_EQ(1, l.Add(Item(2, "b")));
  l.Insert(0, Item(3, "c"));
  l.Insert(3, Item(4, "d"));
  EXPECT_EQ("cabd", Names(l));
  l.Move(0, 3);
  EXPECT_EQ("abdc", Names(l));
  l.Move(2, 0);
  EXPECT_EQ("dabc", Names(l));
  EXPECT_EQ(4, gLive);

  l.Delete(1);
  EXPECT_EQ("dbc", Names(l));
  EXPECT_EQ(3, gLive);
  EXPECT_EQ(1, l.Remove(&l[1]));
  EXPECT_EQ(-1, l.Remove(nullptr));
  std::unique_ptr<TItem> taken = l.Extract(0);
  EXPECT_EQ("d", taken->Name);
  EXPECT_EQ("c", Names(l));
  EXPECT_EQ(2, gLive);
  taken.reset();

  for (int bad : {-1, 1}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(l[bad], EArgumentOutOfRangeException);
    EXPECT_THROW(l.Delete(bad), EArgumentOutOfRangeException);
    EXPECT_THROW(l.Move(0, bad), EArgumentOutOfRangeException);
  }
  EXPECT_THROW(l.Insert(2, Item(9)), EArgumentOutOfRangeException);
  EXPECT_EQ(1, gLive);  // the refused item is gone, the list unchanged
  l.Clear();
  EXPECT_EQ(0, l.Count());
}

// FindByID scans below 6 items and uses the index from 6; both must give the same answers.
TEST_F(ListsTest, FindByIDAtBothSizes) {
  for (int size : {3, 10}) {
    SCOPED_TRACE(size);
    TManagedList<TItem> l;
    for (int i = 1; i <= size; ++i) l.Add(Item(static_cast<uint32_t>(i * 10), "n"));
    TItem& second = l[1];
    EXPECT_EQ(&second, &l.FindByID(20));
    EXPECT_EQ(1, l.IndexOfID(20));
    for (uint32_t missing : {0u, 5u, 1000u}) {
      try {
        l.FindByID(missing);
        FAIL() << "found " << missing;
      } catch (const ESoftException& e) {
        EXPECT_STREQ("Object for this action was not found", e.what());
      }
      EXPECT_THROW(l.IndexOfID(missing), ESoftException);
    }
    l.Delete(1);  // removal takes the ID out of the index
    EXPECT_THROW(l.FindByID(20), ESoftException);
  }
}

TEST_F(ListsTest, DuplicateIDRefusedBeforeAnythingChanges) {
  TIdentifiedList<TItem> l;
  l.Add(Item(7, "a"));
  l.Add(Item(0, "b"));
  l.Add(Item(0, "c"));  // unstored items share ID 0 and are never indexed
  try {
    l.Add(Item(7, "dup"));
    FAIL() << "duplicate ID accepted";
  } catch (const EListError& e) {
    EXPECT_STREQ("Duplicates not allowed", e.what());
  }
  EXPECT_EQ("abc", Names(l));
  EXPECT_EQ(3, gLive);
}

TEST_F(ListsTest, ReindexAfterIDsAssigned) {
  TIdentifiedList<TItem> l;
  for (int i = 0; i < 8; ++i) l.Add(Item(0, "x"));
  for (int i = 0; i < 8; ++i) l[i].ID = static_cast<uint32_t>(100 + i);  // as the database does
  EXPECT_THROW(l.FindByID(104), ESoftException);  // not indexed yet
  l.Reindex();
  EXPECT_EQ(&l[4], &l.FindByID(104));
  l.Reindex();  // idempotent
  EXPECT_EQ(&l[7], &l.FindByID(107));
}

TEST_F(ListsTest, IndexNeverKeepsARemovedItem) {
  // An item whose ID changed after indexing must still leave the index when it is removed;
  // otherwise a lookup of the old ID would reach a destroyed item.
  TIdentifiedList<TItem> l;
  for (int i = 1; i <= 7; ++i) l.Add(Item(static_cast<uint32_t>(i), "x"));
  l[2].ID = 30;
  l.Delete(2);
  EXPECT_THROW(l.FindByID(3), ESoftException);
  EXPECT_THROW(l.FindByID(30), ESoftException);

  std::unique_ptr<TItem> out = l.Extract(0);
  EXPECT_THROW(l.FindByID(1), ESoftException);
  l.Add(std::move(out));  // may come back under the same ID
  EXPECT_EQ(1u, l.FindByID(1).ID);
}

class THashed : public TIdentifiedItem, public IHashable {
 public:
  QS_REMOTABLE(THashed)
  explicit THashed(uint32_t key = 0) : Key(key) {}
  uint32_t GetHashKey() const override { return Key; }
  uint32_t Key;
};

const TPropTable& THashed::ClassProps() { return TIdentifiedItem::ClassProps(); }

TEST_F(ListsTest, RemotableAssocListKeysItemsByHash) {
  TRemotableAssocList<THashed> l;
  EXPECT_EQ(9u, l.Add(std::make_unique<THashed>(9)));
  EXPECT_EQ(2u, l.Add(std::make_unique<THashed>(2)));
  EXPECT_THROW(l.Add(std::make_unique<THashed>(9)), EListError);  // colliding keys
  EXPECT_EQ(2, l.Count());
  EXPECT_EQ(2u, l.KeyAt(0));
  EXPECT_EQ(9u, l.Items(9)->Key);
  EXPECT_EQ(nullptr, l.Items(3));
}

}  // namespace
}  // namespace qs

namespace qs {
namespace {

// Loading a list replaces what it held: the items of an earlier load must not survive.
TEST_F(ListsTest, LoadingReplacesTheItems) {
  TIdentifiedList<TItem> source;
  source.Add(Item(1, "a"));
  source.Add(Item(2, "b"));
  std::string xml;
  {
    TXMLWriter w(xml);
    source.SaveToXML(w, "items");
    w.Finish();
  }
  TIdentifiedList<TItem> target;
  target.Add(Item(9, "old"));
  TXMLReader r(xml);
  r.Start();
  target.LoadFromXML(r, "items");
  ASSERT_EQ(2, target.Count());
  EXPECT_EQ("a", target[0].Name);
  EXPECT_EQ("b", target.FindByID(2).Name);
  EXPECT_THROW(target.FindByID(9), ESoftException);
}

}  // namespace
}  // namespace qs

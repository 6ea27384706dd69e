/*
 * Drives a list that maps unique keys to values in ascending key order, checking order, refusals,
 * growth, lookup and notifications, then a variant whose values are owned through unique_ptr. Keys
 * go in through Add or SetItem, and are then read back by key with Items, by position with KeyAt,
 * or by iteration. The lookup test runs the list beside a std::set as its model, while the
 * notification tests collect what OnNotify reports and compare the whole sequence. In the owning
 * test a shared counter of live values shows when the list destroys something.
 */
#include "common/AssocList.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace qs {
namespace {

std::vector<uint32_t> KeysOf(const TAssocList<uint32_t, int>& l) { return {l.Keys().begin(), l.Keys().end()}; }

TEST(AssocListTest, KeepsKeyOrderAndRefusesDuplicates) {
  TAssocList<uint32_t, int> l;
  l.Add(5, 50);
  l.Add(1, 10);
  l.Add(3, 30);
  EXPECT_EQ((std::vector<uint32_t>{1, 3, 5}), KeysOf(l));
  EXPECT_EQ((std::vector<int>{10, 30, 50}), std::vector<int>(l.Values().begin(), l.Values().end()));
  try {
    l.Add(3, 99);
    FAIL() << "duplicate accepted";
  } catch (const EListError& e) {
    EXPECT_STREQ("Duplicates not allowed", e.what());
  }
  EXPECT_EQ(3, l.Count());
  // Still 30 and not 99, so the refused Add left the stored value alone as well as the count.
  EXPECT_EQ(30, l.Items(3));

  EXPECT_EQ(0, l.Items(7));  // absent: null value, no error
  EXPECT_EQ(nullptr, l.Find(7));
  EXPECT_FALSE(l.Remove(7));
  EXPECT_EQ(3, l.Count());
  try {
    // With three entries the valid positions are 0 to 2, so 3 is the first one past the end.
    l.RemoveAt(3);
    FAIL() << "index 3 accepted";
  } catch (const EArgumentOutOfRangeException& e) {
    EXPECT_STREQ("Argument out of range", e.what());
  }
  EXPECT_THROW(l.RemoveAt(-1), EArgumentOutOfRangeException);
}

TEST(AssocListTest, UnsignedOrderForUnsignedKeys) {
  TAssocList<uint64_t, int> u;
  u.Add(0xFFFFFFFFFFFFFFFFull, 1);
  u.Add(1, 2);
  // Compared as signed numbers, the all-ones key would be -1 and sort before 1; in unsigned order
  // it comes last.
  EXPECT_EQ(1u, u.Keys()[0]);
  TAssocList<int32_t, int> s;
  s.Add(-1, 1);
  s.Add(1, 2);
  EXPECT_EQ(-1, s.Keys()[0]);
}

TEST(AssocListTest, CapacityGrowthSequence) {
  TAssocList<uint32_t, int> l(0);
  std::vector<int> caps{l.Capacity()};
  for (uint32_t i = 0; i < 95; ++i) {
    l.Add(i, 0);
    if (l.Capacity() != caps.back()) caps.push_back(l.Capacity());
  }
  // Steps are 4 up to 12, then 16 up to 76, then a quarter: 76 + 76 / 4 = 95. The 95 keys fill
  // that last step exactly, so no further growth shows.
  EXPECT_EQ((std::vector<int>{0, 4, 8, 12, 28, 44, 60, 76, 95}), caps);

  l.SetCapacity(10);  // below Count: ignored
  EXPECT_EQ(95, l.Capacity());
  l.Clear();
  EXPECT_EQ(95, l.Capacity());
  // Accepted now because the list is empty: Clear drops the entries but keeps the room for 95.
  l.SetCapacity(2);
  EXPECT_EQ(2, l.Capacity());
  TAssocList<uint32_t, int> pre(7);
  EXPECT_EQ(7, pre.Capacity());
}

// Lookups below, at and above the linear-scan limit agree with a reference set, in any
// insertion order and after removals.
TEST(AssocListTest, LookupMatchesReferenceAtEverySize) {
  const unsigned seed = 20240607;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int size = 0; size <= 40; ++size) {
    TAssocList<uint32_t, uint32_t> l;
    std::set<uint32_t> ref;
    while (static_cast<int>(ref.size()) < size) {
      const uint32_t k = rng() % 1000;
      // Add throws on a duplicate key, so a key goes into the list only when the set has newly
      // accepted it.
      if (ref.insert(k).second) l.Add(k, k * 2);
    }
    // Remove a third of them by key.
    for (auto it = ref.begin(); it != ref.end();) {
      if (rng() % 3 == 0) {
        // Remove must run before the erase, since the key is read through the iterator that the
        // erase invalidates.
        EXPECT_TRUE(l.Remove(*it));
        it = ref.erase(it);
      } else {
        ++it;
      }
    }
    // Fatal on purpose: the loop below steps through the set by position and would run past its
    // end if the list held more entries.
    ASSERT_EQ(static_cast<int>(ref.size()), l.Count()) << "size " << size;
    int pos = 0;
    for (auto e : l) {
      EXPECT_EQ(*std::next(ref.begin(), pos), e.Key);
      EXPECT_EQ(e.Key * 2, e.Value);
      ++pos;
    }
    // Covers the full range the keys are drawn from, so absent keys are looked up as well as
    // present ones.
    for (uint32_t k = 0; k < 1000; ++k) {
      const int i = l.IndexOf(k);
      if (ref.count(k)) {
        ASSERT_GE(i, 0) << "key " << k << " size " << size;
        EXPECT_EQ(k, l.KeyAt(i));
      } else {
        ASSERT_EQ(-1, i) << "key " << k << " size " << size;
      }
    }
  }
}

struct TNotice {
  int value;
  TCollectionNotification action;
  bool operator==(const TNotice&) const = default;
};

TEST(AssocListTest, Notifications) {
  std::vector<TNotice> notices;
  TAssocList<uint32_t, int> l;
  // The callback writes to notices by reference; the vector is declared before the list and so
  // outlives it.
  l.OnNotify = [&](TAssocList<uint32_t, int>&, const int& v, TCollectionNotification a) {
    notices.push_back({v, a});
  };
  l.Add(1, 10);
  l.Add(2, 20);
  l.SetItem(3, 30);  // a new key: inserted like Add, silently
  EXPECT_TRUE(notices.empty());
  l.SetItem(2, 21);  // an existing key: old value removed, new one added
  EXPECT_EQ((std::vector<TNotice>{{20, cnRemoved}, {21, cnAdded}}), notices);
  EXPECT_EQ(21, l.Items(2));
  notices.clear();
  l.Remove(1);
  EXPECT_EQ((std::vector<TNotice>{{10, cnRemoved}}), notices);
  notices.clear();
  l.Clear();  // last to first
  EXPECT_EQ((std::vector<TNotice>{{30, cnRemoved}, {21, cnRemoved}}), notices);
}

// Counts live instances so that tests see when the list destroys a value.
struct TTracked {
  explicit TTracked(int& live, int v) : Live(live), Value(v) { ++Live; }
  ~TTracked() { --Live; }
  int& Live;
  int Value;
};

TEST(AssocObjectListTest, OwnsAndDestroysValues) {
  // Both locals stand outside the inner block because the list's destructor still changes them
  // through the callback and the values' destructors.
  int live = 0;
  std::vector<int> seenBeforeDestroy;
  {
    TAssocObjectList<uint64_t, TTracked> l;
    l.OnNotify = [&](auto&, const std::unique_ptr<TTracked>& v, TCollectionNotification a) {
      // OnNotify sees the value before an owning list destroys it.
      if (a == cnRemoved) seenBeforeDestroy.push_back(v->Value);
    };
    l.Add(1, std::make_unique<TTracked>(live, 1));
    l.Add(2, std::make_unique<TTracked>(live, 2));
    l.Add(3, std::make_unique<TTracked>(live, 3));
    EXPECT_EQ(3, live);
    EXPECT_THROW(l.Add(2, std::make_unique<TTracked>(live, 22)), EListError);
    EXPECT_EQ(3, live);  // the refused value died with its unique_ptr; the list is unchanged
    EXPECT_EQ(2, l.Items(2)->Value);
    EXPECT_EQ(nullptr, l.Items(9));

    l.SetItem(2, std::make_unique<TTracked>(live, 20));
    EXPECT_EQ(3, live);
    EXPECT_EQ(20, l.Items(2)->Value);

    // Extract passes ownership to the caller, so the value outlives its entry. It is not reported
    // as cnRemoved either: 1 is absent from the sequence checked at the end.
    std::unique_ptr<TTracked> taken = l.Extract(1);
    ASSERT_TRUE(taken);
    EXPECT_EQ(1, taken->Value);
    EXPECT_EQ(2, l.Count());
    EXPECT_EQ(nullptr, l.Extract(1));
    taken.reset();
    EXPECT_EQ(2, live);

    l.Remove(3);
    EXPECT_EQ(1, live);
    l.Add(4, std::make_unique<TTracked>(live, 4));
  }
  EXPECT_EQ(0, live);  // destruction clears
  // 2 was replaced by SetItem and 3 removed by key; the destructor then clears from the last key
  // to the first, giving 4 (key 4) before 20 (key 2).
  EXPECT_EQ((std::vector<int>{2, 3, 4, 20}), seenBeforeDestroy);
}

}  // namespace
}  // namespace qs

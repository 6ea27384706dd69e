/*
 * Checks a registry of thread entries by key: writing an existing key destroys the item it
 * replaces and reports its removal, and a posted message reaches the queue of each entry that has
 * one. Entries only point to queues the test owns. The registry is its own lock, held while
 * entries are written.
 */
#include "core/engine/Core.ThreadInfo.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qs {
namespace {

TEST(CoreThreadInfoList, WritingAnExistingKeyReplacesAndDestroysTheOldItem) {
  TCoreThreadInfoList registry;
  std::vector<std::string> removed;
  registry.OnNotify = [&](auto&, const std::unique_ptr<TCoreThreadInfoItem>& item, TCollectionNotification action) {
    if (action == cnRemoved && item) removed.push_back(item->AdapterName);
  };
  std::lock_guard guard(registry);
  registry.SetItem(7, std::make_unique<TCoreThreadInfoItem>(TCoreThreadInfoItem{"eth1", 11, 100, nullptr, nullptr}));
  registry.SetItem(3, std::make_unique<TCoreThreadInfoItem>(TCoreThreadInfoItem{"eth0", 10, 101, nullptr, nullptr}));
  registry.SetItem(7, std::make_unique<TCoreThreadInfoItem>(TCoreThreadInfoItem{"eth2", 12, 102, nullptr, nullptr}));
  EXPECT_EQ(registry.Count(), 2);
  EXPECT_EQ(registry.Items(7)->AdapterName, "eth2");
  EXPECT_EQ(removed, (std::vector<std::string>{"eth1"}));
  // The callback refers to a local that dies before the registry does, so it is unhooked first.
  registry.OnNotify = nullptr;
}

TEST(CoreThreadInfoList, PostToAllReachesEveryThreadWithAQueue) {
  TCoreThreadInfoList registry;
  TThreadMessageQueue q1, q2;
  {
    std::lock_guard guard(registry);
    registry.SetItem(1, std::make_unique<TCoreThreadInfoItem>(TCoreThreadInfoItem{"a", 1, 1, &q1, nullptr}));
    registry.SetItem(2, std::make_unique<TCoreThreadInfoItem>(TCoreThreadInfoItem{"b", 2, 2, nullptr, nullptr}));
    registry.SetItem(3, std::make_unique<TCoreThreadInfoItem>(TCoreThreadInfoItem{"c", 3, 3, &q2, nullptr}));
  }
  // Posted after the guard's block has ended; entry 2 has no queue and is not counted.
  EXPECT_EQ(registry.PostToAll({1025, 0, 0}), 2);
  TThreadMessage m;
  ASSERT_TRUE(q1.Peek(m));
  EXPECT_EQ(m.Msg, 1025u);
  ASSERT_TRUE(q2.Peek(m));
  EXPECT_EQ(m.Msg, 1025u);
}

}  // namespace
}  // namespace qs

#pragma once
// The persistent list of bridges (table BRIDGE).
//
// Every change of an item (added, removed, updated, moved) calls OnBridgesChanged, through which
// the core tells the capture threads to re-read the bridges. The hook runs under the list lock
// and must not take an outer lock.
//
// Thread safety: as TCoreManagedObjectList; the bridge list lock guards the items.

#include <functional>
#include <string>
#include <vector>

#include "common/Common.Bridges.h"
#include "core/store/Core.ManagedList.h"

namespace qs {

class TCoreBridgeItem : public TCommonBridgeItem {};

class TCoreBridgeList : public TCoreManagedObjectList<TCoreBridgeItem> {
 public:
  // The thread message that makes a capture thread re-read the bridges.
  static constexpr uint32_t kBridgesChangedMessage = 1025;

  explicit TCoreBridgeList(TSQLiteDB* DB);
  std::string GetTableName() const override { return "BRIDGE"; }

  std::function<void()> OnBridgesChanged;  // set before the list is shared

 protected:
  const std::vector<TListColumn<TCoreBridgeItem>>& Columns() const override { return FColumns; }
  void ItemChanged(TCoreBridgeItem& Item, TItemAction Action) override;

 private:
  std::vector<TListColumn<TCoreBridgeItem>> FColumns;
};

}  // namespace qs

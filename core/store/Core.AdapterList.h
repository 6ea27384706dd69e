#pragma once
// The list of the adapters the packet filter reports. It is not stored: the list keeps its items
// in memory under its lock only, and an added adapter keeps the ID it was given.
//
// Thread safety: as TCoreManagedObjectList; the adapter list lock guards the items.

#include <string>

#include "common/Common.Adapters.h"
#include "core/store/Core.ManagedList.h"

namespace qs {

class TCoreAdapterItem : public TCommonAdapterItem {};

class TCoreAdapterList : public TCoreManagedObjectList<TCoreAdapterItem> {
 public:
  TCoreAdapterList();
  std::string GetTableName() const override { return "ADAPTER"; }
};

}  // namespace qs

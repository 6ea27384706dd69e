/*
 * Ties a bridge's two adapter IDs to their columns and forwards item changes to the hook when one
 * is set.
 */
#include "core/store/Core.BridgeList.h"

namespace qs {

TCoreBridgeList::TCoreBridgeList(TSQLiteDB* DB) : TCoreManagedObjectList(DB) {
  AddPropColumns(FColumns, {{"SRC_ADAPTER_ID", "SrcAdapterID"}, {"DST_ADAPTER_ID", "DstAdapterID"}});
}

void TCoreBridgeList::ItemChanged(TCoreBridgeItem& Item, TItemAction Action) {
  (void)Item;
  (void)Action;
  if (OnBridgesChanged) OnBridgesChanged();
}

}  // namespace qs

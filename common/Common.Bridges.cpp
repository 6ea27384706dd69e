#include "common/Common.Bridges.h"

namespace qs {

const TPropTable& TCommonBridgeItem::ClassProps() {
  using B = TCommonBridgeItem;
  static const TPropTable t = TPropTableBuilder<B>(TManagedItem::ClassProps())
                                  .Field("SrcAdapterID", &B::SrcAdapterID)
                                  .Field("DstAdapterID", &B::DstAdapterID)
                                  .Build();
  return t;
}

}  // namespace qs

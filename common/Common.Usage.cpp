#include "common/Common.Usage.h"

namespace qs {

const TPropTable& TCommonUsageBytes::ClassProps() {
  static const TPropTable t = TPropTableBuilder<TCommonUsageBytes>(TRemotable::ClassProps())
                                  .Field("RecvBytes", &TCommonUsageBytes::RecvBytes)
                                  .Field("SendBytes", &TCommonUsageBytes::SendBytes)
                                  .Build();
  return t;
}

const TPropTable& TCommonStreamUsageBytes::ClassProps() {
  static const TPropTable t = TPropTableBuilder<TCommonStreamUsageBytes>(TCommonUsageBytes::ClassProps())
                                  .Field("StreamID", &TCommonStreamUsageBytes::StreamID)
                                  .Build();
  return t;
}

const TPropTable& TCommonUsageGroupedItem::ClassProps() {
  static const TPropTable t = TPropTableBuilder<TCommonUsageGroupedItem>(TCommonUsageBytes::ClassProps())
                                  .Field("Day", &TCommonUsageGroupedItem::Day, TPropKind::Date)
                                  .Build();
  return t;
}

const TPropTable& TCommonUsageUngroupedItem::ClassProps() {
  static const TPropTable t =
      TPropTableBuilder<TCommonUsageUngroupedItem>(TCommonStreamUsageBytes::ClassProps())
          .Field("Day", &TCommonUsageUngroupedItem::Day, TPropKind::Date)
          .Build();
  return t;
}

}  // namespace qs

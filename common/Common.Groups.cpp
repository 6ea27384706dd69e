#include "common/Common.Groups.h"

namespace qs {

const TPropTable& TGroupAddrItem::ClassProps() {
  static const TPropTable t = TPropTableBuilder<TGroupAddrItem>(TRuleAddr::ClassProps())
                                  .Field("Comment", &TGroupAddrItem::Comment)
                                  .Build();
  return t;
}

const TPropTable& TCommonGroupItem::ClassProps() {
  static const TPropTable t = TPropTableBuilder<TCommonGroupItem>(TManagedItem::ClassProps())
                                  .Field("Items", &TCommonGroupItem::Items)
                                  .Build();
  return t;
}

int TCommonGroupItem::IndexOfGroupRef(uint32_t GroupID) const {
  for (int i = 0; i < Items.Count(); ++i) {
    const TGroupAddrItem& entry = Items[i];
    if (entry.AddrType == TRuleAddrType::atGroup && entry.GroupID == GroupID) return i;
  }
  return -1;
}

}  // namespace qs

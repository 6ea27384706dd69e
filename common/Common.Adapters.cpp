#include "common/Common.Adapters.h"

namespace qs {

const TPropTable& TCommonAdapterItem::ClassProps() {
  using A = TCommonAdapterItem;
  static const TPropTable t = TPropTableBuilder<A>(TManagedItem::ClassProps())
                                  .Field("MTU", &A::MTU)
                                  .Field("Medium", &A::Medium)
                                  .Field("Handle", &A::Handle)
                                  .Access("HWString", &A::GetHWString, &A::SetHWString)
                                  .Build();
  return t;
}

std::string TCommonAdapterItem::GetHWString() const { return HWAddrToStr(HWAddr); }

void TCommonAdapterItem::SetHWString(const std::string& Text) {
  if (Text.empty()) {
    HWAddr = THWAddr();
    return;
  }
  if (!StrToHWAddr(Text, HWAddr))
    throw EConvertError(Format("'%s' is not a valid hardware address", Text.c_str()));
}

}  // namespace qs

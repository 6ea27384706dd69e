#include "common/Common.WebFiles.h"

namespace qs {

const TPropTable& TCommonWebFileItem::ClassProps() {
  static const TPropTable t = TPropTableBuilder<TCommonWebFileItem>(TManagedItem::ClassProps())
                                  .Field("Bytes", &TCommonWebFileItem::Bytes)
                                  .Build();
  return t;
}

}  // namespace qs

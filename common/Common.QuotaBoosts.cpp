#include "common/Common.QuotaBoosts.h"

#include <algorithm>
#include <limits>

namespace qs {

const TPropTable& TQuotaBoostItem::ClassProps() {
  static const TPropTable t = TPropTableBuilder<TQuotaBoostItem>(TRemotable::ClassProps())
                                  .Field("Effective", &TQuotaBoostItem::Effective, TPropKind::DateTime)
                                  .Field("Threshold", &TQuotaBoostItem::Threshold)
                                  .Field("Comment", &TQuotaBoostItem::Comment)
                                  .Field("Active", &TQuotaBoostItem::Active)
                                  .Build();
  return t;
}

TVolumeThreshold TQuotaBoostList::ActiveThreshold() const {
  int64_t in = 0, out = 0;
  for (const TQuotaBoostItem& boost : *this)
    if (boost.Active) {
      in += boost.Threshold.InValue;
      out += boost.Threshold.OutValue;
    }
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  return TVolumeThreshold(static_cast<int32_t>(std::clamp(in, kMin, kMax)),
                          static_cast<int32_t>(std::clamp(out, kMin, kMax)));
}

}  // namespace qs

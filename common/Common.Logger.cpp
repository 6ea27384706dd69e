#include "common/Common.Logger.h"

#include "common/Common.DateUtil.h"

namespace qs {

const TPropTable& TCommonLogItem::ClassProps() {
  using L = TCommonLogItem;
  static const TPropTable t = TPropTableBuilder<L>(TIdentifiedItem::ClassProps())
                                  .Field("Msg", &L::Msg)
                                  .Field("TimeStamp", &L::TimeStamp, TPropKind::DateTime)
                                  .Field("Severity", &L::Severity)
                                  .Build();
  return t;
}

TCommonLogItem::TCommonLogItem() : TimeStamp(Now()) {}

TCommonLogItem::TCommonLogItem(std::string Msg, TLogItemSeverity Severity)
    : Msg(std::move(Msg)), TimeStamp(Now()), Severity(Severity) {}

}  // namespace qs

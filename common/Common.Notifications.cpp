#include "common/Common.Notifications.h"

namespace qs {

const TPropTable& TCommonNotificationItem::ClassProps() {
  using N = TCommonNotificationItem;
  static const TPropTable t = TPropTableBuilder<N>(TManagedItem::ClassProps())
                                  .Field("NotificationType", &N::NotificationType)
                                  .Field("Subject", &N::Subject)
                                  .Field("BodyText", &N::BodyText)
                                  .Build();
  return t;
}

}  // namespace qs

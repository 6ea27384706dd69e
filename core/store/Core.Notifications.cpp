#include "core/store/Core.Notifications.h"

namespace qs {

TCoreNotificationList::TCoreNotificationList(TSQLiteDB* DB) : TCoreManagedObjectList(DB) {
  AddPropColumns(FColumns, {{"NOTIFICATION_TYPE", "NotificationType"}});
  // Both texts are NOT NULL; a notification may well have an empty one.
  FColumns.push_back(KeepEmpty(PropColumn<TCoreNotificationItem>("SUBJECT", "Subject")));
  FColumns.push_back(KeepEmpty(PropColumn<TCoreNotificationItem>("BODY_TEXT", "BodyText")));
}

}  // namespace qs

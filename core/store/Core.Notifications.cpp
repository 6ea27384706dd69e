#include "core/store/Core.Notifications.h"

namespace qs {

TCoreNotificationList::TCoreNotificationList(TSQLiteDB* DB) : TCoreManagedObjectList(DB) {
  AddPropColumns(FColumns, {{"NOTIFICATION_TYPE", "NotificationType"},
                            {"SUBJECT", "Subject"},
                            {"BODY_TEXT", "BodyText"}});
}

}  // namespace qs

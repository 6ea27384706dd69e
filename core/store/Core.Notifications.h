#pragma once
// The core's notifications and their persistent list (table NOTIFICATION).
//
// Thread safety: as TCoreManagedObjectList; the notification list lock guards the items.

#include <string>
#include <vector>

#include "common/Common.Notifications.h"
#include "core/store/Core.ManagedList.h"

namespace qs {

class TCoreNotificationItem : public TCommonNotificationItem {};

class TCoreNotificationList : public TCoreManagedObjectList<TCoreNotificationItem> {
 public:
  explicit TCoreNotificationList(TSQLiteDB* DB);
  std::string GetTableName() const override { return "NOTIFICATION"; }

 protected:
  const std::vector<TListColumn<TCoreNotificationItem>>& Columns() const override { return FColumns; }

 private:
  std::vector<TListColumn<TCoreNotificationItem>> FColumns;
};

}  // namespace qs

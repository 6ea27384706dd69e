#pragma once
// The core's schedules and their persistent list (table SCHEDULE, one 24-character text per day).
//
// Thread safety: as TCoreManagedObjectList; the schedule list lock guards the items.

#include <string>
#include <vector>

#include "common/Common.Schedules.h"
#include "core/store/Core.ManagedList.h"

namespace qs {

class TCoreScheduleItem : public TCommonScheduleItem {};

class TCoreScheduleList : public TCoreManagedObjectList<TCoreScheduleItem> {
 public:
  explicit TCoreScheduleList(TSQLiteDB* DB);
  std::string GetTableName() const override { return "SCHEDULE"; }

 protected:
  const std::vector<TListColumn<TCoreScheduleItem>>& Columns() const override { return FColumns; }

 private:
  std::vector<TListColumn<TCoreScheduleItem>> FColumns;
};

}  // namespace qs

#include "core/store/Core.Schedules.h"

namespace qs {

TCoreScheduleList::TCoreScheduleList(TSQLiteDB* DB) : TCoreManagedObjectList(DB) {
  AddPropColumns(FColumns, {{"MON", "Mon"},
                            {"TUE", "Tue"},
                            {"WED", "Wed"},
                            {"THU", "Thu"},
                            {"FRI", "Fri"},
                            {"SAT", "Sat"},
                            {"SUN", "Sun"}});
}

}  // namespace qs

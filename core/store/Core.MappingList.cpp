#include "core/store/Core.MappingList.h"

namespace qs {

TCoreMappingList::TCoreMappingList(TSQLiteDB* DB) : TCoreManagedObjectList(DB) {
  // RedirectURL goes through the item's own getter and setter.
  AddPropColumns(FColumns, {{"MAPPING_TYPE", "MappingType"},
                            {"LOCAL_PORT", "LocalPort"},
                            {"REDIRECT_URL", "RedirectURL"}});
}

}  // namespace qs

/*
 * Adds the BYTES column to the managed list's columns.
 */
#include "core/store/Core.WebFileList.h"

namespace qs {

TCoreWebFileList::TCoreWebFileList(TSQLiteDB* DB) : TCoreManagedObjectList(DB) {
  AddPropColumns(FColumns, {{"BYTES", "Bytes"}});
}

}  // namespace qs

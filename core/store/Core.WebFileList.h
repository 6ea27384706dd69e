#pragma once
// The persistent list of web-info files (table WEBFILE; Name is the file's path, BYTES its
// content).
//
// Thread safety: as TCoreManagedObjectList; the web file list lock guards the items.

#include <string>
#include <vector>

#include "common/Common.WebFiles.h"
#include "core/store/Core.ManagedList.h"

namespace qs {

class TCoreWebFileItem : public TCommonWebFileItem {};

class TCoreWebFileList : public TCoreManagedObjectList<TCoreWebFileItem> {
 public:
  explicit TCoreWebFileList(TSQLiteDB* DB);
  std::string GetTableName() const override { return "WEBFILE"; }

 protected:
  const std::vector<TListColumn<TCoreWebFileItem>>& Columns() const override { return FColumns; }

 private:
  std::vector<TListColumn<TCoreWebFileItem>> FColumns;
};

}  // namespace qs

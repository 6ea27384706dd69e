#pragma once
// The persistent list of port and URL mappings (table MAPPING). The packet engine's mapping
// item and cache build on this list.
//
// Thread safety: as TCoreManagedObjectList; the mapping list lock guards the items.

#include <string>
#include <vector>

#include "common/Common.Mappings.h"
#include "core/store/Core.ManagedList.h"

namespace qs {

class TCoreMappingItem : public TCommonMappingItem {};

class TCoreMappingList : public TCoreManagedObjectList<TCoreMappingItem> {
 public:
  explicit TCoreMappingList(TSQLiteDB* DB);
  std::string GetTableName() const override { return "MAPPING"; }

 protected:
  const std::vector<TListColumn<TCoreMappingItem>>& Columns() const override { return FColumns; }

 private:
  std::vector<TListColumn<TCoreMappingItem>> FColumns;
};

}  // namespace qs

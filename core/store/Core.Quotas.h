#pragma once
// The core's quotas and their persistent list (table QUOTA).
//
// Thread safety: as TCoreManagedObjectList; the quota list lock guards the items.

#include <memory>
#include <string>
#include <vector>

#include "common/Common.Quotas.h"
#include "common/Common.Settings.h"
#include "core/store/Core.ManagedList.h"

namespace qs {

class TCoreQuotaItem : public TCommonQuotaItem {
 public:
  // Settings: the core's settings, which outlive every quota.
  explicit TCoreQuotaItem(const TCommonSettings& Settings) : FSettings(Settings) {}
  const TCommonSettings& GetSettings() const override { return FSettings; }

 private:
  const TCommonSettings& FSettings;
};

class TCoreQuotaList : public TCoreManagedObjectList<TCoreQuotaItem> {
 public:
  // Settings: what the quotas' texts are formatted with; it outlives the list.
  TCoreQuotaList(TSQLiteDB* DB, const TCommonSettings& Settings);
  std::string GetTableName() const override { return "QUOTA"; }

 protected:
  std::unique_ptr<TCoreQuotaItem> CreateItem() const override;
  const std::vector<TListColumn<TCoreQuotaItem>>& Columns() const override { return FColumns; }

 private:
  const TCommonSettings& FSettings;
  std::vector<TListColumn<TCoreQuotaItem>> FColumns;
};

}  // namespace qs

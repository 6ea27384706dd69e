#pragma once
// The core's address groups and their persistent list: groups in ADDR_GROUP, their entries in
// ADDR_GROUP_ENTRY (rewritten as a whole with every insert or update of a group, removed with
// the group by cascade, loaded ordered by address type and text).
//
// Thread safety: as TCoreManagedObjectList; the group list lock guards the items and the flag.

#include <string>

#include "common/Common.Groups.h"
#include "core/store/Core.ManagedList.h"

namespace qs {

class TCoreGroupItem : public TCommonGroupItem {};

class TCoreGroupList : public TCoreManagedObjectList<TCoreGroupItem> {
 public:
  explicit TCoreGroupList(TSQLiteDB* DB) : TCoreManagedObjectList(DB) {}
  std::string GetTableName() const override { return "ADDR_GROUP"; }

  // Some entry of some group is a domain name. REQUIRES: the list lock.
  bool HasDomainEntries() const { return FHasDomainEntries; }

 protected:
  void AfterLoad() override;
  void AfterInsert(TItems Items) override;
  void AfterUpdate(TItems Items) override;
  void ListChanged() override;
  void AssignItem(TCoreGroupItem& Target, const TCoreGroupItem& Source) const override;

 private:
  void SaveEntries(TItems Items);

  bool FHasDomainEntries = false;  // guarded by the list lock
};

}  // namespace qs

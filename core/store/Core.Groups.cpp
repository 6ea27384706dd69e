#include "core/store/Core.Groups.h"

namespace qs {

void TCoreGroupList::AfterLoad() {
  {
    TSQLiteQuery q(*DB(), "SELECT * FROM ADDR_GROUP_ENTRY ORDER BY ADDR_TYPE, ADDR_VALUE");
    while (q->Next()) {
      auto entry = std::make_unique<TGroupAddrItem>();
      entry->AddrType = static_cast<TRuleAddrType>(q->GetFieldByNameAsInt("ADDR_TYPE"));
      entry->SetAsString(q->GetFieldByNameAsString("ADDR_VALUE"));
      entry->Inverted = q->GetFieldByNameAsBool("INVERTED");
      entry->Comment = q->GetFieldByNameAsString("COMMENT");
      FindByID(static_cast<uint32_t>(q->GetFieldByNameAsInt64("GROUP_ID"))).Items.Add(std::move(entry));
    }
  }
  TCoreManagedObjectList::AfterLoad();
}

void TCoreGroupList::AfterInsert(TItems Items) {
  TCoreManagedObjectList::AfterInsert(Items);
  SaveEntries(Items);
}

void TCoreGroupList::AfterUpdate(TItems Items) {
  TCoreManagedObjectList::AfterUpdate(Items);
  SaveEntries(Items);
}

void TCoreGroupList::SaveEntries(TItems Items) {
  TSQLiteDB& db = *DB();
  {
    TSQLiteQuery q(db, "DELETE FROM ADDR_GROUP_ENTRY WHERE GROUP_ID = ?");
    for (TCoreGroupItem* group : Items) {
      q->SetParamAsInt64(1, group->ID);
      q->Exec();
    }
  }
  TSQLiteQuery q(db,
                 "INSERT INTO ADDR_GROUP_ENTRY (ADDR_TYPE, ADDR_VALUE, INVERTED, COMMENT, GROUP_ID)\n"
                 "VALUES (?, ?, ?, ?, ?)");
  for (TCoreGroupItem* group : Items)
    for (const TGroupAddrItem& entry : group->Items) {
      q->SetParamAsInt(1, static_cast<int32_t>(entry.AddrType));
      q->SetParamAsString(2, entry.GetAsString());
      q->SetParamAsBool(3, entry.Inverted);
      q->SetParamAsString(4, entry.Comment);
      q->SetParamAsInt64(5, group->ID);
      q->Exec();
    }
}

void TCoreGroupList::ListChanged() {
  FHasDomainEntries = false;
  for (const TCoreGroupItem& group : *this)
    for (const TGroupAddrItem& entry : group.Items)
      if (entry.AddrType == TRuleAddrType::atDomainName) {
        FHasDomainEntries = true;
        return;
      }
}

void TCoreGroupList::AssignItem(TCoreGroupItem& Target, const TCoreGroupItem& Source) const {
  Target.Assign(Source);
  Target.Items.Clear();
  for (const TGroupAddrItem& entry : Source.Items) {
    auto copy = std::make_unique<TGroupAddrItem>();
    copy->Assign(entry);
    Target.Items.Add(std::move(copy));
  }
}

}  // namespace qs

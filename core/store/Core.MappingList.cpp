#include "core/store/Core.MappingList.h"

namespace qs {

std::string TCoreMappingItem::GetRedirectURL() const {
  std::lock_guard lock(FURLLock);
  return RedirectURLValue;
}

void TCoreMappingItem::SetRedirectURL(const std::string& Value) {
  std::lock_guard lock(FURLLock);
  RedirectURLValue = Value;
}

TCoreMappingList::TCoreMappingList(TSQLiteDB* DB) : TCoreManagedObjectList(DB) {
  // RedirectURL goes through the item's own getter and setter.
  AddPropColumns(FColumns, {{"MAPPING_TYPE", "MappingType"},
                            {"LOCAL_PORT", "LocalPort"},
                            {"REDIRECT_URL", "RedirectURL"}});
}

std::optional<uint16_t> TCoreMappingList::TargetPort(uint32_t ID) {
  std::lock_guard lock(*this);
  const TCoreMappingItem* item = this->TryFindByID(ID);
  if (!item) return std::nullopt;
  return item->MappingType == TMappingType::mtLocalPort ? item->LocalPort : item->RedirectPort();
}

void TCoreMappingList::ListChanged() {
  TCoreManagedObjectList::ListChanged();
  FHasMappings.store(this->Count() > 0, std::memory_order_relaxed);
}

void TCoreMappingList::ItemChanged(TCoreMappingItem& Item, TItemAction Action) {
  if (Action == TItemAction::iaRemoved) {
    Item.FRedirector.reset();
    return;
  }
  if (Action != TItemAction::iaAdded || !CreateRedirector) return;
  try {
    Item.FRedirector = CreateRedirector(Item);
  } catch (const std::exception& e) {
    if (OnLogError) OnLogError(e.what());
  }
}

}  // namespace qs

#include "core/engine/Core.Adapters.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "common/Common.Exceptions.h"
#include "common/Common.Types.h"

namespace qs {

uint32_t AdapterIDOf(const std::string& InternalName) { return AddressHash(InternalName.data(), InternalName.size()); }

void TCoreAdapterList::RefreshAdapters(OSTAPI_HANDLE Driver) {
  std::lock_guard guard(*this);
  Clear();
  // 69636 bytes: too large for a worker's stack.
  auto info = std::make_unique<BOUND_ADAPTERS_INFO>();
  std::memset(info.get(), 0, sizeof *info);
  if (!GetBoundAdaptersInfo(Driver, info.get())) throw EHardException("Error enumerating adapters");

  const uint32_t count = std::min<uint32_t>(info->Count, 256);
  for (uint32_t i = 0; i < count; ++i) {
    const std::string internalName(info->Names[i], strnlen(info->Names[i], sizeof info->Names[i]));
    auto item = std::make_unique<TCoreAdapterItem>();
    item->Handle = info->Handles[i];
    std::memcpy(item->HWAddr.FValue.data(), info->HwAddress[i], 6);
    item->Medium = info->Medium[i];
    item->MTU = info->Mtu[i];
    item->ID = AdapterIDOf(internalName);
    char friendly[256] = {};
    if (GetAdapterFriendlyName(internalName.c_str(), friendly, sizeof friendly))
      item->Name.assign(friendly, strnlen(friendly, sizeof friendly));
    Add(std::move(item));
  }
}

TCoreAdapterList& CoreAdapterList() {
  static TCoreAdapterList list;
  return list;
}

}  // namespace qs

#pragma once
// The adapters the packet filter has bound, rebuilt from the driver whenever the capture threads
// are (re)created. Each adapter's ID is a hash of its internal name, so it stays the same across
// restarts as long as the name does; rules, bridges and the console refer to adapters by it.
//
// Thread safety: the list's own lock guards it; RefreshAdapters takes it, readers REQUIRE it.

#include <cstdint>
#include <string>

#include "common/Common.Adapters.h"
#include "common/Common.Lists.h"
#include "core/base/Core.Types.h"
#include "driver/ostapi.h"

namespace qs {

class TCoreAdapterItem : public TCommonAdapterItem {};

class TCoreAdapterList : public TManagedList<TCoreAdapterItem>, public TCoreLock {
 public:
  // Replaces the list by the driver's adapters, in the driver's order. Raises EHardException
  // "Error enumerating adapters" when the driver cannot list them (the list is then empty).
  void RefreshAdapters(OSTAPI_HANDLE Driver);
};

// The ID of an adapter with this internal name: the 32-bit hash of the name's bytes.
uint32_t AdapterIDOf(const std::string& InternalName);

// The one adapter list of the core.
TCoreAdapterList& CoreAdapterList();

}  // namespace qs

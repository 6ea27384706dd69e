#pragma once
// Bridges as the packet path sees them: which adapter a frame is copied to, and whether an
// adapter belongs to any bridge (the capture threads' promiscuous-mode check).
//
// The bridges themselves live in one list, the persistent bridge list of the store; the engine
// reads it through TCoreBridgeLookup, which works on any lockable list whose items carry
// SrcAdapterID and DstAdapterID.
//
// Thread safety: FindBridgePartner and IsBridged take the bridge list lock themselves, briefly; by
// the lock order that is after the database and rule list locks and before no other list lock.

#include <cstdint>
#include <mutex>
#include <optional>

#include "core/engine/Core.Thread.h"
#include "core/engine/Core.ThreadInfo.h"
#include "core/base/Core.Types.h"

namespace qs {

// The partner of AdapterID in the first bridge, in list order, that names it on either side.
// Example: bridges (1,2) and (3,1): the partner of 1 is 2, of 3 is 1.
template <class TItems>
std::optional<uint32_t> FindBridgePartner(const TItems& Bridges, uint32_t AdapterID) {
  for (const auto& bridge : Bridges) {
    if (bridge.SrcAdapterID == AdapterID) return bridge.DstAdapterID;
    if (bridge.DstAdapterID == AdapterID) return bridge.SrcAdapterID;
  }
  return std::nullopt;
}

class ICoreBridges : public ICoreBridgeMembership {
 public:
  // Under the bridge list lock.
  virtual std::optional<uint32_t> FindBridgePartner(uint32_t AdapterID) = 0;
  bool IsBridged(uint32_t AdapterID) override { return FindBridgePartner(AdapterID).has_value(); }
  std::optional<uint32_t> BridgePartner(uint32_t AdapterID) override { return FindBridgePartner(AdapterID); }
};

// Reads a bridge list that the caller owns and that outlives the lookup. TList is lockable
// (lock/unlock) and iterates its items by reference.
template <class TList>
class TCoreBridgeLookup final : public ICoreBridges {
 public:
  explicit TCoreBridgeLookup(TList& Bridges) : FBridges(Bridges) {}
  std::optional<uint32_t> FindBridgePartner(uint32_t AdapterID) override {
    std::lock_guard guard(FBridges);
    return qs::FindBridgePartner(FBridges, AdapterID);
  }

 private:
  TList& FBridges;
};

// After a bridge was added, edited or deleted: tells every capture thread to re-run its bridging
// check. Returns the number of threads reached.
int NotifyBridgesChanged(TCoreThreadInfoList& Registry);

}  // namespace qs

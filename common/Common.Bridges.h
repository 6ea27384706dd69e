#pragma once
// Bridges: frames of one adapter copied to another.
//
// Thread safety: none; the core guards its bridges with the bridge list lock.

#include <cstdint>

#include "common/Common.Types.h"

namespace qs {

class TCommonBridgeItem : public TManagedItem {
 public:
  QS_REMOTABLE(TCommonBridgeItem)

  uint32_t SrcAdapterID = 0;
  uint32_t DstAdapterID = 0;
};

}  // namespace qs

#include "core/engine/Core.Bridges.h"

namespace qs {

int NotifyBridgesChanged(TCoreThreadInfoList& Registry) {
  return Registry.PostToAll(TThreadMessage{kCheckBridgingMessage, 0, 0});
}

}  // namespace qs

#pragma once
// Registry of the running capture threads: adapter ID -> adapter name, adapter handle and the
// thread's identity. Capture threads register themselves when they start and remove themselves
// when they stop; the frame sender and the adapter list look adapters up here, and other threads
// post messages to all capture threads through it.
//
// Thread safety: the registry's own lock guards it (an inner lock: never held while another
// container lock is taken). Lookups and changes REQUIRE the lock; PostToAll takes it itself.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/base/Core.Types.h"

namespace qs {

struct TCoreThreadInfoItem {
  std::string AdapterName;
  uint32_t AdapterHandle = 0;  // the handle the packet filter uses for the adapter
  pid_t ThreadID = 0;          // system thread ID of the capture thread
  // The capture thread's message queue, owned by the thread; null if it takes no messages.
  TThreadMessageQueue* MessageQueue = nullptr;
  // The capture thread's reader, for its bridge partner's capture thread; null if none.
  std::shared_ptr<class TCoreAdapterReader> Reader;
};

class TCoreThreadInfoList : public TLockableAssocObjectList<uint32_t, TCoreThreadInfoItem> {
 public:
  // Posts the message to every registered thread that has a queue; the number it reached.
  int PostToAll(const TThreadMessage& Message);
};

// The one registry of the core.
TCoreThreadInfoList& CoreThreadInfoList();

}  // namespace qs

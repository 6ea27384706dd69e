/*
 * Holds the core's one registry and posts messages through it under its lock, so no thread can
 * unregister and free its queue meanwhile.
 */
#include "core/engine/Core.ThreadInfo.h"

namespace qs {

int TCoreThreadInfoList::PostToAll(const TThreadMessage& Message) {
  std::lock_guard guard(*this);
  int reached = 0;
  for (int i = 0; i < Count(); ++i) {
    if (TThreadMessageQueue* queue = ValueAt(i)->MessageQueue) {
      queue->Post(Message);
      ++reached;
    }
  }
  return reached;
}

TCoreThreadInfoList& CoreThreadInfoList() {
  static TCoreThreadInfoList list;
  return list;
}

}  // namespace qs

#pragma once
// Release of queued frames. A dequeue pass serves, under the database lock and then the rule list
// lock, every stream of every rule in rounds: each round gives each stream a budget of 1514 bytes
// per direction, so a busy stream cannot starve the others, and rounds repeat until one releases
// nothing. Odd passes serve a stream's receive queue first, even passes its send queue first.
//
// A frame leaves when the bucket's tokens times the frame's multiplier cover its charged length
// (Core.RuleStream.h) and the round budget still holds that length; it is charged
// trunc(length / multiplier). An unlimited rate skips the token test.
//
// Thread safety: DequeuePass REQUIRES the rule list lock (and, by the lock order, the database
// lock before it). TDequeueThread takes both itself.

#include <cstdint>
#include <functional>

#include "common/IPUtil.h"
#include "core/engine/Core.RuleStream.h"
#include "core/engine/Core.Sender.h"
#include "core/base/Core.Types.h"
#include "driver/ostapi.h"

namespace qs {

class TCoreRuleList;

// Where released frames go.
struct TDequeueOutput {
  // The frame sender: copies the buffer for the adapter's sender thread, which picks the way by the
  // device flags. Bridged copies always go here.
  std::function<void(uint32_t AdapterHandle, const PACKET_RECORD& Frame)> SendFrame;
  // The forward step (mappings, bridges, then the sender) of a frame that matched rule RuleIndex.
  // Without it frames go to SendFrame.
  std::function<void(uint32_t AdapterHandle, uint32_t AdapterID, const THWAddr& AdapterHWAddr, int32_t RuleIndex,
                     bool BridgedCopy, PACKET_RECORD& Frame)>
      ForwardFrame;
  // When set, the frames a pass releases leave from the dequeue thread when the pass is done
  // (a send batch scope on this sender) instead of waking the sender threads.
  TCoreFrameSender* BatchSender = nullptr;
  // Called at the start of every pass with the database lock held and before the rule list
  // lock is taken: what the forward step reads under the settings lock is read here, so the
  // lock order (database, settings, rule list) holds.
  std::function<void()> BeforePass;
};

// One pass. PassNumber counts from 1; its parity picks the direction served first. Returns the
// bytes (real frame lengths) released.
uint64_t DequeuePass(TCoreRuleList& RuleList, uint64_t PassNumber, const TFloodSettings& Flood,
                     const TDequeueOutput& Output);

// A reference to a re-entrant lock that the engine takes but does not own (the database lock).
class TOuterLockRef {
 public:
  template <class L>
  explicit TOuterLockRef(L& Lock)
      : FLock([&Lock] { Lock.lock(); }), FUnlock([&Lock] { Lock.unlock(); }) {}
  void lock() { FLock(); }
  void unlock() { FUnlock(); }

 private:
  std::function<void()> FLock;
  std::function<void()> FUnlock;
};

class TDequeueThread : public TWaitableThread {
 public:
  // Waits on NewTokensAdded (normally NewTokensAddedEvent()) and runs one pass per signal.
  // GetFlood is read after the database lock and before the rule list lock; without it flood
  // padding is off.
  TDequeueThread(TOuterLockRef DatabaseLock, TCoreRuleList& RuleList, TEvent& NewTokensAdded, TDequeueOutput Output,
                 std::function<TFloodSettings()> GetFlood = nullptr);
  ~TDequeueThread() override;

  uint64_t PassCount() const noexcept { return FPassCount.load(std::memory_order_acquire); }

 protected:
  void Execute() override;

 private:
  TOuterLockRef FDatabaseLock;
  TCoreRuleList& FRuleList;
  TEvent& FEvent;
  const TDequeueOutput FOutput;
  const std::function<TFloodSettings()> FGetFlood;
  std::atomic<uint64_t> FPassCount{0};
};

}  // namespace qs

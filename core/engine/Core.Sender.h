#pragma once
// The frame sender: one thread per adapter hands the frames the engine lets through back to the
// driver, so that the capture threads and the dequeue thread never wait for it. Producers copy a
// frame into the adapter's queue and wake its thread; the thread passes queued frames on in
// batches of up to 256, frames for the local stack first, then frames for the network. The queues
// are bounded in bytes; a producer that finds its queue full pushes back: it passes the queue on
// itself and waits for the driver, so no frame is lost there in normal operation.
//
// A producer that works through a batch of frames (a capture thread reading from the driver, the
// dequeue thread releasing a pass) opens a TCoreSendBatchScope instead: its frames are queued
// as usual, but no thread is woken for them, and when the scope closes the producer passes the
// queues on itself, unless a flush of that adapter is already running, in which case the sender
// thread is woken as before. A frame then crosses no thread on its way through the core, which
// is what keeps the latency a bridge adds low; the order of one queue is kept either way. The
// scope also looks each adapter's sender up once, on its first frame, and keeps it for the rest
// of the batch: a sender added or removed meanwhile counts from the next batch on, and the
// frames a batch queued for a sender removed under it are dropped with that sender.
//
// A frame of a quiet connection does not wait behind the others: when another thread's frames
// wait in its lane, or a hand-off scope would have to wake the lane's thread for it, and its
// connection has had nothing in the lane for a millisecond (a ping, a DNS question, a keystroke,
// the first frame of a connection), the producer passes it on at once, alone, from its own
// thread. Its connection has nothing queued, so its order is kept; the frame counts as held
// until its send returns, so a later frame of the connection queues behind it. Connections are
// told apart by a hash of their addresses and ports (a collision only makes a connection look
// busier than it is).
//
// An adapter may have several sender threads (lanes), each with its own queues; a frame's lane
// follows from its addresses and ports, so the frames of one connection keep their order while
// different connections are passed on side by side. Passing a frame on runs the receiving host's
// network stack in the sending thread when the next hop is a local virtual device, so one thread
// per adapter would carry all of that alone. Lane 0 is the dictionary itself; the others sit
// beside it under the same lock. The core sets the number of lanes once, before the first sender
// is added.
//
// Thread safety: TCoreFrameSender's own lock (an inner lock) guards the dictionary; SendFrame,
// AddSender and RemoveSender take it themselves. Each queue has its own lock, held while frames
// are copied in or out and never while the driver is called. One flush lock per sender thread (an
// adapter's lane) lets one flush of its queues run at a time, so frames of a queue reach the
// driver in their order. A sender thread lives on while a batch scope still holds it, and is
// destroyed only after the flush running on it has ended.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/base/Core.QueueLimit.h"
#include "core/base/Core.Types.h"
#include "driver/ostapi.h"

namespace qs {

class TCoreFrameSenderThread : public TWaitableThread {
 public:
  // A locked FIFO of frame buffers, bounded in bytes (a TByteQueueLimit sized by what each flush
  // takes) and in slots. A frame is copied in as its header and its Length frame bytes, and
  // passed to the driver from its slot: a flush points the request at the queued frames
  // themselves, which stay in their slots until the flush is done with them. The slots live
  // inside the queue, so neither queueing nor a flush allocates.
  class TSenderQueue : public TCoreLock {
   public:
    static constexpr uint32_t kSlots = 512;
    static constexpr uint64_t kMinLimitBytes = 64 * 1514;
    static constexpr uint64_t kMaxLimitBytes = uint64_t{kSlots} * 1514;
    // Connections are counted in this many hash buckets; kNoFlow: a frame of no connection.
    static constexpr uint32_t kFlowBuckets = 256;
    static constexpr uint32_t kNoFlow = UINT32_MAX;
    // A connection with nothing queued for this long is quiet.
    static constexpr int64_t kQuietNs = 1000000;

    explicit TSenderQueue(uint32_t AdapterHandle);
    // Copies the frame in; false (nothing queued) when the queue is at its byte limit or has no
    // slot left. Flow: the frame's connection hash (kNoFlow for none), NowNs the time it is
    // queued. REQUIRES: the queue locked.
    bool Enqueue(const PACKET_RECORD& Buffer, uint32_t Flow = kNoFlow, int64_t NowNs = 0);
    // Whether a frame of Flow may be passed on at once, outside the queue: its connection is
    // quiet, and the queue holds frames besides the caller's own OwnFrames (another thread's
    // batch to wait for) or Waking (the frame would wait for the thread to wake). If so it counts
    // as held until EndDirect. REQUIRES: locked.
    bool ClaimDirect(uint32_t Flow, int64_t NowNs, bool Waking, uint32_t OwnFrames = 0);
    void EndDirect(uint32_t Flow);
    // Frames and frame bytes held, those of the batch being passed on included. REQUIRES: locked.
    size_t Count() const noexcept { return FCount; }
    uint64_t Bytes() const noexcept { return FBytes; }
    uint64_t LimitBytes() const noexcept { return FLimit.Limit(); }
    // Gives back the previous batch's slots, then points the request at up to 256 of the oldest
    // frames, in place; their number. Those frames stay valid, and in the queue, until the next
    // TakeBatch or ReleaseBatch. One taker at a time (the sender's flush lock); takes the queue's
    // lock itself.
    uint32_t TakeBatch();
    void ReleaseBatch();
    MULTI_PACKET_REQUEST& Request() noexcept { return *FRequest; }

   private:
    // REQUIRES: locked.
    void ReleaseLocked();

    std::unique_ptr<std::array<PACKET_RECORD, kSlots>> FSlots;
    std::unique_ptr<MULTI_PACKET_REQUEST> FRequest;
    TByteQueueLimit FLimit;      // guarded by the queue's lock
    uint32_t FHead = 0;          // oldest slot, the batch being passed on first
    uint32_t FCount = 0;         // frames held, batch included
    uint64_t FBytes = 0;         // their frame bytes
    uint32_t FBatch = 0;         // frames of the batch being passed on (at the head)
    uint64_t FBatchBytes = 0;
    // Per connection bucket: frames held (queued, in the batch or being sent directly) and when
    // one was last queued or sent; per slot, its frame's bucket.
    std::unique_ptr<std::array<uint16_t, kFlowBuckets>> FHeld;
    std::unique_ptr<std::array<int64_t, kFlowBuckets>> FLastNs;
    std::unique_ptr<std::array<uint16_t, kSlots>> FSlotFlow;
  };

  TCoreFrameSenderThread(OSTAPI_HANDLE Driver, uint32_t AdapterHandle);
  ~TCoreFrameSenderThread() override;

  // Copies the frame into the queue its device flags choose (2: local stack, else network)
  // and wakes the thread.
  void Enqueue(const PACKET_RECORD& Buffer);
  uint32_t AdapterHandle() const noexcept { return FAdapterHandle; }
  // Frames flushed by producers in their own thread, and by the sender thread.
  uint64_t ProducerFlushes() const noexcept { return FProducerFlushes.load(std::memory_order_relaxed); }
  uint64_t ThreadFlushes() const noexcept { return FThreadFlushes.load(std::memory_order_relaxed); }
  // Frames a producer found no room for even after it had passed the queue on itself (or while
  // it was the one passing it on): dropped, counted here.
  uint64_t QueueDrops() const noexcept { return FQueueDrops.load(std::memory_order_relaxed); }
  // A producer that found its queue full passed it on itself and waited for the driver.
  uint64_t PushbackFlushes() const noexcept { return FPushbacks.load(std::memory_order_relaxed); }
  // Frames of quiet connections a producer passed on at once, outside the queues.
  uint64_t DirectSends() const noexcept { return FDirectSends.load(std::memory_order_relaxed); }

 protected:
  void Execute() override;

 private:
  friend class TCoreFrameSender;     // RemoveSender marks the removal
  friend class TCoreSendBatchScope;  // queues without waking, flushes when the scope closes

  // What a producer knows of the wait a frame would have in the queue (see the top of this file):
  // Waking, the thread would have to be woken for it; OwnFrames, the frames the producer queued
  // there itself.
  struct TDirectChance {
    bool Waking = false;
    uint32_t OwnFrames = 0;
  };
  // Enqueue without the wake-up, or, given Chance and a quiet connection, passes the frame on at
  // once, in the calling thread: true then. One take of the queue's lock decides which. A full
  // queue pushes back: the producer passes the queues on itself, in its thread, and queues the
  // frame after them. Flow and NowNs as for the queue's Enqueue.
  bool Queue(const PACKET_RECORD& Buffer, uint32_t Flow = TSenderQueue::kNoFlow, int64_t NowNs = 0,
             const TDirectChance* Chance = nullptr);
  // Passes on a frame the queue let leave at once (ClaimDirect); false, and the claim given back,
  // when the sender was removed meanwhile.
  bool SendClaimed(TSenderQueue& Queue, const PACKET_RECORD& Buffer, uint32_t Flow);
  void Wake();
  // The producer's flush at the end of its batch: passes the queues on in the calling thread
  // when no flush of them runs, else wakes the thread, which then takes them. Nothing is passed
  // on once the adapter's sender was removed.
  void FlushFromProducer();
  // Hands the request's frames to the driver, up to the local stack or down to the network.
  void Pass(const MULTI_PACKET_REQUEST& Request, bool ToStack);
  // REQUIRES: FFlushLock held. The frames passed on.
  uint64_t FlushQueues();
  uint64_t Flush(TSenderQueue& Queue, bool ToStack);

  OSTAPI_HANDLE FDriver;
  uint32_t FAdapterHandle;
  TCoreMutex FFlushLock;  // one flush at a time; taken before a queue lock, never inside one
  std::atomic<uint64_t> FProducerFlushes{0};
  std::atomic<uint64_t> FThreadFlushes{0};
  std::atomic<uint64_t> FQueueDrops{0};
  std::atomic<uint64_t> FPushbacks{0};
  std::atomic<uint64_t> FDirectSends{0};
  std::atomic<uint32_t> FDirectActive{0};  // direct sends running; a removal waits for them
  TEvent FWakeEvent;
  std::atomic<bool> FWakePending{false};  // FWakeEvent is set and the thread has not woken yet
  std::atomic<bool> FRemoved{false};      // taken out of the sender's dictionary
  TSenderQueue FStackQueue;
  TSenderQueue FNetworkQueue;
};

// Adapter handle -> its sender thread (lane 0); owns the threads (a batch scope shares one while
// it holds it).
class TCoreFrameSender : public TLockableAssocList<uint32_t, std::shared_ptr<TCoreFrameSenderThread>> {
 public:
  static constexpr uint32_t kMaxLanes = 8;

  explicit TCoreFrameSender(OSTAPI_HANDLE Driver = nullptr) : FDriver(Driver) {}
  ~TCoreFrameSender() override;

  // The driver handle of the threads created from now on (the process-wide sender is made
  // before the driver is open).
  void SetDriver(OSTAPI_HANDLE Driver);
  // Sender threads per adapter, 1..kMaxLanes (clamped). Only while no sender exists: false, and
  // nothing changed, otherwise.
  bool SetLanes(uint32_t Lanes);
  uint32_t Lanes() const noexcept { return FLanes; }
  // The lane of a frame among Lanes: a hash of its IPv4 or IPv6 addresses and, for TCP, UDP and
  // SCTP, its ports; 0 for other frames and for one lane.
  static uint32_t LaneOf(const PACKET_RECORD& Buffer, uint32_t Lanes) noexcept;
  // The hash LaneOf goes by: of the frame's addresses and ports, kNoFlow for a frame that is not
  // IP. The lane among Lanes of a frame with hash Flow.
  static uint32_t FlowOf(const PACKET_RECORD& Buffer) noexcept;
  static uint32_t LaneOfFlow(uint32_t Flow, uint32_t Lanes) noexcept;

  // What the sender threads of an adapter have done, summed over its lanes. REQUIRES: the list
  // locked.
  struct TTotals {
    uint64_t ProducerFlushes = 0;
    uint64_t ThreadFlushes = 0;
    uint64_t PushbackFlushes = 0;
    uint64_t QueueDrops = 0;
    uint64_t DirectSends = 0;
  };
  TTotals Totals(uint32_t AdapterHandle) const;

  // Creates and starts the adapter's sender thread; EListError "Duplicates not allowed" when
  // the adapter has one already.
  void AddSender(uint32_t AdapterHandle);
  // Stops and frees the adapter's sender thread, if any. Frames still queued for it are dropped.
  void RemoveSender(uint32_t AdapterHandle);
  // Queues a copy of the buffer for the adapter, in the frame's lane; dropped silently when the
  // adapter has no sender. Inside a batch scope of this sender, the sender the scope found for
  // the adapter and lane is used.
  void SendFrame(uint32_t AdapterHandle, const PACKET_RECORD& Buffer);
  // The adapter's sender thread of lane 0 (or of Lane), or null. REQUIRES: the list locked.
  TCoreFrameSenderThread* GetItem(uint32_t AdapterHandle) const;
  TCoreFrameSenderThread* GetLane(uint32_t AdapterHandle, uint32_t Lane) const;

 private:
  friend class TCoreSendBatchScope;  // looks a sender up once per batch
  using TLaneMap = std::unordered_map<uint32_t, std::shared_ptr<TCoreFrameSenderThread>>;
  // The entry of the adapter's sender thread of Lane, or null. REQUIRES: the list locked.
  const std::shared_ptr<TCoreFrameSenderThread>* FindLane(uint32_t AdapterHandle, uint32_t Lane) const;
  // The adapter's sender thread of Lane, shared, or null; takes the list lock.
  std::shared_ptr<TCoreFrameSenderThread> Share(uint32_t AdapterHandle, uint32_t Lane);
  // Marks a thread taken out of the lists as removed, after the flush running on it.
  static void Retire(const std::shared_ptr<TCoreFrameSenderThread>& Thread);

  OSTAPI_HANDLE FDriver;  // guarded by the list's lock
  std::atomic<uint32_t> FLanes{1};
  std::vector<TLaneMap> FExtraLanes;  // lanes 1..FLanes-1; guarded by the list's lock
};

// Opened by a producer around a batch of frames on one thread (see the top of this file). Scopes
// do not nest: an inner one on the same thread leaves the outer one in charge.
class TCoreSendBatchScope {
 public:
  // HandOff: when the scope closes, the sender threads pass the frames on (woken once each)
  // instead of the producer: a pipeline for a producer with more work waiting, where a core is
  // free to send beside it.
  explicit TCoreSendBatchScope(TCoreFrameSender& Sender, bool HandOff = false) noexcept;
  ~TCoreSendBatchScope();
  TCoreSendBatchScope(const TCoreSendBatchScope&) = delete;
  TCoreSendBatchScope& operator=(const TCoreSendBatchScope&) = delete;

  // Called by SendFrame: queues the frame for the adapter through the sender this thread's open
  // scope of Sender found for it (dropped when it found none). False when no such scope is open
  // or it holds too many adapters and lanes; the caller then sends as without a scope.
  static bool Queue(TCoreFrameSender& Sender, uint32_t AdapterHandle, const PACKET_RECORD& Buffer);

 private:
  struct TRoute {
    uint32_t AdapterHandle = 0;
    uint32_t Lane = 0;
    std::shared_ptr<TCoreFrameSenderThread> Thread;  // null: the adapter had no sender
    uint32_t Frames = 0;                             // frames it queued, waiting for the flush at the end
  };
  static constexpr size_t kMaxRoutes = 2 * TCoreFrameSender::kMaxLanes;
  TCoreFrameSender* FSender;  // null for an inner scope
  bool FHandOff;
  int64_t FNowNs = 0;  // read at the scope's first frame
  std::array<TRoute, kMaxRoutes> FRoutes{};
  size_t FCount = 0;
};

// The one frame sender of the core.
TCoreFrameSender& CoreFrameSender();

}  // namespace qs

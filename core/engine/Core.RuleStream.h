#pragma once
// Streams of a rule: the traffic of one tracked address (or of the whole rule), with its byte
// counters, real-time samples, token buckets, per-minute slots and the queues of frames that wait
// for tokens.
//
// Units: rates in bytes per second, tokens and lengths in bytes, ticks in milliseconds.
// Direction: the frame's device flags, kDirReceive (2, towards the local stack) or kDirSend (1,
// towards the network).
//
// Thread safety: a stream, its buckets and its queues are touched only under the rule list lock
// (see Core.Rule.h for the lock order).

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/Common.Rule.h"
#include "common/Common.Types.h"
#include "common/IPUtil.h"
#include "core/engine/Core.ConnTrack.h"
#include "core/engine/Core.Frame.h"
#include "driver/ostapi.h"

namespace qs {

class TCoreRuleItem;
class TCoreRuleStreamItem;

inline constexpr uint32_t kDirSend = ostdrv::kDirSend;        // 1: towards the network
inline constexpr uint32_t kDirReceive = ostdrv::kDirReceive;  // 2: towards the local stack

// Room for one full-size frame: the least a bucket holds and a stream's budget per dequeue round.
inline constexpr int32_t kFullFrameSize = 1514;

// One frame that waits for tokens. Copied into and out of the queues.
struct TCoreRuleQueueItem {
  PACKET_RECORD Frame;       // the whole buffer as it was read
  uint32_t AdapterHandle;    // of the adapter the frame was read from
  double Multiplier;         // rate multiplier in force when the frame was queued (> 0)
  uint32_t AdapterID;
  int32_t RuleIndex;         // index of the matched rule at queueing time
  THWAddr AdapterHWAddr;
  bool BridgedCopy;          // a copy made for a bridge partner
};
static_assert(std::is_trivially_copyable_v<TCoreRuleQueueItem>);

// The frames of one stream and direction that wait for tokens, kept fair between the stream's
// flows (connections): each flow has its own first-in first-out list, and the flows take turns
// by deficit round robin with a quantum of one full frame (kFullFrameSize bytes, charged on
// Frame.Length).
//
// A flow that becomes active joins the "new" flows, which are served before the "old" ones; a
// flow that has used up its quantum moves to the tail of the old flows with one more quantum. A
// flow that sends little (a ping, a DNS query, a bare acknowledgement) therefore leaves almost at
// once even behind a long backlog of a bulk flow, while bulk flows share the bytes evenly. Within
// one flow the order is kept, so a connection is never reordered. A flow emptied while it was
// served as new goes to the tail of the old flows, still empty, and leaves the lists only when its
// turn comes there (or at once when there are no old flows): a flow that refills right after each
// frame cannot keep the new flows' precedence.
//
// Flow keys are hashed into kFlowSlots slots; keys that share a slot share one list.
//
// Storage: a queue that never held a frame owns nothing. The first Push allocates the flow table;
// frames live in one pool of nodes linked by index, which only grows (doubling), so a queue that
// once held its peak load allocates nothing more. Clear keeps the storage.
class TCoreRuleFrameQueue {
 public:
  static constexpr uint32_t kFlowSlots = 128;

  // The slot of a flow key: keys of one slot share one list.
  static uint32_t FlowSlot(uint32_t FlowKey) noexcept {
    // Multiplicative hashing: the top bits depend on every bit of the key.
    return (FlowKey * 0x9E3779B1u) >> (32 - std::countr_zero(kFlowSlots));
  }

  TCoreRuleFrameQueue() noexcept;
  ~TCoreRuleFrameQueue();

  bool Empty() const noexcept { return FCount == 0; }
  // Frames of all flows.
  size_t Count() const noexcept { return FCount; }
  // The frame that Pop takes next. Valid until the next Push, Pop, DropFromFattestFlow or Clear.
  // REQUIRES: !Empty().
  const TCoreRuleQueueItem& Front() const noexcept;
  // Appends Item to the list of its flow. Throws only bad_alloc, when the storage grows.
  void Push(const TCoreRuleQueueItem& Item, uint32_t FlowKey);
  // Copies the frame Front names into Item and removes it. REQUIRES: !Empty().
  void Pop(TCoreRuleQueueItem& Item) noexcept;
  // Removes the oldest frame of the flow that holds the most bytes (on overflow: dropping the
  // head rather than the tail lets the sender learn of the loss one queue earlier). Of flows that
  // hold equal bytes, the one served sooner loses. REQUIRES: !Empty().
  void DropFromFattestFlow() noexcept;
  // Drops every waiting frame.
  void Clear() noexcept;
  // Counts this queue's frames in Counter too, from now on (moving them off the previous one);
  // null: in none. The counter must outlive the queue or be replaced before it goes.
  void ShareCount(uint64_t* Counter) noexcept;
  // The stream the queue belongs to, told when the queue stops being empty.
  void SetOwner(TCoreRuleStreamItem* Owner) noexcept { FOwner = Owner; }

 private:
  void Counted(int64_t Delta) noexcept {
    if (FCounter != nullptr) *FCounter += static_cast<uint64_t>(Delta);
  }

  struct TState;
  std::unique_ptr<TState> FState;  // null until the first Push
  size_t FCount = 0;
  uint64_t* FCounter = nullptr;
  TCoreRuleStreamItem* FOwner = nullptr;
};

// The refill clock of a rule list: microseconds of refill ticks since the list was made, advanced
// by every tick of the refill timer; and the frames waiting for tokens in all the list's stream
// queues, kept by the queues themselves; and the rules of the list whose first stream started
// waiting since the dequeue pass last looked, each once, so that the pass learns of them without
// walking the list. Guarded by the rule list lock.
struct TRefillClock {
  uint64_t NowUs = 0;
  uint64_t WaitingFrames = 0;
  std::vector<TCoreRuleItem*> RulesStartedWaiting;
};

// A token bucket refilled by timer ticks. The fraction of a byte that one tick cannot add is
// carried to the next, so every rate is honoured on average: 64 B/s at 10 ms ticks adds 0.64 bytes
// per tick, that is 1 byte on 16 ticks out of 25.
//
// A bucket of a listed rule is not visited by every tick: it remembers up to which moment of the
// list's refill clock it has been filled, and the ticks since are added in one step when it is
// read (CatchUp), at the rate that was in force when it was last read. Because a bucket is capped
// and only grows between reads, that gives the same tokens as one refill per tick, at a cost that
// does not grow with the number of streams.
struct TCoreTokenBucket {
  int32_t Tokens = 0;
  int32_t Remainder = 0;  // millionths of a byte carried to the next tick, 0..999,999
  int32_t Rate = 0;       // the rate of the ticks since SinceUs (0: none added)
  uint64_t SinceUs = 0;   // the refill clock's moment up to which the bucket is filled

  // Adds Rate * TickUs / 1,000,000 bytes, capped at max(Rate, 1514): a bucket holds at most one
  // second of traffic but always room for one full frame. A rate of 0 or less adds nothing.
  void Refill(int32_t Rate, uint64_t TickUs) noexcept;
  // Adds the ticks from SinceUs to NowUs at the remembered rate, then remembers NewRate for the
  // ticks from now on. Example: 100,000 B/s, read 30 ms after the last read: 3,000 tokens more.
  void CatchUp(int32_t NewRate, uint64_t NowUs) noexcept;
  // Starts the bucket's account at NowUs with NewRate, adding nothing for the time before.
  void StartAt(int32_t NewRate, uint64_t NowUs) noexcept {
    Rate = NewRate;
    SinceUs = NowUs;
  }
};

// The running totals behind one set of real-time samples. The samples themselves are the stream's
// RecvSamples / SendSamples.
struct TCoreRealTimeSamples {
  uint64_t RunningTotal = 0;  // bytes counted since the stream was created
  uint64_t LastTotal = 0;     // RunningTotal at the last step
  uint32_t Steps = 0;         // one-second steps taken

  bool HasNewBytes() const noexcept { return RunningTotal != LastTotal; }
  // One one-second step: the first only sets the baseline; later ones shift the samples towards
  // the oldest and store the bytes counted since the last step as the newest sample.
  void Step(TCommonRealTimeSamples& Samples) noexcept;
};

// Flood control settings (FloodThreshold, FloodPadding) as the per-frame routine and the dequeue
// pass read them.
struct TFloodSettings {
  int32_t FloodThreshold = 0;
  int32_t FloodPadding = 0;
};

// The length a frame is charged: its length, except that with FloodPenalty and both settings in
// 1..1514 a frame of at most FloodThreshold bytes costs min(Length + FloodPadding, 1514).
// Example: threshold 100, padding 400: a 64-byte frame costs 464, a 1200-byte frame 1200.
uint32_t ChargedLength(uint32_t Length, bool FloodPenalty, const TFloodSettings& Settings) noexcept;

class TCoreRuleStreamItem : public TCommonRuleStreamItem {
 public:
  // A stream of Rule for the given address; its rate starts as a copy of the rule's rate.
  TCoreRuleStreamItem(TCoreRuleItem& Rule, const TIPAddr& Addr);
  TCoreRuleStreamItem(TCoreRuleItem& Rule, const THWAddr& Addr);
  ~TCoreRuleStreamItem() override;
  TCoreRuleStreamItem(const TCoreRuleStreamItem&) = delete;
  TCoreRuleStreamItem& operator=(const TCoreRuleStreamItem&) = delete;

  // A frame joined one of the stream's queues: the stream joins its rule's waiting streams
  // (once), which the dequeue pass serves instead of every stream of the rule, and the pass's
  // estimate of when it can send next is forgotten (the frame may be due sooner). Throws only
  // bad_alloc, when the list grows.
  void QueueChanged();
  // The stream's place in its rule's waiting streams, kept by the dequeue pass as it reorders
  // them; the pass takes the stream off with LeftWaitingStreams.
  void MovedInWaitingStreams(size_t Index) noexcept { FWaitingIndex = Index; }
  // The stream's own RateValue changed: the pass's estimate of when it can send is forgotten.
  void RateChanged() noexcept;
  void LeftWaitingStreams() noexcept { FWaitingListed = false; }
  // Refill-clock microseconds until the bucket of Direction holds Needed tokens, at the rate it
  // is filled at now: 0 when it holds them, UINT64_MAX when the rate adds nothing. Never later
  // than the moment that brings them; at most a microsecond early.
  uint64_t UsUntilTokens(uint32_t Direction, double Needed) noexcept;

  TCoreRuleItem& Rule() const noexcept { return *FRule; }
  // The key in the rule's stream list: the hash of the tracked address record.
  uint32_t StreamKey() const { return GetHashKey(); }
  bool HasAddress(const TIPAddr& Addr) const noexcept;
  bool HasAddress(const THWAddr& Addr) const noexcept;

  // The stream's own RateValue for quota rules, else the rule's.
  const TRuleRateValue& EffectiveRate() const noexcept;
  // Shared tokens for Combined rules, else the direction's tokens.
  int32_t AvailableTokens(uint32_t Direction) const noexcept;
  // Takes Amount from the bucket AvailableTokens reads, only while the effective rate is limited.
  void ConsumeTokens(uint32_t Direction, int32_t Amount) noexcept;
  // Adds the frame's real length to the direction's byte counter, pending per-minute bytes and
  // real-time running total.
  void CountBytes(uint32_t Direction, uint32_t Length) noexcept;

  // One timer tick of TickMs for a stream whose rule has no refill clock: refills the buckets
  // while the effective rate is limited, and every 1000 ms takes one real-time step (StepSecond).
  void Refill(uint32_t TickMs, TDateTime Today) noexcept;
  // A stream of a rule with a refill clock: brings its buckets up to the clock (see
  // TCoreTokenBucket). AvailableTokens and ConsumeTokens do it themselves.
  void CatchUp() noexcept;
  // Joins the rule's refill clock (a new stream, or a rule that joined a list): the buckets'
  // accounts start now, with no tokens for the time before, and the queues count their frames
  // in the clock's WaitingFrames. Leave: the buckets catch up a last time and the queues stop
  // counting there.
  void JoinRefillClock() noexcept;
  void LeaveRefillClock() noexcept;
  // One one-second real-time step of both sample sets, setting LastActive to Today when bytes
  // were seen since the last one.
  void StepSecond(TDateTime Today) noexcept;
  // Hints the processor to load what Refill touches (for walks over many streams).
  void PrefetchHot() const noexcept {
    __builtin_prefetch(&FRule);
    __builtin_prefetch(&RateValue);
  }
  void ResetRoundBudgets(int32_t Budget) noexcept { SendRoundBudget = RecvRoundBudget = Budget; }
  // Moves the pending bytes into the per-minute slots; Minute is the minute of the hour (0..59).
  void UpdateMinuteSlots(uint16_t Minute) noexcept;

  TCoreRuleFrameQueue& Queue(uint32_t Direction) noexcept {
    return Direction == kDirReceive ? RecvQueue : SendQueue;
  }
  int32_t& RoundBudget(uint32_t Direction) noexcept {
    return Direction == kDirReceive ? RecvRoundBudget : SendRoundBudget;
  }
  // Drops the frames waiting in both queues.
  void ClearQueues() noexcept;
  // Connections seen in the last seconds (the entries of the connection table).
  uint32_t ConnectionCount() const noexcept { return Connections.Count(); }

  // What every timer tick and every frame touches comes first, on as few cache lines as possible;
  // the per-minute slots, read twice a minute, come last.
 private:
  TCoreRuleItem* FRule;  // not owned
  bool FWaitingListed = false;  // on the rule's WaitingStreams
  size_t FWaitingIndex = 0;     // the entry there, while listed

 public:
  TCoreTokenBucket RecvBucket;
  TCoreTokenBucket SendBucket;
  TCoreTokenBucket SharedBucket;  // both directions of a Combined rule
  uint32_t TickAccumulator = 0;   // ms of ticks since the last one-second step
  int32_t SendRoundBudget = 0;
  int32_t RecvRoundBudget = 0;
  TCoreRealTimeSamples RecvTotals;
  TCoreRealTimeSamples SendTotals;
  uint64_t PendingRecvBytes = 0;
  uint64_t PendingSendBytes = 0;
  TCoreRuleFrameQueue RecvQueue;
  TCoreRuleFrameQueue SendQueue;
  TCoreRuleConnTrackCache Connections;  // fed by the per-frame routine, purged every 5 ticks
  // The wide throttle (Core.DPI.h): the core-timer second of the last frame that hit it, if any.
  bool ThrottleHit = false;
  uint32_t ThrottleHitTime = 0;
  // Frames of each direction the per-frame routine dropped, by reason; counted only on a drop.
  struct TDrops {
    uint64_t Blocked = 0;   // the effective rate is "Blocked"
    uint64_t Penalty = 0;   // a penalty or the wide throttle took the multiplier to 0
    uint64_t Overflow = 0;  // the queue was full (or queueing is off) and a waiting frame went
  };
  TDrops RecvDrops;
  TDrops SendDrops;
  TDrops& Drops(uint32_t Direction) noexcept { return Direction == kDirReceive ? RecvDrops : SendDrops; }
  uint16_t Minute = 0;           // minute of the hour of the newest per-minute slot
  std::array<uint64_t, 60> MinuteRecvBytes{};  // newest first
  std::array<uint64_t, 60> MinuteSendBytes{};

 private:
  TCoreTokenBucket& Bucket(uint32_t Direction) noexcept;
  // The bucket rates of the effective rate: receive, send, shared (0 where nothing is added).
  void BucketRates(int32_t& In, int32_t& Out, int32_t& Shared) const noexcept;
};

// A rule's streams in ascending order of stream key. Two addresses whose keys collide still get a
// stream each: the list key is the stream key in the upper 32 bits and a running number among the
// streams of that key in the lower 32, and a lookup compares the stored address.
class TCoreRuleStreamList : public TAssocObjectList<uint64_t, TCoreRuleStreamItem> {
 public:
  // The stream of the address, or null.
  TCoreRuleStreamItem* Find(const TIPAddr& Addr) const;
  TCoreRuleStreamItem* Find(const THWAddr& Addr) const;
  // Adds under the stream's key; returns the stream.
  TCoreRuleStreamItem& Add(std::unique_ptr<TCoreRuleStreamItem> Stream);

 private:
  template <class A>
  TCoreRuleStreamItem* FindAddr(uint32_t Key, const A& Addr) const;
};

}  // namespace qs

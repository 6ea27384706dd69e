#include "core/engine/Core.RuleStream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "core/engine/Core.Rule.h"

namespace qs {

// ---- TCoreRuleFrameQueue ----------------------------------------------------------------------
//
// Invariants between calls:
//  - every flow that holds a frame is on exactly one of the two lists; an empty flow may still be
//    on one until its turn comes;
//  - while a frame waits, the served flow (head of the new flows, else of the old flows) holds a
//    frame and has deficit left, so Front names what Pop takes without changing anything.

namespace {

constexpr uint32_t kNoNode = UINT32_MAX;
constexpr uint8_t kNoFlow = UINT8_MAX;
static_assert(TCoreRuleFrameQueue::kFlowSlots < kNoFlow && std::has_single_bit(TCoreRuleFrameQueue::kFlowSlots));

// The bytes a frame costs its flow. A record never holds more than its frame space; the cap keeps
// a malformed length from sending a deficit far below zero.
int32_t FlowCharge(const TCoreRuleQueueItem& Item) noexcept {
  return static_cast<int32_t>(std::min<uint32_t>(Item.Frame.Length, sizeof(Item.Frame.Frame)));
}

}  // namespace

struct TCoreRuleFrameQueue::TState {
  struct TNode {
    TCoreRuleQueueItem Item;
    uint32_t Next;  // the next frame of the same flow, or the next free node
  };
  enum class TListID : uint8_t { None, New, Old };
  struct TFlow {
    uint64_t Bytes = 0;       // FlowCharge of the waiting frames
    uint32_t Head = kNoNode;  // oldest frame
    uint32_t Tail = kNoNode;  // newest frame
    int32_t Deficit = 0;      // bytes it may still send in its current turn
    uint8_t Next = kNoFlow;   // the next flow on the same list
    TListID List = TListID::None;
  };
  struct TFlowList {
    uint8_t Head = kNoFlow;
    uint8_t Tail = kNoFlow;
    TListID ID;
    bool Empty() const noexcept { return Head == kNoFlow; }
  };

  std::array<TFlow, kFlowSlots> Flows{};
  TFlowList NewFlows{.ID = TListID::New};
  TFlowList OldFlows{.ID = TListID::Old};
  std::vector<TNode> Nodes;
  uint32_t Used = 0;             // nodes [0, Used) have been handed out since the last Clear
  uint32_t FreeNodes = kNoNode;  // nodes below Used that were given back, linked by Next

  uint8_t ServedFlow() const noexcept { return NewFlows.Empty() ? OldFlows.Head : NewFlows.Head; }

  uint32_t AllocNode() {
    if (FreeNodes != kNoNode) {
      const uint32_t node = FreeNodes;
      FreeNodes = Nodes[node].Next;
      return node;
    }
    if (Used == Nodes.size()) {
      if (Nodes.size() >= kNoNode / 2) throw std::bad_alloc();
      Nodes.resize(Nodes.empty() ? 4 : Nodes.size() * 2);
    }
    return Used++;
  }
  void FreeNode(uint32_t Node) noexcept {
    Nodes[Node].Next = FreeNodes;
    FreeNodes = Node;
  }

  void Append(TFlowList& List, uint8_t Slot) noexcept {
    TFlow& flow = Flows[Slot];
    flow.Next = kNoFlow;
    flow.List = List.ID;
    if (List.Empty())
      List.Head = Slot;
    else
      Flows[List.Tail].Next = Slot;
    List.Tail = Slot;
  }
  uint8_t RemoveHead(TFlowList& List) noexcept {
    const uint8_t slot = List.Head;
    TFlow& flow = Flows[slot];
    List.Head = flow.Next;
    if (List.Empty()) List.Tail = kNoFlow;
    flow.Next = kNoFlow;
    flow.List = TListID::None;
    return slot;
  }

  // Unlinks the oldest frame of the flow; returns its node, which the caller frees.
  uint32_t TakeHead(TFlow& Flow) noexcept {
    const uint32_t node = Flow.Head;
    Flow.Head = Nodes[node].Next;
    if (Flow.Head == kNoNode) Flow.Tail = kNoNode;
    Flow.Bytes -= static_cast<uint64_t>(FlowCharge(Nodes[node].Item));
    return node;
  }

  // Moves flows along until the served flow holds a frame and has deficit left, or no flow is
  // listed. Each step either unlists a flow, moves one from the new to the old flows, or gives an
  // old flow a quantum, so it ends; usually at once.
  void Settle() noexcept {
    for (;;) {
      TFlowList& list = NewFlows.Empty() ? OldFlows : NewFlows;
      if (list.Empty()) return;
      const TFlow& flow = Flows[list.Head];
      if (flow.Head == kNoNode) {
        const uint8_t slot = RemoveHead(list);
        if (list.ID == TListID::New && !OldFlows.Empty()) Append(OldFlows, slot);
      } else if (flow.Deficit <= 0) {
        const uint8_t slot = RemoveHead(list);
        Flows[slot].Deficit += kFullFrameSize;
        Append(OldFlows, slot);
      } else {
        return;
      }
    }
  }

  // The flow with the most bytes, walking the lists in serving order. REQUIRES: a frame waits.
  TFlow& Fattest() noexcept {
    TFlow* fattest = nullptr;
    for (const TFlowList* list : {&NewFlows, &OldFlows})
      for (uint8_t slot = list->Head; slot != kNoFlow; slot = Flows[slot].Next)
        if (fattest == nullptr || Flows[slot].Bytes > fattest->Bytes) fattest = &Flows[slot];
    return *fattest;
  }
};

TCoreRuleFrameQueue::TCoreRuleFrameQueue() noexcept = default;
TCoreRuleFrameQueue::~TCoreRuleFrameQueue() { Counted(-static_cast<int64_t>(FCount)); }

void TCoreRuleFrameQueue::ShareCount(uint64_t* Counter) noexcept {
  Counted(-static_cast<int64_t>(FCount));
  FCounter = Counter;
  Counted(static_cast<int64_t>(FCount));
}

const TCoreRuleQueueItem& TCoreRuleFrameQueue::Front() const noexcept {
  const TState& s = *FState;
  return s.Nodes[s.Flows[s.ServedFlow()].Head].Item;
}

void TCoreRuleFrameQueue::Push(const TCoreRuleQueueItem& Item, uint32_t FlowKey) {
  if (!FState) FState = std::make_unique<TState>();
  TState& s = *FState;
  const uint32_t node = s.AllocNode();  // the only step that can throw; nothing has changed yet
  s.Nodes[node].Item = Item;
  s.Nodes[node].Next = kNoNode;
  const auto slot = static_cast<uint8_t>(FlowSlot(FlowKey));
  TState::TFlow& flow = s.Flows[slot];
  if (flow.Tail == kNoNode)
    flow.Head = node;
  else
    s.Nodes[flow.Tail].Next = node;
  flow.Tail = node;
  flow.Bytes += static_cast<uint64_t>(FlowCharge(Item));
  if (flow.List == TState::TListID::None) {
    flow.Deficit = kFullFrameSize;
    s.Append(s.NewFlows, slot);
  }
  ++FCount;
  Counted(1);
  if (FOwner != nullptr) FOwner->QueueChanged();
}

void TCoreRuleFrameQueue::Pop(TCoreRuleQueueItem& Item) noexcept {
  TState& s = *FState;
  TState::TFlow& flow = s.Flows[s.ServedFlow()];
  const uint32_t node = s.TakeHead(flow);
  Item = s.Nodes[node].Item;
  s.FreeNode(node);
  flow.Deficit -= FlowCharge(Item);
  --FCount;
  Counted(-1);
  s.Settle();
}

void TCoreRuleFrameQueue::DropFromFattestFlow() noexcept {
  TState& s = *FState;
  s.FreeNode(s.TakeHead(s.Fattest()));
  --FCount;
  Counted(-1);
  s.Settle();
}

void TCoreRuleFrameQueue::Clear() noexcept {
  Counted(-static_cast<int64_t>(FCount));
  FCount = 0;
  if (!FState) return;
  TState& s = *FState;
  s.Flows.fill(TState::TFlow{});
  s.NewFlows.Head = s.NewFlows.Tail = s.OldFlows.Head = s.OldFlows.Tail = kNoFlow;
  s.Used = 0;
  s.FreeNodes = kNoNode;
}

// ---- buckets, samples, charged length ---------------------------------------------------------

void TCoreTokenBucket::Refill(int32_t Rate, uint64_t TickUs) noexcept {
  if (Rate <= 0) return;
  constexpr int64_t kMicro = 1000000;
  const int64_t cap = std::max<int64_t>(Rate, kFullFrameSize);
  // Far more than any cap needs: a bucket below 1514 bytes fills within 1514 s at 1 B/s; the
  // product stays well inside 64 bits.
  constexpr uint64_t kMostUs = uint64_t{1} << 31;
  const int64_t micro = int64_t{Rate} * static_cast<int64_t>(std::min(TickUs, kMostUs)) + Remainder;
  const int64_t tokens = int64_t{Tokens} + micro / kMicro;
  if (tokens >= cap) {
    // Full: nothing is owed any more.
    Tokens = static_cast<int32_t>(cap);
    Remainder = 0;
  } else {
    Tokens = static_cast<int32_t>(tokens);
    Remainder = static_cast<int32_t>(micro % kMicro);
  }
}

void TCoreTokenBucket::CatchUp(int32_t NewRate, uint64_t NowUs) noexcept {
  if (NowUs > SinceUs) {
    Refill(Rate, NowUs - SinceUs);
    SinceUs = NowUs;
  }
  Rate = NewRate;
}

void TCoreRealTimeSamples::Step(TCommonRealTimeSamples& Samples) noexcept {
  if (Steps > 0) {
    std::copy(Samples.Samples.begin() + 1, Samples.Samples.end(), Samples.Samples.begin());
    Samples.Samples.back() = RunningTotal - LastTotal;
  }
  LastTotal = RunningTotal;
  ++Steps;
}

uint32_t ChargedLength(uint32_t Length, bool FloodPenalty, const TFloodSettings& Settings) noexcept {
  const auto inFrame = [](int32_t v) { return v >= 1 && v <= kFullFrameSize; };
  if (!FloodPenalty || !inFrame(Settings.FloodThreshold) || !inFrame(Settings.FloodPadding)) return Length;
  if (Length > static_cast<uint32_t>(Settings.FloodThreshold)) return Length;
  return std::min<uint32_t>(Length + static_cast<uint32_t>(Settings.FloodPadding), kFullFrameSize);
}

// ---- TCoreRuleStreamItem ----------------------------------------------------------------------

TCoreRuleStreamItem::TCoreRuleStreamItem(TCoreRuleItem& Rule, const TIPAddr& Addr)
    : TCommonRuleStreamItem(Addr), FRule(&Rule) {
  RateValue = Rule.RateValue;
  RecvQueue.SetOwner(this);
  SendQueue.SetOwner(this);
  JoinRefillClock();  // a new stream starts with empty buckets
}

TCoreRuleStreamItem::TCoreRuleStreamItem(TCoreRuleItem& Rule, const THWAddr& Addr)
    : TCommonRuleStreamItem(Addr), FRule(&Rule) {
  RateValue = Rule.RateValue;
  RecvQueue.SetOwner(this);
  SendQueue.SetOwner(this);
  JoinRefillClock();
}

TCoreRuleStreamItem::~TCoreRuleStreamItem() {
  if (!FWaitingListed) return;
  // The entry stays where it is, so the order and the places of the others hold; the next pass
  // removes it.
  TCoreRuleItem::TWaitingStream& entry = FRule->WaitingStreams[FWaitingIndex];
  entry.Stream = nullptr;
  entry.WakeUs = 0;
}

void TCoreRuleStreamItem::QueueChanged() {
  auto& waiting = FRule->WaitingStreams;
  if (FWaitingListed) {
    waiting[FWaitingIndex].WakeUs = 0;
    return;
  }
  if (waiting.empty() && FRule->RefillClock != nullptr) FRule->RefillClock->RulesStartedWaiting.push_back(FRule);
  waiting.push_back({(uint64_t{StreamKey()} << 32) | ID, this});
  FWaitingIndex = waiting.size() - 1;
  FWaitingListed = true;
}

void TCoreRuleStreamItem::RateChanged() noexcept {
  if (FWaitingListed) FRule->WaitingStreams[FWaitingIndex].WakeUs = 0;
}

uint64_t TCoreRuleStreamItem::UsUntilTokens(uint32_t Direction, double Needed) noexcept {
  const TCoreTokenBucket& bucket = Bucket(Direction);
  if (static_cast<double>(bucket.Tokens) >= Needed) return 0;
  if (bucket.Rate <= 0) return UINT64_MAX;
  // t us add floor((Rate * t + Remainder) / 1,000,000) bytes. A microsecond less than the exact
  // answer leaves room for the rounding of Needed (a quotient of the charged length).
  const double missing = (Needed - bucket.Tokens) * 1e6 - bucket.Remainder;
  const double us = std::ceil(missing / bucket.Rate);
  if (us >= static_cast<double>(uint64_t{1} << 62)) return UINT64_MAX;
  return us <= 1 ? 0 : static_cast<uint64_t>(us) - 1;
}

bool TCoreRuleStreamItem::HasAddress(const TIPAddr& Addr) const noexcept {
  // Raw bytes, as the key was hashed: addresses are zero-filled records.
  return AddrType == TCommonRuleStreamAddrType::atIPAddr && std::memcmp(&IPAddr, &Addr, sizeof(TIPAddr)) == 0;
}

bool TCoreRuleStreamItem::HasAddress(const THWAddr& Addr) const noexcept {
  return AddrType == TCommonRuleStreamAddrType::atHWAddr && HWAddr == Addr;
}

const TRuleRateValue& TCoreRuleStreamItem::EffectiveRate() const noexcept {
  return FRule->RateType == TRuleRateType::rtQuota ? RateValue : FRule->RateValue;
}

TCoreTokenBucket& TCoreRuleStreamItem::Bucket(uint32_t Direction) noexcept {
  CatchUp();
  if (FRule->Combined) return SharedBucket;
  return Direction == kDirReceive ? RecvBucket : SendBucket;
}

void TCoreRuleStreamItem::BucketRates(int32_t& In, int32_t& Out, int32_t& Shared) const noexcept {
  const TRuleRateValue& rate = EffectiveRate();
  if (!rate.IsNumeric()) {
    In = Out = Shared = 0;
    return;
  }
  In = rate.InValue;
  Out = rate.OutValue;
  Shared = FRule->Combined ? static_cast<int32_t>((int64_t{rate.InValue} + rate.OutValue) / 2) : 0;
}

void TCoreRuleStreamItem::CatchUp() noexcept {
  const TRefillClock* clock = FRule->RefillClock;
  if (clock == nullptr) return;
  int32_t in, out, shared;
  BucketRates(in, out, shared);
  RecvBucket.CatchUp(in, clock->NowUs);
  SendBucket.CatchUp(out, clock->NowUs);
  SharedBucket.CatchUp(shared, clock->NowUs);
}

void TCoreRuleStreamItem::JoinRefillClock() noexcept {
  TRefillClock* clock = FRule->RefillClock;
  if (clock == nullptr) return;
  int32_t in, out, shared;
  BucketRates(in, out, shared);
  RecvBucket.StartAt(in, clock->NowUs);
  SendBucket.StartAt(out, clock->NowUs);
  SharedBucket.StartAt(shared, clock->NowUs);
  RecvQueue.ShareCount(&clock->WaitingFrames);
  SendQueue.ShareCount(&clock->WaitingFrames);
}

void TCoreRuleStreamItem::LeaveRefillClock() noexcept {
  CatchUp();
  RecvQueue.ShareCount(nullptr);
  SendQueue.ShareCount(nullptr);
}

int32_t TCoreRuleStreamItem::AvailableTokens(uint32_t Direction) const noexcept {
  return const_cast<TCoreRuleStreamItem*>(this)->Bucket(Direction).Tokens;
}

void TCoreRuleStreamItem::ConsumeTokens(uint32_t Direction, int32_t Amount) noexcept {
  if (!EffectiveRate().IsNumeric()) return;
  Bucket(Direction).Tokens -= Amount;
}

void TCoreRuleStreamItem::CountBytes(uint32_t Direction, uint32_t Length) noexcept {
  if (Direction == kDirReceive) {
    RecvBytes += Length;
    PendingRecvBytes += Length;
    RecvTotals.RunningTotal += Length;
  } else {
    SendBytes += Length;
    PendingSendBytes += Length;
    SendTotals.RunningTotal += Length;
  }
}

void TCoreRuleStreamItem::Refill(uint32_t TickMs, TDateTime Today) noexcept {
  const TRuleRateValue& rate = EffectiveRate();
  if (rate.IsNumeric()) {
    const uint64_t tickUs = uint64_t{TickMs} * 1000;
    RecvBucket.Refill(rate.InValue, tickUs);
    SendBucket.Refill(rate.OutValue, tickUs);
    if (FRule->Combined)
      SharedBucket.Refill(static_cast<int32_t>((int64_t{rate.InValue} + rate.OutValue) / 2), tickUs);
  }
  TickAccumulator += TickMs;
  if (TickAccumulator >= 1000) {
    StepSecond(Today);
    TickAccumulator = 0;
  }
}

void TCoreRuleStreamItem::StepSecond(TDateTime Today) noexcept {
  if (RecvTotals.HasNewBytes() || SendTotals.HasNewBytes()) LastActive = Today;
  RecvTotals.Step(RecvSamples);
  SendTotals.Step(SendSamples);
}

void TCoreRuleStreamItem::UpdateMinuteSlots(uint16_t NewMinute) noexcept {
  if (NewMinute != Minute) {
    std::copy_backward(MinuteRecvBytes.begin(), MinuteRecvBytes.end() - 1, MinuteRecvBytes.end());
    std::copy_backward(MinuteSendBytes.begin(), MinuteSendBytes.end() - 1, MinuteSendBytes.end());
    MinuteRecvBytes[0] = 0;
    MinuteSendBytes[0] = 0;
    Minute = NewMinute;
  }
  MinuteRecvBytes[0] += PendingRecvBytes;
  MinuteSendBytes[0] += PendingSendBytes;
  PendingRecvBytes = PendingSendBytes = 0;
}

void TCoreRuleStreamItem::ClearQueues() noexcept {
  RecvQueue.Clear();
  SendQueue.Clear();
  // The next pass finds them empty and forgets the stream.
  if (FWaitingListed) FRule->WaitingStreams[FWaitingIndex].WakeUs = 0;
}

// ---- TCoreRuleStreamList ----------------------------------------------------------------------

template <class A>
TCoreRuleStreamItem* TCoreRuleStreamList::FindAddr(uint32_t Key, const A& Addr) const {
  const std::span<const uint64_t> keys = Keys();
  const uint64_t first = uint64_t{Key} << 32;
  for (auto it = std::lower_bound(keys.begin(), keys.end(), first); it != keys.end() && (*it >> 32) == Key; ++it) {
    TCoreRuleStreamItem* stream = ValueAt(static_cast<int>(it - keys.begin()));
    if (stream->HasAddress(Addr)) return stream;
  }
  return nullptr;
}

TCoreRuleStreamItem* TCoreRuleStreamList::Find(const TIPAddr& Addr) const { return FindAddr(HashOf(Addr), Addr); }
TCoreRuleStreamItem* TCoreRuleStreamList::Find(const THWAddr& Addr) const { return FindAddr(HashOf(Addr), Addr); }

TCoreRuleStreamItem& TCoreRuleStreamList::Add(std::unique_ptr<TCoreRuleStreamItem> Stream) {
  const uint32_t key = Stream->StreamKey();
  const std::span<const uint64_t> keys = Keys();
  // After the last stream of the same key, so streams of one key keep their order of creation.
  const uint64_t last = (uint64_t{key} << 32) | 0xFFFFFFFFu;
  auto it = std::upper_bound(keys.begin(), keys.end(), last);
  uint64_t listKey = uint64_t{key} << 32;
  if (it != keys.begin() && (*(it - 1) >> 32) == key) listKey = *(it - 1) + 1;
  TCoreRuleStreamItem& ref = *Stream;
  TAssocObjectList::Add(listKey, std::move(Stream));
  return ref;
}

}  // namespace qs

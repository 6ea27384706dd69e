#include "core/engine/Core.RuleStream.h"

#include <algorithm>
#include <cstring>

#include "core/engine/Core.Rule.h"

namespace qs {

// ---- TCoreRuleFrameQueue ----------------------------------------------------------------------

void TCoreRuleFrameQueue::Push(const TCoreRuleQueueItem& Item) {
  if (FCount == FSlots.size()) {
    std::vector<TCoreRuleQueueItem> slots(FSlots.empty() ? 4 : FSlots.size() * 2);
    for (size_t i = 0; i < FCount; ++i) slots[i] = FSlots[(FHead + i) % FSlots.size()];
    FSlots.swap(slots);
    FHead = 0;
  }
  FSlots[(FHead + FCount) % FSlots.size()] = Item;
  ++FCount;
}

void TCoreRuleFrameQueue::Pop(TCoreRuleQueueItem& Item) noexcept {
  Item = FSlots[FHead];
  FHead = (FHead + 1) % FSlots.size();
  --FCount;
}

// ---- buckets, samples, charged length ---------------------------------------------------------

void TCoreTokenBucket::Refill(int32_t Rate, uint32_t TickMs) noexcept {
  if (Rate <= 0) return;
  const int64_t cap = std::max<int64_t>(Rate, kFullFrameSize);
  const int64_t milli = int64_t{Rate} * TickMs + Remainder;
  const int64_t tokens = int64_t{Tokens} + milli / 1000;
  if (tokens >= cap) {
    // Full: nothing is owed any more.
    Tokens = static_cast<int32_t>(cap);
    Remainder = 0;
  } else {
    Tokens = static_cast<int32_t>(tokens);
    Remainder = static_cast<int32_t>(milli % 1000);
  }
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
}

TCoreRuleStreamItem::TCoreRuleStreamItem(TCoreRuleItem& Rule, const THWAddr& Addr)
    : TCommonRuleStreamItem(Addr), FRule(&Rule) {
  RateValue = Rule.RateValue;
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
  if (FRule->Combined) return SharedBucket;
  return Direction == kDirReceive ? RecvBucket : SendBucket;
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
    RecvBucket.Refill(rate.InValue, TickMs);
    SendBucket.Refill(rate.OutValue, TickMs);
    if (FRule->Combined)
      SharedBucket.Refill(static_cast<int32_t>((int64_t{rate.InValue} + rate.OutValue) / 2), TickMs);
  }
  TickAccumulator += TickMs;
  if (TickAccumulator >= 1000) {
    if (RecvTotals.HasNewBytes() || SendTotals.HasNewBytes()) LastActive = Today;
    RecvTotals.Step(RecvSamples);
    SendTotals.Step(SendSamples);
    TickAccumulator = 0;
  }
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

#include "core/engine/Core.Dequeue.h"

#include <mutex>
#include <optional>

#include "core/engine/Core.Rule.h"

namespace qs {

namespace {

// Serves one direction of a stream until its queue, its tokens or its round budget run out.
uint64_t ServeDirection(TCoreRuleStreamItem& Stream, uint32_t Direction, const TFloodSettings& Flood,
                        const TDequeueOutput& Output) {
  TCoreRuleFrameQueue& queue = Stream.Queue(Direction);
  int32_t& budget = Stream.RoundBudget(Direction);
  uint64_t released = 0;
  TCoreRuleQueueItem item;
  while (!queue.Empty()) {
    const TCoreRuleQueueItem& oldest = queue.Front();
    const uint32_t length = oldest.Frame.Length;
    const int32_t charged = static_cast<int32_t>(ChargedLength(length, Stream.Rule().FloodPenalty, Flood));
    const double m = oldest.Multiplier;
    const int32_t cost = static_cast<int32_t>(charged / m);
    if (!Stream.EffectiveRate().IsUnlimited() && charged > Stream.AvailableTokens(Direction) * m) break;
    if (budget < charged) break;
    // Copied out first: sending may re-enter the per-frame routine, which can queue on this stream.
    queue.Pop(item);
    Stream.CountBytes(Direction, length);
    budget -= cost;
    Stream.ConsumeTokens(Direction, cost);
    released += length;
    if (item.BridgedCopy || !Output.ForwardFrame) {
      if (Output.SendFrame) Output.SendFrame(item.AdapterHandle, item.Frame);
    } else {
      Output.ForwardFrame(item.AdapterHandle, item.AdapterID, item.AdapterHWAddr, item.RuleIndex, false, item.Frame);
    }
  }
  return released;
}

}  // namespace

uint64_t DequeuePass(TCoreRuleList& RuleList, uint64_t PassNumber, const TFloodSettings& Flood,
                     const TDequeueOutput& Output) {
  const uint32_t first = PassNumber % 2 == 1 ? kDirReceive : kDirSend;
  const uint32_t second = first == kDirReceive ? kDirSend : kDirReceive;
  uint64_t total = 0;
  for (;;) {
    uint64_t round = 0;
    for (TCoreRuleItem& rule : RuleList) {
      TCoreRuleStreamList& streams = rule.Streams;
      for (int i = 0; i < streams.Count(); ++i) streams.ValueAt(i)->ResetRoundBudgets(kFullFrameSize);
      // Sending may add streams (a bridged copy is matched again); Count is read afresh each time.
      for (int i = 0; i < streams.Count(); ++i) {
        TCoreRuleStreamItem& stream = *streams.ValueAt(i);
        if (stream.RecvQueue.Empty() && stream.SendQueue.Empty()) continue;
        round += ServeDirection(stream, first, Flood, Output);
        round += ServeDirection(stream, second, Flood, Output);
      }
    }
    if (round == 0) break;
    total += round;
  }
  return total;
}

TDequeueThread::TDequeueThread(TOuterLockRef DatabaseLock, TCoreRuleList& RuleList, TEvent& NewTokensAdded,
                               TDequeueOutput Output, std::function<TFloodSettings()> GetFlood)
    : FDatabaseLock(std::move(DatabaseLock)),
      FRuleList(RuleList),
      FEvent(NewTokensAdded),
      FOutput(std::move(Output)),
      FGetFlood(std::move(GetFlood)) {
  Start();
}

TDequeueThread::~TDequeueThread() { Stop(); }

void TDequeueThread::Execute() {
  TEvent* events[] = {&StopEvent(), &FEvent};
  for (;;) {
    size_t index = 0;
    const TWaitResult result = WaitForAnyEvent(events, INFINITE, index);
    if (result != TWaitResult::wrSignaled) throw EHardException(WaitFailedText(result));
    if (index == 0) return;
    {
      // Closed after the locks below are released: the driver is never called under them.
      std::optional<TCoreSendBatchScope> batch;
      if (FOutput.BatchSender != nullptr) batch.emplace(*FOutput.BatchSender);
      std::lock_guard db(FDatabaseLock);
      const TFloodSettings flood = FGetFlood ? FGetFlood() : TFloodSettings{};
      if (FOutput.BeforePass) FOutput.BeforePass();
      std::lock_guard rules(FRuleList);
      DequeuePass(FRuleList, FPassCount.load(std::memory_order_relaxed) + 1, flood, FOutput);
    }
    // Counted once the pass's frames have left.
    FPassCount.fetch_add(1, std::memory_order_release);
  }
}

}  // namespace qs

#include "core/engine/Core.Dequeue.h"

#include <algorithm>
#include <mutex>
#include <vector>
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
      Output.ForwardFrame(item.AdapterHandle, item.AdapterID, item.AdapterHWAddr, false, item.Frame);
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
  // Only the streams that have had frames waiting are visited, so a pass costs the same beside
  // ten idle streams as beside a hundred thousand.
  const auto byKey = [](const TCoreRuleStreamItem* A, const TCoreRuleStreamItem* B) {
    return A->StreamKey() != B->StreamKey() ? A->StreamKey() < B->StreamKey() : A->ID < B->ID;
  };
  for (;;) {
    uint64_t round = 0;
    for (TCoreRuleItem& rule : RuleList) {
      std::vector<TCoreRuleStreamItem*>& waiting = rule.WaitingStreams;
      if (waiting.empty()) continue;
      // In ascending order of stream key, the order of the rule's stream list.
      std::sort(waiting.begin(), waiting.end(), byKey);
      // Sending may make more streams wait (a bridged copy is matched again): they join at the
      // end and are served from the next round on.
      const size_t count = waiting.size();
      for (size_t i = 0; i < count; ++i) waiting[i]->ResetRoundBudgets(kFullFrameSize);
      for (size_t i = 0; i < count; ++i) {
        TCoreRuleStreamItem& stream = *waiting[i];
        if (stream.RecvQueue.Empty() && stream.SendQueue.Empty()) continue;
        round += ServeDirection(stream, first, Flood, Output);
        round += ServeDirection(stream, second, Flood, Output);
      }
    }
    if (round == 0) break;
    total += round;
  }
  // Streams whose queues are empty now leave the waiting streams until a frame queues again.
  for (TCoreRuleItem& rule : RuleList) {
    std::vector<TCoreRuleStreamItem*>& waiting = rule.WaitingStreams;
    const auto idle = std::partition(waiting.begin(), waiting.end(), [](const TCoreRuleStreamItem* S) {
      return !S->RecvQueue.Empty() || !S->SendQueue.Empty();
    });
    for (auto it = idle; it != waiting.end(); ++it) (*it)->LeftWaitingStreams();
    waiting.erase(idle, waiting.end());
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

#include "core/engine/Core.Dequeue.h"

#include <algorithm>
#include <chrono>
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
  // Only the streams that have had frames waiting are visited, so a pass costs the same beside
  // ten idle streams as beside a hundred thousand.
  using TWaiting = TCoreRuleItem::TWaitingStream;
  const auto byKey = [](const TWaiting& A, const TWaiting& B) { return A.Key < B.Key; };
  for (;;) {
    uint64_t round = 0;
    for (TCoreRuleItem& rule : RuleList) {
      std::vector<TWaiting>& waiting = rule.WaitingStreams;
      if (waiting.empty()) continue;
      // In ascending order of stream key, the order of the rule's stream list: the streams that
      // started waiting since are sorted and merged in.
      if (rule.WaitingSorted < waiting.size()) {
        const auto tail = waiting.begin() + static_cast<std::ptrdiff_t>(rule.WaitingSorted);
        std::sort(tail, waiting.end(), byKey);
        std::inplace_merge(waiting.begin(), tail, waiting.end(), byKey);
        rule.WaitingSorted = waiting.size();
      }
      // Sending may make more streams wait (a bridged copy is matched again): they join at the
      // end and are served from the next round on.
      const size_t count = waiting.size();
      for (size_t i = 0; i < count; ++i) waiting[i].Stream->ResetRoundBudgets(kFullFrameSize);
      for (size_t i = 0; i < count; ++i) {
        TCoreRuleStreamItem& stream = *waiting[i].Stream;
        if (stream.RecvQueue.Empty() && stream.SendQueue.Empty()) continue;
        round += ServeDirection(stream, first, Flood, Output);
        round += ServeDirection(stream, second, Flood, Output);
      }
    }
    if (round == 0) break;
    total += round;
  }
  // Streams whose queues are empty now leave the waiting streams until a frame queues again;
  // the others keep their order.
  for (TCoreRuleItem& rule : RuleList) {
    std::vector<TWaiting>& waiting = rule.WaitingStreams;
    const size_t sorted = rule.WaitingSorted;
    size_t kept = 0, keptSorted = 0;
    for (size_t i = 0; i < waiting.size(); ++i) {
      TCoreRuleStreamItem& stream = *waiting[i].Stream;
      if (stream.RecvQueue.Empty() && stream.SendQueue.Empty()) {
        stream.LeftWaitingStreams();
        continue;
      }
      if (i < sorted) ++keptSorted;
      waiting[kept++] = waiting[i];
    }
    waiting.resize(kept);
    rule.WaitingSorted = keptSorted;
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
      const auto started = std::chrono::steady_clock::now();
      DequeuePass(FRuleList, FPassCount.load(std::memory_order_relaxed) + 1, flood, FOutput);
      FRuleList.NoteDequeuePass(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count());
    }
    // Counted once the pass's frames have left.
    FPassCount.fetch_add(1, std::memory_order_release);
  }
}

}  // namespace qs

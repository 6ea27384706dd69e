#include "core/engine/Core.Dequeue.h"

#include <algorithm>
#include <mutex>
#include <vector>
#include <optional>

#include "core/engine/Core.Rule.h"

namespace qs {

namespace {

// How far ahead a waiting stream's wake-up may lie: the bound on a wait that a change no one
// announced (none is known) could make too long.
constexpr uint64_t kMostWakeAheadUs = 250000;

enum class TServed { sEmpty, sBudget, sTokens };

// Serves one direction of a stream until its queue, its tokens or its round budget run out, and
// says which ran out.
TServed ServeDirection(TCoreRuleStreamItem& Stream, uint32_t Direction, const TFloodSettings& Flood,
                       const TDequeueOutput& Output, uint64_t& Released) {
  TCoreRuleFrameQueue& queue = Stream.Queue(Direction);
  int32_t& budget = Stream.RoundBudget(Direction);
  TCoreRuleQueueItem item;
  while (!queue.Empty()) {
    const TCoreRuleQueueItem& oldest = queue.Front();
    const uint32_t length = oldest.Frame.Length;
    const int32_t charged = static_cast<int32_t>(ChargedLength(length, Stream.Rule().FloodPenalty, Flood));
    const double m = oldest.Multiplier;
    const int32_t cost = static_cast<int32_t>(charged / m);
    if (!Stream.EffectiveRate().IsUnlimited() && charged > Stream.AvailableTokens(Direction) * m)
      return TServed::sTokens;
    if (budget < charged) return TServed::sBudget;
    // Copied out first: sending may re-enter the per-frame routine, which can queue on this stream.
    queue.Pop(item);
    Stream.CountBytes(Direction, length);
    budget -= cost;
    Stream.ConsumeTokens(Direction, cost);
    Released += length;
    if (item.BridgedCopy || !Output.ForwardFrame) {
      if (Output.SendFrame) Output.SendFrame(item.AdapterHandle, item.Frame);
    } else {
      Output.ForwardFrame(item.AdapterHandle, item.AdapterID, item.AdapterHWAddr, item.RuleIndex, false, item.Frame);
    }
  }
  return TServed::sEmpty;
}

// Refill-clock microseconds until the frame at the head of the direction's queue is covered.
uint64_t UsUntilHeadCovered(TCoreRuleStreamItem& Stream, uint32_t Direction, const TFloodSettings& Flood) {
  const TCoreRuleQueueItem& head = Stream.Queue(Direction).Front();
  const uint32_t charged = ChargedLength(head.Frame.Length, Stream.Rule().FloodPenalty, Flood);
  return Stream.UsUntilTokens(Direction, charged / head.Multiplier);
}

// Serves both directions of the waiting stream at Index, then notes in its entry when it can
// send next, if it stopped for lack of tokens. The entry is looked up again after sending: a
// frame sent may make other streams wait, which can move the list.
uint64_t ServeStream(TCoreRuleItem& Rule, size_t Index, uint32_t First, uint32_t Second, const TFloodSettings& Flood,
                     const TDequeueOutput& Output) {
  TCoreRuleStreamItem& stream = *Rule.WaitingStreams[Index].Stream;
  uint64_t released = 0;
  const TServed first = ServeDirection(stream, First, Flood, Output, released);
  const TServed second = ServeDirection(stream, Second, Flood, Output, released);
  uint64_t wake = 0;
  const TRefillClock* clock = Rule.RefillClock;
  if (clock != nullptr && first != TServed::sBudget && second != TServed::sBudget &&
      (first == TServed::sTokens || second == TServed::sTokens)) {
    uint64_t ahead = kMostWakeAheadUs;
    if (first == TServed::sTokens) ahead = std::min(ahead, UsUntilHeadCovered(stream, First, Flood));
    if (second == TServed::sTokens) ahead = std::min(ahead, UsUntilHeadCovered(stream, Second, Flood));
    if (ahead > 0) wake = clock->NowUs + ahead;
  }
  Rule.WaitingStreams[Index].WakeUs = wake;
  return released;
}

// An entry is passed over until its wake-up; one further ahead than any wake-up may lie was
// worked out on another clock (the rule came from another list) and is not believed.
bool Asleep(const TCoreRuleItem::TWaitingStream& Entry, uint64_t NowUs) noexcept {
  return Entry.WakeUs > NowUs && Entry.WakeUs <= NowUs + kMostWakeAheadUs;
}

}  // namespace

uint64_t DequeuePass(TCoreRuleList& RuleList, uint64_t PassNumber, const TFloodSettings& Flood,
                     const TDequeueOutput& Output) {
  const uint32_t first = PassNumber % 2 == 1 ? kDirReceive : kDirSend;
  const uint32_t second = first == kDirReceive ? kDirSend : kDirReceive;
  uint64_t total = 0;
  uint64_t listed = 0;  // waiting-stream entries at the first round
  // Only the streams that have had frames waiting are visited, so a pass costs the same beside
  // ten idle streams as beside a hundred thousand; of those, the ones whose tokens cannot cover
  // their next frame yet are passed over by their entry alone.
  using TWaiting = TCoreRuleItem::TWaitingStream;
  const auto byKey = [](const TWaiting& A, const TWaiting& B) { return A.Key < B.Key; };
  // The rules with waiting streams, in list order, kept by the list as their streams start
  // waiting: a pass does not walk the list. A rule whose first stream starts waiting during the
  // pass (a bridged copy matched again) joins them before the next round.
  std::vector<TCoreRuleItem*>& rules = RuleList.WaitingRules();
  for (bool firstRound = true;; firstRound = false) {
    uint64_t round = 0;
    for (TCoreRuleItem* each : rules) {
      // Collected with waiting streams, and a pass removes entries only after its rounds.
      TCoreRuleItem& rule = *each;
      std::vector<TWaiting>& waiting = rule.WaitingStreams;
      const uint64_t now = rule.RefillClock != nullptr ? rule.RefillClock->NowUs : 0;
      const TCoreRuleItem::TWakeRate rate{rule.RateValue.InValue, rule.RateValue.OutValue, rule.Combined,
                                          rule.RateType,           rule.FloodPenalty,        Flood.FloodThreshold,
                                          Flood.FloodPadding};
      if (rate != rule.WakeRate) {
        rule.WakeRate = rate;
        for (TWaiting& entry : waiting) entry.WakeUs = 0;
      }
      // In ascending order of stream key, the order of the rule's stream list: the streams that
      // started waiting since are sorted and merged in, and every stream told its new place.
      if (rule.WaitingSorted < waiting.size()) {
        const auto tail = waiting.begin() + static_cast<std::ptrdiff_t>(rule.WaitingSorted);
        std::sort(tail, waiting.end(), byKey);
        std::inplace_merge(waiting.begin(), tail, waiting.end(), byKey);
        rule.WaitingSorted = waiting.size();
        for (size_t i = 0; i < waiting.size(); ++i)
          if (waiting[i].Stream != nullptr) waiting[i].Stream->MovedInWaitingStreams(i);
      }
      // Sending may make more streams wait (a bridged copy is matched again): they join at the
      // end and are served from the next round on.
      const size_t count = waiting.size();
      if (firstRound) listed += count;
      for (size_t i = 0; i < count; ++i)
        if (waiting[i].Stream != nullptr && !Asleep(waiting[i], now))
          waiting[i].Stream->ResetRoundBudgets(kFullFrameSize);
      for (size_t i = 0; i < count; ++i) {
        const TWaiting& entry = rule.WaitingStreams[i];
        if (entry.Stream == nullptr || Asleep(entry, now)) continue;
        if (entry.Stream->RecvQueue.Empty() && entry.Stream->SendQueue.Empty()) continue;
        round += ServeStream(rule, i, first, second, Flood, Output);
      }
    }
    RuleList.WaitingRules();  // the rules that started waiting in this round join
    if (round == 0) break;
    total += round;
  }
  RuleList.NoteDequeuePass(listed);
  // Streams whose queues are empty now (and the entries of streams that are gone) leave the
  // waiting streams until a frame queues again; the others keep their order. An entry asleep
  // has frames waiting by construction and is kept without a look at its stream.
  for (TCoreRuleItem* each : rules) {
    TCoreRuleItem& rule = *each;
    std::vector<TWaiting>& waiting = rule.WaitingStreams;
    const uint64_t now = rule.RefillClock != nullptr ? rule.RefillClock->NowUs : 0;
    const size_t sorted = rule.WaitingSorted;
    size_t kept = 0, keptSorted = 0;
    for (size_t i = 0; i < waiting.size(); ++i) {
      TCoreRuleStreamItem* stream = waiting[i].Stream;
      if (stream == nullptr) continue;
      if (!Asleep(waiting[i], now) && stream->RecvQueue.Empty() && stream->SendQueue.Empty()) {
        stream->LeftWaitingStreams();
        continue;
      }
      if (i < sorted) ++keptSorted;
      if (kept != i) {
        waiting[kept] = waiting[i];
        stream->MovedInWaitingStreams(kept);
      }
      ++kept;
    }
    waiting.resize(kept);
    rule.WaitingSorted = keptSorted;
  }
  RuleList.DropIdleWaitingRules();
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

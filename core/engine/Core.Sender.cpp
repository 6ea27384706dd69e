#include "core/engine/Core.Sender.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "common/Common.Exceptions.h"

namespace qs {

namespace {

constexpr uint32_t kToStack = 2;  // device flags of a frame on its way to the local stack

// The batch scope open on this thread, if any.
thread_local TCoreSendBatchScope* tCurrentScope = nullptr;

// The sender whose queues this thread is passing on, if any.
thread_local const TCoreFrameSenderThread* tFlushing = nullptr;

class TFlushingScope {
 public:
  explicit TFlushingScope(const TCoreFrameSenderThread* Sender) noexcept : FOuter(tFlushing) { tFlushing = Sender; }
  ~TFlushingScope() { tFlushing = FOuter; }
  TFlushingScope(const TFlushingScope&) = delete;
  TFlushingScope& operator=(const TFlushingScope&) = delete;

 private:
  const TCoreFrameSenderThread* FOuter;
};

// How often a producer that found its queue full passes it on before it gives the frame up.
constexpr int kPushbackAttempts = 2;
// How long a sender queue's byte limit keeps unused room before it gives it up.
constexpr int64_t kLimitHoldNs = 1000000000;

// Copies the record's header and its frame's own bytes, the length clamped to the frame area.
void CopyRecord(PACKET_RECORD& To, const PACKET_RECORD& From) noexcept {
  const uint32_t claimed = From.Length;  // a packed field: read, never bound to a reference
  const uint32_t length = std::min<uint32_t>(claimed, sizeof(From.Frame));
  std::memcpy(&To, &From, offsetof(PACKET_RECORD, Frame) + length);
  To.Length = length;
}

int64_t MonotonicNs() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TCoreFrameSenderThread::TSenderQueue::TSenderQueue(uint32_t AdapterHandle)
    : FSlots(std::make_unique<std::array<PACKET_RECORD, kSlots>>()),
      FRequest(std::make_unique<MULTI_PACKET_REQUEST>()),
      FLimit(kMinLimitBytes, kMaxLimitBytes, kLimitHoldNs),
      FHeld(std::make_unique<std::array<uint16_t, kFlowBuckets>>()),
      FLastNs(std::make_unique<std::array<int64_t, kFlowBuckets>>()),
      FSlotFlow(std::make_unique<std::array<uint16_t, kSlots>>()) {
  std::memset(FRequest.get(), 0, sizeof *FRequest);
  FRequest->AdapterHandle = AdapterHandle;
  FHeld->fill(0);
  FLastNs->fill(std::numeric_limits<int64_t>::min() / 2);  // every connection starts quiet
}

bool TCoreFrameSenderThread::TSenderQueue::Enqueue(const PACKET_RECORD& Buffer, uint32_t Flow, int64_t NowNs) {
  const uint32_t claimed = Buffer.Length;  // a packed field: read, never bound to a reference
  const uint32_t length = std::min<uint32_t>(claimed, sizeof(Buffer.Frame));
  // One frame always fits an empty queue, whatever the limit.
  if (FCount == kSlots || (FCount > 0 && FBytes + length > FLimit.Limit())) {
    FLimit.RanIntoLimit();
    return false;
  }
  const uint32_t index = (FHead + FCount) % kSlots;
  // The header and the frame's own bytes: a 60-byte acknowledgement costs 104 bytes, not 1558.
  CopyRecord((*FSlots)[index], Buffer);
  if (Flow == kNoFlow) {
    (*FSlotFlow)[index] = kFlowBuckets;
  } else {
    const uint32_t bucket = Flow % kFlowBuckets;
    (*FSlotFlow)[index] = static_cast<uint16_t>(bucket);
    ++(*FHeld)[bucket];
    (*FLastNs)[bucket] = NowNs;
  }
  ++FCount;
  FBytes += length;
  return true;
}

void TCoreFrameSenderThread::TSenderQueue::ReleaseLocked() {
  if (FBatch == 0) return;
  for (uint32_t i = 0; i < FBatch; ++i) {
    const uint16_t bucket = (*FSlotFlow)[(FHead + i) % kSlots];
    if (bucket < kFlowBuckets) --(*FHeld)[bucket];
  }
  FHead = (FHead + FBatch) % kSlots;
  FCount -= FBatch;
  FBytes -= FBatchBytes;
  FLimit.Completed(FBatchBytes, MonotonicNs());
  FBatch = 0;
  FBatchBytes = 0;
}

void TCoreFrameSenderThread::TSenderQueue::ReleaseBatch() {
  std::lock_guard guard(*this);
  ReleaseLocked();
}

bool TCoreFrameSenderThread::TSenderQueue::ClaimDirect(uint32_t Flow, int64_t NowNs, bool Waking,
                                                       uint32_t OwnFrames) {
  if (Flow == kNoFlow) return false;
  // A queue that holds nothing but the producer's own frames, which it passes on at the end of
  // its batch, sends the frame soon enough, and in the batch.
  if (!Waking && FCount <= OwnFrames) return false;
  const uint32_t bucket = Flow % kFlowBuckets;
  if ((*FHeld)[bucket] != 0 || NowNs - (*FLastNs)[bucket] < kQuietNs) return false;
  ++(*FHeld)[bucket];
  (*FLastNs)[bucket] = NowNs;
  return true;
}

void TCoreFrameSenderThread::TSenderQueue::EndDirect(uint32_t Flow) { --(*FHeld)[Flow % kFlowBuckets]; }

uint32_t TCoreFrameSenderThread::TSenderQueue::TakeBatch() {
  std::lock_guard guard(*this);
  ReleaseLocked();
  const uint32_t n = std::min(FCount, kMaxBatchPackets);
  for (uint32_t i = 0; i < n; ++i) {
    PACKET_RECORD& slot = (*FSlots)[(FHead + i) % kSlots];
    FRequest->Packets[i] = &slot;
    const uint32_t length = slot.Length;
    FBatchBytes += length;  // at most the frame area: Enqueue clamped it
  }
  FBatch = n;
  return n;
}

TCoreFrameSenderThread::TCoreFrameSenderThread(OSTAPI_HANDLE Driver, uint32_t AdapterHandle)
    : FDriver(Driver), FAdapterHandle(AdapterHandle), FStackQueue(AdapterHandle), FNetworkQueue(AdapterHandle) {
  Start();
}

TCoreFrameSenderThread::~TCoreFrameSenderThread() {
  Stop();
  // A producer may still be flushing on this object (it took the flush lock while the sender list
  // still held it); the queues must outlive that flush.
  std::lock_guard flushing(FFlushLock);
}

void TCoreFrameSenderThread::Enqueue(const PACKET_RECORD& Buffer) {
  Queue(Buffer, TCoreFrameSender::FlowOf(Buffer), MonotonicNs());
  Wake();
}

bool TCoreFrameSenderThread::SendClaimed(TSenderQueue& Queue, const PACKET_RECORD& Buffer, uint32_t Flow) {
  // Raised before the removal mark is read: a removal marked later waits for this send to end.
  FDirectActive.fetch_add(1);
  if (FRemoved.load()) {
    {
      std::lock_guard guard(Queue);
      Queue.EndDirect(Flow);
    }
    FDirectActive.fetch_sub(1);
    return false;
  }
  // A copy of the frame alone, so that the caller's buffer is only read.
  PACKET_RECORD record;
  CopyRecord(record, Buffer);
  MULTI_PACKET_REQUEST request;
  request.AdapterHandle = FAdapterHandle;
  request.PacketsCount = 1;
  request.PacketsSuccess = 0;
  request.Packets[0] = &record;
  {
    TFlushingScope scope(this);
    Pass(request, &Queue == &FStackQueue);
  }
  {
    std::lock_guard guard(Queue);
    Queue.EndDirect(Flow);
  }
  FDirectSends.fetch_add(1, std::memory_order_relaxed);
  FDirectActive.fetch_sub(1);
  return true;
}

bool TCoreFrameSenderThread::Queue(const PACKET_RECORD& Buffer, uint32_t Flow, int64_t NowNs,
                                   const TDirectChance* Chance) {
  TSenderQueue& queue = Buffer.DeviceFlags == kToStack ? FStackQueue : FNetworkQueue;
  for (int attempt = 0;; ++attempt) {
    bool claimed = false;
    {
      std::lock_guard guard(queue);
      if (attempt == 0 && Chance != nullptr && tFlushing != this)
        claimed = queue.ClaimDirect(Flow, NowNs, Chance->Waking, Chance->OwnFrames);
      if (!claimed && queue.Enqueue(Buffer, Flow, NowNs)) return false;
    }
    if (claimed) {
      if (SendClaimed(queue, Buffer, Flow)) return true;
      continue;  // the sender was removed meanwhile: queued, and lost with it, like any frame
    }
    // Full. The frames before this one leave first, from this thread; a thread that is itself
    // passing the queues on (re-entered from the driver), a removed sender or a queue that others
    // keep filling meanwhile loses the frame instead.
    if (attempt == kPushbackAttempts || tFlushing == this || FRemoved.load(std::memory_order_acquire)) {
      FQueueDrops.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    std::lock_guard flushing(FFlushLock);
    if (FRemoved.load(std::memory_order_acquire)) continue;
    FPushbacks.fetch_add(1, std::memory_order_relaxed);
    FProducerFlushes.fetch_add(FlushQueues(), std::memory_order_relaxed);
  }
}

void TCoreFrameSenderThread::FlushFromProducer() {
  std::unique_lock flushing(FFlushLock, std::try_to_lock);
  if (!flushing.owns_lock()) {
    // The running flush may already have found the queues empty: the thread takes these.
    Wake();
    return;
  }
  // Checked under the flush lock: a removal is marked before the thread is stopped.
  if (FRemoved.load(std::memory_order_acquire)) return;
  FProducerFlushes.fetch_add(FlushQueues(), std::memory_order_relaxed);
}

void TCoreFrameSenderThread::Wake() {
  // One wake-up per batch, not per frame: while a wake-up is pending the thread has not yet
  // started the flush that will take this frame too.
  if (!FWakePending.exchange(true)) FWakeEvent.SetEvent();
}

uint64_t TCoreFrameSenderThread::FlushQueues() {
  TFlushingScope scope(this);
  const uint64_t up = Flush(FStackQueue, true);
  return up + Flush(FNetworkQueue, false);
}

void TCoreFrameSenderThread::Execute() {
  TEvent* events[] = {&FWakeEvent, &StopEvent()};
  for (;;) {
    size_t index = 0;
    const TWaitResult r = WaitForAnyEvent(events, INFINITE, index);
    if (r != TWaitResult::wrSignaled)
      throw EHardException(WaitFailedText(r));
    if (index == 1) return;
    // Cleared before the queues are drained: a frame queued from here on signals again.
    FWakePending.store(false);
    std::lock_guard flushing(FFlushLock);
    FThreadFlushes.fetch_add(FlushQueues(), std::memory_order_relaxed);
  }
}

void TCoreFrameSenderThread::Pass(const MULTI_PACKET_REQUEST& Request, bool ToStack) {
  // The driver's answer is not examined: a frame it refuses is lost like one lost on the wire.
  if (ToStack) {
    (void)SendPacketsToStack(FDriver, &Request);
  } else {
    (void)SendPacketsToAdapter(FDriver, &Request);
  }
}

uint64_t TCoreFrameSenderThread::Flush(TSenderQueue& Queue, bool ToStack) {
  // The frames are passed on from their slots; the next TakeBatch gives the slots back (the one
  // that finds the queue empty gives back the last batch's).
  uint64_t total = 0;
  while (const uint32_t n = Queue.TakeBatch()) {
    total += n;
    MULTI_PACKET_REQUEST& request = Queue.Request();
    request.PacketsCount = n;
    request.PacketsSuccess = 0;
    Pass(request, ToStack);
  }
  return total;
}

TCoreFrameSender::~TCoreFrameSender() {
  std::lock_guard guard(*this);
  FExtraLanes.clear();
  Clear();
}

void TCoreFrameSender::SetDriver(OSTAPI_HANDLE Driver) {
  std::lock_guard guard(*this);
  FDriver = Driver;
}

bool TCoreFrameSender::SetLanes(uint32_t Lanes) {
  std::lock_guard guard(*this);
  if (Count() > 0) return false;
  const uint32_t lanes = std::clamp<uint32_t>(Lanes, 1, kMaxLanes);
  FExtraLanes.assign(lanes - 1, TLaneMap{});
  FLanes.store(lanes, std::memory_order_relaxed);
  return true;
}

uint32_t TCoreFrameSender::LaneOf(const PACKET_RECORD& Buffer, uint32_t Lanes) noexcept {
  if (Lanes <= 1) return 0;
  return LaneOfFlow(FlowOf(Buffer), Lanes);
}

uint32_t TCoreFrameSender::LaneOfFlow(uint32_t Flow, uint32_t Lanes) noexcept {
  if (Lanes <= 1 || Flow == TCoreFrameSenderThread::TSenderQueue::kNoFlow) return 0;
  return static_cast<uint32_t>((uint64_t{Flow} * Lanes) >> 32);
}

uint32_t TCoreFrameSender::FlowOf(const PACKET_RECORD& Buffer) noexcept {
  constexpr uint32_t kNoFlow = TCoreFrameSenderThread::TSenderQueue::kNoFlow;
  const uint8_t* f = Buffer.Frame;
  const uint32_t claimed = Buffer.Length;  // a packed field: read, never bound to a reference
  const uint32_t length = std::min<uint32_t>(claimed, sizeof(Buffer.Frame));
  if (length < 14) return kNoFlow;
  const uint16_t type = static_cast<uint16_t>(f[12] << 8 | f[13]);
  size_t addresses = 0, addressBytes = 0, transport = 0;
  uint8_t protocol = 0;
  if (type == 0x0800 && length >= 34 && (f[14] >> 4) == 4) {
    addresses = 26;
    addressBytes = 8;
    protocol = f[23];
    // Only the first fragment carries the ports; the others go by the addresses alone.
    const bool fragment = ((f[20] & 0x1F) | f[21]) != 0;
    if (!fragment) transport = 14 + size_t{f[14] & 0x0Fu} * 4;
  } else if (type == 0x86DD && length >= 54 && (f[14] >> 4) == 6) {
    addresses = 22;
    addressBytes = 32;
    protocol = f[20];
    transport = 54;
  } else {
    return kNoFlow;
  }
  // FNV-1a over the addresses and the ports.
  uint32_t h = 2166136261u;
  const auto mix = [&h](uint8_t b) { h = (h ^ b) * 16777619u; };
  for (size_t i = 0; i < addressBytes; ++i) mix(f[addresses + i]);
  const bool ports = protocol == 6 || protocol == 17 || protocol == 132;
  if (ports && transport != 0 && transport + 4 <= length)
    for (size_t i = 0; i < 4; ++i) mix(f[transport + i]);
  h ^= h >> 15;
  return h == kNoFlow ? 0 : h;
}

TCoreFrameSender::TTotals TCoreFrameSender::Totals(uint32_t AdapterHandle) const {
  TTotals totals;
  for (uint32_t lane = 0; lane < FLanes.load(std::memory_order_relaxed); ++lane) {
    if (const TCoreFrameSenderThread* t = GetLane(AdapterHandle, lane)) {
      totals.ProducerFlushes += t->ProducerFlushes();
      totals.ThreadFlushes += t->ThreadFlushes();
      totals.PushbackFlushes += t->PushbackFlushes();
      totals.QueueDrops += t->QueueDrops();
      totals.DirectSends += t->DirectSends();
    }
  }
  return totals;
}

TCoreFrameSenderThread* TCoreFrameSender::GetItem(uint32_t AdapterHandle) const { return GetLane(AdapterHandle, 0); }

const std::shared_ptr<TCoreFrameSenderThread>* TCoreFrameSender::FindLane(uint32_t AdapterHandle,
                                                                           uint32_t Lane) const {
  if (Lane == 0) return Find(AdapterHandle);
  if (Lane > FExtraLanes.size()) return nullptr;
  const TLaneMap& lane = FExtraLanes[Lane - 1];
  const auto it = lane.find(AdapterHandle);
  return it != lane.end() ? &it->second : nullptr;
}

TCoreFrameSenderThread* TCoreFrameSender::GetLane(uint32_t AdapterHandle, uint32_t Lane) const {
  const std::shared_ptr<TCoreFrameSenderThread>* thread = FindLane(AdapterHandle, Lane);
  return thread != nullptr ? thread->get() : nullptr;
}

std::shared_ptr<TCoreFrameSenderThread> TCoreFrameSender::Share(uint32_t AdapterHandle, uint32_t Lane) {
  std::lock_guard guard(*this);
  const std::shared_ptr<TCoreFrameSenderThread>* thread = FindLane(AdapterHandle, Lane);
  return thread != nullptr ? *thread : nullptr;
}

void TCoreFrameSender::AddSender(uint32_t AdapterHandle) {
  std::lock_guard guard(*this);
  if (ContainsKey(AdapterHandle)) throw EListError(kDuplicatesNotAllowed);
  // Every lane's thread is made before any is listed: one that fails to start leaves no lane of
  // the adapter behind.
  std::vector<std::shared_ptr<TCoreFrameSenderThread>> extra;
  for (size_t i = 0; i < FExtraLanes.size(); ++i)
    extra.push_back(std::make_shared<TCoreFrameSenderThread>(FDriver, AdapterHandle));
  auto first = std::make_shared<TCoreFrameSenderThread>(FDriver, AdapterHandle);
  for (size_t i = 0; i < FExtraLanes.size(); ++i) FExtraLanes[i][AdapterHandle] = std::move(extra[i]);
  Add(AdapterHandle, std::move(first));
}

void TCoreFrameSender::Retire(const std::shared_ptr<TCoreFrameSenderThread>& Thread) {
  // Marked under the flush lock, so that a producer's flush running now ends first and none
  // starts after it.
  std::lock_guard flushing(Thread->FFlushLock);
  Thread->FRemoved.store(true);
  // A producer's direct send that read the mark before it was set ends before the removal does.
  while (Thread->FDirectActive.load() != 0) std::this_thread::yield();
}

void TCoreFrameSender::RemoveSender(uint32_t AdapterHandle) {
  std::vector<std::shared_ptr<TCoreFrameSenderThread>> threads;
  {
    std::lock_guard guard(*this);
    const int index = IndexOf(AdapterHandle);
    if (index < 0) return;
    threads.push_back(ExtractAt(index));
    for (TLaneMap& lane : FExtraLanes) {
      const auto it = lane.find(AdapterHandle);
      if (it == lane.end()) continue;
      threads.push_back(std::move(it->second));
      lane.erase(it);
    }
  }
  for (const auto& thread : threads) Retire(thread);
  // Stopped outside the lock, so that producers for other adapters are not held up meanwhile;
  // a batch scope that still holds a thread stops it when it closes.
  threads.clear();
}

void TCoreFrameSender::SendFrame(uint32_t AdapterHandle, const PACKET_RECORD& Buffer) {
  if (TCoreSendBatchScope::Queue(*this, AdapterHandle, Buffer)) return;
  std::lock_guard guard(*this);
  const uint32_t lane = LaneOf(Buffer, FLanes.load(std::memory_order_relaxed));
  if (TCoreFrameSenderThread* thread = GetLane(AdapterHandle, lane)) thread->Enqueue(Buffer);
}

TCoreSendBatchScope::TCoreSendBatchScope(TCoreFrameSender& Sender, bool HandOff) noexcept
    : FSender(tCurrentScope == nullptr ? &Sender : nullptr), FHandOff(HandOff) {
  if (FSender != nullptr) tCurrentScope = this;
}

TCoreSendBatchScope::~TCoreSendBatchScope() {
  if (FSender == nullptr) return;
  tCurrentScope = nullptr;
  // The lanes with the fewest frames first: a lone answer does not wait for another lane's
  // hundreds of frames to run through the receiving host.
  std::array<TRoute*, kMaxRoutes> order{};
  size_t n = 0;
  for (size_t i = 0; i < FCount; ++i)
    if (FRoutes[i].Thread && FRoutes[i].Frames > 0) order[n++] = &FRoutes[i];
  std::stable_sort(order.begin(), order.begin() + n,
                   [](const TRoute* a, const TRoute* b) { return a->Frames < b->Frames; });
  for (size_t i = 0; i < n; ++i) {
    if (FHandOff)
      order[i]->Thread->Wake();
    else
      order[i]->Thread->FlushFromProducer();
  }
}

bool TCoreSendBatchScope::Queue(TCoreFrameSender& Sender, uint32_t AdapterHandle, const PACKET_RECORD& Buffer) {
  TCoreSendBatchScope* scope = tCurrentScope;
  if (scope == nullptr || scope->FSender != &Sender) return false;
  const uint32_t flow = TCoreFrameSender::FlowOf(Buffer);
  const uint32_t lane = TCoreFrameSender::LaneOfFlow(flow, Sender.FLanes.load(std::memory_order_relaxed));
  TRoute* route = nullptr;
  for (size_t i = 0; i < scope->FCount && route == nullptr; ++i)
    if (scope->FRoutes[i].AdapterHandle == AdapterHandle && scope->FRoutes[i].Lane == lane) route = &scope->FRoutes[i];
  if (route == nullptr) {
    if (scope->FCount == kMaxRoutes) return false;
    route = &scope->FRoutes[scope->FCount++];
    route->AdapterHandle = AdapterHandle;
    route->Lane = lane;
    route->Thread = Sender.Share(AdapterHandle, lane);
  }
  if (route->Thread) {
    if (flow != TCoreFrameSenderThread::TSenderQueue::kNoFlow && scope->FNowNs == 0) scope->FNowNs = MonotonicNs();
    const TCoreFrameSenderThread::TDirectChance chance{scope->FHandOff, route->Frames};
    if (!route->Thread->Queue(Buffer, flow, scope->FNowNs, &chance)) ++route->Frames;
  }
  return true;
}

TCoreFrameSender& CoreFrameSender() {
  static TCoreFrameSender sender;
  return sender;
}

}  // namespace qs

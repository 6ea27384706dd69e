#include "core/engine/Core.Sender.h"

#include <cstring>
#include <mutex>

#include "common/Common.Exceptions.h"

namespace qs {

namespace {

constexpr uint32_t kToStack = 2;  // device flags of a frame on its way to the local stack

// The batch scope open on this thread, if any.
thread_local TCoreSendBatchScope* tCurrentScope = nullptr;

}  // namespace

TCoreFrameSenderThread::TSenderQueue::TSenderQueue(uint32_t AdapterHandle)
    : TLockableGenericQueue<PACKET_RECORD>(kMaxBatchPackets),
      FBatch(std::make_unique<std::array<PACKET_RECORD, kMaxBatchPackets>>()),
      FRequest(std::make_unique<MULTI_PACKET_REQUEST>()) {
  std::memset(FRequest.get(), 0, sizeof *FRequest);
  FRequest->AdapterHandle = AdapterHandle;
  for (uint32_t i = 0; i < kMaxBatchPackets; ++i) FRequest->Packets[i] = &(*FBatch)[i];
}

uint32_t TCoreFrameSenderThread::TSenderQueue::TakeBatch() {
  std::lock_guard guard(*this);
  uint32_t n = 0;
  while (n < kMaxBatchPackets && Dequeue((*FBatch)[n])) ++n;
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
  TSenderQueue& queue = Buffer.DeviceFlags == kToStack ? FStackQueue : FNetworkQueue;
  {
    std::lock_guard guard(queue);
    queue.Enqueue(Buffer);
  }
  if (TCoreSendBatchScope::Defer(FAdapterHandle)) return;
  Wake();
}

void TCoreFrameSenderThread::Wake() {
  // One wake-up per batch, not per frame: while a wake-up is pending the thread has not yet
  // started the flush that will take this frame too.
  if (!FWakePending.exchange(true)) FWakeEvent.SetEvent();
}

uint64_t TCoreFrameSenderThread::FlushQueues() {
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

uint64_t TCoreFrameSenderThread::Flush(TSenderQueue& Queue, bool ToStack) {
  // The driver's answer is not examined: a frame it refuses is lost like one lost on the wire.
  uint64_t total = 0;
  while (const uint32_t n = Queue.TakeBatch()) {
    total += n;
    MULTI_PACKET_REQUEST& request = Queue.Request();
    request.PacketsCount = n;
    request.PacketsSuccess = 0;
    if (ToStack) {
      (void)SendPacketsToStack(FDriver, &request);
    } else {
      (void)SendPacketsToAdapter(FDriver, &request);
    }
  }
  return total;
}

TCoreFrameSender::~TCoreFrameSender() {
  std::lock_guard guard(*this);
  Clear();
}

void TCoreFrameSender::SetDriver(OSTAPI_HANDLE Driver) {
  std::lock_guard guard(*this);
  FDriver = Driver;
}

void TCoreFrameSender::AddSender(uint32_t AdapterHandle) {
  std::lock_guard guard(*this);
  if (ContainsKey(AdapterHandle)) throw EListError(kDuplicatesNotAllowed);
  Add(AdapterHandle, std::make_unique<TCoreFrameSenderThread>(FDriver, AdapterHandle));
}

void TCoreFrameSender::RemoveSender(uint32_t AdapterHandle) {
  std::unique_ptr<TCoreFrameSenderThread> thread;
  {
    std::lock_guard guard(*this);
    if (ContainsKey(AdapterHandle)) thread = Extract(AdapterHandle);
  }
  // Stopped outside the lock, so that producers for other adapters are not held up meanwhile.
  thread.reset();
}

void TCoreFrameSender::SendFrame(uint32_t AdapterHandle, const PACKET_RECORD& Buffer) {
  std::lock_guard guard(*this);
  if (TCoreFrameSenderThread* thread = GetItem(AdapterHandle)) thread->Enqueue(Buffer);
}

void TCoreFrameSender::FlushNow(uint32_t AdapterHandle) {
  std::unique_lock guard(*this);
  TCoreFrameSenderThread* thread = GetItem(AdapterHandle);
  if (thread == nullptr) return;
  // Taken while the list still holds the thread: RemoveSender extracts it under the list lock
  // and its destructor waits for the flush lock, so the object outlives this flush.
  std::unique_lock flushing(thread->FFlushLock, std::try_to_lock);
  if (!flushing.owns_lock()) {
    // The running flush may already have found the queues empty: the thread takes these.
    thread->Wake();
    return;
  }
  guard.unlock();
  thread->FProducerFlushes.fetch_add(thread->FlushQueues(), std::memory_order_relaxed);
}

TCoreSendBatchScope::TCoreSendBatchScope(TCoreFrameSender& Sender) noexcept
    : FSender(tCurrentScope == nullptr ? &Sender : nullptr) {
  if (FSender != nullptr) tCurrentScope = this;
}

TCoreSendBatchScope::~TCoreSendBatchScope() {
  if (FSender == nullptr) return;
  tCurrentScope = nullptr;
  for (size_t i = 0; i < FCount; ++i) FSender->FlushNow(FAdapters[i]);
}

bool TCoreSendBatchScope::Defer(uint32_t AdapterHandle) noexcept {
  TCoreSendBatchScope* scope = tCurrentScope;
  if (scope == nullptr) return false;
  for (size_t i = 0; i < scope->FCount; ++i)
    if (scope->FAdapters[i] == AdapterHandle) return true;
  if (scope->FCount == kMaxAdapters) return false;
  scope->FAdapters[scope->FCount++] = AdapterHandle;
  return true;
}

TCoreFrameSender& CoreFrameSender() {
  static TCoreFrameSender sender;
  return sender;
}

}  // namespace qs

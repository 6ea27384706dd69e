#include "core/engine/Core.Sender.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/Common.Exceptions.h"

namespace qs {

namespace {

constexpr uint32_t kToStack = 2;  // device flags of a frame on its way to the local stack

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

TCoreFrameSenderThread::~TCoreFrameSenderThread() { Stop(); }

void TCoreFrameSenderThread::Enqueue(const PACKET_RECORD& Buffer) {
  TSenderQueue& queue = Buffer.DeviceFlags == kToStack ? FStackQueue : FNetworkQueue;
  {
    std::lock_guard guard(queue);
    queue.Enqueue(Buffer);
  }
  // One wake-up per batch, not per frame: while a wake-up is pending the thread has not yet
  // started the flush that will take this frame too.
  if (!FWakePending.exchange(true)) FWakeEvent.SetEvent();
}

void TCoreFrameSenderThread::Execute() {
  TEvent* events[] = {&FWakeEvent, &StopEvent()};
  for (;;) {
    size_t index = 0;
    const TWaitResult r = WaitForAnyEvent(events, INFINITE, index);
    if (r != TWaitResult::wrSignaled)
      throw EHardException(Format("Error while waiting for object (%x)", static_cast<unsigned>(errno)));
    if (index == 1) return;
    // Cleared before the queues are drained: a frame queued from here on signals again.
    FWakePending.store(false);
    Flush(FStackQueue, true);
    Flush(FNetworkQueue, false);
  }
}

void TCoreFrameSenderThread::Flush(TSenderQueue& Queue, bool ToStack) {
  // The driver's answer is not examined: a frame it refuses is lost like one lost on the wire.
  while (const uint32_t n = Queue.TakeBatch()) {
    MULTI_PACKET_REQUEST& request = Queue.Request();
    request.PacketsCount = n;
    request.PacketsSuccess = 0;
    if (ToStack) {
      (void)SendPacketsToStack(FDriver, &request);
    } else {
      (void)SendPacketsToAdapter(FDriver, &request);
    }
  }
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

TCoreFrameSender& CoreFrameSender() {
  static TCoreFrameSender sender;
  return sender;
}

}  // namespace qs

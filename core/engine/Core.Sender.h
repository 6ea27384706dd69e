#pragma once
// The frame sender: one thread per adapter hands the frames the engine lets through back to the
// driver, so that the capture threads and the dequeue thread never wait for it. Producers copy a
// frame into the adapter's queue and wake its thread; the thread passes queued frames on in
// batches of up to 256, frames for the local stack first, then frames for the network.
//
// Thread safety: TCoreFrameSender's own lock (an inner lock) guards the dictionary; SendFrame,
// AddSender and RemoveSender take it themselves. Each queue has its own lock, held while frames
// are copied in or out and never while the driver is called.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "core/engine/Core.Types.h"
#include "driver/ostapi.h"

namespace qs {

class TCoreFrameSenderThread : public TWaitableThread {
 public:
  // A locked FIFO of whole frame buffers with its own send batch. The batch records and the
  // request live inside the queue, so a flush allocates nothing.
  class TSenderQueue : public TLockableGenericQueue<PACKET_RECORD> {
   public:
    explicit TSenderQueue(uint32_t AdapterHandle);
    // Takes up to 256 frames, oldest first, into the batch; their number.
    uint32_t TakeBatch();
    MULTI_PACKET_REQUEST& Request() noexcept { return *FRequest; }

   private:
    std::unique_ptr<std::array<PACKET_RECORD, kMaxBatchPackets>> FBatch;
    std::unique_ptr<MULTI_PACKET_REQUEST> FRequest;
  };

  TCoreFrameSenderThread(OSTAPI_HANDLE Driver, uint32_t AdapterHandle);
  ~TCoreFrameSenderThread() override;

  // Copies the frame into the queue its device flags choose (2: local stack, else network)
  // and wakes the thread.
  void Enqueue(const PACKET_RECORD& Buffer);
  uint32_t AdapterHandle() const noexcept { return FAdapterHandle; }

 protected:
  void Execute() override;

 private:
  void Flush(TSenderQueue& Queue, bool ToStack);

  OSTAPI_HANDLE FDriver;
  uint32_t FAdapterHandle;
  TEvent FWakeEvent;
  std::atomic<bool> FWakePending{false};  // FWakeEvent is set and the thread has not woken yet
  TSenderQueue FStackQueue;
  TSenderQueue FNetworkQueue;
};

// Adapter handle -> its sender thread; owns the threads.
class TCoreFrameSender : public TLockableAssocObjectList<uint32_t, TCoreFrameSenderThread> {
 public:
  explicit TCoreFrameSender(OSTAPI_HANDLE Driver = nullptr) : FDriver(Driver) {}
  ~TCoreFrameSender() override;

  // The driver handle of the threads created from now on (the process-wide sender is made
  // before the driver is open).
  void SetDriver(OSTAPI_HANDLE Driver);

  // Creates and starts the adapter's sender thread; EListError "Duplicates not allowed" when
  // the adapter has one already.
  void AddSender(uint32_t AdapterHandle);
  // Stops and frees the adapter's sender thread, if any. Frames still queued for it are dropped.
  void RemoveSender(uint32_t AdapterHandle);
  // Queues a copy of the buffer for the adapter; dropped silently when it has no sender.
  void SendFrame(uint32_t AdapterHandle, const PACKET_RECORD& Buffer);

 private:
  OSTAPI_HANDLE FDriver;  // guarded by the list's lock
};

// The one frame sender of the core.
TCoreFrameSender& CoreFrameSender();

}  // namespace qs

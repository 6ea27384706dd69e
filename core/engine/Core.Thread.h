#pragma once
// Capture threads: one per adapter. A capture thread puts its adapter into tunnel mode (both
// directions diverted), reads the diverted frames in batches of up to 256 whenever the driver
// signals its packet event, and hands each frame to the per-frame routine. It also keeps the
// adapter promiscuous while the adapter belongs to a bridge, re-checked on message 1025.
//
// Creating a TCoreThread registers it in the thread registry under the adapter ID and creates
// the adapter's sender thread; destroying it stops the body (tunnel mode off, packet event
// removed, driver queue flushed), unregisters it, removes the sender thread and, if it made
// the adapter promiscuous, restores the packet filter saved at creation.
//
// Thread safety: the per-frame routine is entered by every capture thread at once. The registry
// lock is released before the sender lock is taken.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/engine/Core.Adapters.h"
#include "core/engine/Core.Sender.h"
#include "core/engine/Core.ThreadInfo.h"
#include "core/base/Core.Types.h"
#include "driver/ostapi.h"

namespace qs {

// Posted to a capture thread (WM_USER + 1): re-run the bridging check.
inline constexpr uint32_t kCheckBridgingMessage = 1025;

// The per-frame routine. Whatever it lets through it copies into a sender or stream queue before
// it returns, so the caller may reuse the buffer at once; it may change the buffer in place.
class ICoreFrameProcessor {
 public:
  virtual ~ICoreFrameProcessor() = default;
  virtual void ProcessFrame(uint32_t AdapterHandle, uint32_t AdapterID, const THWAddr& AdapterHWAddr,
                            bool BridgedCopy, PACKET_RECORD& Buffer) = 0;
  // A batch of frames read from one adapter, in their order, each as ProcessFrame takes it. What
  // the frames share may be looked up once for the whole batch; a change to it then takes effect
  // from the next batch on.
  virtual void ProcessBatch(uint32_t AdapterHandle, uint32_t AdapterID, const THWAddr& AdapterHWAddr,
                            std::span<PACKET_RECORD> Frames) {
    for (PACKET_RECORD& frame : Frames) ProcessFrame(AdapterHandle, AdapterID, AdapterHWAddr, false, frame);
  }
};

// Forwards every frame unchanged, in its own direction, through the adapter's sender.
class TCorePassThrough final : public ICoreFrameProcessor {
 public:
  explicit TCorePassThrough(TCoreFrameSender& Sender) : FSender(Sender) {}
  void ProcessFrame(uint32_t AdapterHandle, uint32_t AdapterID, const THWAddr& AdapterHWAddr, bool BridgedCopy,
                    PACKET_RECORD& Buffer) override;

 private:
  TCoreFrameSender& FSender;
};

// Answers whether an adapter belongs to some bridge; takes the bridge list's lock itself.
class ICoreBridgeMembership {
 public:
  virtual ~ICoreBridgeMembership() = default;
  virtual bool IsBridged(uint32_t AdapterID) = 0;
  // The adapter's partner in its bridge, if the answer is known here.
  virtual std::optional<uint32_t> BridgePartner(uint32_t) { return std::nullopt; }
};

// While set, capture threads that stop log none of the warnings of their driver calls (the
// engine is re-creating them after an adapter change and the adapters may be gone).
void SetCoreReconfiguring(bool Reconfiguring) noexcept;
bool CoreReconfiguring() noexcept;

// Sets the flag for its lifetime.
class TCoreReconfiguringScope {
 public:
  TCoreReconfiguringScope() noexcept { SetCoreReconfiguring(true); }
  ~TCoreReconfiguringScope() { SetCoreReconfiguring(false); }
  TCoreReconfiguringScope(const TCoreReconfiguringScope&) = delete;
  TCoreReconfiguringScope& operator=(const TCoreReconfiguringScope&) = delete;
};

// What a capture thread works with. The referenced objects outlive the thread.
struct TCoreThreadContext {
  OSTAPI_HANDLE Driver = nullptr;
  TCoreFrameSender* Sender = nullptr;          // REQUIRED
  TCoreThreadInfoList* Registry = nullptr;     // REQUIRED
  ICoreFrameProcessor* Processor = nullptr;    // REQUIRED
  ICoreBridgeMembership* Bridges = nullptr;    // none: no adapter is bridged
  // Pause after a failed read of the hardware filter at creation (10 attempts).
  std::chrono::milliseconds HwFilterRetryDelay{1000};
  // A read that brings at least PipelineAtLeast frames (a busy adapter) leaves their sending to
  // the sender threads, so that reading the next batch and sending this one run side by side; a
  // quieter read sends from the capture thread, which adds no wake-up to a frame's way. 0: the
  // capture thread always sends (the choice for a machine without a core to spare).
  uint32_t PipelineAtLeast = 0;
};

// The reading half of a capture thread: reads its adapter's frames in batches and hands each to
// the per-frame routine, the batch's sends leaving when the batch is done. One reader runs at a
// time (its lock), so an adapter's frames are processed and queued for sending in their order,
// whichever thread reads them: the adapter's own capture thread, or the capture thread of its
// bridge partner, which reads them when it is done with its own and finds this one idle. A
// reply that arrives while the partner thread is still sending the frame it answers (a host
// next door on a virtual link answers inside that send) then leaves at once, without waking
// another thread.
class TCoreAdapterReader {
 public:
  TCoreAdapterReader(const TCoreAdapterItem& Adapter, const TCoreThreadContext& Context);

  // Reads until the driver's queue is empty or Stop was called; waits for another reader.
  void Read();
  // Reads one batch, as a helper, when no other reader runs; false when one does or the reader
  // is retired. The frames left for the adapter's own thread keep the wire's readiness set.
  bool TryRead();
  // Makes running and later reads end after their batch.
  void Stop() noexcept { FStop.store(true, std::memory_order_release); }
  // Waits for a running read and makes every later one return at once.
  void Retire();
  uint64_t FramesRead() const noexcept { return FFramesRead.load(std::memory_order_relaxed); }
  // Batches read by a thread other than the adapter's own.
  uint64_t HelpedBatches() const noexcept { return FHelpedBatches.load(std::memory_order_relaxed); }
  // What the adapter's edge dropped or ECN-marked on its own (asks the driver; any thread).
  ADAPTER_QUEUE_STATS QueueStats() const;

 private:
  // REQUIRES: FLock held.
  void ReadLocked(bool Helping);

  TCoreAdapterItem FAdapter;
  uint32_t FHandle;
  const TCoreThreadContext FContext;
  TCoreMutex FLock;
  bool FRetired = false;  // guarded by FLock
  std::atomic<bool> FStop{false};
  std::atomic<uint64_t> FFramesRead{0};
  std::atomic<uint64_t> FHelpedBatches{0};
  std::array<PACKET_RECORD, kMaxBatchPackets> FBuffers;  // guarded by FLock
  std::unique_ptr<MULTI_PACKET_REQUEST> FReadRequest;    // guarded by FLock
};

class TCoreThread : public TWaitableThread {
 public:
  // Raises when the registry already holds the adapter ID or the sender cannot be created;
  // nothing is left registered then.
  TCoreThread(const TCoreAdapterItem& Adapter, const TCoreThreadContext& Context);
  ~TCoreThread() override;

  const TCoreAdapterItem& Adapter() const noexcept { return FAdapter; }
  TThreadMessageQueue& MessageQueue() noexcept { return FMessages; }
  bool Bridged() const noexcept { return FBridged.load(std::memory_order_acquire); }
  // The packet filter read at creation; meaningful only when HwFilterSaved().
  uint32_t SavedHwFilter() const noexcept { return FSavedHwFilter; }
  bool HwFilterSaved() const noexcept { return FHwFilterSaved; }
  // Frames handed to the per-frame routine so far, by this thread or a partner's.
  uint64_t FramesRead() const noexcept { return FReader->FramesRead(); }
  const std::shared_ptr<TCoreAdapterReader>& Reader() const noexcept { return FReader; }

 protected:
  void Execute() override;

 private:
  void ReadLoop();
  // After this adapter's frames: reads the bridge partner's, when its reader is idle.
  void HelpPartner();
  void CheckBridging();
  void HandleMessages();
  void SaveHwFilter();
  void LogWarning(const std::string& Text) const;

  TCoreAdapterItem FAdapter;
  uint32_t FHandle;  // FAdapter.Handle as the driver's 32-bit form
  TCoreThreadContext FContext;
  std::unique_ptr<TEvent> FPacketEvent;  // null when it could not be created
  TThreadMessageQueue FMessages;
  uint32_t FSavedHwFilter = 0;
  bool FHwFilterSaved = false;
  std::atomic<bool> FBridged{false};  // written by the body only, until it has ended
  std::shared_ptr<TCoreAdapterReader> FReader;  // shared with the registry, for the partner
};

// The capture threads of the core, one per adapter of the adapter list.
class TCoreThreadList {
 public:
  explicit TCoreThreadList(const TCoreThreadContext& Context) : FContext(Context) {}
  ~TCoreThreadList() { Clear(); }
  TCoreThreadList(const TCoreThreadList&) = delete;
  TCoreThreadList& operator=(const TCoreThreadList&) = delete;

  // Under the adapter list's lock: refreshes it from the driver and creates one thread per
  // adapter, in list order. An adapter whose thread cannot be created is logged as an error
  // and skipped. Raises as RefreshAdapters.
  void StartAll(TCoreAdapterList& Adapters);
  // Stops and frees every thread, the last created first.
  void Clear();
  // Clear and StartAll with the reconfiguring flag set (cleared also when StartAll raises).
  void Restart(TCoreAdapterList& Adapters);
  size_t Count() const noexcept { return FThreads.size(); }
  TCoreThread& operator[](size_t Index) const { return *FThreads.at(Index); }

 private:
  TCoreThreadContext FContext;
  std::vector<std::unique_ptr<TCoreThread>> FThreads;
};

}  // namespace qs

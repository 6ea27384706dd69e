#include "core/engine/Core.Thread.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/Common.Exceptions.h"
#include "core/base/Core.Log.h"
#include "driver/Ndis.h"

namespace qs {

namespace {

std::atomic<bool> gReconfiguring{false};

constexpr uint32_t kModeTunnel = 3;  // divert frames of both directions
constexpr uint32_t kModeOff = 0;
constexpr int kHwFilterAttempts = 10;
// A capture thread that read at most this many frames on a wake-up reads its partner's too.
constexpr uint64_t kHelpAfterAtMost = 2;
// Frames of a read processed under one take of the locks, whose sends leave together.
constexpr uint32_t kFlushEvery = 32;

// Failures of the body's start-up steps; they end this thread only.
class EStartupError : public EHardException {
 public:
  using EHardException::EHardException;
};

}  // namespace

void SetCoreReconfiguring(bool Reconfiguring) noexcept { gReconfiguring.store(Reconfiguring, std::memory_order_release); }
bool CoreReconfiguring() noexcept { return gReconfiguring.load(std::memory_order_acquire); }

void TCorePassThrough::ProcessFrame(uint32_t AdapterHandle, uint32_t, const THWAddr&, bool, PACKET_RECORD& Buffer) {
  FSender.SendFrame(AdapterHandle, Buffer);
}

// ---------------------------------------------------------------------------------------------

TCoreAdapterReader::TCoreAdapterReader(const TCoreAdapterItem& Adapter, const TCoreThreadContext& Context)
    : FHandle(static_cast<uint32_t>(Adapter.Handle)), FContext(Context), FBuffers{} {
  FAdapter.Assign(Adapter);
  FReadRequest = std::make_unique<MULTI_PACKET_REQUEST>();
  std::memset(FReadRequest.get(), 0, sizeof *FReadRequest);
  FReadRequest->AdapterHandle = FHandle;
  FReadRequest->PacketsCount = kMaxBatchPackets;
  for (uint32_t i = 0; i < kMaxBatchPackets; ++i) FReadRequest->Packets[i] = &FBuffers[i];
}

ADAPTER_QUEUE_STATS TCoreAdapterReader::QueueStats() const {
  ADAPTER_QUEUE_STATS stats{};
  if (!GetAdapterQueueStats(FContext.Driver, FHandle, &stats)) stats = ADAPTER_QUEUE_STATS{};
  return stats;
}

void TCoreAdapterReader::Read() {
  std::lock_guard guard(FLock);
  if (!FRetired) ReadLocked(false);
}

bool TCoreAdapterReader::TryRead() {
  std::unique_lock guard(FLock, std::try_to_lock);
  if (!guard.owns_lock() || FRetired) return false;
  ReadLocked(true);
  return true;
}

void TCoreAdapterReader::Retire() {
  std::lock_guard guard(FLock);
  FRetired = true;
}

void TCoreAdapterReader::ReadLocked(bool Helping) {
  // The packet event is auto-reset: the queue must be empty before the thread waits again.
  while (!FStop.load(std::memory_order_acquire)) {
    FReadRequest->PacketsCount = kMaxBatchPackets;
    FReadRequest->PacketsSuccess = 0;
    if (!ReadPackets(FContext.Driver, FReadRequest.get())) return;
    const uint32_t n = std::min(FReadRequest->PacketsSuccess, kMaxBatchPackets);
    FFramesRead.fetch_add(n, std::memory_order_relaxed);
    if (Helping) FHelpedBatches.fetch_add(1, std::memory_order_relaxed);
    // What a batch lets through leaves from this thread when the batch is done; the read is
    // processed in batches of kFlushEvery frames, so the first frame of a read does not wait for
    // the last 255 before it leaves.
    const bool handOff = FContext.PipelineAtLeast != 0 && n >= FContext.PipelineAtLeast;
    for (uint32_t first = 0; first < n; first += kFlushEvery) {
      TCoreSendBatchScope batch(*FContext.Sender, handOff);
      FContext.Processor->ProcessBatch(FHandle, FAdapter.ID, FAdapter.HWAddr,
                                       std::span(FBuffers.data() + first, std::min(kFlushEvery, n - first)));
    }
    // A helper takes one batch: its own adapter's frames wait meanwhile. What it leaves waits on
    // the wire, which keeps the adapter's own thread awake for it.
    if (Helping) return;
  }
}

// ---------------------------------------------------------------------------------------------

TCoreThread::TCoreThread(const TCoreAdapterItem& Adapter, const TCoreThreadContext& Context)
    : FHandle(static_cast<uint32_t>(Adapter.Handle)),
      FContext(Context),
      FReader(std::make_shared<TCoreAdapterReader>(Adapter, Context)) {
  FAdapter.Assign(Adapter);
  try {
    FPacketEvent = std::make_unique<TEvent>(false, false);
  } catch (const std::exception&) {
    // The body reports it and ends; the thread still registers so that it can be found.
  }
  SaveHwFilter();

  {
    std::lock_guard guard(*FContext.Registry);
    auto info = std::make_unique<TCoreThreadInfoItem>();
    info->AdapterName = FAdapter.Name;
    info->AdapterHandle = FHandle;
    info->MessageQueue = &FMessages;
    info->Reader = FReader;
    FContext.Registry->Add(FAdapter.ID, std::move(info));
  }
  try {
    FContext.Sender->AddSender(FHandle);
  } catch (...) {
    std::lock_guard guard(*FContext.Registry);
    FContext.Registry->Remove(FAdapter.ID);
    throw;
  }
  Start();
}

TCoreThread::~TCoreThread() {
  FReader->Stop();
  Stop();
  // A partner's thread may be reading for this adapter: it finishes its batch first.
  FReader->Retire();
  {
    std::lock_guard guard(*FContext.Registry);
    // Only our own entry: a failed duplicate never registered.
    if (TCoreThreadInfoItem* info = FContext.Registry->GetItem(FAdapter.ID); info && info->MessageQueue == &FMessages)
      FContext.Registry->Remove(FAdapter.ID);
  }
  FContext.Sender->RemoveSender(FHandle);
  // A filter that could not be read is not "restored": writing 0 would stop the adapter
  // receiving anything.
  if (Bridged() && FHwFilterSaved && !SetHwPacketFilter(FContext.Driver, FHandle, FSavedHwFilter))
    LogWarning("Error setting current hardware filter");
}

void TCoreThread::SaveHwFilter() {
  for (int attempt = 0; attempt < kHwFilterAttempts; ++attempt) {
    uint32_t filter = 0;
    if (GetHwPacketFilter(FContext.Driver, FHandle, &filter)) {
      FSavedHwFilter = filter;
      FHwFilterSaved = true;
      return;
    }
    FSavedHwFilter = 0;
    CoreLog(TLogItemSeverity::isWarning, "Error getting current hardware filter");
    std::this_thread::sleep_for(FContext.HwFilterRetryDelay);
  }
}

void TCoreThread::LogWarning(const std::string& Text) const {
  if (!CoreReconfiguring()) CoreLog(TLogItemSeverity::isWarning, Text);
}

void TCoreThread::Execute() {
  {
    std::lock_guard guard(*FContext.Registry);
    if (TCoreThreadInfoItem* info = FContext.Registry->GetItem(FAdapter.ID); info && info->MessageQueue == &FMessages)
      info->ThreadID = ::gettid();
  }
  bool eventSet = false;
  bool modeSet = false;
  bool polling = false;
  bool running = false;
  std::unique_ptr<TEvent> wire;  // readable while frames wait on the wire, when polling
  auto cleanUp = [&] {
    if (polling && !SetAdapterPollMode(FContext.Driver, FHandle, false, nullptr))
      LogWarning("Error while setting up filtering");
    if (modeSet) {
      const ADAPTER_MODE mode{FHandle, kModeOff};
      if (!SetAdapterMode(FContext.Driver, &mode)) LogWarning("Error while setting up filtering");
    }
    if (eventSet && !SetPacketEvent(FContext.Driver, FHandle, -1)) LogWarning("Error assigning event object");
    if (modeSet && !FlushAdapterPacketQueue(FContext.Driver, FHandle)) LogWarning("Error flushing driver queue");
  };

  try {
    CheckBridging();
    if (!FPacketEvent) throw EStartupError("Error while creating event object");
    if (!SetPacketEvent(FContext.Driver, FHandle, FPacketEvent->Handle()))
      throw EStartupError("Error assigning event object");
    eventSet = true;
    const ADAPTER_MODE mode{FHandle, kModeTunnel};
    if (!SetAdapterMode(FContext.Driver, &mode)) throw EStartupError("Error while setting up filtering");
    modeSet = true;
    // Where the driver can, this thread is woken by the wire itself and takes the frames in on
    // its own reads; otherwise the packet event alone wakes it.
    int waitHandle = -1;
    if (SetAdapterPollMode(FContext.Driver, FHandle, true, &waitHandle)) {
      polling = true;
      wire = std::make_unique<TEvent>(TEvent::TAdoptReadiness{}, waitHandle);
    }
    running = true;

    TEvent* events[] = {FPacketEvent.get(), &StopEvent(), &FMessages.Event(), wire.get()};
    const size_t count = wire ? 4 : 3;
    while (!Terminated()) {
      size_t index = 0;
      const TWaitResult r = WaitForAnyEvent(std::span<TEvent* const>(events, count), INFINITE, index);
      if (r != TWaitResult::wrSignaled)
        throw EHardException(WaitFailedText(r));
      if (index == 0 || index == 3) {
        ReadLoop();
      } else if (index == 1) {
        break;
      } else {
        HandleMessages();
      }
    }
    cleanUp();
  } catch (const std::exception& e) {
    cleanUp();
    // A thread that could not start is an adapter problem, not a core fault: logged as an
    // error so that the other adapters keep working.
    const bool startup = !running && dynamic_cast<const EStartupError*>(&e) != nullptr;
    CoreLog(startup ? TLogItemSeverity::isError : TLogItemSeverity::isCritical, ClassName() + " " + e.what());
  }
}

void TCoreThread::ReadLoop() {
  const uint64_t before = FReader->FramesRead();
  FReader->Read();
  // Only a thread with little work of its own helps: under load each thread keeps to its own
  // adapter, and both run side by side.
  if (FReader->FramesRead() - before <= kHelpAfterAtMost) HelpPartner();
}

void TCoreThread::HelpPartner() {
  if (!Bridged() || FContext.Bridges == nullptr) return;
  const std::optional<uint32_t> partner = FContext.Bridges->BridgePartner(FAdapter.ID);
  if (!partner) return;
  std::shared_ptr<TCoreAdapterReader> reader;
  {
    std::lock_guard guard(*FContext.Registry);
    if (const TCoreThreadInfoItem* info = FContext.Registry->GetItem(*partner)) reader = info->Reader;
  }
  if (reader && reader != FReader) reader->TryRead();
}

void TCoreThread::HandleMessages() {
  TThreadMessage message;
  while (FMessages.Peek(message))
    if (message.Msg == kCheckBridgingMessage) CheckBridging();
}

void TCoreThread::CheckBridging() {
  const bool inBridge = FContext.Bridges != nullptr && FContext.Bridges->IsBridged(FAdapter.ID);
  const char* name = FAdapter.Name.c_str();
  if (inBridge && !Bridged()) {
    if (!SetHwPacketFilter(FContext.Driver, FHandle, NDIS_PACKET_TYPE_PROMISCUOUS)) {
      CoreLog(TLogItemSeverity::isWarning, Format("%s cannot be bridged", name));
      return;
    }
    uint32_t filter = 0;
    if (!GetHwPacketFilter(FContext.Driver, FHandle, &filter)) {
      CoreLog(TLogItemSeverity::isWarning, Format("Cannot verify the promiscuous state of %s", name));
    } else if ((filter & NDIS_PACKET_TYPE_PROMISCUOUS) != 0) {
      CoreLog(TLogItemSeverity::isInfo, Format("%s has been bridged (promiscuous mode on)", name));
    } else {
      CoreLog(TLogItemSeverity::isError,
              Format("Promiscuous mode was not set. Check if the adapter in %s is configured to allow it.", name));
    }
    FBridged.store(true, std::memory_order_release);
  } else if (!inBridge && Bridged()) {
    // Without a saved filter there is nothing to go back to; 0 would make the adapter deaf.
    if (FHwFilterSaved && SetHwPacketFilter(FContext.Driver, FHandle, FSavedHwFilter)) {
      CoreLog(TLogItemSeverity::isInfo, Format("%s has been unbridged (promiscuous mode off)", name));
      FBridged.store(false, std::memory_order_release);
    } else {
      CoreLog(TLogItemSeverity::isWarning, Format("%s cannot be unbridged", name));
    }
  }
}

// ---------------------------------------------------------------------------------------------

void TCoreThreadList::StartAll(TCoreAdapterList& Adapters) {
  std::lock_guard guard(Adapters);
  Adapters.RefreshAdapters(FContext.Driver);
  for (const TCoreAdapterItem& adapter : Adapters) {
    try {
      FThreads.push_back(std::make_unique<TCoreThread>(adapter, FContext));
    } catch (const std::exception& e) {
      CoreLog(TLogItemSeverity::isError, Format("TCoreThread %s: %s", adapter.Name.c_str(), e.what()));
    }
  }
}

void TCoreThreadList::Clear() {
  while (!FThreads.empty()) FThreads.pop_back();
}

void TCoreThreadList::Restart(TCoreAdapterList& Adapters) {
  TCoreReconfiguringScope reconfiguring;
  Clear();
  StartAll(Adapters);
}

}  // namespace qs

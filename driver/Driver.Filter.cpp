#include "driver/Driver.Filter.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "driver/Driver.DataPath.h"

namespace qs::ostdrv {
namespace {

constexpr uint32_t kRefusedOids[] = {0x00010203, 0x00010204, 0x0001021F, 0x0002021D, 0x0101010A,
                                     0xFC01020B, 0xFC01020C, 0xFC01020D, 0xFC01020E, 0xFC01020F,
                                     0xFC030201};

template <typename T>
void Store(std::span<uint8_t> buf, size_t offset, T value) {
  if (offset + sizeof(T) <= buf.size()) std::memcpy(buf.data() + offset, &value, sizeof(T));
}

template <typename T>
T Load(std::span<const uint8_t> buf, size_t offset) {
  T value{};
  if (offset + sizeof(T) <= buf.size()) std::memcpy(&value, buf.data() + offset, sizeof(T));
  return value;
}

uint32_t SubtractDecrement(uint32_t value, uint32_t decrement) {
  // Saturating: a decrement above the size must not wrap to a huge size.
  return value > decrement ? value - decrement : 0;
}

// Sets the 2-bit fields [0, count) of a capability word to 2.
uint32_t SetTwoBitFields(uint32_t word, int count) {
  for (int i = 0; i < count; ++i) word = (word & ~(3u << (2 * i))) | (2u << (2 * i));
  return word;
}

}  // namespace

void HideTaskOffloads(std::span<uint8_t> offload) {
  if (offload.size() < kOffloadSizeRev1) return;
  uint8_t revision = offload[1];
  if (revision >= 3) {
    Store<uint16_t>(offload, 144, 0);
    Store<uint64_t>(offload, 148, 0);
  }
  if (revision >= 2 && offload.size() >= 144) std::memset(offload.data() + 112, 0, 32);
  std::span<const uint8_t> view(offload);
  if (Load<uint32_t>(view, 4) != 0) Store<uint32_t>(offload, 8, SetTwoBitFields(Load<uint32_t>(view, 8), 5));
  if (Load<uint32_t>(view, 20) != 0) Store<uint32_t>(offload, 24, SetTwoBitFields(Load<uint32_t>(view, 24), 4));
  Store<uint32_t>(offload, 36, 0);  // large send v1, IPv4
  Store<uint32_t>(offload, 80, 0);  // large send v2, IPv4
  Store<uint32_t>(offload, 92, 0);  // large send v2, IPv6
  std::memset(offload.data() + 52, 0, 20);  // IPsec v1 supported capabilities
}

TFilterDriver::TFilterDriver(const TDriverParameters& params) : params_(params) {}

TFilterDriver::~TFilterDriver() {
  for (auto& adapter : Adapters()) ResetPacketQueue(*adapter);
  table_.Reset();
}

TFilterModule* TFilterDriver::FilterAttach(INdisAdapterPort& port, const TFilterAttachParameters& params,
                                           NDIS_STATUS& status) {
  auto module = std::make_shared<TFilterModule>(nextHandle_.fetch_add(1), port, params);
  if (!params.DefaultOffloadConfiguration.empty()) HideTaskOffloads(params.DefaultOffloadConfiguration);
  {
    std::lock_guard guard(listLock_);
    adapters_.insert(adapters_.begin(), module);
  }
  status = kNdisStatusSuccess;
  return module.get();
}

NDIS_STATUS TFilterDriver::FilterRestart(TFilterModule& module, TFilterRestartAttributes* attributes) {
  if (attributes != nullptr && attributes->HasGeneralAttributes) {
    uint32_t mtu = std::min<uint32_t>(attributes->Mtu, 1500);
    {
      std::lock_guard guard(module.AdapterLock);
      module.Mtu = static_cast<uint16_t>(mtu);
    }
    attributes->LookaheadSize = 128;
    attributes->Mtu = SubtractDecrement(mtu, params_.MTUDecrement);
  }
  std::vector<uint8_t> offload;
  {
    std::lock_guard guard(module.AdapterLock);
    if (module.OffloadSaved && !module.OffloadIndicated) {
      module.OffloadIndicated = true;
      offload = module.SavedOffload;
    }
  }
  if (!offload.empty())
    module.Port.IndicateStatus(TStatusIndication{NDIS_STATUS_TASK_OFFLOAD_CURRENT_CONFIG, offload});
  module.State.store(TAdapterState::asRunning);
  SignalAdapterListChange();
  return kNdisStatusSuccess;
}

NDIS_STATUS TFilterDriver::FilterPause(TFilterModule& module) {
  module.State.store(TAdapterState::asPausing);
  using namespace std::chrono_literals;
  while (module.OutstandingSends.load() != 0) std::this_thread::sleep_for(30ms);
  while (module.OutstandingIndications.load() != 0) std::this_thread::sleep_for(30ms);
  module.State.store(TAdapterState::asPaused);
  return kNdisStatusSuccess;
}

void TFilterDriver::FilterDetach(TFilterModule& module) {
  std::shared_ptr<TFilterModule> keep;
  {
    std::lock_guard guard(listLock_);
    auto it = std::find_if(adapters_.begin(), adapters_.end(),
                           [&](const auto& a) { return a.get() == &module; });
    if (it == adapters_.end()) return;
    keep = *it;
    adapters_.erase(it);
  }
  ResetPacketQueue(module);
  {
    std::lock_guard guard(module.WanLinkLock);
    module.WanLinks.clear();
  }
  SignalAdapterListChange();
}

void TFilterDriver::FilterSendNetBufferLists(TFilterModule& module, std::span<const TNetBufferList* const> lists) {
  SendHandler(*this, module, lists);
}

void TFilterDriver::FilterReceiveNetBufferLists(TFilterModule& module, std::span<const TNetBufferList* const> lists,
                                                bool resources) {
  ReceiveHandler(*this, module, lists, resources);
}

std::shared_ptr<TFilterModule> TFilterDriver::LookupRunning(uint64_t handle) const {
  std::shared_ptr<TFilterModule> found;
  {
    std::lock_guard guard(listLock_);
    for (const auto& a : adapters_)
      if (a->Handle == handle) {
        found = a;
        break;
      }
  }
  if (found && !found->IsRunning()) found.reset();
  return found;
}

std::vector<std::shared_ptr<TFilterModule>> TFilterDriver::Adapters() const {
  std::lock_guard guard(listLock_);
  return adapters_;
}

void TFilterDriver::FlushQueue(TFilterModule& module) {
  PACKET_RECORD* all;
  {
    std::lock_guard guard(module.QueueLock);
    all = module.Queue.TakeAll();
  }
  while (all != nullptr) {
    PACKET_RECORD* next = TPacketQueue::Next(all);
    pool_.Release(all);
    all = next;
  }
}

void TFilterDriver::ResetPacketQueue(TFilterModule& module) {
  module.Mode.store(0);
  // A reader that went away without ending its polling must not leave the wire unread.
  if (module.Polled.exchange(false)) module.Port.StopPolling();
  FlushQueue(module);
  TEventRef old;
  {
    std::lock_guard guard(module.QueueLock);
    old = std::move(module.PacketEvent);
  }
}

bool TFilterDriver::SetPacketEvent(TFilterModule& module, int64_t event) {
  TEventRef old, fresh;
  {
    std::lock_guard guard(module.QueueLock);
    old = std::move(module.PacketEvent);
  }
  if (event == 0) return true;
  if (!TEventRef::Reference(event, fresh)) return false;
  std::lock_guard guard(module.QueueLock);
  module.PacketEvent = std::move(fresh);
  return true;
}

bool TFilterDriver::SetWanEvent(int64_t event) {
  TEventRef fresh;
  std::lock_guard guard(eventLock_);
  wanEvent_.Release();
  if (event == 0) return true;
  if (!TEventRef::Reference(event, fresh)) return false;
  wanEvent_ = std::move(fresh);
  return true;
}

bool TFilterDriver::SetAdapterListChangeEvent(int64_t event) {
  TEventRef fresh;
  std::lock_guard guard(eventLock_);
  adapterListChangeEvent_.Release();
  if (event == 0) return true;
  if (!TEventRef::Reference(event, fresh)) return false;
  adapterListChangeEvent_ = std::move(fresh);
  return true;
}

void TFilterDriver::SignalWan() {
  std::lock_guard guard(eventLock_);
  wanEvent_.Signal();
}

void TFilterDriver::SignalAdapterListChange() {
  std::lock_guard guard(eventLock_);
  adapterListChangeEvent_.Signal();
}

void TFilterDriver::ApplyOidAdjustments(TFilterModule& module, const TOidRequest& request) {
  if (request.RequestType == TOidRequestType::ortSet || request.InformationBuffer == nullptr) return;
  std::span<uint8_t> buf(request.InformationBuffer, request.InformationBufferLength);
  if (request.Oid == OID_GEN_MAXIMUM_FRAME_SIZE && buf.size() >= 4) {
    uint32_t mtu = std::min<uint32_t>(Load<uint32_t>(buf, 0), 1500);
    {
      std::lock_guard guard(module.AdapterLock);
      module.Mtu = static_cast<uint16_t>(mtu);
    }
    Store<uint32_t>(buf, 0, SubtractDecrement(mtu, params_.MTUDecrement));
  } else if (request.Oid == OID_GEN_MAXIMUM_TOTAL_SIZE && buf.size() >= 4) {
    uint32_t total = std::min<uint32_t>(Load<uint32_t>(buf, 0), 1514);
    Store<uint32_t>(buf, 0, SubtractDecrement(total, params_.MTUDecrement));
  } else if (request.Oid == OID_802_3_CURRENT_ADDRESS && buf.size() >= 6) {
    std::lock_guard guard(module.AdapterLock);
    std::memcpy(module.CurrentAddress, buf.data(), 6);
  }
}

NDIS_STATUS TFilterDriver::FilterOidRequest(TFilterModule& module, TOidRequest& request) {
  if (request.RequestType != TOidRequestType::ortMethod &&
      std::find(std::begin(kRefusedOids), std::end(kRefusedOids), request.Oid) != std::end(kRefusedOids)) {
    request.BytesWritten = request.BytesRead = request.BytesNeeded = 0;
    return kNdisStatusNotSupported;
  }
  auto clone = std::make_unique<TOidClone>();
  clone->Request = request;
  clone->Request.BytesWritten = clone->Request.BytesRead = clone->Request.BytesNeeded = 0;
  clone->Upper = &request;
  TOidRequest* sent = &clone->Request;
  {
    std::lock_guard guard(cloneLock_);
    clones_.emplace_back(&module, std::move(clone));
  }
  NDIS_STATUS status = module.Port.OidRequest(*sent);
  if (status != kNdisStatusPending) FilterOidRequestComplete(module, *sent, status);
  return kNdisStatusPending;
}

void TFilterDriver::CompleteClone(TFilterModule& module, std::unique_ptr<TOidClone> clone, NDIS_STATUS status) {
  TOidRequest& upper = *clone->Upper;
  upper.BytesWritten = clone->Request.BytesWritten;
  upper.BytesRead = clone->Request.BytesRead;
  upper.BytesNeeded = clone->Request.BytesNeeded;
  if (status == kNdisStatusSuccess) ApplyOidAdjustments(module, upper);
  clone.reset();
  module.Port.OidRequestCompleteUp(upper, status);
}

void TFilterDriver::FilterOidRequestComplete(TFilterModule& module, TOidRequest& request, NDIS_STATUS status) {
  std::unique_ptr<TOidClone> clone;
  {
    std::lock_guard guard(cloneLock_);
    auto it = std::find_if(clones_.begin(), clones_.end(),
                           [&](const auto& c) { return &c.second->Request == &request; });
    if (it != clones_.end()) {
      clone = std::move(it->second);
      clones_.erase(it);
    }
  }
  if (clone) {
    CompleteClone(module, std::move(clone), status);
    return;
  }
  // The driver's own request: unlink it and wake the control request waiting for it.
  TOwnOidRequest* own = nullptr;
  {
    std::lock_guard guard(module.AdapterLock);
    auto it = std::find_if(module.PendingRequests.begin(), module.PendingRequests.end(),
                           [&](TOwnOidRequest* r) { return &r->Request == &request; });
    if (it == module.PendingRequests.end()) return;
    own = *it;
    module.PendingRequests.erase(it);
  }
  if (status == kNdisStatusSuccess) ApplyOidAdjustments(module, own->Request);
  std::lock_guard guard(own->Lock);
  own->Completed = true;
  own->Status = status;
  own->Done.notify_all();
}

void TFilterDriver::FilterCancelOidRequest(TFilterModule& module, uint64_t requestId) {
  bool found = false;
  {
    std::lock_guard guard(cloneLock_);
    for (const auto& c : clones_)
      if (c.first == &module && c.second->Request.RequestId == requestId) found = true;
  }
  if (found) module.Port.CancelOidRequest(requestId);
}

NDIS_STATUS TFilterDriver::OwnOidRequest(TFilterModule& module, TOidRequestType type, uint32_t oid, uint8_t* data,
                                         uint32_t length, bool& pending, uint32_t& bytes) {
  TOwnOidRequest own;
  own.Request.RequestType = type;
  own.Request.Oid = oid;
  own.Request.InformationBuffer = data;
  own.Request.InformationBufferLength = length;
  own.Request.RequestId = reinterpret_cast<uintptr_t>(&own);
  {
    std::lock_guard guard(module.AdapterLock);
    module.PendingRequests.push_back(&own);
  }
  NDIS_STATUS status = module.Port.OidRequest(own.Request);
  pending = status == kNdisStatusPending;
  if (!pending) {
    {
      std::lock_guard guard(module.AdapterLock);
      module.PendingRequests.remove(&own);
    }
    if (status == kNdisStatusSuccess) ApplyOidAdjustments(module, own.Request);
    bytes = type == TOidRequestType::ortSet ? own.Request.BytesRead : own.Request.BytesWritten;
    return status;
  }
  std::unique_lock lock(own.Lock);
  own.Done.wait(lock, [&] { return own.Completed; });
  status = own.Status;
  if (status != kNdisStatusSuccess)
    bytes = status;
  else
    bytes = type == TOidRequestType::ortSet ? own.Request.BytesRead : own.Request.BytesWritten;
  return status;
}

void TFilterDriver::WanLineUp(TFilterModule& module, const TStatusIndication& status) {
  std::vector<uint8_t> copy(status.Buffer.begin(), status.Buffer.end());
  NDIS_WAN_LINE_UP up;
  std::memcpy(&up, copy.data(), sizeof(up));
  {
    std::lock_guard guard(module.AdapterLock);
    std::memcpy(module.WanRemoteAddress, up.RemoteAddress, 6);
    module.WanLinkSpeed = up.LinkSpeed;
  }
  up.MaximumTotalSize = SubtractDecrement(up.MaximumTotalSize, params_.MTUDecrement);
  std::memcpy(copy.data(), &up, sizeof(up));
  SignalWan();
  module.Port.IndicateStatus(TStatusIndication{status.StatusCode, copy});

  {
    std::lock_guard guard(module.AdapterLock);
    std::memcpy(module.WanLocalAddress, up.LocalAddress, 6);
  }
  WAN_LINK_INFO link{};
  link.LinkSpeed = up.LinkSpeed;
  link.MaximumTotalSize = up.MaximumTotalSize;
  std::memcpy(link.RemoteAddress, up.RemoteAddress, 6);
  std::memcpy(link.LocalAddress, up.LocalAddress, 6);
  size_t protoAvail = copy.size() - sizeof(up);
  link.ProtocolBufferLength =
      static_cast<uint32_t>(std::min<size_t>({up.ProtocolBufferLength, protoAvail, sizeof(link.ProtocolBuffer)}));
  std::memcpy(link.ProtocolBuffer, copy.data() + sizeof(up), link.ProtocolBufferLength);
  std::lock_guard guard(module.WanLinkLock);
  for (const WAN_LINK_INFO& l : module.WanLinks)
    if (std::memcmp(l.LocalAddress + 2, link.LocalAddress + 2, 4) == 0) return;
  module.WanLinks.push_back(link);
}

void TFilterDriver::WanLineDown(TFilterModule& module, const TStatusIndication& status) {
  NDIS_WAN_LINE_DOWN down;
  std::memcpy(&down, status.Buffer.data(), sizeof(down));
  {
    std::lock_guard guard(module.AdapterLock);
    std::memset(module.WanRemoteAddress, 0, 6);
    std::memset(module.WanLocalAddress, 0, 6);
    module.WanLinkSpeed = 0;
  }
  {
    std::lock_guard guard(module.WanLinkLock);
    auto it = std::find_if(module.WanLinks.begin(), module.WanLinks.end(), [&](const WAN_LINK_INFO& l) {
      return std::memcmp(l.RemoteAddress, down.RemoteAddress, 6) == 0 &&
             std::memcmp(l.LocalAddress, down.LocalAddress, 6) == 0;
    });
    if (it != module.WanLinks.end()) module.WanLinks.erase(it);
  }
  SignalWan();
  module.Port.IndicateStatus(status);
}

void TFilterDriver::WwanContextState(TFilterModule& module, const TStatusIndication& status) {
  NDIS_WWAN_CONTEXT_STATE state;
  std::memcpy(&state, status.Buffer.data(), sizeof(state));
  if (state.ActivationState == 1) SignalWan();
  if (state.ActivationState == 3 && state.Status == 0) {
    {
      std::lock_guard guard(module.AdapterLock);
      std::memset(module.WanLocalAddress, 0, 6);
    }
    SignalWan();
  }
  module.Port.IndicateStatus(status);
  if (state.ActivationState == 1 && state.Status == 0) {
    {
      std::lock_guard guard(module.AdapterLock);
      std::memcpy(module.WanLocalAddress + 2, &state.Address, 4);
    }
    SignalWan();
  }
}

void TFilterDriver::FilterStatus(TFilterModule& module, const TStatusIndication& status) {
  const size_t size = status.Buffer.size();
  switch (status.StatusCode) {
    case NDIS_STATUS_WAN_LINE_UP:
      if (size >= sizeof(NDIS_WAN_LINE_UP)) return WanLineUp(module, status);
      break;
    case NDIS_STATUS_WAN_LINE_DOWN:
      if (size >= sizeof(NDIS_WAN_LINE_DOWN)) return WanLineDown(module, status);
      break;
    case NDIS_STATUS_TASK_OFFLOAD_CURRENT_CONFIG:
    case NDIS_STATUS_TASK_OFFLOAD_HARDWARE_CAPABILITIES:
      if (size >= kOffloadSizeRev1) {
        std::vector<uint8_t> copy(status.Buffer.begin(), status.Buffer.begin() + std::min<size_t>(size, kOffloadSizeMax));
        HideTaskOffloads(copy);
        Store<uint32_t>(copy, 108, 0);
        {
          std::lock_guard guard(module.AdapterLock);
          module.SavedOffload = copy;
          module.OffloadSaved = true;
        }
        return module.Port.IndicateStatus(TStatusIndication{status.StatusCode, copy});
      }
      break;
    case NDIS_STATUS_OFFLOAD_ENCASPULATION_CHANGE:
      if (size >= 28) {
        std::vector<uint8_t> copy(status.Buffer.begin(), status.Buffer.end());
        Store<uint32_t>(copy, 4, 2);
        Store<uint32_t>(copy, 16, 2);
        return module.Port.IndicateStatus(TStatusIndication{status.StatusCode, copy});
      }
      break;
    case NDIS_STATUS_TCP_CONNECTION_OFFLOAD_HARDWARE_CAPABILITIES:
      if (size >= 28) {
        std::vector<uint8_t> copy(status.Buffer.begin(), status.Buffer.end());
        Store<uint32_t>(copy, 4, 0);
        copy[8] = 0;
        return module.Port.IndicateStatus(TStatusIndication{status.StatusCode, copy});
      }
      break;
    case NDIS_STATUS_WWAN_CONTEXT_STATE:
      if (size >= sizeof(NDIS_WWAN_CONTEXT_STATE)) return WwanContextState(module, status);
      break;
    default:
      break;
  }
  module.Port.IndicateStatus(status);
}

}  // namespace qs::ostdrv

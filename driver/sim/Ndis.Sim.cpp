#include "driver/sim/Ndis.Sim.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "driver/Driver.Types.h"

namespace qs {

TSimAdapter::TSimAdapter(INdisFilterHandlers& filter, TFilterAttachParameters params, uint32_t mtu)
    : filter_(filter), params_(std::move(params)), mtu_(mtu) {
  oids_[OID_GEN_CURRENT_PACKET_FILTER] = {0x0B, 0, 0, 0};  // directed, multicast, broadcast
  std::vector<uint8_t> mac(params_.CurrentMacAddress, params_.CurrentMacAddress + 6);
  oids_[OID_802_3_CURRENT_ADDRESS] = mac;
  oids_[OID_802_3_PERMANENT_ADDRESS] = mac;
}

TSimAdapter::~TSimAdapter() {
  if (module_ != nullptr) Detach();
}

NDIS_STATUS TSimAdapter::Attach() {
  NDIS_STATUS status = kNdisStatusFailure;
  module_ = filter_.FilterAttach(*this, params_, status);
  return status;
}

uint32_t TSimAdapter::Restart() {
  TFilterRestartAttributes attributes;
  attributes.Mtu = mtu_;
  filter_.FilterRestart(*module_, &attributes);
  return attributes.Mtu;
}

void TSimAdapter::Pause() { filter_.FilterPause(*module_); }

void TSimAdapter::Detach() {
  if (module_ == nullptr) return;
  filter_.FilterPause(*module_);
  filter_.FilterDetach(*module_);
  module_ = nullptr;
}

void TSimAdapter::Hand(bool receive, const std::vector<std::vector<uint8_t>>& frames, const TSimListOptions& options) {
  std::vector<TNetBuffer> buffers(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    buffers[i].Data = frames[i];
    buffers[i].Mappable = !(i < options.Unmappable.size() && options.Unmappable[i]);
  }
  TNetBufferList list;
  list.Buffers = buffers;
  list.Ieee8021QInfo = options.Ieee8021QInfo;
  list.FrameType = options.FrameType;
  list.Loopback = options.Loopback;
  const TNetBufferList* one[1] = {&list};
  if (receive)
    filter_.FilterReceiveNetBufferLists(*module_, one, options.Resources);
  else
    filter_.FilterSendNetBufferLists(*module_, one);
}

void TSimAdapter::ReceiveFromWire(const std::vector<std::vector<uint8_t>>& frames, const TSimListOptions& options) {
  Hand(true, frames, options);
}

void TSimAdapter::SendFromStack(const std::vector<std::vector<uint8_t>>& frames, const TSimListOptions& options) {
  Hand(false, frames, options);
}

void TSimAdapter::ReceiveListsFromWire(const std::vector<std::vector<uint8_t>>& frames, bool resources) {
  std::vector<TNetBuffer> buffers(frames.size());
  std::vector<TNetBufferList> lists(frames.size());
  std::vector<const TNetBufferList*> pointers(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    buffers[i].Data = frames[i];
    lists[i].Buffers = std::span<const TNetBuffer>(&buffers[i], 1);
    pointers[i] = &lists[i];
  }
  filter_.FilterReceiveNetBufferLists(*module_, pointers, resources);
}

void TSimAdapter::Deliver(bool upwards, std::span<const TNetBufferList* const> lists) {
  std::lock_guard guard(lock_);
  if (upwards) ++indicateCalls_;
  for (const TNetBufferList* list : lists)
    for (const TNetBuffer& buffer : list->Buffers) {
      if (sink_) {
        sink_(upwards, buffer.Data);
        continue;
      }
      TSimFrame frame{std::vector<uint8_t>(buffer.Data.begin(), buffer.Data.end()), list->Ieee8021QInfo,
                      list->FrameType, list->Own};
      (upwards ? stack_ : wire_).push_back(std::move(frame));
    }
}

void TSimAdapter::SendNetBufferLists(std::span<const TNetBufferList* const> lists) { Deliver(false, lists); }

void TSimAdapter::IndicateReceiveNetBufferLists(std::span<const TNetBufferList* const> lists) { Deliver(true, lists); }

void TSimAdapter::SendNetBufferListsComplete(const TNetBufferList&, NDIS_STATUS status) {
  std::lock_guard guard(lock_);
  completedSends_.push_back(status);
}

void TSimAdapter::ReturnNetBufferLists(const TNetBufferList&) {
  std::lock_guard guard(lock_);
  ++returned_;
}

std::vector<TSimFrame> TSimAdapter::TakeWireFrames() {
  std::lock_guard guard(lock_);
  return std::exchange(wire_, {});
}

std::vector<TSimFrame> TSimAdapter::TakeStackFrames() {
  std::lock_guard guard(lock_);
  return std::exchange(stack_, {});
}

std::vector<NDIS_STATUS> TSimAdapter::TakeCompletedSends() {
  std::lock_guard guard(lock_);
  return std::exchange(completedSends_, {});
}

size_t TSimAdapter::TakeReturnedCount() {
  std::lock_guard guard(lock_);
  return std::exchange(returned_, 0);
}

size_t TSimAdapter::IndicateCalls() const {
  std::lock_guard guard(lock_);
  return indicateCalls_;
}

void TSimAdapter::SetSink(std::function<void(bool, std::span<const uint8_t>)> sink) {
  std::lock_guard guard(lock_);
  sink_ = std::move(sink);
}

void TSimAdapter::SetOidAnswer(uint32_t oid, std::vector<uint8_t> answer) {
  std::lock_guard guard(lock_);
  oids_[oid] = std::move(answer);
}

std::vector<uint8_t> TSimAdapter::OidValue(uint32_t oid) const {
  std::lock_guard guard(lock_);
  auto it = oids_.find(oid);
  return it == oids_.end() ? std::vector<uint8_t>{} : it->second;
}

NDIS_STATUS TSimAdapter::Answer(TOidRequest& request) {
  std::lock_guard guard(lock_);
  if (request.RequestType == TOidRequestType::ortSet) {
    oids_[request.Oid].assign(request.InformationBuffer, request.InformationBuffer + request.InformationBufferLength);
    request.BytesRead = request.InformationBufferLength;
    return kNdisStatusSuccess;
  }
  std::vector<uint8_t> answer;
  if (request.Oid == OID_GEN_MAXIMUM_FRAME_SIZE || request.Oid == OID_GEN_MAXIMUM_TOTAL_SIZE) {
    uint32_t value = request.Oid == OID_GEN_MAXIMUM_FRAME_SIZE ? mtu_ : mtu_ + ostdrv::kEthernetHeaderLength;
    answer.resize(4);
    std::memcpy(answer.data(), &value, 4);
  } else {
    auto it = oids_.find(request.Oid);
    if (it == oids_.end()) return kNdisStatusNotSupported;
    answer = it->second;
  }
  if (request.InformationBufferLength < answer.size()) {
    request.BytesNeeded = static_cast<uint32_t>(answer.size());
    return kNdisStatusBufferTooShort;
  }
  std::memcpy(request.InformationBuffer, answer.data(), answer.size());
  request.BytesWritten = static_cast<uint32_t>(answer.size());
  return kNdisStatusSuccess;
}

NDIS_STATUS TSimAdapter::OidRequest(TOidRequest& request) {
  {
    std::lock_guard guard(lock_);
    miniportOids_.push_back(request.Oid);
    if (pendOids_) {
      pendingOids_.push_back(&request);
      return kNdisStatusPending;
    }
  }
  return Answer(request);
}

size_t TSimAdapter::PendingOidCount() const {
  std::lock_guard guard(lock_);
  return pendingOids_.size();
}

void TSimAdapter::CompletePendingOids(NDIS_STATUS status) {
  std::vector<TOidRequest*> pending;
  {
    std::lock_guard guard(lock_);
    pending.swap(pendingOids_);
  }
  for (TOidRequest* request : pending) {
    NDIS_STATUS result = status == kNdisStatusSuccess ? Answer(*request) : status;
    filter_.FilterOidRequestComplete(*module_, *request, result);
  }
}

std::vector<uint32_t> TSimAdapter::MiniportOids() const {
  std::lock_guard guard(lock_);
  return miniportOids_;
}

void TSimAdapter::CancelOidRequest(uint64_t) {}

NDIS_STATUS TSimAdapter::ProtocolOidRequest(TOidRequest& request) {
  NDIS_STATUS status = filter_.FilterOidRequest(*module_, request);
  if (status != kNdisStatusPending) return status;
  std::lock_guard guard(lock_);
  for (const auto& [id, result] : upperCompletions_)
    if (id == request.RequestId) return result;
  return kNdisStatusPending;
}

void TSimAdapter::OidRequestCompleteUp(TOidRequest& request, NDIS_STATUS status) {
  std::lock_guard guard(lock_);
  upperCompletions_.emplace_back(request.RequestId, status);
}

std::vector<std::pair<uint64_t, NDIS_STATUS>> TSimAdapter::TakeUpperCompletions() {
  std::lock_guard guard(lock_);
  return std::exchange(upperCompletions_, {});
}

void TSimAdapter::RaiseStatus(NDIS_STATUS code, std::vector<uint8_t> buffer) {
  filter_.FilterStatus(*module_, TStatusIndication{code, buffer});
}

void TSimAdapter::IndicateStatus(const TStatusIndication& status) {
  std::lock_guard guard(lock_);
  statusesUp_.emplace_back(status.StatusCode, std::vector<uint8_t>(status.Buffer.begin(), status.Buffer.end()));
}

std::vector<std::pair<NDIS_STATUS, std::vector<uint8_t>>> TSimAdapter::TakeStatusesUp() {
  std::lock_guard guard(lock_);
  return std::exchange(statusesUp_, {});
}

TSimBackend::~TSimBackend() { Stop(); }

TSimAdapter& TSimBackend::AddAdapter(const std::string& name, TNdisMedium medium, const uint8_t (&mac)[6],
                                     uint32_t mtu) {
  if (filter_ == nullptr) throw std::logic_error("sim backend not started");
  TFilterAttachParameters params;
  params.Medium = medium;
  params.FilterModuleName = name + "-filter";
  params.BaseMiniportInstanceName = name;
  params.BaseMiniportName = name;
  params.IfIndex = static_cast<uint32_t>(adapters_.size() + 1);
  std::memcpy(params.CurrentMacAddress, mac, 6);
  auto adapter = std::make_unique<TSimAdapter>(*filter_, params, mtu);
  if (adapter->Attach() != kNdisStatusSuccess) throw std::runtime_error("attach failed for " + name);
  adapter->Restart();
  adapters_.push_back(std::move(adapter));
  return *adapters_.back();
}

void TSimBackend::Start(INdisFilterHandlers& filter) {
  filter_ = &filter;
  uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
  for (const TNdisBinding& bind : binds_) {
    mac[5] = static_cast<uint8_t>(adapters_.size() + 1);
    uint8_t m[6];
    std::memcpy(m, mac, 6);
    AddAdapter(bind.InterfaceName, TNdisMedium::nm8023, m);
  }
}

void TSimBackend::Stop() {
  for (auto it = adapters_.rbegin(); it != adapters_.rend(); ++it) (*it)->Detach();
  adapters_.clear();
  filter_ = nullptr;
}

}  // namespace qs

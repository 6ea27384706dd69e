#pragma once
// The `sim` backend: in-memory adapters for tests and benchmarks. A test puts frames on the
// wire or into the stack, collects what the filter delivered to each side, changes the link
// state, answers object-identifier requests (at once or pending) and raises status indications.
//
// Thread safety: frame calls and the collections may be used from several threads; lifecycle
// calls of one adapter one at a time.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "driver/Ndis.h"

namespace qs {

struct TSimFrame {
  std::vector<uint8_t> Data;
  uint32_t Ieee8021QInfo = 0;
  uint16_t FrameType = 0;
  bool Own = false;  // injected by the filter
};

// How a test hands frames in: one NET_BUFFER_LIST with one buffer per frame.
struct TSimListOptions {
  bool Loopback = false;
  uint32_t Ieee8021QInfo = 0;
  uint16_t FrameType = 0;
  bool Resources = false;
  std::vector<bool> Unmappable;  // per buffer
};

class TSimAdapter final : public INdisAdapterPort {
 public:
  TSimAdapter(INdisFilterHandlers& filter, TFilterAttachParameters params, uint32_t mtu);
  ~TSimAdapter() override;

  // Lifecycle, as the miniport's life would drive it.
  NDIS_STATUS Attach();
  uint32_t Restart();  // answers the MTU the protocols were given
  void Pause();
  void Detach();
  TFilterModule* Module() const { return module_; }
  const TFilterAttachParameters& Parameters() const { return params_; }
  void SetMiniportMtu(uint32_t mtu) { mtu_ = mtu; }

  // Frames.
  void ReceiveFromWire(const std::vector<std::vector<uint8_t>>& frames, const TSimListOptions& options = {});
  void SendFromStack(const std::vector<std::vector<uint8_t>>& frames, const TSimListOptions& options = {});
  // Several lists in one call, one frame each.
  void ReceiveListsFromWire(const std::vector<std::vector<uint8_t>>& frames, bool resources = false);
  std::vector<TSimFrame> TakeWireFrames();   // what went down to the wire
  std::vector<TSimFrame> TakeStackFrames();  // what went up to the stack
  std::vector<NDIS_STATUS> TakeCompletedSends();
  size_t TakeReturnedCount();
  size_t IndicateCalls() const;
  // With a sink set, delivered frames go to it instead of the collections (benchmarks).
  void SetSink(std::function<void(bool upwards, std::span<const uint8_t>)> sink);

  // Object identifiers.
  void SetOidAnswer(uint32_t oid, std::vector<uint8_t> answer);
  std::vector<uint8_t> OidValue(uint32_t oid) const;
  void SetPendOids(bool pend) { pendOids_ = pend; }
  size_t PendingOidCount() const;
  void CompletePendingOids(NDIS_STATUS status = kNdisStatusSuccess);
  std::vector<uint32_t> MiniportOids() const;  // identifiers that reached the miniport
  // A request from the protocols; answers its final status (waits for none: a pending
  // answer completes through CompletePendingOids).
  NDIS_STATUS ProtocolOidRequest(TOidRequest& request);
  std::vector<std::pair<uint64_t, NDIS_STATUS>> TakeUpperCompletions();

  // Status indications from the miniport, and what reached the protocols.
  void RaiseStatus(NDIS_STATUS code, std::vector<uint8_t> buffer);
  std::vector<std::pair<NDIS_STATUS, std::vector<uint8_t>>> TakeStatusesUp();

  // INdisAdapterPort
  void SendNetBufferLists(std::span<const TNetBufferList* const> lists) override;
  void SendNetBufferListsComplete(const TNetBufferList& list, NDIS_STATUS status) override;
  void IndicateReceiveNetBufferLists(std::span<const TNetBufferList* const> lists) override;
  void ReturnNetBufferLists(const TNetBufferList& list) override;
  NDIS_STATUS OidRequest(TOidRequest& request) override;
  void CancelOidRequest(uint64_t requestId) override;
  void OidRequestCompleteUp(TOidRequest& request, NDIS_STATUS status) override;
  void IndicateStatus(const TStatusIndication& status) override;

 private:
  NDIS_STATUS Answer(TOidRequest& request);
  void Deliver(bool upwards, std::span<const TNetBufferList* const> lists);
  void Hand(bool receive, const std::vector<std::vector<uint8_t>>& frames, const TSimListOptions& options);

  INdisFilterHandlers& filter_;
  TFilterAttachParameters params_;
  uint32_t mtu_;
  TFilterModule* module_ = nullptr;
  bool pendOids_ = false;

  mutable std::mutex lock_;
  std::vector<TSimFrame> wire_, stack_;  // guarded by lock_
  std::vector<NDIS_STATUS> completedSends_;
  size_t returned_ = 0;
  size_t indicateCalls_ = 0;
  std::function<void(bool, std::span<const uint8_t>)> sink_;
  std::map<uint32_t, std::vector<uint8_t>> oids_;
  std::vector<uint32_t> miniportOids_;
  std::vector<TOidRequest*> pendingOids_;
  std::vector<std::pair<uint64_t, NDIS_STATUS>> upperCompletions_;
  std::vector<std::pair<NDIS_STATUS, std::vector<uint8_t>>> statusesUp_;
};

class TSimBackend final : public INdisBackend {
 public:
  // `binds`: adapters (802.3, made-up MACs) attached and restarted on Start.
  explicit TSimBackend(std::vector<TNdisBinding> binds = {}) : binds_(std::move(binds)) {}
  ~TSimBackend() override;
  // Adds, attaches and restarts an adapter. REQUIRES: started.
  TSimAdapter& AddAdapter(const std::string& name, TNdisMedium medium = TNdisMedium::nm8023,
                          const uint8_t (&mac)[6] = kDefaultMac, uint32_t mtu = 1500);
  void Start(INdisFilterHandlers& filter) override;
  void Stop() override;
  size_t AdapterCount() const { return adapters_.size(); }
  TSimAdapter& Adapter(size_t i) { return *adapters_.at(i); }

  static constexpr uint8_t kDefaultMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

 private:
  std::vector<TNdisBinding> binds_;
  INdisFilterHandlers* filter_ = nullptr;
  std::vector<std::unique_ptr<TSimAdapter>> adapters_;
};

}  // namespace qs

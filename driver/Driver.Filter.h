#pragma once
// The filter driver: the driver-wide state (record pool, filter table, adapter list, registry
// parameters, global events) and the filter module's life on each adapter: attach, restart,
// pause, detach, object-identifier requests in both directions and status indications. The
// data path itself is in Driver.DataPath; the control device in Driver.Device.
//
// Thread safety: every handler may run concurrently. Locks (std::mutex, never nested except
// where noted): the adapter list lock, each adapter's adapter lock, WAN link lock and queue lock,
// the filter table lock, the pool lock, the global event lock. No lock is held while a port is
// called.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/Driver.Adapter.h"
#include "driver/Driver.Event.h"
#include "driver/Driver.FilterTable.h"
#include "driver/Driver.Pool.h"
#include "driver/Ndis.h"

namespace qs::ostdrv {

// `[Driver]` values handed in by the host.
struct TDriverParameters {
  uint32_t MTUDecrement = 0;
  uint32_t StartupMode = 0;  // read and kept; nothing depends on it
};

// Clears what the protocols must not rely on in a task-offload structure (revision at byte 1).
void HideTaskOffloads(std::span<uint8_t> offload);

class TFilterDriver final : public INdisFilterHandlers {
 public:
  explicit TFilterDriver(const TDriverParameters& params);
  ~TFilterDriver() override;

  TFilterDriver(const TFilterDriver&) = delete;
  TFilterDriver& operator=(const TFilterDriver&) = delete;

  // INdisFilterHandlers
  TFilterModule* FilterAttach(INdisAdapterPort& port, const TFilterAttachParameters& params,
                              NDIS_STATUS& status) override;
  NDIS_STATUS FilterRestart(TFilterModule& module, TFilterRestartAttributes* attributes) override;
  NDIS_STATUS FilterPause(TFilterModule& module) override;
  void FilterDetach(TFilterModule& module) override;
  void FilterSendNetBufferLists(TFilterModule& module,
                                std::span<const TNetBufferList* const> lists) override;
  void FilterReceiveNetBufferLists(TFilterModule& module, std::span<const TNetBufferList* const> lists,
                                   bool resources) override;
  NDIS_STATUS FilterOidRequest(TFilterModule& module, TOidRequest& request) override;
  void FilterOidRequestComplete(TFilterModule& module, TOidRequest& request, NDIS_STATUS status) override;
  void FilterCancelOidRequest(TFilterModule& module, uint64_t requestId) override;
  void FilterStatus(TFilterModule& module, const TStatusIndication& status) override;

  const TDriverParameters& Parameters() const { return params_; }
  TRecordPool& Pool() { return pool_; }
  TFilterTable& FilterTable() { return table_; }

  // The adapter with this handle if it is Running, else nullptr.
  std::shared_ptr<TFilterModule> LookupRunning(uint64_t handle) const;
  // Every attached adapter, newest first, whatever its state.
  std::vector<std::shared_ptr<TFilterModule>> Adapters() const;

  // Frees every queued record of the adapter.
  void FlushQueue(TFilterModule& module);
  // Mode 0, queue emptied, packet event released.
  void ResetPacketQueue(TFilterModule& module);
  // Replaces the adapter's packet event (an eventfd, or 0 to release only).
  bool SetPacketEvent(TFilterModule& module, int64_t event);
  bool SetWanEvent(int64_t event);
  bool SetAdapterListChangeEvent(int64_t event);

  // The driver's own object-identifier request for a control request; waits for completion
  // when the miniport answers pending. `pending` tells whether it did, `bytes` then holds the
  // bytes written or read (or the failure status).
  NDIS_STATUS OwnOidRequest(TFilterModule& module, TOidRequestType type, uint32_t oid, uint8_t* data,
                            uint32_t length, bool& pending, uint32_t& bytes);

 private:
  void ApplyOidAdjustments(TFilterModule& module, const TOidRequest& request);
  void SignalWan();
  void SignalAdapterListChange();
  void CompleteClone(TFilterModule& module, std::unique_ptr<TOidClone> clone, NDIS_STATUS status);
  void WanLineUp(TFilterModule& module, const TStatusIndication& status);
  void WanLineDown(TFilterModule& module, const TStatusIndication& status);
  void WwanContextState(TFilterModule& module, const TStatusIndication& status);

  const TDriverParameters params_;
  TRecordPool pool_;
  TFilterTable table_;
  std::atomic<uint64_t> nextHandle_{1};

  mutable std::mutex listLock_;
  std::vector<std::shared_ptr<TFilterModule>> adapters_;  // guarded by listLock_, newest first

  std::mutex eventLock_;
  TEventRef wanEvent_;                // guarded by eventLock_
  TEventRef adapterListChangeEvent_;  // guarded by eventLock_

  // Clones of protocol requests in flight, guarded by their adapter's lock.
  std::mutex cloneLock_;
  std::vector<std::pair<TFilterModule*, std::unique_ptr<TOidClone>>> clones_;  // guarded by cloneLock_
};

}  // namespace qs::ostdrv

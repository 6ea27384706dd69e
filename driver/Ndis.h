#pragma once
// The driver's "NDIS" layer: the narrow boundary between the filter module and the backends that
// carry frames to and from real or simulated adapters.
//
// How a backend plugs in
// ----------------------
// A backend (`sim`, `linux`, a future standalone host) owns its adapters. For each adapter it
// implements `INdisAdapterPort` (the lower edge towards the wire, the upper edge towards the
// host's protocol stack, object-identifier answers and status indications upwards) and drives
// the filter through `INdisFilterHandlers`, which the filter driver implements:
//
//   1. Attach: `FilterAttach(port, params)` once the adapter exists. The filter answers a
//      `TFilterModule*` context (or nullptr and a failure status); the adapter is then Paused.
//      The port must stay alive until `FilterDetach` has returned.
//   2. Restart: `FilterRestart(module, &attrs)` when the link can carry frames. `attrs.Mtu`
//      holds the miniport's frame size on entry and the size the protocols must see on return
//      (the TAP's MTU on Linux). Only a Running adapter diverts frames or takes injections.
//   3. Frames: every frame from the wire goes through `FilterReceiveNetBufferLists`, every frame
//      from the stack through `FilterSendNetBufferLists`. The filter answers by calling back the
//      port, from inside the handler or later from a control request (injection):
//        - `SendNetBufferLists` (down to the wire) and `IndicateReceiveNetBufferLists` (up to
//          the stack) for lists that pass, and for the filter's own injected lists;
//        - `SendNetBufferListsComplete` for stack lists the filter consumed,
//          `ReturnNetBufferLists` for wire lists the filter consumed.
//      Lists and their data are borrowed: they are valid only during the call that hands them
//      over, and whoever receives them copies what it keeps. So a backend may reuse a ring
//      slot as soon as the receive handler returns, and the filter's own injected lists are
//      complete when the port call returns (the filter counts them as outstanding meanwhile).
//   4. Pause: `FilterPause(module)` before the link goes away or is reconfigured; it blocks
//      until the filter's own lists in flight are complete. Then `FilterRestart` again or:
//   5. Detach: `FilterDetach(module)` from Paused; the module pointer is invalid afterwards.
//
// Object-identifier requests travel both ways: the filter sends its own (and clones of the
// protocols' requests) down with `INdisAdapterPort::OidRequest`; the port answers at once or
// returns kNdisStatusPending and later calls `FilterOidRequestComplete` with the same request.
// Requests from the protocols enter through `FilterOidRequest`; when it returns pending, the
// filter completes them through `INdisAdapterPort::OidRequestCompleteUp`, which may happen
// before `FilterOidRequest` has returned (when the miniport answered at once).
// Status indications from the miniport enter through `FilterStatus` and leave, possibly
// changed, through `INdisAdapterPort::IndicateStatus`.
//
// Threads: every handler may be called from any thread and concurrently with the others,
// except that attach, restart, pause and detach of one adapter are called one at a time.
// The filter never holds one of its locks while it calls a port.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace qs {

using NDIS_STATUS = uint32_t;

inline constexpr NDIS_STATUS kNdisStatusSuccess = 0x00000000;
inline constexpr NDIS_STATUS kNdisStatusPending = 0x00000103;
inline constexpr NDIS_STATUS kNdisStatusFailure = 0xC0000001;
inline constexpr NDIS_STATUS kNdisStatusInvalidParameter = 0xC000000D;
inline constexpr NDIS_STATUS kNdisStatusResources = 0xC000009A;
inline constexpr NDIS_STATUS kNdisStatusNotSupported = 0xC00000BB;
inline constexpr NDIS_STATUS kNdisStatusAdapterNotFound = 0xC0010006;
inline constexpr NDIS_STATUS kNdisStatusPaused = 0xC023002A;
inline constexpr NDIS_STATUS kNdisStatusBufferTooShort = 0xC0010016;

// NDIS medium codes of the miniports the filter binds to.
enum class TNdisMedium : uint32_t { nm8023 = 0, nmWan = 3, nmWirelessWan = 9 };

// Object identifiers the filter and the backends know by name.
inline constexpr uint32_t OID_GEN_MAXIMUM_FRAME_SIZE = 0x00010106;
inline constexpr uint32_t OID_GEN_CURRENT_PACKET_FILTER = 0x0001010E;
inline constexpr uint32_t OID_GEN_MAXIMUM_TOTAL_SIZE = 0x00010111;
inline constexpr uint32_t OID_802_3_CURRENT_ADDRESS = 0x01010102;
inline constexpr uint32_t OID_802_3_PERMANENT_ADDRESS = 0x01010101;
inline constexpr uint32_t NDIS_PACKET_TYPE_PROMISCUOUS = 0x00000020;

// Status indication codes the filter looks at.
inline constexpr NDIS_STATUS NDIS_STATUS_WAN_LINE_UP = 0x40010008;
inline constexpr NDIS_STATUS NDIS_STATUS_WAN_LINE_DOWN = 0x40010009;
inline constexpr NDIS_STATUS NDIS_STATUS_TASK_OFFLOAD_CURRENT_CONFIG = 0x40020006;
inline constexpr NDIS_STATUS NDIS_STATUS_TASK_OFFLOAD_HARDWARE_CAPABILITIES = 0x40020007;
inline constexpr NDIS_STATUS NDIS_STATUS_OFFLOAD_ENCASPULATION_CHANGE = 0x40020008;
inline constexpr NDIS_STATUS NDIS_STATUS_TCP_CONNECTION_OFFLOAD_HARDWARE_CAPABILITIES = 0x4002000B;
inline constexpr NDIS_STATUS NDIS_STATUS_WWAN_CONTEXT_STATE = 0x4004100B;

// One NET_BUFFER: a contiguous run of frame bytes. `Mappable` false stands for data that
// cannot be mapped (the filter leaves such a buffer out).
struct TNetBuffer {
  std::span<const uint8_t> Data;
  bool Mappable = true;
};

// One NET_BUFFER_LIST: one or more frames that travel together, with their out-of-band data.
struct TNetBufferList {
  std::span<const TNetBuffer> Buffers;
  uint32_t Ieee8021QInfo = 0;  // priority and VLAN identifier carried beside the frame
  uint16_t FrameType = 0;      // wireless WAN: the EtherType of the IP packet, host order
  bool Loopback = false;       // the stack's own frame looped back by the miniport
  bool IsIPv4 = false;         // wireless WAN, set on injected lists
  bool IsIPv6 = false;
  bool Own = false;            // allocated by the filter itself (an injected frame)
  uintptr_t BackendCookie = 0; // the backend's own tag, handed back untouched
};

enum class TOidRequestType : uint32_t { ortQuery = 0, ortSet = 1, ortMethod = 2 };

// An object-identifier request; the information buffer belongs to whoever made the request
// and stays valid until the request completes.
struct TOidRequest {
  TOidRequestType RequestType = TOidRequestType::ortQuery;
  uint32_t Oid = 0;
  uint8_t* InformationBuffer = nullptr;
  uint32_t InformationBufferLength = 0;
  uint32_t BytesWritten = 0;  // query and method
  uint32_t BytesRead = 0;     // set and method
  uint32_t BytesNeeded = 0;
  uint64_t RequestId = 0;
};

// A status indication; the buffer is borrowed for the call.
struct TStatusIndication {
  NDIS_STATUS StatusCode = 0;
  std::span<const uint8_t> Buffer;
};

struct TFilterAttachParameters {
  TNdisMedium Medium = TNdisMedium::nm8023;
  std::string FilterModuleName;
  std::string BaseMiniportInstanceName;
  std::string BaseMiniportName;  // shown in the adapter list; the interface name on Linux
  uint32_t IfIndex = 0;
  uint8_t CurrentMacAddress[6] = {};
  uint32_t MacAddressLength = 6;
  // Default task-offload configuration; the filter clears what the protocols must not use.
  std::span<uint8_t> DefaultOffloadConfiguration;
};

struct TFilterRestartAttributes {
  bool HasGeneralAttributes = true;
  uint32_t Mtu = 1500;          // in: the miniport's frame size; out: what the protocols see
  uint32_t LookaheadSize = 0;   // out
};

namespace ostdrv {
class TFilterModule;  // the filter's per-adapter context, opaque to backends
}
using ostdrv::TFilterModule;

// What a port's queue management did to frames from the wire, since the port was attached.
struct TPortQueueStats {
  uint64_t AqmDrops = 0;   // dropped because they had waited too long (active queue management)
  uint64_t AqmMarks = 0;   // ECN-marked instead, for the same reason
  uint64_t RingDrops = 0;  // lost before the port saw them: its receive buffer was full
};

// What a backend provides for one adapter.
class INdisAdapterPort {
 public:
  virtual ~INdisAdapterPort() = default;
  // Lower edge: send lists down to the wire.
  virtual void SendNetBufferLists(std::span<const TNetBufferList* const> lists) = 0;
  // A list the stack sent and the filter consumed is finished, with this status.
  virtual void SendNetBufferListsComplete(const TNetBufferList& list, NDIS_STATUS status) = 0;
  // Upper edge: indicate lists up to the protocol stack (a stack-less binding drops them).
  virtual void IndicateReceiveNetBufferLists(std::span<const TNetBufferList* const> lists) = 0;
  // A list from the wire that the filter consumed goes back to the miniport.
  virtual void ReturnNetBufferLists(const TNetBufferList& list) = 0;
  // An object-identifier request down to the miniport: a status, or kNdisStatusPending and a
  // later `INdisFilterHandlers::FilterOidRequestComplete`.
  virtual NDIS_STATUS OidRequest(TOidRequest& request) = 0;
  virtual void CancelOidRequest(uint64_t requestId) = 0;
  // Completion of a request that came from the protocols and was answered pending.
  virtual void OidRequestCompleteUp(TOidRequest& request, NDIS_STATUS status) = 0;
  // A status indication up to the protocols.
  virtual void IndicateStatus(const TStatusIndication& status) = 0;

  // Receive polling, for a reader that would rather be woken by the wire itself than by the
  // port's receive thread. StartPolling: the port's own thread stops taking frames from the
  // wire, and the answer is a new descriptor (the caller's to close) that is readable while
  // frames wait there; -1 when the port cannot be polled. Poll: the waiting frames enter the
  // filter's receive handler in the calling thread, at most `maxFrames` of them (the rest keep
  // waiting on the wire). StopPolling: the port's thread takes the wire again. Any thread may
  // call them; Poll after a detach does nothing.
  virtual int StartPolling() { return -1; }
  virtual void StopPolling() {}
  virtual void Poll(uint32_t maxFrames) { (void)maxFrames; }
  // The port's own queue figures; a port without queue management has none.
  virtual TPortQueueStats QueueStats() { return {}; }
};

// What the filter driver provides to every backend.
class INdisFilterHandlers {
 public:
  virtual ~INdisFilterHandlers() = default;
  virtual TFilterModule* FilterAttach(INdisAdapterPort& port, const TFilterAttachParameters& params,
                                      NDIS_STATUS& status) = 0;
  virtual NDIS_STATUS FilterRestart(TFilterModule& module, TFilterRestartAttributes* attributes) = 0;
  virtual NDIS_STATUS FilterPause(TFilterModule& module) = 0;
  virtual void FilterDetach(TFilterModule& module) = 0;
  virtual void FilterSendNetBufferLists(TFilterModule& module,
                                        std::span<const TNetBufferList* const> lists) = 0;
  // `resources`: the miniport needs its lists back as soon as the call returns.
  virtual void FilterReceiveNetBufferLists(TFilterModule& module,
                                           std::span<const TNetBufferList* const> lists,
                                           bool resources) = 0;
  virtual NDIS_STATUS FilterOidRequest(TFilterModule& module, TOidRequest& request) = 0;
  virtual void FilterOidRequestComplete(TFilterModule& module, TOidRequest& request,
                                        NDIS_STATUS status) = 0;
  virtual void FilterCancelOidRequest(TFilterModule& module, uint64_t requestId) = 0;
  virtual void FilterStatus(TFilterModule& module, const TStatusIndication& status) = 0;
};

// One interface the backend attaches to, as written in `[Driver]` `Bind=` ("eth1", "eth2+stack").
struct TNdisBinding {
  std::string InterfaceName;
  bool WithStack = false;
};

// A backend: attaches its adapters to the filter on Start, detaches them all on Stop.
// Failures to bind single adapters are the backend's to log; Start throws only when the
// backend as a whole cannot run.
class INdisBackend {
 public:
  virtual ~INdisBackend() = default;
  virtual void Start(INdisFilterHandlers& filter) = 0;
  virtual void Stop() = 0;
};

}  // namespace qs

#pragma once
// Byte layouts of the control device: the driver's 64-bit packet record, the request and reply
// records, the adapter and WAN link lists and the filter table, with their control codes and
// status values. All integers little-endian, handles and pointers 64 bits wide.

#include <cstddef>
#include <cstdint>

namespace qs::ostdrv {

inline constexpr uint32_t kMaxFrameLength = 1514;
// Destination and source address and EtherType: the bytes before an untagged frame's network header.
inline constexpr uint32_t kEthernetHeaderLength = 14;
inline constexpr uint32_t kMaxAdapters = 256;
inline constexpr uint32_t kMaxWanLinks = 256;
inline constexpr uint32_t kDriverVersion = 0x02083000;
inline constexpr uint32_t kNoFilterId = 0xFFFFFFFF;

// Device flags: the direction a frame was travelling.
inline constexpr uint32_t kDirSend = 1;     // protocol stack -> adapter
inline constexpr uint32_t kDirReceive = 2;  // adapter -> protocol stack

// Mode flags of an adapter.
inline constexpr uint32_t kModeSendRedirect = 0x01;
inline constexpr uint32_t kModeRecvRedirect = 0x02;
inline constexpr uint32_t kModeSendListen = 0x04;
inline constexpr uint32_t kModeRecvListen = 0x08;
inline constexpr uint32_t kModeRecvForeignUnicast = 0x10;
inline constexpr uint32_t kModeLoopbackFilter = 0x20;
inline constexpr uint32_t kModeLoopbackDrop = 0x40;

// Classification results, also the actions of filter entries (1..3).
inline constexpr uint32_t kResultPass = 1;
inline constexpr uint32_t kResultDrop = 2;
inline constexpr uint32_t kResultRedirect = 3;
inline constexpr uint32_t kResultListen = 4;
inline constexpr uint32_t kResultRedirectForeign = 5;

// NTSTATUS values the device completes requests with.
inline constexpr uint32_t kStatusSuccess = 0x00000000;
inline constexpr uint32_t kStatusPending = 0x00000103;
inline constexpr uint32_t kStatusUnsuccessful = 0xC0000001;
inline constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
inline constexpr uint32_t kStatusAdapterNotFound = 0xC0010006;

constexpr uint32_t CtlCode(uint32_t function) { return (0x8300u << 16) | (function << 2); }

inline constexpr uint32_t IOCTL_GET_VERSION = CtlCode(0x830);
inline constexpr uint32_t IOCTL_GET_ADAPTER_LIST = CtlCode(0x831);
inline constexpr uint32_t IOCTL_SEND_PACKET_TO_ADAPTER = CtlCode(0x832);
inline constexpr uint32_t IOCTL_SEND_PACKET_TO_PROTOCOLS = CtlCode(0x833);
inline constexpr uint32_t IOCTL_READ_PACKET = CtlCode(0x834);
inline constexpr uint32_t IOCTL_SET_ADAPTER_MODE = CtlCode(0x835);
inline constexpr uint32_t IOCTL_FLUSH_ADAPTER_QUEUE = CtlCode(0x836);
inline constexpr uint32_t IOCTL_SET_PACKET_EVENT = CtlCode(0x837);
inline constexpr uint32_t IOCTL_SET_OID = CtlCode(0x838);
inline constexpr uint32_t IOCTL_QUERY_OID = CtlCode(0x839);
inline constexpr uint32_t IOCTL_SET_WAN_EVENT = CtlCode(0x83A);
inline constexpr uint32_t IOCTL_SET_ADAPTER_LIST_CHANGE_EVENT = CtlCode(0x83B);
inline constexpr uint32_t IOCTL_GET_ADAPTER_QUEUE_SIZE = CtlCode(0x83C);
inline constexpr uint32_t IOCTL_GET_ADAPTER_MODE = CtlCode(0x83D);
inline constexpr uint32_t IOCTL_SET_FILTER_TABLE = CtlCode(0x83E);
inline constexpr uint32_t IOCTL_RESET_FILTER_TABLE = CtlCode(0x83F);
inline constexpr uint32_t IOCTL_GET_FILTER_TABLE_SIZE = CtlCode(0x840);
inline constexpr uint32_t IOCTL_GET_FILTER_TABLE = CtlCode(0x841);
inline constexpr uint32_t IOCTL_GET_FILTER_TABLE_RESET = CtlCode(0x842);
inline constexpr uint32_t IOCTL_GET_WAN_LINKS = CtlCode(0x843);
inline constexpr uint32_t IOCTL_SEND_PACKETS_TO_ADAPTER = CtlCode(0x844);
inline constexpr uint32_t IOCTL_SEND_PACKETS_TO_PROTOCOLS = CtlCode(0x845);
inline constexpr uint32_t IOCTL_READ_PACKETS = CtlCode(0x846);
static_assert(IOCTL_GET_VERSION == 0x830020C0 && IOCTL_READ_PACKETS == 0x83002118);
// Receive polling, an addition of this driver (see ADAPTER_POLL_REQUEST).
inline constexpr uint32_t IOCTL_SET_ADAPTER_POLL_MODE = CtlCode(0x847);
// Queue figures of an adapter's edge, an addition of this driver (see ADAPTER_QUEUE_STATS).
inline constexpr uint32_t IOCTL_GET_ADAPTER_QUEUE_STATS = CtlCode(0x848);

#pragma pack(push, 1)

// The packet record's layout, for both of its forms: the link area is the only part whose width
// differs (the driver's 16 bytes hold its queue link and handle, the core's compact form keeps 8
// that nobody reads). The first two reserved words carry the classification result and the pool
// mark (0 counted, 1 reserve) while the record is the driver's.
template <size_t LinkAreaSize>
struct TPacketRecordLayout {
  uint8_t LinkArea[LinkAreaSize];
  uint32_t DeviceFlags;
  uint32_t Length;
  uint32_t PacketFlags;
  uint32_t Ieee8021QInfo;
  uint32_t FilterId;
  uint32_t Reserved[4];
  uint8_t Frame[kMaxFrameLength];
};

// The unit of every read and send at the control device.
using PACKET_RECORD = TPacketRecordLayout<16>;
static_assert(sizeof(PACKET_RECORD) == 1566);
static_assert(offsetof(PACKET_RECORD, DeviceFlags) == 16);
static_assert(offsetof(PACKET_RECORD, FilterId) == 32);
static_assert(offsetof(PACKET_RECORD, Frame) == 52);
inline constexpr uint32_t kRecordHeaderEnd = offsetof(PACKET_RECORD, Frame);

// A length read from a record, never beyond the frame area.
constexpr uint32_t ClampedLength(uint32_t length) { return length > kMaxFrameLength ? kMaxFrameLength : length; }

struct PACKET_REQUEST {
  uint64_t AdapterHandle;
  uint64_t Packet;  // PACKET_RECORD* in the caller's memory
};
static_assert(sizeof(PACKET_REQUEST) == 16);

struct PACKET_BATCH_REQUEST {
  uint64_t AdapterHandle;
  uint32_t Count;   // slots n
  uint32_t Filled;  // records filled or accepted
  uint64_t Packets[1];  // n pointers to PACKET_RECORD, the array runs on past the header
};
inline constexpr uint32_t kBatchHeaderSize = offsetof(PACKET_BATCH_REQUEST, Packets);
static_assert(kBatchHeaderSize == 16);

struct ADAPTER_MODE_REQUEST {
  uint64_t AdapterHandle;
  uint32_t Flags;
};
static_assert(sizeof(ADAPTER_MODE_REQUEST) == 12);

struct ADAPTER_EVENT_REQUEST {
  uint64_t AdapterHandle;
  uint64_t Event;  // an eventfd descriptor, or 0
};
static_assert(sizeof(ADAPTER_EVENT_REQUEST) == 16);

// Polling on: the adapter's own receive thread stops taking frames from the wire; every read of
// the adapter's queue first takes in what waits there, in the reader's thread, and WaitHandle
// (out) is a descriptor of the caller's that is readable while frames wait on the wire. Polling
// off: the receive thread takes the wire back; WaitHandle is not written. Refused when the
// adapter's edge cannot be polled.
struct ADAPTER_POLL_REQUEST {
  uint64_t AdapterHandle;
  uint32_t On;
  uint32_t Reserved;
  int64_t WaitHandle;
};
static_assert(sizeof(ADAPTER_POLL_REQUEST) == 24);

// In: the adapter handle (8 bytes). Out: what the edge's queue management did to frames from the
// wire since the adapter was attached (all 0 for an edge without it).
struct ADAPTER_QUEUE_STATS {
  uint64_t AqmDrops;   // dropped for having waited too long
  uint64_t AqmMarks;   // ECN-marked for the same reason
  uint64_t RingDrops;  // lost before the edge saw them, its receive buffer being full
};
static_assert(sizeof(ADAPTER_QUEUE_STATS) == 24);

struct GLOBAL_EVENT_REQUEST {
  uint64_t Event;
};
static_assert(sizeof(GLOBAL_EVENT_REQUEST) == 8);

struct ADAPTER_OID_REQUEST {
  uint64_t AdapterHandle;
  uint32_t Oid;
  uint32_t Length;  // L
  uint8_t Data[1];  // L bytes
};
inline constexpr uint32_t kOidHeaderSize = offsetof(ADAPTER_OID_REQUEST, Data);
static_assert(kOidHeaderSize == 16);

struct BOUND_ADAPTER_LIST {
  uint32_t Count;
  char Names[kMaxAdapters][256];
  uint64_t Handles[kMaxAdapters];
  uint32_t Medium[kMaxAdapters];
  uint8_t HwAddress[kMaxAdapters][6];
  uint16_t Mtu[kMaxAdapters];
};
static_assert(sizeof(BOUND_ADAPTER_LIST) == 70660);
static_assert(offsetof(BOUND_ADAPTER_LIST, Handles) == 65540);
static_assert(offsetof(BOUND_ADAPTER_LIST, Medium) == 67588);
static_assert(offsetof(BOUND_ADAPTER_LIST, HwAddress) == 68612);
static_assert(offsetof(BOUND_ADAPTER_LIST, Mtu) == 70148);

struct WAN_LINK_INFO {
  uint32_t LinkSpeed;
  uint32_t MaximumTotalSize;
  uint8_t RemoteAddress[6];
  uint8_t LocalAddress[6];
  uint32_t ProtocolBufferLength;
  uint8_t ProtocolBuffer[2048];
};
static_assert(sizeof(WAN_LINK_INFO) == 2072);

struct WAN_LINK_LIST {
  uint32_t Count;
  WAN_LINK_INFO Links[kMaxWanLinks];
};
static_assert(sizeof(WAN_LINK_LIST) == 530436);

struct FILTER_ENTRY {
  uint64_t AdapterHandle;  // 0: every adapter
  uint32_t Directions;     // kDirSend | kDirReceive
  uint32_t Action;         // 1 pass, 2 drop, 3 leave it to the mode flags
  uint32_t ValidLayers;    // 1 data-link, 2 network, 4 transport
  uint32_t ResetTime;      // seconds since 1980-01-01 00:00 UTC
  uint64_t RecvFrames;
  uint64_t RecvBytes;
  uint64_t SendFrames;
  uint64_t SendBytes;
  uint32_t LinkKind;   // 1 = 802.3
  uint32_t LinkValid;  // 1 source, 2 destination, 4 EtherType
  uint8_t SrcMac[6];
  uint8_t DstMac[6];
  uint16_t EtherType;  // host order
  uint16_t Padding;
  uint32_t NetKind;   // 1 IPv4, 2 IPv6
  uint32_t NetValid;  // 1 source, 2 destination, 4 protocol
  uint8_t Net[76];    // IPv4 or IPv6 part, offsets 88..163
  uint32_t TransportKind;   // 1 = TCP or UDP
  uint32_t TransportValid;  // 1 source ports, 2 destination ports, 4 TCP flags
  uint16_t SrcPortFirst, SrcPortLast;
  uint16_t DstPortFirst, DstPortLast;
  uint8_t TcpFlags;
};
static_assert(sizeof(FILTER_ENTRY) == 181);
static_assert(offsetof(FILTER_ENTRY, ResetTime) == 20);
static_assert(offsetof(FILTER_ENTRY, LinkKind) == 56);
static_assert(offsetof(FILTER_ENTRY, NetKind) == 80);
static_assert(offsetof(FILTER_ENTRY, Net) == 88);
static_assert(offsetof(FILTER_ENTRY, TransportKind) == 164);
static_assert(offsetof(FILTER_ENTRY, TcpFlags) == 180);

// The network part of an entry seen as IPv4 (starting at entry offset 88).
struct FILTER_NET_IPV4 {
  uint32_t SrcKind;  // 1 subnet, 2 range
  uint8_t SrcAddr[4];
  uint8_t SrcMaskOrLast[4];
  uint32_t DstKind;
  uint8_t DstAddr[4];
  uint8_t DstMaskOrLast[4];
  uint8_t Protocol;
};
static_assert(sizeof(FILTER_NET_IPV4) == 25);  // 88 + 24 = protocol at 112

// ... and as IPv6.
struct FILTER_NET_IPV6 {
  uint32_t SrcKind;
  uint8_t SrcAddr[16];
  uint8_t SrcMaskOrLast[16];
  uint32_t DstKind;
  uint8_t DstAddr[16];
  uint8_t DstMaskOrLast[16];
  uint8_t NextHeader;
};
static_assert(sizeof(FILTER_NET_IPV6) == 73);  // next header at 88 + 72 = 160

inline constexpr uint32_t kFilterTableHeaderSize = 4;
inline constexpr uint32_t kFilterEntrySize = sizeof(FILTER_ENTRY);

// Status buffers the filter reads or changes. WAN line up: the fields the filter uses, then the
// protocol buffer inline.
struct NDIS_WAN_LINE_UP {
  uint32_t LinkSpeed;
  uint32_t MaximumTotalSize;
  uint32_t Quality;
  uint16_t SendWindow;
  uint8_t RemoteAddress[6];
  uint8_t LocalAddress[6];
  uint32_t ProtocolBufferLength;
  // ProtocolBufferLength bytes follow
};
static_assert(sizeof(NDIS_WAN_LINE_UP) == 30);

struct NDIS_WAN_LINE_DOWN {
  uint8_t RemoteAddress[6];
  uint8_t LocalAddress[6];
};
static_assert(sizeof(NDIS_WAN_LINE_DOWN) == 12);

// Mobile-broadband context state: header, status, activation state, the context's IPv4 address.
struct NDIS_WWAN_CONTEXT_STATE {
  uint32_t Header;
  uint32_t Status;
  uint32_t ActivationState;  // 1 activated, 3 deactivated
  uint32_t Address;          // the value stored as the last four bytes of the WAN local address
};
static_assert(offsetof(NDIS_WWAN_CONTEXT_STATE, Address) == 12);

#pragma pack(pop)

// Task-offload structure offsets (the structure the protocols see in status 40020006/7 and at
// attach): header revision at byte 1, sizes of revisions 1..3.
inline constexpr uint32_t kOffloadSizeRev1 = 112;
inline constexpr uint32_t kOffloadSizeMax = 156;

}  // namespace qs::ostdrv

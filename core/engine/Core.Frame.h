#pragma once
// Parsing of captured Ethernet frames into TFrameInfo, and the write-back of changed fields with
// fresh checksums.
//
// Layers: Ethernet II with at most one 802.1Q tag; the IPv4 and IPv6 fixed headers (IPv6
// extension headers are not followed); TCP and UDP ports. Anything else stays unparsed and the
// flags in Parsed tell how far the parser got.
//
// Bounds: a header is read only when it lies wholly within the frame's valid length, so no byte
// at or past Length is ever read (the hardware addresses excepted, which come from the first 12
// bytes of the frame space as they stand). When fpPorts is set, PayloadOffset <= Length.
//
// Neither function allocates or throws: a malformed frame is a parse result.

#include <cstdint>
#include <span>
#include <type_traits>

#include "common/IPUtil.h"

namespace qs {

// Bits of TFrameInfo::Parsed.
enum TFrameParsed : uint8_t {
  fpIP = 0x01,     // an IPv4 or IPv6 header was read
  fpPorts = 0x02,  // TCP or UDP ports were read
};

// Raw 16-bit words as they lie in memory on this (little-endian) machine.
inline constexpr uint16_t kEtherTypeIPv4 = 0x0008;  // 0800 on the wire
inline constexpr uint16_t kEtherTypeIPv6 = 0xDD86;  // 86DD on the wire
inline constexpr uint16_t kEtherTypeVLAN = 0x0081;  // 8100 on the wire

inline constexpr uint8_t kProtocolTCP = 6;
inline constexpr uint8_t kProtocolUDP = 17;

// Frame space of a frame buffer.
inline constexpr uint32_t kMaxFrameSize = 1514;

// Bits of TFrameInspection::Flags.
enum TFrameInspected : uint8_t {
  fiAsked = 0x01,    // the inspection engine has answered for this frame
  fiCounted = 0x02,  // this frame was counted on its flow (and passed to nDPI while unknown)
  fiCopy = 0x04,     // another copy of this frame was counted already: look the flow up only
  fiSettled = 0x08,  // the flow's answer is final: it is known, or no longer inspected
};

// What the inspection engine said about the frame's flow, kept so that the tests of several rules
// (and the wide throttle) inspect a frame once. Identifiers are the nDPI release's, 0 = unknown.
struct TFrameInspection {
  uint16_t App;
  uint16_t Master;
  uint8_t Flags;  // TFrameInspected bits
};

// The inspection test of a rule for a frame.
enum class TDPIAnswer : uint8_t {
  daMatch,    // the frame's flow belongs to a group of the rule's mask
  daNoMatch,  // it does not, and never will (it is known, or no longer inspected)
  daNotYet,   // not known yet: a later packet may change the answer
};

// The parsed form of one frame. A value record: it never owns memory nor points into the frame.
struct TFrameInfo {
  uint8_t Parsed;         // TFrameParsed bits
  uint32_t AdapterID;     // filled by the per-frame routine, 0 from the parser
  uint32_t DeviceFlags;   // 1 = on its way to the network, 2 = on its way to the local stack
  THWAddr SrcHWAddr;      // frame bytes 6 to 11
  THWAddr DstHWAddr;      // frame bytes 0 to 5
  uint16_t EtherType;     // network order (kEtherTypeIPv4, kEtherTypeIPv6 ...)
  uint16_t VlanID;        // 12-bit 802.1Q identifier, 0 without a tag
  uint8_t Protocol;       // IPv4 protocol or IPv6 next header
  TIPAddr SrcIPAddr;
  TIPAddr DstIPAddr;
  uint16_t SrcPort;       // host order
  uint16_t DstPort;       // host order
  uint8_t TCPFlags;       // byte 13 of the TCP header, 0 for UDP
  uint8_t DiffServ;       // byte 1 of the IP header
  uint8_t HopLimit;       // IPv4 TTL or IPv6 hop limit
  uint16_t PayloadOffset; // first TCP/UDP payload byte from the frame start, 0 without ports
  // Zero from the parser; filled by the first inspection test of the frame (Core.DPI.h), which
  // takes the record as const: the memo of an answer, not a field of the frame.
  mutable TFrameInspection Inspection;

  bool HasIP() const noexcept { return (Parsed & fpIP) != 0; }
  bool HasPorts() const noexcept { return (Parsed & fpPorts) != 0; }
};
static_assert(std::is_trivially_copyable_v<TFrameInfo>);

// Frame is the frame space of the buffer; Length the number of valid bytes in it (clamped to the
// space). Info is zeroed first, then filled as far as the frame allows.
void ParseFrame(std::span<const uint8_t> Frame, uint32_t Length, uint32_t DeviceFlags, TFrameInfo& Info) noexcept;

// Writes the hardware addresses, EtherType and, as far as Info.Parsed says, the IP fields and
// ports back into the frame, and recomputes the IPv4 header checksum and the TCP or UDP checksum.
// The 802.1Q tag is left as it is. A layer is rewritten only when its headers, and for the
// checksums the lengths the IP header gives, lie within Length. Returns false when a layer that
// Info says was parsed could not be written (the frame then keeps that layer as it was).
// Info.DeviceFlags is for the caller to store in the buffer.
bool WriteFrame(std::span<uint8_t> Frame, uint32_t Length, const TFrameInfo& Info) noexcept;
// True when WriteFrame would write every layer Info asks for: the IPv4 header length is at least
// 20 bytes, and the headers and the transport data that the IP header states lie within Length.
// Rewriting code asks first, so a frame that does not fit is left wholly as it is.
bool CanWriteFrame(std::span<const uint8_t> Frame, uint32_t Length, const TFrameInfo& Info) noexcept;

// The word at frame bytes 12 and 13 is 8100; false for a frame shorter than 14 bytes.
bool IsVLANTagged(std::span<const uint8_t> Frame) noexcept;
// The word at frame bytes 14 and 15, host order, masked with 0FFF; 0 for a frame shorter than 16.
uint16_t GetVLANId(std::span<const uint8_t> Frame) noexcept;

// RFC 1071 one's-complement checksum of Data, started from InitialSum. The result is in memory
// order and is stored as it is.
uint16_t InternetChecksum(const void* Data, size_t Length, uint32_t InitialSum) noexcept;
// Sum of the TCP/UDP pseudo-header (12 bytes for IPv4, 40 for IPv6); 0 for mixed kinds.
uint32_t PseudoHeaderSum(const TIPAddr& Src, const TIPAddr& Dst, uint8_t Protocol, uint32_t TransportLength) noexcept;

}  // namespace qs

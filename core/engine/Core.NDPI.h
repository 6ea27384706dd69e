#pragma once
// The nDPI release the core is built with (4.2), behind the few calls the inspection engine
// makes: a detection module, the protocols it is asked to detect, flow states of the size the
// release needs, one call per inspected packet, and protocol names. Core.NDPI.cpp is the only
// file that includes nDPI's headers; a later release changes that file alone.
//
// It also holds that release's translation of the application-group table. The groups
// (Common.Rule.h) number protocols as nDPI 2.0 did, and so do the DPI-off set of the settings and
// what consoles and stored databases carry. nDPI renumbered and renamed protocols since; the
// translation takes each 2.0 name the groups use to the identifiers this release gives it: the
// same name, a new name (or two), or nothing, because the release no longer has the protocol.
//
// Thread safety: a TNDPIModule is not safe for concurrent use (nDPI keeps the packet being
// dissected in the module): the caller serialises Process and SetDetection. The translation is
// constant.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct ndpi_detection_module_struct;

namespace qs {

// An upper bound of this release's protocol identifiers (282 built-in ones in 4.2).
inline constexpr size_t kNDPIMaxProtocols = 512;
using TNDPIProtocolSet = std::bitset<kNDPIMaxProtocols>;

// What nDPI names a flow: its application protocol (Google) and the protocol that carries it
// (TLS), each 0 while unknown. A protocol found alone is the application (SSH, master 0).
struct TNDPIProtocol {
  uint16_t App = 0;
  uint16_t Master = 0;
  bool Known() const noexcept { return App != 0 || Master != 0; }
  friend bool operator==(const TNDPIProtocol&, const TNDPIProtocol&) = default;
};

// The protocols through which nDPI names services by their host names (HTTP, TLS, QUIC).
TNDPIProtocolSet NDPICarriers();
// HTTP.
uint16_t NDPIFallbackProtocol();

class TNDPIModule {
 public:
  // A module that detects exactly the protocols of Protocols (this release's identifiers). nDPI
  // fixes the set when the module is initialised (a set changed later keeps detecting what it
  // left), so another set needs another module. Takes some tens of milliseconds. Raises
  // EHardException when nDPI cannot be initialised.
  explicit TNDPIModule(const TNDPIProtocolSet& Protocols);
  ~TNDPIModule();
  TNDPIModule(const TNDPIModule&) = delete;
  TNDPIModule& operator=(const TNDPIModule&) = delete;

  // Bytes and alignment of one flow state.
  static size_t FlowSize() noexcept;
  static constexpr size_t kFlowAlign = 16;
  // Flow is FlowSize() bytes, zeroed for a new flow. Release frees what nDPI hung on the flow
  // (reassembly buffers) and zeroes it again for the next one.
  static void ReleaseFlow(void* Flow) noexcept;

  // One packet of the flow: Packet is its IP header and what follows, Length bytes, TimeMs a
  // millisecond clock. The protocol as nDPI knows it after the packet.
  TNDPIProtocol Process(void* Flow, const uint8_t* Packet, uint16_t Length, uint64_t TimeMs) noexcept;

  // What nDPI makes of a flow it has seen all it will see of: what the packets so far suggest
  // and, with Guess, what the ports suggest (as nDPI's own reports do at a flow's end).
  TNDPIProtocol GiveUp(void* Flow, bool Guess) noexcept;

  // nDPI's name of a protocol ("TLS", "Google"; "Unknown" for 0), and the other way round.
  std::string ProtocolName(uint16_t ID) const;
  std::optional<uint16_t> ProtocolByName(const std::string& Name) const;
  // "TLS.Google", "SSH", "Unknown": the form of nDPI's own reports.
  std::string Describe(TNDPIProtocol Protocol) const;
  // Protocols the module knows (identifiers 0 up to this).
  size_t ProtocolCount() const noexcept;

 private:
  ::ndpi_detection_module_struct* FModule = nullptr;
};

// ---- the translation of the group table ---------------------------------------------------

enum class TNDPIFate : uint8_t {
  nfSame,     // this release has the protocol under its 2.0 name
  nfRenamed,  // under another name, or split into two protocols
  nfDropped,  // this release no longer has it
};

struct TNDPITranslation {
  const char* Name;  // the 2.0 name without NDPI_PROTOCOL_ (DPIProtocolName)
  TNDPIFate Fate;
  // This release's names and identifiers (0 and null where there are fewer than two).
  std::array<const char*, 2> NewNames;
  std::array<uint16_t, 2> IDs;
  const char* Why;  // renamed and dropped names: what became of the protocol
};

// Every 2.0 name the groups (and the fallback protocol, HTTP) use, once.
std::span<const TNDPITranslation> NDPITranslations();
// The entry of a 2.0 name; null when the table has none.
const TNDPITranslation* FindNDPITranslation(std::string_view Name);

}  // namespace qs

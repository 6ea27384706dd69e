#pragma once
// The rule model shared by the core and the console: a rule, its value objects, a rule's
// traffic stream, the live-usage record and the sample history, with their text forms.
//
// AsString forms are what the XML and the database columns carry; ToString forms are for
// display (console, log and mail texts). Rates are bytes per second.
//
// Thread safety: none of these classes locks; shared instances are guarded by their owners.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/Common.Remoting.h"
#include "common/Common.Types.h"

namespace qs {

// Ordinals travel in the XML; the order of the values is fixed.
enum class TRuleAddrType : uint8_t {
  atAny,
  atLocalHost,
  atSingleIPv4,
  atSingleIPv6,
  atRangeIPv4,
  atRangeIPv6,
  atSingleHW,
  atGroup,
  atDomainName,
};

enum class TRuleValidityType : uint8_t { vtAlways, vtBefore, vtAfter, vtMonthly };

enum class TRulePortType : uint8_t { ptAny, ptSpecific };

// rdIn: frames travelling to the local stack; rdOut: frames travelling to the network.
enum class TRuleDirection : uint8_t { rdAny, rdIn, rdOut };

enum class TRuleProtocol : uint8_t {
  rpAny,
  rpIPv4Based,
  rpIPv4TCP,
  rpIPv4UDP,
  rpIPv4TCPUDP,
  rpIPv4AHESP,
  rpIPv4ICMP,
  rpIPv4GRE,
  rpIPv6Based,
  rpIPv6TCP,
  rpIPv6UDP,
  rpIPv6TCPUDP,
  rpIPv6AHESP,
  rpIPv6ICMP,
  rpIPv6GRE,
  rpPPPPoE,
  rpARP,
};

enum class TRuleTracking : uint8_t { rtNone, rtSrcIPAddr, rtDstIPAddr, rtSrcHWAddr, rtDstHWAddr };

enum class TRuleRateType : uint8_t { rtValue, rtQuota };

enum class TRuleHWAddrMatchKind : uint8_t { mkNoHWAddr, mkEnabled };

enum class TRuleIPHeadMatchKind : uint8_t { mkNoIPHead, mkDiffServ, mkHopLimit, mkProtocol };

enum class TCommonRuleStreamAddrType : uint8_t { atIPAddr, atHWAddr };

// rpIPv4Based .. rpIPv4GRE.
constexpr bool IsIPv4Protocol(TRuleProtocol p) {
  return p >= TRuleProtocol::rpIPv4Based && p <= TRuleProtocol::rpIPv4GRE;
}
// rpIPv6Based .. rpIPv6GRE.
constexpr bool IsIPv6Protocol(TRuleProtocol p) {
  return p >= TRuleProtocol::rpIPv6Based && p <= TRuleProtocol::rpIPv6GRE;
}
constexpr bool IsIPProtocol(TRuleProtocol p) { return IsIPv4Protocol(p) || IsIPv6Protocol(p); }
// The protocols whose frames carry ports (TCP, UDP and either of them, both IP versions).
constexpr bool HasPorts(TRuleProtocol p) {
  switch (p) {
    case TRuleProtocol::rpIPv4TCP:
    case TRuleProtocol::rpIPv4UDP:
    case TRuleProtocol::rpIPv4TCPUDP:
    case TRuleProtocol::rpIPv6TCP:
    case TRuleProtocol::rpIPv6UDP:
    case TRuleProtocol::rpIPv6TCPUDP:
      return true;
    default:
      return false;
  }
}

// ---- DPI application groups -----------------------------------------------------------------

// One application group: its bit in a DPIMask, its display name and the DPI protocol identifiers
// it stands for. The identifiers follow the numbering of the nDPI 2.0 release; a build against
// another release translates them by name (DPIProtocolName).
struct TDPIGroup {
  uint32_t Mask;
  const char* Name;
  std::span<const uint8_t> Protocols;
};

inline constexpr size_t kDPIGroupCount = 12;

// The groups in display order (P2P, VoIP, IM, Web, Streaming, Gaming, Tunnel, Remote Control,
// Mail, File transfer, Net Management, Database); this is not the order of their mask bits.
std::span<const TDPIGroup, kDPIGroupCount> DPIGroups();

// The names of the groups whose bit is in Mask, in display order, joined by Separator.
std::string DPIGroupNames(uint32_t Mask, const std::string& Separator = "/");

// The identifier's name in the nDPI 2.0 numbering without the NDPI_PROTOCOL_ prefix
// ("FTP_CONTROL" for 1), or null for an identifier that release does not have.
const char* DPIProtocolName(uint32_t ID);

// ---- value objects --------------------------------------------------------------------------

// A filter part that can be reversed.
class TInvertible : public TRemotable {
 public:
  QS_REMOTABLE(TInvertible)
  bool Inverted = false;

  // "Not " when inverted, else empty.
  std::string InvertedPrefix() const { return Inverted ? "Not " : ""; }
};

// The port filter of a rule: any port, or an ascending list of distinct ports.
class TRulePort : public TInvertible {
 public:
  QS_REMOTABLE(TRulePort)
  using TPortList = std::vector<uint16_t>;

  TRulePortType GetPortType() const { return PortType; }
  // Writing the type, to any value, empties the port list.
  void SetPortType(TRulePortType Value);

  // Empty for ptAny; else runs of two or more consecutive ports as first-last, lone ports as
  // their number, joined by commas (20-25,80,443).
  std::string GetAsString() const;
  // Ignored for ptAny. Otherwise replaces the list by the ports of the text (80,20-22,21).
  // Raises ESoftException "%d is out of range" for a number outside 0..65535, ESoftException
  // "in ranges from must be less than to" for a reversed range and EConvertError for a piece
  // that is not a number; the ports read before the fault stay in the list.
  void SetAsString(const std::string& Text);

  // "Not " when inverted, then "Any" or the ports with ", " between pieces (20-22, 80).
  std::string ToString() const;

  // Bisection in the sorted list; the port type and Inverted are not consulted.
  bool Contains(uint16_t Port) const;
  const TPortList& Ports() const { return PortList; }

 private:
  void InsertRange(uint32_t From, uint32_t To);

  TRulePortType PortType = TRulePortType::ptAny;
  TPortList PortList;
};

// A rate pair in bytes per second (InValue received, OutValue sent) with three reserved values:
// 0 "Unlimited", -1 "Blocked", -2 "Suspended". The tests look at InValue only.
class TRuleRateValue : public TIOValuePair {
 public:
  QS_REMOTABLE(TRuleRateValue)
  using TIOValuePair::TIOValuePair;

  static constexpr int32_t kUnlimited = 0;
  static constexpr int32_t kBlocked = -1;
  static constexpr int32_t kSuspended = -2;

  // "Unlimited", "Blocked", "Suspended", else the pair form (512 or 512:128).
  std::string GetAsString() const override;
  // The three names in any letter case set both values; any other text is read as a pair of
  // positive numbers (ESoftException "Value(s) must be greater than zero" otherwise).
  void SetAsString(const std::string& Text) override;

  // The same in bits per second for numeric values (the console's rate fields). Writing divides
  // by 8; a positive rate below 8 bits per second becomes 1 byte per second rather than 0,
  // which would read as unlimited.
  std::string GetAsBitsString() const;
  void SetAsBitsString(const std::string& Text);

  bool IsUnlimited() const { return InValue == kUnlimited; }
  bool IsBlocked() const { return InValue == kBlocked; }
  bool IsSuspended() const { return InValue == kSuspended; }
  bool IsNumeric() const { return !IsUnlimited() && !IsBlocked() && !IsSuspended(); }

  void SetUnlimited() { InValue = OutValue = kUnlimited; }
  void SetBlocked() { InValue = OutValue = kBlocked; }
  void SetSuspended() { InValue = OutValue = kSuspended; }
};

// One connection penalty of a rule (time, size or connections); Reduction in percent.
class TRulePenalty : public TRemotable {
 public:
  QS_REMOTABLE(TRulePenalty)
  bool Enabled = false;
  uint32_t Threshold = 0;
  uint32_t Reduction = 0;
};

// Slows (or speeds) a whole stream for Duration seconds after one of its connections was
// recognised as belonging to a group of DPIMask; Reduction in percent.
class TWideThrottle : public TRemotable {
 public:
  QS_REMOTABLE(TWideThrottle)
  uint32_t DPIMask = 0;
  uint32_t Reduction = 0;
  uint32_t Duration = 0;

  bool IsEnabled() const { return DPIMask != 0; }
  // Empty when disabled, else "P2P/Streaming throttle to 50% for 60s".
  std::string ToString() const;
};

// An extra match of a rule: a kind (the first value means "no match") and a value.
template <typename Kind_, typename Value_>
class TRuleExtraMatch : public TRemotable {
 public:
  using TKind = Kind_;
  using TValue = Value_;

  TKind Kind{};
  TValue Value{};

  virtual bool Matches(const TValue& Other) const { return Other == Value; }
};

// One byte of the IP header (DSCP, TTL or hop limit, protocol or next header) by Kind.
class TRuleIPHeadMatch : public TRuleExtraMatch<TRuleIPHeadMatchKind, uint8_t> {
 public:
  QS_REMOTABLE(TRuleIPHeadMatch)
  // "ToS/DSCP = 46", "TTL/HopLimit = 64", "Proto/NextHeader = 17", empty for mkNoIPHead.
  std::string ToString() const;
};

// 30 one-second samples of a rate in bytes per second, oldest first.
class TCommonRealTimeSamples : public TRemotable {
 public:
  QS_REMOTABLE(TCommonRealTimeSamples)
  static constexpr size_t kCount = 30;
  using TSamples = std::array<uint64_t, kCount>;

  TSamples Samples{};

  // The samples as a comma text without the leading run of zeros (empty when all are zero).
  std::string GetAsString() const;
  // Zeroes all samples, then stores the values of the comma text right-aligned (the last value
  // in the last slot); values beyond 30 from the end are dropped. EConvertError for a value that
  // is not a number (the samples stored so far stay).
  void SetAsString(const std::string& Text);

  virtual void Clear() { Samples.fill(0); }
  // The mean of the 30 samples (integer division), shown as the current rate.
  uint64_t Average() const;
};

}  // namespace qs

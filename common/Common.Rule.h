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
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/Common.DNS.h"
#include "common/Common.Lists.h"
#include "common/Common.Remoting.h"
#include "common/Common.Types.h"
#include "common/IPUtil.h"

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
template <>
inline constexpr int kEnumValueCount<TRuleAddrType> = 9;

enum class TRuleValidityType : uint8_t { vtAlways, vtBefore, vtAfter, vtMonthly };
template <>
inline constexpr int kEnumValueCount<TRuleValidityType> = 4;

enum class TRulePortType : uint8_t { ptAny, ptSpecific };
template <>
inline constexpr int kEnumValueCount<TRulePortType> = 2;

// rdIn: frames travelling to the local stack; rdOut: frames travelling to the network.
enum class TRuleDirection : uint8_t { rdAny, rdIn, rdOut };
template <>
inline constexpr int kEnumValueCount<TRuleDirection> = 3;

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
template <>
inline constexpr int kEnumValueCount<TRuleProtocol> = 17;

enum class TRuleTracking : uint8_t { rtNone, rtSrcIPAddr, rtDstIPAddr, rtSrcHWAddr, rtDstHWAddr };
template <>
inline constexpr int kEnumValueCount<TRuleTracking> = 5;

enum class TRuleRateType : uint8_t { rtValue, rtQuota };
template <>
inline constexpr int kEnumValueCount<TRuleRateType> = 2;

enum class TRuleHWAddrMatchKind : uint8_t { mkNoHWAddr, mkEnabled };
template <>
inline constexpr int kEnumValueCount<TRuleHWAddrMatchKind> = 2;

enum class TRuleIPHeadMatchKind : uint8_t { mkNoIPHead, mkDiffServ, mkHopLimit, mkProtocol };
template <>
inline constexpr int kEnumValueCount<TRuleIPHeadMatchKind> = 4;

enum class TCommonRuleStreamAddrType : uint8_t { atIPAddr, atHWAddr };
template <>
inline constexpr int kEnumValueCount<TCommonRuleStreamAddrType> = 2;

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
//
// Records with typed accessors raise EAssertionFailed "Assertion failure (Common\Common.Rule,
// line N)" when an accessor does not fit the record's type: a programming error, never the
// answer to outside input.

// A filter part that can be reversed.
class TInvertible : public TRemotable {
 public:
  QS_REMOTABLE(TInvertible)
  bool Inverted = false;

  // "Not " when inverted, else empty.
  std::string InvertedPrefix() const { return Inverted ? "Not " : ""; }
};

// Gives the display name of an address group (console only; see TRuleAddr::ToString).
using TGetGroupNameEvent = std::function<std::string(uint32_t GroupID)>;

// The source or destination filter of a rule. Set AddrType first, then the address: the
// AsString write reads the text in the form of the current type.
class TRuleAddr : public TInvertible {
 public:
  QS_REMOTABLE(TRuleAddr)

  TRuleAddrType AddrType = TRuleAddrType::atAny;

  // By AddrType: empty (atAny, atLocalHost), the address (10.0.0.1), first and last address
  // joined by a comma (10.0.0.1,10.0.0.99), twelve hex digits (001A2B3C4D5E), the decimal group
  // ID, or the domain name (its labels folded to lower case when it is set, since names compare
  // without regard to case).
  std::string GetAsString() const;
  // Zeroes Addr1, Addr2 and HWAddr, then reads the text by AddrType. An IP text with neither
  // ":" nor "." and a group ID that is not a number raise EConvertError; a range text that is
  // not exactly two comma-separated parts leaves the zero range, without an error.
  void SetAsString(const std::string& Text);

  // "Not " when inverted, then "Any", "local host", the address, "first - last", the hardware
  // address with ":" separators, the group's name (OnGetGroupName, else "Group") or the domain.
  std::string ToString() const;

  // Typed accessors. The single address: atSingleIPv4 with an IPv4 value or atSingleIPv6 with
  // an IPv6 value; the range ends: atRangeIPv4/atRangeIPv6 with values of that version; the
  // hardware address: atSingleHW; the group: atGroup; the domain: atDomainName.
  const TIPAddr& GetSingleAddr() const;
  void SetSingleAddr(const TIPAddr& Addr);
  const TIPAddr& GetRangeFirst() const;
  const TIPAddr& GetRangeLast() const;
  void SetRange(const TIPAddr& First, const TIPAddr& Last);
  const THWAddr& GetHWAddr() const;
  void SetHWAddr(const THWAddr& Addr);
  uint32_t GetGroupID() const;
  void SetGroupID(uint32_t ID);
  const TDomainName& GetDomainName() const;
  void SetDomainName(const TDomainName& Name);

  // The address data. The packet engine reads these directly once it has tested AddrType;
  // writers use the accessors or AsString.
  TIPAddr Addr1;  // the single address, or the first address of a range
  TIPAddr Addr2;  // the last address of a range
  THWAddr HWAddr;
  uint32_t GroupID = 0;
  TDomainName DomainName;

  TGetGroupNameEvent OnGetGroupName;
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

// The rule's hardware address must be the frame's source or destination address.
// Published: Kind; Value as twelve hexadecimal digits without separators.
class TRuleHWAddrMatch : public TRuleExtraMatch<TRuleHWAddrMatchKind, THWAddr> {
 public:
  QS_REMOTABLE(TRuleHWAddrMatch)
  std::string GetValueText() const;
  // StrToHWAddr: a malformed text leaves the bytes read before the fault.
  void SetValueText(const std::string& Text);
  // "MAC = 001A2B3C4D5E" when enabled, else empty.
  std::string ToString() const;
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

// ---- streams and live usage -----------------------------------------------------------------

// One stream of a rule: the traffic of one tracked address, or of the whole rule when it tracks
// nothing (then the IPv4 address 0.0.0.0). Keyed in its rule's stream list by the hash of the
// address record (20 bytes of TIPAddr or 6 of THWAddr).
class TCommonRuleStreamItem : public TIdentifiedItem, public IHashable {
 public:
  QS_REMOTABLE(TCommonRuleStreamItem)

  // An IP stream of 0.0.0.0; SinceDate is today.
  TCommonRuleStreamItem();
  explicit TCommonRuleStreamItem(const TIPAddr& Addr);
  explicit TCommonRuleStreamItem(const THWAddr& Addr);

  TCommonRuleStreamAddrType AddrType = TCommonRuleStreamAddrType::atIPAddr;

  // IPAddrToStr of IPAddr for atIPAddr, twelve hex digits of HWAddr for atHWAddr.
  std::string GetAddrData() const;
  // Zeroes both addresses, then reads the text by AddrType (EConvertError for an IP text with
  // neither ":" nor ".").
  void SetAddrData(const std::string& Text);

  uint64_t RecvBytes = 0;  // since SinceDate
  uint64_t SendBytes = 0;
  TRuleRateValue RateValue;  // the rate currently in force for the stream
  TDateTime SinceDate = 0;   // date only
  TDateTime LastActive = 0;  // date of the last traffic
  TCommonRealTimeSamples RecvSamples;
  TCommonRealTimeSamples SendSamples;
  uint32_t QuotaUsage = 0;  // percent of the quota used in the current period

  TIPAddr IPAddr;
  THWAddr HWAddr;

  // Clears both sample sets, zeroes the byte counters and sets SinceDate to today.
  virtual void Reset();

  uint64_t TotalBytes() const { return RecvBytes + SendBytes; }
  // "---" for the whole-rule stream (an IP stream of the empty address), else AddrData.
  std::string ToString() const;

  uint32_t GetHashKey() const override;
};

// One line of the live-usage answer: a stream's ID, its open connections and its samples.
class TCommonLiveUsageItem : public TIdentifiedItem {
 public:
  QS_REMOTABLE(TCommonLiveUsageItem)
  uint32_t ConnCount = 0;
  TCommonRealTimeSamples RecvSamples;
  TCommonRealTimeSamples SendSamples;
};

// The live-usage answer's list.
template <typename T>
class TCommonLiveUsageList : public TRemotableList<T> {
  static_assert(std::is_base_of_v<TCommonLiveUsageItem, T>);
};

// ---- the rule -------------------------------------------------------------------------------

// A rule: which frames it covers and what happens to them. The rule owns its value objects.
class TCommonRuleItem : public TManagedItem {
 public:
  QS_REMOTABLE(TCommonRuleItem)

  // ValidityDate is today at 00:00; everything else as declared.
  TCommonRuleItem();

  bool Enabled = false;
  bool Scheduled = false;  // ScheduleID is in force
  bool Mapped = false;     // MappingID and MappingPort are in force
  TRuleDirection Direction = TRuleDirection::rdAny;
  TRuleProtocol Protocol = TRuleProtocol::rpAny;
  TRuleRateType RateType = TRuleRateType::rtValue;
  bool Combined = false;  // both directions share one bucket
  uint32_t AdapterID = 0;
  TRuleAddr SrcAddr;
  TRuleAddr DstAddr;
  TRulePort SrcPort;
  TRulePort DstPort;
  uint32_t QuotaID = 0;
  uint32_t ScheduleID = 0;
  uint32_t MappingID = 0;
  TRulePort MappingPort;
  TRuleRateValue RateValue;  // Unlimited
  TRuleTracking Tracking = TRuleTracking::rtNone;
  TRuleHWAddrMatch HWAddrMatch;
  TRuleIPHeadMatch IPHeadMatch;
  uint32_t DPIMask = 0;  // 0: no DPI condition
  TRulePenalty TimePenalty;
  TRulePenalty SizePenalty;
  TRulePenalty ConnPenalty;
  TWideThrottle WideThrottle;
  bool FloodPenalty = false;
  std::string UserPassword;  // opens the rule's web-info page
  std::string UserEmail;
  TRemotableIdentifierList Notifications;
  TRuleValidityType ValidityType = TRuleValidityType::vtAlways;
  TDateTime ValidityDate = 0;
};

}  // namespace qs

#include "common/Common.Rule.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "common/Common.DateUtil.h"
#include "common/Common.Exceptions.h"

namespace qs {

// ---- DPI application groups -----------------------------------------------------------------

namespace {

// Protocol identifiers in the nDPI 2.0 numbering (see DPIProtocolName for their names).
constexpr uint8_t kP2pProtocols[] = {24, 25, 30, 31, 33, 34, 35, 36, 37, 62, 63, 98, 99};
constexpr uint8_t kVoipProtocols[] = {78, 94, 95, 100, 101, 125, 144, 158, 162, 189, 194};
constexpr uint8_t kImProtocols[] = {48, 65, 67, 68, 69, 70, 93, 118, 142, 193, 199};
constexpr uint8_t kWebProtocols[] = {
    68, 70, 119, 120, 121, 123, 125, 126, 144, 176, 178, 179, 180, 211, 219, 220, 221, 224};
constexpr uint8_t kStreamingProtocols[] = {
    32, 39, 40, 41, 42, 43, 44, 45, 46, 49, 50, 52, 53, 54, 55, 56, 57, 58, 59, 61, 87, 124, 133,
    134, 145, 156, 157, 165, 174, 198};
constexpr uint8_t kGamingProtocols[] = {
    47, 71, 72, 74, 75, 76, 104, 105, 106, 107, 108, 109, 113, 116, 117, 213};
constexpr uint8_t kTunnelProtocols[] = {66, 79, 80, 86, 91, 115, 159, 161, 163, 214};
constexpr uint8_t kRemoteControlProtocols[] = {15, 77, 88, 89, 90, 92, 148};
constexpr uint8_t kMailProtocols[] = {2, 3, 4, 23, 29, 51, 122};
constexpr uint8_t kFileTransferProtocols[] = {1, 11, 16, 22, 60, 96, 97, 121, 166, 175};
constexpr uint8_t kNetManagementProtocols[] = {
    5, 6, 8, 9, 10, 12, 13, 14, 17, 18, 27, 28, 38, 73, 81, 82, 83, 84, 85, 102, 103, 111, 112,
    128, 129, 146, 153, 171, 222, 225};
constexpr uint8_t kDatabaseProtocols[] = {19, 20, 21, 114, 167};

constexpr TDPIGroup kDPIGroups[kDPIGroupCount] = {
    {0x1, "P2P", kP2pProtocols},
    {0x2, "VoIP", kVoipProtocols},
    {0x4, "IM", kImProtocols},
    {0x10, "Web", kWebProtocols},
    {0x20, "Streaming", kStreamingProtocols},
    {0x40, "Gaming", kGamingProtocols},
    {0x100, "Tunnel", kTunnelProtocols},
    {0x400, "Remote Control", kRemoteControlProtocols},
    {0x8, "Mail", kMailProtocols},
    {0x80, "File transfer", kFileTransferProtocols},
    {0x200, "Net Management", kNetManagementProtocols},
    {0x800, "Database", kDatabaseProtocols},
};

// Identifier names of the numbering above (NDPI_PROTOCOL_<name>), indexed by identifier.
constexpr const char* kDPIProtocolNames[] = {
    "UNKNOWN", "FTP_CONTROL", "MAIL_POP", "MAIL_SMTP", "MAIL_IMAP", "DNS", "IPP", "HTTP", "MDNS",
    "NTP", "NETBIOS", "NFS", "SSDP", "BGP", "SNMP", "XDMCP", "SMB", "SYSLOG", "DHCP", "POSTGRES",
    "MYSQL", "HOTMAIL", "DIRECT_DOWNLOAD_LINK", "MAIL_POPS", "APPLEJUICE", "DIRECTCONNECT",
    "SOCRATES", "COAP", "VMWARE", "MAIL_SMTPS", "FILETOPIA", "UBNTAC2", "KONTIKI", "OPENFT",
    "FASTTRACK", "GNUTELLA", "EDONKEY", "BITTORRENT", "EPP", "NDPI_CONTENT_AVI",
    "NDPI_CONTENT_FLASH", "NDPI_CONTENT_OGG", "NDPI_CONTENT_MPEG", "NDPI_CONTENT_QUICKTIME",
    "NDPI_CONTENT_REALMEDIA", "NDPI_CONTENT_WINDOWSMEDIA", "NDPI_CONTENT_MMS", "XBOX", "QQ", "MOVE",
    "RTSP", "MAIL_IMAPS", "ICECAST", "PPLIVE", "PPSTREAM", "ZATTOO", "SHOUTCAST", "SOPCAST",
    "TVANTS", "TVUPLAYER", "HTTP_DOWNLOAD", "QQLIVE", "THUNDER", "SOULSEEK", "SSL_NO_CERT", "IRC",
    "AYIYA", "UNENCRYPTED_JABBER", "MSN", "OSCAR", "YAHOO", "BATTLEFIELD", "QUAKE", "IP_VRRP",
    "STEAM", "HALFLIFE2", "WORLDOFWARCRAFT", "TELNET", "STUN", "IP_IPSEC", "IP_GRE", "IP_ICMP",
    "IP_IGMP", "IP_EGP", "IP_SCTP", "IP_OSPF", "IP_IP_IN_IP", "RTP", "RDP", "VNC", "PCANYWHERE",
    "SSL", "SSH", "USENET", "MGCP", "IAX", "TFTP", "AFP", "STEALTHNET", "AIMINI", "SIP", "TRUPHONE",
    "IP_ICMPV6", "DHCPV6", "ARMAGETRON", "CROSSFIRE", "DOFUS", "FIESTA", "FLORENSIA", "GUILDWARS",
    "HTTP_APPLICATION_ACTIVESYNC", "KERBEROS", "LDAP", "MAPLESTORY", "MSSQL_TDS", "PPTP",
    "WARCRAFT3", "WORLD_OF_KUNG_FU", "SLACK", "FACEBOOK", "TWITTER", "DROPBOX", "GMAIL",
    "GOOGLE_MAPS", "YOUTUBE", "SKYPE", "GOOGLE", "DCERPC", "NETFLOW", "SFLOW", "HTTP_CONNECT",
    "HTTP_PROXY", "CITRIX", "NETFLIX", "LASTFM", "WAZE", "SKYFILE_PREPAID", "SKYFILE_RUDICS",
    "SKYFILE_POSTPAID", "CITRIX_ONLINE", "APPLE", "WEBEX", "WHATSAPP", "APPLE_ICLOUD", "VIBER",
    "APPLE_ITUNES", "RADIUS", "WINDOWS_UPDATE", "TEAMVIEWER", "TUENTI", "LOTUS_NOTES", "SAP", "GTP",
    "UPNP", "LLMNR", "REMOTE_SCAN", "SPOTIFY", "NDPI_CONTENT_WEBM", "H323", "OPENVPN", "NOE",
    "CISCOVPN", "TEAMSPEAK", "TOR", "SKINNY", "RTCP", "RSYNC", "ORACLE", "CORBA", "UBUNTUONE",
    "WHOIS_DAS", "COLLECTD", "SOCKS", "MS_LYNC", "RTMP", "FTP_DATA", "WIKIPEDIA", "ZMQ", "AMAZON",
    "EBAY", "CNN", "MEGACO", "REDIS", "PANDO", "VHUA", "TELEGRAM", "VEVO", "PANDORA", "QUIC",
    "WHATSAPP_VOICE", "EAQ", "OOKLA", "AMQP", "KAKAOTALK", "KAKAOTALK_VOICE", "TWITCH", "QUICKPLAY",
    "WECHAT", "MPEGTS", "SNAPCHAT", "SINA", "HANGOUT", "IFLIX", "GITHUB", "BJNP", "1KXUN", "IQIYI",
    "SMPP", "DNSCRYPT", "FREE_209", "DEEZER", "INSTAGRAM", "MICROSOFT", "STARCRAFT", "TEREDO",
    "HOTSPOT_SHIELD", "HEP", "FREE_217", "OCS", "OFFICE_365", "CLOUDFLARE", "MS_ONE_DRIVE", "MQTT",
    "RX", "FREE_224", "OPENDNS", "GIT", "DRDA",
};

}  // namespace

std::span<const TDPIGroup, kDPIGroupCount> DPIGroups() { return kDPIGroups; }

std::string DPIGroupNames(uint32_t Mask, const std::string& Separator) {
  std::string out;
  for (const TDPIGroup& g : kDPIGroups) {
    if ((Mask & g.Mask) == 0) continue;
    if (!out.empty()) out += Separator;
    out += g.Name;
  }
  return out;
}

const char* DPIProtocolName(uint32_t ID) {
  return ID < std::size(kDPIProtocolNames) ? kDPIProtocolNames[ID] : nullptr;
}

// ---- TInvertible ----------------------------------------------------------------------------

const TPropTable& TInvertible::ClassProps() {
  static const TPropTable t =
      TPropTableBuilder<TInvertible>(TRemotable::ClassProps()).Field("Inverted", &TInvertible::Inverted).Build();
  return t;
}

// ---- TRuleAddr ------------------------------------------------------------------------------

namespace {

[[noreturn]] void RuleAssertion(int line) {
  throw EAssertionFailed(Format("Assertion failure (Common\\Common.Rule, line %d)", line));
}

#define QS_RULE_ASSERT(cond) \
  do {                       \
    if (!(cond)) RuleAssertion(__LINE__); \
  } while (0)

bool IsSingle(TRuleAddrType t) { return t == TRuleAddrType::atSingleIPv4 || t == TRuleAddrType::atSingleIPv6; }
bool IsRange(TRuleAddrType t) { return t == TRuleAddrType::atRangeIPv4 || t == TRuleAddrType::atRangeIPv6; }

// A group ID: a decimal in 0..4294967295, else the standard integer conversion error.
uint32_t ReadGroupID(const std::string& text) {
  const int64_t v = StrToInt64(text);
  if (v < 0 || v > int64_t{UINT32_MAX}) throw EConvertError(Format("'%s' is not a valid integer value", text.c_str()));
  return static_cast<uint32_t>(v);
}

// The IP version that a single or range type holds.
TAddrType VersionOf(TRuleAddrType t) {
  return t == TRuleAddrType::atSingleIPv6 || t == TRuleAddrType::atRangeIPv6 ? atIPv6 : atIPv4;
}

}  // namespace

const TPropTable& TRuleAddr::ClassProps() {
  static const TPropTable t = TPropTableBuilder<TRuleAddr>(TInvertible::ClassProps())
                                  .Field("AddrType", &TRuleAddr::AddrType)
                                  .Access("AsString", &TRuleAddr::GetAsString, &TRuleAddr::SetAsString)
                                  .Build();
  return t;
}

std::string TRuleAddr::GetAsString() const {
  switch (AddrType) {
    case TRuleAddrType::atAny:
    case TRuleAddrType::atLocalHost: return {};
    case TRuleAddrType::atSingleIPv4:
    case TRuleAddrType::atSingleIPv6: return IPAddrToStr(Addr1);
    case TRuleAddrType::atRangeIPv4:
    case TRuleAddrType::atRangeIPv6: {
      const std::string ends[] = {IPAddrToStr(Addr1), IPAddrToStr(Addr2)};
      return TDelimiter::JoinText(ends);
    }
    case TRuleAddrType::atSingleHW: return HWAddrToStr(HWAddr);
    case TRuleAddrType::atGroup: return std::to_string(GroupID);
    case TRuleAddrType::atDomainName: return DomainName.Text();
  }
  return {};
}

void TRuleAddr::SetAsString(const std::string& Text) {
  Addr1.Clear();
  Addr2.Clear();
  HWAddr = ZeroHWAddr;
  switch (AddrType) {
    case TRuleAddrType::atAny:
    case TRuleAddrType::atLocalHost: break;
    case TRuleAddrType::atSingleIPv4:
    case TRuleAddrType::atSingleIPv6: Addr1 = TIPAddr(Text); break;
    case TRuleAddrType::atRangeIPv4:
    case TRuleAddrType::atRangeIPv6: {
      const std::vector<std::string> ends = TDelimiter::SplitText(Text);
      if (ends.size() == 2) {
        Addr1 = TIPAddr(ends[0]);
        Addr2 = TIPAddr(ends[1]);
      }
      break;
    }
    case TRuleAddrType::atSingleHW: StrToHWAddr(Text, HWAddr); break;
    case TRuleAddrType::atGroup: GroupID = ReadGroupID(Text); break;
    case TRuleAddrType::atDomainName:
      DomainName.SetText(Text);
      DomainName.FoldCase();
      break;
  }
}

std::string TRuleAddr::ToString() const {
  std::string text;
  switch (AddrType) {
    case TRuleAddrType::atAny: text = "Any"; break;
    case TRuleAddrType::atLocalHost: text = "local host"; break;
    case TRuleAddrType::atRangeIPv4:
    case TRuleAddrType::atRangeIPv6: text = IPAddrToStr(Addr1) + " - " + IPAddrToStr(Addr2); break;
    case TRuleAddrType::atSingleHW: text = HWAddrToStr(HWAddr, ':'); break;
    case TRuleAddrType::atGroup: text = OnGetGroupName ? OnGetGroupName(GroupID) : "Group"; break;
    case TRuleAddrType::atDomainName: text = DomainName.Text(); break;
    default: text = GetAsString(); break;
  }
  return InvertedPrefix() + text;
}

const TIPAddr& TRuleAddr::GetSingleAddr() const {
  QS_RULE_ASSERT(IsSingle(AddrType) && Addr1.Ver == VersionOf(AddrType));
  return Addr1;
}

void TRuleAddr::SetSingleAddr(const TIPAddr& Addr) {
  QS_RULE_ASSERT(IsSingle(AddrType) && Addr.Ver == VersionOf(AddrType));
  Addr1 = Addr;
}

const TIPAddr& TRuleAddr::GetRangeFirst() const {
  QS_RULE_ASSERT(IsRange(AddrType) && Addr1.Ver == VersionOf(AddrType));
  return Addr1;
}

const TIPAddr& TRuleAddr::GetRangeLast() const {
  QS_RULE_ASSERT(IsRange(AddrType) && Addr2.Ver == VersionOf(AddrType));
  return Addr2;
}

void TRuleAddr::SetRange(const TIPAddr& First, const TIPAddr& Last) {
  QS_RULE_ASSERT(IsRange(AddrType) && First.Ver == VersionOf(AddrType) && Last.Ver == VersionOf(AddrType));
  Addr1 = First;
  Addr2 = Last;
}

const THWAddr& TRuleAddr::GetHWAddr() const {
  QS_RULE_ASSERT(AddrType == TRuleAddrType::atSingleHW);
  return HWAddr;
}

void TRuleAddr::SetHWAddr(const THWAddr& Addr) {
  QS_RULE_ASSERT(AddrType == TRuleAddrType::atSingleHW);
  HWAddr = Addr;
}

uint32_t TRuleAddr::GetGroupID() const {
  QS_RULE_ASSERT(AddrType == TRuleAddrType::atGroup);
  return GroupID;
}

void TRuleAddr::SetGroupID(uint32_t ID) {
  QS_RULE_ASSERT(AddrType == TRuleAddrType::atGroup);
  GroupID = ID;
}

const TDomainName& TRuleAddr::GetDomainName() const {
  QS_RULE_ASSERT(AddrType == TRuleAddrType::atDomainName);
  return DomainName;
}

void TRuleAddr::SetDomainName(const TDomainName& Name) {
  QS_RULE_ASSERT(AddrType == TRuleAddrType::atDomainName);
  DomainName = Name;
  DomainName.FoldCase();
}

// ---- TRulePort ------------------------------------------------------------------------------

const TPropTable& TRulePort::ClassProps() {
  static const TPropTable t = TPropTableBuilder<TRulePort>(TInvertible::ClassProps())
                                  .Access("PortType", &TRulePort::GetPortType, &TRulePort::SetPortType)
                                  .Access("AsString", &TRulePort::GetAsString, &TRulePort::SetAsString)
                                  .Build();
  return t;
}

void TRulePort::SetPortType(TRulePortType Value) {
  PortType = Value;
  PortList.clear();
}

std::string TRulePort::GetAsString() const {
  if (PortType == TRulePortType::ptAny) return {};
  std::vector<std::string> pieces;
  for (size_t i = 0; i < PortList.size();) {
    size_t j = i;
    while (j + 1 < PortList.size() && PortList[j + 1] == PortList[j] + 1) ++j;
    if (j > i)
      pieces.push_back(std::to_string(PortList[i]) + "-" + std::to_string(PortList[j]));
    else
      pieces.push_back(std::to_string(PortList[i]));
    i = j + 1;
  }
  return TDelimiter::JoinText(pieces);
}

namespace {

uint32_t ReadPortNumber(const std::string& text) {
  const int32_t v = StrToInt(text);
  if (v < 0 || v > 65535) RaiseSoftFmt("%d is out of range", v);
  return static_cast<uint32_t>(v);
}

}  // namespace

// Every write starts from an empty list. The list used to be added to, a fresh set coming only
// from writing PortType first; that made DiffUpdate, which writes only the changed AsString,
// merge the edited ports into the old ones (80 edited to 81 became 80,81).
void TRulePort::SetAsString(const std::string& Text) {
  if (PortType == TRulePortType::ptAny) return;
  PortList.clear();
  for (const std::string& piece : TDelimiter::SplitText(Text)) {
    const size_t dash = piece.find('-');
    if (dash == std::string::npos) {
      const uint32_t port = ReadPortNumber(piece);
      InsertRange(port, port);
      continue;
    }
    const uint32_t from = ReadPortNumber(piece.substr(0, dash));
    const uint32_t to = ReadPortNumber(piece.substr(dash + 1));
    if (to < from) RaiseSoft("in ranges from must be less than to");
    InsertRange(from, to);
  }
}

void TRulePort::InsertRange(uint32_t From, uint32_t To) {
  const auto lo = std::lower_bound(PortList.begin(), PortList.end(), From);
  // Fast path for the common cases: appending, or a single port.
  if (lo == PortList.end() || *lo > To) {
    TPortList run;
    run.reserve(To - From + 1);
    for (uint32_t p = From; p <= To; ++p) run.push_back(static_cast<uint16_t>(p));
    PortList.insert(lo, run.begin(), run.end());
    return;
  }
  const size_t mid = PortList.size();
  for (uint32_t p = From; p <= To; ++p) PortList.push_back(static_cast<uint16_t>(p));
  std::inplace_merge(PortList.begin(), PortList.begin() + static_cast<ptrdiff_t>(mid), PortList.end());
  PortList.erase(std::unique(PortList.begin(), PortList.end()), PortList.end());
}

std::string TRulePort::ToString() const {
  if (PortType == TRulePortType::ptAny) return InvertedPrefix() + "Any";
  return InvertedPrefix() + TDelimiter::DisplayText(GetAsString());
}

bool TRulePort::Contains(uint16_t Port) const {
  return std::binary_search(PortList.begin(), PortList.end(), Port);
}

// ---- TRuleRateValue -------------------------------------------------------------------------

const TPropTable& TRuleRateValue::ClassProps() { return TIOValuePair::ClassProps(); }

std::string TRuleRateValue::GetAsString() const {
  if (InValue == kUnlimited) return "Unlimited";
  if (InValue == kBlocked) return "Blocked";
  if (InValue == kSuspended) return "Suspended";
  return TIOValuePair::GetAsString();
}

void TRuleRateValue::SetAsString(const std::string& Text) {
  if (strcasecmp(Text.c_str(), "Unlimited") == 0) return SetUnlimited();
  if (strcasecmp(Text.c_str(), "Blocked") == 0) return SetBlocked();
  if (strcasecmp(Text.c_str(), "Suspended") == 0) return SetSuspended();
  TIOValuePair::SetAsString(Text);
}

std::string TRuleRateValue::GetAsBitsString() const {
  if (!IsNumeric()) return GetAsString();
  // In 64 bits: a rate above 268,435,455 bytes per second does not fit 32 bits once times 8.
  const int64_t in = int64_t{InValue} * 8;
  const int64_t out = int64_t{OutValue} * 8;
  if (in == out) return std::to_string(in);
  return std::to_string(in) + ":" + std::to_string(out);
}

void TRuleRateValue::SetAsBitsString(const std::string& Text) {
  SetAsString(Text);
  if (!IsNumeric()) return;
  InValue = std::max(InValue / 8, 1);
  OutValue = std::max(OutValue / 8, 1);
}

// ---- TRulePenalty, TWideThrottle ------------------------------------------------------------

const TPropTable& TRulePenalty::ClassProps() {
  static const TPropTable t = TPropTableBuilder<TRulePenalty>(TRemotable::ClassProps())
                                  .Field("Enabled", &TRulePenalty::Enabled)
                                  .Field("Threshold", &TRulePenalty::Threshold)
                                  .Field("Reduction", &TRulePenalty::Reduction)
                                  .Range(0, 200)
                                  .Build();
  return t;
}

const TPropTable& TWideThrottle::ClassProps() {
  static const TPropTable t = TPropTableBuilder<TWideThrottle>(TRemotable::ClassProps())
                                  .Field("DPIMask", &TWideThrottle::DPIMask)
                                  .Field("Reduction", &TWideThrottle::Reduction)
                                  .Range(0, 200)
                                  .Field("Duration", &TWideThrottle::Duration)
                                  .Build();
  return t;
}

std::string TWideThrottle::ToString() const {
  if (!IsEnabled()) return {};
  return Format("%s throttle to %u%% for %us", DPIGroupNames(DPIMask).c_str(), Reduction, Duration);
}

// ---- extra matches --------------------------------------------------------------------------

const TPropTable& TRuleIPHeadMatch::ClassProps() {
  static const TPropTable t = TPropTableBuilder<TRuleIPHeadMatch>(TRemotable::ClassProps())
                                  .Field<TKind>("Kind", &TRuleIPHeadMatch::Kind)
                                  .Field<TValue>("Value", &TRuleIPHeadMatch::Value)
                                  .Build();
  return t;
}

const TPropTable& TRuleHWAddrMatch::ClassProps() {
  static const TPropTable t =
      TPropTableBuilder<TRuleHWAddrMatch>(TRemotable::ClassProps())
          .Field<TKind>("Kind", &TRuleHWAddrMatch::Kind)
          .Access("Value", &TRuleHWAddrMatch::GetValueText, &TRuleHWAddrMatch::SetValueText)
          .Build();
  return t;
}

std::string TRuleHWAddrMatch::GetValueText() const { return HWAddrToStr(Value); }

void TRuleHWAddrMatch::SetValueText(const std::string& Text) { StrToHWAddr(Text, Value); }

std::string TRuleHWAddrMatch::ToString() const {
  return Kind == TRuleHWAddrMatchKind::mkEnabled ? "MAC = " + HWAddrToStr(Value) : std::string();
}

std::string TRuleIPHeadMatch::ToString() const {
  switch (Kind) {
    case TRuleIPHeadMatchKind::mkDiffServ: return "ToS/DSCP = " + std::to_string(Value);
    case TRuleIPHeadMatchKind::mkHopLimit: return "TTL/HopLimit = " + std::to_string(Value);
    case TRuleIPHeadMatchKind::mkProtocol: return "Proto/NextHeader = " + std::to_string(Value);
    case TRuleIPHeadMatchKind::mkNoIPHead: break;
  }
  return {};
}

// ---- TCommonRealTimeSamples -----------------------------------------------------------------

const TPropTable& TCommonRealTimeSamples::ClassProps() {
  static const TPropTable t =
      TPropTableBuilder<TCommonRealTimeSamples>(TRemotable::ClassProps())
          .Access("AsString", &TCommonRealTimeSamples::GetAsString, &TCommonRealTimeSamples::SetAsString)
          .Build();
  return t;
}

std::string TCommonRealTimeSamples::GetAsString() const {
  const auto first = std::find_if(Samples.begin(), Samples.end(), [](uint64_t s) { return s != 0; });
  std::vector<std::string> parts;
  for (auto it = first; it != Samples.end(); ++it) parts.push_back(std::to_string(*it));
  return TDelimiter::JoinText(parts);
}

void TCommonRealTimeSamples::SetAsString(const std::string& Text) {
  Samples.fill(0);
  const std::vector<std::string> parts = TDelimiter::SplitText(Text);
  size_t slot = kCount;
  for (auto it = parts.rbegin(); it != parts.rend() && slot > 0; ++it) Samples[--slot] = StrToUInt64(*it);
}

uint64_t TCommonRealTimeSamples::Average() const {
  uint64_t sum = 0;
  for (uint64_t s : Samples) sum += s;
  return sum / kCount;
}

// ---- TCommonRuleStreamItem ------------------------------------------------------------------

const TPropTable& TCommonRuleStreamItem::ClassProps() {
  using S = TCommonRuleStreamItem;
  static const TPropTable t = TPropTableBuilder<S>(TIdentifiedItem::ClassProps())
                                  .Field("AddrType", &S::AddrType)
                                  .Access("AddrData", &S::GetAddrData, &S::SetAddrData)
                                  .Field("RecvBytes", &S::RecvBytes)
                                  .Field("SendBytes", &S::SendBytes)
                                  .Field("RateValue", &S::RateValue)
                                  .Field("SinceDate", &S::SinceDate, TPropKind::Date)
                                  .Field("LastActive", &S::LastActive, TPropKind::Date)
                                  .Field("RecvSamples", &S::RecvSamples)
                                  .Field("SendSamples", &S::SendSamples)
                                  .Field("QuotaUsage", &S::QuotaUsage)
                                  .Build();
  return t;
}

TCommonRuleStreamItem::TCommonRuleStreamItem() : SinceDate(Today()) {}

TCommonRuleStreamItem::TCommonRuleStreamItem(const TIPAddr& Addr) : TCommonRuleStreamItem() {
  AddrType = TCommonRuleStreamAddrType::atIPAddr;
  IPAddr = Addr;
}

TCommonRuleStreamItem::TCommonRuleStreamItem(const THWAddr& Addr) : TCommonRuleStreamItem() {
  AddrType = TCommonRuleStreamAddrType::atHWAddr;
  HWAddr = Addr;
}

std::string TCommonRuleStreamItem::GetAddrData() const {
  return AddrType == TCommonRuleStreamAddrType::atHWAddr ? HWAddrToStr(HWAddr) : IPAddrToStr(IPAddr);
}

void TCommonRuleStreamItem::SetAddrData(const std::string& Text) {
  IPAddr.Clear();
  HWAddr = ZeroHWAddr;
  if (AddrType == TCommonRuleStreamAddrType::atHWAddr)
    StrToHWAddr(Text, HWAddr);
  else
    IPAddr = TIPAddr(Text);
}

void TCommonRuleStreamItem::Reset() {
  RecvSamples.Clear();
  SendSamples.Clear();
  RecvBytes = 0;
  SendBytes = 0;
  SinceDate = Today();
}

std::string TCommonRuleStreamItem::ToString() const {
  if (AddrType == TCommonRuleStreamAddrType::atIPAddr && IsIPAddrEmpty(IPAddr)) return "---";
  return GetAddrData();
}

uint32_t TCommonRuleStreamItem::GetHashKey() const {
  return AddrType == TCommonRuleStreamAddrType::atHWAddr ? HashOf(HWAddr) : HashOf(IPAddr);
}

// ---- TCommonLiveUsageItem --------------------------------------------------------------------

const TPropTable& TCommonLiveUsageItem::ClassProps() {
  using L = TCommonLiveUsageItem;
  static const TPropTable t = TPropTableBuilder<L>(TIdentifiedItem::ClassProps())
                                  .Field("ConnCount", &L::ConnCount)
                                  .Field("RecvSamples", &L::RecvSamples)
                                  .Field("SendSamples", &L::SendSamples)
                                  .Build();
  return t;
}

// ---- TCommonRuleItem -------------------------------------------------------------------------

const TPropTable& TCommonRuleItem::ClassProps() {
  using R = TCommonRuleItem;
  static const TPropTable t = TPropTableBuilder<R>(TManagedItem::ClassProps())
                                  .Field("Enabled", &R::Enabled)
                                  .Field("Scheduled", &R::Scheduled)
                                  .Field("Mapped", &R::Mapped)
                                  .Field("Direction", &R::Direction)
                                  .Field("Protocol", &R::Protocol)
                                  .Field("RateType", &R::RateType)
                                  .Field("Combined", &R::Combined)
                                  .Field("AdapterID", &R::AdapterID)
                                  .Field("SrcAddr", &R::SrcAddr)
                                  .Field("DstAddr", &R::DstAddr)
                                  .Field("SrcPort", &R::SrcPort)
                                  .Field("DstPort", &R::DstPort)
                                  .Field("QuotaID", &R::QuotaID)
                                  .Field("ScheduleID", &R::ScheduleID)
                                  .Field("MappingID", &R::MappingID)
                                  .Field("MappingPort", &R::MappingPort)
                                  .Field("RateValue", &R::RateValue)
                                  .Field("Tracking", &R::Tracking)
                                  .Field("HWAddrMatch", &R::HWAddrMatch)
                                  .Field("IPHeadMatch", &R::IPHeadMatch)
                                  .Field("DPIMask", &R::DPIMask)
                                  .Field("TimePenalty", &R::TimePenalty)
                                  .Field("SizePenalty", &R::SizePenalty)
                                  .Field("ConnPenalty", &R::ConnPenalty)
                                  .Field("WideThrottle", &R::WideThrottle)
                                  .Field("FloodPenalty", &R::FloodPenalty)
                                  .Field("UserPassword", &R::UserPassword)
                                  .Field("UserEmail", &R::UserEmail)
                                  .Field("Notifications", &R::Notifications)
                                  .Field("ValidityType", &R::ValidityType)
                                  .Field("ValidityDate", &R::ValidityDate, TPropKind::DateTime)
                                  .Build();
  return t;
}

TCommonRuleItem::TCommonRuleItem() : ValidityDate(Today()) {}

}  // namespace qs

#include "tools/Ctl.Fields.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>

#include "common/Common.DateUtil.h"
#include "common/Common.Exceptions.h"
#include "common/Common.Streaming.h"
#include "common/IPUtil.h"

namespace qs::ctl {

namespace {

std::string Lower(std::string Text) {
  for (char& c : Text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Text;
}

[[noreturn]] void Bad(const std::string& Name, const std::string& Text, const std::string& Expected) {
  throw EUsage(Name + "=" + Text + ": expected " + Expected);
}

// The whole text as a number of type T.
template <typename T>
bool ParseNumber(const std::string& Text, T& Value) {
  const char* end = Text.data() + Text.size();
  const auto r = std::from_chars(Text.data(), end, Value);
  return r.ec == std::errc() && r.ptr == end && !Text.empty();
}

// A rate number with an optional k, M or G.
int32_t RateNumber(const std::string& Name, const std::string& All, std::string Text) {
  int64_t factor = 1;
  if (!Text.empty()) {
    switch (Text.back()) {
      case 'k': case 'K': factor = 1000; break;
      case 'm': case 'M': factor = 1000000; break;
      case 'g': case 'G': factor = 1000000000; break;
      default: break;
    }
    if (factor != 1) Text.pop_back();
  }
  double value = 0;
  if (!ParseNumber(Text, value) || value * factor < 1 || value * factor > 2147483647.0)
    Bad(Name, All, "Unlimited, Blocked, Suspended or bytes per second from 1 to 2147483647 (500k, 2M, 1M:256k)");
  return static_cast<int32_t>(value * static_cast<double>(factor));
}

// The address range of a prefix, as the first and last address texts.
bool PrefixRange(const std::string& Text, std::string& First, std::string& Last) {
  const size_t slash = Text.find('/');
  if (slash == std::string::npos) return false;
  const std::string addr = Text.substr(0, slash);
  int bits = -1;
  if (!ParseNumber(Text.substr(slash + 1), bits)) return false;
  const int family = addr.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  const int size = family == AF_INET6 ? 16 : 4;
  if (bits < 0 || bits > size * 8) return false;
  std::array<uint8_t, 16> lo{}, hi{};
  if (::inet_pton(family, addr.c_str(), lo.data()) != 1) return false;
  hi = lo;
  for (int i = 0; i < size; ++i) {
    const int keep = std::clamp(bits - i * 8, 0, 8);
    const uint8_t mask = static_cast<uint8_t>(keep == 0 ? 0 : 0xFF << (8 - keep));
    lo[i] &= mask;
    hi[i] |= static_cast<uint8_t>(~mask);
  }
  char buf[INET6_ADDRSTRLEN];
  First = ::inet_ntop(family, lo.data(), buf, sizeof buf);
  Last = ::inet_ntop(family, hi.data(), buf, sizeof buf);
  return true;
}

bool IsIPv4(const std::string& Text) { return IsValidIPv4Str(Text); }
bool IsIPv6(const std::string& Text) { return IsValidIPv6Str(Text); }

struct TNamed {
  const char* Name;
  int Value;
};

constexpr TNamed kProtocols[] = {
    {"any", 0},          {"ipv4", 1},         {"tcp", 2},          {"udp", 3},
    {"tcp+udp", 4},      {"ahesp", 5},        {"icmp", 6},         {"gre", 7},
    {"ipv6", 8},         {"tcp6", 9},         {"udp6", 10},        {"tcp6+udp6", 11},
    {"ahesp6", 12},      {"icmp6", 13},       {"gre6", 14},        {"pppoe", 15},
    {"arp", 16},
};
constexpr TNamed kDirections[] = {{"any", 0}, {"in", 1}, {"out", 2}};
constexpr TNamed kTrackings[] = {{"none", 0}, {"src-ip", 1}, {"dst-ip", 2}, {"src-hw", 3}, {"dst-hw", 4}};

template <size_t N>
int Named(const std::string& Name, const std::string& Text, const TNamed (&Table)[N]) {
  const std::string key = Lower(Text);
  for (const TNamed& n : Table)
    if (key == n.Name) return n.Value;
  std::string names;
  for (const TNamed& n : Table) names += std::string(names.empty() ? "" : ", ") + n.Name;
  Bad(Name, Text, "one of " + names);
}

template <size_t N>
std::string NameOf(int Value, const TNamed (&Table)[N]) {
  for (const TNamed& n : Table)
    if (n.Value == Value) return n.Name;
  return std::to_string(Value);
}

const TPropInfo* FindPropElement(const TRemotable& Record, const std::string& Element) {
  const std::string key = Lower(Element);
  for (const TPropInfo& p : Record.Props())
    if (p.ElementName == key) return &p;
  return nullptr;
}

}  // namespace

bool ParseBool(const std::string& Name, const std::string& Text) {
  const std::string t = Lower(Text);
  if (t == "yes" || t == "on" || t == "true" || t == "1") return true;
  if (t == "no" || t == "off" || t == "false" || t == "0") return false;
  Bad(Name, Text, "yes or no");
}

TDateTime ParseDay(const std::string& Name, const std::string& Text) {
  if (Lower(Text) == "today") return Today();
  if (Lower(Text) == "yesterday") return Today() - 1;
  int y = 0, m = 0, d = 0;
  TDateTime result = 0;
  if (Text.size() != 10 || Text[4] != '-' || Text[7] != '-' || !ParseNumber(Text.substr(0, 4), y) ||
      !ParseNumber(Text.substr(5, 2), m) || !ParseNumber(Text.substr(8, 2), d) || !TryEncodeDate(y, m, d, result))
    Bad(Name, Text, "a date as yyyy-mm-dd");
  return result;
}

void ParseRate(const std::string& Name, const std::string& Text, TRuleRateValue& Rate) {
  const std::string t = Lower(Text);
  if (t == "unlimited") return Rate.SetUnlimited();
  if (t == "blocked") return Rate.SetBlocked();
  if (t == "suspended") return Rate.SetSuspended();
  const size_t colon = Text.find(':');
  const int32_t in = RateNumber(Name, Text, Text.substr(0, colon));
  const int32_t out = colon == std::string::npos ? in : RateNumber(Name, Text, Text.substr(colon + 1));
  Rate.InValue = in;
  Rate.OutValue = out;
}

void ParseAddr(const std::string& Name, const std::string& Text, TRuleAddr& Addr,
               const std::function<uint32_t(const std::string&)>& ResolveGroup) {
  std::string t = Text;
  const bool inverted = !t.empty() && t[0] == '!';
  if (inverted) t.erase(0, 1);
  const std::string lower = Lower(t);
  std::string first, last;
  if (lower == "any" || lower.empty()) {
    Addr.AddrType = TRuleAddrType::atAny;
    Addr.SetAsString("");
  } else if (lower == "local" || lower == "localhost") {
    Addr.AddrType = TRuleAddrType::atLocalHost;
    Addr.SetAsString("");
  } else if (lower.rfind("group:", 0) == 0) {
    Addr.AddrType = TRuleAddrType::atGroup;
    Addr.SetAsString(std::to_string(ResolveGroup(t.substr(6))));
  } else if (lower.rfind("domain:", 0) == 0 && t.size() > 7) {
    Addr.AddrType = TRuleAddrType::atDomainName;
    Addr.SetAsString(t.substr(7));
  } else if (PrefixRange(t, first, last) ||
             (t.find('-') != std::string::npos &&
              (first = t.substr(0, t.find('-')), last = t.substr(t.find('-') + 1), true))) {
    if (IsIPv4(first) && IsIPv4(last)) Addr.AddrType = TRuleAddrType::atRangeIPv4;
    else if (IsIPv6(first) && IsIPv6(last)) Addr.AddrType = TRuleAddrType::atRangeIPv6;
    else Bad(Name, Text, "a range of two addresses of one family (10.0.0.1-10.0.0.99) or a prefix (10.0.0.0/24)");
    Addr.SetAsString(first + "," + last);
  } else if (IsIPv4(t)) {
    Addr.AddrType = TRuleAddrType::atSingleIPv4;
    Addr.SetAsString(t);
  } else if (IsValidHWAddrStr(t)) {
    // Before IPv6: six groups of two digits are a hardware address, never an IPv6 one.
    THWAddr hw{};
    StrToHWAddr(t, hw);
    Addr.AddrType = TRuleAddrType::atSingleHW;
    Addr.SetAsString(HWAddrToStr(hw));
  } else if (IsIPv6(t)) {
    Addr.AddrType = TRuleAddrType::atSingleIPv6;
    Addr.SetAsString(t);
  } else {
    Bad(Name, Text,
        "any, local, an address, first-last, address/prefix, a hardware address, group:NAME or domain:NAME");
  }
  Addr.Inverted = inverted;
}

void ParsePort(const std::string& Name, const std::string& Text, TRulePort& Port) {
  std::string t = Text;
  const bool inverted = !t.empty() && t[0] == '!';
  if (inverted) t.erase(0, 1);
  if (Lower(t) == "any" || t.empty()) {
    Port.SetPortType(TRulePortType::ptAny);
    Port.Inverted = inverted;
    return;
  }
  Port.SetPortType(TRulePortType::ptSpecific);
  try {
    Port.SetAsString(t);
  } catch (const std::exception& e) {
    Bad(Name, Text, std::string("any or ports and ranges such as 80,443,1000-2000 (") + e.what() + ")");
  }
  Port.Inverted = inverted;
}

const std::vector<std::string>& RuleFieldNames() {
  static const std::vector<std::string> names = {"name",    "enabled",  "rate",     "quota",   "direction",
                                                 "protocol", "src",     "dst",      "srcport", "dstport",
                                                 "tracking", "adapter", "combined", "schedule", "email"};
  return names;
}

void SetRuleField(TCommonRuleItem& Rule, const std::string& Name, const std::string& Value,
                  const TResolveID& Resolve) {
  const std::string n = Lower(Name);
  const auto group = [&](const std::string& Text) { return Resolve("group", Text); };
  if (n == "name") {
    if (Value.empty()) Bad(Name, Value, "a name");
    Rule.Name = Value;
  } else if (n == "enabled") {
    Rule.Enabled = ParseBool(Name, Value);
  } else if (n == "rate") {
    ParseRate(Name, Value, Rule.RateValue);
    Rule.RateType = TRuleRateType::rtValue;
  } else if (n == "quota") {
    if (Lower(Value) == "none") {
      Rule.RateType = TRuleRateType::rtValue;
      Rule.QuotaID = 0;
    } else {
      Rule.QuotaID = Resolve("quota", Value);
      Rule.RateType = TRuleRateType::rtQuota;
    }
  } else if (n == "direction") {
    Rule.Direction = static_cast<TRuleDirection>(Named(Name, Value, kDirections));
  } else if (n == "protocol") {
    Rule.Protocol = static_cast<TRuleProtocol>(Named(Name, Value, kProtocols));
  } else if (n == "src") {
    ParseAddr(Name, Value, Rule.SrcAddr, group);
  } else if (n == "dst") {
    ParseAddr(Name, Value, Rule.DstAddr, group);
  } else if (n == "srcport") {
    ParsePort(Name, Value, Rule.SrcPort);
  } else if (n == "dstport") {
    ParsePort(Name, Value, Rule.DstPort);
  } else if (n == "tracking") {
    Rule.Tracking = static_cast<TRuleTracking>(Named(Name, Value, kTrackings));
  } else if (n == "adapter") {
    Rule.AdapterID = Lower(Value) == "all" ? 0 : Resolve("adapter", Value);
  } else if (n == "combined") {
    Rule.Combined = ParseBool(Name, Value);
  } else if (n == "schedule") {
    if (Lower(Value) == "none") {
      Rule.Scheduled = false;
      Rule.ScheduleID = 0;
    } else {
      Rule.ScheduleID = Resolve("schedule", Value);
      Rule.Scheduled = true;
    }
  } else if (n == "email") {
    Rule.UserEmail = Value;
  } else {
    SetPropPath(Rule, Name, Value);
  }
}

void SetPropPath(TRemotable& Record, const std::string& Path, const std::string& Text) {
  TRemotable* record = &Record;
  std::string rest = Path;
  for (;;) {
    const size_t dot = rest.find('.');
    const std::string element = rest.substr(0, dot);
    const TPropInfo* prop = FindPropElement(*record, element);
    if (prop == nullptr) throw EUsage("no field \"" + Path + "\"");
    if (prop->IsObject()) {
      const TPropObject object = prop->Object(*record);
      const auto* nested = std::get_if<TRemotable*>(&object);
      if (nested == nullptr || dot == std::string::npos)
        throw EUsage("\"" + Path + "\" is not a single value and cannot be set here");
      record = *nested;
      rest = rest.substr(dot + 1);
      continue;
    }
    if (dot != std::string::npos) throw EUsage("no field \"" + Path + "\"");
    try {
      switch (prop->Kind) {
        case TPropKind::Boolean: prop->Set(*record, int64_t{ParseBool(Path, Text)}); break;
        case TPropKind::Integer:
        case TPropKind::Enumeration:
        case TPropKind::Char:
        case TPropKind::Set:
        case TPropKind::Int64: {
          int64_t v = 0;
          if (!ParseNumber(Text, v)) Bad(Path, Text, "a whole number");
          if (prop->Kind != TPropKind::Int64 && (v < INT32_MIN || v > INT32_MAX)) Bad(Path, Text, "a 32-bit number");
          prop->Set(*record, v);
          break;
        }
        case TPropKind::Cardinal:
        case TPropKind::UInt64: {
          uint64_t v = 0;
          if (!ParseNumber(Text, v)) Bad(Path, Text, "a whole number from 0");
          if (prop->Kind == TPropKind::Cardinal && v > UINT32_MAX) Bad(Path, Text, "a 32-bit number");
          prop->Set(*record, v);
          break;
        }
        case TPropKind::Float: {
          double v = 0;
          if (!ParseNumber(Text, v)) Bad(Path, Text, "a number");
          prop->Set(*record, v);
          break;
        }
        case TPropKind::Date: prop->Set(*record, ParseDay(Path, Text)); break;
        case TPropKind::DateTime: {
          // The XML form, read by the XML reader's own rules.
          std::string doc;
          TXMLWriter w(doc);
          w.WriteText("v", Text);
          w.Finish();
          TXMLReader r(static_cast<const std::string&>(doc));
          r.Start();
          prop->Set(*record, r.ReadDateTime("v"));
          break;
        }
        case TPropKind::String: prop->Set(*record, Text); break;
        case TPropKind::Bytes: prop->Set(*record, Base64Decode(Text)); break;
        case TPropKind::Object: break;
      }
    } catch (const EUsage&) {
      throw;
    } catch (const std::exception& e) {
      Bad(Path, Text, std::string("a value of its kind (") + e.what() + ")");
    }
    return;
  }
}

void ForEachProp(const TRemotable& Record,
                 const std::function<void(const std::string& Path, const std::string& Text)>& Visit) {
  const std::function<void(const TRemotable&, const std::string&)> walk = [&](const TRemotable& R,
                                                                            const std::string& Prefix) {
    for (const TPropInfo& p : R.Props()) {
      const std::string path = Prefix + p.ElementName;
      if (p.IsObject()) {
        const TPropObject object = p.Object(const_cast<TRemotable&>(R));
        if (const auto* nested = std::get_if<TRemotable*>(&object)) {
          walk(**nested, path + ".");
        } else if (const auto* lines = std::get_if<TStringList*>(&object)) {
          Visit(path, "(" + std::to_string((*lines)->size()) + " lines)");
        } else if (const auto* list = std::get_if<IXMLSaveLoad*>(&object)) {
          std::string xml;
          TXMLWriter w(xml);
          (*list)->SaveToXML(w, p.ElementName);
          const auto node = w.RootNode.child(p.ElementName.c_str());
          const auto children = node.children();
          Visit(path, "(" + std::to_string(std::distance(children.begin(), children.end())) + " entries)");
        }
        continue;
      }
      const TPropValue v = p.Get(R);
      std::string text;
      switch (p.Kind) {
        case TPropKind::Boolean: text = PropAsInt64(v) ? "yes" : "no"; break;
        case TPropKind::Cardinal:
        case TPropKind::UInt64: text = std::to_string(PropAsUInt64(v)); break;
        case TPropKind::Float: text = Format("%.15g", PropAsDouble(v)); break;
        case TPropKind::Date: text = DateToISO(PropAsDouble(v)); break;
        case TPropKind::DateTime: text = DateTimeToISO(PropAsDouble(v)); break;
        case TPropKind::String: text = PropAsString(v); break;
        case TPropKind::Bytes: text = Base64Encode(PropAsBytes(v)); break;
        case TPropKind::Object: break;
        default: text = std::to_string(PropAsInt64(v)); break;
      }
      Visit(path, text);
    }
  };
  walk(Record, "");
}

bool IsSecretPath(const std::string& Path) {
  const std::string p = Lower(Path);
  const size_t dot = p.rfind('.');
  const std::string last = dot == std::string::npos ? p : p.substr(dot + 1);
  return last.find("password") != std::string::npos || last == "authpass";
}

std::string DirectionName(TRuleDirection Direction) { return NameOf(static_cast<int>(Direction), kDirections); }
std::string ProtocolName(TRuleProtocol Protocol) { return NameOf(static_cast<int>(Protocol), kProtocols); }
std::string TrackingName(TRuleTracking Tracking) { return NameOf(static_cast<int>(Tracking), kTrackings); }

std::string RuleMatchText(const TCommonRuleItem& Rule) {
  const auto addr = [](const TRuleAddr& A) {
    switch (A.AddrType) {
      case TRuleAddrType::atAny: return std::string(A.Inverted ? "!any" : "any");
      case TRuleAddrType::atGroup: return std::string(A.Inverted ? "!" : "") + "group:" + std::to_string(A.GroupID);
      case TRuleAddrType::atDomainName: return std::string(A.Inverted ? "!" : "") + "domain:" + A.GetAsString();
      default: return std::string(A.Inverted ? "!" : "") + A.ToString().substr(A.Inverted ? 4 : 0);
    }
  };
  const auto port = [](const TRulePort& P) {
    if (P.GetPortType() == TRulePortType::ptAny) return std::string();
    return std::string(":") + (P.Inverted ? "!" : "") + P.GetAsString();
  };
  std::string text = DirectionName(Rule.Direction) + " " + ProtocolName(Rule.Protocol) + " " + addr(Rule.SrcAddr) +
                     port(Rule.SrcPort) + " -> " + addr(Rule.DstAddr) + port(Rule.DstPort);
  return text;
}

}  // namespace qs::ctl

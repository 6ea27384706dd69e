/*
 * Turns text typed or pasted by a user into address entries for rules. ParseAddressLines splits
 * the text into lines and separates address from comment; ParseAddressText then classifies each
 * address by trying the forms in a fixed order. ExpandRange and BatchRuleName stand apart from
 * that path: one lists the single addresses of a range, the other builds a rule's name from a
 * template. Bad input makes the Parse...Text and ParseIPAddress functions return false, while
 * ParseAddressLines and ExpandRange throw ESoftException.
 */
#include "console/GUI.Batch.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

#include "common/Common.Exceptions.h"

namespace qs {

namespace {

std::string Trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

// Accepts at least two labels of letters, digits, "-" and "_", with the DNS limits of 253
// characters in all and 63 per label.
bool IsDomainName(const std::string& s) {
  if (s.empty() || s.size() > 253 || s.find('.') == std::string::npos) return false;
  size_t label = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '.') {
      // An empty label is tested first, which also keeps s[i - 1] from being read at i = 0.
      if (label == 0 || s[i - 1] == '-') return false;
      label = 0;
      continue;
    }
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
    if (label == 0 && c == '-') return false;
    if (++label > 63) return false;
  }
  // A name ends in a label of letters (a dotted number is not a name).
  const std::string last = s.substr(s.rfind('.') + 1);
  return !last.empty() && std::any_of(last.begin(), last.end(), [](unsigned char c) { return std::isalpha(c); });
}

}  // namespace

bool ParseIPAddress(const std::string& Text, TIPAddr& Addr) {
  const std::string t = Trim(Text);
  // Reset up front, so a failed parse leaves a default address and not the caller's old one.
  Addr = TIPAddr();
  if (t.find(':') != std::string::npos) {
    TIn6_addr v6{};
    in6_addr raw{};
    if (::inet_pton(AF_INET6, t.c_str(), &raw) != 1) return false;
    static_assert(sizeof raw == sizeof v6);
    std::memcpy(static_cast<void*>(&v6), &raw, sizeof v6);
    Addr = TIPAddr(v6);
    return true;
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, t.c_str(), &v4) != 1) return false;
  // s_addr is in network byte order and is stored that way; ExpandRange converts it before
  // counting.
  Addr = TIPAddr(uint32_t(v4.s_addr));
  return true;
}

bool ParseAddressText(const std::string& Text, TAddressEntry& Entry) {
  const std::string t = Trim(Text);
  // Set before any check, so the caller has the trimmed text even when the result is false.
  Entry.Text = t;
  if (t.empty()) return false;
  TIPAddr a, b;
  // A range: two addresses of one family around a "-" (IPv6 text never holds one).
  if (const size_t dash = t.find('-'); dash != std::string::npos && t.find('-', dash + 1) == std::string::npos &&
                                       ParseIPAddress(t.substr(0, dash), a) && ParseIPAddress(t.substr(dash + 1), b)) {
    // Two valid addresses settle that this is a range, so mixed families or a first address not
    // below the last are refused without trying the other forms. Text such as a-b.example gets
    // past this block because its halves are no addresses.
    if (a.Ver != b.Ver || CompareIPAddr(a, b) >= 0) return false;
    Entry.Type = a.Ver == atIPv4 ? TRuleAddrType::atRangeIPv4 : TRuleAddrType::atRangeIPv6;
    Entry.Value = IPAddrToStr(a) + "," + IPAddrToStr(b);
    Entry.Text = IPAddrToStr(a) + "-" + IPAddrToStr(b);
    return true;
  }
  if (ParseIPAddress(t, a)) {
    Entry.Type = a.Ver == atIPv4 ? TRuleAddrType::atSingleIPv4 : TRuleAddrType::atSingleIPv6;
    Entry.Value = IPAddrToStr(a);
    return true;
  }
  THWAddr hw;
  std::string digits;
  for (char c : t)
    if (c != ':' && c != '-') digits += c;
  // Twelve hex digits with five separators make 17 characters. Each search allows one kind of
  // separator, so mixing ":" and "-" fails.
  const bool separated = t.size() == 17 && (t.find_first_not_of("0123456789abcdefABCDEF:") == std::string::npos ||
                                            t.find_first_not_of("0123456789abcdefABCDEF-") == std::string::npos);
  if ((t.size() == 12 || separated) && digits.size() == 12 &&
      digits.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos && StrToHWAddr(digits, hw)) {
    Entry.Type = TRuleAddrType::atSingleHW;
    Entry.Value = HWAddrToStr(hw);
    return true;
  }
  if (IsDomainName(t)) {
    Entry.Type = TRuleAddrType::atDomainName;
    // Value is lower-cased, while Text keeps the spelling as entered.
    std::string lower = t;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    Entry.Value = lower;
    return true;
  }
  return false;
}

std::vector<TAddressEntry> ParseAddressLines(const std::string& Text) {
  std::vector<TAddressEntry> out;
  std::istringstream in(Text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Blank and "#" lines count too, so the number in the error message matches the user's text.
    ++number;
    const std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    const auto wordEnd = [&](size_t From) {
      while (From < t.size() && !std::isspace(static_cast<unsigned char>(t[From]))) ++From;
      return From;
    };
    const auto skip = [&](size_t From) {
      while (From < t.size() && std::isspace(static_cast<unsigned char>(t[From]))) ++From;
      return From;
    };
    size_t end = wordEnd(0);
    // "first - last" is a range too.
    if (const size_t dash = skip(end); dash < t.size() && t[dash] == '-' && wordEnd(dash) == dash + 1)
      end = wordEnd(skip(dash + 1));
    TAddressEntry e;
    // The first bad line throws and the entries read so far are dropped.
    if (!ParseAddressText(t.substr(0, end), e))
      throw ESoftException(Format("Line %d: '%s' is not an address", number, t.substr(0, end).c_str()));
    e.Comment = Trim(t.substr(end));
    e.Line = number;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<TIPAddr> ExpandRange(const TIPAddr& First, const TIPAddr& Last, size_t Limit) {
  if (First.Ver != Last.Ver || CompareIPAddr(First, Last) > 0) throw ESoftException("From must be less than to");
  std::vector<TIPAddr> out;
  if (First.Ver == atIPv4) {
    const uint32_t a = ntohl(First.V4Addr), b = ntohl(Last.V4Addr);
    if (uint64_t(b) - a + 1 > Limit) throw ESoftException(Format("The range holds more than %d addresses", int(Limit)));
    for (uint64_t v = a; v <= b; ++v) out.emplace_back(htonl(uint32_t(v)));
    return out;
  }
  // IPv6: count up in the last 64 bits; the first 64 must agree for a range this small.
  const auto half = [](const TIPAddr& A, int From) {
    uint64_t v = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&A.V6Addr);
    for (int i = From; i < From + 8; ++i) v = (v << 8) | bytes[i];
    return v;
  };
  // A span of all 2^64 values wraps to 0 and would pass the limit, so 0 is tested separately.
  if (half(First, 0) != half(Last, 0) || half(Last, 8) - half(First, 8) + 1 > Limit || half(Last, 8) - half(First, 8) + 1 == 0)
    throw ESoftException(Format("The range holds more than %d addresses", int(Limit)));
  // The exit is tested after the push, because v <= last would hold forever when the last half is
  // all ones.
  for (uint64_t v = half(First, 8);; ++v) {
    TIPAddr a = First;
    auto* bytes = reinterpret_cast<uint8_t*>(&a.V6Addr);
    // Writes the counter back big-endian: byte 15 takes the lowest eight bits, byte 8 the highest.
    for (int i = 15; i >= 8; --i) bytes[i] = uint8_t(v >> (8 * (15 - i)));
    out.push_back(a);
    if (v == half(Last, 8)) break;
  }
  return out;
}

std::string BatchRuleName(const std::string& Template, const std::string& Address) {
  const std::string t = Trim(Template);
  if (t.find("%s") == std::string::npos) return t.empty() ? Address : t + " " + Address;
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    // Replaces every "%s" by hand instead of using the template as a format string, so any other
    // "%" is copied as it is.
    if (t.compare(i, 2, "%s") == 0) {
      out += Address;
      ++i;
    } else {
      out += t[i];
    }
  }
  return out;
}

}  // namespace qs

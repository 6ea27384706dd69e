#pragma once
// Addresses as an administrator types them, for "Add Batch" (one rule per line, or one per
// address of a range) and for importing entries into an address group.
//
// An address text is one of: an IPv4 address (10.0.0.1), an IPv4 range (10.0.0.1-10.0.0.9), an
// IPv6 address or range (2001:db8::1-2001:db8::ff), a hardware address (00:1A:2B:3C:4D:5E, with
// "-" or without separators), or a domain name (www.example.org). Addresses are read strictly:
// 10.1 is not an address here, though the resolver's parser would take it.
//
// Thread safety: plain functions without state.

#include <cstddef>
#include <string>
#include <vector>

#include "common/Common.Rule.h"
#include "common/IPUtil.h"

namespace qs {

// One parsed address: its type and its value in the AsString form of TRuleAddr.
struct TAddressEntry {
  TRuleAddrType Type = TRuleAddrType::atAny;
  std::string Value;    // TRuleAddr::SetAsString accepts it for Type
  std::string Text;     // the address as typed (trimmed), a range as "first-last"
  std::string Comment;  // what followed the address on its line
  int Line = 0;         // 1-based line of the text
};

// Strict IPv4 (four decimal parts) or IPv6 text.
bool ParseIPAddress(const std::string& Text, TIPAddr& Addr);
// False when the text is none of the forms above (a range must ascend within one family).
bool ParseAddressText(const std::string& Text, TAddressEntry& Entry);

// Each non-empty line that does not start with "#": an address, then optionally blanks and a
// comment. ESoftException "Line %d: '%s' is not an address" at the first line that is not.
std::vector<TAddressEntry> ParseAddressLines(const std::string& Text);

// Every address from First to Last inclusive (one family, First not after Last).
// ESoftException "The range holds more than %d addresses" beyond Limit, "From must be less
// than to" for a descending range.
std::vector<TIPAddr> ExpandRange(const TIPAddr& First, const TIPAddr& Last, size_t Limit);

// The rule name for an address: every "%s" of the template replaced by the address, or the
// template, a blank and the address when it has none.
std::string BatchRuleName(const std::string& Template, const std::string& Address);

}  // namespace qs

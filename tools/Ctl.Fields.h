#pragma once
// Values that qsctl reads from its command line: Booleans, dates, rates, rule fields, and any
// published property of a record by its path (settings set email.servname=mail.example:25).
//
// Every function raises EUsage with a message that names the field and shows the expected
// form; the record keeps what was set before the fault.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Common.Remoting.h"
#include "common/Common.Rule.h"

namespace qs::ctl {

// A command line qsctl cannot carry out (exit status 2).
class EUsage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// yes, no, on, off, true, false, 1, 0 (any letter case).
bool ParseBool(const std::string& Name, const std::string& Text);
// yyyy-mm-dd; "today" and "yesterday" too.
TDateTime ParseDay(const std::string& Name, const std::string& Text);
// Unlimited, Blocked, Suspended, or a rate in bytes per second for both directions, or
// receive:send; each number may end in k, M or G (thousands, millions, billions).
void ParseRate(const std::string& Name, const std::string& Text, TRuleRateValue& Rate);
// any, local, an IPv4 or IPv6 address, first-last, address/prefix, a hardware address,
// group:ID-OR-NAME, domain:NAME; a leading "!" inverts. Groups are named through ResolveGroup.
void ParseAddr(const std::string& Name, const std::string& Text, TRuleAddr& Addr,
               const std::function<uint32_t(const std::string&)>& ResolveGroup);
// any, or ports and ranges (80,443,1000-2000); a leading "!" inverts.
void ParsePort(const std::string& Name, const std::string& Text, TRulePort& Port);

// Names of records the rule fields refer to: Kind is "group", "quota", "schedule" or
// "adapter"; the answer is the ID (a number is taken as it is). Raises EUsage for a name that
// is unknown or ambiguous.
using TResolveID = std::function<uint32_t(const std::string& Kind, const std::string& Text)>;

// One field=value of `rules add` and `rules edit`: name, enabled, rate, quota, direction,
// protocol, src, dst, srcport, dstport, tracking, adapter, combined, schedule, email; any other
// name is a published property path of the rule (timepenalty.enabled=yes).
void SetRuleField(TCommonRuleItem& Rule, const std::string& Name, const std::string& Value,
                  const TResolveID& Resolve);
// The field names above, for the help and the completion.
const std::vector<std::string>& RuleFieldNames();

// The published simple property at Path (element names joined by ".", any letter case), set
// from Text in the form its kind takes: Booleans as ParseBool, numbers in decimal, dates as
// yyyy-mm-dd, date-times as yyyy-mm-ddThh:nn:ss, strings as they are.
void SetPropPath(TRemotable& Record, const std::string& Path, const std::string& Text);

// Every simple published property as path and text, in declaration order, nested records
// flattened with "."; lists are given as their number of entries.
void ForEachProp(const TRemotable& Record,
                 const std::function<void(const std::string& Path, const std::string& Text)>& Visit);

// Whether the property at Path holds a password (never printed: a set one shows as
// kHiddenSecret, an empty one as empty).
bool IsSecretPath(const std::string& Path);
inline constexpr const char* kHiddenSecret = "********";

// The text qsctl prints for a rule's match: "in tcp 10.0.0.1 -> any:80".
std::string RuleMatchText(const TCommonRuleItem& Rule);
// Text forms of the enumerations the fields above read.
std::string DirectionName(TRuleDirection Direction);
std::string ProtocolName(TRuleProtocol Protocol);
std::string TrackingName(TRuleTracking Tracking);

}  // namespace qs::ctl

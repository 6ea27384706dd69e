/*
 * Carries out qsctl's subcommands from one table that gives each handler its words, usage and
 * help. RunSubcommand picks the entry and hands the remaining words to its handler, which sorts
 * them with TArgs, fetches lists through the session's Ctrl, finds records by ID or name, sends
 * commands with Execute and prints JSON or text. Options have to be taken before the positional
 * words, and a record is refreshed before it is changed, because it goes back to the core whole.
 * Wrong input ends in an EUsage exception. References to found records point into Ctrl's lists, so
 * those lists must stay as they are while the references are in use.
 */
#include "tools/Ctl.Commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "common/Common.DateUtil.h"
#include "common/Common.Exceptions.h"
#include "common/Common.Logger.h"
#include "common/Common.Usage.h"
#include "tools/Ctl.Output.h"

namespace qs::ctl {

namespace {

using TAlign = TTable::TAlign;
constexpr TAlign kRight = TAlign::alRight;
constexpr TAlign kLeft = TAlign::alLeft;

// ---- arguments ---------------------------------------------------------------------------------

// The arguments of one subcommand: options (--name VALUE, --name=VALUE, --flag) taken out by
// name, the rest positional in order. Unknown options are refused by Done.
class TArgs {
 public:
  // FUsed runs parallel to FArgs and marks the words that an option has claimed; Positional
  // returns the rest. An option asked for after Positional would come too late, since its word
  // would already have been refused as unknown.
  explicit TArgs(const std::vector<std::string>& Args) : FArgs(Args), FUsed(Args.size(), false) {}

  // Takes the first unclaimed match. For "--before 3" both words are marked, so the 3 does not
  // turn up among the positional ones. A repeated "--before" stays unclaimed and is later refused
  // by Positional. The following word is taken as the value whatever it looks like, even with
  // leading dashes.
  std::optional<std::string> Option(const std::string& Name) {
    for (size_t i = 0; i < FArgs.size(); ++i) {
      if (FUsed[i]) continue;
      if (FArgs[i] == Name) {
        if (i + 1 >= FArgs.size()) throw EUsage(Name + " needs a value");
        FUsed[i] = FUsed[i + 1] = true;
        return FArgs[i + 1];
      }
      // For "--day=2024-03-07" the prefix "--day=" has 6 characters, so the value starts at index
      // 6. "--day=" alone gives an empty value and not nullopt.
      if (FArgs[i].rfind(Name + "=", 0) == 0) {
        FUsed[i] = true;
        return FArgs[i].substr(Name.size() + 1);
      }
    }
    return std::nullopt;
  }
  bool Flag(const std::string& Name) {
    for (size_t i = 0; i < FArgs.size(); ++i)
      if (!FUsed[i] && FArgs[i] == Name) return FUsed[i] = true;
    return false;
  }
  // The positional arguments; every option must have been taken by now.
  std::vector<std::string> Positional() {
    std::vector<std::string> out;
    for (size_t i = 0; i < FArgs.size(); ++i) {
      if (FUsed[i]) continue;
      // A lone "-" passes as positional, since backup and restore use it for standard output and
      // input. Anything longer that begins with a dash, "-5" included, counts as an option that
      // nobody took.
      if (FArgs[i].size() > 1 && FArgs[i][0] == '-' && FArgs[i] != "-") throw EUsage("unknown option " + FArgs[i]);
      out.push_back(FArgs[i]);
    }
    return out;
  }

 private:
  std::vector<std::string> FArgs;
  std::vector<bool> FUsed;
};

void NeedCount(const std::vector<std::string>& Args, size_t Min, size_t Max, const char* Usage) {
  if (Args.size() < Min || Args.size() > Max) throw EUsage(std::string("usage: qsctl ") + Usage);
}

// name=value into its two parts.
std::pair<std::string, std::string> SplitField(const std::string& Arg) {
  // The split is at the first equals sign, so the value may contain more of them: "name=a=b" gives
  // name and a=b. "name=" gives an empty value, while "=x" is refused for want of a field name.
  const size_t eq = Arg.find('=');
  if (eq == std::string::npos || eq == 0) throw EUsage("expected FIELD=VALUE, got \"" + Arg + "\"");
  return {Arg.substr(0, eq), Arg.substr(eq + 1)};
}

// Ten digits are enough for the largest 32-bit number, 4294967295, and too few to overflow
// std::stoull. The cast to unsigned char is needed because isdigit is undefined for negative
// values, which a plain char may hold.
bool IsNumber(const std::string& Text) {
  return !Text.empty() && Text.size() <= 10 &&
         std::all_of(Text.begin(), Text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

uint32_t ParseID(const std::string& What, const std::string& Text) {
  if (!IsNumber(Text)) throw EUsage(What + " must be a number, not \"" + Text + "\"");
  const unsigned long long v = std::stoull(Text);
  // Ten digits can still go past 32 bits: 4294967296 gets through IsNumber and is stopped here,
  // before the cast would turn it into 0.
  if (v == 0 || v > UINT32_MAX) throw EUsage(What + " must be a number from 1, not \"" + Text + "\"");
  return static_cast<uint32_t>(v);
}

// A record of a list by its ID (a number) or its name (exactly one record of that name).
template <typename L>
auto& FindRecord(L& List, const std::string& Kind, const std::string& Text) {
  using TItem = std::remove_reference_t<decltype(List[0])>;
  TItem* found = nullptr;
  // Digits are read as an ID before names are looked at, so a record named "42" can be reached by
  // its ID but not by that name.
  if (IsNumber(Text)) {
    const uint32_t id = static_cast<uint32_t>(std::stoull(Text));
    for (auto& item : List)
      if (item.ID == id) return item;
    throw EUsage("no " + Kind + " with the ID " + Text);
  }
  for (auto& item : List) {
    if (item.Name != Text) continue;
    // The search goes on after a match in order to notice a second one. Otherwise an edit or a
    // deletion by an ambiguous name would hit whichever record comes first.
    if (found) throw EUsage("more than one " + Kind + " is named \"" + Text + "\"; give its ID");
    found = &item;
  }
  if (!found) throw EUsage("no " + Kind + " named \"" + Text + "\"");
  return *found;
}

// Reads a secret value from standard input (one line), for "-" in place of a password.
std::string ReadSecretLine(TSession& S, const std::string& What) {
  // The prompt appears only when someone sits at a terminal, and on standard error, so that it
  // does not mix with results on standard output.
  if (::isatty(STDIN_FILENO)) std::cerr << What << ": " << std::flush;
  std::string line;
  std::getline(S.In, line);
  // getline drops the line feed but leaves the carriage return of a line ended in the Windows way,
  // which would otherwise become part of the password. At the end of the input the result is
  // empty.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// ---- text forms --------------------------------------------------------------------------------

std::string YesNo(bool Value) { return Value ? "yes" : "no"; }

// A quota rule shows the name of its quota instead of a rate, so the quotas have to be loaded
// before this is called; RulesList does so when HasQuotaRules finds such a rule.
std::string RuleRateText(TCtrl& Ctrl, const TCommonRuleItem& Rule) {
  if (Rule.RateType == TRuleRateType::rtQuota) return "quota " + Ctrl.QuotaName(Rule.QuotaID);
  return Ctrl.Settings.RateText(Rule.RateValue);
}

// The hours of one day as ranges: "08-12,14-18"; "-" for none, "all" for every hour.
std::string HourRanges(const TCommonScheduleItem& Schedule, int Day) {
  // Goes from one run of active hours to the next. end is the first hour after the run, so active
  // hours 8 to 11 and 14 to 17 print as "08-12,14-18" with a count of 8. A run up to midnight ends
  // with 24.
  std::string text;
  int count = 0;
  for (int h = 0; h < 24;) {
    if (!Schedule.HourActive(Day, h)) {
      ++h;
      continue;
    }
    int end = h;
    while (end < 24 && Schedule.HourActive(Day, end)) ++end;
    count += end - h;
    text += Format("%s%02d-%02d", text.empty() ? "" : ",", h, end);
    h = end;
  }
  if (count == 24) return "all";
  return text.empty() ? "-" : text;
}

// Log uses these names both to print entries and to read --severity, so changing one here also
// changes what the option accepts.
const char* SeverityName(TLogItemSeverity S) {
  switch (S) {
    case TLogItemSeverity::isError: return "error";
    case TLogItemSeverity::isWarning: return "warning";
    case TLogItemSeverity::isInfo: return "info";
    case TLogItemSeverity::isCritical: return "critical";
  }
  return "?";
}

// The name resolver of the rule fields, refreshing each list once when first asked.
TResolveID Resolver(TCtrl& Ctrl) {
  // Copies of the lambda share this set, so they agree on which lists have been fetched. Ctrl is
  // captured by reference, and the resolver must not outlive it.
  auto loaded = std::make_shared<std::set<std::string>>();
  return [&Ctrl, loaded](const std::string& Kind, const std::string& Text) -> uint32_t {
    // insert tells whether the kind is new: the first group name in a command fetches the groups,
    // and a second one is looked up in the list already in memory.
    const bool first = loaded->insert(Kind).second;
    if (Kind == "group") {
      if (first) Ctrl.RefreshGroups();
      return FindRecord(Ctrl.Groups, "group", Text).ID;
    }
    if (Kind == "quota") {
      if (first) Ctrl.RefreshQuotas();
      return FindRecord(Ctrl.Quotas, "quota", Text).ID;
    }
    if (Kind == "schedule") {
      if (first) Ctrl.RefreshSchedules();
      return FindRecord(Ctrl.Schedules, "schedule", Text).ID;
    }
    // A kind that is none of the three above is looked up among the adapters.
    if (first) Ctrl.RefreshAdapters();
    return FindRecord(Ctrl.Adapters, "adapter", Text).ID;
  };
}

// Lets RulesList save the request for the quotas when no rule would show a quota's name.
bool HasQuotaRules(const TCtrl& Ctrl) {
  for (const TGUIRuleItem& r : Ctrl.Rules)
    if (r.RateType == TRuleRateType::rtQuota) return true;
  return false;
}

// ---- rules -------------------------------------------------------------------------------------

void WriteStreamJson(TJsonWriter& J, const TCommonRuleStreamItem& S) {
  // Shared by RulesList and RulesStreams, so a stream has the same keys in the output of both.
  J.BeginObject();
  J.Key("id").UInt(S.ID);
  J.Key("address").String(S.ToString());
  J.Key("recvbytes").UInt(S.RecvBytes);
  J.Key("sendbytes").UInt(S.SendBytes);
  J.Key("recvrate").UInt(S.RecvSamples.Average());
  J.Key("sendrate").UInt(S.SendSamples.Average());
  J.Key("ratevalue").String(S.RateValue.GetAsString());
  J.Key("sincedate").String(DateToISO(S.SinceDate));
  J.Key("lastactive").String(DateToISO(S.LastActive));
  J.Key("quotausage").UInt(S.QuotaUsage);
  J.EndObject();
}

void RulesList(TSession& S, const std::vector<std::string>& Args) {
  TArgs args(Args);
  NeedCount(args.Positional(), 0, 0, "rules list");
  S.Ctrl.RefreshRules();
  if (S.Json) {
    TJsonWriter j(S.Out);
    j.BeginArray();
    // The callback writes into the object that WriteRecord has opened for the rule, so "streams"
    // becomes one more key beside the rule's own fields.
    for (const TGUIRuleItem& r : S.Ctrl.Rules)
      WriteRecord(j, r, {}, [&r](TJsonWriter& J) {
        J.Key("streams").BeginArray();
        for (const auto& s : r.Streams) WriteStreamJson(J, s);
        J.EndArray();
      });
    j.EndArray();
    return;
  }
  if (HasQuotaRules(S.Ctrl)) S.Ctrl.RefreshQuotas();
  TTable t({{"ID", kRight}, {"NAME"}, {"ENABLED"}, {"RATE"}, {"MATCH"}, {"STREAMS", kRight}, {"RECEIVED", kRight},
            {"SENT", kRight}});
  for (const TGUIRuleItem& r : S.Ctrl.Rules) {
    uint64_t recv = 0, send = 0;
    for (const auto& s : r.Streams) {
      recv += s.RecvBytes;
      send += s.SendBytes;
    }
    t.AddRow({std::to_string(r.ID), r.Name, YesNo(r.Enabled), RuleRateText(S.Ctrl, r), RuleMatchText(r),
              std::to_string(r.Streams.Count()), SizeText(recv), SizeText(send)});
  }
  t.Print(S.Out);
}

TGUIRuleItem& FindRule(TCtrl& Ctrl, const std::string& Text) { return FindRecord(Ctrl.Rules, "rule", Text); }

void RulesStreams(TSession& S, const std::vector<std::string>& Args) {
  TArgs args(Args);
  const auto pos = args.Positional();
  NeedCount(pos, 1, 1, "rules streams RULE");
  S.Ctrl.RefreshRules();
  const TGUIRuleItem& rule = FindRule(S.Ctrl, pos[0]);
  // The list of rules served to turn a name into an ID; the streams themselves come from this
  // second request.
  TCMDReader& reader = S.Ctrl.Execute(TXMLCommand::XmlGetStreams, {"id"}, {static_cast<int32_t>(rule.ID)});
  TGUIRuleStreamList streams;
  streams.LoadFromXML(reader, "items");
  if (S.Json) {
    TJsonWriter j(S.Out);
    j.BeginArray();
    for (const auto& s : streams) WriteStreamJson(j, s);
    j.EndArray();
    return;
  }
  TTable t({{"STREAM", kRight}, {"ADDRESS"}, {"RECEIVED", kRight}, {"SENT", kRight}, {"RECEIVE RATE", kRight},
            {"SEND RATE", kRight}, {"LAST ACTIVE"}});
  for (const auto& s : streams)
    t.AddRow({std::to_string(s.ID), s.ToString(), SizeText(s.RecvBytes), SizeText(s.SendBytes),
              RateText(s.RecvSamples.Average()), RateText(s.SendSamples.Average()), DateToISO(s.LastActive)});
  t.Print(S.Out);
}

void ApplyFields(TSession& S, TCommonRuleItem& Rule, const std::vector<std::string>& Fields) {
  // One resolver serves all fields of the command, so two fields that name groups cost one
  // request. A field that is refused throws halfway through, but the callers send the record only
  // after this function has returned, so the core sees none of it.
  const TResolveID resolve = Resolver(S.Ctrl);
  for (const std::string& f : Fields) {
    auto [name, value] = SplitField(f);
    // "-" keeps a password out of the command line, where the process list and the shell's history
    // would show it. In other fields "-" is an ordinary value.
    if (IsSecretPath(name) && value == "-") value = ReadSecretLine(S, name);
    SetRuleField(Rule, name, value, resolve);
  }
}

void PrintDone(TSession& S, uint32_t ID, const std::string& Text) {
  if (S.Json) {
    TJsonWriter j(S.Out);
    j.BeginObject().Key("id").UInt(ID).EndObject();
  } else {
    S.Out << Text << "\n";
  }
}

void RulesAdd(TSession& S, const std::vector<std::string>& Args) {
  TArgs args(Args);
  const std::optional<std::string> before = args.Option("--before");
  const auto pos = args.Positional();
  if (pos.empty()) throw EUsage("usage: qsctl rules add NAME [FIELD=VALUE ...] [--before RULE]");
  S.Ctrl.RefreshRules();
  TGUIRuleItem rule;
  rule.Name = pos[0];
  rule.Enabled = true;
  ApplyFields(S, rule, {pos.begin() + 1, pos.end()});
  // The IDs from before the command are the only means to recognise the new rule afterwards. With
  // 1, 2 and 5 here and 1, 2, 5 and 6 after the second refresh, the rule with ID 6 is the new one,
  // provided its name fits.
  std::set<uint32_t> existing;
  for (const auto& r : S.Ctrl.Rules) existing.insert(r.ID);
  // The core inserts a rule whose ID is given before the rule of that ID.
  rule.ID = before ? FindRule(S.Ctrl, *before).ID : 0;
  // std::cref passes the record without cutting it down to its base class. It refers to the local
  // rule, which lives until Execute has returned.
  S.Ctrl.Execute(TXMLCommand::XmlAddRule, {"item"}, {std::cref<TRemotable>(rule)});
  // The answer carries no ID: the new rule is the one of that name that was not there before.
  S.Ctrl.RefreshRules();
  // If someone else adds a rule of the same name in the meantime, the highest of the new IDs is
  // reported. The ID stays 0 when no new rule of that name is found.
  uint32_t id = 0;
  for (const auto& r : S.Ctrl.Rules)
    if (!existing.count(r.ID) && r.Name == rule.Name) id = std::max(id, r.ID);
  PrintDone(S, id, Format("Rule %u \"%s\" added.", id, rule.Name.c_str()));
}

void RulesEdit(TSession& S, const std::vector<std::string>& Args) {
  TArgs args(Args);
  const auto pos = args.Positional();
  if (pos.size() < 2) throw EUsage("usage: qsctl rules edit RULE FIELD=VALUE ...");
  S.Ctrl.RefreshRules();
  TGUIRuleItem& rule = FindRule(S.Ctrl, pos[0]);
  ApplyFields(S, rule, {pos.begin() + 1, pos.end()});
  // The whole record goes back: fields the item lacks would read as 0 or empty.
  S.Ctrl.Execute(TXMLCommand::XmlEditRule, {"item"}, {std::cref<TRemotable>(rule)});
  PrintDone(S, rule.ID, Format("Rule %u \"%s\" changed.", rule.ID, rule.Name.c_str()));
}

void RulesDel(TSession& S, const std::vector<std::string>& Args) {
  TArgs args(Args);
  const auto pos = args.Positional();
  NeedCount(pos, 1, 1, "rules del RULE");
  S.Ctrl.RefreshRules();
  const TGUIRuleItem& rule = FindRule(S.Ctrl, pos[0]);
  // ID and name are copied because rule refers into Ctrl.Rules, while the message is put together
  // only after the command has run.
  const uint32_t id = rule.ID;
  const std::string name = rule.Name;
  S.Ctrl.Execute(TXMLCommand::XmlDelRule, {"id"}, {static_cast<int32_t>(id)});
  PrintDone(S, id, Format("Rule %u \"%s\" deleted.", id, name.c_str()));
}

void RulesMove(TSession& S, const std::vector<std::string>& Args) {
  TArgs args(Args);
  const auto pos = args.Positional();
  NeedCount(pos, 2, 2, "rules move RULE TARGET-RULE");
  S.Ctrl.RefreshRules();
  // sid is the rule that moves and tid the one whose place it takes. Both are looked up before the
  // command goes out, so a wrong name changes nothing.
  const uint32_t sid = FindRule(S.Ctrl, pos[0]).ID;
  const uint32_t tid = FindRule(S.Ctrl, pos[1]).ID;
  S.Ctrl.Execute(TXMLCommand::XmlMoveRule, {"sid", "tid"}, {static_cast<int32_t>(sid), static_cast<int32_t>(tid)});
  PrintDone(S, sid, Format("Rule %u moved to the place of rule %u.", sid, tid));
}

void SetEnabled(TSession& S, const std::vector<std::string>& Args, bool Enabled) {
  TArgs args(Args);
  const bool all = args.Flag("--all");
  const auto pos = args.Positional();
  const char* word = Enabled ? "enable" : "disable";
  // The comparison is true when both --all and names are given, and also when neither is: exactly
  // one of the two is required.
  if (all == !pos.empty()) throw EUsage(Format("usage: qsctl rules %s RULE ... | --all", word));
  if (all) {
    // One command covers all rules, so the list is not fetched at all.
    S.Ctrl.Execute(TXMLCommand::XmlEnableDisableRules, {"enabled"}, {Enabled});
    if (S.Json) {
      TJsonWriter j(S.Out);
      j.BeginObject().Key("enabled").Bool(Enabled).EndObject();
    } else {
      S.Out << "Every rule " << (Enabled ? "enabled" : "disabled") << ".\n";
    }
    return;
  }
  S.Ctrl.RefreshRules();
  // Every name is checked before anything changes.
  std::vector<TGUIRuleItem*> rules;
  // The pointers lead into Ctrl.Rules, so the list must not be refreshed before the loop below is
  // through.
  for (const std::string& p : pos) rules.push_back(&FindRule(S.Ctrl, p));
  // The writer exists only in JSON mode and lives across the loop, so the IDs end up in one array.
  std::optional<TJsonWriter> j;
  if (S.Json) j.emplace(S.Out).BeginArray();
  for (TGUIRuleItem* r : rules) {
    r->Enabled = Enabled;
    // Each rule goes back in a request of its own. An error in the middle leaves the rules before
    // it changed and the ones after it as they were.
    S.Ctrl.Execute(TXMLCommand::XmlEditRule, {"item"}, {std::cref<TRemotable>(*r)});
    if (j) j->UInt(r->ID);
    else S.Out << Format("Rule %u \"%s\" %s.", r->ID, r->Name.c_str(), Enabled ? "enabled" : "disabled") << "\n";
  }
  if (j) j->EndArray();
}

void RulesEnable(TSession& S, const std::vector<std::string>& Args) { SetEnabled(S, Args, true); }
void RulesDisable(TSession& S, const std::vector<std::string>& Args) { SetEnabled(S, Args, false); }

// ---- groups, quotas, schedules -----------------------------------------------------------------

template <typename L>
void PrintJsonList(TSession& S, const L& List) {
  TJsonWriter j(S.Out);
  j.BeginArray();
  for (const auto& item : List) WriteRecord(j, item);
  j.EndArray();
}

void Groups(TSession& S, const std::vector<std::string>& Args) {
  TArgs args(Args);
  NeedCount(args.Positional(), 0, 0, "groups");
  S.Ctrl.RefreshGroups();
  if (S.Json) return PrintJsonList(S, S.Ctrl.Groups);
  TTable t({{"ID", kRight}, {"NAME"}, {"ENTRIES", kRight}, {"ADDRESSES"}});
  for (const TGUIGroupItem& g : S.Ctrl.Groups) {
    std::string entries;
    for (const TGroupAddrItem& e : g.Items) {
      entries += entries.empty() ? "" : ", ";
      // An entry can itself be a group. It holds just an ID, which is shown by the group's name.
      entries += e.AddrType == TRuleAddrType::atGroup ? "group " + S.Ctrl.GroupName(e.GroupID) : e.ToString();
    }
    t.AddRow({std::to_string(g.ID), g.Name, std::to_string(g.Items.Count()), entries});
  }
  t.Print(S.Out);
}

void Quotas(TSession& S, const std::vector<std::string>& Args) {
  TArgs args(Args);
  NeedCount(args.Positional(), 0, 0, "quotas");
  S.Ctrl.RefreshQuotas();
  if (S.Json) return PrintJsonList(S, S.Ctrl.Quotas);
  TTable t({{"ID", kRight}, {"NAME"}, {"QUOTA"}, {"RATE"}, {"REDUCED RATE"}});
  for (const TGUIQuotaItem& q : S.Ctrl.Quotas)
    t.AddRow({std::to_string(q.ID), q.Name, q.ToString(), S.Ctrl.Settings.RateText(q.InitialRate),
              S.Ctrl.Settings.RateText(q.ReducedRate)});
  t.Print(S.Out);
}

void Schedules(TSession& S, const std::vector<std::string>& Args) {
  TArgs args(Args);
  NeedCount(args.Positional(), 0, 0, "schedules");
  S.Ctrl.RefreshSchedules();
  if (S.Json) return PrintJsonList(S, S.Ctrl.Schedules);
  TTable t({{"ID", kRight}, {"NAME"}, {"ACTIVE"}, {"MON"}, {"TUE"}, {"WED"}, {"THU"}, {"FRI"}, {"SAT"}, {"SUN"}});
  for (const TCommonScheduleItem& s : S.Ctrl.Schedules) {
    std::vector<std::string> row = {std::to_string(s.ID), s.Name, YesNo(s.Active)};
    // Day 1 is Monday and day 7 Sunday, in the order of the columns above.
    for (int d = 1; d <= 7; ++d) row.push_back(HourRanges(s, d));
    t.AddRow(std::move(row));
  }
  t.Print(S.Out);
}

// ---- usage and live rates ----------------------------------------------------------------------

void Usage(TSession& S, const std::vector<std::string>& Args) {
  TArgs args(Args);
  const auto day = args.Option("--day");
  const auto from = args.Option("--from");
  const auto to = args.Option("--to");
  const bool byStream = args.Flag("--by-stream");
  const auto pos = args.Positional();
  NeedCount(pos, 0, 1, "usage [RULE] [--day DATE | --from DATE] [--to DATE] [--by-stream]");
  if (day && (from || to)) throw EUsage("--day goes alone, without --from and --to");
  // Both ends are inclusive. --day sets first and last to the same day, while 0 and 1e9 stand for
  // an open beginning and an open end, so that a missing option cuts nothing off.
  const TDateTime first = day ? ParseDay("--day", *day) : from ? ParseDay("--from", *from) : 0;
  const TDateTime last = day ? first : to ? ParseDay("--to", *to) : 1e9;
  if (last < first) throw EUsage("--to is before --from");

  uint32_t ruleID = 0;
  std::string ruleName = "all rules";
  // The word "all" does the same as no rule: the ID stays 0, which asks for the usage of all
  // rules. A rule that is itself named "all" has to be given by its ID.
  if (!pos.empty() && pos[0] != "all") {
    S.Ctrl.RefreshRules();
    const TGUIRuleItem& rule = FindRule(S.Ctrl, pos[0]);
    ruleID = rule.ID;
    ruleName = rule.Name;
  }
  // The core answers every day it has, or one day: one request either way.
  std::vector<std::string> names = {"id", "limit"};
  // names and values belong together by position, so an entry added to one needs its partner in
  // the other. limit is true just when --day is given, and "@day" then says which day.
  std::vector<TCommandValue> values = {static_cast<int32_t>(ruleID), bool(day)};
  if (day) {
    names.push_back("@day");
    values.emplace_back(first);
  }
  const TXMLCommand command = byStream ? TXMLCommand::XmlGetUsageUngrouped : TXMLCommand::XmlGetUsageGrouped;
  TCMDReader& reader = S.Ctrl.Execute(command, names, values);
  // The two kinds of answer are brought into this one form, so that the filter, the sums and the
  // output need no second version. Stream is 0 for grouped usage and is not shown then.
  struct TRow {
    TDateTime Day;
    uint32_t Stream;
    uint64_t Recv, Send;
  };
  std::vector<TRow> rows;
  if (byStream) {
    TRemotableList<TCommonUsageUngroupedItem> list;
    list.LoadFromXML(reader, "items");
    for (const auto& u : list) rows.push_back({u.Day, u.StreamID, u.RecvBytes, u.SendBytes});
  } else {
    TRemotableList<TCommonUsageGroupedItem> list;
    list.LoadFromXML(reader, "items");
    for (const auto& u : list) rows.push_back({u.Day, 0, u.RecvBytes, u.SendBytes});
  }
  // --from and --to are not part of the request, so the range is cut out here, before the totals
  // are added up.
  std::erase_if(rows, [&](const TRow& r) { return DateOf(r.Day) < first || DateOf(r.Day) > last; });
  // The sort is stable, so the streams of one day keep the order in which the core sent them.
  std::stable_sort(rows.begin(), rows.end(), [](const TRow& a, const TRow& b) { return a.Day < b.Day; });
  uint64_t recv = 0, send = 0;
  for (const TRow& r : rows) {
    recv += r.Recv;
    send += r.Send;
  }
  if (S.Json) {
    TJsonWriter j(S.Out);
    j.BeginObject();
    j.Key("rule").UInt(ruleID);
    j.Key("days").BeginArray();
    for (const TRow& r : rows) {
      j.BeginObject().Key("day").String(DateToISO(r.Day));
      if (byStream) j.Key("stream").UInt(r.Stream);
      j.Key("recvbytes").UInt(r.Recv).Key("sendbytes").UInt(r.Send).EndObject();
    }
    j.EndArray();
    j.Key("recvbytes").UInt(recv).Key("sendbytes").UInt(send);
    j.EndObject();
    return;
  }
  S.Out << "Usage of " << (ruleID ? Format("rule %u \"%s\"", ruleID, ruleName.c_str()) : ruleName) << "\n";
  std::vector<TTable::TColumn> columns = {{"DAY"}};
  if (byStream) columns.push_back({"STREAM", kRight});
  for (const char* c : {"RECEIVED", "SENT", "TOTAL", "BYTES"}) columns.push_back({c, kRight});
  TTable t(columns);
  // Adds the stream's cell only with --by-stream, so that a row has as many cells as there are
  // columns. The total goes through here as well, with an empty stream.
  const auto add = [&](const std::string& Day, const std::string& Stream, uint64_t R, uint64_t Sd) {
    std::vector<std::string> row = {Day};
    if (byStream) row.push_back(Stream);
    for (const std::string& c : {SizeText(R), SizeText(Sd), SizeText(R + Sd), std::to_string(R + Sd)}) row.push_back(c);
    t.AddRow(std::move(row));
  };
  for (const TRow& r : rows) add(DateToISO(r.Day), std::to_string(r.Stream), r.Recv, r.Send);
  add("total", "", recv, send);
  t.Print(S.Out);
}

void Live(TSession& S, const std::vector<std::string>& Args) {
  TArgs args(Args);
  const auto top = args.Option("--top");
  NeedCount(args.Positional(), 0, 0, "live [--top N]");
  const int32_t limit = top ? static_cast<int32_t>(ParseID("--top", *top)) : 100;
  TCMDReader& reader = S.Ctrl.Execute(TXMLCommand::XmlGetRealTimeUsage, {"items"}, {limit});
  TCommonLiveUsageList<TCommonLiveUsageItem> live;
  live.LoadFromXML(reader, "items");
  // The two totals are read before RefreshRules, because that sends another request and reader may
  // then no longer hold this answer.
  const int64_t in = reader.ReadInt64("in");
  const int64_t out = reader.ReadInt64("out");
  // Which rule and address each stream is.
  S.Ctrl.RefreshRules();
  // Maps a stream's ID to its rule and its record. The pointers lead into Ctrl.Rules and hold as
  // long as that list is not refreshed again.
  std::map<uint32_t, std::pair<const TGUIRuleItem*, const TGUIRuleStreamItem*>> streams;
  for (const auto& r : S.Ctrl.Rules)
    for (const auto& s : r.Streams) streams[s.ID] = {&r, &s};
  if (S.Json) {
    TJsonWriter j(S.Out);
    j.BeginObject();
    j.Key("streams").BeginArray();
    for (const auto& l : live) {
      // Rates and rules come from two requests, so a stream may have no rule in the map. JSON then
      // leaves out the rule and address keys, and the table shows "?" in their place.
      const auto it = streams.find(l.ID);
      j.BeginObject().Key("stream").UInt(l.ID);
      if (it != streams.end()) {
        j.Key("rule").UInt(it->second.first->ID);
        j.Key("rulename").String(it->second.first->Name);
        j.Key("address").String(it->second.second->ToString());
      }
      j.Key("recvrate").UInt(l.RecvSamples.Average()).Key("sendrate").UInt(l.SendSamples.Average());
      j.Key("connections").UInt(l.ConnCount).EndObject();
    }
    j.EndArray();
    j.Key("in").Int(in).Key("out").Int(out);
    j.EndObject();
    return;
  }
  TTable t({{"STREAM", kRight}, {"RULE"}, {"ADDRESS"}, {"RECEIVE", kRight}, {"SEND", kRight}, {"CONNECTIONS", kRight}});
  for (const auto& l : live) {
    const auto it = streams.find(l.ID);
    const std::string rule = it == streams.end() ? "?" : it->second.first->Name;
    const std::string addr = it == streams.end() ? "?" : it->second.second->ToString();
    t.AddRow({std::to_string(l.ID), rule, addr, RateText(l.RecvSamples.Average()), RateText(l.SendSamples.Average()),
              std::to_string(l.ConnCount)});
  }
  // The totals come from the core's answer and not from adding up the rows, since --top may have
  // cut the list short.
  t.AddRow({"total", "", "", RateText(static_cast<uint64_t>(in)), RateText(static_cast<uint64_t>(out)), ""});
  t.Print(S.Out);
}

// ---- log ---------------------------------------------------------------------------------------

void Log(TSession& S, const std::vector<std::string>& Args) {
  TArgs args(Args);
  const auto severity = args.Option("--severity");
  const auto lastText = args.Option("--last");
  const bool all = args.Flag("--all");
  NeedCount(args.Positional(), 0, 0, "log [--severity error,warning,info,critical] [--last N | --all]");
  // A name sets the bit of its enum value: the names for the values 0 and 2 together give 1 + 4 =
  // 5. Without --severity the mask stays 0.
  int32_t mask = 0;
  if (severity) {
    std::stringstream in(*severity);
    std::string part;
    // An empty part matches none of the names, so "error,,info" is refused like a misspelt one.
    while (std::getline(in, part, ',')) {
      bool found = false;
      for (int i = 0; i < 4; ++i)
        if (part == SeverityName(static_cast<TLogItemSeverity>(i))) {
          mask |= 1 << i;
          found = true;
        }
      if (!found) throw EUsage("--severity takes error, warning, info and critical, not \"" + part + "\"");
    }
  }
  // --all takes precedence over --last, and SIZE_MAX then stands for no limit.
  const size_t last = all ? SIZE_MAX : lastText ? ParseID("--last", *lastText) : 50;
  TCMDReader& reader = S.Ctrl.Execute(TXMLCommand::XmlGetLog, {"items"}, {mask});
  TRemotableList<TCommonLogItem> entries;
  entries.LoadFromXML(reader, "items");
  // Skips all but the last entries: of 120 with the default of 50 the output begins at index 70.
  // The limit is capped before it is compared as an int, since SIZE_MAX would turn into -1. Where
  // the subtraction is reached, last is below the count and fits.
  const int begin = entries.Count() > static_cast<int>(std::min<size_t>(last, INT32_MAX))
                        ? entries.Count() - static_cast<int>(last)
                        : 0;
  if (S.Json) {
    TJsonWriter j(S.Out);
    j.BeginArray();
    for (int i = begin; i < entries.Count(); ++i) WriteRecord(j, entries[i]);
    j.EndArray();
    return;
  }
  TTable t({{"ID", kRight}, {"TIME"}, {"SEVERITY"}, {"MESSAGE"}});
  for (int i = begin; i < entries.Count(); ++i) {
    const TCommonLogItem& e = entries[i];
    t.AddRow({std::to_string(e.ID), DateTimeToText(e.TimeStamp), SeverityName(e.Severity), e.Msg});
  }
  t.Print(S.Out);
}

// ---- settings ----------------------------------------------------------------------------------

void SettingsGet(TSession& S, const std::vector<std::string>& Args) {
  TArgs args(Args);
  const auto names = args.Positional();
  S.Ctrl.RefreshSettings();
  std::vector<std::pair<std::string, std::string>> values;
  ForEachProp(S.Ctrl.Settings, [&](const std::string& Path, const std::string& Text) {
    // Secrets are replaced while the values are collected, so the table, the single value and the
    // JSON of chosen names do not get to see them. An empty one stays empty, which shows that no
    // password is set.
    const std::string shown = IsSecretPath(Path) && !Text.empty() ? kHiddenSecret : Text;
    values.emplace_back(Path, shown);
  });
  if (!names.empty()) {
    std::vector<std::pair<std::string, std::string>> chosen;
    for (const std::string& n : names) {
      std::string key = n;
      // The paths from ForEachProp are in small letters, so the name asked for is lowered to
      // match: Email.ServName finds email.servname.
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const auto it = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == key; });
      if (it == values.end()) throw EUsage("no setting \"" + n + "\" (qsctl settings get lists them)");
      chosen.push_back(*it);
    }
    values = std::move(chosen);
  }
  if (S.Json) {
    TJsonWriter j(S.Out);
    // All settings together are written as a nested record in which numbers stay numbers, and
    // WriteRecord hides the secrets itself. Chosen settings become a flat object of path and text.
    if (names.empty()) {
      WriteRecord(j, S.Ctrl.Settings);
    } else {
      j.BeginObject();
      for (const auto& [k, v] : values) j.Key(k).String(v);
      j.EndObject();
    }
    return;
  }
  // A single name prints the bare value without a heading, so that a shell script can use it as it
  // is.
  if (names.size() == 1) {
    S.Out << values.front().second << "\n";
    return;
  }
  TTable t({{"SETTING"}, {"VALUE"}});
  for (const auto& [k, v] : values) t.AddRow({k, v});
  t.Print(S.Out);
}

void SettingsSet(TSession& S, const std::vector<std::string>& Args) {
  TArgs args(Args);
  const auto pos = args.Positional();
  if (pos.empty()) throw EUsage("usage: qsctl settings set NAME=VALUE ...");
  // The whole record goes back to the core, so it has to start from the present values; otherwise
  // the settings not named here would be overwritten.
  S.Ctrl.RefreshSettings();
  for (const std::string& a : pos) {
    auto [name, value] = SplitField(a);
    if (IsSecretPath(name) && value == "-") value = ReadSecretLine(S, name);
    // Changes only the copy in memory. The command goes out after the loop, so one refused pair
    // leaves all of the core's settings as they were.
    SetPropPath(S.Ctrl.Settings, name, value);
  }
  S.Ctrl.Execute(TXMLCommand::XmlSetSettings, {"item"}, {std::cref<TRemotable>(S.Ctrl.Settings)});
  if (S.Json) {
    TJsonWriter j(S.Out);
    j.BeginObject().Key("changed").UInt(pos.size()).EndObject();
  } else {
    S.Out << "Settings stored.\n";
  }
}

// ---- backup and restore ------------------------------------------------------------------------

void Backup(TSession& S, const std::vector<std::string>& Args) {
  TArgs args(Args);
  const auto pos = args.Positional();
  NeedCount(pos, 1, 1, "backup FILE (- for standard output)");
  const std::string& path = pos[0];
  if (path == "-" && ::isatty(STDOUT_FILENO)) throw EUsage("the backup is binary; give a file or redirect the output");
  if (::isatty(STDERR_FILENO)) std::cerr << "Backing up the core's database ..." << std::endl;
  TCMDReader& reader = S.Ctrl.Execute(TXMLCommand::XmlDBBackup);
  // The database arrives as Base64 text around gzip data. The bytes are stored still packed, which
  // is the form that Restore expects.
  const TBytes packed = Base64Decode(reader.ReadText("item"));
  if (path == "-") {
    S.Out.write(reinterpret_cast<const char*>(packed.data()), static_cast<std::streamsize>(packed.size()));
    return;
  }
  // The copy holds the passwords: only its owner reads it. Written beside the target, then
  // renamed, so an interrupted backup never leaves half a file under the name.
  const std::string temp = path + ".part";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw EUsage("cannot write " + temp + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < packed.size()) {
    // write may take fewer bytes than offered, so the loop goes on from done. EINTR means that a
    // signal came before anything was written, and the same piece is tried again.
    const ssize_t n = ::write(fd, packed.data() + done, packed.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close and unlink can change errno, so the cause is kept before the cleanup.
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      throw EUsage("cannot write " + temp + ": " + std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  // The order matters: fsync brings the data to the disk before rename puts it under the final
  // name, so that a crash does not leave that name on an incomplete file. The temporary file lies
  // in the target's folder, and so rename can replace an older backup in a single step.
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw EUsage("cannot write " + path + ": " + std::strerror(err));
  }
  if (S.Json) {
    TJsonWriter j(S.Out);
    j.BeginObject().Key("file").String(path).Key("bytes").UInt(packed.size()).EndObject();
  } else {
    S.Out << "Database backed up to " << path << " (" << SizeText(packed.size()) << ", gzip).\n";
  }
}

void Restore(TSession& S, const std::vector<std::string>& Args) {
  TArgs args(Args);
  const auto pos = args.Positional();
  NeedCount(pos, 1, 1, "restore FILE (- for standard input)");
  std::string data;
  if (pos[0] == "-") {
    data.assign(std::istreambuf_iterator<char>(S.In), {});
  } else {
    std::ifstream in(pos[0], std::ios::binary);
    if (!in) throw EUsage("cannot read " + pos[0]);
    data.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Gzip data begins with the bytes 1f and 8b. Checking them here refuses a file of another kind
  // before a request is sent that replaces the database.
  if (data.size() < 2 || static_cast<uint8_t>(data[0]) != 0x1f || static_cast<uint8_t>(data[1]) != 0x8b)
    throw EUsage(pos[0] + " is not a backup made by qsctl backup (no gzip data)");
  const std::string text = Base64Encode(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  S.Ctrl.Execute(TXMLCommand::XmlDBRestore, {"item"}, {text});
  // The answer carries the administrator password of the restored settings; it is not shown.
  if (S.Json) {
    TJsonWriter j(S.Out);
    j.BeginObject().Key("restored").Bool(true).EndObject();
  } else {
    S.Out << "Database restored; the administrator password is now the one stored in the backup.\n";
  }
}

// ---- mail test ---------------------------------------------------------------------------------

// The mail settings with the recipient as "id", as the mail test reads them.
class TEmailTestItem : public TEmailSettings {
 public:
  QS_REMOTABLE(TEmailTestItem)
  std::string Recipient;
};

void EmailTest(TSession& S, const std::vector<std::string>& Args) {
  TArgs args(Args);
  const auto pos = args.Positional();
  if (pos.empty()) throw EUsage("usage: qsctl email-test RECIPIENT [FIELD=VALUE ...]");
  S.Ctrl.RefreshSettings();
  TEmailTestItem item;
  // Starts from the stored mail settings, and the FIELD=VALUE words change only this copy. Another
  // server or password can thus be tried out without storing it.
  item.Assign(S.Ctrl.Settings.Email);
  for (size_t i = 1; i < pos.size(); ++i) {
    auto [name, value] = SplitField(pos[i]);
    if (IsSecretPath(name) && value == "-") value = ReadSecretLine(S, name);
    if (name == "id") throw EUsage("the recipient is the first argument");
    SetPropPath(item, name, value);
  }
  // Set after the fields, so the first argument decides the recipient whatever the loop has
  // written into the item.
  item.Recipient = pos[0];
  S.Ctrl.Execute(TXMLCommand::XmlEmailTest, {"item"}, {std::cref<TRemotable>(item)});
  if (S.Json) {
    TJsonWriter j(S.Out);
    j.BeginObject().Key("sent").String(item.Recipient).EndObject();
  } else {
    S.Out << "Test message sent to " << item.Recipient << " through " << item.ServName << ".\n";
  }
}

// Takes over the published fields of TEmailSettings and adds "ID" for the recipient, so the item
// can be sent as one record. The table is static and is built on the first call.
const TPropTable& TEmailTestItem::ClassProps() {
  static const TPropTable t =
      TPropTableBuilder<TEmailTestItem>(TEmailSettings::ClassProps()).Field("ID", &TEmailTestItem::Recipient).Build();
  return t;
}

}  // namespace

// ---- the table ---------------------------------------------------------------------------------

const std::vector<TCommand>& Commands() {
  // The order here is also the order of the help text. A trailing true marks the default of its
  // word, so "qsctl rules" runs the list. An entry with an empty second word matches on the first
  // one alone, and must therefore be the sole entry for that word.
  static const std::vector<TCommand> table = {
      {"rules", "list", "", "the rules with their rates, matches and usage", RulesList, true},
      {"rules", "streams", "RULE", "the streams of a rule with their usage and rates", RulesStreams},
      {"rules", "add", "NAME [FIELD=VALUE ...] [--before RULE]", "adds an enabled rule", RulesAdd},
      {"rules", "edit", "RULE FIELD=VALUE ...", "changes fields of a rule", RulesEdit},
      {"rules", "del", "RULE", "deletes a rule", RulesDel},
      {"rules", "move", "RULE TARGET-RULE", "moves a rule to the place of another", RulesMove},
      {"rules", "enable", "RULE ... | --all", "enables rules", RulesEnable},
      {"rules", "disable", "RULE ... | --all", "disables rules", RulesDisable},
      {"groups", "", "", "the address groups", Groups},
      {"quotas", "", "", "the quotas", Quotas},
      {"schedules", "", "", "the schedules and their active hours", Schedules},
      {"usage", "", "[RULE] [--day DATE | --from DATE --to DATE] [--by-stream]", "usage per day", Usage},
      {"live", "", "[--top N]", "the live rates of the busiest streams", Live},
      {"log", "", "[--severity LIST] [--last N | --all]", "the event log", Log},
      {"settings", "get", "[NAME ...]", "the core's settings (passwords hidden)", SettingsGet, true},
      {"settings", "set", "NAME=VALUE ...", "changes settings", SettingsSet},
      {"backup", "", "FILE", "saves a copy of the core's database (gzip)", Backup},
      {"restore", "", "FILE", "replaces the core's database by a backup", Restore},
      {"email-test", "", "RECIPIENT [FIELD=VALUE ...]", "sends a test message with the mail settings", EmailTest},
  };
  return table;
}

bool IsSubcommandWord(const std::string& Word) {
  const auto& t = Commands();
  return std::any_of(t.begin(), t.end(), [&](const TCommand& c) { return Word == c.Word; });
}

void RunSubcommand(TSession& Session, const std::vector<std::string>& Args) {
  if (Args.empty()) throw EUsage("no command given");
  const std::string& word = Args[0];
  const TCommand* fallback = nullptr;
  for (const TCommand& c : Commands()) {
    if (word != c.Word) continue;
    // Nothing is cut off but the words that chose the entry: "usage 5 --by-stream" passes on "5"
    // and "--by-stream", and "rules del 5" passes on just "5".
    if (*c.SubWord == 0) return c.Run(Session, {Args.begin() + 1, Args.end()});
    if (Args.size() > 1 && Args[1] == c.SubWord) return c.Run(Session, {Args.begin() + 2, Args.end()});
    if (c.Default) fallback = &c;
  }
  // The default runs only when nothing or an option follows the word. Another word, as in "rules
  // remove", is more likely a mistyped subcommand, and reading it as an argument of the default
  // would hide that.
  if (fallback && (Args.size() == 1 || Args[1].rfind("--", 0) == 0))
    return fallback->Run(Session, {Args.begin() + 1, Args.end()});
  // Gathers the second words for the message: "settings put" is answered with "qsctl settings
  // takes get|set, not "put"".
  std::string subs;
  for (const TCommand& c : Commands())
    if (word == c.Word) subs += std::string(subs.empty() ? "" : "|") + c.SubWord;
  throw EUsage("qsctl " + word + " takes " + subs + (Args.size() > 1 ? ", not \"" + Args[1] + "\"" : ""));
}

std::string SubcommandUsage() {
  std::string text;
  for (const TCommand& c : Commands()) {
    std::string words = std::string(c.Word) + (*c.SubWord ? std::string(" ") + c.SubWord : "");
    std::string line = "  qsctl " + words + (*c.Usage ? std::string(" ") + c.Usage : "");
    // The help starts at column 64. A shorter line is filled up with blanks, and one of 64
    // characters or more gets its help on the next line, indented by the same 64.
    if (line.size() < 64) line.append(64 - line.size(), ' ');
    else line += "\n" + std::string(64, ' ');
    text += line + c.Help + "\n";
  }
  return text;
}

}  // namespace qs::ctl

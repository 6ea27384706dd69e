// The command-line forms of qsctl's rule fields, settings paths and JSON output.

#include "tools/Ctl.Fields.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/Common.Settings.h"
#include "tools/Ctl.Output.h"

namespace qs::ctl {
namespace {

// Knows one group, "office" with the ID 7, and refuses other names with EUsage. The row
// "group:office" therefore expects the text "7", and "group:nobody" belongs to the texts that must
// fail.
uint32_t NoGroups(const std::string& Text) {
  if (Text == "office") return 7;
  throw EUsage("no group named \"" + Text + "\"");
}

TEST(CtlFieldsTest, Addresses) {
  struct Row {
    const char* Text;
    TRuleAddrType Type;
    const char* AsString;
    bool Inverted;
  };
  const Row rows[] = {
      {"any", TRuleAddrType::atAny, "", false},
      {"local", TRuleAddrType::atLocalHost, "", false},
      {"10.0.0.1", TRuleAddrType::atSingleIPv4, "10.0.0.1", false},
      {"!10.0.0.1", TRuleAddrType::atSingleIPv4, "10.0.0.1", true},
      {"fe80::1", TRuleAddrType::atSingleIPv6, "fe80::1", false},
      {"10.0.0.1-10.0.0.99", TRuleAddrType::atRangeIPv4, "10.0.0.1,10.0.0.99", false},
      {"10.1.2.3/24", TRuleAddrType::atRangeIPv4, "10.1.2.0,10.1.2.255", false},
      {"10.1.2.3/8", TRuleAddrType::atRangeIPv4, "10.0.0.0,10.255.255.255", false},
      {"2001:db8::/127", TRuleAddrType::atRangeIPv6, "2001:db8::,2001:db8::1", false},
      {"00:1a:2b:3c:4d:5e", TRuleAddrType::atSingleHW, "001A2B3C4D5E", false},
      {"group:office", TRuleAddrType::atGroup, "7", false},
      {"domain:example.com", TRuleAddrType::atDomainName, "example.com", false},
  };
  for (const Row& r : rows) {
    TRuleAddr a;
    ParseAddr("src", r.Text, a, NoGroups);
    EXPECT_EQ(a.AddrType, r.Type) << r.Text;
    EXPECT_EQ(a.GetAsString(), r.AsString) << r.Text;
    EXPECT_EQ(a.Inverted, r.Inverted) << r.Text;
  }
  // In turn: ends of two address families, a prefix longer than the 32 bits of IPv4, a text of no
  // known form, a group the resolver refuses, and an octet above 255.
  for (const char* bad : {"10.0.0.1-fe80::1", "10.0.0.0/33", "nonsense", "group:nobody", "10.0.0.300"}) {
    TRuleAddr a;
    EXPECT_THROW(ParseAddr("src", bad, a, NoGroups), EUsage) << bad;
  }
}

TEST(CtlFieldsTest, RatesAndPorts) {
  struct Row {
    const char* Text;
    int32_t In, Out;
  };
  // The suffixes are decimal: 500k is 500 * 1000 and 1.5M is 1500000. A single value sets both
  // directions, while 2M:256k gives in first and out second. The words map to 0, -1 and -2, and
  // "Blocked" shows that their case does not matter.
  for (const Row& r : {Row{"1000", 1000, 1000}, Row{"500k", 500000, 500000}, Row{"2M:256k", 2000000, 256000},
                       Row{"1.5M", 1500000, 1500000}, Row{"unlimited", 0, 0}, Row{"Blocked", -1, -1},
                       Row{"suspended", -2, -2}}) {
    TRuleRateValue v;
    ParseRate("rate", r.Text, v);
    EXPECT_EQ(v.InValue, r.In) << r.Text;
    EXPECT_EQ(v.OutValue, r.Out) << r.Text;
  }
  // 0 is refused as a number although it is what "unlimited" stores, and -5 although negative
  // values exist for the other words. "1M:" lacks its second half.
  for (const char* bad : {"0", "-5", "3G", "fast", "1M:", ""}) {
    TRuleRateValue v;
    EXPECT_THROW(ParseRate("rate", bad, v), EUsage) << bad;
  }
  TRulePort p;
  // The ! turns the whole list round, not just 443, and the ports come back in ascending order
  // whatever order they were typed in.
  ParsePort("dstport", "!443,80,1000-1002", p);
  EXPECT_EQ(p.GetPortType(), TRulePortType::ptSpecific);
  EXPECT_EQ(p.GetAsString(), "80,443,1000-1002");
  EXPECT_TRUE(p.Inverted);
  // The same p is parsed again, so "any" has to replace the list that the first call left in it.
  ParsePort("dstport", "any", p);
  EXPECT_EQ(p.GetPortType(), TRulePortType::ptAny);
  // Port numbers have 16 bits, so 65535 is the highest.
  EXPECT_THROW(ParsePort("dstport", "70000", p), EUsage);
}

TEST(CtlFieldsTest, RuleFieldsAndPropertyPaths) {
  TCommonRuleItem rule;
  // Knows one name of one kind. Its message for others, such as "no quota named", is what the row
  // with "weekly" below looks for.
  const TResolveID resolve = [](const std::string& Kind, const std::string& Text) -> uint32_t {
    if (Kind == "quota" && Text == "monthly") return 3;
    throw EUsage("no " + Kind + " named \"" + Text + "\"");
  };
  SetRuleField(rule, "direction", "in", resolve);
  SetRuleField(rule, "protocol", "tcp6", resolve);
  SetRuleField(rule, "tracking", "dst-hw", resolve);
  // One field changes two members: the resolver's 3 goes to QuotaID, and RateType becomes rtQuota
  // without being set by a field of its own.
  SetRuleField(rule, "quota", "monthly", resolve);
  SetRuleField(rule, "TimePenalty.Threshold", "100", resolve);  // any published path
  SetRuleField(rule, "floodpenalty", "yes", resolve);
  EXPECT_EQ(rule.Direction, TRuleDirection::rdIn);
  EXPECT_EQ(rule.Protocol, TRuleProtocol::rpIPv6TCP);
  EXPECT_EQ(rule.Tracking, TRuleTracking::rtDstHWAddr);
  EXPECT_EQ(rule.RateType, TRuleRateType::rtQuota);
  EXPECT_EQ(rule.QuotaID, 3u);
  EXPECT_EQ(rule.TimePenalty.Threshold, 100u);
  EXPECT_TRUE(rule.FloodPenalty);
  EXPECT_EQ(RuleMatchText(rule), "in tcp6 any -> any");
  struct Bad {
    const char* Name;
    const char* Value;
    const char* Message;
  };
  // Message is a part of the expected error text, so a row shows that the value is refused for the
  // right reason and not merely refused.
  for (const Bad& b : {Bad{"protocol", "sctp", "one of any, ipv4, tcp"}, Bad{"nosuchfield", "1", "no field"},
                       Bad{"timepenalty", "1", "not a single value"}, Bad{"enabled", "maybe", "yes or no"},
                       Bad{"quotaid", "-1", "a whole number from 0"}, Bad{"quota", "weekly", "no quota named"},
                       Bad{"validitydate", "soon", "a value of its kind"}}) {
    try {
      SetRuleField(rule, b.Name, b.Value, resolve);
      ADD_FAILURE() << b.Name << "=" << b.Value << " was accepted";
    } catch (const EUsage& e) {
      EXPECT_NE(std::string(e.what()).find(b.Message), std::string::npos) << e.what();
    }
  }
}

TEST(CtlOutputTest, SettingsFlattenWithSecretsHidden) {
  TCommonSettings s;
  s.UserPassword = "admin-secret";
  s.Email.ServName = "mail.example:25";
  s.FilterList.AddUnique("10.0.0.0-10.255.255.255");
  SetPropPath(s, "email.authpass", "mail-secret");
  SetPropPath(s, "MaxQueueSize", "64");
  std::map<std::string, std::string> seen;
  // The walk hands out one value at a time under its dotted path in small letters, so
  // "MaxQueueSize" set above is found as "maxqueuesize".
  ForEachProp(s, [&](const std::string& Path, const std::string& Text) { seen[Path] = Text; });
  EXPECT_EQ(seen["email.servname"], "mail.example:25");
  EXPECT_EQ(seen["maxqueuesize"], "64");
  EXPECT_TRUE(IsSecretPath("email.authpass"));
  EXPECT_TRUE(IsSecretPath("userpassword"));
  EXPECT_FALSE(IsSecretPath("email.authuser"));

  std::ostringstream out;
  {
    TJsonWriter j(out);
    WriteRecord(j, s);
  }
  const std::string json = out.str();
  EXPECT_EQ(json.find("admin-secret"), std::string::npos) << json;
  EXPECT_EQ(json.find("mail-secret"), std::string::npos) << json;
  // The stars take the place of the value, so the reader can tell that a password is set without
  // seeing it.
  EXPECT_NE(json.find("\"userpassword\":\"********\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"maxqueuesize\":64"), std::string::npos) << json;
  EXPECT_NE(json.find("\"email\":{\"enabled\":false,\"servname\":\"mail.example:25\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"filterlist\":[{\"asstring\":"), std::string::npos) << json;
}

TEST(CtlOutputTest, JsonEscapesAndSeparators) {
  // The input is a, quote, b, backslash, c, line break and the byte 1. The line break has a short
  // escape; the byte 1 has none and takes the form with four hex digits.
  EXPECT_EQ(JsonQuote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
  std::ostringstream out;
  {
    TJsonWriter j(out);
    // No call here writes a comma: the writer sets them between the values, and none after an
    // opening bracket or a key.
    j.BeginObject().Key("a").BeginArray().Int(-1).UInt(2).Bool(true).Null().EndArray();
    j.Key("b").BeginObject().EndObject().Key("c").Double(0.5).EndObject();
  }
  EXPECT_EQ(out.str(), "{\"a\":[-1,2,true,null],\"b\":{},\"c\":0.5}\n");
  // A column is as wide as its widest cell, here 2 for "12", so the right-aligned 7 gets one blank
  // before it. Two blanks part the columns, and the last one is not padded.
  TTable t({{"ID", TTable::TAlign::alRight}, {"NAME"}});
  t.AddRow({"7", "web"});
  t.AddRow({"12", "all traffic"});
  std::ostringstream table;
  t.Print(table);
  EXPECT_EQ(table.str(), "ID  NAME\n 7  web\n12  all traffic\n");
}

}  // namespace
}  // namespace qs::ctl

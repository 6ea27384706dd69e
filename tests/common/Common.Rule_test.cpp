#include "common/Common.Rule.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "common/Common.Exceptions.h"
#include "common/Common.Streaming.h"

namespace qs {
namespace {

// The message of the exception of type E that f raises; fails the test when f raises nothing.
template <typename E>
std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "no exception raised";
  return {};
}

std::string Save(const TRemotable& record) {
  std::string out;
  TXMLWriter w(out);
  record.SaveToXML(w);
  w.Finish();
  return out;
}

void Load(TRemotable& record, std::string text) {
  TXMLReader r(text);
  r.Start();
  record.LoadFromXML(r);
}

// Saving, loading into a fresh object and saving again gives the same document.
template <typename T>
void ExpectRoundTrip(const T& record) {
  const std::string first = Save(record);
  T copy;
  Load(copy, first);
  EXPECT_EQ(Save(copy), first);
}

TRulePort Ports(const char* text, bool inverted = false) {
  TRulePort p;
  p.SetPortType(TRulePortType::ptSpecific);
  p.SetAsString(text);
  p.Inverted = inverted;
  return p;
}

// ---- protocols ------------------------------------------------------------------------------

TEST(RuleProtocol, PredicatesCoverTheirOrdinals) {
  for (int i = 0; i <= static_cast<int>(TRuleProtocol::rpARP); ++i) {
    SCOPED_TRACE(i);
    const auto p = static_cast<TRuleProtocol>(i);
    EXPECT_EQ(IsIPv4Protocol(p), i >= 1 && i <= 7);
    EXPECT_EQ(IsIPv6Protocol(p), i >= 8 && i <= 14);
    EXPECT_EQ(IsIPProtocol(p), i >= 1 && i <= 14);
    EXPECT_EQ(HasPorts(p), i == 2 || i == 3 || i == 4 || i == 9 || i == 10 || i == 11);
  }
}

// ---- ports ----------------------------------------------------------------------------------

TEST(RulePort, TextForms) {
  struct TCase {
    const char* Written;
    const char* AsString;
    const char* Display;
  } cases[] = {
      {"80,20-22,21", "20-22,80", "20-22, 80"},
      {"443, 80 ,20-25", "20-25,80,443", "20-25, 80, 443"},
      {"0", "0", "0"},
      {"65535,65534", "65534-65535", "65534-65535"},
      {"7,9", "7,9", "7, 9"},
      {"5-5", "5", "5"},
      {"1-3,3-5", "1-5", "1-5"},
      {"10,8,9", "8-10", "8-10"},
      {"", "", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Written);
    const TRulePort p = Ports(c.Written);
    EXPECT_EQ(p.GetAsString(), c.AsString);
    EXPECT_EQ(p.ToString(), c.Display);
    EXPECT_EQ(Ports(c.Written, true).ToString(), std::string("Not ") + c.Display);
  }
}

TEST(RulePort, ListIsSortedAndDistinct) {
  const TRulePort p = Ports("100-103,90,101,95-100");
  EXPECT_EQ(p.Ports(), (TRulePort::TPortList{90, 95, 96, 97, 98, 99, 100, 101, 102, 103}));
  EXPECT_TRUE(p.Contains(97));
  EXPECT_TRUE(p.Contains(90));
  EXPECT_FALSE(p.Contains(91));
  EXPECT_FALSE(p.Contains(104));

  const TRulePort all = Ports("0-65535");
  EXPECT_EQ(all.Ports().size(), 65536u);
  EXPECT_EQ(all.GetAsString(), "0-65535");
}

TEST(RulePort, AnyIgnoresWritesAndDisplaysAny) {
  TRulePort p;
  p.SetPortType(TRulePortType::ptAny);
  p.SetAsString("80");
  EXPECT_TRUE(p.Ports().empty());
  EXPECT_EQ(p.GetAsString(), "");
  EXPECT_EQ(p.ToString(), "Any");
  p.Inverted = true;
  EXPECT_EQ(p.ToString(), "Not Any");
}

TEST(RulePort, WritingThePortTypeEmptiesTheList) {
  TRulePort p = Ports("80,443");
  p.SetPortType(TRulePortType::ptSpecific);
  EXPECT_TRUE(p.Ports().empty());
}

TEST(RulePort, WritingTheTextReplacesThePorts) {
  TRulePort p = Ports("80");
  p.SetAsString("81");
  EXPECT_EQ(p.GetAsString(), "81");
}

TEST(RulePort, BadTextsRaiseAndKeepThePortsReadBefore) {
  struct TCase {
    const char* Text;
    const char* Message;
    const char* Left;
  } soft[] = {
      {"65536", "65536 is out of range", ""},
      {"80,70000", "70000 is out of range", "80"},
      {"30-20", "in ranges from must be less than to", ""},
      {"10-65536", "65536 is out of range", ""},
  };
  for (const TCase& c : soft) {
    SCOPED_TRACE(c.Text);
    TRulePort p;
    p.SetPortType(TRulePortType::ptSpecific);
    EXPECT_EQ(MessageOf<ESoftException>([&] { p.SetAsString(c.Text); }), c.Message);
    EXPECT_EQ(p.GetAsString(), c.Left);
  }
  struct TConvert {
    const char* Text;
    const char* Message;
  } convert[] = {
      {"http", "'http' is not a valid integer value"},
      {"-5", "'' is not a valid integer value"},
      {"20-", "'' is not a valid integer value"},
      {"1-2-3", "'2-3' is not a valid integer value"},
      {"80,,81", "'' is not a valid integer value"},
  };
  for (const TConvert& c : convert) {
    SCOPED_TRACE(c.Text);
    TRulePort p;
    p.SetPortType(TRulePortType::ptSpecific);
    EXPECT_EQ(MessageOf<EConvertError>([&] { p.SetAsString(c.Text); }), c.Message);
  }
}

// Editing several rules at once writes only what changed; an edited port list must replace the
// old one, not be merged into it.
TEST(RulePort, DiffUpdateReplacesAnEditedList) {
  const TRulePort common = Ports("80");
  const TRulePort edited = Ports("81");
  TRulePort target = Ports("80");
  target.Inverted = true;
  common.DiffUpdate(edited, target);
  EXPECT_EQ(target.GetAsString(), "81");
  EXPECT_TRUE(target.Inverted);  // not edited, so kept

  TRulePort toAny = Ports("80");
  TRulePort any;
  common.DiffUpdate(any, toAny);
  EXPECT_EQ(toAny.GetPortType(), TRulePortType::ptAny);
  EXPECT_TRUE(toAny.Ports().empty());
}

// ---- rates ----------------------------------------------------------------------------------

TEST(RuleRateValue, TextForms) {
  struct TCase {
    const char* Written;
    int32_t In, Out;
    const char* Read;
  } cases[] = {
      {"Unlimited", 0, 0, "Unlimited"}, {"unlimited", 0, 0, "Unlimited"},
      {"Blocked", -1, -1, "Blocked"},   {"bLoCkEd", -1, -1, "Blocked"},
      {"SUSPENDED", -2, -2, "Suspended"}, {"1000", 1000, 1000, "1000"},
      {"65536:32768", 65536, 32768, "65536:32768"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Written);
    TRuleRateValue r;
    r.SetAsString(c.Written);
    EXPECT_EQ(r.InValue, c.In);
    EXPECT_EQ(r.OutValue, c.Out);
    EXPECT_EQ(r.GetAsString(), c.Read);
  }
}

TEST(RuleRateValue, ReservedValuesAreReadFromInValue) {
  struct TCase {
    int32_t In, Out;
    const char* Read;
    bool Unlimited, Blocked, Suspended;
  } cases[] = {
      {0, 500, "Unlimited", true, false, false},
      {-1, 7, "Blocked", false, true, false},
      {-2, 0, "Suspended", false, false, true},
      {512, 128, "512:128", false, false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Read);
    const TRuleRateValue r(c.In, c.Out);
    EXPECT_EQ(r.GetAsString(), c.Read);
    EXPECT_EQ(r.IsUnlimited(), c.Unlimited);
    EXPECT_EQ(r.IsBlocked(), c.Blocked);
    EXPECT_EQ(r.IsSuspended(), c.Suspended);
    EXPECT_EQ(r.IsNumeric(), !c.Unlimited && !c.Blocked && !c.Suspended);
  }
}

TEST(RuleRateValue, BadTextsRaise) {
  for (const char* text : {"0", "0:5", "5:0", "-1", "-3:4"}) {
    SCOPED_TRACE(text);
    TRuleRateValue r;
    EXPECT_EQ(MessageOf<ESoftException>([&] { r.SetAsString(text); }), "Value(s) must be greater than zero");
  }
  TRuleRateValue r;
  EXPECT_EQ(MessageOf<EConvertError>([&] { r.SetAsString("fast"); }), "'fast' is not a valid integer value");
}

TEST(RuleRateValue, BitsForm) {
  struct TCase {
    const char* Written;
    int32_t In, Out;
    const char* Read;
  } cases[] = {
      {"8000", 1000, 1000, "8000"},
      {"8000:4000", 1000, 500, "8000:4000"},
      {"8007", 1000, 1000, "8000"},
      {"7", 1, 1, "8"},  // stays a limit instead of turning into Unlimited
      {"blocked", -1, -1, "Blocked"},
      {"Unlimited", 0, 0, "Unlimited"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Written);
    TRuleRateValue r;
    r.SetAsBitsString(c.Written);
    EXPECT_EQ(r.InValue, c.In);
    EXPECT_EQ(r.OutValue, c.Out);
    EXPECT_EQ(r.GetAsBitsString(), c.Read);
  }
  // Times 8 does not wrap around in 32 bits.
  EXPECT_EQ(TRuleRateValue(1000000000, 1000000000).GetAsBitsString(), "8000000000");
}

// ---- samples --------------------------------------------------------------------------------

TEST(RealTimeSamples, TextForms) {
  TCommonRealTimeSamples s;
  EXPECT_EQ(s.GetAsString(), "");

  s.Samples[2] = 5;
  std::string expected = "5";
  for (int i = 0; i < 27; ++i) expected += ",0";
  EXPECT_EQ(s.GetAsString(), expected);

  s.SetAsString("1,2");
  for (size_t i = 0; i < 28; ++i) EXPECT_EQ(s.Samples[i], 0u) << i;
  EXPECT_EQ(s.Samples[28], 1u);
  EXPECT_EQ(s.Samples[29], 2u);
  EXPECT_EQ(s.GetAsString(), "1,2");

  s.SetAsString("");
  EXPECT_EQ(s.GetAsString(), "");

  s.SetAsString("18446744073709551615,0, 0");
  EXPECT_EQ(s.Samples[27], UINT64_MAX);
  EXPECT_EQ(s.GetAsString(), "18446744073709551615,0,0");
}

TEST(RealTimeSamples, KeepsTheLast30Values) {
  std::string text;
  for (int i = 1; i <= 35; ++i) text += (i > 1 ? "," : "") + std::to_string(i);
  TCommonRealTimeSamples s;
  s.SetAsString(text);
  EXPECT_EQ(s.Samples.front(), 6u);
  EXPECT_EQ(s.Samples.back(), 35u);
}

TEST(RealTimeSamples, BadValueRaises) {
  TCommonRealTimeSamples s;
  EXPECT_EQ(MessageOf<EConvertError>([&] { s.SetAsString("1,x,3"); }), "'x' is not a valid integer value");
}

TEST(RealTimeSamples, AverageAndClear) {
  TCommonRealTimeSamples s;
  s.SetAsString("30,30,1");
  EXPECT_EQ(s.Average(), 2u);  // 61 / 30
  s.Clear();
  EXPECT_EQ(s.Average(), 0u);
  EXPECT_EQ(s.GetAsString(), "");
}

// ---- throttle, extra matches, DPI groups ----------------------------------------------------

TEST(WideThrottle, Display) {
  TWideThrottle t;
  EXPECT_FALSE(t.IsEnabled());
  t.Reduction = 50;
  t.Duration = 60;
  EXPECT_EQ(t.ToString(), "");
  t.DPIMask = 1 + 32;
  EXPECT_TRUE(t.IsEnabled());
  EXPECT_EQ(t.ToString(), "P2P/Streaming throttle to 50% for 60s");
  // Names follow the table's display order, not the order of the bits.
  t.DPIMask = 0x800 | 0x8 | 0x400 | 0x10;
  EXPECT_EQ(t.ToString(), "Web/Remote Control/Mail/Database throttle to 50% for 60s");
}

TEST(RuleIPHeadMatch, DisplayAndMatch) {
  struct TCase {
    TRuleIPHeadMatchKind Kind;
    const char* Display;
  } cases[] = {
      {TRuleIPHeadMatchKind::mkNoIPHead, ""},
      {TRuleIPHeadMatchKind::mkDiffServ, "ToS/DSCP = 46"},
      {TRuleIPHeadMatchKind::mkHopLimit, "TTL/HopLimit = 46"},
      {TRuleIPHeadMatchKind::mkProtocol, "Proto/NextHeader = 46"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Display);
    TRuleIPHeadMatch m;
    m.Kind = c.Kind;
    m.Value = 46;
    EXPECT_EQ(m.ToString(), c.Display);
    EXPECT_TRUE(m.Matches(46));
    EXPECT_FALSE(m.Matches(47));
  }
}

TEST(DPIGroups, TableIsConsistent) {
  const auto groups = DPIGroups();
  uint32_t all = 0;
  for (const TDPIGroup& g : groups) {
    SCOPED_TRACE(g.Name);
    EXPECT_EQ(g.Mask & (g.Mask - 1), 0u) << "one bit per group";
    EXPECT_EQ(all & g.Mask, 0u) << "bits are distinct";
    all |= g.Mask;
    EXPECT_FALSE(g.Protocols.empty());
    EXPECT_TRUE(std::is_sorted(g.Protocols.begin(), g.Protocols.end()));
    for (uint8_t id : g.Protocols) {
      EXPECT_LT(id, 232);
      EXPECT_NE(DPIProtocolName(id), nullptr) << int(id);
    }
  }
  EXPECT_EQ(all, 0xFFFu);
  EXPECT_EQ(DPIGroupNames(all), "P2P/VoIP/IM/Web/Streaming/Gaming/Tunnel/Remote Control/Mail/File transfer/"
                                "Net Management/Database");
  EXPECT_EQ(DPIGroupNames(0), "");
}

TEST(DPIGroups, ProtocolsOfTheNumbering) {
  const auto groups = DPIGroups();
  EXPECT_STREQ(DPIProtocolName(1), "FTP_CONTROL");
  EXPECT_STREQ(DPIProtocolName(7), "HTTP");
  EXPECT_STREQ(DPIProtocolName(227), "DRDA");
  EXPECT_EQ(DPIProtocolName(228), nullptr);
  // Mail: POP, SMTP, IMAP, POPS and three more.
  const TDPIGroup& mail = groups[8];
  EXPECT_STREQ(mail.Name, "Mail");
  EXPECT_EQ(mail.Mask, 8u);
  EXPECT_EQ(std::vector<uint8_t>(mail.Protocols.begin(), mail.Protocols.end()),
            (std::vector<uint8_t>{2, 3, 4, 23, 29, 51, 122}));
  // A protocol may sit in two groups (Skype: VoIP and Web).
  std::set<std::string> skype;
  for (const TDPIGroup& g : groups)
    if (std::find(g.Protocols.begin(), g.Protocols.end(), 125) != g.Protocols.end()) skype.insert(g.Name);
  EXPECT_EQ(skype, (std::set<std::string>{"VoIP", "Web"}));
  EXPECT_STREQ(DPIProtocolName(125), "SKYPE");
}

// ---- streaming of the value objects ---------------------------------------------------------

TEST(RuleValueObjects, RoundTripThroughXML) {
  ExpectRoundTrip(Ports("20-25,80,443", true));
  ExpectRoundTrip(TRuleRateValue(65536, 32768));
  ExpectRoundTrip(TRuleRateValue(-2, -2));
  TRulePenalty penalty;
  penalty.Enabled = true;
  penalty.Threshold = 4000000000u;
  penalty.Reduction = 25;
  ExpectRoundTrip(penalty);
  TWideThrottle throttle;
  throttle.DPIMask = 0x821;
  throttle.Reduction = 150;
  throttle.Duration = 60;
  ExpectRoundTrip(throttle);
  TRuleIPHeadMatch head;
  head.Kind = TRuleIPHeadMatchKind::mkHopLimit;
  head.Value = 255;
  ExpectRoundTrip(head);
  TCommonRealTimeSamples samples;
  samples.SetAsString("0,7,0,9");
  ExpectRoundTrip(samples);
}

TEST(RuleValueObjects, ElementsInDeclarationOrder) {
  const std::string xml = Save(Ports("80", true));
  EXPECT_NE(xml.find("<inverted>1</inverted>"), std::string::npos) << xml;
  EXPECT_LT(xml.find("<inverted>"), xml.find("<porttype>1</porttype>")) << xml;
  EXPECT_LT(xml.find("<porttype>"), xml.find("<asstring>80</asstring>")) << xml;
  EXPECT_NE(Save(TRuleRateValue(0, 0)).find("<asstring>Unlimited</asstring>"), std::string::npos);
}

}  // namespace
}  // namespace qs

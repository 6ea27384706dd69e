/*
 * Pins down the text forms, error messages, matching and XML layout of a rule and the value
 * objects it is made of: ports, rates, samples, addresses, penalties and streams. Small helpers
 * build an object from text, save it to a string and load it back, and most streaming checks
 * compare two saved documents instead of two objects. Several value objects read their text
 * according to a type field, so the type has to be set before the text, both in the helpers and in
 * the streamed element order. The last tests put the parts together in a whole rule, in DiffUpdate
 * as used for editing several rules, and in a complete answer holding a list of streams.
 */
#include "common/Common.Rule.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "common/Common.DateUtil.h"
#include "common/Common.Exceptions.h"
#include "common/Common.Streaming.h"

namespace qs {
namespace {

// The message of the exception of type E that f raises; fails the test when f raises nothing.
template <typename E>
std::string MessageOf(const std::function<void()>& f) {
  // The handler takes E and classes derived from it. An exception of another type passes through
  // to the test, which then fails with that exception instead of a message comparison.
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  // ADD_FAILURE only records the failure and lets the function go on, which it must, since the
  // fatal gtest macros cannot be used in a function that returns a value.
  ADD_FAILURE() << "no exception raised";
  return {};
}

std::string Save(const TRemotable& record) {
  std::string out;
  TXMLWriter w(out);
  record.SaveToXML(w);
  // The document has to be finished before the string is returned, or the caller would get it
  // incomplete.
  w.Finish();
  return out;
}

// The text is taken by value, so the reader has its own string that lives until loading is over
// and the caller's document stays as it was. Start comes before the record reads its properties.
void Load(TRemotable& record, std::string text) {
  TXMLReader r(text);
  r.Start();
  record.LoadFromXML(r);
}

// Saving, loading into a fresh object and saving again gives the same document.
template <typename T>
void ExpectRoundTrip(const T& record) {
  // T needs a default constructor. A property lost in loading is noticed only if the record holds
  // something other than the default there, because the second document then shows the default
  // instead.
  const std::string first = Save(record);
  T copy;
  Load(copy, first);
  EXPECT_EQ(Save(copy), first);
}

// The order of the calls matters: writing the type empties the list, and text written while the
// type is ptAny is ignored. Setting the text first would therefore leave no ports.
TRulePort Ports(const char* text, bool inverted = false) {
  TRulePort p;
  p.SetPortType(TRulePortType::ptSpecific);
  p.SetAsString(text);
  p.Inverted = inverted;
  return p;
}

// ---- protocols ------------------------------------------------------------------------------

TEST(RuleProtocol, PredicatesCoverTheirOrdinals) {
  // Ordinals 1 to 7 are the IPv4 protocols and 8 to 14 the IPv6 ones, in parallel order: the ones
  // with ports are 2, 3 and 4, and again 7 higher at 9, 10 and 11. Ordinal 0 and those above 14
  // belong to neither family. Inserting an enumerator in the middle would shift these ranges.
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
  // Written text is parsed into single ports, and reading it back gives the shortest sorted form.
  // In "80,20-22,21" the 21 is already part of the range, so "20-22,80" comes out. Two neighbours
  // are enough for a range, as "65535,65534" shows, while 7 and 9 stay apart. The display form
  // differs only by the space after each comma.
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
  // The ranges 95-100 and 100-103 share 100, and 101 is given twice, yet each port is stored once:
  // 90 plus the nine from 95 to 103.
  EXPECT_EQ(p.Ports(), (TRulePort::TPortList{90, 95, 96, 97, 98, 99, 100, 101, 102, 103}));
  EXPECT_TRUE(p.Contains(97));
  EXPECT_TRUE(p.Contains(90));
  EXPECT_FALSE(p.Contains(91));
  EXPECT_FALSE(p.Contains(104));

  // Both ends count, so there are 65535 - 0 + 1 = 65536 ports, one more than a 16-bit counter can
  // hold.
  const TRulePort all = Ports("0-65535");
  EXPECT_EQ(all.Ports().size(), 65536u);
  EXPECT_EQ(all.GetAsString(), "0-65535");
}

TEST(RulePort, AnyIgnoresWritesAndDisplaysAny) {
  TRulePort p;
  p.SetPortType(TRulePortType::ptAny);
  // Under ptAny the text is dropped without an exception, and the display form does not depend on
  // the list.
  p.SetAsString("80");
  EXPECT_TRUE(p.Ports().empty());
  EXPECT_EQ(p.GetAsString(), "");
  EXPECT_EQ(p.ToString(), "Any");
  p.Inverted = true;
  EXPECT_EQ(p.ToString(), "Not Any");
}

TEST(RulePort, WritingThePortTypeEmptiesTheList) {
  TRulePort p = Ports("80,443");
  // The type does not change here, but assigning it still empties the list. Code that sets the
  // type again has to write the ports again too.
  p.SetPortType(TRulePortType::ptSpecific);
  EXPECT_TRUE(p.Ports().empty());
}

TEST(RulePort, WritingTheTextReplacesThePorts) {
  TRulePort p = Ports("80");
  p.SetAsString("81");
  EXPECT_EQ(p.GetAsString(), "81");
}

TEST(RulePort, BadTextsRaiseAndKeepThePortsReadBefore) {
  // Parts are read from left to right and stored as they are read, so "80,70000" leaves 80 behind
  // when the second part raises. A range stores nothing unless both ends pass: "10-65536" leaves
  // the list empty instead of holding 10 to 65535.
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
  // Text that is no number raises a different exception class from a number out of range. A part
  // is split at its first dash, which explains the quoted pieces: "-5" has an empty left side,
  // "20-" an empty right side, and "1-2-3" splits into "1" and "2-3".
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

  // A default-made port object has the type ptAny, so the type is among the differences. Writing
  // it into the target empties the list there, and the 80 does not survive.
  TRulePort toAny = Ports("80");
  TRulePort any;
  common.DiffUpdate(any, toAny);
  EXPECT_EQ(toAny.GetPortType(), TRulePortType::ptAny);
  EXPECT_TRUE(toAny.Ports().empty());
}

// ---- rates ----------------------------------------------------------------------------------

TEST(RuleRateValue, TextForms) {
  // One number sets both directions, and two equal numbers are read back as one; different ones
  // are joined by a colon. The words are accepted in any case and stored as reserved numbers: 0
  // for Unlimited, -1 for Blocked and -2 for Suspended.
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
  // The constructor takes the pair as given, without the checks that the text form makes. InValue
  // alone then decides whether the rate is a reserved one, so (0, 500) reads as Unlimited and the
  // 500 does not show.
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
  // Both sides have to be above zero, so "0:5" and "5:0" fail alike. This also keeps the reserved
  // numbers out of the numeric form: "-1" raises, and Blocked can be written only as the word.
  for (const char* text : {"0", "0:5", "5:0", "-1", "-3:4"}) {
    SCOPED_TRACE(text);
    TRuleRateValue r;
    EXPECT_EQ(MessageOf<ESoftException>([&] { r.SetAsString(text); }), "Value(s) must be greater than zero");
  }
  TRuleRateValue r;
  EXPECT_EQ(MessageOf<EConvertError>([&] { r.SetAsString("fast"); }), "'fast' is not a valid integer value");
}

TEST(RuleRateValue, BitsForm) {
  // This form is eight times the stored value. Writing divides by 8 and drops the remainder, so
  // 8007 is stored as 1000 and reads back as 8000. The reserved words pass through without any
  // scaling.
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

  // There are 30 slots with the newest at the end, and the text leaves out leading zeros. With
  // slot 2 as the first one in use, 30 - 2 = 28 values are written: the 5 and 27 zeros.
  s.Samples[2] = 5;
  std::string expected = "5";
  for (int i = 0; i < 27; ++i) expected += ",0";
  EXPECT_EQ(s.GetAsString(), expected);

  // A text with fewer than 30 values fills the slots from the end and zeroes the rest, which also
  // wipes the 5 left in slot 2.
  s.SetAsString("1,2");
  for (size_t i = 0; i < 28; ++i) EXPECT_EQ(s.Samples[i], 0u) << i;
  EXPECT_EQ(s.Samples[28], 1u);
  EXPECT_EQ(s.Samples[29], 2u);
  EXPECT_EQ(s.GetAsString(), "1,2");

  s.SetAsString("");
  EXPECT_EQ(s.GetAsString(), "");

  // Only zeros ahead of the first non-zero value are left out; the two after it stay. The text
  // also covers the largest 64-bit value and a space after a comma.
  s.SetAsString("18446744073709551615,0, 0");
  EXPECT_EQ(s.Samples[27], UINT64_MAX);
  EXPECT_EQ(s.GetAsString(), "18446744073709551615,0,0");
}

TEST(RealTimeSamples, KeepsTheLast30Values) {
  std::string text;
  // Of the 35 values the first five do not fit, so the oldest slot holds 6 and the newest 35.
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
  // The sum is divided by the 30 slots and not by the three values written, which would give 20.
  EXPECT_EQ(s.Average(), 2u);  // 61 / 30
  s.Clear();
  EXPECT_EQ(s.Average(), 0u);
  EXPECT_EQ(s.GetAsString(), "");
}

// ---- throttle, extra matches, DPI groups ----------------------------------------------------

TEST(WideThrottle, Display) {
  TWideThrottle t;
  EXPECT_FALSE(t.IsEnabled());
  // Reduction and Duration alone give no text. A bit in DPIMask is needed before the throttle
  // counts as enabled.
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
  // Matches compares the value alone and gives the same result for each kind, mkNoIPHead included.
  // A caller for whom the kind matters has to look at Kind itself.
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
    // Taking away 1 and masking clears the lowest set bit, so the result is zero when at most one
    // bit is set: 8 & 7 is 0, while 12 & 11 is 8.
    EXPECT_EQ(g.Mask & (g.Mask - 1), 0u) << "one bit per group";
    EXPECT_EQ(all & g.Mask, 0u) << "bits are distinct";
    all |= g.Mask;
    EXPECT_FALSE(g.Protocols.empty());
    EXPECT_TRUE(std::is_sorted(g.Protocols.begin(), g.Protocols.end()));
    // A protocol listed in a group needs a name as well as a number in range. The name table ends
    // before the bound of 232: 228 already has none.
    for (uint8_t id : g.Protocols) {
      EXPECT_LT(id, 232);
      EXPECT_NE(DPIProtocolName(id), nullptr) << int(id);
    }
  }
  // Twelve groups with one bit each fill the low twelve bits, which gives 0xFFF. A new group
  // changes this total and the list of names below.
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
  // The reserved rate is saved as the word Suspended. The number -2 would be refused when the text
  // is read back.
  ExpectRoundTrip(TRuleRateValue(-2, -2));
  TRulePenalty penalty;
  penalty.Enabled = true;
  // This is above 2147483647, so the value survives only if it is written and read as unsigned.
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
  // The leading zero is not saved, but the text "7,0,9" fills the slots from the end and so puts
  // the values back where they were.
  samples.SetAsString("0,7,0,9");
  ExpectRoundTrip(samples);
}

TEST(RuleValueObjects, ElementsInDeclarationOrder) {
  // The order of the elements is part of the format. If the port type came after the text, loading
  // would store the ports and then empty the list again when it assigns the type.
  const std::string xml = Save(Ports("80", true));
  EXPECT_NE(xml.find("<inverted>1</inverted>"), std::string::npos) << xml;
  EXPECT_LT(xml.find("<inverted>"), xml.find("<porttype>1</porttype>")) << xml;
  EXPECT_LT(xml.find("<porttype>"), xml.find("<asstring>80</asstring>")) << xml;
  EXPECT_NE(Save(TRuleRateValue(0, 0)).find("<asstring>Unlimited</asstring>"), std::string::npos);
}

// ---- addresses ------------------------------------------------------------------------------

TRuleAddr Addr(TRuleAddrType type, const std::string& text, bool inverted = false) {
  // The type comes first because SetAsString parses the text according to it. The same text may be
  // an address, a domain name or a number.
  TRuleAddr a;
  a.AddrType = type;
  a.SetAsString(text);
  a.Inverted = inverted;
  return a;
}

TEST(RuleAddr, TextForms) {
  using enum TRuleAddrType;
  // Each row gives the stored text and the display text for one type. Types without a value of
  // their own ignore what is written, and some malformed input is replaced instead of refused: a
  // range without exactly two parts becomes the zero range, and a hardware address with too few
  // digits the zero address. Hardware addresses are stored as plain digits and displayed with
  // colons. A group shows the fixed word Group as long as no callback supplies its name.
  struct TCase {
    TRuleAddrType Type;
    const char* Written;
    const char* AsString;
    const char* Display;
  } cases[] = {
      {atAny, "", "", "Any"},
      {atAny, "10.0.0.1", "", "Any"},
      {atLocalHost, "", "", "local host"},
      {atSingleIPv4, "10.0.0.5", "10.0.0.5", "10.0.0.5"},
      {atSingleIPv4, "x.y", "255.255.255.255", "255.255.255.255"},
      {atSingleIPv6, "FE80:0:0::1", "fe80::1", "fe80::1"},
      {atRangeIPv4, "10.0.0.1,10.0.0.99", "10.0.0.1,10.0.0.99", "10.0.0.1 - 10.0.0.99"},
      {atRangeIPv4, " 10.0.0.1 , 10.0.0.99 ", "10.0.0.1,10.0.0.99", "10.0.0.1 - 10.0.0.99"},
      // Not exactly two parts: the zero range, no error.
      {atRangeIPv4, "10.0.0.1", "0.0.0.0,0.0.0.0", "0.0.0.0 - 0.0.0.0"},
      {atRangeIPv4, "1.1.1.1,2.2.2.2,3.3.3.3", "0.0.0.0,0.0.0.0", "0.0.0.0 - 0.0.0.0"},
      {atRangeIPv6, "2001:db8::1,2001:db8::ff", "2001:db8::1,2001:db8::ff", "2001:db8::1 - 2001:db8::ff"},
      {atSingleHW, "00-1a-2b-3c-4d-5e", "001A2B3C4D5E", "00:1A:2B:3C:4D:5E"},
      {atSingleHW, "001A2B3C4D", "000000000000", "00:00:00:00:00:00"},
      {atGroup, "7", "7", "Group"},
      {atGroup, "4294967295", "4294967295", "Group"},
      {atDomainName, "www.example.com", "www.example.com", "www.example.com"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.Type) << " text " << c.Written);
    EXPECT_EQ(Addr(c.Type, c.Written).GetAsString(), c.AsString);
    EXPECT_EQ(Addr(c.Type, c.Written).ToString(), c.Display);
    EXPECT_EQ(Addr(c.Type, c.Written, true).ToString(), std::string("Not ") + c.Display);
    ExpectRoundTrip(Addr(c.Type, c.Written, true));
  }
}

TEST(RuleAddr, BadTextsRaiseConversionErrors) {
  using enum TRuleAddrType;
  // In a range, the message quotes only the half that failed. Group numbers have to fit in 32
  // unsigned bits: 4294967295 is accepted in the test above, and 4294967296, one more, is refused
  // here.
  struct TCase {
    TRuleAddrType Type;
    const char* Written;
    const char* Message;
  } cases[] = {
      {atSingleIPv4, "abc", "Unrecoginised IP address format (abc)"},
      {atSingleIPv6, "", "Unrecoginised IP address format ()"},
      {atRangeIPv4, "10.0.0.1,host", "Unrecoginised IP address format (host)"},
      {atGroup, "seven", "'seven' is not a valid integer value"},
      {atGroup, "-1", "'-1' is not a valid integer value"},
      {atGroup, "4294967296", "'4294967296' is not a valid integer value"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Written);
    TRuleAddr a;
    a.AddrType = c.Type;
    EXPECT_EQ(MessageOf<EConvertError>([&] { a.SetAsString(c.Written); }), c.Message);
  }
}

TEST(RuleAddr, WritingTheTextClearsTheOldAddresses) {
  // The same object goes from a range to a hardware address and then to a single address. Writing
  // each text has to empty the fields that the new type does not use, or values of the old type
  // would stay behind in the object.
  TRuleAddr a = Addr(TRuleAddrType::atRangeIPv4, "10.0.0.1,10.0.0.99");
  a.AddrType = TRuleAddrType::atSingleHW;
  a.SetAsString("001A2B3C4D5E");
  EXPECT_TRUE(IsIPAddrEmpty(a.Addr1));
  EXPECT_TRUE(IsIPAddrEmpty(a.Addr2));
  a.AddrType = TRuleAddrType::atSingleIPv4;
  a.SetAsString("10.1.1.1");
  EXPECT_EQ(a.HWAddr, ZeroHWAddr);
  // Equal addresses have equal bytes, whatever was stored before.
  const TIPAddr fresh("10.1.1.1");
  // memcmp looks at the whole object, including any bytes an IPv4 address does not need, so a
  // comparison with == would be a weaker check.
  EXPECT_EQ(std::memcmp(a.Addr1.data(), fresh.data(), sizeof(TIPAddr)), 0);
}

TEST(RuleAddr, GroupNameComesFromTheCallback) {
  TRuleAddr a = Addr(TRuleAddrType::atGroup, "12", true);
  // The callback gets the stored group number and its result replaces the fixed word, with the
  // prefix for an inverted address still in front.
  a.OnGetGroupName = [](uint32_t id) { return "Office " + std::to_string(id); };
  EXPECT_EQ(a.ToString(), "Not Office 12");
}

TEST(RuleAddr, TypedAccessorsCheckTheType) {
  using enum TRuleAddrType;
  const TIPAddr v4("10.0.0.1"), v4b("10.0.0.9"), v6("fe80::1");
  const THWAddr hw("001A2B3C4D5E");

  TRuleAddr a;
  a.AddrType = atSingleIPv4;
  a.SetSingleAddr(v4);
  EXPECT_EQ(a.GetSingleAddr(), v4);
  a.AddrType = atRangeIPv4;
  a.SetRange(v4, v4b);
  EXPECT_EQ(a.GetRangeFirst(), v4);
  EXPECT_EQ(a.GetRangeLast(), v4b);
  EXPECT_EQ(a.GetAsString(), "10.0.0.1,10.0.0.9");
  a.AddrType = atSingleHW;
  a.SetHWAddr(hw);
  EXPECT_EQ(a.GetHWAddr(), hw);
  a.AddrType = atGroup;
  a.SetGroupID(3);
  EXPECT_EQ(a.GetGroupID(), 3u);
  a.AddrType = atDomainName;
  a.SetDomainName(TDomainName("example.com"));
  EXPECT_EQ(a.GetDomainName().Text(), "example.com");

  // The accessors raise when AddrType is not the one they serve. The setters for IP addresses look
  // at the value too: an IPv6 address is refused in an IPv4 single, and so is a range whose last
  // address is IPv4 in an IPv6 range. The lambdas hold references to the local addresses above, so
  // they may run only inside this test.
  struct TMisuse {
    const char* What;
    TRuleAddrType Type;
    std::function<void(TRuleAddr&)> Use;
  } misuses[] = {
      {"IPv6 value in an IPv4 single", atSingleIPv4, [&](TRuleAddr& r) { r.SetSingleAddr(v6); }},
      {"single of a range", atRangeIPv4, [&](TRuleAddr& r) { r.GetSingleAddr(); }},
      {"IPv4 range end in an IPv6 range", atRangeIPv6, [&](TRuleAddr& r) { r.SetRange(v6, v4); }},
      {"range of a single", atSingleIPv4, [&](TRuleAddr& r) { r.GetRangeFirst(); }},
      {"hardware address of a group", atGroup, [&](TRuleAddr& r) { r.SetHWAddr(hw); }},
      {"group of any", atAny, [&](TRuleAddr& r) { r.GetGroupID(); }},
      {"domain of a hardware address", atSingleHW, [&](TRuleAddr& r) { r.GetDomainName(); }},
  };
  for (const TMisuse& m : misuses) {
    SCOPED_TRACE(m.What);
    TRuleAddr r;
    r.AddrType = m.Type;
    const std::string msg = MessageOf<EAssertionFailed>([&] { m.Use(r); });
    // Only the beginning of the message is compared, because the line number after it moves
    // whenever the source is edited.
    EXPECT_NE(msg.find("Assertion failure (Common\\Common.Rule, line "), std::string::npos) << msg;
  }
}

TEST(RuleHWAddrMatch, ValueTextDisplayAndMatch) {
  // The value can be written with separators but is kept and shown as plain digits. Until Kind is
  // mkEnabled the display text is empty, even though the value is already there.
  TRuleHWAddrMatch m;
  m.SetValueText("00:1a:2b:3c:4d:5e");
  EXPECT_EQ(m.GetValueText(), "001A2B3C4D5E");
  EXPECT_EQ(m.ToString(), "");
  m.Kind = TRuleHWAddrMatchKind::mkEnabled;
  EXPECT_EQ(m.ToString(), "MAC = 001A2B3C4D5E");
  EXPECT_TRUE(m.Matches(THWAddr("001A2B3C4D5E")));
  EXPECT_FALSE(m.Matches(THWAddr("001A2B3C4D5F")));
  ExpectRoundTrip(m);
  EXPECT_NE(Save(m).find("<value>001A2B3C4D5E</value>"), std::string::npos);
}

// ---- streams and live usage -----------------------------------------------------------------

TEST(RuleStream, AddressFormsAndKeys) {
  const TIPAddr ip("192.168.1.20");
  const THWAddr hw("00-1A-2B-3C-4D-5E");

  const TCommonRuleStreamItem whole;
  EXPECT_EQ(whole.AddrType, TCommonRuleStreamAddrType::atIPAddr);
  EXPECT_EQ(whole.GetAddrData(), "0.0.0.0");
  EXPECT_EQ(whole.ToString(), "---");
  EXPECT_EQ(whole.GetHashKey(), HashOf(TIPAddr()));
  EXPECT_EQ(whole.SinceDate, Today());

  const TCommonRuleStreamItem byIP(ip);
  EXPECT_EQ(byIP.GetAddrData(), "192.168.1.20");
  EXPECT_EQ(byIP.ToString(), "192.168.1.20");
  EXPECT_EQ(byIP.GetHashKey(), HashOf(ip));

  const TCommonRuleStreamItem byHW(hw);
  EXPECT_EQ(byHW.AddrType, TCommonRuleStreamAddrType::atHWAddr);
  EXPECT_EQ(byHW.GetAddrData(), "001A2B3C4D5E");
  EXPECT_EQ(byHW.ToString(), "001A2B3C4D5E");
  EXPECT_EQ(byHW.GetHashKey(), HashOf(hw));
  // The zero hardware address is a tracked address like any other.
  EXPECT_EQ(TCommonRuleStreamItem(ZeroHWAddr).ToString(), "000000000000");

  TCommonRuleStreamItem parsed;
  // The type has to be set before the address text, which is parsed according to it. A parsed
  // address gives the same key as a constructed one, and that lets a loaded stream be found under
  // its old key.
  parsed.AddrType = TCommonRuleStreamAddrType::atHWAddr;
  parsed.SetAddrData("001A2B3C4D5E");
  EXPECT_EQ(parsed.HWAddr, hw);
  EXPECT_EQ(parsed.GetHashKey(), byHW.GetHashKey());
  parsed.AddrType = TCommonRuleStreamAddrType::atIPAddr;
  // Writing an IP address also puts the hardware address back to zero, so only one of the two is
  // in use at a time.
  parsed.SetAddrData("fe80::1");
  EXPECT_EQ(parsed.IPAddr, TIPAddr("fe80::1"));
  EXPECT_EQ(parsed.HWAddr, ZeroHWAddr);
  EXPECT_EQ(MessageOf<EConvertError>([&] { parsed.SetAddrData("nowhere"); }),
            "Unrecoginised IP address format (nowhere)");
}

TEST(RuleStream, ResetClearsCountersAndSamples) {
  TCommonRuleStreamItem s(TIPAddr("10.0.0.2"));
  s.RecvBytes = 1000;
  s.SendBytes = 24;
  s.SinceDate = EncodeDate(2020, 1, 1);
  s.RecvSamples.SetAsString("5,6");
  s.SendSamples.SetAsString("7");
  s.QuotaUsage = 40;
  EXPECT_EQ(s.TotalBytes(), 1024u);
  // Reset clears the traffic counters and samples and starts counting from today. The address
  // stays, so the stream keeps its identity.
  s.Reset();
  EXPECT_EQ(s.TotalBytes(), 0u);
  EXPECT_EQ(s.SinceDate, Today());
  EXPECT_EQ(s.RecvSamples.GetAsString(), "");
  EXPECT_EQ(s.SendSamples.GetAsString(), "");
  EXPECT_EQ(s.QuotaUsage, 40u);  // the quota's period decides that
  EXPECT_EQ(s.GetAddrData(), "10.0.0.2");
}

TCommonRuleStreamItem FilledStream(uint32_t id, const std::string& addr) {
  TCommonRuleStreamItem s{TIPAddr(addr)};
  s.ID = id;
  // The number does not fit in 32 bits, so a narrower counter or parser would show up in the round
  // trip.
  s.RecvBytes = 123456789012ull;
  s.SendBytes = 42;
  s.RateValue.SetAsString("65536:32768");
  s.SinceDate = EncodeDate(2024, 3, 1);
  s.LastActive = EncodeDate(2024, 3, 7);
  s.RecvSamples.SetAsString("100,200");
  s.SendSamples.SetAsString("3");
  s.QuotaUsage = 75;
  return s;
}

TEST(RuleStream, RoundTripThroughXML) {
  ExpectRoundTrip(FilledStream(9, "10.0.0.7"));
  ExpectRoundTrip(FilledStream(10, "2001:db8::7"));
  TCommonRuleStreamItem hw{THWAddr("001A2B3C4D5E")};
  hw.ID = 11;
  ExpectRoundTrip(hw);
  // The loaded stream is keyed like the saved one.
  TCommonRuleStreamItem copy;
  // The key depends on the address type as well as the address, so both have to come back from the
  // document.
  Load(copy, Save(hw));
  EXPECT_EQ(copy.GetHashKey(), hw.GetHashKey());
}

TEST(LiveUsage, RoundTripThroughXML) {
  TCommonLiveUsageItem item;
  item.ID = 3;
  item.ConnCount = 12;
  item.RecvSamples.SetAsString("1,2,3");
  item.SendSamples.SetAsString("4");
  ExpectRoundTrip(item);

  TCommonLiveUsageList<TCommonLiveUsageItem> list;
  // The list takes ownership of a fresh item, which is then filled by property from the local one.
  list.Add(std::make_unique<TCommonLiveUsageItem>());
  list[0].Assign(item);
  std::string xml;
  {
    // The writer lives in a block of its own and is finished and gone before the string is read.
    // Saving and loading name the same element, "items", which wraps the list.
    TXMLWriter w(xml);
    list.SaveToXML(w, "items");
    w.Finish();
  }
  TCommonLiveUsageList<TCommonLiveUsageItem> loaded;
  TXMLReader r(xml);
  r.Start();
  loaded.LoadFromXML(r, "items");
  // A fatal check is used here because the next line reads the first entry, which does not exist
  // in an empty list.
  ASSERT_EQ(loaded.Count(), 1);
  EXPECT_EQ(Save(loaded[0]), Save(item));
}

// ---- the rule -------------------------------------------------------------------------------

// Element names directly under the document element, in order.
std::vector<std::string> TopElements(const std::string& xml) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(xml.c_str()));
  std::vector<std::string> names;
  for (pugi::xml_node n : doc.document_element().children()) names.push_back(n.name());
  return names;
}

TEST(RuleItem, PropertiesInDeclarationOrder) {
  // Adding, removing or moving a published property of TCommonRuleItem changes this list. Element
  // names are the property names in lower case.
  EXPECT_EQ(TopElements(Save(TCommonRuleItem())),
            (std::vector<std::string>{
                "id", "name", "enabled", "scheduled", "mapped", "direction", "protocol", "ratetype",
                "combined", "adapterid", "srcaddr", "dstaddr", "srcport", "dstport", "quotaid",
                "scheduleid", "mappingid", "mappingport", "ratevalue", "tracking", "hwaddrmatch",
                "ipheadmatch", "dpimask", "timepenalty", "sizepenalty", "connpenalty", "widethrottle",
                "floodpenalty", "userpassword", "useremail", "notifications", "validitytype",
                "validitydate"}));
}

TEST(RuleItem, DefaultsAsStreamed) {
  const std::string xml = Save(TCommonRuleItem());
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(xml.c_str()));
  const pugi::xml_node root = doc.document_element();
  // A value object becomes an element with child elements of its own, so the rate is found one
  // level down, under "asstring". Enumerations and booleans appear as numbers, and the default
  // validity date is today at midnight.
  EXPECT_STREQ(root.child("ratevalue").child_value("asstring"), "Unlimited");
  EXPECT_STREQ(root.child_value("validitytype"), "0");
  EXPECT_EQ(root.child_value("validitydate"), DateToISO(Today()) + "T00:00:00");
  EXPECT_STREQ(root.child("srcaddr").child_value("addrtype"), "0");
  EXPECT_STREQ(root.child("srcaddr").child_value("inverted"), "0");
  EXPECT_STREQ(root.child("dstport").child_value("porttype"), "0");
  EXPECT_STREQ(root.child("hwaddrmatch").child_value("value"), "000000000000");
  EXPECT_STREQ(root.child("notifications").child_value("asstring"), "");
  EXPECT_STREQ(root.child_value("enabled"), "0");
}

// Puts something into each property that a rule publishes, at least one field in the case of value
// objects, so that a property lost in saving, loading or copying can show up. A newly published
// property belongs here too, or the tests using this rule will not notice when it goes missing.
TCommonRuleItem FilledRule() {
  TCommonRuleItem r;
  r.ID = 5;
  // The angle brackets and the ampersand have to be escaped in XML, so the name comes back
  // unchanged only if writer and reader agree on that.
  r.Name = "Guests <wifi> & more";
  r.Enabled = true;
  r.Scheduled = true;
  r.Mapped = true;
  r.Direction = TRuleDirection::rdOut;
  r.Protocol = TRuleProtocol::rpIPv6TCPUDP;
  r.RateType = TRuleRateType::rtQuota;
  r.Combined = true;
  r.AdapterID = 2;
  r.SrcAddr = Addr(TRuleAddrType::atRangeIPv6, "2001:db8::1,2001:db8::ff", true);
  r.DstAddr = Addr(TRuleAddrType::atDomainName, "video.example.com");
  r.SrcPort = Ports("1024-65535");
  r.DstPort = Ports("80,443", true);
  r.QuotaID = 3;
  r.ScheduleID = 4;
  r.MappingID = 6;
  r.MappingPort = Ports("8080");
  r.RateValue.SetAsString("65536:32768");
  r.Tracking = TRuleTracking::rtDstHWAddr;
  r.HWAddrMatch.Kind = TRuleHWAddrMatchKind::mkEnabled;
  r.HWAddrMatch.SetValueText("001A2B3C4D5E");
  r.IPHeadMatch.Kind = TRuleIPHeadMatchKind::mkDiffServ;
  r.IPHeadMatch.Value = 46;
  r.DPIMask = 0x21;
  r.TimePenalty.Enabled = true;
  r.TimePenalty.Threshold = 600;
  r.TimePenalty.Reduction = 50;
  r.SizePenalty.Threshold = 1000000;
  r.ConnPenalty.Reduction = 10;
  r.WideThrottle.DPIMask = 1;
  r.WideThrottle.Reduction = 25;
  r.WideThrottle.Duration = 90;
  r.FloodPenalty = true;
  r.UserPassword = "s3cret";
  r.UserEmail = "guest@example.com";
  r.Notifications.SetAsString("3,7,12");
  r.ValidityType = TRuleValidityType::vtBefore;
  // The odd time of day checks that a date with a time survives to the second, without being cut
  // to the day or rounded to the next one.
  r.ValidityDate = EncodeDateTime(2025, 6, 30, 23, 59, 58);
  return r;
}

TEST(RuleItem, RoundTripThroughXML) {
  ExpectRoundTrip(TCommonRuleItem());
  const TCommonRuleItem filled = FilledRule();
  ExpectRoundTrip(filled);
  TCommonRuleItem loaded;
  Load(loaded, Save(filled));
  EXPECT_EQ(loaded.SrcAddr.ToString(), "Not 2001:db8::1 - 2001:db8::ff");
  // A domain name is split at its dots and kept with the last label first.
  EXPECT_EQ(loaded.DstAddr.DomainName.Labels, (std::vector<std::string>{"com", "example", "video"}));
  EXPECT_EQ(loaded.DstPort.ToString(), "Not 80, 443");
  EXPECT_TRUE(loaded.SrcPort.Contains(40000));
  EXPECT_EQ(loaded.HWAddrMatch.Value, THWAddr("001A2B3C4D5E"));
  EXPECT_TRUE(loaded.Notifications.Contains(7));
  EXPECT_EQ(loaded.WideThrottle.ToString(), "P2P throttle to 25% for 90s");
}

TEST(RuleItem, AssignCopiesEveryPublishedProperty) {
  const TCommonRuleItem filled = FilledRule();
  TCommonRuleItem copy;
  copy.DstPort = Ports("22");  // replaced, not merged
  copy.Assign(filled);
  EXPECT_EQ(Save(copy), Save(filled));
  // The copy owns its own value objects.
  copy.DstPort.SetAsString("25");
  // Had Assign shared the port object instead of copying its contents, the source would now read
  // "25".
  EXPECT_EQ(filled.DstPort.GetAsString(), "80,443");
}

// Editing several rules at once: only the properties changed in the editor reach each rule.
TEST(RuleItem, DiffUpdateWritesOnlyEditedProperties) {
  TCommonRuleItem common;
  common.RateValue.SetAsString("1000");
  common.DstPort = Ports("80");
  common.SrcAddr = Addr(TRuleAddrType::atSingleIPv4, "10.0.0.1");

  TCommonRuleItem edited;
  // The edited rule starts out equal to the common one, so only the assignments below count as
  // edits.
  edited.Assign(common);
  edited.RateValue.SetAsString("Blocked");
  edited.DstPort = Ports("81-82");
  edited.SrcAddr = Addr(TRuleAddrType::atRangeIPv4, "10.0.0.1,10.0.0.50");
  edited.Notifications.SetAsString("9");

  TCommonRuleItem target = FilledRule();
  // The filled rule has an inverted port list. It is replaced by a plain one because Inverted is
  // equal in the common and edited rules and would be left as the target has it.
  target.DstPort = Ports("80");
  common.DiffUpdate(edited, target);

  EXPECT_EQ(target.RateValue.GetAsString(), "Blocked");
  EXPECT_EQ(target.DstPort.GetAsString(), "81-82");
  EXPECT_EQ(target.DstPort.Inverted, false);
  // The address changes in both type and text. The type has to arrive first, or the new range
  // would be parsed as a single address.
  EXPECT_EQ(target.SrcAddr.AddrType, TRuleAddrType::atRangeIPv4);
  EXPECT_EQ(target.SrcAddr.GetAsString(), "10.0.0.1,10.0.0.50");
  // The edited list replaces the target's "3,7,12" as a whole; it is not added to it.
  EXPECT_EQ(target.Notifications.GetAsString(), "9");
  // Everything else is as it was.
  EXPECT_EQ(target.ID, 5u);
  EXPECT_EQ(target.Name, "Guests <wifi> & more");
  EXPECT_EQ(target.Protocol, TRuleProtocol::rpIPv6TCPUDP);
  // Value objects are compared property by property. Type and text of the address were edited but
  // Inverted was not, so the target keeps its own.
  EXPECT_TRUE(target.SrcAddr.Inverted);
  EXPECT_EQ(target.MappingPort.GetAsString(), "8080");
  EXPECT_EQ(target.ValidityDate, EncodeDateTime(2025, 6, 30, 23, 59, 58));

  // With nothing edited nothing changes.
  TCommonRuleItem untouched = FilledRule();
  TCommonRuleItem same;
  same.Assign(common);
  common.DiffUpdate(same, untouched);
  EXPECT_EQ(Save(untouched), Save(FilledRule()));
}

// ---- the streams answer ---------------------------------------------------------------------

// Every element of the document in order, as "path=text" for elements without child elements.
std::vector<std::string> Flatten(const std::string& xml) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(xml.c_str())) << xml;
  std::vector<std::string> out;
  // The lambda calls itself, which needs a named std::function captured by reference; auto would
  // not allow that here. An element without children, or whose first child is text, ends the path
  // and is recorded with its text, so an empty element gives "path=" with nothing after it.
  std::function<void(pugi::xml_node, const std::string&)> walk = [&](pugi::xml_node n, const std::string& path) {
    const std::string p = path + "/" + n.name();
    if (!n.first_child() || n.first_child().type() != pugi::node_element) {
      out.push_back(p + "=" + n.child_value());
      return;
    }
    for (pugi::xml_node c : n.children())
      if (c.type() == pugi::node_element) walk(c, p);
  };
  walk(doc.document_element(), "");
  return out;
}

TEST(RuleStream, StreamsAnswerOfRule5) {
  // The list is ordered by key, which is a hash of the address, so the two streams need not stand
  // in the order they are added. From here on the test refers to them by position and reads ids
  // and addresses from the list.
  TRemotableAssocList<TCommonRuleStreamItem> streams;
  streams.Add(std::make_unique<TCommonRuleStreamItem>(FilledStream(21, "192.168.1.20")));
  streams.Add(std::make_unique<TCommonRuleStreamItem>(FilledStream(22, "192.168.1.21")));
  // One stream has no send samples, so the answer also covers an empty element. Which of the two
  // it is depends on the key order, hence the test for position 0 in the expected lines below.
  streams.ValueAt(0)->SendSamples.Clear();

  std::string answer;
  {
    TCMDWriter w(answer);
    // The items are saved before command and status are set, and they come first in the document.
    // Finish has to be called last so that the answer is complete.
    streams.SaveToXML(w, "items");
    w.Command = TXMLCommand::XmlGetStreams;
    w.Status = true;
    w.Finish();
  }

  std::vector<std::string> expected;
  for (int i = 0; i < streams.Count(); ++i) {
    const TCommonRuleStreamItem& s = *streams.ValueAt(i);
    const std::string item = "/root/items/item/";
    expected.push_back(item + "id=" + std::to_string(s.ID));
    expected.push_back(item + "addrtype=0");
    expected.push_back(item + "addrdata=" + s.GetAddrData());
    expected.push_back(item + "recvbytes=123456789012");
    expected.push_back(item + "sendbytes=42");
    expected.push_back(item + "ratevalue/asstring=65536:32768");
    // Stream dates are written as a day only, unlike the validity date of a rule, which carries a
    // time.
    expected.push_back(item + "sincedate=2024-03-01");
    expected.push_back(item + "lastactive=2024-03-07");
    expected.push_back(item + "recvsamples/asstring=100,200");
    expected.push_back(item + "sendsamples/asstring=" + (i == 0 ? "" : "3"));
    expected.push_back(item + "quotausage=75");
  }
  expected.push_back("/root/command=XmlGetStreams");
  expected.push_back("/root/status/value=1");
  expected.push_back("/root/status/message=");
  EXPECT_EQ(Flatten(answer), expected) << answer;

  // Key order, and the console reads the answer back into streams with the same keys.
  EXPECT_LT(streams.KeyAt(0), streams.KeyAt(1));
  // The answer is read with the reader that matches its writer, and the streams are keyed again
  // from the loaded addresses. Comparing position by position therefore also checks that the keys
  // give the same order.
  TCMDReader r(answer);
  r.Start();
  TRemotableAssocList<TCommonRuleStreamItem> loaded;
  loaded.LoadFromXML(r, "items");
  ASSERT_EQ(loaded.Count(), 2);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Save(*loaded.ValueAt(i)), Save(*streams.ValueAt(i)));
}

}  // namespace
}  // namespace qs

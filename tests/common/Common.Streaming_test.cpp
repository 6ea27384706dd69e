/*
 * Checks that the XML reader gives back what the writer produced, and that malformed input fails
 * with the expected errors. Two helper records describe their properties in tables, which drive
 * both saving and loading; the order of the table entries is the order of the elements. A document
 * is completed by Finish, and a reader needs Start before its first read, which TDoc does in its
 * constructor. Reader and writer both keep a current node and a stack of saved nodes, and several
 * tests check that a load, even a failed one, leaves that stack empty. The command envelope, lists
 * and Base64 text are tested on top of this.
 */
#include "common/Common.Streaming.h"

#include <gtest/gtest.h>

#include <memory>
#include <type_traits>

#include "common/Common.DateUtil.h"
#include "common/Common.Exceptions.h"
#include "common/Common.Types.h"
#include "tests/common/XmlTestList.h"

namespace qs {
namespace {

// --- small records covering every property kind ---------------------------------------------

enum class TTestKind { tkNone, tkFirst, tkSecond };
}  // namespace
// The test record's set carries every bit, up to bit 31.
template <>
inline constexpr int kEnumValueCount<TTestKind> = 32;
namespace {

// Stands in for a nested object whose text property can be interpreted only once its type is
// known. It records what it saw, so a test can prove the order in which a load sets the
// properties.
class TTestAddr : public TRemotable {
 public:
  QS_REMOTABLE(TTestAddr)
  TTestKind AddrType = TTestKind::tkNone;
  std::string GetAsString() const { return Text; }
  // Depends on AddrType having been set first, as address records do.
  void SetAsString(const std::string& s) {
    Text = s;
    // Captures the type at the moment of the call. If the text were loaded first, this would keep
    // the old AddrType even though both fields ended up right.
    SeenType = AddrType;
  }
  std::string Text;
  TTestKind SeenType = TTestKind::tkNone;
};

// AddrType has to stay ahead of AsString, because properties are set in table order. AsString goes
// through a getter and a setter instead of a member pointer, so loading it runs SetAsString.
const TPropTable& TTestAddr::ClassProps() {
  static const TPropTable t = TPropTableBuilder<TTestAddr>(TRemotable::ClassProps())
                                  .Field("AddrType", &TTestAddr::AddrType)
                                  .Access("AsString", &TTestAddr::GetAsString, &TTestAddr::SetAsString)
                                  .Build();
  return t;
}

using TTestList = testkit::TXmlTestList<TTestAddr>;

// Holds fields of many streamable kinds, including a nested object and a list of objects, so one
// save and load exercises the conversions together.
class TTestRecord : public TManagedItem {
 public:
  QS_REMOTABLE(TTestRecord)
  bool Flag = false;
  int32_t Count = 0;
  uint32_t Size = 0;
  TTestKind Kind = TTestKind::tkNone;
  char Letter = 0;
  TSmallSet<TTestKind> Options;
  double Ratio = 0;
  TDateTime Day = 0;
  TDateTime Moment = 0;
  std::string Text;
  int64_t Big = 0;
  uint64_t Huge = 0;
  TBytes Data;
  TStringList Lines;
  TTestAddr Addr;
  TTestList Items;
};

// Day and Moment have the same C++ type, so the kind must be given explicitly to choose between a
// date alone and a date with time. Starting from the base's table puts the inherited properties
// first in the document.
const TPropTable& TTestRecord::ClassProps() {
  static const TPropTable t = TPropTableBuilder<TTestRecord>(TManagedItem::ClassProps())
                                  .Field("Flag", &TTestRecord::Flag)
                                  .Field("Count", &TTestRecord::Count)
                                  .Field("Size", &TTestRecord::Size)
                                  .Field("Kind", &TTestRecord::Kind)
                                  .Field("Letter", &TTestRecord::Letter)
                                  .Field("Options", &TTestRecord::Options)
                                  .Field("Ratio", &TTestRecord::Ratio)
                                  .Field("Day", &TTestRecord::Day, TPropKind::Date)
                                  .Field("Moment", &TTestRecord::Moment, TPropKind::DateTime)
                                  .Field("Text", &TTestRecord::Text)
                                  .Field("Big", &TTestRecord::Big)
                                  .Field("Huge", &TTestRecord::Huge)
                                  .Field("Data", &TTestRecord::Data)
                                  .Field("Lines", &TTestRecord::Lines)
                                  .Field("Addr", &TTestRecord::Addr)
                                  .Field("Items", &TTestRecord::Items)
                                  .Build();
  return t;
}

// Picks values likely to break a careless conversion: integers at the ends of their ranges, markup
// characters, mixed line ends and trailing blanks.
TTestRecord FilledRecord() {
  TTestRecord r;
  r.ID = 4000000000u;
  r.Name = "Office <main> & \"more\"";
  r.Flag = true;
  r.Count = -123456;
  r.Size = 4294967295u;
  r.Kind = TTestKind::tkSecond;
  r.Letter = 'Q';
  // Sets bits 0, 2 and 31. Bit 31 lies far beyond the three named enumerators and is covered by
  // the value count of 32 given for TTestKind above.
  r.Options = TSmallSet<TTestKind>::FromMask(0x80000005u);
  // The sum is slightly more than 0.3 in binary, about 0.30000000000000004. The writer gives 15
  // significant digits, so the file holds 0.3 and the extra bits do not come back.
  r.Ratio = 0.1 + 0.2;
  r.Day = EncodeDate(2024, 3, 7);
  r.Moment = EncodeDateTime(2024, 3, 7, 14, 5, 9);
  r.Text = "line one\r\nline two\t ";
  r.Big = INT64_MIN;
  r.Huge = UINT64_MAX;
  // The cast keeps the low eight bits: i = 37 gives 259, stored as 3. One hundred bytes make 136
  // Base64 characters, enough to need a line break.
  for (int i = 0; i < 100; ++i) r.Data.push_back(static_cast<uint8_t>(i * 7));
  // An empty line in the middle must survive as an entry of its own, next to one with markup and
  // one with a non-ASCII character.
  r.Lines = {"<html>", "", "caf\xC3\xA9"};
  r.Addr.AddrType = TTestKind::tkFirst;
  // Called after AddrType is set, so SeenType becomes tkFirst, the value a correct load has to
  // reproduce.
  r.Addr.SetAsString("10.0.0.1");
  for (const char* a : {"10.0.0.2", "10.0.0.3"}) {
    auto item = std::make_unique<TTestAddr>();
    item->AddrType = TTestKind::tkSecond;
    item->SetAsString(a);
    r.Items.Items.push_back(std::move(item));
  }
  return r;
}

// Finish comes before the text is returned, as callers compare complete documents.
std::string Save(const TRemotable& record) {
  std::string out;
  TXMLWriter w(out);
  record.SaveToXML(w);
  w.Finish();
  return out;
}

// A reader over a document; the stream must outlive the reader.
struct TDoc {
  explicit TDoc(std::string text) : Text(std::move(text)), Reader(Text) { Reader.Start(); }
  // Must stay declared before Reader. Members are built in declaration order, so Reader binds to a
  // string that already exists, and destroyed in reverse, so the string outlives it.
  std::string Text;
  TXMLReader Reader;
};

std::string Root(const std::string& body) { return "<root>" + body + "</root>"; }

// Catches E alone; another exception type escapes and fails the test. The marker returned on
// success cannot be mistaken for an empty message.
template <typename E, typename F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no exception>";
}

// Compile-time checks on ownership. A writer needs a target it can change, so constant ones are
// refused.
static_assert(!std::is_constructible_v<TXMLWriter, const std::string&>);
static_assert(!std::is_constructible_v<TCMDWriter, const std::vector<uint8_t>&>);
// A reader keeps using the caller's text, so a temporary, gone at the end of the statement, must
// not compile. A constant string that lives on is accepted.
static_assert(!std::is_constructible_v<TXMLReader, std::string&&>);
static_assert(std::is_constructible_v<TCMDReader, const std::string&>);

// --- writer ---------------------------------------------------------------------------------

TEST(XMLWriter, ValueForms) {
  // The order of the calls is the order of the elements in the expected text below, which is
  // compared as a whole, tabs and line breaks included.
  std::string out;
  TXMLWriter w(out);
  w.WriteBoolean("b0", false);
  w.WriteBoolean("b1", true);
  w.WriteInteger("i", INT32_MIN);
  w.WriteCardinal("c", UINT32_MAX);
  w.WriteInt64("l", INT64_MIN);
  w.WriteUInt64("u", UINT64_MAX);
  // Floats carry up to 15 significant digits without trailing zeros: this sum becomes 0.3, 2/3
  // becomes 0.666666666666667, and 1e20, too long for 15 digits, takes the exponent form.
  w.WriteFloat("f1", 0.1 + 0.2);
  w.WriteFloat("f2", -2);
  w.WriteFloat("f3", 1234567.125);
  w.WriteFloat("f4", 1e20);
  w.WriteFloat("f5", 2.0 / 3);
  // The time of day is dropped, not rounded: one second before midnight still gives 2024-03-07.
  w.WriteDate("d", EncodeDateTime(2024, 3, 7, 23, 59, 59));
  w.WriteDateTime("t", EncodeDateTime(2024, 3, 7, 14, 5, 9));
  w.WriteText("s", "a<b & c");
  w.WriteText("e", "");
  w.Finish();
  EXPECT_EQ(out,
            "<?xml version=\"1.0\"?>\n<root>\n"
            "\t<b0>0</b0>\n\t<b1>1</b1>\n"
            "\t<i>-2147483648</i>\n\t<c>4294967295</c>\n"
            "\t<l>-9223372036854775808</l>\n\t<u>18446744073709551615</u>\n"
            "\t<f1>0.3</f1>\n\t<f2>-2</f2>\n\t<f3>1234567.125</f3>\n\t<f4>1e+20</f4>\n"
            "\t<f5>0.666666666666667</f5>\n"
            "\t<d>2024-03-07</d>\n\t<t>2024-03-07T14:05:09</t>\n"
            "\t<s>a&lt;b &amp; c</s>\n\t<e />\n"
            "</root>\n");
}

TEST(XMLWriter, NestingWithTabsAndResetEmptiesStream) {
  std::vector<uint8_t> bytes;
  TXMLWriter w(bytes);
  // Saves the root as the node to return to. OpenElement then descends without saving anything, so
  // the single Pop below climbs out of both inner and outer.
  w.Push();
  w.OpenElement("outer");
  w.WriteInteger("a", 1);
  w.OpenElement("inner");
  w.WriteInteger("b", 2);
  w.Pop();
  w.WriteInteger("c", 3);  // back at the root
  w.Finish();
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text,
            "<?xml version=\"1.0\"?>\n<root>\n\t<outer>\n\t\t<a>1</a>\n\t\t<inner>\n"
            "\t\t\t<b>2</b>\n\t\t</inner>\n\t</outer>\n\t<c>3</c>\n</root>\n");
  EXPECT_NE(bytes.at(0), 0xEF);  // no byte-order mark

  // Reset has to empty the target and also bring back the declaration and root, so that the same
  // writer can produce a second complete document with nothing of the first in it.
  w.Reset();
  EXPECT_TRUE(bytes.empty());
  w.WriteInteger("x", 9);
  w.Finish();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            "<?xml version=\"1.0\"?>\n<root>\n\t<x>9</x>\n</root>\n");
}

// --- reader ---------------------------------------------------------------------------------

TEST(XMLReader, StartRejectsBadDocuments) {
  struct Row {
    std::string text;
    std::string message;  // empty: any parser message
  };
  // The root name is matched exactly, so Root with a capital is refused like rot. A declaration
  // with no element after it is an error as well.
  const Row rows[] = {
      {"", "XML stream is empty"},
      {"<rot><a>1</a></rot>", "Invalid root node"},
      {"<Root/>", "Invalid root node"},
      {"<?xml version=\"1.0\"?>", ""},
      {"<root><a>1</b></root>", ""},
      {"not xml at all", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::string stream = row.text;
    TXMLReader r(stream);
    const std::string msg = MessageOf<EStreamError>([&] { r.Start(); });
    // Where the wording is left open the row still demands an EStreamError; another type would
    // escape MessageOf.
    if (!row.message.empty()) EXPECT_EQ(msg, row.message);
    else EXPECT_NE(msg, "<no exception>");
  }
}

TEST(XMLReader, ConversionsOfPresentElements) {
  // Each row: element text, reader, expected value text or the exact error message.
  enum TOp { opBool, opInt, opCard, opInt64, opUInt64, opFloat, opDate, opDateTime };
  struct Row {
    TOp op;
    std::string text;
    std::string expected;
  };
  // An element that is present but empty is an error for booleans and floats, unlike a missing
  // one, which gives the default. Dates are checked against the calendar: February 29 passes in
  // 2024 and fails in 2023. Other separators are accepted, as in 2024/02/03, but hour 24 is not.
  const Row rows[] = {
      {opBool, "1", "1"},
      {opBool, "0", "0"},
      {opBool, "TRUE", "1"},
      {opBool, "fAlSe", "0"},
      {opBool, "yes", "\"yes\" is not a valid ISO boolean."},
      {opBool, "", "\"\" is not a valid ISO boolean."},
      {opInt, "-42", "-42"},
      {opInt, "2147483648", "'2147483648' is not a valid integer value"},
      {opInt, "12x", "'12x' is not a valid integer value"},
      {opCard, "4294967295", "4294967295"},
      {opCard, "-1", "'-1' is not a valid integer value"},
      {opCard, "4294967296", "'4294967296' is not a valid integer value"},
      {opInt64, "-9223372036854775808", "-9223372036854775808"},
      {opUInt64, "18446744073709551615", "18446744073709551615"},
      {opUInt64, "-1", "'-1' is not a valid integer value"},
      {opFloat, "1.5", "1.5"},
      {opFloat, "-2.5e3", "-2500"},
      {opFloat, "1,5", "\"1,5\" is not a valid ISO float."},
      {opFloat, "nan", "\"nan\" is not a valid ISO float."},
      {opFloat, "inf", "\"inf\" is not a valid ISO float."},
      {opFloat, "1e999", "\"1e999\" is not a valid ISO float."},
      {opFloat, "", "\"\" is not a valid ISO float."},
      {opDate, "2024-03-07", "2024-03-07T00:00:00"},
      {opDate, "2024/02/03", "2024-02-03T00:00:00"},
      {opDate, "2024-02-29", "2024-02-29T00:00:00"},
      {opDate, "2024-02-30", "\"2024-02-30\" is not a valid ISO date."},
      {opDate, "2023-02-29", "\"2023-02-29\" is not a valid ISO date."},
      {opDate, "24-3-7", "\"24-3-7\" is not a valid ISO date."},
      {opDate, "2024-0x-07", "\"2024-0x-07\" is not a valid ISO date."},
      {opDateTime, "2024-03-07T14:05:09", "2024-03-07T14:05:09"},
      {opDateTime, "2024/03/07 14.05.09", "2024-03-07T14:05:09"},
      {opDateTime, "2024-03-07", "\"2024-03-07\" is not a valid ISO datetime."},
      {opDateTime, "2024-03-07T24:00:00", "\"2024-03-07T24:00:00\" is not a valid ISO datetime."},
      {opDateTime, "2024-02-30T10:00:00", "\"2024-02-30T10:00:00\" is not a valid ISO datetime."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("<v>" + row.text + "</v>");
    TDoc doc(Root("<v>" + row.text + "</v>"));
    TXMLReader& r = doc.Reader;
    std::string got;
    try {
      switch (row.op) {
        case opBool: got = r.ReadBoolean("v") ? "1" : "0"; break;
        case opInt: got = std::to_string(r.ReadInteger("v")); break;
        case opCard: got = std::to_string(r.ReadCardinal("v")); break;
        case opInt64: got = std::to_string(r.ReadInt64("v")); break;
        case opUInt64: got = std::to_string(r.ReadUInt64("v")); break;
        case opFloat: got = Format("%g", r.ReadFloat("v")); break;
        // DateTimeToISO prints a time as well, so a plain date is expected with T00:00:00 behind
        // it.
        case opDate: got = DateTimeToISO(r.ReadDate("v")); break;
        case opDateTime: got = DateTimeToISO(r.ReadDateTime("v")); break;
      }
    } catch (const EConvertError& e) {
      // The message takes the place of the value, so a row that should fail but converts, or the
      // reverse, shows up in the one comparison below.
      got = e.what();
    }
    EXPECT_EQ(got, row.expected);
  }
}

TEST(XMLReader, MissingElementsGiveDefaultsAndLookupsAreExact) {
  // Name with a capital stands first and a comment lies between, so a lookup that ignored case
  // would return "upper" instead of "first".
  TDoc doc(Root("<Name>upper</Name><!--c--><name>first</name><name>second</name>"));
  TXMLReader& r = doc.Reader;
  EXPECT_EQ(r.ReadText("name"), "first");
  EXPECT_EQ(r.ReadText("NAME"), "");
  EXPECT_FALSE(r.ReadBoolean("x"));
  EXPECT_EQ(r.ReadInteger("x"), 0);
  EXPECT_EQ(r.ReadCardinal("x"), 0u);
  EXPECT_EQ(r.ReadInt64("x"), 0);
  EXPECT_EQ(r.ReadUInt64("x"), 0u);
  EXPECT_EQ(r.ReadFloat("x"), 0);
  EXPECT_EQ(r.ReadDate("x"), 0);
  EXPECT_EQ(r.ReadDateTime("x"), 0);
  // Reading a missing simple value gives a default, but entering a missing element raises, because
  // there is no node to move to.
  EXPECT_EQ(MessageOf<EStreamError>([&] { r.EnterElement("nAme"); }),
            "Node \"nAme\" is not found");
}

TEST(XMLReader, ChildrenByPositionIgnoreNamesAndText) {
  TDoc doc(Root("<list> text <a>0</a><!--x--><b>1</b>\n<a>2</a></list>"));
  TXMLReader& r = doc.Reader;
  r.EnterElement("list");
  // Three elements count; the loose text, the comment and the line break between them do not.
  ASSERT_EQ(r.ChildCount(), 3);
  for (int i = 0; i < 3; ++i) {
    // SelectChild moves the current node into the child, so the list has to be saved and restored
    // before the next index can be looked up.
    r.Push();
    r.SelectChild(i);
    EXPECT_EQ(std::string(r.CurrentNode.text().get()), std::to_string(i));
    r.Pop();
  }
  EXPECT_EQ(MessageOf<EStreamError>([&] { r.SelectChild(3); }), "Node \"3\" is not found");
  EXPECT_EQ(MessageOf<EStreamError>([&] { r.SelectChild(-1); }), "Node \"-1\" is not found");
  // Back at the root the count is 1, for list itself, which shows that the position moved and not
  // just the stack.
  r.ResetToRoot();
  EXPECT_EQ(r.ChildCount(), 1);
}

TEST(XMLReader, TextKeepsWhitespaceAndLineBreaks) {
  std::string out;
  {
    TXMLWriter w(out);
    // Text made of blanks alone is easily discarded by a parser as layout, so it is checked
    // separately from line breaks.
    w.WriteText("a", "  ");
    w.WriteText("b", "x\r\ny\n");
    w.Finish();
  }
  TXMLReader r(out);
  r.Start();
  EXPECT_EQ(r.ReadText("a"), "  ");
  EXPECT_EQ(r.ReadText("b"), "x\r\ny\n");
}

// --- node stack -----------------------------------------------------------------------------

TEST(XMLStack, UnmatchedPushRaisesOnDestructionButNotDuringUnwinding) {
  std::string out;
  // The error comes from the writer's destructor at the end of the lambda, which therefore has to
  // be allowed to throw. A forgotten Pop is reported at the end of the writer's scope.
  auto leak = [&] {
    TXMLWriter w(out);
    w.Push();
  };
  EXPECT_EQ(MessageOf<EStreamError>(leak), "Non-empty XML stack");

  // Destroyed while another exception propagates: that exception wins, nothing terminates.
  auto unwinding = [&] {
    // An exception leaving a destructor during unwinding would end the process through
    // std::terminate, so here the destructor has to keep quiet about the unmatched Push.
    TXMLWriter w(out);
    w.Push();
    throw ESoftException("first");
  };
  EXPECT_EQ(MessageOf<ESoftException>(unwinding), "first");

  TXMLWriter w(out);
  // The failed Pop leaves the stack empty, so w is destroyed at the end of the test without
  // raising.
  EXPECT_EQ(MessageOf<EStreamError>([&] { w.Pop(); }), "Empty XML stack");
}

TEST(XMLStack, FailedRecordLoadLeavesStackBalanced) {
  // The nested record's setter fails; the reader is used on afterwards and destroyed normally.
  TDoc doc(Root("<addr><addrtype>x</addrtype></addr><items/>"));
  TTestRecord rec;
  // "x" is not a number and fails as AddrType, the first property of the nested record, while the
  // reader stands inside addr.
  EXPECT_THROW(rec.LoadFromXML(doc.Reader), EConvertError);
  // The levels entered must be undone as the exception passes through, both the saved nodes and
  // the current position, or later reads would start inside addr.
  EXPECT_EQ(doc.Reader.StackDepth(), 0u);
  EXPECT_EQ(doc.Reader.CurrentNode, doc.Reader.RootNode);
}

// --- envelope -------------------------------------------------------------------------------

TEST(CommandEnvelope, PayloadPrecedesCommandAndStatus) {
  std::string out;
  TCMDWriter w(out);
  w.OpenElement("items");  // the payload may leave CurrentNode anywhere
  w.WriteInteger("item", 5);
  // Command, Status and Message are plain fields here; they reach the document after the payload,
  // when Finish writes them under the root.
  w.Command = TXMLCommand::XmlGetStreams;
  w.Status = true;
  w.Message = "a & b";
  w.Finish();
  EXPECT_EQ(out,
            "<?xml version=\"1.0\"?>\n<root>\n\t<items>\n\t\t<item>5</item>\n\t</items>\n"
            "\t<command>XmlGetStreams</command>\n\t<status>\n\t\t<value>1</value>\n"
            "\t\t<message>a &amp; b</message>\n\t</status>\n</root>\n");

  TCMDReader r(out);
  r.Start();
  EXPECT_EQ(r.Command, TXMLCommand::XmlGetStreams);
  EXPECT_TRUE(r.Status);
  EXPECT_EQ(r.Message, "a & b");
  // Start has already gone into status to read its value and message, and must come back so that
  // payload lookups begin at the root.
  EXPECT_EQ(r.CurrentNode, r.RootNode);
  r.EnterElement("items");
  EXPECT_EQ(r.ReadInteger("item"), 5);
  r.ResetToRoot();
}

TEST(CommandEnvelope, ReaderCommandNamesAndMissingStatus) {
  struct Row {
    std::string body;
    TXMLCommand command;
    std::string error;
  };
  // Names match exactly, so different case or a leading blank gives XmlInvalidCommand without an
  // error, as does a missing command. A missing status does raise, but an empty one counts as
  // false.
  const Row rows[] = {
      {"<command>XmlGetRules</command><status><value>0</value></status>", TXMLCommand::XmlGetRules, ""},
      {"<command>xmlgetrules</command><status/>", TXMLCommand::XmlInvalidCommand, ""},
      {"<command> XmlGetRules</command><status/>", TXMLCommand::XmlInvalidCommand, ""},
      {"<status/>", TXMLCommand::XmlInvalidCommand, ""},
      {"<command>XmlDelWebFile</command>", TXMLCommand::XmlDelWebFile, "Node \"status\" is not found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    std::string stream = Root(row.body);
    TCMDReader r(stream);
    EXPECT_EQ(MessageOf<EStreamError>([&] { r.Start(); }),
              row.error.empty() ? "<no exception>" : row.error);
    // Checked after a failed Start too: in the last row Command is already set, because it is read
    // before the status lookup raises.
    EXPECT_EQ(r.Command, row.command);
    EXPECT_FALSE(r.Status);
  }
}

TEST(CommandEnvelope, EveryCommandNameRoundTrips) {
  for (size_t i = 0; i < kXMLCommandCount; ++i) {
    const auto c = static_cast<TXMLCommand>(i);
    const std::string name = XMLCommandToName(c);
    SCOPED_TRACE(name);
    // A reverse search limited to position 0 is a prefix test: it gives 0 when the name begins
    // with Xml.
    EXPECT_EQ(name.rfind("Xml", 0), 0u);
    EXPECT_EQ(XMLCommandFromName(name), c);
  }
  EXPECT_STREQ(XMLCommandToName(TXMLCommand::XmlHWLookup), "XmlHWLookup");
  // 200 lies past the last command, so the lookup has to fall back to a fixed name instead of
  // reading beyond its table.
  EXPECT_STREQ(XMLCommandToName(static_cast<TXMLCommand>(200)), "XmlInvalidCommand");
  // Pins the number of commands, so adding or removing one fails here until the count is updated
  // on purpose.
  EXPECT_EQ(kXMLCommandCount, 55u);
}

// --- records --------------------------------------------------------------------------------

TEST(RecordStreaming, RoundTripIsByteExactAndRestoresEveryProperty) {
  const TTestRecord original = FilledRecord();
  const std::string first = Save(original);

  TTestRecord loaded;
  {
    TXMLReader r(first);
    r.Start();
    loaded.LoadFromXML(r);
    EXPECT_EQ(r.CurrentNode, r.RootNode);
  }
  // Comparing the two documents covers the listed properties at once, but a property absent from
  // the table would be missing from both. The field checks that follow close that gap.
  EXPECT_EQ(Save(loaded), first);

  EXPECT_EQ(loaded.ID, original.ID);
  EXPECT_EQ(loaded.Name, original.Name);
  EXPECT_EQ(loaded.Flag, true);
  EXPECT_EQ(loaded.Count, original.Count);
  EXPECT_EQ(loaded.Size, original.Size);
  EXPECT_EQ(loaded.Kind, original.Kind);
  EXPECT_EQ(loaded.Letter, 'Q');
  EXPECT_EQ(loaded.Options.Mask(), 0x80000005u);
  // Compared with 0.3 and not with the original, whose last bits were lost when 15 digits were
  // written.
  EXPECT_DOUBLE_EQ(loaded.Ratio, 0.3);
  EXPECT_EQ(loaded.Day, original.Day);
  // Compared as text, to the second, because the time is a fraction of a day and need not come
  // back bit for bit.
  EXPECT_EQ(DateTimeToISO(loaded.Moment), "2024-03-07T14:05:09");
  EXPECT_EQ(loaded.Text, original.Text);
  EXPECT_EQ(loaded.Big, INT64_MIN);
  EXPECT_EQ(loaded.Huge, UINT64_MAX);
  EXPECT_EQ(loaded.Data, original.Data);
  EXPECT_EQ(loaded.Lines, original.Lines);
  EXPECT_EQ(loaded.Addr.Text, "10.0.0.1");
  EXPECT_EQ(loaded.Addr.SeenType, TTestKind::tkFirst);  // AddrType was set before AsString
  ASSERT_EQ(loaded.Items.Items.size(), 2u);
  EXPECT_EQ(loaded.Items.Items[1]->Text, "10.0.0.3");
  EXPECT_EQ(loaded.Items.Items[1]->SeenType, TTestKind::tkSecond);
}

TEST(RecordStreaming, DocumentShapeOfNestedObjectsListsAndBase64) {
  TTestRecord r;
  r.Data.assign(58, 0xFF);  // 80 Base64 characters: one line break
  r.Lines = {"a", "b"};
  r.Addr.SetAsString("x");
  r.Items.Items.push_back(std::make_unique<TTestAddr>());
  const std::string doc = Save(r);
  // 57 of the 58 bytes fill the first line with 76 slashes. The last byte, FF, gives /w and two
  // padding signs on the second line.
  const std::string data =
      "\t<data>" + std::string(76, '/') + "&#13;\n/w==</data>\n";  // CR as a reference
  EXPECT_NE(doc.find(data), std::string::npos) << doc;
  // A string list travels as one Base64 text with CR LF after every line, the last included: six
  // bytes here, eight characters.
  EXPECT_NE(doc.find("\t<lines>YQ0KYg0K</lines>\n"), std::string::npos) << doc;  // "a\r\nb\r\n"
  // Enumerations are written as numbers, an empty string as a self-closed element, and the default
  // item still appears with its properties.
  EXPECT_NE(doc.find("\t<addr>\n\t\t<addrtype>0</addrtype>\n\t\t<asstring>x</asstring>\n\t</addr>\n"
                     "\t<items>\n\t\t<item>\n\t\t\t<addrtype>0</addrtype>\n"
                     "\t\t\t<asstring />\n\t\t</item>\n\t</items>\n"),
            std::string::npos)
      << doc;
  // Element order follows the property table, ancestors first.
  EXPECT_LT(doc.find("<id>"), doc.find("<name"));
  EXPECT_LT(doc.find("<name"), doc.find("<flag>"));
  EXPECT_LT(doc.find("<huge>"), doc.find("<data>"));
}

TEST(RecordStreaming, MissingSimpleElementsDefaultButMissingNestedFails) {
  // Starts from a filled record, so the checks below show that missing elements overwrite old
  // values with defaults and do not merely leave them alone.
  TTestRecord rec = FilledRecord();
  {
    TDoc doc(Root("<name>only</name><addr/><items/>"));
    rec.LoadFromXML(doc.Reader);
  }
  EXPECT_EQ(rec.ID, 0u);
  EXPECT_EQ(rec.Name, "only");
  EXPECT_FALSE(rec.Flag);
  EXPECT_EQ(rec.Count, 0);
  EXPECT_EQ(rec.Ratio, 0);
  EXPECT_EQ(rec.Day, 0);
  EXPECT_TRUE(rec.Text.empty());
  EXPECT_TRUE(rec.Data.empty());
  EXPECT_TRUE(rec.Lines.empty());
  EXPECT_EQ(rec.Addr.AddrType, TTestKind::tkNone);
  EXPECT_TRUE(rec.Items.Items.empty());

  struct Row {
    std::string body;
    std::string message;
  };
  // Nested objects and lists are entered, not read as values, so their elements must exist even if
  // empty. In the second row addr is present and loads, which moves the failure on to items.
  const Row rows[] = {
      {"<name>n</name><items/>", "Node \"addr\" is not found"},
      {"<addr/>", "Node \"items\" is not found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    TDoc doc(Root(row.body));
    TTestRecord fresh;
    EXPECT_EQ(MessageOf<EStreamError>([&] { fresh.LoadFromXML(doc.Reader); }), row.message);
    EXPECT_EQ(doc.Reader.StackDepth(), 0u);
  }
}

TEST(RecordStreaming, BadBase64FailsTheLoad) {
  TDoc doc(Root("<data>AAA*</data><addr/><items/>"));
  TTestRecord rec;
  // The asterisk is outside the Base64 alphabet. The prefix is the property name from the table,
  // Data, not the lower-case element name.
  EXPECT_EQ(MessageOf<EConvertError>([&] { rec.LoadFromXML(doc.Reader); }), "Data: Invalid Base64 text");
}

// --- lists ----------------------------------------------------------------------------------

TEST(ListStreaming, EmptyListAndChildrenOfAnyName) {
  std::string out;
  {
    TXMLWriter w(out);
    TTestList empty;
    // An empty list still writes its element, because loading a list whose element is missing
    // raises.
    empty.SaveToXML(w, "filterlist");
    w.Finish();
  }
  EXPECT_EQ(out, "<?xml version=\"1.0\"?>\n<root>\n\t<filterlist />\n</root>\n");

  TTestList list;
  list.Items.push_back(std::make_unique<TTestAddr>());  // emptied by the load
  {
    TXMLReader r(out);
    r.Start();
    list.LoadFromXML(r, "filterlist");
    EXPECT_EQ(r.StackDepth(), 0u);
  }
  EXPECT_TRUE(list.Items.empty());

  // Items are taken by position: the names x and y do not matter and the text between them is
  // skipped.
  TDoc doc(Root("<items><x><asstring>a</asstring></x>text<y><asstring>b</asstring></y></items>"));
  list.LoadFromXML(doc.Reader, "items");
  ASSERT_EQ(list.Items.size(), 2u);
  EXPECT_EQ(list.Items[0]->Text, "a");
  EXPECT_EQ(list.Items[1]->Text, "b");
  EXPECT_EQ(doc.Reader.CurrentNode, doc.Reader.RootNode);
  EXPECT_EQ(MessageOf<EStreamError>([&] { list.LoadFromXML(doc.Reader, "rules"); }),
            "Node \"rules\" is not found");
}

TEST(ListStreaming, ItemElementIsListNameLessLastCharacter) {
  std::string out;
  TXMLWriter w(out);
  TTestList list;
  list.Items.push_back(std::make_unique<TTestAddr>());
  list.SaveToXML(w, "filterlist");
  list.SaveToXML(w, "rules");
  w.Finish();
  // The last character is cut without regard to meaning: rules gives rule, but filterlist gives
  // filterlis.
  EXPECT_NE(out.find("<filterlist>\n\t\t<filterlis>"), std::string::npos) << out;
  EXPECT_NE(out.find("<rules>\n\t\t<rule>"), std::string::npos) << out;
}

// --- Base64 ---------------------------------------------------------------------------------

TEST(Base64, KnownVectorsAndLineBreaks) {
  // Covers the three padding cases. In "foob" the first three bytes give Zm9v and the lone b gives
  // Yg with two padding signs.
  const std::pair<std::string, std::string> rows[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : rows) {
    SCOPED_TRACE(plain);
    const TBytes bytes(plain.begin(), plain.end());
    EXPECT_EQ(Base64Encode(bytes), coded);
    EXPECT_EQ(Base64Decode(coded), bytes);
  }
  // 57 bytes fill exactly one 76-character line: no break after it.
  EXPECT_EQ(Base64Encode(TBytes(57, 0)), std::string(76, 'A'));
  // 114 bytes are two full lines of 57, so the break appears between them and not at the end.
  // Decoding has to skip it.
  const std::string two = Base64Encode(TBytes(114, 0));
  EXPECT_EQ(two, std::string(76, 'A') + "\r\n" + std::string(76, 'A'));
  EXPECT_EQ(Base64Decode(two), TBytes(114, 0));
  // A bare LF is accepted as a break, and the missing padding sign is tolerated: YmE still holds
  // the two bytes b and a.
  EXPECT_EQ(Base64Decode("Zm9v\nYmE"), TBytes({'f', 'o', 'o', 'b', 'a'}));  // unpadded tail
}

TEST(Base64, RejectsMalformedText) {
  // The rows break different rules: data after padding, too much padding, a single leftover
  // character, which holds 6 bits and cannot make a byte, a character outside the alphabet, and
  // padding at the start.
  for (const char* bad : {"Zg=a", "Z===", "Z", "Zm9vY", "Zg==Zg==", "Zm*v", "=Zm9"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(Base64Decode(bad), EConvertError);
  }
}

}  // namespace
}  // namespace qs

// What the XML writer and reader refuse: text XML 1.0 cannot carry, numbers outside their
// field's range, overlong texts, and documents whose tree would cost far more than their size.
#include <gtest/gtest.h>

#include <string>

#include "common/Common.Exceptions.h"
#include "common/Common.Streaming.h"
#include "common/Common.Types.h"

namespace qs {
namespace {

// Pairs narrow integer fields with the inherited ID and Name, so the range and length checks run
// through record loading and not through direct reader calls.
class TLimitRecord : public TManagedItem {
 public:
  QS_REMOTABLE(TLimitRecord)
  uint16_t Port = 0;
  int16_t Offset = 0;
  uint8_t Level = 0;
  std::string Note;
};

// Passing the base's table to the builder is what makes ID and Name load too. The names given here
// also prefix load errors: element port fails as "Port: ...".
const TPropTable& TLimitRecord::ClassProps() {
  static const TPropTable t = TPropTableBuilder<TLimitRecord>(TManagedItem::ClassProps())
                                  .Field("Port", &TLimitRecord::Port)
                                  .Field("Offset", &TLimitRecord::Offset)
                                  .Field("Level", &TLimitRecord::Level)
                                  .Field("Note", &TLimitRecord::Note)
                                  .Build();
  return t;
}

// An exception of a type other than E escapes and fails the test. The marker text keeps a normal
// return apart from an exception with an empty message.
template <typename E, typename F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no exception>";
}

// Loads a record from <root>Body</root>; the failure's message, or "" on success.
std::string LoadMessage(const std::string& Body, TLimitRecord& Record) {
  // The opening root tag adds six characters, which the offsets in parser messages count.
  std::string doc = "<root>" + Body + "</root>";
  try {
    // The in-place parse works on doc's own buffer, so doc is declared outside the try block and
    // outlives the reader.
    TXMLReader r(doc, kParseInPlace);
    r.Start();
    Record.LoadFromXML(r);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(XMLWriterLimits, RefusesTextXmlCannotCarryAndLeavesTheDocumentClean) {
  struct Row {
    std::string Text;
    std::string Message;
  };
  // The explicit length 8 keeps the zero byte and the text after it; a plain literal would end at
  // "cut". E9 alone is a broken UTF-8 sequence, while EF BF BF decodes properly to U+FFFF and is
  // refused as a character.
  const Row rows[] = {
      {"bell\x07", "Text of \"name\" holds the character U+0007, which XML cannot carry"},
      {std::string("cut\0here", 8), "Text of \"name\" holds the character U+0000, which XML cannot carry"},
      {"caf\xE9", "Text of \"name\" is not valid UTF-8"},
      {"\xEF\xBF\xBF", "Text of \"name\" holds the character U+FFFF, which XML cannot carry"},
  };
  for (const Row& row : rows) {
    std::string out;
    TXMLWriter w(out);
    EXPECT_EQ(MessageOf<EStreamError>([&] { w.WriteText("name", row.Text); }), row.Message);
    // The refusal must leave the writer usable: the same object goes on to produce a complete
    // document.
    w.WriteText("after", "ok");
    w.Finish();
    // Searching without the closing bracket also catches an empty name element left behind.
    EXPECT_EQ(out.find("<name"), std::string::npos) << out;
    EXPECT_NE(out.find("<after>ok</after>"), std::string::npos) << out;
  }
}

TEST(XMLWriterLimits, CarriageReturnTravelsAsAReferenceAndReadsBack) {
  std::string out;
  {
    TXMLWriter w(out);
    // An XML parser turns a literal CR LF, or a lone CR, into LF. Written as a reference, the CR
    // survives that step.
    w.WriteText("text", "one\r\ntwo\rthree\n");
    w.Finish();
  }
  EXPECT_NE(out.find("<text>one&#13;\ntwo&#13;three\n</text>"), std::string::npos) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos);
  TXMLReader r(static_cast<const std::string&>(out));
  r.Start();
  EXPECT_EQ(r.ReadText("text"), "one\r\ntwo\rthree\n");
}

TEST(XMLWriterLimits, AnswerMessageIsMadeSafeInsteadOfLosingTheAnswer) {
  std::string out;
  TCMDWriter w(out);
  w.WriteText("payload", "kept");
  // 01 is a control character and FF cannot occur in UTF-8; each becomes one U+FFFD, bytes EF BF
  // BD. WriteText raises for such content, but here Finish has to succeed so that the payload is
  // still delivered.
  w.Message = std::string("'\x01\xFF' is not a valid integer value");
  w.Finish();
  TCMDReader r(static_cast<const std::string&>(out));
  r.Start();
  EXPECT_EQ(r.Message, "'\xEF\xBF\xBD\xEF\xBF\xBD' is not a valid integer value");
  EXPECT_EQ(r.ReadText("payload"), "kept");
}

TEST(XMLReaderLimits, DocumentsWithTextXmlCannotCarryAreRefused) {
  struct Row {
    std::string Body;
    std::string Message;
  };
  // Offsets are zero-based: 6 for the root tag and 6 for the name tag put the text at 12. E9
  // follows three letters, so it is at 15; the other offenders follow one letter, at 13.
  const Row rows[] = {
      {"<name>caf\xE9</name>", "XML document is not valid UTF-8 at offset 15"},
      {"<name>a&#0;b</name>",
       "XML document holds a character reference at offset 13 that XML does not allow"},
      {"<name>a&#x1b;</name>",
       "XML document holds a character reference at offset 13 that XML does not allow"},
      {"<name>a\x01</name>",
       "XML document holds the character U+0001 at offset 13, which XML does not allow"},
  };
  for (const Row& row : rows) {
    TLimitRecord record;
    EXPECT_EQ(LoadMessage(row.Body, record), row.Message) << row.Body;
  }
}

TEST(XMLReaderLimits, NumbersOutsideTheirFieldAreRefusedNotWrapped) {
  struct Row {
    std::string Body;
    std::string Message;  // "" when it loads
  };
  // Wrapping would hide the error: 4294967297 would become 1, 65536 would become 0 and -32769
  // would become 32767.
  const Row rows[] = {
      {"<id>4294967295</id>", ""},
      {"<id>4294967296</id>", "ID: '4294967296' is not a valid integer value"},
      {"<id>4294967297</id>", "ID: '4294967297' is not a valid integer value"},
      {"<id>-7</id>", "ID: '-7' is not a valid integer value"},
      {"<port>65535</port>", ""},
      {"<port>65536</port>", "Port: '65536' is not a valid integer value"},
      {"<offset>-32768</offset>", ""},
      {"<offset>-32769</offset>", "Offset: '-32769' is not a valid integer value"},
      {"<offset>32768</offset>", "Offset: '32768' is not a valid integer value"},
      {"<level>255</level>", ""},
      {"<level>256</level>", "Level: '256' is not a valid integer value"},
  };
  for (const Row& row : rows) {
    TLimitRecord record;
    EXPECT_EQ(LoadMessage(row.Body, record), row.Message) << row.Body;
  }
  // An empty message shows just that nothing was raised, so the extreme values are also checked as
  // stored.
  TLimitRecord record;
  ASSERT_EQ(LoadMessage("<id>4294967295</id><port>65535</port><offset>-32768</offset>", record), "");
  EXPECT_EQ(record.ID, 4294967295u);
  EXPECT_EQ(record.Port, 65535);
  EXPECT_EQ(record.Offset, -32768);
}

TEST(XMLReaderLimits, TextsAreBoundedInCharacters) {
  TLimitRecord record;
  // 255 two-byte characters are a name; one more is not.
  EXPECT_EQ(LoadMessage("<name>" + Repeat("\xC3\xA9", 255) + "</name>", record), "");
  EXPECT_EQ(record.Name.size(), 510u);
  EXPECT_EQ(LoadMessage("<name>" + Repeat("\xC3\xA9", 256) + "</name>", record),
            "Name: text of 256 characters is longer than the 255 allowed");
  EXPECT_EQ(LoadMessage("<note>" + std::string(kMaxTextLength, 'n') + "</note>", record), "");
  EXPECT_EQ(LoadMessage("<note>" + std::string(kMaxTextLength + 1, 'n') + "</note>", record),
            "Note: text of 65537 characters is longer than the 65536 allowed");
  // A 10 MB name never reaches a list.
  EXPECT_NE(LoadMessage("<name>" + std::string(10u << 20, 'x') + "</name>", record), "");
}

TEST(XMLReaderLimits, TreeMemoryIsBoundedByTheDocumentSize) {
  // 4 MB of empty elements would need about 64 MB of tree.
  const std::string dense = "<root>" + Repeat("<a/>", 1u << 20) + "</root>";
  for (bool inPlace : {false, true}) {
    // Copied afresh for each pass, because an in-place parse may write to its buffer.
    std::string doc = dense;
    const std::string message = MessageOf<EStreamError>([&] {
      if (inPlace) {
        TXMLReader r(doc, kParseInPlace);
        r.Start();
      } else {
        TXMLReader r(static_cast<const std::string&>(doc));
        r.Start();
      }
    });
    EXPECT_EQ(message, "XML document has too many elements for its size") << inPlace;
  }
  // The same thread parses an ordinary document right after, in full.
  std::string fits = "<root>" + Repeat("<a/>", 50000) + "<last>9</last></root>";
  TXMLReader r(fits, kParseInPlace);
  r.Start();
  EXPECT_EQ(r.ChildCount(), 50001);
  EXPECT_EQ(r.ReadInteger("last"), 9);
  // For 1000 bytes the limit is three times the size plus 8 MiB. By the same sum the dense
  // document gets about 20 MiB, far below the 64 MB it would need, while the 50001-child one,
  // about 200 KB, gets about 9 MB.
  EXPECT_EQ(TXMLReader::ParseMemoryLimit(1000), 3000u + (8u << 20));
}

TEST(XMLReaderLimits, EntitiesAreNotExpandedAndDeepNestingDoesNotCrash) {
  std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE root [<!ENTITY a \"aaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
      "<root><name>&c;</name></root>";
  {
    TXMLReader r(laughs, kParseInPlace);
    r.Start();
    // Full expansion would give 10 * 10 * 10 = 1000 letters. The bare reference is three
    // characters, so a bound of 4 admits it unexpanded but not even one expansion of a.
    EXPECT_LE(r.ReadText("name").size(), 4u);
  }
  // A million levels: refused for its tree size or parsed, never a stack overflow.
  std::string deep = "<root>" + Repeat("<a>", 1000000) + Repeat("</a>", 1000000) + "</root>";
  // Either outcome passes, but another exception type or message fails. After a successful parse
  // the outermost a is root's single child, however deep the rest goes.
  try {
    TXMLReader r(deep, kParseInPlace);
    r.Start();
    EXPECT_EQ(r.ChildCount(), 1);
  } catch (const EStreamError& e) {
    EXPECT_STREQ(e.what(), "XML document has too many elements for its size");
  }
}

TEST(XMLReaderLimits, InPlaceParseReadsTheSameValues) {
  std::string doc;
  {
    TCMDWriter w(doc);
    w.Command = TXMLCommand::XmlAddRule;
    w.WriteText("text", "a & b <c> \xC3\xA9\r\n");
    w.WriteCardinal("id", 7);
    w.Finish();
  }
  // Taken before the reader exists: the in-place parse may overwrite doc while decoding
  // references, and PeekXMLCommand below needs the text as written.
  const std::string copy = doc;
  TCMDReader r(doc, kParseInPlace);
  r.Start();
  EXPECT_EQ(r.Command, TXMLCommand::XmlAddRule);
  EXPECT_EQ(r.ReadText("text"), "a & b <c> \xC3\xA9\r\n");
  EXPECT_EQ(r.ReadCardinal("id"), 7u);
  EXPECT_EQ(PeekXMLCommand(copy), TXMLCommand::XmlAddRule);
}

}  // namespace
}  // namespace qs

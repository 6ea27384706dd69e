/*
 * Checks the XML text rules on three levels: single texts, whole documents with their character
 * references, and the quick search for a document's command. The tables state which fault is
 * reported, and for plain text also where. XmlSafeText is tied to CheckXmlText by feeding its
 * repaired output back into the check. The last test runs the search on documents produced by
 * TCMDWriter, so writer and search must agree on where the command stands.
 */
#include "common/Common.XmlText.h"

#include <gtest/gtest.h>

#include <string>

#include "common/Common.Streaming.h"

namespace qs {
namespace {

TEST(XmlText, CharactersAndUTF8) {
  // Offset counts bytes and points at the first byte of the faulty sequence. CodePoint is set for
  // a decoded but forbidden character; for invalid UTF-8 it stays 0, as there is no character to
  // report.
  struct Row {
    const char* Name;
    std::string Text;
    TXmlTextFault Fault;
    size_t Offset;
    uint32_t CodePoint;
  };
  // The NUL row passes an explicit length, because a string built from the bare literal would end
  // at the zero byte.
  const Row rows[] = {
      {"plain", "Office 1", TXmlTextFault::tfNone, 0, 0},
      {"tab lf cr", "a\tb\nc\r\n", TXmlTextFault::tfNone, 0, 0},
      {"two-, three-, four-byte", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", TXmlTextFault::tfNone, 0, 0},
      {"last allowed BMP", "\xEF\xBF\xBD", TXmlTextFault::tfNone, 0, 0},
      {"NUL", std::string("a\0b", 3), TXmlTextFault::tfBadChar, 1, 0},
      {"SOH", "ab\x01", TXmlTextFault::tfBadChar, 2, 1},
      {"escape", "\x1B[0m", TXmlTextFault::tfBadChar, 0, 0x1B},
      {"U+FFFE", "x\xEF\xBF\xBE", TXmlTextFault::tfBadChar, 1, 0xFFFE},
      {"U+FFFF", "\xEF\xBF\xBF", TXmlTextFault::tfBadChar, 0, 0xFFFF},
      {"lone continuation byte", "a\x80", TXmlTextFault::tfBadUTF8, 1, 0},
      {"Latin-1 byte", "caf\xE9", TXmlTextFault::tfBadUTF8, 3, 0},
      {"truncated sequence", "\xE2\x82", TXmlTextFault::tfBadUTF8, 0, 0},
      {"overlong slash", "\xC0\xAF", TXmlTextFault::tfBadUTF8, 0, 0},
      {"overlong three bytes", "\xE0\x80\xAF", TXmlTextFault::tfBadUTF8, 0, 0},
      {"encoded surrogate", "\xED\xA0\x80", TXmlTextFault::tfBadUTF8, 0, 0},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", TXmlTextFault::tfBadUTF8, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    const TXmlTextCheck check = CheckXmlText(row.Text);
    EXPECT_EQ(check.Fault, row.Fault);
    // For accepted text only the absence of a fault is checked.
    if (row.Fault != TXmlTextFault::tfNone) {
      EXPECT_EQ(check.Offset, row.Offset);
      EXPECT_EQ(check.CodePoint, row.CodePoint);
    }
  }
  // The text has five bytes but four characters, as the last one takes two bytes.
  EXPECT_EQ(CheckXmlText("caf\xC3\xA9").Characters, 4u);
}

TEST(XmlText, DocumentsAndCharacterReferences) {
  struct Row {
    const char* Name;
    std::string Doc;
    TXmlTextFault Fault;
  };
  // A reference must name an allowed character, whether written in decimal or hex: 65534 is U+FFFE
  // and is refused, while 13 is a carriage return and passes. Inside comments and CDATA a
  // reference is plain text, but raw bytes are still checked there.
  const Row rows[] = {
      {"references to allowed characters", "<root><a>&#13;&#x9;&#233;&#x1F600;&amp;</a></root>",
       TXmlTextFault::tfNone},
      {"NUL reference", "<root><a>x&#0;y</a></root>", TXmlTextFault::tfBadCharRef},
      {"hex NUL reference", "<root><a>&#x0;</a></root>", TXmlTextFault::tfBadCharRef},
      {"control reference", "<root><a>&#01;</a></root>", TXmlTextFault::tfBadCharRef},
      {"surrogate reference", "<root><a>&#xD800;</a></root>", TXmlTextFault::tfBadCharRef},
      {"U+FFFE reference", "<root><a>&#65534;</a></root>", TXmlTextFault::tfBadCharRef},
      {"huge reference", "<root><a>&#99999999999;</a></root>", TXmlTextFault::tfBadCharRef},
      {"unterminated reference", "<root><a>&#12</a></root>", TXmlTextFault::tfBadCharRef},
      {"reference without digits", "<root><a>&#;</a></root>", TXmlTextFault::tfBadCharRef},
      {"reference in a comment is text", "<root><!-- &#0; --><a/></root>", TXmlTextFault::tfNone},
      {"reference in CDATA is text", "<root><a><![CDATA[&#1;]]></a></root>", TXmlTextFault::tfNone},
      {"raw control in a comment", "<root><!-- \x02 --></root>", TXmlTextFault::tfBadChar},
      {"invalid UTF-8 in an element name", "<root><\xFF/></root>", TXmlTextFault::tfBadUTF8},
      {"reference in an attribute", "<root a=\"&#7;\"/>", TXmlTextFault::tfBadCharRef},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    EXPECT_EQ(CheckXmlDocument(row.Doc).Fault, row.Fault);
  }
}

TEST(XmlText, SafeTextReplacesEveryFault) {
  EXPECT_EQ(XmlSafeText("ok \xC3\xA9"), "ok \xC3\xA9");
  // The literal is split before b because a hex escape would otherwise take that letter as another
  // digit. The three bytes EF BF BD are U+FFFD, the replacement character.
  EXPECT_EQ(XmlSafeText(std::string("a\0b\x01", 4)), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(XmlSafeText("x\xE9y"), "x\xEF\xBF\xBDy");
  // Repaired text must pass the check itself, here for a value beyond U+10FFFF, a surrogate and
  // U+FFFF in a row.
  EXPECT_TRUE(CheckXmlText(XmlSafeText("\xF4\x90\x80\x80\xED\xA0\x80\xEF\xBF\xBF")));
}

TEST(XmlText, PeekFindsTheCommandWithoutATree) {
  // Command is the text expected from the first command element directly below the root. An empty
  // string means that none was found or that its text could not be read.
  struct Row {
    const char* Name;
    std::string Doc;
    std::string Command;
  };
  // The decoys sit where a plain text search would find them first: in a nested item, a doctype
  // entity, a processing instruction, a comment and CDATA. A command that is cut off before its
  // end tag counts as not found.
  const Row rows[] = {
      {"envelope after the payload",
       "<?xml version=\"1.0\"?>\n<root>\n\t<item>\n\t\t<command>XmlDelAllRules</command>\n\t</item>\n"
       "\t<command>XmlGetRules</command>\n\t<status><value>0</value><message /></status>\n</root>\n",
       "XmlGetRules"},
      {"first of two", "<root><command>XmlDelRule</command><command>XmlGetRules</command></root>",
       "XmlDelRule"},
      {"comments, PI, doctype and CDATA skipped",
       "<!DOCTYPE root [<!ENTITY e \"<command>x</command>\">]><?pi <command>?><root>"
       "<!-- <command>XmlEraseLog</command> --><a><![CDATA[<command>x</command>]]></a>"
       "<command>XmlGetLog</command></root>",
       "XmlGetLog"},
      {"attributes with markup characters", "<root a=\"x>y\"><b c='/>'/><command>XmlGetQuotas</command></root>",
       "XmlGetQuotas"},
      {"references decoded", "<root><command>&#88;ml&#x47;etRules</command></root>", "XmlGetRules"},
      {"nested command ignored", "<root><item><command>XmlGetRules</command></item></root>", ""},
      {"empty element", "<root><command/></root>", ""},
      {"unknown entity", "<root><command>&foo;</command></root>", ""},
      {"after the root", "<root></root><command>XmlGetRules</command>", ""},
      {"truncated", "<root><command>XmlGetRules", ""},
      {"nothing", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    EXPECT_EQ(PeekXmlCommandText(row.Doc), row.Command);
  }
}

TEST(XmlText, PeekAgreesWithTheReaderOnWrittenDocuments) {
  // The loop runs over the whole command range, so a newly added command is covered without
  // editing this test.
  for (size_t i = 0; i < kXMLCommandCount; ++i) {
    std::string doc;
    {
      // The writer lives in its own block, so it is finished and destroyed before doc is read.
      TCMDWriter w(doc);
      w.Command = static_cast<TXMLCommand>(i);
      w.OpenElement("item");
      w.WriteText("command", "XmlDelAllRules");  // a payload element of the same name
      w.Finish();
    }
    // A search that took any command element, not just the root's own, could return XmlDelAllRules
    // from the payload for each i.
    EXPECT_EQ(PeekXMLCommand(doc), static_cast<TXMLCommand>(i)) << doc;
  }
}

}  // namespace
}  // namespace qs

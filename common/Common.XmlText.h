#pragma once
// What an XML 1.0 document may carry, checked without building a tree.
//
// A document is UTF-8; its characters are TAB, LF, CR, U+0020..U+D7FF, U+E000..U+FFFD and
// U+10000..U+10FFFF, raw or as character references. Everything else (other C0 controls, NUL,
// U+FFFE, U+FFFF, encoded surrogates, overlong or truncated UTF-8) makes a strict parser refuse
// the whole document, so the writer refuses it up front and the reader refuses documents that
// hold it.
//
// Thread safety: plain functions without state.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qs {

enum class TXmlTextFault : uint8_t {
  tfNone,
  tfBadUTF8,      // not well-formed UTF-8 at Offset
  tfBadChar,      // a character XML 1.0 does not allow (CodePoint) at Offset
  tfBadCharRef,   // a character reference to such a character, or a malformed one, at Offset
};

struct TXmlTextCheck {
  TXmlTextFault Fault = TXmlTextFault::tfNone;
  size_t Offset = 0;        // byte offset of the fault
  uint32_t CodePoint = 0;   // tfBadChar, tfBadCharRef: the character (0 when malformed)
  size_t Characters = 0;    // code points counted up to the fault, or in all of the text

  explicit operator bool() const { return Fault == TXmlTextFault::tfNone; }
};

// Checks a text value (no markup): UTF-8 and characters only. Characters counts code points.
TXmlTextCheck CheckXmlText(std::string_view Text);

// Checks a whole document: UTF-8, raw characters, and every character reference outside
// comments and CDATA sections. Markup itself is left to the parser.
TXmlTextCheck CheckXmlDocument(std::string_view Document);

// The text with every fault replaced by U+FFFD, for diagnostic texts that must reach a client
// whatever they quote.
std::string XmlSafeText(std::string_view Text);

// The text of the first child element named "command" of the document element, found by one
// pass over the bytes without building a tree (comments, processing instructions, CDATA and a
// document type declaration are skipped). Empty when there is none or when it holds markup
// or references; the full parse decides about malformed documents.
std::string PeekXmlCommandText(std::string_view Document);

}  // namespace qs

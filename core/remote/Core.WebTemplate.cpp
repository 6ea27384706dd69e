/*
 * Turns a page's document, a tree of strings, arrays and objects, into an answer, and decides what
 * a GET receives. HandleGet tries the web files, then lets the derived class fill a template,
 * which WriteResponse sends as JSON or as rendered Mustache. Both forms walk the tree recursively:
 * WriteJSON appends to one growing string, while ToMustache copies the tree into the library's own
 * data type. Each request has its own template and document; the web file list is what requests
 * share.
 */
#include "core/remote/Core.WebTemplate.h"

#include <kainjow/mustache.hpp>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "core/remote/Core.WebFiles.h"

namespace qs {

namespace {

// Folds A to Z by adding 32, so 'J' (74) equals 'j' (106). Other bytes, those of UTF-8 letters
// included, must be identical, and the locale has no influence.
bool SameTextAscii(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(A[i]), b = static_cast<unsigned char>(B[i]);
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

// The length of the valid UTF-8 sequence at Text[i], 0 when the bytes there are not one
// (overlong forms, surrogates and values above U+10FFFF included).
size_t Utf8SequenceLength(std::string_view Text, size_t i) {
  // Read as unsigned: where char is signed, bytes from 0x80 up would be negative and fail the
  // range tests.
  const auto at = [&](size_t k) { return static_cast<unsigned char>(Text[k]); };
  const unsigned char c = at(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // the bounds of the second byte
  // The first byte gives the length and, for four values, narrows the second byte. E0 80 80 is
  // overlong, so E0 needs at least A0; ED A0 80 would be the surrogate U+D800, so ED stops at 9F;
  // F4 stops at 8F, which ends the range at U+10FFFF. C0 and C1 could start overlong forms only
  // and fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) n = 3, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) n = 3;
  else if (c == 0xED) n = 3, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF) n = 3;
  else if (c == 0xF0) n = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) n = 4, hi = 0x8F;
  else return 0;
  // A sequence cut off by the end of the text is refused before its bytes are read: E2 82 at the
  // end has n = 3 but two bytes left.
  if (i + n > Text.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  return n;
}

void WriteJSONString(std::string_view Text, std::string& Out) {
  Out += '"';
  for (size_t i = 0; i < Text.size();) {
    const char c = Text[i];
    switch (c) {
      // The continue belongs to the for loop and skips the checks after the switch.
      case '"': Out += "\\\""; ++i; continue;
      case '\\': Out += "\\\\"; ++i; continue;
      case '\n': Out += "\\n"; ++i; continue;
      case '\r': Out += "\\r"; ++i; continue;
      case '\t': Out += "\\t"; ++i; continue;
      default: break;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      Out += escaped;
      ++i;
      continue;
    }
    const size_t n = Utf8SequenceLength(Text, i);
    // Just one byte is passed over, so the following ones are examined afresh: E2 82 41 gives two
    // U+FFFD and then "A".
    if (n == 0) {
      Out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
    } else {
      Out.append(Text.substr(i, n));
      i += n;
    }
  }
  Out += '"';
}

// Appends to Out instead of returning text, so nested values build no strings of their own.
// Keys()[i] belongs to Value[i], as Set adds to both lists together.
void WriteJSON(const TWebJSON& Value, std::string& Out) {
  switch (Value.Kind()) {
    case TWebJSON::TKind::jkString:
      WriteJSONString(Value.Text(), Out);
      return;
    case TWebJSON::TKind::jkArray:
      Out += '[';
      for (size_t i = 0; i < Value.Count(); ++i) {
        if (i) Out += ',';
        WriteJSON(Value[i], Out);
      }
      Out += ']';
      return;
    case TWebJSON::TKind::jkObject:
      Out += '{';
      for (size_t i = 0; i < Value.Count(); ++i) {
        if (i) Out += ',';
        WriteJSONString(Value.Keys()[i], Out);
        Out += ':';
        WriteJSON(Value[i], Out);
      }
      Out += '}';
      return;
  }
}

kainjow::mustache::data ToMustache(const TWebJSON& Value) {
  using kainjow::mustache::data;
  switch (Value.Kind()) {
    case TWebJSON::TKind::jkString:
      return data(Value.Text());
    case TWebJSON::TKind::jkArray: {
      data list(data::type::list);
      for (size_t i = 0; i < Value.Count(); ++i) list.push_back(ToMustache(Value[i]));
      return list;
    }
    case TWebJSON::TKind::jkObject: {
      data object(data::type::object);
      for (size_t i = 0; i < Value.Count(); ++i) object.set(Value.Keys()[i], ToMustache(Value[i]));
      return object;
    }
  }
  // Not reached for the three kinds; it gives the function a result on every path.
  return data();
}

}  // namespace

// ---- TWebJSON -----------------------------------------------------------------------------------

TWebJSON::TWebJSON(std::string Text) : FKind(TKind::jkString), FText(std::move(Text)) {}

TWebJSON TWebJSON::Array() { return TWebJSON(TKind::jkArray); }
TWebJSON TWebJSON::Object() { return TWebJSON(TKind::jkObject); }

TWebJSON& TWebJSON::Set(const std::string& Key, TWebJSON Value) {
  if (FKind != TKind::jkObject) throw std::logic_error("TWebJSON::Set on a value that is not an object");
  for (size_t i = 0; i < FKeys.size(); ++i)
    if (FKeys[i] == Key) return FValues[i] = std::move(Value);
  FKeys.push_back(Key);
  FValues.push_back(std::move(Value));
  // The reference holds until another key is added, since growing FValues may move its elements.
  // The same goes for the one Append returns.
  return FValues.back();
}

const TWebJSON* TWebJSON::Find(std::string_view Key) const {
  for (size_t i = 0; i < FKeys.size(); ++i)
    if (FKeys[i] == Key) return &FValues[i];
  return nullptr;
}

TWebJSON& TWebJSON::Append(TWebJSON Value) {
  if (FKind != TKind::jkArray) throw std::logic_error("TWebJSON::Append on a value that is not an array");
  FValues.push_back(std::move(Value));
  return FValues.back();
}

std::string TWebJSON::ToJSON() const {
  std::string out;
  WriteJSON(*this, out);
  return out;
}

// ---- rendering ----------------------------------------------------------------------------------

std::string RenderMustache(const std::string& Template, const TWebJSON& Data) {
  kainjow::mustache::mustache page(Template);
  if (!page.is_valid()) throw std::runtime_error("Web page template: " + page.error_message());
  std::string out = page.render(ToMustache(Data));
  // A fault found while rendering (a section that a value cannot open) is reported the same way.
  if (!page.is_valid()) throw std::runtime_error("Web page template: " + page.error_message());
  return out;
}

TWebTemplate::TWebTemplate(const TCoreHttpRequest& Request, TCoreHttpResponse& Response)
    : Request(Request), Response(Response) {}

bool TWebTemplate::WantsJSON() const { return SameTextAscii(Request.Param("output"), "json"); }

void TWebTemplate::WriteResponse() {
  if (WantsJSON()) {
    Response.ContentType = kJsonContentType;
    Response.Content = Document.ToJSON();
    Response.Content += '\n';
    return;
  }
  // The lines are joined before parsing, so a section may open in one line and close in another.
  std::string text;
  for (size_t i = 0; i < Lines.size(); ++i) {
    if (i) text += '\n';
    text += Lines[i];
  }
  Response.ContentType = kHtmlContentType;
  Response.Content = RenderMustache(text, Document);
}

// ---- TCorePageServer ----------------------------------------------------------------------------

TCorePageServer::TCorePageServer(TCoreWebFileList& WebFiles) : FWebFiles(WebFiles) {}

void TCorePageServer::HandleGet(TCoreHttpRequest& Request, TCoreHttpResponse& Response) {
  if (ServeWebFile(FWebFiles, Request.Document, Response)) return;
  // The code below relies on RaiseStatus leaving by an exception.
  if (!CanServePath(Request)) RaiseStatus(404, std::system_category().message(ENOENT));
  TWebTemplate page(Request, Response);
  FillTemplate(Request, Response, page);
  // Runs after FillTemplate has returned, so locks held by guards inside it are free while the
  // page is rendered.
  page.WriteResponse();
}

}  // namespace qs

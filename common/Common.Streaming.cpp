/*
 * Turns records described by property tables into XML documents and back, each document having a
 * "root" element and, for commands, a command name and a status block. A writer grows a pugixml
 * tree below its current node and serialises it into the caller's buffer only in Finish; a reader
 * checks the bytes, parses them in Start, and then looks children up by name. Both share a current
 * node and a stack of saved nodes, and pushes and pops must balance before the object is
 * destroyed. Record code walks the property table and calls the typed read and write methods,
 * recursing for nested records. The repair code at the end brings stored records back within the
 * limits that loading enforces.
 */
#include "common/Common.Streaming.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <type_traits>

#include "common/Common.DateUtil.h"
#include "common/Common.Exceptions.h"
#include "common/Common.XmlText.h"

namespace qs {

namespace {

// Indexed by the ordinal of TXMLCommand, so the order here must match the enumeration. Entry 0
// doubles as the answer for ordinals outside the table. A list shorter than kXMLCommandCount would
// leave null pointers at its end, which the lookup by name would then compare against.
constexpr const char* kCommandNames[kXMLCommandCount] = {
    "XmlInvalidCommand",   "XmlGetRules",          "XmlAddRule",
    "XmlEditRule",         "XmlDelRule",           "XmlMoveRule",
    "XmlDelAllRules",      "XmlEnableDisableRules", "XmlGetGroups",
    "XmlAddGroup",         "XmlEditGroup",         "XmlDelGroup",
    "XmlGetQuotas",        "XmlAddQuota",          "XmlEditQuota",
    "XmlDelQuota",         "XmlGetSettings",       "XmlSetSettings",
    "XmlGetAdapters",      "XmlGetBridges",        "XmlAddBridge",
    "XmlEditBridge",       "XmlDelBridge",         "XmlResetStream",
    "XmlResetRule",        "XmlGetSchedules",      "XmlAddSchedule",
    "XmlEditSchedule",     "XmlDelSchedule",       "XmlGetLog",
    "XmlEraseLog",         "XmlGetUsageGrouped",   "XmlGetUsageUngrouped",
    "XmlGetQuotaUsage",    "XmlGetMappings",       "XmlAddMapping",
    "XmlEditMapping",      "XmlDelMapping",        "XmlHWLookup",
    "XmlGetNotifications", "XmlAddNotification",   "XmlEditNotification",
    "XmlDelNotification",  "XmlEmailTest",         "XmlDBBackup",
    "XmlDBRestore",        "XmlGetRealTimeUsage",  "XmlGetStreams",
    "XmlGetQuotaBoosts",   "XmlAddQuotaBoost",     "XmlDelQuotaBoost",
    "XmlGetWebFiles",      "XmlAddWebFile",        "XmlEditWebFile",
    "XmlDelWebFile",
};

// Parsing keeps whitespace-only text of a leaf element and does not rewrite CR LF to LF, so a
// value read back equals the value written. The text of a leaf is kept in its element instead
// of a node of its own, which halves the tree.
constexpr unsigned kParseOptions =
    (pugi::parse_default | pugi::parse_ws_pcdata_single | pugi::parse_embed_pcdata) &
    ~pugi::parse_eol;

// The tree of a document may take this many bytes per document byte, plus the allowance.
constexpr size_t kParseMemoryFactor = 3;
// 8 MiB, which dominates for small input: a document of 1000 bytes may take 3000 + 8388608 =
// 8391608 bytes.
constexpr size_t kParseMemoryAllowance = 8u << 20;

// The parser's allocations while a reader of this thread parses count against its budget; an
// allocation beyond it fails, and the parser reports that it ran out of memory. Outside a
// parse the budget is null and allocations are not counted.
thread_local size_t* tParseBudget = nullptr;

// A refused request leaves the budget as it was and returns null, which is how pugixml learns of a
// failed allocation.
void* ParserAllocate(size_t Size) {
  if (tParseBudget != nullptr) {
    if (Size > *tParseBudget) return nullptr;
    *tParseBudget -= Size;
  }
  return std::malloc(Size);
}

// Freed bytes are not credited to the budget, so during a parse it bounds the sum of all requests
// rather than the peak in use.
void ParserDeallocate(void* Block) { std::free(Block); }

// Installed before main; both functions are malloc and free underneath, so a block taken
// before this runs is still freed correctly.
[[maybe_unused]] const bool kParserAllocatorInstalled = [] {
  pugi::set_memory_management_functions(&ParserAllocate, &ParserDeallocate);
  return true;
}();

// Arms the budget for the current thread while it lives. The thread's pointer refers to the member
// of this very object, hence no copying. The destructor sets null instead of restoring an earlier
// pointer, so scopes must not be nested on one thread.
struct TParseBudgetScope {
  explicit TParseBudgetScope(size_t Limit) : Remaining(Limit) { tParseBudget = &Remaining; }
  ~TParseBudgetScope() { tParseBudget = nullptr; }
  TParseBudgetScope(const TParseBudgetScope&) = delete;
  TParseBudgetScope& operator=(const TParseBudgetScope&) = delete;
  size_t Remaining;
};

// Turns a failed check into the exception for its kind. The default branch words every remaining
// fault as a bad character reference, so a new kind of fault needs a case of its own.
[[noreturn]] void DocumentFault(const TXmlTextCheck& check) {
  switch (check.Fault) {
    case TXmlTextFault::tfBadUTF8:
      throw EStreamError(Format("XML document is not valid UTF-8 at offset %zu", check.Offset));
    case TXmlTextFault::tfBadChar:
      throw EStreamError(Format("XML document holds the character U+%04X at offset %zu, which XML does not allow",
                                check.CodePoint, check.Offset));
    default:
      throw EStreamError(Format(
          "XML document holds a character reference at offset %zu that XML does not allow",
          check.Offset));
  }
}
constexpr unsigned kFormatOptions = pugi::format_indent;

[[noreturn]] void NodeNotFound(const std::string& name) {
  throw EStreamError(Format("Node \"%s\" is not found", name.c_str()));
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Parses a run of exactly `count` decimal digits at `pos`.
bool ParseDigits(const std::string& text, size_t pos, size_t count, int& value) {
  // The length test comes first, so a text that ends early is a plain failure and the loop never
  // reads past it. On failure the caller's value is left untouched.
  if (pos + count > text.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  value = v;
  return true;
}

// Date part: characters 1-4, 6-7 and 9-10; the separators are not checked.
bool ParseISODate(const std::string& text, TDateTime& result) {
  int y, m, d;
  // The && chain stops at the first part that fails, so the uninitialised y, m and d are never
  // read. Whatever follows character 10 is ignored, which lets ReadDateTime use this for the front
  // of its text and lets ReadDate accept a full date and time.
  return ParseDigits(text, 0, 4, y) && ParseDigits(text, 5, 2, m) && ParseDigits(text, 8, 2, d) &&
         TryEncodeDate(y, m, d, result);
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kBase64LineLength = 76;

// The inverse of kBase64Alphabet: 0 to 63, or -1 for any other character, including '=', which the
// decoder handles before it calls this.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

[[noreturn]] void BadBase64() { throw EConvertError("Invalid Base64 text"); }

// Text lists travel as their lines, each followed by CR LF.
std::string JoinLines(const TStringList& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    // The last line gets its break too. That keeps trailing empty lines: "a" followed by an empty
    // line becomes "a", CR LF, CR LF, which SplitLines turns back into two lines. A line that
    // itself contains a break comes back as several.
    text += "\r\n";
  }
  return text;
}

// Splits at CR LF, CR or LF; a break at the very end does not start another line.
TStringList SplitLines(std::string_view text) {
  TStringList lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = start;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    lines.emplace_back(text.substr(start, end - start));
    // CR LF is one break, so the LF is stepped over here; otherwise each such line would be
    // followed by an empty one.
    if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n')
      ++end;
    // Skips the break. For a last line without one this lands beyond the end, which also stops the
    // loop.
    start = end + 1;
  }
  return lines;
}

[[noreturn]] void OutOfRange(const std::string& text) {
  throw EConvertError(Format("'%s' is not a valid integer value", text.c_str()));
}

// The reader has vouched for the UTF-8 of the text, so characters are the bytes that do not
// continue a sequence. The caller names the field.
void CheckLength(const TPropInfo& p, const std::string& text) {
  // A text never has more characters than bytes, so a byte count within the limit settles the
  // matter without counting. A MaxLength of 0 means no limit.
  if (p.MaxLength == 0 || text.size() <= p.MaxLength) return;
  size_t characters = 0;
  for (char c : text) characters += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
  if (characters > p.MaxLength)
    throw EConvertError(Format("text of %zu characters is longer than the %u allowed", characters, p.MaxLength));
}

// A property that hands out no object is a mistake in the property table, not in a document. The
// logic_error therefore matches none of the handlers in LoadFromXML that add a field name.
[[noreturn]] void NullObject(const TPropInfo& p) {
  throw std::logic_error("object property " + p.Name + " is null");
}

}  // namespace

// --- commands -------------------------------------------------------------------------------

const char* XMLCommandToName(TXMLCommand Command) {
  // A negative ordinal becomes a huge unsigned number, so the single comparison below covers both
  // ends of the range.
  const auto i = static_cast<size_t>(Command);
  return i < kXMLCommandCount ? kCommandNames[i] : kCommandNames[0];
}

// The match is exact and case-sensitive. An unknown name is no error here: it yields
// XmlInvalidCommand, and the caller has to deal with that.
TXMLCommand XMLCommandFromName(std::string_view Name) {
  for (size_t i = 0; i < kXMLCommandCount; ++i)
    if (Name == kCommandNames[i]) return static_cast<TXMLCommand>(i);
  return TXMLCommand::XmlInvalidCommand;
}

TXMLCommand PeekXMLCommand(std::string_view Document) {
  return XMLCommandFromName(PeekXmlCommandText(Document));
}

// --- Base64 ---------------------------------------------------------------------------------

std::string Base64Encode(const uint8_t* Data, size_t Size) {
  std::string out;
  // Every started group of three bytes gives four characters: 58 bytes give 20 groups, so 80
  // characters, plus one CR LF after the 76th, 82 in all.
  const size_t chars = (Size + 2) / 3 * 4;
  out.reserve(chars + chars / kBase64LineLength * 2);
  size_t lineChars = 0;
  auto put = [&](char c) {
    // The break is written only when another character follows, so the text never ends in CR LF,
    // even when the last line is exactly full.
    if (lineChars == kBase64LineLength) {
      out += "\r\n";
      lineChars = 0;
    }
    out += c;
    ++lineChars;
  };
  size_t i = 0;
  for (; i + 3 <= Size; i += 3) {
    // Three bytes form one 24-bit number that is cut into four 6-bit indexes, highest first. The
    // bytes 4D 61 6E become the indexes 19, 22, 5 and 46, which is "TWFu".
    const uint32_t v = (uint32_t{Data[i]} << 16) | (uint32_t{Data[i + 1]} << 8) | Data[i + 2];
    put(kBase64Alphabet[(v >> 18) & 63]);
    put(kBase64Alphabet[(v >> 12) & 63]);
    put(kBase64Alphabet[(v >> 6) & 63]);
    put(kBase64Alphabet[v & 63]);
  }
  if (const size_t rest = Size - i; rest > 0) {
    // One or two bytes are left. They take the high end of the 24 bits and the missing ones count
    // as zero: 4D alone gives "TQ==", 4D 61 gives "TWE=".
    uint32_t v = uint32_t{Data[i]} << 16;
    if (rest == 2) v |= uint32_t{Data[i + 1]} << 8;
    put(kBase64Alphabet[(v >> 18) & 63]);
    put(kBase64Alphabet[(v >> 12) & 63]);
    put(rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=');
    put('=');
  }
  return out;
}

std::string Base64Encode(const TBytes& Data) { return Base64Encode(Data.data(), Data.size()); }

// Accepts text with or without padding and skips blanks, tabs and line breaks anywhere, so the
// lines Base64Encode makes need no joining first. Empty text gives no bytes. Any other malformed
// text throws EConvertError.
TBytes Base64Decode(std::string_view Text) {
  TBytes out;
  out.reserve(Text.size() / 4 * 3);
  uint32_t acc = 0;
  int quads = 0;    // characters of the current group of four
  int padding = 0;  // '=' seen; only more padding and whitespace may follow
  for (char c : Text) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      // Padding completes a group that holds two or three characters.
      if (quads + padding < 2) BadBase64();
      ++padding;
      if (quads + padding > 4) BadBase64();
      continue;
    }
    const int v = Base64Value(c);
    // Once padding has been seen no data character may follow, so two padded texts joined
    // together, such as "TQ==TQ==", are refused.
    if (v < 0 || padding > 0) BadBase64();
    // acc is cleared after each fourth character, so it holds at most 24 bits and cannot overflow.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++quads == 4) {
      out.push_back(static_cast<uint8_t>(acc >> 16));
      out.push_back(static_cast<uint8_t>(acc >> 8));
      out.push_back(static_cast<uint8_t>(acc));
      acc = 0;
      quads = 0;
    }
  }
  // A final group of two or three characters (padded or not) carries one or two bytes; one
  // lone character carries none and is malformed.
  if (quads == 1) BadBase64();
  // Padding may be left out but not left half done: "TQ" and "TQ==" are accepted, "TQ=" is not.
  if (padding > 0 && quads + padding != 4) BadBase64();
  if (quads == 2) {
    // Two characters hold 12 bits, of which the upper 8 are the byte. "TQ" gives 19 * 64 + 16 =
    // 1232, and 1232 >> 4 is 77, or 4D.
    out.push_back(static_cast<uint8_t>(acc >> 4));
  } else if (quads == 3) {
    // Three characters hold 18 bits, of which the upper 16 are the two bytes. The casts keep only
    // the low 8 bits of each shift.
    out.push_back(static_cast<uint8_t>(acc >> 10));
    out.push_back(static_cast<uint8_t>(acc >> 2));
  }
  return out;
}

// --- TXMLBaseIO -----------------------------------------------------------------------------

TXMLBaseIO::TXMLBaseIO(std::string& Stream)
    : Stream(&Stream), UncaughtAtConstruction(std::uncaught_exceptions()) {
  ResetDocument();
}

// As in the other constructors, only a pointer to the buffer is kept, so the buffer must outlive
// this object. The count of exceptions in flight is recorded for the destructor.
TXMLBaseIO::TXMLBaseIO(std::vector<uint8_t>& Stream)
    : Stream(&Stream), UncaughtAtConstruction(std::uncaught_exceptions()) {
  ResetDocument();
}

// A const buffer can only be read: SetStream and ClearStream throw logic_error for it.
TXMLBaseIO::TXMLBaseIO(const std::string& Stream)
    : Stream(&Stream), UncaughtAtConstruction(std::uncaught_exceptions()) {
  ResetDocument();
}

TXMLBaseIO::TXMLBaseIO(const std::vector<uint8_t>& Stream)
    : Stream(&Stream), UncaughtAtConstruction(std::uncaught_exceptions()) {
  ResetDocument();
}

// Throws when a Push had no matching Pop, which is why it is declared noexcept(false). If more
// exceptions are in flight than at construction, the object is being destroyed by unwinding; the
// stack is then naturally unbalanced, and a second exception would end the program.
TXMLBaseIO::~TXMLBaseIO() noexcept(false) {
  if (!NodeStack.empty() && std::uncaught_exceptions() <= UncaughtAtConstruction)
    throw EStreamError("Non-empty XML stack");
}

// Resetting the document invalidates every node handle, so the stack and both node members have to
// be renewed along with it. The fresh root is what a writer fills; a reader replaces it with the
// parsed one.
void TXMLBaseIO::ResetDocument() {
  Document.reset();
  NodeStack.clear();
  RootNode = Document.append_child("root");
  CurrentNode = RootNode;
}

void TXMLBaseIO::Push() { NodeStack.push_back(CurrentNode); }

void TXMLBaseIO::Pop() {
  if (NodeStack.empty()) throw EStreamError("Empty XML stack");
  CurrentNode = NodeStack.back();
  NodeStack.pop_back();
}

// Moves only the current node. Saved nodes stay on the stack and still have to be popped.
void TXMLBaseIO::ResetToRoot() { CurrentNode = RootNode; }

const uint8_t* TXMLBaseIO::StreamData() const {
  return std::visit([](auto* s) { return reinterpret_cast<const uint8_t*>(s->data()); }, Stream);
}

size_t TXMLBaseIO::StreamSize() const {
  return std::visit([](auto* s) { return s->size(); }, Stream);
}

void TXMLBaseIO::SetStream(const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  std::visit(
      [&](auto* s) {
        // The choice must be made at compile time, since assign on a const buffer would not
        // compile. Such a buffer is refused at run time instead.
        if constexpr (std::is_const_v<std::remove_pointer_t<decltype(s)>>)
          throw std::logic_error("XML stream is read-only");
        else
          s->assign(bytes, bytes + size);
      },
      Stream);
}

// Non-null only for a writable std::string, the one kind of buffer that in-place parsing works on.
std::string* TXMLBaseIO::MutableStringStream() {
  auto* s = std::get_if<std::string*>(&Stream);
  return s ? *s : nullptr;
}

void TXMLBaseIO::ClearStream() {
  std::visit(
      [](auto* s) {
        if constexpr (std::is_const_v<std::remove_pointer_t<decltype(s)>>)
          throw std::logic_error("XML stream is read-only");
        else
          s->clear();
      },
      Stream);
}

// --- TXMLWriter -----------------------------------------------------------------------------

void TXMLWriter::OpenElement(const std::string& Name) {
  // Appends a new element even if one of that name exists, and makes it current. Returning to the
  // parent is up to the caller, through Push and Pop or a TXMLNodeScope.
  CurrentNode = CurrentNode.append_child(Name.c_str());
}

void TXMLWriter::WriteText(const std::string& Name, const std::string& Text) {
  // The text is checked before the element is appended, so a refused text leaves the tree as it
  // was. The current node does not move, so values written in a row become siblings.
  if (const TXmlTextCheck check = CheckXmlText(Text); !check) {
    if (check.Fault == TXmlTextFault::tfBadUTF8)
      throw EStreamError(Format("Text of \"%s\" is not valid UTF-8", Name.c_str()));
    throw EStreamError(Format("Text of \"%s\" holds the character U+%04X, which XML cannot carry",
                              Name.c_str(), check.CodePoint));
  }
  pugi::xml_node node = CurrentNode.append_child(Name.c_str());
  if (!Text.empty()) node.append_child(pugi::node_pcdata).set_value(Text.c_str(), Text.size());
}

void TXMLWriter::WriteBoolean(const std::string& Name, bool Value) {
  WriteText(Name, Value ? "1" : "0");
}

void TXMLWriter::WriteInteger(const std::string& Name, int32_t Value) {
  WriteText(Name, std::to_string(Value));
}

void TXMLWriter::WriteCardinal(const std::string& Name, uint32_t Value) {
  WriteText(Name, std::to_string(Value));
}

void TXMLWriter::WriteInt64(const std::string& Name, int64_t Value) {
  WriteText(Name, std::to_string(Value));
}

void TXMLWriter::WriteUInt64(const std::string& Name, uint64_t Value) {
  WriteText(Name, std::to_string(Value));
}

void TXMLWriter::WriteFloat(const std::string& Name, double Value) {
  // to_chars is independent of the process locale (the console runs under the user's).
  char buf[64];
  // Fifteen significant digits hide binary rounding noise: 0.1 + 0.2 is written as 0.3. In
  // exchange, a double that needs 16 or 17 digits does not come back bit for bit.
  const auto r = std::to_chars(buf, buf + sizeof buf, Value, std::chars_format::general, 15);
  WriteText(Name, std::string(buf, r.ptr));
}

void TXMLWriter::WriteDate(const std::string& Name, TDateTime Value) {
  WriteText(Name, DateToISO(Value));
}

void TXMLWriter::WriteDateTime(const std::string& Name, TDateTime Value) {
  WriteText(Name, DateTimeToISO(Value));
}

void TXMLWriter::Finish() {
  struct TStringSink : pugi::xml_writer {
    std::string Text;
    // pugixml delivers its output in chunks, so each call has to append.
    void write(const void* data, size_t size) override {
      Text.append(static_cast<const char*>(data), size);
    }
  } sink;
  Document.save(sink, "\t", kFormatOptions, pugi::encoding_utf8);
  // A raw CR would reach a strict parser as LF (line-end normalisation); as a reference it
  // stays CR. The serialiser emits CR only from text, never between elements.
  std::string& text = sink.Text;
  if (text.find('\r') != std::string::npos) {
    std::string escaped;
    escaped.reserve(text.size() + 64);
    for (char c : text) {
      if (c == '\r')
        escaped += "&#13;";
      else
        escaped += c;
    }
    text.swap(escaped);
  }
  // Text that bypassed WriteText (nodes copied in by the caller) is caught here.
  if (const TXmlTextCheck check = CheckXmlDocument(text); !check)
    throw EStreamError(Format("XML document to be written holds text XML cannot carry at offset %zu",
                              check.Offset));
  // The caller's buffer is replaced only after every check has passed, so a failing Finish leaves
  // its old content in place. The tree is kept too; Reset is what starts a new document.
  SetStream(text.data(), text.size());
}

void TXMLWriter::Reset() {
  ClearStream();
  ResetDocument();
}

// --- TXMLReader -----------------------------------------------------------------------------

size_t TXMLReader::ParseMemoryLimit(size_t DocumentSize) {
  const size_t max = std::numeric_limits<size_t>::max();
  // Saturates instead of wrapping around, as a wrapped product would give a huge document a tiny
  // budget. A document of 1 MiB gets 3 + 8 = 11 MiB.
  if (DocumentSize > (max - kParseMemoryAllowance) / kParseMemoryFactor) return max;
  return DocumentSize * kParseMemoryFactor + kParseMemoryAllowance;
}

// Must run before any read. The steps go from cheap to costly: the empty check, a scan for
// characters XML forbids, then the parse under a memory budget. On success the current node is the
// document's own root element.
void TXMLReader::Start() {
  ResetDocument();
  if (StreamSize() == 0) throw EStreamError("XML stream is empty");
  // Removes the placeholder root that ResetDocument made. Both handles would dangle after that, so
  // they are set to null, and they stay null if a step below throws.
  Document.reset();
  RootNode = CurrentNode = pugi::xml_node();
  const std::string_view bytes(reinterpret_cast<const char*>(StreamData()), StreamSize());
  if (const TXmlTextCheck check = CheckXmlDocument(bytes); !check) DocumentFault(check);
  pugi::xml_parse_result result;
  {
    // The copy the parser keeps of a document it does not parse in place is not the tree's.
    TParseBudgetScope budget(ParseMemoryLimit(bytes.size()) + (InPlace ? 0 : bytes.size() + 64));
    if (InPlace) {
      // Requires that the reader was built on a writable std::string. The parser writes into that
      // string and the tree points into it, so its content is altered and it must stay alive and
      // unchanged while nodes are in use.
      std::string& stream = *MutableStringStream();
      result = Document.load_buffer_inplace(stream.data(), stream.size(), kParseOptions,
                                            pugi::encoding_utf8);
    } else {
      result = Document.load_buffer(bytes.data(), bytes.size(), kParseOptions, pugi::encoding_utf8);
    }
  }
  if (result.status == pugi::status_out_of_memory) {
    // Releases the partial tree before reporting, since a refused parse can hold memory up to the
    // whole budget.
    Document.reset();
    throw EStreamError("XML document has too many elements for its size");
  }
  if (!result)
    throw EStreamError(Format("%s at offset %lld", result.description(),
                              static_cast<long long>(result.offset)));
  const pugi::xml_node element = Document.document_element();
  if (!element || std::strcmp(element.name(), "root") != 0)
    throw EStreamError("Invalid root node");
  RootNode = CurrentNode = element;
}

// Looks only at direct children and returns the first element of that name, so later duplicates
// are ignored. A null node means there is none.
pugi::xml_node TXMLReader::FindChild(const std::string& Name) const {
  for (pugi::xml_node child = CurrentNode.first_child(); child; child = child.next_sibling())
    if (child.type() == pugi::node_element && Name == child.name()) return child;
  return {};
}

void TXMLReader::EnterElement(const std::string& Name) {
  const pugi::xml_node child = FindChild(Name);
  if (!child) NodeNotFound(Name);
  CurrentNode = child;
}

// A missing element and an empty one both read as an empty string. The number and date readers
// differ: only a missing element gives their zero default, while the text of a present one is
// always converted.
std::string TXMLReader::ReadText(const std::string& Name) {
  const pugi::xml_node child = FindChild(Name);
  return child ? std::string(child.text().get()) : std::string();
}

bool TXMLReader::ReadBoolean(const std::string& Name) {
  const pugi::xml_node child = FindChild(Name);
  if (!child) return false;
  const std::string text = child.text().get();
  if (text == "1") return true;
  if (text == "0") return false;
  const std::string lower = detail::LowerCase(text);
  if (lower == "true") return true;
  if (lower == "false") return false;
  throw EConvertError(Format("\"%s\" is not a valid ISO boolean.", text.c_str()));
}

int32_t TXMLReader::ReadInteger(const std::string& Name) {
  const pugi::xml_node child = FindChild(Name);
  return child ? StrToInt(child.text().get()) : 0;
}

uint32_t TXMLReader::ReadCardinal(const std::string& Name) {
  const pugi::xml_node child = FindChild(Name);
  if (!child) return 0;
  // Out of range is refused rather than wrapped: 4294967297 must not address ID 1.
  const std::string text = child.text().get();
  // Parsed with 64 bits so that the check below sees the real number rather than one already cut
  // to 32 bits.
  const int64_t value = StrToInt64(text);
  if (value < 0 || value > int64_t{std::numeric_limits<uint32_t>::max()})
    throw EConvertError(Format("'%s' is not a valid integer value", text.c_str()));
  return static_cast<uint32_t>(value);
}

int64_t TXMLReader::ReadInt64(const std::string& Name) {
  const pugi::xml_node child = FindChild(Name);
  return child ? StrToInt64(child.text().get()) : 0;
}

uint64_t TXMLReader::ReadUInt64(const std::string& Name) {
  const pugi::xml_node child = FindChild(Name);
  return child ? StrToUInt64(child.text().get()) : 0;
}

double TXMLReader::ReadFloat(const std::string& Name) {
  const pugi::xml_node child = FindChild(Name);
  if (!child) return 0;
  const std::string text = child.text().get();
  size_t b = 0, e = text.size();
  while (b < e && IsBlank(text[b])) ++b;
  while (e > b && IsBlank(text[e - 1])) --e;
  // from_chars does not take a leading plus sign, so it is skipped here.
  if (b < e && text[b] == '+') ++b;
  // Plain decimal notation only: no "inf", "nan" or hexadecimal forms.
  bool valid = b < e;
  for (size_t i = b; i < e && valid; ++i) {
    const char c = text[i];
    valid = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+';
  }
  double value = 0;
  if (valid) {
    const auto r = std::from_chars(text.data() + b, text.data() + e, value,
                                   std::chars_format::general);
    // The whole text has to be consumed. "1-2" passes the character filter above, but the
    // conversion stops at the minus sign and the value is refused; "1e999" fails as out of range.
    valid = r.ec == std::errc() && r.ptr == text.data() + e && std::isfinite(value);
  }
  if (!valid) throw EConvertError(Format("\"%s\" is not a valid ISO float.", text.c_str()));
  return value;
}

TDateTime TXMLReader::ReadDate(const std::string& Name) {
  const pugi::xml_node child = FindChild(Name);
  if (!child) return 0;
  const std::string text = child.text().get();
  TDateTime result;
  if (!ParseISODate(text, result))
    throw EConvertError(Format("\"%s\" is not a valid ISO date.", text.c_str()));
  return result;
}

TDateTime TXMLReader::ReadDateTime(const std::string& Name) {
  const pugi::xml_node child = FindChild(Name);
  if (!child) return 0;
  const std::string text = child.text().get();
  TDateTime date, time;
  int h, n, s;
  // Hours, minutes and seconds sit at offsets 11, 14 and 17, as in "2024-03-05T10:20:30". The
  // separators are not checked, and anything after the seconds is ignored.
  if (!ParseISODate(text, date) || !ParseDigits(text, 11, 2, h) || !ParseDigits(text, 14, 2, n) ||
      !ParseDigits(text, 17, 2, s) || !TryEncodeTime(h, n, s, 0, time))
    throw EConvertError(Format("\"%s\" is not a valid ISO datetime.", text.c_str()));
  // In a TDateTime before day zero the fraction still counts forward within the day although the
  // number is negative. Day -1 at 06:00 is therefore -1.25; adding the time would give -0.75.
  return date >= 0 ? date + time : date - time;
}

int TXMLReader::ChildCount() const {
  int count = 0;
  for (pugi::xml_node child = CurrentNode.first_child(); child; child = child.next_sibling())
    if (child.type() == pugi::node_element) ++count;
  return count;
}

// Counts elements only, from 0, in step with ChildCount. It descends into the child, so the caller
// has to return to the parent before selecting the next one. An index that is negative or too
// large throws, with the index as the node's name.
void TXMLReader::SelectChild(int Index) {
  int i = 0;
  for (pugi::xml_node child = CurrentNode.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    if (i++ == Index) {
      CurrentNode = child;
      return;
    }
  }
  NodeNotFound(std::to_string(Index));
}

// --- envelope -------------------------------------------------------------------------------

void TCMDWriter::Finish() {
  // The caller may have stopped anywhere in the tree, so the envelope is attached to the root
  // explicitly. Each call appends another command and status element, so this is to be called once
  // per document.
  ResetToRoot();
  WriteText("command", XMLCommandToName(Command));
  ResetToRoot();
  OpenElement("status");
  WriteBoolean("value", Status);
  // A failure's message may quote what a client sent or a library said; it must not cost the
  // answer.
  WriteText("message", XmlSafeText(Message));
  TXMLWriter::Finish();
}

void TCMDReader::Start() {
  TXMLReader::Start();
  ResetToRoot();
  // A missing or unknown command does not throw; it yields XmlInvalidCommand. A missing status
  // element does throw, in EnterElement.
  Command = XMLCommandFromName(ReadText("command"));
  EnterElement("status");
  Status = ReadBoolean("value");
  Message = ReadText("message");
  // Leaves the reader at the root, from where the caller looks up the payload.
  ResetToRoot();
}

// --- record streaming -----------------------------------------------------------------------

void TRemotable::SaveToXML(TXMLWriter& Writer) const {
  // The Object accessor takes a non-const record because loading uses it too. Here the object it
  // returns is only read.
  auto& self = const_cast<TRemotable&>(*this);
  for (const TPropInfo& p : Props()) {
    const std::string& n = p.ElementName;
    if (p.IsObject()) {
      const TPropObject ref = p.Object(self);
      if (auto list = std::get_if<IXMLSaveLoad*>(&ref); list && *list) {
        (*list)->SaveToXML(Writer, n);
      } else if (auto lines = std::get_if<TStringList*>(&ref); lines && *lines) {
        const std::string text = JoinLines(**lines);
        Writer.WriteText(n, Base64Encode(reinterpret_cast<const uint8_t*>(text.data()),
                                         text.size()));
      } else if (auto record = std::get_if<TRemotable*>(&ref); record && *record) {
        // Brings the writer back to this record's element afterwards; without it the properties
        // that follow would land inside the nested record.
        TXMLNodeScope scope(Writer);
        Writer.OpenElement(n);
        (*record)->SaveToXML(Writer);
      } else {
        NullObject(p);
      }
      continue;
    }
    const TPropValue v = p.Get(*this);
    switch (p.Kind) {
      case TPropKind::Boolean: Writer.WriteBoolean(n, PropAsInt64(v) != 0); break;
      case TPropKind::Cardinal: Writer.WriteCardinal(n, static_cast<uint32_t>(PropAsUInt64(v))); break;
      case TPropKind::Integer:
      case TPropKind::Enumeration:
      case TPropKind::Char:
      // Everything in this group travels as a signed 32-bit number. A set with bit 31 alone,
      // 2147483648, is written as -2147483648 and turned back when loaded.
      case TPropKind::Set: Writer.WriteInteger(n, static_cast<int32_t>(PropAsInt64(v))); break;
      case TPropKind::Float: Writer.WriteFloat(n, PropAsDouble(v)); break;
      case TPropKind::Date: Writer.WriteDate(n, PropAsDouble(v)); break;
      case TPropKind::DateTime: Writer.WriteDateTime(n, PropAsDouble(v)); break;
      case TPropKind::String: Writer.WriteText(n, PropAsString(v)); break;
      case TPropKind::Int64: Writer.WriteInt64(n, PropAsInt64(v)); break;
      case TPropKind::UInt64: Writer.WriteUInt64(n, PropAsUInt64(v)); break;
      case TPropKind::Bytes: Writer.WriteText(n, Base64Encode(PropAsBytes(v))); break;
      case TPropKind::Object: break;
    }
  }
}

namespace {

// Reads one property of Target from the reader's current element.
void LoadPropFromXML(TRemotable& Target, const TPropInfo& p, TXMLReader& Reader) {
  const std::string& n = p.ElementName;
  if (p.IsObject()) {
    const TPropObject ref = p.Object(Target);
    if (auto list = std::get_if<IXMLSaveLoad*>(&ref); list && *list) {
      (*list)->LoadFromXML(Reader, n);
    } else if (auto lines = std::get_if<TStringList*>(&ref); lines && *lines) {
      // A missing element decodes to no bytes and so empties the list; it does not keep the lines
      // already there.
      const TBytes bytes = Base64Decode(Reader.ReadText(n));
      **lines = SplitLines(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } else if (auto record = std::get_if<TRemotable*>(&ref); record && *record) {
      TXMLNodeScope scope(Reader);
      // Unlike a simple value, a nested record must be present: EnterElement throws when its
      // element is missing.
      Reader.EnterElement(n);
      (*record)->LoadFromXML(Reader);
    } else {
      NullObject(p);
    }
    return;
  }
  TPropValue v;
  switch (p.Kind) {
    case TPropKind::Boolean: v = int64_t{Reader.ReadBoolean(n) ? 1 : 0}; break;
    case TPropKind::Cardinal: {
      const uint32_t value = Reader.ReadCardinal(n);
      if (value > p.MaxValue) OutOfRange(std::to_string(value));
      v = uint64_t{value};
      break;
    }
    case TPropKind::Integer: {
      const int32_t value = Reader.ReadInteger(n);
      // The sign is tested before the cast, because a negative number would turn into a huge
      // unsigned one and fail the upper limit even where MinValue allows it.
      if (value < p.MinValue || (value >= 0 && static_cast<uint64_t>(value) > p.MaxValue))
        OutOfRange(std::to_string(value));
      v = int64_t{value};
      break;
    }
    case TPropKind::Enumeration:
    case TPropKind::Char: v = int64_t{Reader.ReadInteger(n)}; break;
    // A set's mask is written as a signed 32-bit number; bit 31 comes back negative.
    case TPropKind::Set: v = int64_t{static_cast<uint32_t>(Reader.ReadInteger(n))}; break;
    case TPropKind::Float: v = Reader.ReadFloat(n); break;
    case TPropKind::Date: v = Reader.ReadDate(n); break;
    case TPropKind::DateTime: v = Reader.ReadDateTime(n); break;
    case TPropKind::String: {
      std::string text = Reader.ReadText(n);
      CheckLength(p, text);
      v = std::move(text);
      break;
    }
    case TPropKind::Int64: v = Reader.ReadInt64(n); break;
    case TPropKind::UInt64: v = Reader.ReadUInt64(n); break;
    case TPropKind::Bytes: v = Base64Decode(Reader.ReadText(n)); break;
    case TPropKind::Object: break;
  }
  // An ordinal the enumeration does not have (direction 9) would be stored and acted on.
  if (const std::string fault = p.RangeFault(v); !fault.empty()) {
    // The two exception types keep the kinds of refusal apart: LoadFromXML passes an unknown
    // ordinal on as a conversion error and a number outside its valid range as a field error.
    if (p.Kind == TPropKind::Enumeration || p.Kind == TPropKind::Set) throw EConvertError(fault);
    throw ESoftException(fault);
  }
  p.Set(Target, v);
}

}  // namespace

// Goes through every property of the table, whether or not the document has its element, so an
// absent simple value is set to zero or empty text and range-checked like any other. Properties
// are set one at a time; when one is refused, those before it keep their new values.
void TRemotable::LoadFromXML(TXMLReader& Reader) {
  for (const TPropInfo& p : Props()) {
    // Every refused value names its field, nested records by their path (TimePenalty.Reduction).
    try {
      LoadPropFromXML(*this, p, Reader);
    } catch (const TFieldFault& f) {
      // The nested record has already named the field, so only this record's property name is put
      // in front of it.
      f.RaiseWithin(p.Name);
    } catch (const EStreamError&) {
      // Trouble with the document's structure is not about one value, so it passes on unchanged.
      throw;
    } catch (const EConvertError& e) {
      RaiseFieldConvertError(p.Name, e.what());
    } catch (const ESoftException& e) {
      RaiseFieldError(p.Name, e.what());
    }
  }
}

void SaveListToXML(TXMLWriter& writer, const std::string& name, size_t count,
                   const std::function<const TRemotable&(size_t)>& item) {
  // The item name is the list name without its last character, so at least one character has to
  // remain: "Rules" holds "Rule" elements.
  if (name.size() < 2) throw std::logic_error("list element name too short: \"" + name + "\"");
  const std::string itemName = name.substr(0, name.size() - 1);
  TXMLNodeScope list(writer);
  writer.OpenElement(name);
  for (size_t i = 0; i < count; ++i) {
    TXMLNodeScope scope(writer);
    writer.OpenElement(itemName);
    item(i).SaveToXML(writer);
  }
}

void LoadListFromXML(TXMLReader& reader, const std::string& name,
                     const std::function<void(TXMLReader&)>& loadItem) {
  TXMLNodeScope list(reader);
  reader.EnterElement(name);
  // One pass over the children; equivalent to SelectChild(0 .. ChildCount-1).
  const pugi::xml_node parent = reader.CurrentNode;
  // Walks by its own handle rather than by the reader's current node, so loadItem may move within
  // the reader. The names of the children are not checked: each element counts as an item.
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    TXMLNodeScope scope(reader);
    reader.CurrentNode = child;
    loadItem(reader);
  }
}

namespace {

// Text cut to at most Characters code points (the text is valid UTF-8).
std::string CutToCharacters(const std::string& Text, uint32_t Characters) {
  size_t count = 0;
  // Counts the first byte of each character and cuts just before the one that exceeds the limit,
  // so a sequence is never split. With a limit of 2, "aéb" is cut at byte 3 and gives "aé".
  for (size_t i = 0; i < Text.size(); ++i)
    if ((static_cast<uint8_t>(Text[i]) & 0xC0) != 0x80 && count++ == Characters) return Text.substr(0, i);
  return Text;
}

// Applies the limits to a record already in memory. Fresh must be of the same kind as Record,
// since its values stand in for bad ordinals and its nested records are walked in parallel. Prefix
// is the dotted path of the enclosing records, for the notes.
void RepairInto(TRemotable& Record, const TRemotable& Fresh, const std::string& Prefix, TRecordRepair& Out) {
  auto& fresh = const_cast<TRemotable&>(Fresh);
  for (const TPropInfo& p : Record.Props()) {
    const std::string field = Prefix + p.Name;
    if (p.IsObject()) {
      const TPropObject mine = p.Object(Record);
      const TPropObject theirs = p.Object(fresh);
      const auto* record = std::get_if<TRemotable*>(&mine);
      const auto* freshRecord = std::get_if<TRemotable*>(&theirs);
      // Only nested records are followed. Lists and text lines are skipped, so their contents are
      // not repaired here.
      if (record && *record && freshRecord && *freshRecord) RepairInto(**record, **freshRecord, field + ".", Out);
      continue;
    }
    if (!p.Get || !p.Set || (p.Kind != TPropKind::String && !p.HasValidRange())) continue;
    const TPropValue v = p.Get(Record);
    if (p.Kind == TPropKind::String) {
      const std::string& text = PropAsString(v);
      std::string repaired = CheckXmlText(text) ? text : XmlSafeText(text);
      const bool replaced = repaired != text;
      bool cut = false;
      // Counted on the repaired text, since replacing characters can change how many there are.
      if (p.MaxLength != 0 && CheckXmlText(repaired).Characters > p.MaxLength) {
        repaired = CutToCharacters(repaired, p.MaxLength);
        cut = true;
      }
      if (!replaced && !cut) continue;
      try {
        p.Set(Record, TPropValue(repaired));
      } catch (const std::exception&) {
        continue;  // a text form its setter does not take back: it was never set from this text
      }
      // Such a property is the text form of the field that holds it, so the note names that field:
      // "TimePenalty.AsString" is reported as "TimePenalty".
      const std::string name = field.ends_with(".AsString") ? field.substr(0, field.size() - 9) : field;
      if (replaced) Out.Notes.push_back(name + ": characters a document cannot carry were replaced by U+FFFD");
      if (cut) Out.Notes.push_back(Format("%s: cut to %u characters", name.c_str(), p.MaxLength));
      continue;
    }
    const std::string fault = p.RangeFault(v);
    if (fault.empty()) continue;
    const bool ordinal = p.Kind == TPropKind::Enumeration || p.Kind == TPropKind::Set;
    TPropValue replacement;
    if (ordinal) {
      // The nearest ordinal would be an unrelated choice, so the value of the fresh record is
      // taken. Ordinals tells the caller that this happened.
      replacement = p.Get(Fresh);
      Out.Ordinals = true;
    } else if (p.Kind == TPropKind::Cardinal) {
      // Moves the value to the nearer limit, with the lower one raised to at least 0 because the
      // value is unsigned. For a range of 1 to 100, 0 becomes 1 and 500 becomes 100.
      replacement = uint64_t{PropAsUInt64(v) < static_cast<uint64_t>(std::max<int64_t>(p.ValidMin, 0))
                                 ? static_cast<uint64_t>(std::max<int64_t>(p.ValidMin, 0))
                                 : static_cast<uint64_t>(p.ValidMax)};
    } else {
      replacement = int64_t{std::clamp(PropAsInt64(v), p.ValidMin, p.ValidMax)};
    }
    p.Set(Record, replacement);
    // Read back rather than taken from the replacement, so the note shows what the record really
    // holds after its setter ran.
    const TPropValue now = p.Get(Record);
    const std::string shown = std::holds_alternative<uint64_t>(now) ? std::to_string(std::get<uint64_t>(now))
                                                                   : std::to_string(PropAsInt64(now));
    Out.Notes.push_back(field + ": " + fault + ", now " + shown);
  }
}

}  // namespace

// Changes Record in place. The result lists one note per change, and no notes means that nothing
// was altered.
TRecordRepair RepairRecord(TRemotable& Record, const TRemotable& Fresh) {
  TRecordRepair out;
  RepairInto(Record, Fresh, "", out);
  return out;
}

}  // namespace qs

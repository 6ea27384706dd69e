#pragma once
// XML documents that carry records between the console and the core.
//
// A document is UTF-8 without byte-order mark; its element is always "root"; every value is the
// text of one element (attributes are never used); element names are matched exactly and a
// lookup takes the first child element of that name.
//
// TXMLWriter and TXMLReader work on a byte buffer that the caller owns (a std::string or a
// std::vector<uint8_t>, referenced, never copied; it must outlive the object); the DOM is owned
// by the object. Writes and reads address children of CurrentNode; Push/Pop save and restore
// CurrentNode around nested elements.
//
// A reader or writer whose stack is unbalanced raises from its destructor, so keep them on the
// stack or as plain members: inside a std::unique_ptr that exception would terminate the program.
//
// The envelope of a command document (TCMDWriter, TCMDReader) puts "command" and "status"
// (holding "value" and "message") after the payload.
//
// Only what XML 1.0 can carry travels: the writer refuses text that is not UTF-8 or holds a
// character XML does not allow (EStreamError, before the text enters the document) and writes
// CR as a character reference, so that strict parsers read back the CR they were sent; the
// reader refuses documents that hold such text or references to such characters before
// parsing them (Common.XmlText).
//
// Parsing memory is bounded: beyond the document itself (and the copy the parser keeps unless
// it parses in place), the tree of a document of N bytes may take 3 N + 8 MiB; a document
// whose tree needs more (millions of empty elements, say) is refused with EStreamError
// "XML document has too many elements for its size" before that memory is taken.
//
// Thread safety: a reader or writer is used by one thread at a time.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <pugixml.hpp>

#include "common/Common.Remoting.h"

namespace qs {

// A structural fault of a document (empty stream, wrong root, missing required element,
// malformed XML) or an unbalanced node stack.
class EStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every command of the command protocol; on the wire each travels as its own name.
enum class TXMLCommand : uint8_t {
  XmlInvalidCommand,
  XmlGetRules,
  XmlAddRule,
  XmlEditRule,
  XmlDelRule,
  XmlMoveRule,
  XmlDelAllRules,
  XmlEnableDisableRules,
  XmlGetGroups,
  XmlAddGroup,
  XmlEditGroup,
  XmlDelGroup,
  XmlGetQuotas,
  XmlAddQuota,
  XmlEditQuota,
  XmlDelQuota,
  XmlGetSettings,
  XmlSetSettings,
  XmlGetAdapters,
  XmlGetBridges,
  XmlAddBridge,
  XmlEditBridge,
  XmlDelBridge,
  XmlResetStream,
  XmlResetRule,
  XmlGetSchedules,
  XmlAddSchedule,
  XmlEditSchedule,
  XmlDelSchedule,
  XmlGetLog,
  XmlEraseLog,
  XmlGetUsageGrouped,
  XmlGetUsageUngrouped,
  XmlGetQuotaUsage,
  XmlGetMappings,
  XmlAddMapping,
  XmlEditMapping,
  XmlDelMapping,
  XmlHWLookup,
  XmlGetNotifications,
  XmlAddNotification,
  XmlEditNotification,
  XmlDelNotification,
  XmlEmailTest,
  XmlDBBackup,
  XmlDBRestore,
  XmlGetRealTimeUsage,
  XmlGetStreams,
  XmlGetQuotaBoosts,
  XmlAddQuotaBoost,
  XmlDelQuotaBoost,
  XmlGetWebFiles,
  XmlAddWebFile,
  XmlEditWebFile,
  XmlDelWebFile,
};

inline constexpr size_t kXMLCommandCount = static_cast<size_t>(TXMLCommand::XmlDelWebFile) + 1;

// The command's name ("XmlGetRules"); an out-of-range value gives "XmlInvalidCommand".
const char* XMLCommandToName(TXMLCommand Command);
// The command whose name equals the text exactly (case-sensitive), else XmlInvalidCommand.
TXMLCommand XMLCommandFromName(std::string_view Name);
// The command a document names, found without parsing it into a tree (PeekXmlCommandText), so
// that a request can be refused by its command before it costs a parse. The parsed reader's
// Command is the authority: a malformed document may peek differently.
TXMLCommand PeekXMLCommand(std::string_view Document);

// Standard Base64 with padding. Encoding breaks the text with CR LF after every 76 characters
// (between lines, not after the last one). Decoding skips CR, LF, blanks and tabs and raises
// EConvertError "Invalid Base64 text" for any other character outside the alphabet or for
// misplaced padding.
std::string Base64Encode(const uint8_t* Data, size_t Size);
std::string Base64Encode(const TBytes& Data);
TBytes Base64Decode(std::string_view Text);

class TXMLBaseIO {
 public:
  explicit TXMLBaseIO(std::string& Stream);
  explicit TXMLBaseIO(std::vector<uint8_t>& Stream);
  // Read-only streams (readers only; writing into them raises std::logic_error).
  explicit TXMLBaseIO(const std::string& Stream);
  explicit TXMLBaseIO(const std::vector<uint8_t>& Stream);
  // A temporary would be gone before the first read.
  explicit TXMLBaseIO(std::string&&) = delete;
  explicit TXMLBaseIO(std::vector<uint8_t>&&) = delete;
  TXMLBaseIO(const TXMLBaseIO&) = delete;
  TXMLBaseIO& operator=(const TXMLBaseIO&) = delete;
  // Raises EStreamError "Non-empty XML stack" when a Push was left unmatched, unless the object
  // is being destroyed by an exception's unwinding (a second exception would terminate the
  // program; the first one already reports what went wrong).
  virtual ~TXMLBaseIO() noexcept(false);

  // Saves CurrentNode / restores the last saved one (EStreamError "Empty XML stack" when none).
  void Push();
  void Pop();
  void ResetToRoot();
  size_t StackDepth() const { return NodeStack.size(); }

  // The document element and the element that the next write or read addresses. Handles into
  // Document; valid until the document is reset or reloaded.
  pugi::xml_node RootNode;
  pugi::xml_node CurrentNode;

 protected:
  // Replaces the document with a single empty "root" that becomes current; clears the stack.
  void ResetDocument();

  const uint8_t* StreamData() const;
  size_t StreamSize() const;
  void SetStream(const void* data, size_t size);
  void ClearStream();
  // The stream when it is a mutable std::string, else null.
  std::string* MutableStringStream();

  pugi::xml_document Document;
  std::vector<pugi::xml_node> NodeStack;

 private:
  std::variant<std::string*, std::vector<uint8_t>*, const std::string*,
               const std::vector<uint8_t>*>
      Stream;
  int UncaughtAtConstruction;
};

// Push on construction; on destruction restores the node saved then, also when a nested write
// or read throws. Code that catches a failed nested read and goes on with the same reader
// needs this, or the unmatched Push surfaces later as "Non-empty XML stack".
class TXMLNodeScope {
 public:
  explicit TXMLNodeScope(TXMLBaseIO& IO) : IO(IO), Depth(IO.StackDepth()) { IO.Push(); }
  ~TXMLNodeScope() {
    while (IO.StackDepth() > Depth) IO.Pop();
  }
  TXMLNodeScope(const TXMLNodeScope&) = delete;
  TXMLNodeScope& operator=(const TXMLNodeScope&) = delete;

 private:
  TXMLBaseIO& IO;
  size_t Depth;
};

class TXMLWriter : public TXMLBaseIO {
 public:
  using TXMLBaseIO::TXMLBaseIO;
  explicit TXMLWriter(const std::string&) = delete;
  explicit TXMLWriter(const std::vector<uint8_t>&) = delete;

  // Every operation adds a new child of CurrentNode; only OpenElement makes it current.
  void OpenElement(const std::string& Name);
  void WriteText(const std::string& Name, const std::string& Text);
  void WriteBoolean(const std::string& Name, bool Value);          // "0" / "1"
  void WriteInteger(const std::string& Name, int32_t Value);
  void WriteCardinal(const std::string& Name, uint32_t Value);
  void WriteInt64(const std::string& Name, int64_t Value);
  void WriteUInt64(const std::string& Name, uint64_t Value);
  void WriteFloat(const std::string& Name, double Value);          // up to 15 digits, "."
  void WriteDate(const std::string& Name, TDateTime Value);        // 2024-03-07
  void WriteDateTime(const std::string& Name, TDateTime Value);    // 2024-03-07T14:05:09

  // Serialises the whole document into the stream, replacing what it held.
  virtual void Finish();
  // Empties the stream and resets the document to a single empty "root".
  void Reset();
};

// Selects parsing in place: the reader's tree points into the stream's own bytes, which
// parsing rewrites (the caller must not use them afterwards), instead of into a copy.
struct TParseInPlace {};
inline constexpr TParseInPlace kParseInPlace{};

class TXMLReader : public TXMLBaseIO {
 public:
  using TXMLBaseIO::TXMLBaseIO;
  TXMLReader(std::string& Stream, TParseInPlace) : TXMLBaseIO(Stream), InPlace(true) {}

  // The parser memory a document of that size may take beyond the document itself.
  static size_t ParseMemoryLimit(size_t DocumentSize);

  // Resets, then parses the stream. EStreamError "XML stream is empty", the parser's own
  // message for malformed XML, or "Invalid root node" when the element is not "root".
  virtual void Start();

  // EStreamError "Node \"<name>\" is not found" when CurrentNode has no such child.
  void EnterElement(const std::string& Name);
  // A missing element reads as "", false, 0 or the zero date; a present one that does not
  // convert raises EConvertError.
  std::string ReadText(const std::string& Name);
  bool ReadBoolean(const std::string& Name);
  int32_t ReadInteger(const std::string& Name);
  uint32_t ReadCardinal(const std::string& Name);
  int64_t ReadInt64(const std::string& Name);
  uint64_t ReadUInt64(const std::string& Name);
  double ReadFloat(const std::string& Name);
  TDateTime ReadDate(const std::string& Name);
  TDateTime ReadDateTime(const std::string& Name);

  // Child elements of CurrentNode, of any name.
  int ChildCount() const;
  // Makes the child element at that position (from 0) current; EStreamError
  // "Node \"<index>\" is not found" when there is none.
  void SelectChild(int Index);

 private:
  pugi::xml_node FindChild(const std::string& Name) const;

  bool InPlace = false;
};

class TCMDWriter : public TXMLWriter {
 public:
  using TXMLWriter::TXMLWriter;

  // Appends "command" and "status" to the root after the payload, then serialises.
  void Finish() override;

  TXMLCommand Command = TXMLCommand::XmlInvalidCommand;
  bool Status = false;
  std::string Message;
};

class TCMDReader : public TXMLReader {
 public:
  using TXMLReader::TXMLReader;

  // Loads the document, reads the envelope ("status" is required) and leaves the root current.
  void Start() override;

  TXMLCommand Command = TXMLCommand::XmlInvalidCommand;
  bool Status = false;
  std::string Message;
};

// What RepairRecord changed: one note per field ("Name: characters a document cannot carry were
// replaced"), and whether an ordinal (an enumeration or set) was among them.
struct TRecordRepair {
  std::vector<std::string> Notes;
  bool Ordinals = false;
  bool Empty() const { return Notes.empty(); }
};

// Makes a record that came from elsewhere than a document (the database, written by an older
// core or by hand) one that a document can carry and that the reader would take back: a text
// with invalid UTF-8 or characters XML 1.0 does not allow gets U+FFFD in their place, a text
// longer than its field allows is cut to it, an ordinal outside its enumeration takes Fresh's
// value, a number outside its field's range the nearest bound. Nested records are repaired
// alike; lists and text lists are left alone.
// REQUIRES: Fresh is of Record's class; its values are the defaults.
TRecordRepair RepairRecord(TRemotable& Record, const TRemotable& Fresh);

}  // namespace qs

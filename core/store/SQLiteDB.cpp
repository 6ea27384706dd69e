/*
 * Wraps one SQLite connection with its locale-aware collations and case functions, a prepared
 * statement, a fetched table, and transactions, backup and restore. A query runs from OpenQuery
 * through binding to Next or Exec, and Reset makes it ready for new values. Opening another query
 * frees the previous one, so an object holds one statement at a time. SQLite errors pass through
 * Check and Raise and become ESQLiteException with the result code kept. A restore prepares a
 * checked copy first, swaps files by renaming, and puts the previous database back if the new one
 * cannot be opened.
 */
#include "core/store/SQLiteDB.h"

#include <langinfo.h>
#include <strings.h>

#include <cmath>
#include <cwctype>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>
#include <variant>

#include "common/Common.DateUtil.h"
#include "common/Common.Exceptions.h"

namespace qs {

namespace {

namespace fs = std::filesystem;

struct TCloseConnection {
  // The close_v2 form also accepts a connection with unfinished statements; SQLite then frees it
  // when the last of them is finalized.
  void operator()(sqlite3* h) const noexcept { sqlite3_close_v2(h); }
};
using TConnectionPtr = std::unique_ptr<sqlite3, TCloseConnection>;

// UTF-8 to code points. A byte that does not start a well-formed sequence becomes
// U+DC00 + byte, so that distinct texts stay distinct and EncodeUTF8 gives the bytes back.
std::wstring DecodeUTF8(const unsigned char* s, size_t n) {
  std::wstring out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    // The high bits of the first byte give the sequence length, and 0 marks a byte that cannot
    // start one. For 0xE2, shifting right by 4 gives 14, so the length is 3.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    // Checks that the whole sequence lies inside the text before the continuation bytes are read.
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (ok && len > 1) {
      static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      // Rejects overlong forms, values above U+10FFFF and encoded surrogates. The bytes ED B2 80
      // would decode to U+DC80, the same as a lone byte 0x80; rejected, they become three separate
      // units and stay distinct.
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      out.push_back(static_cast<wchar_t>(0xDC00 + c));
      // Only one byte is skipped, so a valid character right after a broken lead byte is still
      // recognized.
      ++i;
    } else {
      out.push_back(static_cast<wchar_t>(cp));
      i += len;
    }
  }
  return out;
}

std::string EncodeUTF8(const std::wstring& w) {
  std::string out;
  out.reserve(w.size());
  for (wchar_t wc : w) {
    const auto cp = static_cast<char32_t>(wc);
    // Units standing for undecodable bytes turn back into the single byte: U+DC80 becomes 0x80.
    // The range starts at 0x80 because smaller bytes always decode as ASCII.
    if (cp >= 0xDC80 && cp <= 0xDCFF) {
      out.push_back(static_cast<char>(cp - 0xDC00));
    } else if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      // Three-byte form: U+20AC gives E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

int Sign(int v) { return (v > 0) - (v < 0); }

int CompareUser(locale_t loc, int n1, const void* s1, int n2, const void* s2, bool ignoreCase) {
  // SQLite calls this through C function pointers, so no exception may leave it.
  try {
    // SQLite passes lengths in bytes, and the texts need not end in a zero.
    std::wstring a = DecodeUTF8(static_cast<const unsigned char*>(s1), static_cast<size_t>(n1));
    std::wstring b = DecodeUTF8(static_cast<const unsigned char*>(s2), static_cast<size_t>(n2));
    if (ignoreCase) {
      for (wchar_t& c : a) c = static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), loc));
      for (wchar_t& c : b) c = static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), loc));
    }
    return Sign(wcscoll_l(a.c_str(), b.c_str(), loc));
  } catch (...) {
    return 0;  // out of memory: nothing sensible to order by
  }
}

int CollateUser(void* loc, int n1, const void* s1, int n2, const void* s2) {
  return CompareUser(static_cast<locale_t>(loc), n1, s1, n2, s2, false);
}

int CollateUserNoCase(void* loc, int n1, const void* s1, int n2, const void* s2) {
  return CompareUser(static_cast<locale_t>(loc), n1, s1, n2, s2, true);
}

// Decodes, maps character by character and encodes again. Each character maps to exactly one, so
// uppercasing ß cannot give SS. Undecodable bytes pass through their placeholder units.
void ChangeCase(sqlite3_context* ctx, sqlite3_value* arg, bool upper) {
  const auto loc = static_cast<locale_t>(sqlite3_user_data(ctx));
  const unsigned char* text = sqlite3_value_text(arg);  // NULL argument: empty text
  // The length is asked for after sqlite3_value_text, because that call may convert the value and
  // change its size.
  const int bytes = sqlite3_value_bytes(arg);
  try {
    std::wstring w = DecodeUTF8(text ? text : reinterpret_cast<const unsigned char*>(""),
                                text ? static_cast<size_t>(bytes) : 0);
    for (wchar_t& c : w) {
      const auto wc = static_cast<wint_t>(c);
      c = static_cast<wchar_t>(upper ? towupper_l(wc, loc) : towlower_l(wc, loc));
    }
    const std::string out = EncodeUTF8(w);
    // SQLITE_TRANSIENT makes SQLite copy the text, since out is gone when the function returns.
    sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } catch (...) {
    sqlite3_result_error_nomem(ctx);
  }
}

void FuncUpper(sqlite3_context* ctx, int, sqlite3_value** argv) { ChangeCase(ctx, argv[0], true); }
void FuncLower(sqlite3_context* ctx, int, sqlite3_value** argv) { ChangeCase(ctx, argv[0], false); }

// The user's default locale; its character classes must know Unicode, since texts are decoded
// from UTF-8 here, so a locale with another code set (the plain C locale) takes C.UTF-8's.
locale_t MakeUserLocale() {
  locale_t loc = newlocale(LC_ALL_MASK, "", nullptr);
  if (!loc) loc = newlocale(LC_ALL_MASK, "C.UTF-8", nullptr);
  if (!loc) loc = newlocale(LC_ALL_MASK, "C", nullptr);
  if (loc && strcasecmp(nl_langinfo_l(CODESET, loc), "UTF-8") != 0) {
    // On success newlocale takes over the handle given as base, so the old one must be neither
    // used nor freed. On failure it stays valid and is kept.
    if (locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", loc)) loc = utf8;
  }
  return loc;
}

// Digits of text[pos, pos + len) as a number; false if any is not a digit.
bool ReadNumber(const char* text, int pos, int len, int& value) {
  // Does no bounds check: the caller must ensure that pos + len lies within the text.
  // ParseStoredDate does so by testing the length first.
  value = 0;
  for (int i = pos; i < pos + len; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// "yyyy-mm-dd hh:nn:ss" or "yyyy-mm-dd"; the separators are not looked at. Anything else is 0.
TDateTime ParseStoredDate(const char* text, int length) {
  int y, m, d, h = 0, n = 0, s = 0;
  // The length alone selects the form, so a text with fractional seconds or a zone suffix gives 0.
  // With 10 characters the time stays midnight.
  if (length != 19 && length != 10) return 0;
  if (!ReadNumber(text, 0, 4, y) || !ReadNumber(text, 5, 2, m) || !ReadNumber(text, 8, 2, d)) return 0;
  if (length == 19 &&
      (!ReadNumber(text, 11, 2, h) || !ReadNumber(text, 14, 2, n) || !ReadNumber(text, 17, 2, s)))
    return 0;
  TDateTime result = 0;
  if (!TryEncodeDateTime(y, m, d, h, n, s, 0, result)) return 0;
  return result;
}

}  // namespace

std::string SQLiteResultText(int Code) {
  // The position in the table is the primary result code, so the order must not change. Extended
  // codes must be reduced to their low byte first, as Raise does.
  static constexpr const char* kTexts[] = {
      "Successful result",
      "SQL error or missing database",
      "An internal logic error in SQLite",
      "Access permission denied",
      "Callback routine requested an abort",
      "The database file is locked",
      "A table in the database is locked",
      "A malloc() failed",
      "Attempt to write a readonly database",
      "Operation terminated by sqlite_interrupt()",
      "Disk I/O error occurred",
      "The database disk image is malformed",
      "(Internal Only) Table or record not found",
      "Insertion failed because database is full",
      "Unable to open the database file",
      "Database lock protocol error",
      "(Internal Only) Database table is empty",
      "The database schema changed",
      "Too much data for one row of a table",
      "Abort due to constraint violation",
      "Data type mismatch",
      "Library used incorrectly",
      "Used OS features not supported on host",
      "Authorization denied",
  };
  if (Code >= 0 && Code < static_cast<int>(std::size(kTexts))) return kTexts[Code];
  if (Code == SQLITE_ROW) return "sqlite_step() has another row ready";
  if (Code == SQLITE_DONE) return "sqlite_step() has finished executing";
  return Format("Unknown DB error (%d)", Code);
}

// Opens nothing yet. The locale is created here because every connection opened later hands it to
// SQLite as callback data.
TSQLiteDB::TSQLiteDB(std::string FileName, bool NeedLock, bool ReadOnly)
    : FNeedLock(NeedLock), FReadOnly(ReadOnly), FFileName(std::move(FileName)), FLocale(MakeUserLocale()) {}

TSQLiteDB::~TSQLiteDB() {
  CloseTable();
  FreeQuery();
  CloseConnection();
  // Freed last: the collations and functions registered on the connection point to it until the
  // connection is closed.
  if (FLocale) freelocale(FLocale);
}

void TSQLiteDB::Open() {
  try {
    OpenConnection();
    CreateSchema();
  } catch (const ESQLiteException& e) {
    // Adds the file name to the message but keeps code and detail, so IsStorageFault still works
    // on the new exception.
    throw ESQLiteException(Format("%s (database file %s)", e.what(), FFileName.c_str()), e.Code(), e.Detail());
  }
}

void TSQLiteDB::OpenConnection() {
  const int rc = sqlite3_open_v2(FFileName.c_str(), &FDBHandle,
                                 FReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                 nullptr);
  // A failed open usually still yields a handle, from which Check takes the message. It stays in
  // FDBHandle until CloseConnection.
  Check(rc);
  RegisterCollations(FDBHandle);
  RegisterFunctions(FDBHandle);
}

void TSQLiteDB::CloseConnection() noexcept {
  if (FDBHandle) sqlite3_close_v2(FDBHandle);
  FDBHandle = nullptr;
  FInTransaction = false;
}

void TSQLiteDB::RegisterCollations(sqlite3* h) {
  // Collations belong to a connection, not to the file, so each newly opened one needs them before
  // it runs a statement that sorts or compares with USER or USERNOCASE.
  Check(sqlite3_create_collation_v2(h, "USER", SQLITE_UTF8, FLocale, CollateUser, nullptr), h);
  Check(sqlite3_create_collation_v2(h, "USERNOCASE", SQLITE_UTF8, FLocale, CollateUserNoCase, nullptr), h);
}

void TSQLiteDB::RegisterFunctions(sqlite3* h) {
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
  Check(sqlite3_create_function_v2(h, "uupper", 1, kFlags, FLocale, FuncUpper, nullptr, nullptr, nullptr), h);
  Check(sqlite3_create_function_v2(h, "ulower", 1, kFlags, FLocale, FuncLower, nullptr, nullptr, nullptr), h);
}

// Separates faults of the medium or its access rights from errors of a single statement. A
// constraint violation, for example, gives false, and a usage flush then leaves out only that
// stream.
bool ESQLiteException::IsStorageFault() const noexcept {
  switch (PrimaryCode()) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM: return true;
    default: return false;
  }
}

void TSQLiteDB::Check(int Code, sqlite3* h) const {
  if (Code == SQLITE_OK || Code == SQLITE_ROW || Code == SQLITE_DONE) return;
  // The message is kept per connection, so calls on another handle than FDBHandle must pass it.
  if (!h) h = FDBHandle;
  Raise(Code, h ? sqlite3_errmsg(h) : "");
}

void TSQLiteDB::Raise(int Code, const std::string& Message) const {
  // Only the low byte selects the text, while the exception carries the full code. Code 778, for
  // example, reduces to 10, the disk I/O error.
  std::string text = Format("%s: %s", ClassName(), SQLiteResultText(Code & 0xFF).c_str());
  // SQLite's message for a connection without an error is dropped, as it would contradict the
  // failure reported.
  const bool detail = !Message.empty() && Message != "not an error";
  if (detail) text += ": " + Message;
  throw ESQLiteException(text, Code, detail ? Message : std::string());
}

std::vector<std::string> TSQLiteDB::QueryColumn(sqlite3* h, const std::string& SQL) const {
  std::vector<std::string> rows;
  char* err = nullptr;
  const int rc = sqlite3_exec(
      h, SQL.c_str(),
      [](void* out, int cols, char** values, char**) {
        // Keeps the first column of each row, with NULL as an empty string. Returning 0 tells
        // SQLite to go on with the next row.
        static_cast<std::vector<std::string>*>(out)->emplace_back(cols > 0 && values[0] ? values[0] : "");
        return 0;
      },
      &rows, &err);
  if (rc != SQLITE_OK) {
    // Copied before sqlite3_free releases the buffer.
    const std::string message = err ? err : sqlite3_errmsg(h);
    sqlite3_free(err);
    Raise(rc, message);
  }
  return rows;
}

int64_t TSQLiteDB::LastInsertRowId() const { return sqlite3_last_insert_rowid(FDBHandle); }
// Counts the rows changed by the latest INSERT, UPDATE or DELETE itself, without those changed by
// triggers. FlushUsage relies on 0 meaning that its UPDATE matched no row.
int TSQLiteDB::RowsAffected() const { return sqlite3_changes(FDBHandle); }

int TSQLiteDB::GetVersion() {
  FetchTable("PRAGMA user_version");
  // Cell 0 holds the column name, so cell 1 is the value.
  return StrToInt(GetResultSet(1));
}

void TSQLiteDB::SetVersion(int Value) { ExecSQL(Format("PRAGMA user_version = %d", Value)); }

void TSQLiteDB::SetBusyTimeout(int TimeOutMs) { Check(sqlite3_busy_timeout(FDBHandle, TimeOutMs)); }

void TSQLiteDB::ExecSQL(const std::string& SQL) {
  char* err = nullptr;
  const int rc = sqlite3_exec(FDBHandle, SQL.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    const std::string message = err ? err : sqlite3_errmsg(FDBHandle);
    sqlite3_free(err);
    Raise(rc, message);
  }
}

void TSQLiteDB::BeginTrans() {
  ExecSQL("BEGIN");
  FInTransaction = true;
}

void TSQLiteDB::CommitTrans() {
  ExecSQL("COMMIT");
  // Reached only if COMMIT succeeded. After a failure the flag stays set and the transaction may
  // still be open.
  FInTransaction = false;
}

void TSQLiteDB::RollbackTrans() {
  ExecSQL("ROLLBACK");
  FInTransaction = false;
}

void TSQLiteDB::FetchTable(const std::string& SQL) {
  CloseTable();
  char* err = nullptr;
  const int rc = sqlite3_get_table(FDBHandle, SQL.c_str(), &FResultSet, &FResultRows, &FResultCols, &err);
  if (rc != SQLITE_OK) {
    const std::string message = err ? err : sqlite3_errmsg(FDBHandle);
    sqlite3_free(err);
    CloseTable();
    Raise(rc, message);
  }
}

std::string TSQLiteDB::GetResultSet(int Index) const {
  // The table is one flat array whose first row holds the column names. Three rows of two columns
  // give (3 + 1) * 2 = 8 cells, with indexes 0 to 7. A query without rows has no columns here
  // either, so any index raises.
  if (!FResultSet || Index < 0 || Index >= (FResultRows + 1) * FResultCols) throw EArgumentOutOfRangeException();
  const char* cell = FResultSet[Index];
  return cell ? cell : "";
}

void TSQLiteDB::CloseTable() {
  // The array from sqlite3_get_table must be released by its own function, not by sqlite3_free.
  if (FResultSet) sqlite3_free_table(FResultSet);
  FResultSet = nullptr;
  FResultRows = FResultCols = 0;
}

void TSQLiteDB::OpenQuery(const std::string& SQL) {
  FreeQuery();
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement of the text is compiled; whatever follows it is ignored.
  Check(sqlite3_prepare_v2(FDBHandle, SQL.data(), static_cast<int>(SQL.size()), &stmt, nullptr));
  // A text that is empty or holds only comments compiles without an error but yields no statement.
  if (!stmt) Raise(SQLITE_MISUSE, "the SQL text holds no statement");
  FPrepStmt = stmt;
  FStmtDone = false;
  const int n = sqlite3_column_count(stmt);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    FColumns.emplace_back(name ? name : "");
  }
}

sqlite3_stmt* TSQLiteDB::Stmt() const {
  if (!FPrepStmt) Raise(SQLITE_MISUSE, "no query is open");
  return FPrepStmt;
}

bool TSQLiteDB::Next() {
  sqlite3_stmt* stmt = Stmt();
  // Stepping a finished statement again would make SQLite restart it, so a call past the end would
  // return the first row once more.
  if (FStmtDone) return false;
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) return true;
  FStmtDone = true;
  if (rc == SQLITE_DONE) return false;
  // Saved before the reset, which may replace the connection's message.
  const std::string message = sqlite3_errmsg(FDBHandle);
  sqlite3_reset(stmt);
  Raise(rc, message);
}

void TSQLiteDB::Exec() {
  // Steps once, which completes a statement that returns no rows. A returned row is accepted and
  // discarded.
  sqlite3_stmt* stmt = Stmt();
  const int rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    const std::string message = sqlite3_errmsg(FDBHandle);
    sqlite3_reset(stmt);
    Raise(rc, message);
  }
  Reset();
}

void TSQLiteDB::Reset() {
  // sqlite3_reset reports the error of a failed last step again, so Next and Exec call it directly
  // on their failure paths. The bindings are kept.
  Check(sqlite3_reset(Stmt()));
  FStmtDone = false;
}

void TSQLiteDB::FreeQuery() noexcept {
  // The result is ignored, since it only repeats an error of the last step.
  if (FPrepStmt) sqlite3_finalize(FPrepStmt);
  FPrepStmt = nullptr;
  FStmtDone = false;
  FColumns.clear();
}

std::string TSQLiteDB::GetFieldAsString(int Index) const {
  sqlite3_stmt* stmt = Stmt();
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, Index));
  if (!text) return {};
  // The byte count is read after the text conversion, and using it keeps zero bytes inside the
  // text.
  return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, Index)));
}

int32_t TSQLiteDB::GetFieldAsInt(int Index) const { return sqlite3_column_int(Stmt(), Index); }
int64_t TSQLiteDB::GetFieldAsInt64(int Index) const { return sqlite3_column_int64(Stmt(), Index); }
double TSQLiteDB::GetFieldAsDouble(int Index) const { return sqlite3_column_double(Stmt(), Index); }
bool TSQLiteDB::GetFieldAsBool(int Index) const { return sqlite3_column_int(Stmt(), Index) != 0; }
bool TSQLiteDB::GetFieldIsNull(int Index) const { return sqlite3_column_type(Stmt(), Index) == SQLITE_NULL; }

TDateTime TSQLiteDB::GetFieldAsDateTime(int Index) const {
  // NULL is tested before the text is read, because column_type is only reliable before a
  // conversion.
  if (GetFieldIsNull(Index)) return 0;
  const std::string text = GetFieldAsString(Index);
  return ParseStoredDate(text.c_str(), static_cast<int>(text.size()));
}

// The fraction of the value is the time of day, so 45292.75 becomes 45292.
TDateTime TSQLiteDB::GetFieldAsDate(int Index) const { return std::trunc(GetFieldAsDateTime(Index)); }

TBytes TSQLiteDB::GetFieldAsBlob(int Index) const {
  sqlite3_stmt* stmt = Stmt();
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, Index));
  const int n = sqlite3_column_bytes(stmt, Index);
  if (!data || n <= 0) return {};
  return TBytes(data, data + n);
}

TPropValue TSQLiteDB::GetFieldAsValue(int Index, TPropKind Kind) const {
  switch (Kind) {
    case TPropKind::Integer:
    case TPropKind::Boolean:
    case TPropKind::Enumeration:
    case TPropKind::Char:
    case TPropKind::Set:
    case TPropKind::Int64:
      return GetFieldAsInt64(Index);
    case TPropKind::Cardinal:
    case TPropKind::UInt64:
      // SQLite integers are signed. Large unsigned values are stored with the same bits, so the
      // maximum is stored as -1 and read back as the maximum.
      return static_cast<uint64_t>(GetFieldAsInt64(Index));
    case TPropKind::Float: return GetFieldAsDouble(Index);
    case TPropKind::Date: return GetFieldAsDate(Index);
    case TPropKind::DateTime: return GetFieldAsDateTime(Index);
    case TPropKind::String: return GetFieldAsString(Index);
    case TPropKind::Bytes: return GetFieldAsBlob(Index);
    case TPropKind::Object: break;
  }
  return std::monostate{};
}

int TSQLiteDB::FieldIndex(const std::string& Name) const {
  // Ignores case in ASCII letters. If two columns share a name, the first one wins.
  for (size_t i = 0; i < FColumns.size(); ++i)
    if (strcasecmp(FColumns[i].c_str(), Name.c_str()) == 0) return static_cast<int>(i);
  throw ESQLiteException(Format("%s: Field '%s' not found", ClassName(), Name.c_str()));
}

int TSQLiteDB::ParamIndex(const std::string& Name) const {
  // Parameter indexes start at 1, unlike field indexes. An unknown name gives 0, which the bind
  // call then refuses with an error.
  return sqlite3_bind_parameter_index(Stmt(), (":" + Name).c_str());
}

void TSQLiteDB::SetParamAsInt(int Index, int32_t Value) { Check(sqlite3_bind_int(Stmt(), Index, Value)); }
void TSQLiteDB::SetParamAsInt64(int Index, int64_t Value) { Check(sqlite3_bind_int64(Stmt(), Index, Value)); }
void TSQLiteDB::SetParamAsDouble(int Index, double Value) { Check(sqlite3_bind_double(Stmt(), Index, Value)); }
void TSQLiteDB::SetParamAsBool(int Index, bool Value) { Check(sqlite3_bind_int(Stmt(), Index, Value ? 1 : 0)); }
void TSQLiteDB::ParamSetNull(int Index) { Check(sqlite3_bind_null(Stmt(), Index)); }

void TSQLiteDB::SetParamAsString(int Index, const std::string& Value) {
  if (Value.empty() && FNullEmptyStrings) return ParamSetNull(Index);
  Check(sqlite3_bind_text64(Stmt(), Index, Value.data(), Value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void TSQLiteDB::SetParamAsDate(int Index, TDateTime Value) {
  if (Value == 0 && FNullZeroDateTime) return ParamSetNull(Index);
  // Dates are stored as text, so a comparison such as DAY = :DAY needs the same format on both
  // sides.
  SetParamAsString(Index, DateToISO(Value));
}

void TSQLiteDB::SetParamAsDateTime(int Index, TDateTime Value) {
  if (Value == 0 && FNullZeroDateTime) return ParamSetNull(Index);
  SetParamAsString(Index, DateTimeToText(Value));
}

void TSQLiteDB::SetParamAsBlob(int Index, const TBytes& Value) {
  if (Value.empty()) {
    if (FNullEmptyStrings) return ParamSetNull(Index);
    // An empty vector may have a null data pointer, which sqlite3_bind_blob64 would store as NULL
    // instead of an empty blob.
    return Check(sqlite3_bind_zeroblob(Stmt(), Index, 0));
  }
  Check(sqlite3_bind_blob64(Stmt(), Index, Value.data(), Value.size(), SQLITE_TRANSIENT));
}

void TSQLiteDB::SetParamAsValue(int Index, const TPropValue& Value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) ParamSetNull(Index);
        else if constexpr (std::is_same_v<T, int64_t>) SetParamAsInt64(Index, v);
        else if constexpr (std::is_same_v<T, uint64_t>) SetParamAsInt64(Index, static_cast<int64_t>(v));
        else if constexpr (std::is_same_v<T, double>) SetParamAsDouble(Index, v);
        else if constexpr (std::is_same_v<T, std::string>) SetParamAsString(Index, v);
        else SetParamAsBlob(Index, v);
      },
      Value);
}

void TSQLiteDB::Lock() {
  FCriticalSection.lock();
  // The count changes only while the mutex is held, hence after locking here and before unlocking
  // in Unlock.
  ++FLockCount;
}

void TSQLiteDB::Unlock() {
  --FLockCount;
  FCriticalSection.unlock();
}

void TSQLiteDB::CreateBackup(const std::string& FileName, bool Vacuum) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(FileName.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Takes ownership before the check, because a failed open can also return a handle that must be
  // closed.
  TConnectionPtr target(raw);
  Check(rc, target.get());
  // VACUUM rebuilds the indexes, and those that use the custom collations need them on this
  // connection.
  RegisterCollations(target.get());
  sqlite3_backup* backup = sqlite3_backup_init(target.get(), "main", FDBHandle, "main");
  // Check returns silently on SQLITE_OK, so a missing backup object without an error code is
  // turned into SQLITE_ERROR.
  if (!backup) Check(sqlite3_errcode(target.get()) == SQLITE_OK ? SQLITE_ERROR : sqlite3_errcode(target.get()), target.get());
  // The argument -1 copies all remaining pages in one call.
  const int step = sqlite3_backup_step(backup, -1);
  const int finish = sqlite3_backup_finish(backup);
  // Finish does not report a busy or locked step, so the step's own code is used unless it was
  // SQLITE_DONE.
  Check(step == SQLITE_DONE ? finish : step, target.get());
  if (Vacuum) QueryColumn(target.get(), "VACUUM");
}

void TSQLiteDB::CheckRestoreSource(sqlite3* Source, const std::string& FileName) {
  const std::vector<std::string> result = QueryColumn(Source, "PRAGMA integrity_check");
  // An intact database gives the single row ok; otherwise each row names a problem, and the first
  // goes into the message.
  if (result.empty() || result.front() != "ok")
    // The file's folder is the server's own business; the name is enough to tell the copies apart.
    Raise(SQLITE_CORRUPT, Format("backup %s fails the integrity check: %s", fs::path(FileName).filename().c_str(),
                                 result.empty() ? "no result" : result.front().c_str()));
}

namespace {

// Moves the database file and its write-ahead log; a missing log is fine.
void MoveDatabase(const std::string& from, const std::string& to) {
  std::error_code ec;
  // A leftover log at the target would belong to another database and must not be found beside the
  // moved file.
  fs::remove(to + "-wal", ec);
  fs::remove(to + "-shm", ec);
  fs::rename(from, to);
  // The log can hold committed pages that are not yet in the main file, so it has to move along.
  // The -shm file is only an index that SQLite rebuilds.
  if (fs::exists(from + "-wal")) fs::rename(from + "-wal", to + "-wal");
  fs::remove(from + "-shm", ec);
}

void RemoveDatabase(const std::string& name) noexcept {
  // Missing files and failed removals are ignored, which lets the error paths of RestoreBackup
  // call this without hiding the first error.
  std::error_code ec;
  fs::remove(name, ec);
  fs::remove(name + "-wal", ec);
  fs::remove(name + "-shm", ec);
}

}  // namespace

void TSQLiteDB::RestoreBackup(const std::string& FileName) {
  TSQLiteLock lock(*this);
  // Both names are in the folder of the database, so the later moves are renames within one
  // directory.
  const std::string staged = FFileName + ".restore";
  const std::string previous = FFileName + ".previous";

  // Copy and check the backup beside the database before the live file is touched.
  RemoveDatabase(staged);
  std::error_code ec;
  fs::copy_file(FileName, staged, fs::copy_options::overwrite_existing, ec);
  // The copy takes on the permissions of the live file, which it is going to replace.
  if (!ec) fs::permissions(staged, fs::status(FFileName).permissions(), ec);
  if (ec) {
    RemoveDatabase(staged);
    throw EInOutError(Format("Cannot copy %s to %s: %s", fs::path(FileName).filename().c_str(),
                             fs::path(staged).filename().c_str(), ec.message().c_str()));
  }
  try {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(staged.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    TConnectionPtr source(raw);
    Check(rc, source.get());
    // The integrity check compares index entries, so it needs the custom collations registered.
    RegisterCollations(source.get());
    RegisterFunctions(source.get());
    CheckRestoreSource(source.get(), FileName);
  } catch (...) {
    // The connection to the copy is already closed by unwinding when this runs.
    RemoveDatabase(staged);
    throw;
  }

  // A table and a statement from before the restore must go first, as sqlite3_close refuses to
  // close while statements are open.
  CloseTable();
  FreeQuery();
  // Unlike close_v2, this fails instead of postponing the close, so the error is raised before a
  // file is moved under a live connection.
  if (FDBHandle) Check(sqlite3_close(FDBHandle));
  FDBHandle = nullptr;
  FInTransaction = false;

  try {
    MoveDatabase(FFileName, previous);
  } catch (const fs::filesystem_error& e) {
    RemoveDatabase(staged);
    // The connection was closed above, so it is opened again before the error is reported.
    OpenConnection();
    CreateSchema();
    throw EInOutError(Format("Cannot restore %s: %s", fs::path(FileName).filename().c_str(), e.code().message().c_str()));
  }
  try {
    MoveDatabase(staged, FFileName);
    OpenConnection();
    CreateSchema();
  } catch (...) {
    // Put the previous database back; the restored copy is dropped.
    std::exception_ptr failure = std::current_exception();
    // The connection is closed before its files are removed and the previous ones return to their
    // place.
    CloseConnection();
    RemoveDatabase(FFileName);
    RemoveDatabase(staged);
    MoveDatabase(previous, FFileName);
    OpenConnection();
    CreateSchema();
    try {
      // Rethrown inside a new try block only to turn file system errors into EInOutError; other
      // exceptions pass through unchanged.
      std::rethrow_exception(failure);
    } catch (const fs::filesystem_error& e) {
      throw EInOutError(Format("Cannot restore %s: %s", fs::path(FileName).filename().c_str(),
                               e.code().message().c_str()));
    }
  }
  // Until the restored file has been opened and its schema set up, this is the copy to fall back
  // on.
  RemoveDatabase(previous);
}

TSQLiteTransaction::~TSQLiteTransaction() {
  if (FDone) return;
  try {
    // Runs when the scope ends without a successful Commit. A destructor must not throw, so errors
    // are swallowed.
    FDB.RollbackTrans();
  } catch (...) {
    // Nothing to roll back (SQLite ended the transaction itself); the error is already raised.
  }
}

void TSQLiteTransaction::Commit() {
  FDB.CommitTrans();
  // Set only after COMMIT succeeded; if it raises, the destructor still rolls back.
  FDone = true;
}

}  // namespace qs

#pragma once
// TSQLiteDB: the core's one gateway to SQLite.
//
// Owns one connection to one database file, at most one prepared statement with its column
// names, and one fetched result table. Every non-success result of SQLite raises
// ESQLiteException "<ClassName>: <result text>[: <SQLite's message>]".
//
// Stored value forms (the database file depends on them):
//   date           TEXT "yyyy-mm-dd"
//   date and time  TEXT "yyyy-mm-dd hh:nn:ss" (24-hour clock, literal colons)
//   Boolean        INTEGER 0 or 1
//   string         TEXT (UTF-8), byte array BLOB
// Dates in memory are TDateTime values in local time; nothing here converts time zones.
//
// Thread safety: one object is shared by all threads. Every sequence of calls that uses the
// prepared statement, the fetched table, LastInsertRowId, RowsAffected or a transaction must be
// bracketed by Lock ... Unlock (TSQLiteLock). The lock is re-entrant. It is the outermost lock
// of the core: database, then settings, then the rule list, then the other lists.
//
// Derived classes implement CreateSchema and call Open at the end of their constructor; Open
// opens the file, registers the collations and functions and runs CreateSchema.

#include <sqlite3.h>

#include <locale.h>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Common.Remoting.h"

namespace qs {

// Code is SQLite's result code (extended where SQLite gave one), 0 when the fault is not one of
// SQLite's own (a missing field, a backup from a newer program).
class ESQLiteException : public std::runtime_error {
 public:
  explicit ESQLiteException(const std::string& Message, int Code = 0, std::string Detail = {})
      : std::runtime_error(Message), FCode(Code), FDetail(std::move(Detail)) {}
  int Code() const noexcept { return FCode; }
  // SQLite's own message ("NOT NULL constraint failed: RULE.NAME"), empty when it gave none.
  const std::string& Detail() const noexcept { return FDetail; }
  int PrimaryCode() const noexcept { return FCode & 0xFF; }
  // The database could not be written for a reason of the storage, not of the statement: the
  // disk is full, the file or its folder is read-only, an input/output error, the file cannot be
  // opened. Such a write may succeed later unchanged.
  bool IsStorageFault() const noexcept;
  bool IsConstraint() const noexcept { return PrimaryCode() == SQLITE_CONSTRAINT; }

 private:
  int FCode;
  std::string FDetail;
};

// A file operation failed; the message carries the system's reason.
class EInOutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The fixed text of an SQLite result code: 1 -> "SQL error or missing database"; codes without a
// text of their own give "Unknown DB error (%d)".
std::string SQLiteResultText(int Code);

class TSQLiteDB {
 public:
  TSQLiteDB(const TSQLiteDB&) = delete;
  TSQLiteDB& operator=(const TSQLiteDB&) = delete;
  // Finalizes a statement that is still open and closes the connection; never throws.
  virtual ~TSQLiteDB();

  // The run-time class name that starts every error message.
  virtual const char* ClassName() const { return "TSQLiteDB"; }

  const std::string& FileName() const { return FFileName; }
  bool NeedLock() const { return FNeedLock; }
  bool InTransaction() const { return FInTransaction; }
  int64_t LastInsertRowId() const;
  int RowsAffected() const;

  int GetVersion();  // PRAGMA user_version
  void SetVersion(int Value);
  void SetBusyTimeout(int TimeOutMs);

  bool NullEmptyStrings() const { return FNullEmptyStrings; }
  void SetNullEmptyStrings(bool Value) { FNullEmptyStrings = Value; }
  bool NullZeroDateTime() const { return FNullZeroDateTime; }
  void SetNullZeroDateTime(bool Value) { FNullZeroDateTime = Value; }

  // Runs one or more statements that return nothing the caller reads.
  void ExecSQL(const std::string& SQL);
  void BeginTrans();
  void CommitTrans();
  void RollbackTrans();

  // Result tables: the whole result of SQL, row-major, the first row holding the column names.
  // The table lives until the next FetchTable, CloseTable or destruction.
  void FetchTable(const std::string& SQL);
  // Cell Index of the fetched table; a NULL cell gives "". Raises EArgumentOutOfRangeException
  // outside the table.
  std::string GetResultSet(int Index) const;
  int ResultRows() const { return FResultRows; }  // data rows, without the header
  int ResultCols() const { return FResultCols; }
  void CloseTable();

  // The prepared statement. Every OpenQuery is paired with a FreeQuery, and the statement is
  // freed before the lock is released (TSQLiteQuery does both).
  void OpenQuery(const std::string& SQL);
  // True while rows come; false once the statement is done (and on every later call until
  // Reset). A failing step raises.
  bool Next();
  // Steps once and resets: for INSERT, UPDATE and DELETE re-run with new parameters.
  void Exec();
  void Reset();
  // Finalizes the statement (none open is fine); never throws, a failing step has raised already.
  void FreeQuery() noexcept;
  bool QueryOpen() const { return FPrepStmt != nullptr; }
  const std::vector<std::string>& Columns() const { return FColumns; }

  // Column values of the current row; Index counts from 0.
  std::string GetFieldAsString(int Index) const;
  int32_t GetFieldAsInt(int Index) const;
  int64_t GetFieldAsInt64(int Index) const;
  double GetFieldAsDouble(int Index) const;
  bool GetFieldAsBool(int Index) const;
  bool GetFieldIsNull(int Index) const;
  // 0 for NULL and for any text that is not one of the two date forms.
  TDateTime GetFieldAsDateTime(int Index) const;
  TDateTime GetFieldAsDate(int Index) const;  // as GetFieldAsDateTime without the time of day
  TBytes GetFieldAsBlob(int Index) const;
  // The column's value in the representation of a property kind (NULL gives the kind's zero).
  TPropValue GetFieldAsValue(int Index, TPropKind Kind) const;

  // By column name: case-insensitive, first match. An unknown name raises ESQLiteException.
  int FieldIndex(const std::string& Name) const;
  std::string GetFieldByNameAsString(const std::string& Name) const { return GetFieldAsString(FieldIndex(Name)); }
  int32_t GetFieldByNameAsInt(const std::string& Name) const { return GetFieldAsInt(FieldIndex(Name)); }
  int64_t GetFieldByNameAsInt64(const std::string& Name) const { return GetFieldAsInt64(FieldIndex(Name)); }
  double GetFieldByNameAsDouble(const std::string& Name) const { return GetFieldAsDouble(FieldIndex(Name)); }
  bool GetFieldByNameAsBool(const std::string& Name) const { return GetFieldAsBool(FieldIndex(Name)); }
  bool GetFieldByNameIsNull(const std::string& Name) const { return GetFieldIsNull(FieldIndex(Name)); }
  TDateTime GetFieldByNameAsDateTime(const std::string& Name) const { return GetFieldAsDateTime(FieldIndex(Name)); }
  TDateTime GetFieldByNameAsDate(const std::string& Name) const { return GetFieldAsDate(FieldIndex(Name)); }
  TBytes GetFieldByNameAsBlob(const std::string& Name) const { return GetFieldAsBlob(FieldIndex(Name)); }
  TPropValue GetFieldByNameAsValue(const std::string& Name, TPropKind Kind) const { return GetFieldAsValue(FieldIndex(Name), Kind); }

  // Parameters by position; Index counts from 1 as SQLite does.
  void SetParamAsInt(int Index, int32_t Value);
  void SetParamAsInt64(int Index, int64_t Value);
  void SetParamAsDouble(int Index, double Value);
  void SetParamAsBool(int Index, bool Value);
  void SetParamAsString(int Index, const std::string& Value);  // "" is NULL with NullEmptyStrings
  void SetParamAsDate(int Index, TDateTime Value);             // 0 is NULL with NullZeroDateTime
  void SetParamAsDateTime(int Index, TDateTime Value);
  void SetParamAsBlob(int Index, const TBytes& Value);          // empty is NULL with NullEmptyStrings
  void ParamSetNull(int Index);
  // A property value: monostate binds NULL, UInt64 is stored with the same 64 bits.
  void SetParamAsValue(int Index, const TPropValue& Value);

  // Parameters by name: the SQL text writes ":NAME"; an unknown name raises SQLite's range error.
  int ParamIndex(const std::string& Name) const;
  void SetParamByNameAsInt(const std::string& Name, int32_t Value) { SetParamAsInt(ParamIndex(Name), Value); }
  void SetParamByNameAsInt64(const std::string& Name, int64_t Value) { SetParamAsInt64(ParamIndex(Name), Value); }
  void SetParamByNameAsDouble(const std::string& Name, double Value) { SetParamAsDouble(ParamIndex(Name), Value); }
  void SetParamByNameAsBool(const std::string& Name, bool Value) { SetParamAsBool(ParamIndex(Name), Value); }
  void SetParamByNameAsString(const std::string& Name, const std::string& Value) { SetParamAsString(ParamIndex(Name), Value); }
  void SetParamByNameAsDate(const std::string& Name, TDateTime Value) { SetParamAsDate(ParamIndex(Name), Value); }
  void SetParamByNameAsDateTime(const std::string& Name, TDateTime Value) { SetParamAsDateTime(ParamIndex(Name), Value); }
  void SetParamByNameAsBlob(const std::string& Name, const TBytes& Value) { SetParamAsBlob(ParamIndex(Name), Value); }
  void ParamByNameSetNull(const std::string& Name) { ParamSetNull(ParamIndex(Name)); }
  void SetParamByNameAsValue(const std::string& Name, const TPropValue& Value) { SetParamAsValue(ParamIndex(Name), Value); }

  // The connection lock (re-entrant). Lock/Unlock pairs; lock/unlock make the object usable
  // with the standard guards.
  void Lock();
  void Unlock();
  void lock() { Lock(); }
  void unlock() { Unlock(); }
  int LockCount() const { return FLockCount; }

  // Copies the whole database into FileName (created or overwritten) with SQLite's online
  // backup, then runs VACUUM on the copy when Vacuum is true. Callers hold the lock.
  void CreateBackup(const std::string& FileName, bool Vacuum);
  // Replaces the database with the backup in FileName and runs CreateSchema on it, so that an
  // older backup is brought to the current schema. The backup is copied and checked
  // (CheckRestoreSource) before the live file is touched, and the previous file is kept until
  // the restored one has opened; if it does not open, the previous file is put back and
  // reopened and the error is raised. A file that cannot be copied raises EInOutError.
  void RestoreBackup(const std::string& FileName);

  void Vacuum() { ExecSQL("VACUUM"); }
  // Folds the write-ahead log into the file and truncates it (the core turns automatic
  // checkpoints off, so periodic maintenance calls this).
  void Checkpoint() { ExecSQL("PRAGMA wal_checkpoint(TRUNCATE)"); }

 protected:
  // ReadOnly opens the file without write access (and never creates it).
  TSQLiteDB(std::string FileName, bool NeedLock, bool ReadOnly = false);

  // Opens FFileName, registers the collations and functions, then runs CreateSchema.
  void Open();
  // Creates and upgrades the schema; runs on every open and after every restore.
  virtual void CreateSchema() = 0;
  // Raises ESQLiteException when Source (an open copy of a backup) must not replace the
  // database. The default runs SQLite's integrity check.
  virtual void CheckRestoreSource(sqlite3* Source, const std::string& FileName);

  // Raises ESQLiteException for Code unless it is OK, ROW or DONE; the message comes from
  // Handle (the own connection when null).
  void Check(int Code, sqlite3* Handle = nullptr) const;
  [[noreturn]] void Raise(int Code, const std::string& Message) const;
  sqlite3* Handle() const { return FDBHandle; }
  // The first column of every row of SQL run on Handle; NULL gives "".
  std::vector<std::string> QueryColumn(sqlite3* Handle, const std::string& SQL) const;

 private:
  void OpenConnection();
  void CloseConnection() noexcept;
  void RegisterCollations(sqlite3* Handle);
  void RegisterFunctions(sqlite3* Handle);
  sqlite3_stmt* Stmt() const;  // the open statement; raises when there is none

  char** FResultSet = nullptr;  // guarded by the lock (as everything below but the mutex)
  int FResultRows = 0;
  int FResultCols = 0;
  sqlite3_stmt* FPrepStmt = nullptr;
  bool FStmtDone = false;  // the statement reported DONE and was not reset since
  std::vector<std::string> FColumns;
  sqlite3* FDBHandle = nullptr;
  int32_t FLockCount = 0;
  std::recursive_mutex FCriticalSection;
  bool FNeedLock;
  bool FReadOnly;
  bool FInTransaction = false;
  std::string FFileName;
  bool FNullEmptyStrings = false;
  bool FNullZeroDateTime = false;
  locale_t FLocale = nullptr;  // the user's default locale, for the collations and functions
};

// Stores empty strings as empty strings (not NULL) for a scope: for NOT NULL text columns, whose
// empty value would otherwise fail its insert. REQUIRES: the database lock.
class TSQLiteKeepEmptyStrings {
 public:
  explicit TSQLiteKeepEmptyStrings(TSQLiteDB& DB) : FDB(DB), FPrevious(DB.NullEmptyStrings()) {
    FDB.SetNullEmptyStrings(false);
  }
  ~TSQLiteKeepEmptyStrings() { FDB.SetNullEmptyStrings(FPrevious); }
  TSQLiteKeepEmptyStrings(const TSQLiteKeepEmptyStrings&) = delete;
  TSQLiteKeepEmptyStrings& operator=(const TSQLiteKeepEmptyStrings&) = delete;

 private:
  TSQLiteDB& FDB;
  bool FPrevious;
};

// Holds the database lock for a scope.
class TSQLiteLock {
 public:
  explicit TSQLiteLock(TSQLiteDB& DB) : FDB(DB) { FDB.Lock(); }
  ~TSQLiteLock() { FDB.Unlock(); }
  TSQLiteLock(const TSQLiteLock&) = delete;
  TSQLiteLock& operator=(const TSQLiteLock&) = delete;

 private:
  TSQLiteDB& FDB;
};

// Takes the lock, opens a statement, and frees the statement and unlocks at the end of the
// scope, however the scope ends.
class TSQLiteQuery {
 public:
  TSQLiteQuery(TSQLiteDB& DB, const std::string& SQL) : FLock(DB), FDB(DB) { FDB.OpenQuery(SQL); }
  ~TSQLiteQuery() { FDB.FreeQuery(); }
  TSQLiteQuery(const TSQLiteQuery&) = delete;
  TSQLiteQuery& operator=(const TSQLiteQuery&) = delete;
  TSQLiteDB* operator->() const { return &FDB; }

 private:
  TSQLiteLock FLock;
  TSQLiteDB& FDB;
};

// Rolls back a transaction begun by the constructor unless Commit was called.
class TSQLiteTransaction {
 public:
  explicit TSQLiteTransaction(TSQLiteDB& DB) : FLock(DB), FDB(DB) { FDB.BeginTrans(); }
  ~TSQLiteTransaction();
  void Commit();
  TSQLiteTransaction(const TSQLiteTransaction&) = delete;
  TSQLiteTransaction& operator=(const TSQLiteTransaction&) = delete;

 private:
  TSQLiteLock FLock;
  TSQLiteDB& FDB;
  bool FDone = false;
};

}  // namespace qs

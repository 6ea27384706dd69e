#pragma once
// TCoreDB: the core's database, Quelstream.DB in the data folder, at schema version 7.
//
// Every open applies the connection options, creates what is missing and upgrades an older
// file one version at a time, each step in a transaction of its own, so that a step cut off
// leaves the file at the version it had. A file newer than version 7, a read-only file or one
// that is not a database aborts the open with an ESQLiteException naming the file.
//
// The data folder is created with its parents when missing (the folder itself 0700, the file
// 0600: both hold passwords). Empty strings are stored as NULL.
//
// Thread safety: as TSQLiteDB; one instance is shared by the core's threads.

#include <string>

#include "core/store/SQLiteDB.h"

namespace qs {

// /var/lib/Ostravel/Quelstream; DataDir= in [Parameters] or --data-dir replaces it.
std::string DefaultDataDir();
// DataDir/Quelstream.DB
std::string CoreDBFileName(const std::string& DataDir);

class TCoreDB : public TSQLiteDB {
 public:
  static constexpr int kSchemaVersion = 7;
  static constexpr int kBusyTimeoutMs = 10000;

  explicit TCoreDB(const std::string& DataDir = DefaultDataDir());

  const char* ClassName() const override { return "TCoreDB"; }

 protected:
  void CreateSchema() override;
  // Also requires user_version at most 7 and the tables a Quelstream database of that version has.
  void CheckRestoreSource(sqlite3* Source, const std::string& FileName) override;

 private:
  void ApplyConnectionOptions();
  void CreateTables();
  void Migrate();
  // Runs Statements and sets the version to From + 1, all in one transaction, if the file is at
  // version From.
  void MigrateStep(int From, const std::vector<std::string>& Statements);
};

// A read-only connection of its own to the core's database (an existing file, never created or
// migrated): for statements written by administrators, such as the SQL blocks of mail
// templates, which may read but must change nothing. Attaching other database files is refused.
// It never takes the core database's lock, so a holder of that lock may use it; in WAL mode it
// reads the last committed state.
//
// Thread safety: as TSQLiteDB, with a lock of its own.
class TCoreReadOnlyDB : public TSQLiteDB {
 public:
  // Raises ESQLiteException naming the file when it cannot be opened.
  explicit TCoreReadOnlyDB(const std::string& FileName);

  const char* ClassName() const override { return "TCoreDB"; }

 protected:
  void CreateSchema() override;
};

}  // namespace qs

/*
 * Prepares the service's database: its folder and file, its tables, triggers and indexes, and the
 * steps that bring an older schema up to date. CreateSchema sets the connection options, refuses a
 * schema newer than it knows, then runs CreateTables and Migrate in that order. CreateTables
 * describes the layout of version 0, so a new file passes through the same migration steps as an
 * old one. The small helpers at the top compose column texts, and RuleColumns serves both the
 * first RULE table and its later rebuild. CheckRestoreSource holds a backup against the same
 * version limit and table names.
 */
#include "core/store/Core.DB.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/Common.Exceptions.h"

namespace qs {

namespace {

namespace fs = std::filesystem;

using TLines = std::vector<std::string>;

// The separator stands between lines only; an empty list gives an empty text.
std::string Join(const TLines& lines, const char* separator) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += separator;
    out += lines[i];
  }
  return out;
}

// "CREATE TABLE [IF NOT EXISTS] NAME (\n  col,\n  col\n)"
std::string CreateTable(const std::string& name, const TLines& columns, bool ifNotExists = true) {
  // Migration steps pass false for ifNotExists: a table that is unexpectedly there then raises an
  // error instead of being taken for the new one.
  return std::string("CREATE TABLE ") + (ifNotExists ? "IF NOT EXISTS " : "") + name + " (\n  " +
         Join(columns, ",\n  ") + "\n)";
}

void Append(TLines& to, const TLines& from) { to.insert(to.end(), from.begin(), from.end()); }

// Column patterns.
TLines Identity() { return {"ID INTEGER PRIMARY KEY NOT NULL", "NAME TEXT NOT NULL"}; }

std::string Flag(const std::string& x) {
  // SQLite does not enforce the declared type BOOLEAN; the CHECK is what keeps the values to 0 and
  // 1.
  return x + " BOOLEAN NOT NULL CHECK (" + x + " IN (0, 1)) DEFAULT 0";
}

// Address kinds 0 and 1 carry no value, all others do.
TLines Address(const std::string& x) {
  // The CHECK ties the two columns together: type 0 with a value is refused, and so is type 2 with
  // NULL.
  return {x + "_TYPE INTEGER NOT NULL",
          x + "_VALUE TEXT CHECK ((" + x + "_VALUE IS NULL AND " + x + "_TYPE IN (0, 1)) OR (" + x +
              "_VALUE IS NOT NULL AND " + x + "_TYPE NOT IN (0, 1)))"};
}

TLines Penalty(const std::string& x, int limit) {
  // Penalty("TIME", 100) gives TIME_PENALTY_ENABLED, TIME_PENALTY_THRESHOLD and
  // TIME_PENALTY_REDUCTION, the last one limited to 0 to 100.
  return {Flag(x + "_PENALTY_ENABLED"), x + "_PENALTY_THRESHOLD INTEGER NOT NULL",
          Format("%s_PENALTY_REDUCTION INTEGER NOT NULL CHECK (%s_PENALTY_REDUCTION BETWEEN 0 AND %d)",
                 x.c_str(), x.c_str(), limit)};
}

TLines Match(const std::string& x, int width) {
  // Width 12 declares CHAR(12), width 0 an INTEGER. SQLite does not enforce the length, so the
  // writer has to keep to it.
  const std::string type = width > 0 ? Format("CHAR(%d)", width) : "INTEGER";
  return {x + "_TYPE INTEGER NOT NULL",
          x + "_VALUE " + type + " CHECK ((" + x + "_VALUE IS NULL AND " + x + "_TYPE = 0) OR (" + x +
              "_VALUE IS NOT NULL AND " + x + "_TYPE <> 0))"};
}

std::string PortColumn(const std::string& x) {
  // The CHECK names a second column, so the caller must define that too: MAPPING_PORT needs
  // MAPPING_PORT_TYPE.
  return x + " TEXT CHECK ((" + x + " IS NULL AND " + x + "_TYPE = 0) OR (" + x + " IS NOT NULL AND " + x +
         "_TYPE <> 0))";
}

// RULE as first created (up to FLAGS), and with Full the layout of version 7: the validity and
// throttle columns added, penalty and throttle reductions up to 200.
TLines RuleColumns(bool full) {
  const int limit = full ? 200 : 100;
  TLines c = Identity();
  // The order of the columns matters, because the step from version 4 copies rows by position. The
  // CHECKs apply to foreign key actions as well: setting QUOTA_ID to NULL in a rule with RATE_TYPE
  // 1 breaks its CHECK, so deleting a quota that such a rule uses fails. Schedules and mappings in
  // use behave the same way.
  Append(c, {"POS INTEGER NOT NULL", Flag("ENABLED"), Flag("COMBINED"), "DIRECTION INTEGER NOT NULL",
             "PROTOCOL INTEGER NOT NULL",
             "RATE_TYPE INTEGER NOT NULL CHECK ((RATE_TYPE = 0 AND QUOTA_ID IS NULL) OR (RATE_TYPE = 1 AND QUOTA_ID IS NOT NULL))",
             "RATE_IN INTEGER NOT NULL", "RATE_OUT INTEGER NOT NULL",
             "QUOTA_ID INTEGER REFERENCES QUOTA(ID) ON DELETE SET NULL", Flag("SCHEDULED"),
             "SCHEDULE_ID INTEGER REFERENCES SCHEDULE(ID) ON DELETE SET NULL CHECK ((SCHEDULED = 0 AND SCHEDULE_ID IS NULL) OR (SCHEDULED = 1 AND SCHEDULE_ID IS NOT NULL))",
             Flag("MAPPED"),
             "MAPPING_ID INTEGER REFERENCES MAPPING(ID) ON DELETE SET NULL CHECK ((MAPPED = 0 AND MAPPING_ID IS NULL) OR (MAPPED = 1 AND MAPPING_ID IS NOT NULL))",
             "MAPPING_PORT_TYPE INTEGER NOT NULL", PortColumn("MAPPING_PORT"), "ADAPTER_ID INTEGER NOT NULL"});
  Append(c, Address("SRC_ADDR"));
  Append(c, Address("DST_ADDR"));
  Append(c, {"SRC_PORT_TYPE INTEGER NOT NULL", "DST_PORT_TYPE INTEGER NOT NULL", PortColumn("SRC_PORT"),
             PortColumn("DST_PORT"), "TRACKING INTEGER NOT NULL"});
  Append(c, Penalty("TIME", limit));
  Append(c, Penalty("SIZE", limit));
  Append(c, Penalty("CONN", limit));
  c.push_back(Flag("FLOOD_PENALTY_ENABLED"));
  Append(c, Match("MATCH_HWADDR", 12));
  Append(c, Match("MATCH_IPHEAD", 0));
  Append(c, {"DPI_MASK INTEGER NOT NULL DEFAULT 0", "USER_PASSWORD TEXT", "USER_EMAIL TEXT",
             "FLAGS INTEGER NOT NULL DEFAULT 0"});
  // These come last because ALTER TABLE ADD COLUMN puts new columns at the end of a table.
  if (full)
    Append(c, {"VALIDITY_TYPE INTEGER NOT NULL DEFAULT 0",
               "VALIDITY_DATE DATE CHECK ((VALIDITY_TYPE = 0 AND VALIDITY_DATE IS NULL) OR (VALIDITY_TYPE <> 0 AND VALIDITY_DATE IS NOT NULL))",
               "THROTTLE_MASK INTEGER NOT NULL DEFAULT 0",
               "THROTTLE_REDUCTION INTEGER NOT NULL DEFAULT 50 CHECK (THROTTLE_REDUCTION BETWEEN 0 AND 200)",
               "THROTTLE_DURATION INTEGER NOT NULL DEFAULT 60"});
  return c;
}

TLines QuotaColumns() {
  // Stays at the layout of version 0. MINUTES, WEEK_BEGINS and MONTH_BEGINS are added by the steps
  // from versions 5 and 6; listed here as well, they would make those steps fail on a new database
  // with a duplicate column.
  TLines c = Identity();
  Append(c, {"INITIAL_RATE_IN INTEGER NOT NULL", "INITIAL_RATE_OUT INTEGER NOT NULL",
             "REDUCED_RATE_IN INTEGER NOT NULL", "REDUCED_RATE_OUT INTEGER NOT NULL",
             "THRESHOLD_IN INTEGER NOT NULL", "THRESHOLD_OUT INTEGER NOT NULL", Flag("SMOOTH_DROP"),
             "PERIOD INTEGER NOT NULL", "HOURS INTEGER NOT NULL DEFAULT 1", "COUNT_METHOD INTEGER NOT NULL"});
  return c;
}

TLines ScheduleColumns() {
  TLines c = Identity();
  for (const char* day : {"MON", "TUE", "WED", "THU", "FRI", "SAT", "SUN"})
    c.push_back(std::string(day) + " CHAR(24) NOT NULL");
  return c;
}

TLines WithIdentity(const TLines& more) {
  TLines c = Identity();
  Append(c, more);
  return c;
}

// Deleting a stream deletes its usage rows, and deleting a rule deletes its streams and through
// them their usage. This works only while foreign_keys is on for the connection.
const std::string kStreamRef = "REFERENCES STREAM(ID) ON UPDATE CASCADE ON DELETE CASCADE";
const std::string kRuleRef = "REFERENCES RULE(ID) ON UPDATE CASCADE ON DELETE CASCADE";

std::string CreateQuotaBoost() {
  // CURRENT_TIMESTAMP is UTC, so the default converts it to local time. It has whole seconds, and
  // the unique index made with this table refuses two boosts of the same rule and quota in the
  // same second.
  return CreateTable("QUOTA_BOOST",
                     {"RULE_ID INTEGER NOT NULL " + kRuleRef,
                      "QUOTA_ID INTEGER NOT NULL REFERENCES QUOTA(ID) ON UPDATE CASCADE ON DELETE CASCADE",
                      "THRESHOLD_IN INTEGER NOT NULL", "THRESHOLD_OUT INTEGER NOT NULL",
                      "EFFECTIVE DATETIME NOT NULL DEFAULT (datetime(CURRENT_TIMESTAMP, 'localtime'))",
                      "COMMENT TEXT"},
                     false);
}

// The day row of the stream and day of NEW.
const std::string kDayRowOfNew = "STREAM_ID = NEW.STREAM_ID AND DAY = NEW.DAY";

// The exists argument chooses whether the trigger fires when the day row is there or when it is
// missing. The action is a single statement without its semicolon, which is added here.
std::string CreateTrigger(const std::string& name, const std::string& when, bool exists,
                          const std::string& action) {
  return Join({"CREATE TRIGGER IF NOT EXISTS " + name + " " + when + " ON HOUR_USAGE",
               "FOR EACH ROW WHEN " + std::string(exists ? "" : "NOT ") +
                   "EXISTS (SELECT 1 FROM DAY_USAGE WHERE " + kDayRowOfNew + ")",
               "BEGIN", "  " + action + ";", "END"},
              "\n");
}

// Every statement has IF NOT EXISTS, so the whole list can run again on a database in use. For the
// same reason a changed text here does not reach a table, trigger or index that already exists;
// such a change needs a migration step.
TLines SchemaStatements() {
  TLines s;
  s.push_back(CreateTable("EVENT", {"ID INTEGER PRIMARY KEY NOT NULL", "MESSAGE_TEXT TEXT NOT NULL",
                                    "MESSAGE_TIME TIMESTAMP NOT NULL DEFAULT (datetime(CURRENT_TIMESTAMP, 'localtime'))",
                                    "MESSAGE_TYPE INTEGER NOT NULL"}));
  s.push_back(CreateTable("QUOTA", QuotaColumns()));
  s.push_back(CreateTable("SCHEDULE", ScheduleColumns()));
  s.push_back(CreateTable("MAPPING", WithIdentity({"MAPPING_TYPE INTEGER NOT NULL", "LOCAL_PORT INTEGER",
                                                   "REDIRECT_URL TEXT"})));
  s.push_back(CreateTable("NOTIFICATION", WithIdentity({"NOTIFICATION_TYPE INTEGER NOT NULL",
                                                        "SUBJECT TEXT NOT NULL", "BODY_TEXT TEXT NOT NULL"})));
  s.push_back(CreateTable("RULE", RuleColumns(false)));
  s.push_back(CreateTable("RULE_NOTIFICATION",
                          {"RULE_ID INTEGER NOT NULL " + kRuleRef,
                           "NOTIFICATION_ID INTEGER NOT NULL REFERENCES NOTIFICATION(ID) ON UPDATE CASCADE ON DELETE CASCADE",
                           "PRIMARY KEY(NOTIFICATION_ID, RULE_ID)"}));
  s.push_back(CreateTable("STREAM", {"ID INTEGER PRIMARY KEY NOT NULL", "RULE_ID INTEGER NOT NULL " + kRuleRef,
                                     "ADDR_TYPE INTEGER NOT NULL", "ADDR_VALUE TEXT NOT NULL"}));
  s.push_back(CreateTable("ADDR_GROUP", {"ID INTEGER PRIMARY KEY", "NAME TEXT NOT NULL"}));
  TLines entry = Address("ADDR");
  Append(entry, {Flag("INVERTED"), "COMMENT TEXT",
                 "GROUP_ID INTEGER NOT NULL REFERENCES ADDR_GROUP(ID) ON UPDATE CASCADE ON DELETE CASCADE"});
  s.push_back(CreateTable("ADDR_GROUP_ENTRY", entry));
  s.push_back(CreateTable("CONFIG", {"PARAM_NAME TEXT NOT NULL PRIMARY KEY", "PARAM_VALUE VARIANT"}));
  s.push_back(CreateTable("BRIDGE", WithIdentity({"SRC_ADAPTER_ID INTEGER NOT NULL", "DST_ADAPTER_ID INTEGER NOT NULL"})));
  s.push_back(CreateTable("HOUR_USAGE", {"STREAM_ID INTEGER NOT NULL " + kStreamRef, "DAY DATE NOT NULL",
                                         "HOUR INTEGER NOT NULL CHECK (HOUR BETWEEN 0 AND 23)",
                                         "RECV_BYTES BIGINT NOT NULL", "SEND_BYTES BIGINT NOT NULL"}));
  s.push_back(CreateTable("DAY_USAGE", {"STREAM_ID INTEGER NOT NULL " + kStreamRef, "DAY DATE NOT NULL",
                                        "RECV_BYTES BIGINT NOT NULL", "SEND_BYTES BIGINT NOT NULL"}));

  // DAY_USAGE follows the sum of HOUR_USAGE per stream and day. Of each pair exactly one fires:
  // the BEFORE trigger sees the day row only if it existed already, the AFTER trigger inserts it
  // only if it still does not exist.
  s.push_back(CreateTrigger("TR_INSERT_HOUR_EXISTS", "BEFORE INSERT", true,
                            "UPDATE DAY_USAGE SET RECV_BYTES = RECV_BYTES + NEW.RECV_BYTES, "
                            "SEND_BYTES = SEND_BYTES + NEW.SEND_BYTES WHERE " + kDayRowOfNew));
  // Example: the first hour of a day, with 100 bytes received, finds no day row, so this trigger
  // inserts one with 100. The next hour, with 50, lets the BEFORE trigger raise it to 150, and
  // this one then finds the row and does not fire.
  s.push_back(CreateTrigger("TR_INSERT_HOUR_NOTEXISTS", "AFTER INSERT", false,
                            "INSERT INTO DAY_USAGE (STREAM_ID, DAY, RECV_BYTES, SEND_BYTES) "
                            "VALUES (NEW.STREAM_ID, NEW.DAY, NEW.RECV_BYTES, NEW.SEND_BYTES)"));
  // Adds the difference alone: an hour going from 100 to 130 raises its day by 30. Deletes have no
  // trigger, so day sums outlast hour rows that are removed.
  s.push_back(CreateTrigger("TR_UPDATE_HOUR_EXISTS", "BEFORE UPDATE", true,
                            "UPDATE DAY_USAGE SET RECV_BYTES = RECV_BYTES + NEW.RECV_BYTES - OLD.RECV_BYTES, "
                            "SEND_BYTES = SEND_BYTES + NEW.SEND_BYTES - OLD.SEND_BYTES WHERE " + kDayRowOfNew));
  s.push_back(CreateTrigger("TR_UPDATE_HOUR_NOTEXISTS", "AFTER UPDATE", false,
                            "INSERT INTO DAY_USAGE (STREAM_ID, DAY, RECV_BYTES, SEND_BYTES) "
                            "VALUES (NEW.STREAM_ID, NEW.DAY, NEW.RECV_BYTES - OLD.RECV_BYTES, NEW.SEND_BYTES - OLD.SEND_BYTES)"));

  s.push_back("CREATE INDEX IF NOT EXISTS IDX_ADDR_GROUP_ENTRY ON ADDR_GROUP_ENTRY(GROUP_ID)");
  s.push_back("CREATE UNIQUE INDEX IF NOT EXISTS IDX_STREAM_RULE_ID_ADDR ON STREAM(RULE_ID, ADDR_TYPE, ADDR_VALUE)");
  // Allows one row per stream, day and hour; further bytes of that hour have to be added to the
  // existing row.
  s.push_back("CREATE UNIQUE INDEX IF NOT EXISTS IDX_HOUR_USAGE_UNIQUE ON HOUR_USAGE(STREAM_ID, DAY, HOUR)");
  // Serves look-ups by day across all streams, for which the unique index, led by STREAM_ID, is of
  // little use.
  s.push_back("CREATE INDEX IF NOT EXISTS IDX_HOUR_USAGE_DAY_HOUR ON HOUR_USAGE(DAY, HOUR)");
  // Keeps one row per stream and day, so the triggers' UPDATE changes a single row.
  s.push_back("CREATE UNIQUE INDEX IF NOT EXISTS IDX_DAY_USAGE_STREAM_ID ON DAY_USAGE(STREAM_ID, DAY)");
  s.push_back("CREATE INDEX IF NOT EXISTS IDX_DAY_USAGE_DAY ON DAY_USAGE(DAY)");
  return s;
}

// Creates the folder (with its parents) when missing, the folder itself readable by its owner
// only, and an empty database file with mode 0600 (SQLite gives its log files the file's mode).
void PrepareDataDir(const std::string& dir, const std::string& file, const TCoreDB& db) {
  std::error_code ec;
  const fs::path path(dir);
  if (!fs::is_directory(path, ec)) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    // Permissions are set on a folder created here, while an existing one keeps its own. Parents
    // created above get the default permissions.
    if (!ec && fs::create_directory(path, ec) && !ec)
      fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec)
      throw ESQLiteException(Format("%s: %s: cannot create the folder %s: %s", db.ClassName(),
                                    SQLiteResultText(SQLITE_CANTOPEN).c_str(), dir.c_str(), ec.message().c_str()));
  }
  // O_EXCL makes the call fail when the file exists, which leaves its content and mode as they
  // are. Other failures are passed over here and left to the opening of the database.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

// The tables SchemaStatements creates, so a backup of any schema version has to contain them.
// Tables added by migration steps are required in CheckRestoreSource, according to the backup's
// version.
const char* const kBaseTables[] = {"EVENT",     "QUOTA",      "SCHEDULE",         "MAPPING", "NOTIFICATION",
                                   "RULE",      "RULE_NOTIFICATION", "STREAM", "ADDR_GROUP", "ADDR_GROUP_ENTRY",
                                   "CONFIG",    "BRIDGE",     "HOUR_USAGE",       "DAY_USAGE"};

// Undoes "PRAGMA foreign_keys = OFF" however the rebuild ends.
class TForeignKeysOff {
 public:
  explicit TForeignKeysOff(TSQLiteDB& db) : FDB(db) { FDB.ExecSQL("PRAGMA foreign_keys = OFF"); }
  ~TForeignKeysOff() {
    try {
      FDB.ExecSQL("PRAGMA foreign_keys = ON");
    } catch (...) {
      // The step's own error is the one to report.
    }
  }
  TForeignKeysOff(const TForeignKeysOff&) = delete;
  TForeignKeysOff& operator=(const TForeignKeysOff&) = delete;

 private:
  TSQLiteDB& FDB;
};

}  // namespace

std::string DefaultDataDir() { return (fs::path("/var/lib") / "Ostravel" / "Quelstream").string(); }

std::string CoreDBFileName(const std::string& DataDir) { return (fs::path(DataDir) / "Quelstream.DB").string(); }

TCoreDB::TCoreDB(const std::string& DataDir) : TSQLiteDB(CoreDBFileName(DataDir), true) {
  SetNullEmptyStrings(true);
  // Must come before Open, so that SQLite finds a file with mode 0600 instead of creating one with
  // its own default mode.
  PrepareDataDir(DataDir, FileName(), *this);
  Open();
}

TCoreReadOnlyDB::TCoreReadOnlyDB(const std::string& FileName) : TSQLiteDB(FileName, true, true) { Open(); }

// Creates no tables and runs no migration; it only narrows what this connection can do.
void TCoreReadOnlyDB::CreateSchema() {
  SetBusyTimeout(TCoreDB::kBusyTimeoutMs);
  ExecSQL("PRAGMA query_only = ON");
  // ATTACH could open any other database file the service can read.
  sqlite3_limit(Handle(), SQLITE_LIMIT_ATTACHED, 0);
}

void TCoreDB::CreateSchema() {
  TSQLiteLock lock(*this);
  // Stops here because the journal mode, the tables and the migration steps all need to write.
  if (sqlite3_db_readonly(Handle(), "main") == 1) Raise(SQLITE_READONLY, "");
  ApplyConnectionOptions();
  const int version = GetVersion();
  // Tested ahead of CreateTables and Migrate, so neither touches the tables of a newer schema.
  if (version > kSchemaVersion)
    throw ESQLiteException(Format("%s: The database schema version %d is newer than this program knows (%d)",
                                  ClassName(), version, kSchemaVersion));
  // Has to precede Migrate, whose first step alters the table RULE.
  CreateTables();
  Migrate();
}

void TCoreDB::ApplyConnectionOptions() {
  // Set first, so that the statements below already wait for a lock another connection holds.
  SetBusyTimeout(kBusyTimeoutMs);
  ExecSQL("PRAGMA temp_store = 2");
  // SQLite keeps this setting per connection and not in the file, so it is needed at each opening.
  // Without it the REFERENCES clauses have no effect.
  ExecSQL("PRAGMA foreign_keys = ON");
  ExecSQL("PRAGMA journal_mode = WAL");
  // With the write-ahead log, NORMAL may lose the latest commits in a power failure but does not
  // corrupt the database.
  ExecSQL("PRAGMA synchronous = NORMAL");
  ExecSQL("PRAGMA wal_checkpoint(FULL)");
  // Turns automatic checkpoints off. From here on the log grows until a checkpoint is run
  // explicitly; the one above has moved what an earlier run left in it.
  ExecSQL("PRAGMA wal_autocheckpoint = 0");
}

void TCoreDB::CreateTables() {
  // No transaction is opened here: after a failure the objects already created remain, and the
  // next run passes over them.
  for (const std::string& statement : SchemaStatements()) ExecSQL(statement);
}

void TCoreDB::MigrateStep(int From, const std::vector<std::string>& Statements) {
  // Steps that do not fit the current version are skipped, so Migrate can list them all: a
  // database at version 3 passes over the first three, runs the other four and ends at 7.
  if (GetVersion() != From) return;
  TSQLiteTransaction transaction(*this);
  for (const std::string& statement : Statements) ExecSQL(statement);
  // Part of the same transaction as the statements, so the version number and the layout change
  // together or not at all.
  SetVersion(From + 1);
  transaction.Commit();
}

void TCoreDB::Migrate() {
  // SQLite adds a NOT NULL column only with a default that is not NULL, which the existing rows
  // then take. A new step goes at the end of this method and needs kSchemaVersion raised with it;
  // otherwise CreateSchema refuses the migrated database at its next opening.
  MigrateStep(0, {"ALTER TABLE RULE ADD COLUMN VALIDITY_TYPE INTEGER NOT NULL DEFAULT 0",
                  "ALTER TABLE RULE ADD COLUMN VALIDITY_DATE DATE CHECK ((VALIDITY_TYPE = 0 AND VALIDITY_DATE IS NULL) "
                  "OR (VALIDITY_TYPE <> 0 AND VALIDITY_DATE IS NOT NULL))"});
  // The limit of 100 is right for this version; the rebuild from version 4 widens it to 200.
  MigrateStep(1, {"ALTER TABLE RULE ADD COLUMN THROTTLE_MASK INTEGER NOT NULL DEFAULT 0",
                  "ALTER TABLE RULE ADD COLUMN THROTTLE_REDUCTION INTEGER NOT NULL DEFAULT 50 CHECK "
                  "(THROTTLE_REDUCTION BETWEEN 0 AND 100)",
                  "ALTER TABLE RULE ADD COLUMN THROTTLE_DURATION INTEGER NOT NULL DEFAULT 60"});
  MigrateStep(2, {CreateQuotaBoost(),
                  "CREATE UNIQUE INDEX IDX_QUOTA_BOOST_UNIQUE ON QUOTA_BOOST(RULE_ID, QUOTA_ID, EFFECTIVE)"});
  MigrateStep(3, {CreateTable("WEBFILE", WithIdentity({"BYTES BLOB NOT NULL"}), false)});
  if (GetVersion() == 4) {
    // SQLite cannot widen a CHECK in place: rebuild RULE with the limits of 200. The columns of
    // RULE2 are in the order steps 0 and 1 left RULE in, so the rows copy positionally. Foreign
    // keys are off so that dropping RULE leaves its child rows alone; the pragma has no effect
    // inside a transaction, hence outside the step's.
    TForeignKeysOff foreignKeysOff(*this);
    // The old rows meet the new CHECKs, as 0 to 100 lies within 0 to 200. Child tables refer to
    // RULE by name and so belong to the new table after the renaming.
    MigrateStep(4, {CreateTable("RULE2", RuleColumns(true), false), "INSERT INTO RULE2 SELECT * FROM RULE",
                    "DROP TABLE RULE", "ALTER TABLE RULE2 RENAME TO RULE"});
  }
  MigrateStep(5, {"ALTER TABLE QUOTA ADD COLUMN MINUTES INTEGER NOT NULL DEFAULT 5", "UPDATE QUOTA SET MINUTES = 5"});
  // Each quota takes over the value that CONFIG held for all. A missing row makes the subquery
  // NULL, and COALESCE then gives 1.
  MigrateStep(6, {"ALTER TABLE QUOTA ADD COLUMN WEEK_BEGINS INTEGER NOT NULL DEFAULT 1",
                  "ALTER TABLE QUOTA ADD COLUMN MONTH_BEGINS INTEGER NOT NULL DEFAULT 1",
                  "UPDATE QUOTA SET WEEK_BEGINS = COALESCE((SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = "
                  "'dates.week.begins'), 1)",
                  "UPDATE QUOTA SET MONTH_BEGINS = COALESCE((SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = "
                  "'dates.month.begins'), 1)"});
}

void TCoreDB::CheckRestoreSource(sqlite3* Source, const std::string& FileName) {
  TSQLiteDB::CheckRestoreSource(Source, FileName);
  // Messages name the file, not the server's folder it lies in.
  const std::string name = fs::path(FileName).filename().string();
  const std::vector<std::string> version = QueryColumn(Source, "PRAGMA user_version");
  int v = 0;
  // The empty test comes first because front() needs an element. Text that is not a number is
  // refused like a version out of range.
  if (version.empty() || !TryStrToInt(version.front(), v) || v < 0 || v > kSchemaVersion)
    throw ESQLiteException(Format("%s: The backup %s has schema version %s; this program reads versions 0 to %d",
                                  ClassName(), name.c_str(), version.empty() ? "?" : version.front().c_str(),
                                  kSchemaVersion));
  std::vector<std::string> required(std::begin(kBaseTables), std::end(kBaseTables));
  // QUOTA_BOOST comes with the step from version 2 and WEBFILE with the one from 3. A backup at
  // version 2 therefore needs the 14 base tables, one at version 3 needs 15, and from version 4 on
  // it is 16.
  if (v >= 3) required.push_back("QUOTA_BOOST");
  if (v >= 4) required.push_back("WEBFILE");
  const std::vector<std::string> present = QueryColumn(Source, "SELECT name FROM sqlite_master WHERE type = 'table'");
  for (const std::string& table : required) {
    // Names are compared exactly, letter case included, and the first missing table ends the
    // check.
    if (std::find(present.begin(), present.end(), table) == present.end())
      throw ESQLiteException(Format("%s: The backup %s is not a Quelstream database: the table %s is missing",
                                    ClassName(), name.c_str(), table.c_str()));
  }
}

}  // namespace qs

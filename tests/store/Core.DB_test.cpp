/*
 * Checks how TCoreDB creates, upgrades, checkpoints and restores its database file, and which
 * rules the schema itself enforces. Most tests let TCoreDB work on a temporary folder and then
 * read the file through a separate TRawDB connection, so the result is judged by what is on disk.
 * Files of older versions come from WriteFixture, which starts with the handwritten version 0
 * schema, applies one upgrade after another and stamps the version into user_version. The upgrade,
 * failure and restore tests share these fixtures. Expected values such as 'Quota rule' or '2 1'
 * therefore trace back to the SQL at the top.
 */
#include "core/store/Core.DB.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "tests/store/StoreTestUtil.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::TRawDB;
using test::TRows;
using test::TTempDir;

// A database as the first release wrote it (version 0), written out by hand.
const char* const kVersion0 = R"SQL(
CREATE TABLE EVENT (ID INTEGER PRIMARY KEY NOT NULL, MESSAGE_TEXT TEXT NOT NULL,
  MESSAGE_TIME TIMESTAMP NOT NULL DEFAULT (datetime(CURRENT_TIMESTAMP, 'localtime')), MESSAGE_TYPE INTEGER NOT NULL);
CREATE TABLE QUOTA (ID INTEGER PRIMARY KEY NOT NULL, NAME TEXT NOT NULL,
  INITIAL_RATE_IN INTEGER NOT NULL, INITIAL_RATE_OUT INTEGER NOT NULL, REDUCED_RATE_IN INTEGER NOT NULL,
  REDUCED_RATE_OUT INTEGER NOT NULL, THRESHOLD_IN INTEGER NOT NULL, THRESHOLD_OUT INTEGER NOT NULL,
  SMOOTH_DROP BOOLEAN NOT NULL CHECK (SMOOTH_DROP IN (0, 1)) DEFAULT 0, PERIOD INTEGER NOT NULL,
  HOURS INTEGER NOT NULL DEFAULT 1, COUNT_METHOD INTEGER NOT NULL);
CREATE TABLE SCHEDULE (ID INTEGER PRIMARY KEY NOT NULL, NAME TEXT NOT NULL, MON CHAR(24) NOT NULL,
  TUE CHAR(24) NOT NULL, WED CHAR(24) NOT NULL, THU CHAR(24) NOT NULL, FRI CHAR(24) NOT NULL,
  SAT CHAR(24) NOT NULL, SUN CHAR(24) NOT NULL);
CREATE TABLE MAPPING (ID INTEGER PRIMARY KEY NOT NULL, NAME TEXT NOT NULL, MAPPING_TYPE INTEGER NOT NULL,
  LOCAL_PORT INTEGER, REDIRECT_URL TEXT);
CREATE TABLE NOTIFICATION (ID INTEGER PRIMARY KEY NOT NULL, NAME TEXT NOT NULL,
  NOTIFICATION_TYPE INTEGER NOT NULL, SUBJECT TEXT NOT NULL, BODY_TEXT TEXT NOT NULL);
CREATE TABLE RULE (ID INTEGER PRIMARY KEY NOT NULL, NAME TEXT NOT NULL, POS INTEGER NOT NULL,
  ENABLED BOOLEAN NOT NULL CHECK (ENABLED IN (0, 1)) DEFAULT 0,
  COMBINED BOOLEAN NOT NULL CHECK (COMBINED IN (0, 1)) DEFAULT 0,
  DIRECTION INTEGER NOT NULL, PROTOCOL INTEGER NOT NULL,
  RATE_TYPE INTEGER NOT NULL CHECK ((RATE_TYPE = 0 AND QUOTA_ID IS NULL) OR (RATE_TYPE = 1 AND QUOTA_ID IS NOT NULL)),
  RATE_IN INTEGER NOT NULL, RATE_OUT INTEGER NOT NULL,
  QUOTA_ID INTEGER REFERENCES QUOTA(ID) ON DELETE SET NULL,
  SCHEDULED BOOLEAN NOT NULL CHECK (SCHEDULED IN (0, 1)) DEFAULT 0,
  SCHEDULE_ID INTEGER REFERENCES SCHEDULE(ID) ON DELETE SET NULL CHECK ((SCHEDULED = 0 AND SCHEDULE_ID IS NULL) OR (SCHEDULED = 1 AND SCHEDULE_ID IS NOT NULL)),
  MAPPED BOOLEAN NOT NULL CHECK (MAPPED IN (0, 1)) DEFAULT 0,
  MAPPING_ID INTEGER REFERENCES MAPPING(ID) ON DELETE SET NULL CHECK ((MAPPED = 0 AND MAPPING_ID IS NULL) OR (MAPPED = 1 AND MAPPING_ID IS NOT NULL)),
  MAPPING_PORT_TYPE INTEGER NOT NULL, MAPPING_PORT TEXT, ADAPTER_ID INTEGER NOT NULL,
  SRC_ADDR_TYPE INTEGER NOT NULL, SRC_ADDR_VALUE TEXT, DST_ADDR_TYPE INTEGER NOT NULL, DST_ADDR_VALUE TEXT,
  SRC_PORT_TYPE INTEGER NOT NULL, DST_PORT_TYPE INTEGER NOT NULL, SRC_PORT TEXT, DST_PORT TEXT,
  TRACKING INTEGER NOT NULL,
  TIME_PENALTY_ENABLED BOOLEAN NOT NULL DEFAULT 0, TIME_PENALTY_THRESHOLD INTEGER NOT NULL,
  TIME_PENALTY_REDUCTION INTEGER NOT NULL CHECK (TIME_PENALTY_REDUCTION BETWEEN 0 AND 100),
  SIZE_PENALTY_ENABLED BOOLEAN NOT NULL DEFAULT 0, SIZE_PENALTY_THRESHOLD INTEGER NOT NULL,
  SIZE_PENALTY_REDUCTION INTEGER NOT NULL CHECK (SIZE_PENALTY_REDUCTION BETWEEN 0 AND 100),
  CONN_PENALTY_ENABLED BOOLEAN NOT NULL DEFAULT 0, CONN_PENALTY_THRESHOLD INTEGER NOT NULL,
  CONN_PENALTY_REDUCTION INTEGER NOT NULL CHECK (CONN_PENALTY_REDUCTION BETWEEN 0 AND 100),
  FLOOD_PENALTY_ENABLED BOOLEAN NOT NULL DEFAULT 0,
  MATCH_HWADDR_TYPE INTEGER NOT NULL, MATCH_HWADDR_VALUE CHAR(12),
  MATCH_IPHEAD_TYPE INTEGER NOT NULL, MATCH_IPHEAD_VALUE INTEGER,
  DPI_MASK INTEGER NOT NULL DEFAULT 0, USER_PASSWORD TEXT, USER_EMAIL TEXT, FLAGS INTEGER NOT NULL DEFAULT 0);
CREATE TABLE RULE_NOTIFICATION (RULE_ID INTEGER NOT NULL REFERENCES RULE(ID) ON UPDATE CASCADE ON DELETE CASCADE,
  NOTIFICATION_ID INTEGER NOT NULL REFERENCES NOTIFICATION(ID) ON UPDATE CASCADE ON DELETE CASCADE,
  PRIMARY KEY(NOTIFICATION_ID, RULE_ID));
CREATE TABLE STREAM (ID INTEGER PRIMARY KEY NOT NULL,
  RULE_ID INTEGER NOT NULL REFERENCES RULE(ID) ON UPDATE CASCADE ON DELETE CASCADE,
  ADDR_TYPE INTEGER NOT NULL, ADDR_VALUE TEXT NOT NULL);
CREATE TABLE ADDR_GROUP (ID INTEGER PRIMARY KEY, NAME TEXT NOT NULL);
CREATE TABLE ADDR_GROUP_ENTRY (ADDR_TYPE INTEGER NOT NULL, ADDR_VALUE TEXT, INVERTED BOOLEAN NOT NULL DEFAULT 0,
  COMMENT TEXT, GROUP_ID INTEGER NOT NULL REFERENCES ADDR_GROUP(ID) ON UPDATE CASCADE ON DELETE CASCADE);
CREATE TABLE CONFIG (PARAM_NAME TEXT NOT NULL PRIMARY KEY, PARAM_VALUE VARIANT);
CREATE TABLE BRIDGE (ID INTEGER PRIMARY KEY NOT NULL, NAME TEXT NOT NULL, SRC_ADAPTER_ID INTEGER NOT NULL,
  DST_ADAPTER_ID INTEGER NOT NULL);
CREATE TABLE HOUR_USAGE (STREAM_ID INTEGER NOT NULL REFERENCES STREAM(ID) ON UPDATE CASCADE ON DELETE CASCADE,
  DAY DATE NOT NULL, HOUR INTEGER NOT NULL CHECK (HOUR BETWEEN 0 AND 23), RECV_BYTES BIGINT NOT NULL,
  SEND_BYTES BIGINT NOT NULL);
CREATE TABLE DAY_USAGE (STREAM_ID INTEGER NOT NULL REFERENCES STREAM(ID) ON UPDATE CASCADE ON DELETE CASCADE,
  DAY DATE NOT NULL, RECV_BYTES BIGINT NOT NULL, SEND_BYTES BIGINT NOT NULL);
CREATE TRIGGER TR_INSERT_HOUR_NOTEXISTS AFTER INSERT ON HOUR_USAGE
  WHEN NOT EXISTS (SELECT 1 FROM DAY_USAGE WHERE STREAM_ID = NEW.STREAM_ID AND DAY = NEW.DAY)
  BEGIN INSERT INTO DAY_USAGE VALUES (NEW.STREAM_ID, NEW.DAY, NEW.RECV_BYTES, NEW.SEND_BYTES); END;
CREATE UNIQUE INDEX IDX_HOUR_USAGE_UNIQUE ON HOUR_USAGE(STREAM_ID, DAY, HOUR);

INSERT INTO QUOTA VALUES (1, 'Monthly', 1000, 2000, 100, 200, 5000, 6000, 1, 3, 1, 0);
INSERT INTO SCHEDULE VALUES (1, 'Office', '111', '111', '111', '111', '111', '000', '000');
INSERT INTO MAPPING VALUES (1, 'Web', 0, 8080, 'http://x');
INSERT INTO NOTIFICATION VALUES (1, 'Mail', 2, 'Subject', 'Body');
INSERT INTO RULE VALUES (10, 'Quota rule', 1, 1, 0, 1, 6, 1, 0, 0, 1, 1, 1, 0, NULL, 0, NULL, 3,
  2, '10.0.0.1', 0, NULL, 0, 1, NULL, '80', 1, 1, 100, 50, 0, 0, 0, 1, 10, 100, 1, 0, NULL, 0, NULL,
  0, 'secret', 'a@b.c', 4);
INSERT INTO RULE_NOTIFICATION VALUES (10, 1);
INSERT INTO STREAM VALUES (7, 10, 2, '10.0.0.1');
INSERT INTO HOUR_USAGE VALUES (7, '2024-03-09', 17, 100, 200);
INSERT INTO ADDR_GROUP VALUES (1, 'LAN');
INSERT INTO ADDR_GROUP_ENTRY VALUES (2, '10.0.0.0/8', 0, 'all', 1);
INSERT INTO CONFIG VALUES ('dates.week.begins', 2);
INSERT INTO BRIDGE VALUES (1, 'br', 1, 2);
)SQL";

// What each release added on top of the previous one, by the version it started from.
const std::map<int, const char*> kUpgrades = {
    {0, "ALTER TABLE RULE ADD COLUMN VALIDITY_TYPE INTEGER NOT NULL DEFAULT 0;"
        "ALTER TABLE RULE ADD COLUMN VALIDITY_DATE DATE;"
        "UPDATE RULE SET VALIDITY_TYPE = 1, VALIDITY_DATE = '2025-01-31';"},
    {1, "ALTER TABLE RULE ADD COLUMN THROTTLE_MASK INTEGER NOT NULL DEFAULT 0;"
        "ALTER TABLE RULE ADD COLUMN THROTTLE_REDUCTION INTEGER NOT NULL DEFAULT 50 CHECK (THROTTLE_REDUCTION BETWEEN 0 AND 100);"
        "ALTER TABLE RULE ADD COLUMN THROTTLE_DURATION INTEGER NOT NULL DEFAULT 60;"
        "UPDATE RULE SET THROTTLE_REDUCTION = 70;"},
    {2, "CREATE TABLE QUOTA_BOOST (RULE_ID INTEGER NOT NULL REFERENCES RULE(ID) ON UPDATE CASCADE ON DELETE CASCADE,"
        "  QUOTA_ID INTEGER NOT NULL REFERENCES QUOTA(ID) ON UPDATE CASCADE ON DELETE CASCADE,"
        "  THRESHOLD_IN INTEGER NOT NULL, THRESHOLD_OUT INTEGER NOT NULL,"
        "  EFFECTIVE DATETIME NOT NULL DEFAULT (datetime(CURRENT_TIMESTAMP, 'localtime')), COMMENT TEXT);"
        "CREATE UNIQUE INDEX IDX_QUOTA_BOOST_UNIQUE ON QUOTA_BOOST(RULE_ID, QUOTA_ID, EFFECTIVE);"
        "INSERT INTO QUOTA_BOOST VALUES (10, 1, 10, 20, '2024-03-01 00:00:00', 'extra');"},
    {3, "CREATE TABLE WEBFILE (ID INTEGER PRIMARY KEY NOT NULL, NAME TEXT NOT NULL, BYTES BLOB NOT NULL);"
        "INSERT INTO WEBFILE VALUES (1, 'logo.png', X'89504E47');"},
    {4, ""},  // the rebuild with wider limits, see WriteFixture
    {5, "ALTER TABLE QUOTA ADD COLUMN MINUTES INTEGER NOT NULL DEFAULT 5; UPDATE QUOTA SET MINUTES = 9;"},
    {6, "ALTER TABLE QUOTA ADD COLUMN WEEK_BEGINS INTEGER NOT NULL DEFAULT 1;"
        "ALTER TABLE QUOTA ADD COLUMN MONTH_BEGINS INTEGER NOT NULL DEFAULT 1;"
        "UPDATE QUOTA SET WEEK_BEGINS = 3, MONTH_BEGINS = 15;"},
};

// Writes a database of the given version, with a little data in every table it has.
void WriteFixture(const std::string& file, int version) {
  // The connection lives until the function returns, so callers can open the finished file with
  // TCoreDB right afterwards.
  TRawDB raw(file);
  raw.Exec(kVersion0);
  // Step v leads from version v to v + 1, so version 4 runs steps 0 to 3 and version 0 runs none.
  // The map has keys 0 to 6, which makes 7 the highest version that can be built; beyond that,
  // at() throws.
  for (int v = 0; v < version; ++v) {
    raw.Exec(kUpgrades.at(v));
    // This step has empty SQL in the map because SQLite cannot alter a CHECK in place. The new
    // table is derived from the stored text of the old one, which by now includes the columns
    // added in steps 0 and 1.
    if (v == 4) {
      // Version 5 rebuilt RULE to allow reductions up to 200.
      std::string sql = raw.Value("SELECT sql FROM sqlite_master WHERE name = 'RULE'");
      // The first match of 'RULE (' is the table name itself. Four characters are replaced, so
      // 'RULE (ID' becomes 'RULE2 (ID'.
      sql.replace(sql.find("RULE ("), 4, "RULE2");
      // Each pass turns one 'AND 100)' into 'AND 200)', so the search runs dry after the three
      // penalty limits and the throttle limit. The closing bracket keeps the match to the end of a
      // CHECK.
      for (size_t at; (at = sql.find("AND 100)")) != std::string::npos;) sql.replace(at, 8, "AND 200)");
      // SELECT * copies by position, which works because RULE2 has the same columns in the same
      // order. The old table has to be dropped before the new one can take over its name.
      raw.Exec(sql + "; INSERT INTO RULE2 SELECT * FROM RULE; DROP TABLE RULE; ALTER TABLE RULE2 RENAME TO RULE");
    }
  }
  raw.Exec("PRAGMA user_version = " + std::to_string(version));
}

// Every column of a table as "NAME TYPE notnull default pk".
TRows Columns(TRawDB& raw, const std::string& table) {
  // quote() keeps a missing default apart from a textual one: no default reads NULL, while a
  // default of 5 reads '5' with its quotes. The column name notnull needs double quotes because it
  // is also an SQL keyword.
  return raw.Query("SELECT name, type, \"notnull\", quote(dflt_value), pk FROM pragma_table_info('" + table + "')");
}

// Lists the schema without SQLite's own entries, such as the automatic indexes behind the primary
// keys of CONFIG and RULE_NOTIFICATION. Sorting makes the result independent of the order of
// creation.
TRows SchemaObjects(TRawDB& raw) {
  return raw.Query(
      "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
}

// Gives each test its own folder. The members are initialized in the order they are declared, and
// each path is built from the one before it, so that order has to stay.
class CoreDBTest : public ::testing::Test {
 protected:
  TTempDir Dir;
  std::string DataDir = (Dir.Path() / "var" / "Ostravel" / "Quelstream").string();
  std::string File = CoreDBFileName(DataDir);

  // For tests that put a file in place before the first open. The others leave the folder missing
  // and let TCoreDB create it with its parents.
  void MakeDataDir() { fs::create_directories(DataDir); }
};

TEST(CoreDBLocation, DefaultFolderAndFileName) {
  EXPECT_EQ(DefaultDataDir(), "/var/lib/Ostravel/Quelstream");
  EXPECT_EQ(CoreDBFileName("/srv/qs"), "/srv/qs/Quelstream.DB");
}

TEST_F(CoreDBTest, ANewFileIsCreatedAtVersion7WithEveryTableTriggerAndIndex) {
  const fs::perms ownerOnly = fs::perms::owner_read | fs::perms::owner_write;
  {
    // The block keeps the connection open for the check of the log file: SQLite normally deletes
    // the -wal file when the last connection closes.
    TCoreDB db(DataDir);
    db.ExecSQL("INSERT INTO CONFIG VALUES ('k', 'v')");
    EXPECT_EQ(fs::status(File + "-wal").permissions(), ownerOnly);  // the log holds the same data
  }
  // The folder holds 0700 and the file 0600, so no other account can read the stored data.
  EXPECT_EQ(fs::status(DataDir).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(File).permissions(), ownerOnly);
  // The command-line tool reads the file as it is.
  if (FILE* cli = ::popen(("sqlite3 '" + File + "' 'PRAGMA user_version' 2>&1").c_str(), "r")) {
    char line[64] = {};
    // The result is kept and judged after the pipe is closed. Since the command sends its error
    // output into the same pipe, a complaint of the tool would show up in the comparison with 7.
    const bool read = fgets(line, sizeof line, cli) != nullptr;
    ::pclose(cli);
    EXPECT_TRUE(read);
    EXPECT_STREQ(line, "7\n");
  }

  TRawDB raw(File);
  EXPECT_EQ(raw.Value("PRAGMA user_version"), "7");
  // WAL mode is stored in the file itself, so this new connection reports it without having set
  // it.
  EXPECT_EQ(raw.Value("PRAGMA journal_mode"), "wal");
  // The lists are compared as a whole, so an object too many fails just like a missing one. A new
  // table, index or trigger has to be added here in sorted position.
  EXPECT_EQ(SchemaObjects(raw),
            (TRows{{"index", "IDX_ADDR_GROUP_ENTRY"},    {"index", "IDX_DAY_USAGE_DAY"},
                   {"index", "IDX_DAY_USAGE_STREAM_ID"}, {"index", "IDX_HOUR_USAGE_DAY_HOUR"},
                   {"index", "IDX_HOUR_USAGE_UNIQUE"},   {"index", "IDX_QUOTA_BOOST_UNIQUE"},
                   {"index", "IDX_STREAM_RULE_ID_ADDR"}, {"table", "ADDR_GROUP"},
                   {"table", "ADDR_GROUP_ENTRY"},        {"table", "BRIDGE"},
                   {"table", "CONFIG"},                  {"table", "DAY_USAGE"},
                   {"table", "EVENT"},                   {"table", "HOUR_USAGE"},
                   {"table", "MAPPING"},                 {"table", "NOTIFICATION"},
                   {"table", "QUOTA"},                   {"table", "QUOTA_BOOST"},
                   {"table", "RULE"},                    {"table", "RULE_NOTIFICATION"},
                   {"table", "SCHEDULE"},                {"table", "STREAM"},
                   {"table", "WEBFILE"},                 {"trigger", "TR_INSERT_HOUR_EXISTS"},
                   {"trigger", "TR_INSERT_HOUR_NOTEXISTS"}, {"trigger", "TR_UPDATE_HOUR_EXISTS"},
                   {"trigger", "TR_UPDATE_HOUR_NOTEXISTS"}}));

  // The names come in table order. The columns from VALIDITY_TYPE on stand last because ALTER
  // TABLE appends, and a new file has to match an upgraded one.
  std::vector<std::string> rule;
  for (const auto& c : Columns(raw, "RULE")) rule.push_back(c[0]);
  EXPECT_EQ(rule, (std::vector<std::string>{
                      "ID", "NAME", "POS", "ENABLED", "COMBINED", "DIRECTION", "PROTOCOL", "RATE_TYPE", "RATE_IN",
                      "RATE_OUT", "QUOTA_ID", "SCHEDULED", "SCHEDULE_ID", "MAPPED", "MAPPING_ID",
                      "MAPPING_PORT_TYPE", "MAPPING_PORT", "ADAPTER_ID", "SRC_ADDR_TYPE", "SRC_ADDR_VALUE",
                      "DST_ADDR_TYPE", "DST_ADDR_VALUE", "SRC_PORT_TYPE", "DST_PORT_TYPE", "SRC_PORT", "DST_PORT",
                      "TRACKING", "TIME_PENALTY_ENABLED", "TIME_PENALTY_THRESHOLD", "TIME_PENALTY_REDUCTION",
                      "SIZE_PENALTY_ENABLED", "SIZE_PENALTY_THRESHOLD", "SIZE_PENALTY_REDUCTION",
                      "CONN_PENALTY_ENABLED", "CONN_PENALTY_THRESHOLD", "CONN_PENALTY_REDUCTION",
                      "FLOOD_PENALTY_ENABLED", "MATCH_HWADDR_TYPE", "MATCH_HWADDR_VALUE", "MATCH_IPHEAD_TYPE",
                      "MATCH_IPHEAD_VALUE", "DPI_MASK", "USER_PASSWORD", "USER_EMAIL", "FLAGS", "VALIDITY_TYPE",
                      "VALIDITY_DATE", "THROTTLE_MASK", "THROTTLE_REDUCTION", "THROTTLE_DURATION"}));
  // Each entry is name, type and quoted default, so NULL means that the column has no default and
  // '5' that it defaults to 5.
  std::vector<std::string> quota;
  for (const auto& c : Columns(raw, "QUOTA")) quota.push_back(c[0] + " " + c[1] + " " + c[3]);
  EXPECT_EQ(quota, (std::vector<std::string>{
                       "ID INTEGER NULL", "NAME TEXT NULL", "INITIAL_RATE_IN INTEGER NULL",
                       "INITIAL_RATE_OUT INTEGER NULL", "REDUCED_RATE_IN INTEGER NULL",
                       "REDUCED_RATE_OUT INTEGER NULL", "THRESHOLD_IN INTEGER NULL", "THRESHOLD_OUT INTEGER NULL",
                       "SMOOTH_DROP BOOLEAN '0'", "PERIOD INTEGER NULL", "HOURS INTEGER '1'",
                       "COUNT_METHOD INTEGER NULL", "MINUTES INTEGER '5'", "WEEK_BEGINS INTEGER '1'",
                       "MONTH_BEGINS INTEGER '1'"}));
  EXPECT_EQ(raw.Value("PRAGMA integrity_check"), "ok");
}

TEST_F(CoreDBTest, OpeningAgainChangesNothing) {
  { TCoreDB db(DataDir); }
  std::string before;
  {
    TRawDB raw(File);
    raw.Exec("INSERT INTO CONFIG VALUES ('k', 'v')");
    // The stored CREATE statements serve as a fingerprint of the schema. Automatic indexes have no
    // such text, and group_concat passes over their NULL.
    before = raw.Value("SELECT group_concat(sql, ';') FROM sqlite_master");
  }
  { TCoreDB db(DataDir); }
  TRawDB raw(File);
  EXPECT_EQ(raw.Value("SELECT group_concat(sql, ';') FROM sqlite_master"), before);
  // The row was added between the two opens, so it would be gone if the second open had built the
  // tables anew.
  EXPECT_EQ(raw.Value("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'k'"), "v");
}

TEST_F(CoreDBTest, EveryOlderVersionIsUpgradedTo7WithItsDataAndEachStepRunsOnce) {
  // The reference is read from a newly created database instead of being written out, so the new
  // schema and the upgrade path are held against each other.
  TRows ruleColumns, quotaColumns;
  {
    TTempDir fresh;
    { TCoreDB db(fresh.Path().string()); }
    TRawDB raw(CoreDBFileName(fresh.Path().string()));
    ruleColumns = Columns(raw, "RULE");
    quotaColumns = Columns(raw, "QUOTA");
  }
  struct Row {
    int version;
    const char* validity;  // VALIDITY_TYPE, VALIDITY_DATE: added with default by step 0
    const char* throttle;  // THROTTLE_REDUCTION: default 50 from step 1
    const char* minutes;   // MINUTES: step 5 sets 5 for all quotas
    const char* weekMonth; // WEEK_BEGINS, MONTH_BEGINS: step 6 copies the CONFIG keys
  };
  // The fixtures store values that differ from the defaults, which reveals a step that runs when
  // it should not. From version 5, step 5 adds MINUTES with 5; a version 6 file already holds 9
  // and must keep it. The week start 2 comes from the fixture's CONFIG row, and the month start is
  // 1 because CONFIG has no row for it. Version 7 keeps its own 3 and 15, since no step runs at
  // all.
  const Row rows[] = {
      {0, "0 <null>", "50", "5", "2 1"},      {1, "1 2025-01-31", "50", "5", "2 1"},
      {2, "1 2025-01-31", "70", "5", "2 1"},  {3, "1 2025-01-31", "70", "5", "2 1"},
      {4, "1 2025-01-31", "70", "5", "2 1"},  {5, "1 2025-01-31", "70", "5", "2 1"},
      {6, "1 2025-01-31", "70", "9", "2 1"},  {7, "1 2025-01-31", "70", "9", "3 15"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "from version " << r.version);
    // A new folder for each version, so that no pass opens the file of the one before.
    TTempDir dir;
    const std::string file = CoreDBFileName(dir.Path().string());
    WriteFixture(file, r.version);
    { TCoreDB db(dir.Path().string()); }

    TRawDB raw(file);
    EXPECT_EQ(raw.Value("PRAGMA user_version"), "7");
    // Name, type, NOT NULL, default, key and position are compared here. CHECK limits are not part
    // of this list, which is why they are tried out at the end of the loop.
    EXPECT_EQ(Columns(raw, "RULE"), ruleColumns);
    EXPECT_EQ(Columns(raw, "QUOTA"), quotaColumns);
    // Joining NULL with || would make the whole result NULL, so the missing date of a version 0
    // file is given a visible text first.
    EXPECT_EQ(raw.Value("SELECT VALIDITY_TYPE || ' ' || ifnull(VALIDITY_DATE, '<null>') FROM RULE"), r.validity);
    EXPECT_EQ(raw.Value("SELECT THROTTLE_REDUCTION FROM RULE"), r.throttle);
    EXPECT_EQ(raw.Value("SELECT MINUTES FROM QUOTA"), r.minutes);
    EXPECT_EQ(raw.Value("SELECT WEEK_BEGINS || ' ' || MONTH_BEGINS FROM QUOTA"), r.weekMonth);
    // The rows of the first release, the rule's children included, are all still there.
    EXPECT_EQ(raw.Query("SELECT ID, NAME, POS, QUOTA_ID, SRC_ADDR_VALUE, DST_PORT, TIME_PENALTY_REDUCTION, "
                        "USER_PASSWORD, FLAGS FROM RULE"),
              (TRows{{"10", "Quota rule", "1", "1", "10.0.0.1", "80", "50", "secret", "4"}}));
    EXPECT_EQ(raw.Query("SELECT * FROM RULE_NOTIFICATION"), (TRows{{"10", "1"}}));
    // This row is the one at risk in the rebuild of RULE: with foreign keys enforced, dropping the
    // old table deletes its rows first, and the cascade would take the streams and their usage
    // along.
    EXPECT_EQ(raw.Query("SELECT * FROM STREAM"), (TRows{{"7", "10", "2", "10.0.0.1"}}));
    EXPECT_EQ(raw.Query("SELECT * FROM HOUR_USAGE"), (TRows{{"7", "2024-03-09", "17", "100", "200"}}));
    // The fixture inserts no daily row itself. This one was written by the version 0 trigger when
    // the hourly row went in.
    EXPECT_EQ(raw.Query("SELECT * FROM DAY_USAGE"), (TRows{{"7", "2024-03-09", "100", "200"}}));
    // The fixture's boost is inserted by step 2, so files from version 3 on have it. Older ones
    // get the table from the upgrade, and it must be empty.
    EXPECT_EQ(raw.Value("SELECT count(*) FROM QUOTA_BOOST"), r.version >= 3 ? "1" : "0");
    EXPECT_EQ(raw.Value("SELECT count(*) FROM WEBFILE"), r.version >= 4 ? "1" : "0");
    EXPECT_EQ(raw.Value("SELECT NAME || SRC_ADAPTER_ID || DST_ADAPTER_ID FROM BRIDGE"), "br12");
    EXPECT_EQ(raw.Value("SELECT ADDR_VALUE FROM ADDR_GROUP_ENTRY"), "10.0.0.0/8");
    EXPECT_EQ(raw.Query("PRAGMA foreign_key_check"), TRows{});
    EXPECT_EQ(raw.Value("PRAGMA integrity_check"), "ok");
    // The rebuilt rule table takes the wider limits of version 5.
    raw.Exec("PRAGMA foreign_keys = ON; UPDATE RULE SET TIME_PENALTY_REDUCTION = 200, THROTTLE_REDUCTION = 200");
    // One above the new limit is still refused, which shows that the rebuild moved the CHECK from
    // 100 to 200 and did not lose it.
    EXPECT_THROW(raw.Exec("UPDATE RULE SET TIME_PENALTY_REDUCTION = 201"), std::runtime_error);
  }
}

TEST_F(CoreDBTest, AStepThatFailsLeavesTheFileAtItsVersionWithItsData) {
  MakeDataDir();
  // Version 4 is chosen because the rebuild of RULE is then the first step to run.
  WriteFixture(File, 4);
  {
    // A view on RULE makes the rename at the end of the rebuild fail, after RULE was dropped.
    TRawDB raw(File);
    raw.Exec("CREATE VIEW V_RULE AS SELECT NAME FROM RULE");
  }
  try {
    TCoreDB db(DataDir);
    ADD_FAILURE() << "no exception";
  } catch (const ESQLiteException& e) {
    EXPECT_NE(std::string(e.what()).find("TCoreDB: SQL error or missing database: error in view V_RULE"),
              std::string::npos) << e.what();
    // The message has to name the file as well as the cause.
    EXPECT_NE(std::string(e.what()).find(File), std::string::npos) << e.what();
  }
  {
    TRawDB raw(File);
    // The version, the old table and the absence of RULE2 together show that the step was undone
    // as a whole, although RULE had already been dropped when it failed.
    EXPECT_EQ(raw.Value("PRAGMA user_version"), "4");
    EXPECT_EQ(raw.Value("SELECT NAME FROM RULE"), "Quota rule");
    EXPECT_EQ(raw.Value("SELECT count(*) FROM sqlite_master WHERE name = 'RULE2'"), "0");
    // With the view gone, the next open takes up the same file at version 4 and has to reach 7, so
    // the failed attempt may leave nothing in its way.
    raw.Exec("DROP VIEW V_RULE");
  }
  { TCoreDB db(DataDir); }
  TRawDB raw(File);
  EXPECT_EQ(raw.Value("PRAGMA user_version"), "7");
  EXPECT_EQ(raw.Value("SELECT NAME FROM RULE"), "Quota rule");
  EXPECT_EQ(raw.Value("SELECT count(*) FROM STREAM"), "1");
}

TEST_F(CoreDBTest, TriggersKeepDayUsageAndCascadesFollowRules) {
  TCoreDB db(DataDir);
  // The rule has to satisfy the table's CHECKs: RATE_TYPE 1 requires a quota and SCHEDULED 1 a
  // schedule. Both are set here so that the later deletes have a reference to collide with.
  db.ExecSQL(
      "INSERT INTO QUOTA (ID, NAME, INITIAL_RATE_IN, INITIAL_RATE_OUT, REDUCED_RATE_IN, REDUCED_RATE_OUT, "
      "  THRESHOLD_IN, THRESHOLD_OUT, PERIOD, COUNT_METHOD) VALUES (1, 'q', 0, 0, 0, 0, 1, 1, 0, 0);"
      "INSERT INTO SCHEDULE VALUES (1, 's', 'a', 'a', 'a', 'a', 'a', 'a', 'a');"
      "INSERT INTO NOTIFICATION VALUES (1, 'n', 0, 's', 'b');"
      "INSERT INTO RULE (ID, NAME, POS, DIRECTION, PROTOCOL, RATE_TYPE, RATE_IN, RATE_OUT, QUOTA_ID, SCHEDULED,"
      "  SCHEDULE_ID, MAPPING_PORT_TYPE, ADAPTER_ID, SRC_ADDR_TYPE, DST_ADDR_TYPE, SRC_PORT_TYPE, DST_PORT_TYPE,"
      "  TRACKING, TIME_PENALTY_THRESHOLD, TIME_PENALTY_REDUCTION, SIZE_PENALTY_THRESHOLD, SIZE_PENALTY_REDUCTION,"
      "  CONN_PENALTY_THRESHOLD, CONN_PENALTY_REDUCTION, MATCH_HWADDR_TYPE, MATCH_IPHEAD_TYPE)"
      "  VALUES (1, 'r', 0, 0, 0, 1, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);"
      "INSERT INTO RULE_NOTIFICATION VALUES (1, 1);"
      "INSERT INTO QUOTA_BOOST (RULE_ID, QUOTA_ID, THRESHOLD_IN, THRESHOLD_OUT) VALUES (1, 1, 5, 5);"
      "INSERT INTO STREAM VALUES (1, 1, 2, '10.0.0.1');");
  // Each call opens its own connection and so sees what db has committed, not a state private to
  // db.
  auto day = [&] {
    TRawDB raw(File);
    return raw.Query("SELECT DAY, RECV_BYTES, SEND_BYTES FROM DAY_USAGE ORDER BY DAY");
  };
  // The first hour of a day creates the daily row. The second adds to it: 100 + 5 = 105 received
  // and 10 + 1 = 11 sent.
  db.ExecSQL("INSERT INTO HOUR_USAGE VALUES (1, '2024-03-09', 10, 100, 10)");
  EXPECT_EQ(day(), (TRows{{"2024-03-09", "100", "10"}}));
  db.ExecSQL("INSERT INTO HOUR_USAGE VALUES (1, '2024-03-09', 11, 5, 1)");
  EXPECT_EQ(day(), (TRows{{"2024-03-09", "105", "11"}}));
  // The update must add the difference, not the new value: 105 - 100 + 150 = 155. The sent bytes
  // stay at 11.
  db.ExecSQL("UPDATE HOUR_USAGE SET RECV_BYTES = 150 WHERE HOUR = 10");
  EXPECT_EQ(day(), (TRows{{"2024-03-09", "155", "11"}}));
  db.ExecSQL("INSERT INTO HOUR_USAGE VALUES (1, '2024-03-10', 0, 1, 2)");
  EXPECT_EQ(day(), (TRows{{"2024-03-09", "155", "11"}, {"2024-03-10", "1", "2"}}));
  // Hour 10 of that day exists already, so the unique index refuses the row. The daily totals must
  // not move either, since a failed statement takes the work of its triggers back with it.
  EXPECT_THROW(db.ExecSQL("INSERT INTO HOUR_USAGE VALUES (1, '2024-03-09', 10, 1, 1)"), ESQLiteException);
  EXPECT_EQ(day(), (TRows{{"2024-03-09", "155", "11"}, {"2024-03-10", "1", "2"}}));
  // Hours run from 0 to 23, so 24 is the first value refused.
  EXPECT_THROW(db.ExecSQL("INSERT INTO HOUR_USAGE VALUES (1, '2024-03-09', 24, 1, 1)"), ESQLiteException);

  // A quota or schedule in use cannot go: SET NULL would break the rule's checks.
  EXPECT_THROW(db.ExecSQL("DELETE FROM QUOTA WHERE ID = 1"), ESQLiteException);
  EXPECT_THROW(db.ExecSQL("DELETE FROM SCHEDULE WHERE ID = 1"), ESQLiteException);
  // SCHEDULED is still 1 here, so the schedule cannot be cleared by itself; both columns have to
  // change in one statement.
  EXPECT_THROW(db.ExecSQL("UPDATE RULE SET SCHEDULE_ID = NULL"), ESQLiteException);

  // The usage tables refer to STREAM, not to RULE, so their rows go in a second cascade after the
  // streams.
  db.ExecSQL("DELETE FROM RULE WHERE ID = 1");
  TRawDB raw(File);
  for (const char* table : {"STREAM", "HOUR_USAGE", "DAY_USAGE", "RULE_NOTIFICATION", "QUOTA_BOOST"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(raw.Value(std::string("SELECT count(*) FROM ") + table), "0");
  }
  // The link in RULE_NOTIFICATION is deleted, but the notification itself can serve other rules
  // and stays.
  EXPECT_EQ(raw.Value("SELECT count(*) FROM NOTIFICATION"), "1");
}

TEST_F(CoreDBTest, EmptyStringsAreStoredAsNull) {
  TCoreDB db(DataDir);
  {
    // The query object sets up the statement, while parameters and Exec go through db. That is why
    // q is not mentioned again and lives in a block of its own.
    TSQLiteQuery q(db, "INSERT INTO EVENT (MESSAGE_TEXT, MESSAGE_TYPE) VALUES (:TEXT, 1)");
    db.SetParamByNameAsString("TEXT", "");
    EXPECT_THROW(db.Exec(), ESQLiteException);  // NOT NULL
  }
  // The refused statement must not have switched the setting off.
  EXPECT_TRUE(db.NullEmptyStrings());
}

TEST_F(CoreDBTest, FilesThatCannotServeAbortTheOpenNamingTheFileAndTheCause) {
  struct Row {
    const char* name;
    std::function<void()> prepare;
    const char* cause;
  };
  // The first case alters just the version number of an otherwise empty database. The second fills
  // a page with x, which lacks the header SQLite looks for. The third puts a plain file where the
  // folder should be, so the open fails before SQLite is involved.
  const Row rows[] = {
      {"newer version", [&] { TRawDB(File).Exec("PRAGMA user_version = 8"); },
       "TCoreDB: The database schema version 8 is newer than this program knows (7)"},
      {"not a database", [&] { std::ofstream(File) << std::string(4096, 'x'); },
       "TCoreDB: Unknown DB error (26): file is not a database"},
      {"folder is a file", [&] {
         fs::remove_all(DataDir);
         std::ofstream(DataDir) << "x";
       },
       "TCoreDB: Unable to open the database file: cannot create the folder"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Starting from nothing is needed because the cases leave a file, or even a file in place of
    // the folder. The folder is then made again since the first two cases write into it directly.
    fs::remove_all(Dir.Path() / "var");
    MakeDataDir();
    r.prepare();
    try {
      TCoreDB db(DataDir);
      ADD_FAILURE() << "no exception";
    } catch (const ESQLiteException& e) {
      const std::string message = e.what();
      // rfind with position 0 matches at the start of the message or not at all, so the cause has
      // to come first.
      EXPECT_EQ(message.rfind(r.cause, 0), 0u) << message;
      // The folder is searched for and not the file, because in the last case it is the folder
      // that cannot be made.
      EXPECT_NE(message.find(DataDir), std::string::npos) << message;
    }
  }
}

// Switches the effective user to nobody for a scope, so that file modes apply to root too.
class TAsNobody {
 public:
  // The switch fails when the process lacks the privilege. FOk then stays false and the destructor
  // has nothing to undo.
  TAsNobody() { FOk = ::seteuid(65534) == 0; }
  ~TAsNobody() {
    // Only the effective user was changed, so the process may still return to root.
    if (FOk) (void)::seteuid(0);
  }
  bool Ok() const { return FOk; }

 private:
  bool FOk = false;
};

TEST_F(CoreDBTest, AReadOnlyFileAbortsTheOpen) {
  { TCoreDB db(DataDir); }
  // TCoreDB makes its folders accessible to the owner alone. The loop opens each one from DataDir
  // up to the temporary folder itself for reading and searching; otherwise the switched user would
  // fail on the path and not on the file.
  for (fs::path p = DataDir; p != Dir.Path().parent_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(File, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Declared outside the block so that it is judged after the user has been switched back. It
  // stays empty if the open succeeds, and the checks below then fail.
  std::string message;
  {
    TAsNobody nobody;
    // An ordinary user cannot switch but is bound by file modes anyway, so the test goes on. It is
    // skipped just for root that could not switch, because root may write to a read-only file.
    if (::geteuid() == 0 && !nobody.Ok()) GTEST_SKIP() << "cannot switch to an unprivileged user";
    try {
      TCoreDB db(DataDir);
    } catch (const ESQLiteException& e) {
      message = e.what();
    }
  }
  EXPECT_EQ(message.rfind("TCoreDB: Attempt to write a readonly database", 0), 0u) << message;
  EXPECT_NE(message.find(File), std::string::npos) << message;
}

TEST_F(CoreDBTest, CheckpointFoldsTheLogIntoTheFile) {
  TCoreDB db(DataDir);
  for (int i = 0; i < 50; ++i) db.ExecSQL("INSERT INTO EVENT (MESSAGE_TEXT, MESSAGE_TYPE) VALUES ('event', 1)");
  // The inserts sit in the log while db stays open; this makes sure that there is something to
  // fold in.
  EXPECT_GT(fs::file_size(File + "-wal"), 0u);
  db.Checkpoint();
  // The log is cut to zero length but still exists, as the connection remains open.
  EXPECT_EQ(fs::file_size(File + "-wal"), 0u);
  TRawDB raw(File);
  EXPECT_EQ(raw.Value("SELECT count(*) FROM EVENT"), "50");
}

TEST_F(CoreDBTest, RestoreChecksTheBackupAndUpgradesAnOlderOne) {
  TCoreDB db(DataDir);
  // This row marks the live database. Finding it after each refused backup shows that the current
  // data was kept.
  db.ExecSQL("INSERT INTO CONFIG VALUES ('live', 1)");
  struct Row {
    const char* name;
    std::function<void(const std::string&)> write;
    const char* cause;
  };
  // The second file has version 0, which is within the readable range, so it is the missing table
  // that gives it away.
  const Row rows[] = {
      {"newer version", [](const std::string& f) { TRawDB(f).Exec("PRAGMA user_version = 9"); },
       "has schema version 9; this program reads versions 0 to 7"},
      {"another application's database", [](const std::string& f) { TRawDB(f).Exec("CREATE TABLE X (A)"); },
       "is not a Quelstream database: the table EVENT is missing"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string backup = Dir.File("bad.bak");
    // Both cases use the same path. Without the removal, the second would still carry version 9
    // from the first and be refused for the wrong reason.
    fs::remove(backup);
    r.write(backup);
    try {
      db.RestoreBackup(backup);
      ADD_FAILURE() << "no exception";
    } catch (const ESQLiteException& e) {
      EXPECT_NE(std::string(e.what()).find(r.cause), std::string::npos) << e.what();
    }
    // Running the query through the same db object shows that it is still open and usable after
    // the refusal. The query ends with the pass, before the next restore begins.
    TSQLiteQuery q(db, "SELECT count(*) FROM CONFIG WHERE PARAM_NAME = 'live'");
    ASSERT_TRUE(db.Next());
    EXPECT_EQ(db.GetFieldAsInt(0), 1);
  }

  // A backup whose upgrade fails once it is in place: the previous file comes back.
  const std::string failing = Dir.File("v4.bak");
  // Version 4 with all its tables passes the checks made beforehand, so the failure comes later,
  // from the view during the rebuild.
  WriteFixture(failing, 4);
  TRawDB(failing).Exec("CREATE VIEW V_RULE AS SELECT NAME FROM RULE");
  try {
    db.RestoreBackup(failing);
    ADD_FAILURE() << "no exception";
  } catch (const ESQLiteException& e) {
    EXPECT_NE(std::string(e.what()).find("error in view V_RULE"), std::string::npos) << e.what();
  }
  EXPECT_EQ(db.GetVersion(), 7);
  {
    TSQLiteQuery q(db, "SELECT count(*) FROM CONFIG WHERE PARAM_NAME = 'live'");
    ASSERT_TRUE(db.Next());
    EXPECT_EQ(db.GetFieldAsInt(0), 1);
  }
  // Neither the copy of the old file nor the working copy may be left beside the database after
  // the rollback.
  for (const char* suffix : {".previous", ".restore"}) EXPECT_FALSE(fs::exists(File + suffix)) << suffix;

  const std::string old = Dir.File("v2.bak");
  // A version 2 file needs steps 2 to 6, including the rebuild of RULE, before this program can
  // use it.
  WriteFixture(old, 2);
  db.RestoreBackup(old);
  EXPECT_EQ(db.GetVersion(), 7);
  TSQLiteQuery q(db, "SELECT NAME, WEEK_BEGINS FROM QUOTA");
  ASSERT_TRUE(db.Next());
  EXPECT_EQ(db.GetFieldByNameAsString("NAME"), "Monthly");
  // The 2 comes from the backup's CONFIG row. The column default is 1, so the value shows that the
  // upgrade carried the setting over and did more than add the column.
  EXPECT_EQ(db.GetFieldByNameAsInt("WEEK_BEGINS"), 2);
  EXPECT_FALSE(fs::exists(File + ".previous"));
}

}  // namespace
}  // namespace qs

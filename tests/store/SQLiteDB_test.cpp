/*
 * Tests a database class against real SQLite files. The class works on one current statement at a
 * time: TSQLiteQuery opens it, the SetParam calls bind values on the database object, Exec or Next
 * runs it, and the GetField calls read the current row. Because threads share that statement and
 * the last inserted row ID, work of several steps is done under TSQLiteLock. What reached the file
 * is often checked through TRawDB, which opens the file separately. Later tests cover failing
 * statements, transactions, locking, and backup and restore.
 */
#include "core/store/SQLiteDB.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <fstream>
#include <thread>

#include "common/Common.DateUtil.h"
#include "tests/store/StoreTestUtil.h"

namespace qs {
namespace {

using test::TRawDB;
using test::TTempDir;

// The smallest concrete database: one table of every stored kind.
class TTestDB : public TSQLiteDB {
 public:
  // Open is called in this constructor's body because a virtual call made from the base
  // constructor would not yet reach this class's CreateSchema.
  explicit TTestDB(const std::string& file) : TSQLiteDB(file, true) { Open(); }
  const char* ClassName() const override { return "TTestDB"; }
  int SchemaRuns = 0;

 protected:
  // IF NOT EXISTS lets this run on a file that already has the table, as after a restore. The
  // index names the collation USER, so the connection must know that collation before this runs.
  void CreateSchema() override {
    TSQLiteLock lock(*this);
    ++SchemaRuns;
    ExecSQL(
        "CREATE TABLE IF NOT EXISTS T (ID INTEGER PRIMARY KEY NOT NULL, S TEXT, I INTEGER, D REAL, B BLOB, DT TEXT);\n"
        "CREATE INDEX IF NOT EXISTS IDX_T_S ON T(S COLLATE USER)");
  }
};

class SQLiteDBTest : public ::testing::Test {
 protected:
  // The order of the members matters: File is built from Dir and DB from File, and destruction in
  // reverse closes the database before its folder goes.
  TTempDir Dir;
  std::string File = Dir.File("test.db");
  TTestDB DB{File};

  // The stored form of column Column of row ID, as SQLite shows it ("<null>" for NULL).
  std::string Stored(int id, const std::string& column) {
    // quote() writes NULL as the text NULL, an empty string as '' and an empty blob as X'', so the
    // three can be told apart.
    TRawDB raw(File);
    return raw.Value("SELECT quote(" + column + ") FROM T WHERE ID = " + std::to_string(id));
  }
  int Count() {
    TSQLiteQuery q(DB, "SELECT count(*) FROM T");
    EXPECT_TRUE(DB.Next());
    return DB.GetFieldAsInt(0);
  }
};

TEST_F(SQLiteDBTest, BindsByPositionAndByNameAndReadsBack) {
  const TBytes blob{0, 1, 2, 255};
  {
    TSQLiteQuery q(DB, "INSERT INTO T (ID, S, I, D, B) VALUES (?, ?, ?, ?, ?)");
    DB.SetParamAsInt(1, 1);
    DB.SetParamAsString(2, "Grüße");
    // 2^53 + 1, which a double can't hold: a detour through double would return 9007199254740992.
    DB.SetParamAsInt64(3, 9007199254740993LL);
    DB.SetParamAsDouble(4, 2.5);
    DB.SetParamAsBlob(5, blob);
    DB.Exec();
    // The same statement again with new values: Exec resets it.
    DB.SetParamAsInt(1, 2);
    DB.SetParamAsString(2, "two");
    DB.SetParamAsBool(3, true);
    // Values stay bound after Exec, so without these two calls row 2 would get the 2.5 and the
    // blob of row 1.
    DB.ParamSetNull(4);
    DB.ParamSetNull(5);
    DB.Exec();
  }
  {
    TSQLiteQuery q(DB, "INSERT INTO T (ID, S, I) VALUES (:ID, :S, :I)");
    DB.SetParamByNameAsInt("ID", 3);
    DB.SetParamByNameAsString("S", "named");
    DB.SetParamByNameAsValue("I", TPropValue(uint64_t{0xFFFFFFFFFFFFFFFFULL}));
    DB.Exec();
    EXPECT_EQ(DB.LastInsertRowId(), 3);
    EXPECT_EQ(DB.RowsAffected(), 1);
  }
  TSQLiteQuery q(DB, "SELECT ID, S, I, D, B FROM T ORDER BY ID");
  EXPECT_EQ(DB.Columns(), (std::vector<std::string>{"ID", "S", "I", "D", "B"}));
  ASSERT_TRUE(DB.Next());
  EXPECT_EQ(DB.GetFieldByNameAsString("s"), "Grüße");  // names ignore case
  EXPECT_EQ(DB.GetFieldAsInt64(2), 9007199254740993LL);
  EXPECT_EQ(DB.GetFieldByNameAsDouble("D"), 2.5);
  EXPECT_EQ(DB.GetFieldByNameAsBlob("b"), blob);
  EXPECT_FALSE(DB.GetFieldByNameIsNull("B"));
  ASSERT_TRUE(DB.Next());
  EXPECT_TRUE(DB.GetFieldByNameAsBool("I"));
  EXPECT_TRUE(DB.GetFieldIsNull(3));
  // NULL reads as 0.0 or as an empty blob, so a caller who needs the difference has to ask
  // GetFieldIsNull.
  EXPECT_EQ(DB.GetFieldAsDouble(3), 0.0);
  EXPECT_TRUE(DB.GetFieldAsBlob(4).empty());
  ASSERT_TRUE(DB.Next());
  EXPECT_EQ(DB.GetFieldAsValue(2, TPropKind::UInt64), TPropValue(uint64_t{0xFFFFFFFFFFFFFFFFULL}));
  EXPECT_EQ(DB.GetFieldByNameAsValue("S", TPropKind::String), TPropValue(std::string("named")));
  EXPECT_EQ(DB.GetFieldAsValue(3, TPropKind::Float), TPropValue(0.0));
  // Past the last row Next stays false; it does not start the query over.
  EXPECT_FALSE(DB.Next());
  EXPECT_FALSE(DB.Next());
  DB.Reset();
  EXPECT_TRUE(DB.Next());
  EXPECT_EQ(DB.GetFieldAsInt(0), 1);
}

TEST_F(SQLiteDBTest, NullEmptyStringsDecidesHowEmptyValuesAreStored) {
  // blob chooses which column gets the empty value; the other gets a filler. stored is the text
  // from quote().
  struct Row {
    bool nullEmpty;
    bool blob;
    const char* stored;
  };
  const Row rows[] = {
      {false, false, "''"},
      {true, false, "NULL"},
      {false, true, "X''"},
      {true, true, "NULL"},
  };
  int id = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "NullEmptyStrings=" << r.nullEmpty << " blob=" << r.blob);
    DB.SetNullEmptyStrings(r.nullEmpty);
    {
      TSQLiteQuery q(DB, "INSERT INTO T (ID, S, B) VALUES (:ID, :S, :B)");
      DB.SetParamByNameAsInt("ID", ++id);
      if (r.blob) {
        DB.SetParamByNameAsString("S", "x");
        DB.SetParamByNameAsBlob("B", {});
      } else {
        DB.SetParamByNameAsString("S", "");
        DB.SetParamByNameAsBlob("B", {1});
      }
      DB.Exec();
    }
    EXPECT_EQ(Stored(id, r.blob ? "B" : "S"), r.stored);
  }
}

TEST_F(SQLiteDBTest, DatesAreStoredInTheirTextForms) {
  const TDateTime when = EncodeDateTime(2024, 3, 9, 17, 5, 0, 400);
  struct Row {
    bool asDate;
    TDateTime value;
    bool nullZero;
    const char* stored;
  };
  // A TDateTime of 0 is 1899-12-30 and is stored as that date unless NullZeroDateTime turns it
  // into NULL.
  const Row rows[] = {
      {true, when, false, "'2024-03-09'"},
      {false, when, false, "'2024-03-09 17:05:00'"},
      {false, EncodeDateTime(2024, 12, 31, 23, 59, 59), false, "'2024-12-31 23:59:59'"},
      {true, 0.0, false, "'1899-12-30'"},
      {false, 0.0, false, "'1899-12-30 00:00:00'"},
      {true, 0.0, true, "NULL"},
      {false, 0.0, true, "NULL"},
  };
  int id = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "row " << id);
    DB.SetNullZeroDateTime(r.nullZero);
    {
      TSQLiteQuery q(DB, "INSERT INTO T (ID, DT) VALUES (?, ?)");
      DB.SetParamAsInt(1, ++id);
      if (r.asDate) DB.SetParamAsDate(2, r.value);
      else DB.SetParamAsDateTime(2, r.value);
      DB.Exec();
    }
    EXPECT_EQ(Stored(id, "DT"), r.stored);
  }
}

TEST_F(SQLiteDBTest, DatesAreReadFromTheirTextFormsAndAnythingElseIsZero) {
  const TDateTime day = EncodeDate(2024, 3, 9);
  const TDateTime when = EncodeDateTime(2024, 3, 9, 17, 5, 0);
  struct Row {
    const char* sql;  // the stored value
    TDateTime dateTime;
    TDateTime date;
  };
  // Before day 0 the time of day counts away from zero: 1899-12-29 06:00 is day -1 and a quarter,
  // hence -1.25 and not -0.75. A month of one digit, a day that does not exist or an hour of 25
  // makes the whole value 0, the date part included.
  const Row rows[] = {
      {"'2024-03-09'", day, day},
      {"'2024-03-09 17:05:00'", when, day},
      {"'2024-03-09T17:05:00'", when, day},  // separators are not looked at
      {"'1899-12-29 06:00:00'", -1.25, -1},
      {"'2024-3-9'", 0, 0},
      {"'2024-03-x9'", 0, 0},
      {"'2024-02-30'", 0, 0},
      {"'2024-03-09 25:00:00'", 0, 0},
      {"''", 0, 0},
      {"NULL", 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.sql);
    TSQLiteQuery q(DB, std::string("SELECT ") + r.sql + " AS V");
    ASSERT_TRUE(DB.Next());
    EXPECT_DOUBLE_EQ(DB.GetFieldByNameAsDateTime("V"), r.dateTime);
    EXPECT_DOUBLE_EQ(DB.GetFieldAsDate(0), r.date);
  }
}

TEST_F(SQLiteDBTest, ErrorsCarryTheClassNameTheResultTextAndSQLitesMessage) {
  DB.ExecSQL("INSERT INTO T (ID) VALUES (1)");
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  // A message is the class name, the text of the result code and SQLite's own message, joined by
  // colons. A missing field is found by the class itself, so that message has no SQLite text.
  const Row rows[] = {
      {"missing table", [&] { DB.ExecSQL("DELETE FROM X"); },
       "TTestDB: SQL error or missing database: no such table: X"},
      {"bad syntax", [&] { DB.OpenQuery("SELEC 1"); },
       "TTestDB: SQL error or missing database: near \"SELEC\": syntax error"},
      {"fetch", [&] { DB.FetchTable("SELECT nope FROM T"); },
       "TTestDB: SQL error or missing database: no such column: nope"},
      {"constraint", [&] {
         TSQLiteQuery q(DB, "INSERT INTO T (ID) VALUES (1)");
         DB.Exec();
       },
       "TTestDB: Abort due to constraint violation: UNIQUE constraint failed: T.ID"},
      {"failing step", [&] {
         // The smallest 64-bit integer has no positive counterpart, so abs fails when the
         // statement is run and not when it is prepared.
         TSQLiteQuery q(DB, "SELECT abs(-9223372036854775807 - 1)");
         DB.Next();
       },
       "TTestDB: SQL error or missing database: integer overflow"},
      {"unknown parameter", [&] {
         TSQLiteQuery q(DB, "SELECT :A");
         DB.SetParamByNameAsInt("B", 1);
       },
       "TTestDB: Unknown DB error (25): column index out of range"},
      {"unknown column", [&] {
         TSQLiteQuery q(DB, "SELECT ID FROM T");
         DB.Next();
         DB.GetFieldByNameAsInt("NAME");
       },
       "TTestDB: Field 'NAME' not found"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    try {
      r.call();
      ADD_FAILURE() << "no exception";
    } catch (const ESQLiteException& e) {
      EXPECT_STREQ(e.what(), r.message);
    }
    // The bad syntax case calls OpenQuery without a guard object to end it, so the query is freed
    // here; after the other cases the call has to do no harm.
    DB.FreeQuery();
    EXPECT_EQ(DB.LockCount(), 0);
  }
  EXPECT_EQ(SQLiteResultText(5), "The database file is locked");
  EXPECT_EQ(SQLiteResultText(101), "sqlite_step() has finished executing");
  EXPECT_EQ(SQLiteResultText(26), "Unknown DB error (26)");
}

TEST_F(SQLiteDBTest, AStatementThatFailsCanBeRunAgain) {
  TSQLiteQuery q(DB, "INSERT INTO T (ID) VALUES (:ID)");
  DB.SetParamByNameAsInt("ID", 1);
  DB.Exec();
  // ID is still bound to 1. The failed run must leave the statement reset, or SQLite would refuse
  // the next bind.
  EXPECT_THROW(DB.Exec(), ESQLiteException);  // the same key again
  DB.SetParamByNameAsInt("ID", 2);
  DB.Exec();
  EXPECT_EQ(DB.RowsAffected(), 1);
}

TEST_F(SQLiteDBTest, AFailedChangeInATransactionIsRolledBack) {
  DB.ExecSQL("INSERT INTO T (ID, S) VALUES (1, 'kept')");
  try {
    // Declared inside the try block, so the exception destroys it before Commit is reached, and
    // that rolls the changes back.
    TSQLiteTransaction t(DB);
    EXPECT_TRUE(DB.InTransaction());
    DB.ExecSQL("UPDATE T SET S = 'changed' WHERE ID = 1");
    DB.ExecSQL("INSERT INTO T (ID, S) VALUES (2, 'new')");
    // SQLite undoes a failing statement by itself but keeps the ones before it; it takes the
    // rollback to remove the update and the first insert.
    DB.ExecSQL("INSERT INTO T (ID, S) VALUES (2, 'duplicate')");
    t.Commit();
    ADD_FAILURE() << "no exception";
  } catch (const ESQLiteException&) {
  }
  EXPECT_FALSE(DB.InTransaction());
  EXPECT_EQ(DB.LockCount(), 0);
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(Stored(1, "S"), "'kept'");

  DB.BeginTrans();
  DB.ExecSQL("INSERT INTO T (ID) VALUES (3)");
  DB.CommitTrans();
  EXPECT_FALSE(DB.InTransaction());
  EXPECT_EQ(Count(), 2);
}

TEST_F(SQLiteDBTest, AFailedCommitRaisesAndLeavesTheTransactionOpen) {
  DB.ExecSQL(
      "PRAGMA foreign_keys = ON;"
      "CREATE TABLE C (P INTEGER REFERENCES T(ID) DEFERRABLE INITIALLY DEFERRED)");
  DB.BeginTrans();
  DB.ExecSQL("INSERT INTO C VALUES (42)");
  EXPECT_THROW(DB.CommitTrans(), ESQLiteException);
  // SQLite keeps the transaction open after such a commit, so the caller has to roll back.
  EXPECT_TRUE(DB.InTransaction());
  DB.RollbackTrans();
  EXPECT_FALSE(DB.InTransaction());
}

TEST_F(SQLiteDBTest, VersionAndResultTable) {
  EXPECT_EQ(DB.GetVersion(), 0);
  DB.SetVersion(7);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(DB.GetVersion(), 7);
  EXPECT_EQ(TRawDB(File).Value("PRAGMA user_version"), "7");

  DB.ExecSQL("INSERT INTO T (ID, S) VALUES (1, 'a'); INSERT INTO T (ID) VALUES (2)");
  DB.FetchTable("SELECT ID, S FROM T ORDER BY ID");
  EXPECT_EQ(DB.ResultRows(), 2);
  EXPECT_EQ(DB.ResultCols(), 2);
  // The cells are numbered in one run with the column names first: with 2 columns, cell 3 is row
  // 1's S and cell 5 is row 2's. Three lines of 2 make cells 0 to 5, so 6 is out of range, though
  // ResultRows leaves the names out.
  EXPECT_EQ(DB.GetResultSet(0), "ID");
  EXPECT_EQ(DB.GetResultSet(3), "a");
  EXPECT_EQ(DB.GetResultSet(5), "");  // NULL
  EXPECT_THROW(DB.GetResultSet(6), EArgumentOutOfRangeException);
}

TEST_F(SQLiteDBTest, UserFunctionsAndCollations) {
  struct Row {
    const char* expr;
    const char* value;
  };
  // Case is mapped beyond ASCII, and ß stays as it is. NULL becomes an empty text and a number its
  // digits.
  const Row rows[] = {
      {"uupper('grüße, é')", "GRÜßE, É"},
      {"ulower('ÄÖÜ Abc')", "äöü abc"},
      {"uupper(NULL)", ""},
      {"typeof(ulower(NULL))", "text"},
      {"uupper(42)", "42"},
      {"'abc' = 'ABC' COLLATE USERNOCASE", "1"},
      {"'é' = 'É' COLLATE USERNOCASE", "1"},
      {"'abc' = 'ABC' COLLATE USER", "0"},
      {"'abc' = 'abc' COLLATE USER", "1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.expr);
    TSQLiteQuery q(DB, std::string("SELECT ") + r.expr);
    ASSERT_TRUE(DB.Next());
    EXPECT_EQ(DB.GetFieldAsString(0), r.value);
  }
  DB.ExecSQL("INSERT INTO T (ID, S) VALUES (1, 'B'), (2, 'a'), (3, 'C')");
  std::vector<std::string> order;
  {
    TSQLiteQuery q(DB, "SELECT S FROM T ORDER BY S COLLATE USERNOCASE");
    while (DB.Next()) order.push_back(DB.GetFieldAsString(0));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a", "B", "C"}));
}

TEST_F(SQLiteDBTest, TheLockIsReentrantAndSerialisesMultiStepUse) {
  {
    TSQLiteLock outer(DB);
    TSQLiteLock inner(DB);
    EXPECT_EQ(DB.LockCount(), 2);
  }
  EXPECT_EQ(DB.LockCount(), 0);

  // Each thread inserts and then reads its own row back through LastInsertRowId; without the
  // lock another thread's insert or statement could come in between.
  constexpr int kThreads = 4, kRows = 100;
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRows; ++i) {
        // Held across both statements, as the current statement and the last row ID belong to the
        // shared DB object. Mismatches are counted here and checked after the join.
        TSQLiteLock lock(DB);
        int64_t id;
        {
          TSQLiteQuery q(DB, "INSERT INTO T (I) VALUES (:I)");
          DB.SetParamByNameAsInt("I", t);
          DB.Exec();
          id = DB.LastInsertRowId();
        }
        TSQLiteQuery q(DB, "SELECT I FROM T WHERE ID = ?");
        DB.SetParamAsInt64(1, id);
        if (!DB.Next() || DB.GetFieldAsInt(0) != t) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(Count(), kThreads * kRows);
}

TEST_F(SQLiteDBTest, BackupAndRestoreRoundTrip) {
  DB.ExecSQL("INSERT INTO T (ID, S) VALUES (1, 'one'), (2, 'two')");
  for (bool vacuum : {false, true}) {
    SCOPED_TRACE(vacuum ? "with VACUUM" : "without VACUUM");
    const std::string backup = Dir.File(vacuum ? "vacuumed.bak" : "plain.bak");
    {
      TSQLiteLock lock(DB);
      DB.CreateBackup(backup, vacuum);
    }
    EXPECT_EQ(TRawDB(backup).Query("SELECT ID, S FROM T ORDER BY ID"),
              (test::TRows{{"1", "one"}, {"2", "two"}}));
  }
  // The live file now holds rows 2 and 3 and the backup rows 1 and 2, two each, so the count alone
  // can't show a restore; row 1 being back does.
  DB.ExecSQL("DELETE FROM T WHERE ID = 1; INSERT INTO T (ID, S) VALUES (3, 'three')");
  namespace fs = std::filesystem;
  // The two files get different modes, so the check after the restore can tell whose mode was
  // kept.
  fs::permissions(File, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  fs::permissions(Dir.File("vacuumed.bak"), fs::perms::all, fs::perm_options::replace);
  const int runs = DB.SchemaRuns;
  DB.RestoreBackup(Dir.File("vacuumed.bak"));
  EXPECT_EQ(DB.SchemaRuns, runs + 1);
  EXPECT_EQ(Count(), 2);
  EXPECT_EQ(Stored(1, "S"), "'one'");
  EXPECT_EQ(fs::status(File).permissions(), fs::perms::owner_read | fs::perms::owner_write);  // the live file's mode
  // Only the database itself is left beside the backups.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(Dir.Path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"plain.bak", "test.db", "vacuumed.bak"}));
}

TEST_F(SQLiteDBTest, ARestoreThatFailsLeavesTheDatabaseAsItWas) {
  DB.ExecSQL("INSERT INTO T (ID, S) VALUES (1, 'live')");
  const std::string junk = Dir.File("junk.bak");
  std::ofstream(junk) << "this is not a database, just some text long enough to look like a header....";
  struct Row {
    const char* name;
    std::string file;
    bool inOut;
  };
  // inOut tells which exception is due: a missing file is a file error, while a file that exists
  // but is no database gives an SQLite error.
  const Row rows[] = {
      {"missing file", Dir.File("missing.bak"), true},
      {"not a database", junk, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    try {
      DB.RestoreBackup(r.file);
      ADD_FAILURE() << "no exception";
    } catch (const EInOutError& e) {
      EXPECT_TRUE(r.inOut) << e.what();
      EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
    } catch (const ESQLiteException& e) {
      EXPECT_FALSE(r.inOut) << e.what();
      EXPECT_NE(std::string(e.what()).find("file is not a database"), std::string::npos) << e.what();
    }
    EXPECT_EQ(DB.LockCount(), 0);
    EXPECT_EQ(Count(), 1);
    // A write proves that the connection is open and usable after the failure; the row count stays
    // 1 for the next pass.
    DB.ExecSQL("UPDATE T SET S = 'still writable' WHERE ID = 1");
  }
  EXPECT_FALSE(std::filesystem::exists(File + ".restore"));
}

}  // namespace
}  // namespace qs

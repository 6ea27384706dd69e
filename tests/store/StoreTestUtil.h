#pragma once
// Test helpers for the store: direct access to a database file through SQLite itself,
// independent of the classes under test, and the scratch folder of the test support.

#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/Support.Files.h"

namespace qs::test {

using TRows = std::vector<std::vector<std::string>>;

// One connection of the test's own; NULL cells read as "<null>".
class TRawDB {
 public:
  explicit TRawDB(const std::string& file) {
    if (sqlite3_open(file.c_str(), &FDB) != SQLITE_OK) {
      const std::string message = sqlite3_errmsg(FDB);
      sqlite3_close(FDB);
      throw std::runtime_error(message);
    }
  }
  ~TRawDB() { sqlite3_close(FDB); }
  TRawDB(const TRawDB&) = delete;
  TRawDB& operator=(const TRawDB&) = delete;

  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(FDB, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      const std::string message = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(message + " in: " + sql);
    }
  }
  TRows Query(const std::string& sql) {
    TRows rows;
    char* err = nullptr;
    auto collect = [](void* out, int n, char** values, char**) {
      std::vector<std::string> row;
      for (int i = 0; i < n; ++i) row.emplace_back(values[i] ? values[i] : "<null>");
      static_cast<TRows*>(out)->push_back(std::move(row));
      return 0;
    };
    if (sqlite3_exec(FDB, sql.c_str(), collect, &rows, &err) != SQLITE_OK) {
      const std::string message = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(message + " in: " + sql);
    }
    return rows;
  }
  // The single value of a one-row, one-column query.
  std::string Value(const std::string& sql) {
    const TRows rows = Query(sql);
    if (rows.size() != 1 || rows[0].size() != 1) throw std::runtime_error("not one value: " + sql);
    return rows[0][0];
  }

 private:
  sqlite3* FDB = nullptr;
};

}  // namespace qs::test

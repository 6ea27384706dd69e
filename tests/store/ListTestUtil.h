#pragma once
// Shared pieces of the persistent list tests: a database in a scratch folder that can be closed
// and reopened, and the XML form of a record for whole-record comparisons.

#include <memory>
#include <string>

#include "common/Common.Streaming.h"
#include "tests/common/XmlTestUtil.h"
#include "core/store/Core.DB.h"
#include "tests/store/StoreTestUtil.h"

namespace qs::test {

class TListDB {
 public:
  TListDB() { Reopen(); }
  // Closes the file (the lists built on it must be gone) and opens it again.
  void Reopen() {
    FDB.reset();
    FDB = std::make_unique<TCoreDB>(FDir.Path().string());
  }
  // Closes the file; Reopen opens it again.
  void Close() { FDB.reset(); }
  TCoreDB& DB() { return *FDB; }
  std::string FileName() const { return CoreDBFileName(FDir.Path().string()); }
  const std::string& Dir() const { return FDirName; }
  TRows Rows(const std::string& sql) {
    TRawDB raw(FileName());
    return raw.Query(sql);
  }
  std::string Value(const std::string& sql) {
    TRawDB raw(FileName());
    return raw.Value(sql);
  }
  void Exec(const std::string& sql) {
    TRawDB raw(FileName());
    raw.Exec(sql);
  }

 private:
  TTempDir FDir;
  std::string FDirName = FDir.Path().string();
  std::unique_ptr<TCoreDB> FDB;
};

}  // namespace qs::test

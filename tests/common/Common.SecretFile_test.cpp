#include "common/Common.SecretFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/Support.Files.h"

namespace qs {
namespace {

class SecretFileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& Name, const std::string& Text, mode_t Mode) {
    const std::string path = Dir + "/" + Name;
    std::ofstream(path) << Text;
    ::chmod(path.c_str(), Mode);
    return path;
  }
  const test::TTempDir Folder{"qs-secret"};
  const std::string Dir = Folder.Path().string();
};

TEST_F(SecretFileTest, ReadsTheFirstLineOfAnOwnerOnlyFile) {
  struct Row {
    const char* Text;
    mode_t Mode;
    const char* Expected;
  };
  for (const Row& r : {Row{"s3cret\n", 0600, "s3cret"}, Row{"s3cret\r\nsecond line\n", 0400, "s3cret"},
                       Row{"no line end", 0640, "no line end"}, Row{"", 0600, ""}}) {
    const std::string path = Write("pw", r.Text, r.Mode);
    EXPECT_EQ(ReadSecretFile(path), r.Expected) << std::oct << r.Mode;
  }
}

TEST_F(SecretFileTest, RefusesWhatOthersCanReadOrChange) {
  struct Row {
    mode_t Mode;
    const char* Reason;
  };
  for (const Row& r : {Row{0644, "mode 0644"}, Row{0604, "mode 0604"}, Row{0660, "mode 0660"}, Row{0602, "mode 0602"}}) {
    const std::string path = Write("pw", "s3cret\n", r.Mode);
    try {
      ReadSecretFile(path);
      ADD_FAILURE() << std::oct << r.Mode << " was accepted";
    } catch (const ESecretFileError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(path), std::string::npos) << what;
      EXPECT_NE(what.find(r.Reason), std::string::npos) << what;
      EXPECT_EQ(what.find("s3cret"), std::string::npos) << "the secret is in the message: " << what;
    }
  }
  EXPECT_THROW(ReadSecretFile(Dir + "/missing"), ESecretFileError);
  EXPECT_THROW(ReadSecretFile(Dir), ESecretFileError);  // a directory
}

}  // namespace
}  // namespace qs

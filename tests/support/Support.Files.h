#pragma once
// Files for tests: a scratch folder of the test's own, and whole-file reads and writes.

#include <filesystem>
#include <string>
#include <string_view>

namespace qs::test {

// A new, empty folder, removed with everything in it when the object goes: also when an
// assertion failed (a fatal one returns from the test body, which destroys it as well).
// The name is unique: Prefix, a dash and six random characters, under Parent (the system's
// temporary folder when empty). Raises std::runtime_error when it cannot be created.
class TTempDir {
 public:
  explicit TTempDir(std::string_view Prefix = "qs-test", const std::filesystem::path& Parent = {});
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const std::filesystem::path& Path() const { return FPath; }
  // Path() / Name as text, for APIs that take a file name.
  std::string File(std::string_view Name) const { return (FPath / Name).string(); }

 private:
  std::filesystem::path FPath;
};

// The whole file; "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& Path);
// Replaces the file's content; raises std::runtime_error when it cannot be written.
void WriteFile(const std::filesystem::path& Path, std::string_view Data);

}  // namespace qs::test

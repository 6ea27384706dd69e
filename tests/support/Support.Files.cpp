#include "tests/support/Support.Files.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace qs::test {

TTempDir::TTempDir(std::string_view Prefix, const std::filesystem::path& Parent) {
  const std::filesystem::path parent = Parent.empty() ? std::filesystem::temp_directory_path() : Parent;
  std::string templ = (parent / (std::string(Prefix) + "-XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr)
    throw std::runtime_error("cannot create a folder like " + templ + ": " + std::strerror(errno));
  FPath = templ;
}

TTempDir::~TTempDir() {
  std::error_code ec;
  std::filesystem::remove_all(FPath, ec);
}

std::string ReadFile(const std::filesystem::path& Path) {
  std::ifstream in(Path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::filesystem::path& Path, std::string_view Data) {
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  out.write(Data.data(), static_cast<std::streamsize>(Data.size()));
  out.flush();
  if (!out) throw std::runtime_error("cannot write " + Path.string());
}

}  // namespace qs::test

// Runs a fuzz target's entry point once on every file named on the command line or found in the
// folders named there, as a plain program: seed corpora and the inputs of crashes found earlier
// become regression tests of the normal build, under its sanitizers.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);

namespace {

int RunFile(const std::filesystem::path& Path) {
  std::ifstream in(Path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", Path.c_str());
    return 1;
  }
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::printf("%s (%zu bytes)\n", Path.c_str(), data.size());
  // A buffer of exactly the input's size, as libFuzzer hands it over.
  std::vector<uint8_t> exact(data.begin(), data.end());
  LLVMFuzzerTestOneInput(exact.data(), exact.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int failures = 0, runs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path(argv[i]);
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::directory_iterator(path))
        if (entry.is_regular_file()) {
          failures += RunFile(entry.path());
          ++runs;
        }
    } else {
      failures += RunFile(path);
      ++runs;
    }
  }
  std::printf("%d inputs\n", runs);
  return failures == 0 && runs > 0 ? 0 : 1;
}

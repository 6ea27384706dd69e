// qscore: the Quelstream core. Runs in the foreground until SIGTERM or SIGINT.
#include <cstring>
#include <iostream>

#include "common/Common.Types.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::cout << "Quelstream version " << qs::GetVersionText() << '\n';
      return 0;
    }
  }
  std::cerr << "qscore: the core cannot run yet; use --version\n";
  return 2;
}

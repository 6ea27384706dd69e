#include "tests/support/Support.Command.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <stdexcept>

namespace qs::test {

TCommandResult RunCommand(const std::string& Command) {
  TCommandResult r;
  // A group, so that the standard error of every command in a list is collected.
  FILE* p = ::popen(("{ " + Command + "\n} 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.Output.append(buf.data(), n);
  const int status = ::pclose(p);
  r.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string MustRun(const std::string& Command) {
  TCommandResult r = RunCommand(Command);
  if (r.ExitCode != 0)
    throw std::runtime_error(Command + " failed (" + std::to_string(r.ExitCode) + "): " + r.Output);
  return std::move(r.Output);
}

std::string ShellQuote(std::string_view Text) {
  std::string out = "'";
  for (char c : Text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace qs::test

#pragma once
// Shell commands for tests: ip, ethtool, iperf3, curl, sqlite3 and the programs under test.

#include <string>
#include <string_view>

namespace qs::test {

struct TCommandResult {
  int ExitCode = -1;   // -1 when the command could not run or ended by a signal
  std::string Output;  // standard output and standard error
};

// Runs Command with /bin/sh and collects its output.
TCommandResult RunCommand(const std::string& Command);
// The same, and its output; raises std::runtime_error with the command and its output when the
// exit code is not 0.
std::string MustRun(const std::string& Command);

// The text as one shell word: 'it'\''s'.
std::string ShellQuote(std::string_view Text);

}  // namespace qs::test

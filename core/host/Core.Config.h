#pragma once
// The core's configuration file: /etc/quelstream/qscore.conf by default, `--config PATH` or
// QS_CONFIG to choose another. An INI file with the sections [Parameters] and [Driver].
//
// A missing file means all defaults (and no bound interfaces). Unknown keys and values that
// cannot be read keep the default and are reported in Warnings, for the event log.

#include <cstdint>
#include <string>
#include <vector>

namespace qs {

// One interface of [Driver] Bind=: "eth2+stack" binds eth2 with the host stack's upper edge.
struct TDriverBinding {
  std::string Interface;
  bool Stack = false;
  friend bool operator==(const TDriverBinding&, const TDriverBinding&) = default;
};

struct TCoreConfig {
  static constexpr const char* kDefaultPath = "/etc/quelstream/qscore.conf";
  static constexpr const char* kDefaultDataDir = "/var/lib/Ostravel/Quelstream";

  // [Parameters]
  uint16_t CommandPort = 8701;
  std::string CommandAddress;  // the command server's bind address; empty: every address
  std::string DataDir = kDefaultDataDir;
  // [Driver]
  std::string Backend = "linux";  // "linux" or "sim"
  std::vector<TDriverBinding> Bind;
  int32_t MTUDecrement = 0;
  int32_t StartupMode = 0;

  std::string Path;                   // the file read, empty when it did not exist
  std::vector<std::string> Warnings;  // unknown keys, unreadable values

  // Reads the file at Path; a file that does not exist gives the defaults. A file that exists
  // but cannot be read raises std::runtime_error with the path and the reason.
  static TCoreConfig Load(const std::string& path);
  // Parses INI text (for tests and for Load).
  static TCoreConfig Parse(const std::string& text);
};

// "eth1, eth2+stack" -> {eth1}, {eth2, stack}; empty items are skipped. Raises
// std::invalid_argument for an item with an unknown suffix.
std::vector<TDriverBinding> ParseBindList(const std::string& text);

}  // namespace qs

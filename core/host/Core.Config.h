#pragma once
// The core's configuration file: /etc/quelstream/qscore.conf by default, `--config PATH` or
// QS_CONFIG to choose another. An INI file with the sections [Parameters], [Driver], [Metrics]
// and [Mail].
//
// A missing file means all defaults (and no bound interfaces). Unknown keys and values that
// cannot be read keep the default and are reported in Warnings, for the event log.

#include <cstdint>
#include <string>
#include <vector>

#include "driver/Ndis.h"

namespace qs {

struct TCoreConfig {
  static constexpr const char* kDefaultPath = "/etc/quelstream/qscore.conf";
  static constexpr const char* kDefaultDataDir = "/var/lib/Ostravel/Quelstream";

  // [Parameters]
  uint16_t CommandPort = 8701;
  std::string CommandAddress;  // the command server's bind address; empty: every address
  std::string DataDir = kDefaultDataDir;
  // [Driver]
  std::string Backend = "linux";  // "linux" or "sim"
  std::vector<TNdisBinding> Bind;  // "eth1,eth2+stack": eth2 also gets the host stack's upper edge
  int32_t MTUDecrement = 0;
  int32_t StartupMode = 0;
  // Queue management of the `linux` backend's receive rings: frames that have waited longer than
  // QueueTargetUs for a whole QueueIntervalUs are dropped, or ECN-marked when QueueECN is on and
  // their transport is ECN-capable, so no standing queue builds up in front of the core. On by
  // default; QueueManagement=0 leaves every frame to the per-frame routine.
  bool QueueManagement = true;
  uint32_t QueueTargetUs = 300;
  uint32_t QueueIntervalUs = 5000;
  bool QueueECN = true;
  // [Metrics]: the endpoint for monitoring systems (Prometheus text on GET /metrics), off unless
  // Enabled. With User set, requests must log in by HTTP Basic authentication as User with the
  // password held in PasswordFile, a file only its owner can read.
  bool MetricsEnabled = false;
  uint16_t MetricsPort = 9701;                 // 0: the system chooses
  std::string MetricsAddress = "127.0.0.1";    // empty: every address
  std::string MetricsUser;
  std::string MetricsPasswordFile;
  // [Mail]: CAFile names a file of PEM certificates that mail servers' certificates are checked
  // against instead of the system's trust store (a private mail server's own CA).
  std::string MailCAFile;

  std::string Path;                   // the file read, empty when it did not exist
  std::vector<std::string> Warnings;  // unknown keys, unreadable values

  // Reads the file at Path; a file that does not exist gives the defaults. A file that exists
  // but cannot be read raises std::runtime_error with the path and the reason.
  static TCoreConfig Load(const std::string& path);
  // Parses INI text (for tests and for Load).
  static TCoreConfig Parse(const std::string& text);
};

}  // namespace qs

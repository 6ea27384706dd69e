#pragma once
// The network lab: network namespaces that stand for the machines around the core, joined by
// a veth link, all inside the test's own sandbox.
//
// A TLab makes two namespaces with names unique to the process and the lab ("qsl<pid>h<n>"
// for the core's host, "qsl<pid>p<n>" for the peer) and a veth link between them: `lan0` in
// the host, `eth0` with 10.77.0.2/24 in the peer. The peer's offloads are off, as on a real
// wire: frames arrive with complete checksums and no larger than 1514 bytes. The namespaces go
// away with the TLab, and also when the test process dies without unwinding: a reaper process
// removes them once the process's end of a pipe closes.
//
// Needs root; tests check IsRoot() first and skip with a message.

#include <string>

namespace qs::lab {

bool IsRoot();

struct TCommandResult {
  int ExitCode = -1;
  std::string Output;  // standard output and standard error
};

// Runs `command` with /bin/sh and collects its output.
TCommandResult RunCommand(const std::string& command);

// Moves the calling thread into a named namespace for the guard's life.
class TNetnsGuard {
 public:
  explicit TNetnsGuard(const std::string& netns);
  ~TNetnsGuard();
  TNetnsGuard(const TNetnsGuard&) = delete;
  TNetnsGuard& operator=(const TNetnsGuard&) = delete;

 private:
  int FOriginal = -1;
};

class TLab {
 public:
  static constexpr const char* kHostIf = "lan0";
  static constexpr const char* kPeerIf = "eth0";
  static constexpr const char* kPeerAddress = "10.77.0.2";
  static constexpr const char* kHostAddress = "10.77.0.1";  // goes on the host's TAP

  TLab();  // raises std::runtime_error with the failing command's output
  ~TLab();
  TLab(const TLab&) = delete;
  TLab& operator=(const TLab&) = delete;

  const std::string& Host() const { return FHost; }
  const std::string& Peer() const { return FPeer; }
  TCommandResult InHost(const std::string& command) const;
  TCommandResult InPeer(const std::string& command) const;
  // Runs a command in the host (`ip -n` style prefix) and raises when it fails.
  void MustInHost(const std::string& command) const;
  void MustInPeer(const std::string& command) const;
  // Re-creates the veth link after a test removed it.
  void CreateLink() const;

 private:
  void StartReaper();
  std::string FHost;
  std::string FPeer;
  int FReaperPipe = -1;
  int FReaperPid = -1;
};

}  // namespace qs::lab

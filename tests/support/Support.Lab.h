#pragma once
// The network lab: network namespaces that stand for the machines around the core, joined by
// veth links, inside the test's own sandbox. Needs root; a test (or its SetUp) starts with
// QS_SKIP_UNLESS_ROOT().
//
// A TLab starts empty; AddHost makes a namespace with its loopback up, Link joins two of them
// with a veth pair, and TLabHost runs commands inside one (addresses, routes, neighbours,
// iperf3, ping). Two ready-made labs cover what the tests need:
//
// - TStackLab: the core's host and one peer. The host's lan0 is bound with `+stack`; the host's
//   own address then goes on the core's TAP (qslan0).
// - TBridgedLab: a client and a server on either side of the core's host, whose two ports
//   lan0 and lan1 the core bridges without a host stack.
//
// Namespace names are unique to the process and the lab ("qsl<pid>n<lab>-<role>"). When the
// lab goes, every process still running in its namespaces is killed (iperf3 daemons, for
// instance) and the namespaces are deleted; a reaper process does the same when the test
// process dies without unwinding (a crash, a sanitizer abort, SIGKILL from a timeout).
//
// Thread safety: labs may be built and destroyed on any thread; one lab is used by one thread
// at a time (its hosts' Run and Must are safe from any thread).

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/Support.Command.h"

namespace qs::test {

bool IsRoot();

// Skips the current test, with the reason, when the process is not root.
#define QS_SKIP_UNLESS_ROOT()                                                                       \
  if (!::qs::test::IsRoot())                                                                        \
  GTEST_SKIP() << "the network lab needs root (network namespaces, veth links, AF_PACKET, TAP)"

// Moves the calling thread into a namespace for the guard's life. Threads started meanwhile
// stay in it; the rest of the process does not move.
class TNetnsGuard {
 public:
  explicit TNetnsGuard(const std::string& Netns);  // raises std::runtime_error
  ~TNetnsGuard();
  TNetnsGuard(const TNetnsGuard&) = delete;
  TNetnsGuard& operator=(const TNetnsGuard&) = delete;

 private:
  int FOriginal = -1;
};

// One machine of a lab: a network namespace. Every method runs `ip` or the command inside it
// and raises std::runtime_error with the command's output when it fails (Run never raises).
class TLabHost {
 public:
  explicit TLabHost(std::string Netns) : FNetns(std::move(Netns)) {}

  const std::string& Netns() const { return FNetns; }
  // "ip netns exec <netns> ", for command lines that continue outside the namespace.
  std::string Exec() const { return "ip netns exec " + FNetns + " "; }
  // Runs Command with /bin/sh inside the namespace (pipes and lists included).
  TCommandResult Run(const std::string& Command) const;
  // The same; raises when the exit code is not 0 and answers the output otherwise.
  std::string Must(const std::string& Command) const;
  // Moves the calling thread into the namespace while the guard lives.
  TNetnsGuard Enter() const { return TNetnsGuard(FNetns); }

  void AddAddress(const std::string& Interface, const std::string& Cidr) const;  // "10.77.0.2/24"
  void AddRoute(const std::string& Route) const;  // what follows `ip route add`: "default via 10.77.0.1"
  // A permanent neighbour entry: no ARP needed for Address.
  void AddNeighbour(const std::string& Interface, const std::string& Address, const std::string& HwAddress) const;
  void SetUp(const std::string& Interface) const;
  // Offloads off, as on a real wire: frames leave and arrive with complete checksums and no
  // larger than 1514 bytes.
  void DisableOffloads(const std::string& Interface) const;
  // The interface's hardware address as "aa:bb:cc:dd:ee:ff".
  std::string HwAddress(const std::string& Interface) const;
  // A counter of /sys/class/net/<Interface>/statistics ("rx_bytes", "tx_packets", ...).
  uint64_t Counter(const std::string& Interface, const std::string& Name) const;

 private:
  std::string ReadSys(const std::string& Path) const;  // below /sys/class/net, trailing space gone
  std::string FNetns;
};

class TLab {
 public:
  TLab();  // no hosts yet; raises std::runtime_error when the reaper cannot start
  virtual ~TLab();
  TLab(const TLab&) = delete;
  TLab& operator=(const TLab&) = delete;

  // A new namespace with its loopback up; Role ends its name. The host lives as long as the lab.
  TLabHost& AddHost(const std::string& Role);
  // A veth pair from InterfaceA in A to InterfaceB in B, both ends up (offloads untouched).
  void Link(const TLabHost& A, const std::string& InterfaceA, const TLabHost& B, const std::string& InterfaceB) const;
  // What every namespace name of this lab starts with.
  const std::string& Prefix() const { return FPrefix; }

 private:
  void StartReaper();

  std::string FPrefix;
  std::vector<std::unique_ptr<TLabHost>> FHosts;
  int FReaperPipe = -1;
  int FReaperPid = -1;
};

// The core's host and its peer on one veth link: "host" with lan0, "peer" with eth0 at
// 10.77.0.2/24, offloads off on the peer's end (the core turns them off on its own end). With
// lan0 bound with `+stack`, the host's address 10.77.0.1/24 goes on the core's TAP, kTap.
class TStackLab : public TLab {
 public:
  static constexpr const char* kHostIf = "lan0";
  static constexpr const char* kPeerIf = "eth0";
  static constexpr const char* kTap = "qslan0";
  static constexpr const char* kPeerAddress = "10.77.0.2";
  static constexpr const char* kHostAddress = "10.77.0.1";

  TStackLab();

  TLabHost& Host() const { return FHost; }
  TLabHost& Peer() const { return FPeer; }
  // Re-creates the link (and the peer's address) after a test removed lan0.
  void CreateLink() const;

 private:
  TLabHost& FHost;
  TLabHost& FPeer;
};

// A client and a server on either side of the core's host, whose two ports the core bridges
// without a host stack: "core" with lan0 (the client's side) and lan1 (the server's side),
// "client" with eth0 at 10.77.0.2/24, "server" with eth0 at 10.77.0.3/24; offloads off on all
// four ends.
class TBridgedLab : public TLab {
 public:
  static constexpr const char* kClientPort = "lan0";
  static constexpr const char* kServerPort = "lan1";
  static constexpr const char* kEndIf = "eth0";
  static constexpr const char* kClientAddress = "10.77.0.2";
  static constexpr const char* kServerAddress = "10.77.0.3";

  TBridgedLab();

  TLabHost& Core() const { return FCore; }
  TLabHost& Client() const { return FClient; }
  TLabHost& Server() const { return FServer; }
  // Permanent neighbour entries on the client and the server for each other, so that traffic
  // between them needs no ARP (a blocked rule drops ARP too).
  void AddStaticNeighbours() const;

 private:
  TLabHost& FCore;
  TLabHost& FClient;
  TLabHost& FServer;
};

}  // namespace qs::test

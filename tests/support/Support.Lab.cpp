#include "tests/support/Support.Lab.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qs::test {

namespace {

std::atomic<int> gLabCount{0};

}  // namespace

bool IsRoot() { return ::geteuid() == 0; }

// ---- TNetnsGuard ------------------------------------------------------------------------------

TNetnsGuard::TNetnsGuard(const std::string& Netns) {
  FOriginal = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (FOriginal < 0) throw std::runtime_error(std::string("open own namespace: ") + std::strerror(errno));
  const std::string path = "/run/netns/" + Netns;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    ::close(FOriginal);
    throw std::runtime_error("setns " + path + ": " + std::strerror(err));
  }
  ::close(fd);
}

TNetnsGuard::~TNetnsGuard() {
  (void)::setns(FOriginal, CLONE_NEWNET);
  ::close(FOriginal);
}

// ---- TLabHost ---------------------------------------------------------------------------------

TCommandResult TLabHost::Run(const std::string& Command) const {
  return RunCommand(Exec() + "sh -c " + ShellQuote(Command));
}

std::string TLabHost::Must(const std::string& Command) const {
  TCommandResult r = Run(Command);
  if (r.ExitCode != 0)
    throw std::runtime_error(FNetns + ": " + Command + " failed (" + std::to_string(r.ExitCode) + "): " + r.Output);
  return std::move(r.Output);
}

void TLabHost::AddAddress(const std::string& Interface, const std::string& Cidr) const {
  Must("ip addr add " + Cidr + " dev " + Interface);
}

void TLabHost::AddRoute(const std::string& Route) const { Must("ip route add " + Route); }

void TLabHost::AddNeighbour(const std::string& Interface, const std::string& Address,
                            const std::string& HwAddress) const {
  Must("ip neigh replace " + Address + " lladdr " + HwAddress + " dev " + Interface + " nud permanent");
}

void TLabHost::SetUp(const std::string& Interface) const { Must("ip link set " + Interface + " up"); }

void TLabHost::DisableOffloads(const std::string& Interface) const {
  Must("ethtool -K " + Interface + " tso off gso off gro off tx off rx off");
}

// Reads a file of the namespace's own /sys, which `ip netns exec` mounts for the command; the
// command runs without a shell in between, so that counters read as close to the moment as can be.
std::string TLabHost::ReadSys(const std::string& Path) const {
  TCommandResult r = RunCommand(Exec() + "cat " + ShellQuote("/sys/class/net/" + Path));
  if (r.ExitCode != 0) throw std::runtime_error(FNetns + ": cannot read /sys/class/net/" + Path + ": " + r.Output);
  while (!r.Output.empty() && (r.Output.back() == '\n' || r.Output.back() == ' ')) r.Output.pop_back();
  return std::move(r.Output);
}

std::string TLabHost::HwAddress(const std::string& Interface) const { return ReadSys(Interface + "/address"); }

uint64_t TLabHost::Counter(const std::string& Interface, const std::string& Name) const {
  return std::stoull(ReadSys(Interface + "/statistics/" + Name));
}

// ---- TLab -------------------------------------------------------------------------------------

TLab::TLab() : FPrefix("qsl" + std::to_string(::getpid()) + "n" + std::to_string(gLabCount.fetch_add(1)) + "-") {
  StartReaper();
}

TLab::~TLab() {
  // The reaper cleans up when its end of the pipe closes; waiting for it means everything is
  // gone when the lab is.
  if (FReaperPipe >= 0) ::close(FReaperPipe);
  if (FReaperPid > 0) ::waitpid(FReaperPid, nullptr, 0);
}

TLabHost& TLab::AddHost(const std::string& Role) {
  const std::string name = FPrefix + Role;
  MustRun("ip netns add " + name);
  FHosts.push_back(std::make_unique<TLabHost>(name));
  TLabHost& host = *FHosts.back();
  host.SetUp("lo");
  return host;
}

void TLab::Link(const TLabHost& A, const std::string& InterfaceA, const TLabHost& B,
                const std::string& InterfaceB) const {
  MustRun("ip -n " + A.Netns() + " link add " + InterfaceA + " type veth peer name " + InterfaceB + " netns " +
          B.Netns());
  B.SetUp(InterfaceB);
  A.SetUp(InterfaceA);
}

void TLab::StartReaper() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  // Processes first (a namespace lives as long as one of them), never the test process itself,
  // which may have a thread inside; then the names.
  const std::string script =
      "cat >/dev/null; owner=" + std::to_string(::getpid()) +
      "; spaces=$(ip netns list | awk -v p=" + FPrefix + " 'index($1, p) == 1 {print $1}')"
      "; for ns in $spaces; do ip netns pids \"$ns\" | grep -vx \"$owner\" | xargs -r kill -9; done"
      "; for ns in $spaces; do ip netns del \"$ns\"; done; exit 0";
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error(std::string("fork: ") + std::strerror(err));
  }
  if (pid == 0) {
    // Only the read end stays open in the reaper, as its standard input.
    ::dup2(fds[0], 0);
    ::setsid();  // a Ctrl-C on the test does not stop the cleanup
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[0]);
  FReaperPipe = fds[1];
  FReaperPid = pid;
}

// ---- the two labs the tests use ---------------------------------------------------------------

TStackLab::TStackLab() : FHost(AddHost("host")), FPeer(AddHost("peer")) { CreateLink(); }

void TStackLab::CreateLink() const {
  Link(FHost, kHostIf, FPeer, kPeerIf);
  FPeer.DisableOffloads(kPeerIf);
  FPeer.AddAddress(kPeerIf, std::string(kPeerAddress) + "/24");
}

TBridgedLab::TBridgedLab() : FCore(AddHost("core")), FClient(AddHost("client")), FServer(AddHost("server")) {
  Link(FCore, kClientPort, FClient, kEndIf);
  Link(FCore, kServerPort, FServer, kEndIf);
  for (const char* port : {kClientPort, kServerPort}) FCore.DisableOffloads(port);
  FClient.DisableOffloads(kEndIf);
  FServer.DisableOffloads(kEndIf);
  FClient.AddAddress(kEndIf, std::string(kClientAddress) + "/24");
  FServer.AddAddress(kEndIf, std::string(kServerAddress) + "/24");
}

void TBridgedLab::AddStaticNeighbours() const {
  FClient.AddNeighbour(kEndIf, kServerAddress, FServer.HwAddress(kEndIf));
  FServer.AddNeighbour(kEndIf, kClientAddress, FClient.HwAddress(kEndIf));
}

}  // namespace qs::test

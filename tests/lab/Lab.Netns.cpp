#include "tests/lab/Lab.Netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace qs::lab {

namespace {

std::atomic<int> gLabCount{0};

void Must(const TCommandResult& r, const std::string& what) {
  if (r.ExitCode != 0) throw std::runtime_error(what + " failed (" + std::to_string(r.ExitCode) + "): " + r.Output);
}

}  // namespace

bool IsRoot() { return ::geteuid() == 0; }

TCommandResult RunCommand(const std::string& command) {
  TCommandResult r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.Output.append(buf.data(), n);
  const int status = ::pclose(p);
  r.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TNetnsGuard::TNetnsGuard(const std::string& netns) {
  FOriginal = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (FOriginal < 0) throw std::runtime_error(std::string("open own namespace: ") + std::strerror(errno));
  const std::string path = "/run/netns/" + netns;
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

TLab::TLab() {
  const std::string stem = "qsl" + std::to_string(::getpid());
  const int n = gLabCount.fetch_add(1);
  FHost = stem + "h" + std::to_string(n);
  FPeer = stem + "p" + std::to_string(n);
  StartReaper();
  try {
    Must(RunCommand("ip netns add " + FHost), "ip netns add " + FHost);
    Must(RunCommand("ip netns add " + FPeer), "ip netns add " + FPeer);
    MustInHost("ip link set lo up");
    MustInPeer("ip link set lo up");
    CreateLink();
  } catch (...) {
    RunCommand("ip netns del " + FHost + "; ip netns del " + FPeer);
    throw;
  }
}

void TLab::CreateLink() const {
  Must(RunCommand("ip -n " + FHost + " link add " + kHostIf + " type veth peer name " + kPeerIf + " netns " + FPeer),
       "ip link add veth");
  MustInPeer(std::string("ethtool -K ") + kPeerIf + " tso off gso off gro off tx off rx off");
  MustInPeer(std::string("ip addr add ") + kPeerAddress + "/24 dev " + kPeerIf);
  MustInPeer(std::string("ip link set ") + kPeerIf + " up");
  MustInHost(std::string("ip link set ") + kHostIf + " up");
}

TLab::~TLab() {
  RunCommand("ip netns del " + FHost + "; ip netns del " + FPeer);
  if (FReaperPipe >= 0) ::close(FReaperPipe);  // the reaper finds nothing left and ends
  if (FReaperPid > 0) ::waitpid(FReaperPid, nullptr, 0);
}

void TLab::StartReaper() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  const std::string script = "cat >/dev/null; ip netns del " + FHost + " 2>/dev/null; ip netns del " + FPeer +
                             " 2>/dev/null; exit 0";
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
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

TCommandResult TLab::InHost(const std::string& command) const {
  return RunCommand("ip netns exec " + FHost + " " + command);
}

TCommandResult TLab::InPeer(const std::string& command) const {
  return RunCommand("ip netns exec " + FPeer + " " + command);
}

void TLab::MustInHost(const std::string& command) const { Must(InHost(command), FHost + ": " + command); }
void TLab::MustInPeer(const std::string& command) const { Must(InPeer(command), FPeer + ": " + command); }

}  // namespace qs::lab

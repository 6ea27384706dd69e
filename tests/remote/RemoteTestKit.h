#pragma once
// Helpers for tests that talk to a real server on 127.0.0.1: raw sockets and curl runs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/Support.Command.h"
#include "tests/support/Support.Files.h"

namespace qs::testkit {

// A TCP connection to 127.0.0.1, closed on destruction.
class TRawSocket {
 public:
  explicit TRawSocket(uint16_t Port) {
    Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(Port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Connected = ::connect(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~TRawSocket() {
    if (Fd >= 0) ::close(Fd);
  }
  TRawSocket(const TRawSocket&) = delete;
  TRawSocket& operator=(const TRawSocket&) = delete;

  bool Send(const std::string& Data) {
    return ::send(Fd, Data.data(), Data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(Data.size());
  }
  // Everything until the peer closes, or until Timeout passes without news.
  std::string ReadUntilClosed(std::chrono::milliseconds Timeout, bool& Closed) {
    std::string out;
    Closed = false;
    while (true) {
      pollfd p{Fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(Timeout.count())) <= 0) return out;
      char buf[4096];
      const ssize_t n = ::recv(Fd, buf, sizeof buf, 0);
      if (n <= 0) {
        Closed = true;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // True when the peer has closed the connection (nothing else is pending on it).
  bool PeerClosedNow() {
    pollfd p{Fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::recv(Fd, &c, 1, MSG_PEEK) == 0;
  }

  int Fd = -1;
  bool Connected = false;
};

struct TCurlResult {
  int ExitCode = -1;
  int Status = 0;
  std::string Headers;
  std::string Body;
};

// Runs curl with the arguments (each quoted for the shell); headers and body are collected.
inline TCurlResult RunCurl(const std::vector<std::string>& Args) {
  test::TTempDir dir;
  const std::string headers = dir.File("headers");
  const std::string body = dir.File("body");
  std::string cmd = "curl -s -m 20 -D " + test::ShellQuote(headers) + " -o " + test::ShellQuote(body) +
                    " -w '%{http_code}'";
  for (const auto& a : Args) cmd += " " + test::ShellQuote(a);
  const test::TCommandResult run = test::RunCommand(cmd);
  TCurlResult r;
  r.ExitCode = run.ExitCode;
  r.Status = std::atoi(run.Output.c_str());
  r.Headers = test::ReadFile(headers);
  r.Body = test::ReadFile(body);
  return r;
}

}  // namespace qs::testkit

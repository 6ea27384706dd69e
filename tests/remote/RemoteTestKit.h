#pragma once
// Helpers for tests that talk to a real server on 127.0.0.1: raw sockets, curl runs, temp files.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

inline std::string ReadFile(const std::filesystem::path& Path) {
  std::ifstream in(Path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::filesystem::path& Path, const std::string& Data) {
  std::ofstream out(Path, std::ios::binary);
  out << Data;
}

// A folder of its own under the system's temporary folder, removed on destruction.
class TTempDir {
 public:
  TTempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "qs-remote-XXXXXX").string();
    Path = ::mkdtemp(templ.data());
  }
  ~TTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(Path, ec);
  }
  std::filesystem::path Path;
};

inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs curl with the arguments (each quoted for the shell); headers and body are collected.
inline TCurlResult RunCurl(const std::vector<std::string>& Args) {
  TTempDir dir;
  const auto headers = dir.Path / "headers";
  const auto body = dir.Path / "body";
  std::string cmd = "curl -s -m 20 -D " + ShellQuote(headers.string()) + " -o " +
                    ShellQuote(body.string()) + " -w '%{http_code}'";
  for (const auto& a : Args) cmd += " " + ShellQuote(a);
  TCurlResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 64> buf{};
  std::string code;
  while (fgets(buf.data(), buf.size(), p)) code += buf.data();
  const int rc = ::pclose(p);
  r.ExitCode = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.Status = code.empty() ? 0 : std::stoi(code);
  r.Headers = ReadFile(headers);
  r.Body = ReadFile(body);
  return r;
}

}  // namespace qs::testkit

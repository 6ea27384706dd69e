#include "common/Common.SecretFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/Common.Exceptions.h"

namespace qs {

namespace {

// Closes the descriptor when the scope ends.
class TFd {
 public:
  explicit TFd(int Fd) : FFd(Fd) {}
  ~TFd() {
    if (FFd >= 0) ::close(FFd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return FFd; }

 private:
  int FFd;
};

[[noreturn]] void Refuse(const std::string& Path, const std::string& Reason) {
  throw ESecretFileError(Path + ": " + Reason);
}

}  // namespace

std::string ReadSecretFile(const std::string& Path) {
  // The checks look at the opened file itself, so the file cannot be swapped between them.
  TFd fd(::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.Get() < 0) Refuse(Path, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) Refuse(Path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) Refuse(Path, "not a regular file");
  if (st.st_uid != ::geteuid() && st.st_uid != 0) Refuse(Path, "owned by another user");
  if ((st.st_mode & (S_IRWXO | S_IWGRP)) != 0)
    Refuse(Path, Format("mode %04o lets other users read or change it (use chmod 600)",
                        static_cast<unsigned>(st.st_mode & 07777)));
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Refuse(Path, std::strerror(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > (1u << 16)) Refuse(Path, "too long for a password file");
  }
  const size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  return text;
}

}  // namespace qs

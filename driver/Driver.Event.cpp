#include "driver/Driver.Event.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <utility>

namespace qs::ostdrv {

TEventRef::~TEventRef() { Release(); }

TEventRef::TEventRef(TEventRef&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TEventRef& TEventRef::operator=(TEventRef&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

bool TEventRef::Reference(int64_t fd, TEventRef& out) {
  out.Release();
  if (fd <= 0 || fd > INT_MAX) return false;
  // Only an event object may be referenced: the descriptor must be an eventfd.
  char target[64] = {};
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
  if (n <= 0 || std::strcmp(target, "anon_inode:[eventfd]") != 0) return false;
  int dup = fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return false;
  out.fd_ = dup;
  return true;
}

void TEventRef::Signal() const {
  if (fd_ < 0) return;
  uint64_t one = 1;
  // A full counter (never reached in practice) only means the event is already signalled.
  [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof(one));
}

void TEventRef::Release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace qs::ostdrv

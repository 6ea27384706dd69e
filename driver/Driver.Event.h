#pragma once
// A referenced user-mode event: the driver's own duplicate of an eventfd descriptor, so the
// event stays valid however the caller's descriptor fares. Signalling adds 1 to the counter;
// the reader resets it by reading (an auto-reset event).

#include <cstdint>

namespace qs::ostdrv {

class TEventRef {
 public:
  TEventRef() = default;
  ~TEventRef();
  TEventRef(TEventRef&& other) noexcept;
  TEventRef& operator=(TEventRef&& other) noexcept;
  TEventRef(const TEventRef&) = delete;
  TEventRef& operator=(const TEventRef&) = delete;

  // References `fd` if it is an eventfd descriptor of this process; false otherwise.
  static bool Reference(int64_t fd, TEventRef& out);

  bool IsSet() const { return fd_ >= 0; }
  void Signal() const;
  void Release();

 private:
  int fd_ = -1;
};

}  // namespace qs::ostdrv

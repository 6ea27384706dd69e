#pragma once
// The core's side of the packet filter: the process-wide driver handle and the LAN filter, the
// static filter table that lets traffic between two addresses of one LAN range pass inside the
// driver, neither shaped nor counted.
//
// Thread safety: the handle may be used from any thread (ostapi allows it); it is set and
// cleared only by TCoreDriverSession, before the capture threads start and after they end.

#include <cstdint>
#include <vector>

#include "common/Common.Settings.h"
#include "driver/ostapi.h"

namespace qs {

inline constexpr const char* kDriverName = "OSTDRV";

// Opens the driver for the core's lifetime and publishes the handle through CoreDriver().
// Raises EHardException "Error loading network driver" when the driver is not reachable.
class TCoreDriverSession {
 public:
  TCoreDriverSession();
  ~TCoreDriverSession();  // closes the handle
  TCoreDriverSession(const TCoreDriverSession&) = delete;
  TCoreDriverSession& operator=(const TCoreDriverSession&) = delete;

  OSTAPI_HANDLE Handle() const noexcept { return FHandle; }

 private:
  OSTAPI_HANDLE FHandle = nullptr;
};

// The handle of the open session; null when none is open.
OSTAPI_HANDLE CoreDriver() noexcept;

// The static filter table for FilterList: count, then one 181-byte record per range (both
// directions, pass, network layer, source and destination in the range).
std::vector<uint8_t> BuildLanFilterTable(const TFilterList& FilterList);

// With FilterUsed, installs the table of FilterList ("Unable to setup LAN filter" on failure);
// otherwise removes any table ("Unable to remove LAN filter"). Failures are warnings only.
void ApplyLanFilter(OSTAPI_HANDLE Driver, bool FilterUsed, const TFilterList& FilterList);

}  // namespace qs

#pragma once
// Loads and unloads the in-process driver: creates the filter driver with its `[Driver]`
// parameters, registers the control device "OSTDRV", and starts the backend whose adapters
// attach to it. Destruction unloads in reverse: the device goes, the adapters detach.

#include <memory>

#include "driver/Driver.Device.h"
#include "driver/Driver.Filter.h"
#include "driver/Ndis.h"

namespace qs {

class TDriverHost {
 public:
  TDriverHost(const ostdrv::TDriverParameters& params, std::unique_ptr<INdisBackend> backend);
  ~TDriverHost();
  TDriverHost(const TDriverHost&) = delete;
  TDriverHost& operator=(const TDriverHost&) = delete;

  ostdrv::TFilterDriver& Driver() { return *driver_; }
  ostdrv::TControlDevice& Device() { return *device_; }
  INdisBackend& Backend() { return *backend_; }

 private:
  std::shared_ptr<ostdrv::TFilterDriver> driver_;
  std::shared_ptr<ostdrv::TControlDevice> device_;
  std::unique_ptr<INdisBackend> backend_;
};

}  // namespace qs

#include "driver/Driver.Host.h"

namespace qs {

TDriverHost::TDriverHost(const ostdrv::TDriverParameters& params, std::unique_ptr<INdisBackend> backend)
    : driver_(std::make_shared<ostdrv::TFilterDriver>(params)),
      device_(std::make_shared<ostdrv::TControlDevice>(driver_)),
      backend_(std::move(backend)) {
  ostdrv::TControlDevice::Register(ostdrv::kDeviceName, device_);
  try {
    if (backend_) backend_->Start(*driver_);
  } catch (...) {
    ostdrv::TControlDevice::Unregister(ostdrv::kDeviceName);
    throw;
  }
}

TDriverHost::~TDriverHost() {
  ostdrv::TControlDevice::Unregister(ostdrv::kDeviceName);
  if (backend_) backend_->Stop();
  for (const auto& adapter : driver_->Adapters()) driver_->ResetPacketQueue(*adapter);
  driver_->FilterTable().Reset();
}

}  // namespace qs

#pragma once
// The control device "OSTDRV": open counting and the control requests of the filter library.
// Buffered transfer as on the original platform: input and output share one system buffer the
// device allocates; the caller's buffers are only read (input) and written (the returned bytes).
// Record pointers inside requests are the caller's own memory in this process.
//
// Thread safety: any number of callers may be inside DeviceIoControl at once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "driver/Driver.Filter.h"

namespace qs::ostdrv {

inline constexpr const char* kDeviceName = "OSTDRV";

class TControlDevice;

// One open handle of the device (a file object).
class TDeviceFile {
 public:
  explicit TDeviceFile(std::shared_ptr<TControlDevice> device) : Device(std::move(device)) {}
  const std::shared_ptr<TControlDevice> Device;
};

class TControlDevice : public std::enable_shared_from_this<TControlDevice> {
 public:
  explicit TControlDevice(std::shared_ptr<TFilterDriver> driver);

  // Registration under the device name; Open finds the registered device.
  static void Register(const std::string& name, std::shared_ptr<TControlDevice> device);
  static void Unregister(const std::string& name);
  static std::unique_ptr<TDeviceFile> Open(const std::string& name);

  std::unique_ptr<TDeviceFile> Create();
  void Cleanup(TDeviceFile& file);
  void Close(std::unique_ptr<TDeviceFile> file);

  // One control request; answers the completion status and sets `bytes` to the bytes written
  // to `out`. `in` must hold `inLength` bytes and `out` `outLength` bytes.
  uint32_t DeviceIoControl(const TDeviceFile* file, uint32_t code, const void* in, uint32_t inLength, void* out,
                           uint32_t outLength, uint32_t& bytes);

  int32_t OpenCount() const { return openCount_.load(); }
  TFilterDriver& Driver() { return *driver_; }

 private:
  void TestLastClose();
  uint32_t OidRequest(uint32_t code, uint8_t* buffer, uint32_t inLength, uint32_t outLength, uint32_t& bytes);
  uint32_t Dispatch(uint32_t code, uint8_t* buffer, uint32_t inLength, uint32_t outLength, uint32_t& bytes);

  const std::shared_ptr<TFilterDriver> driver_;
  std::atomic<int32_t> openCount_{0};
};

}  // namespace qs::ostdrv

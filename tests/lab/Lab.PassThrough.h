#pragma once
// The smallest user of the control device: diverts every frame of one adapter (mode 03) and
// injects each frame back in its own direction, unchanged, the way the core's capture spine
// does before any rule exists. A worker thread waits on the adapter's packet event and moves
// batches of up to 256 records.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/Driver.Device.h"
#include "driver/Driver.Types.h"
#include "driver/linux/Linux.Fd.h"

namespace qs::test {

class TPassThroughReader {
 public:
  // Opens a handle, finds `adapterName` among the bound adapters and sets `mode`; raises
  // std::runtime_error when the adapter is not listed or a request fails.
  TPassThroughReader(ostdrv::TControlDevice& device, const std::string& adapterName,
                     uint32_t mode = ostdrv::kModeSendRedirect | ostdrv::kModeRecvRedirect);
  ~TPassThroughReader();

  // Stops the worker and closes the handle; the last close returns the adapter to mode 0.
  void Close();
  uint64_t Frames() const { return FFrames.load(); }
  uint64_t Handle() const { return FHandle; }

 private:
  uint32_t Ioctl(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength);
  void Run();
  void Inject(uint32_t code, const std::vector<ostdrv::PACKET_RECORD*>& records);

  ostdrv::TControlDevice& FDevice;
  std::unique_ptr<ostdrv::TDeviceFile> FFile;
  uint64_t FHandle = 0;
  lnx::TFd FPacketEvent;
  lnx::TFd FStopEvent;
  std::atomic<bool> FStop{false};
  std::atomic<uint64_t> FFrames{0};
  std::vector<ostdrv::PACKET_RECORD> FRecords;  // the worker's batch
  std::thread FThread;
};

// Looks up an adapter's handle by name in the bound-adapter list; 0 when absent.
uint64_t FindAdapterHandle(ostdrv::TControlDevice& device, const ostdrv::TDeviceFile& file, const std::string& name);

}  // namespace qs::test

#include "tests/lab/Lab.PassThrough.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace qs::test {

using namespace qs::ostdrv;

namespace {
constexpr uint32_t kBatch = 256;
}

uint64_t FindAdapterHandle(TControlDevice& device, const TDeviceFile& file, const std::string& name) {
  auto list = std::make_unique<BOUND_ADAPTER_LIST>();
  uint32_t bytes = 0;
  if (device.DeviceIoControl(&file, IOCTL_GET_ADAPTER_LIST, nullptr, 0, list.get(), sizeof(BOUND_ADAPTER_LIST),
                             bytes) != kStatusSuccess)
    return 0;
  for (uint32_t i = 0; i < list->Count && i < kMaxAdapters; ++i)
    if (strncmp(list->Names[i], name.c_str(), sizeof list->Names[i]) == 0) return list->Handles[i];
  return 0;
}

TPassThroughReader::TPassThroughReader(TControlDevice& device, const std::string& adapterName, uint32_t mode)
    : FDevice(device), FFile(device.Create()), FRecords(kBatch) {
  FHandle = FindAdapterHandle(device, *FFile, adapterName);
  if (FHandle == 0) throw std::runtime_error("adapter " + adapterName + " is not bound");
  FPacketEvent.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  FStopEvent.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  ADAPTER_EVENT_REQUEST ev{FHandle, static_cast<uint64_t>(FPacketEvent.Get())};
  if (Ioctl(IOCTL_SET_PACKET_EVENT, &ev, sizeof ev, nullptr, 0) != kStatusSuccess)
    throw std::runtime_error("IOCTL_SET_PACKET_EVENT failed");
  ADAPTER_MODE_REQUEST m{FHandle, mode};
  if (Ioctl(IOCTL_SET_ADAPTER_MODE, &m, sizeof m, nullptr, 0) != kStatusSuccess)
    throw std::runtime_error("IOCTL_SET_ADAPTER_MODE failed");
  FThread = std::thread([this] { Run(); });
}

TPassThroughReader::~TPassThroughReader() { Close(); }

void TPassThroughReader::Close() {
  if (FThread.joinable()) {
    FStop = true;
    const uint64_t one = 1;
    (void)!::write(FStopEvent.Get(), &one, sizeof one);
    FThread.join();
  }
  if (FFile) FDevice.Close(std::move(FFile));
}

uint32_t TPassThroughReader::Ioctl(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength) {
  uint32_t bytes = 0;
  return FDevice.DeviceIoControl(FFile.get(), code, in, inLength, out, outLength, bytes);
}

void TPassThroughReader::Inject(uint32_t code, const std::vector<PACKET_RECORD*>& records) {
  if (records.empty()) return;
  std::vector<uint64_t> request(2 + records.size());
  auto* header = reinterpret_cast<PACKET_BATCH_REQUEST*>(request.data());
  header->AdapterHandle = FHandle;
  header->Count = static_cast<uint32_t>(records.size());
  header->Filled = 0;
  for (size_t i = 0; i < records.size(); ++i) request[2 + i] = reinterpret_cast<uint64_t>(records[i]);
  const auto size = static_cast<uint32_t>(request.size() * sizeof(uint64_t));
  Ioctl(code, request.data(), size, nullptr, 0);
}

void TPassThroughReader::Run() {
  std::vector<uint64_t> request(2 + kBatch);
  auto* header = reinterpret_cast<PACKET_BATCH_REQUEST*>(request.data());
  const auto size = static_cast<uint32_t>(request.size() * sizeof(uint64_t));
  std::vector<PACKET_RECORD*> down, up;
  pollfd fds[2] = {{FPacketEvent.Get(), POLLIN, 0}, {FStopEvent.Get(), POLLIN, 0}};
  while (!FStop) {
    if (::poll(fds, 2, -1) < 0) continue;
    uint64_t counter;
    (void)!::read(FPacketEvent.Get(), &counter, sizeof counter);
    for (;;) {
      header->AdapterHandle = FHandle;
      header->Count = kBatch;
      header->Filled = 0;
      for (uint32_t i = 0; i < kBatch; ++i) request[2 + i] = reinterpret_cast<uint64_t>(&FRecords[i]);
      if (Ioctl(IOCTL_READ_PACKETS, request.data(), size, request.data(), size) != kStatusSuccess) break;
      const uint32_t filled = header->Filled;
      down.clear();
      up.clear();
      for (uint32_t i = 0; i < filled && i < kBatch; ++i)
        (FRecords[i].DeviceFlags == kDirSend ? down : up).push_back(&FRecords[i]);
      // Counted before they go on: a test that saw the last reply arrive reads them all.
      FFrames += filled;
      Inject(IOCTL_SEND_PACKETS_TO_ADAPTER, down);
      Inject(IOCTL_SEND_PACKETS_TO_PROTOCOLS, up);
      if (filled < kBatch) break;
    }
  }
}

}  // namespace qs::test

// Parses arbitrary bytes as a frame and writes the parsed record back. The input sits in a buffer
// of exactly its own size, so any read or write past the frame is caught by AddressSanitizer.
// Checked on the way: PayloadOffset stays within the frame, and a frame that was written back
// parses to the very record that was written.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/engine/Core.Frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > qs::kMaxFrameSize) Size = qs::kMaxFrameSize;
  std::vector<uint8_t> frame(Data, Data + Size);
  const uint32_t length = static_cast<uint32_t>(Size);

  qs::TFrameInfo info;
  qs::ParseFrame(frame, length, 1, info);
  if (info.HasPorts() && (info.PayloadOffset > length || !info.HasIP())) std::abort();

  // Write back a changed record, as a port mapping would.
  qs::TFrameInfo changed = info;
  if (changed.HasPorts()) changed.DstPort ^= 0x5A5A;
  if (changed.HasIP()) changed.HopLimit ^= 0x11;
  if (qs::WriteFrame(frame, length, changed)) {
    qs::TFrameInfo again;
    qs::ParseFrame(frame, length, 1, again);
    if (std::memcmp(&again, &changed, sizeof(again)) != 0) std::abort();
  }
  return 0;
}

#pragma once
// The data path: the send and receive handlers with their per-list step, classification of a
// record by mode flags and filter table, and injection of records down to the wire or up to
// the stack. Nothing here allocates: records come from the pool, injected lists live on the
// stack for the port call.

#include <cstdint>
#include <span>

#include "driver/Driver.Filter.h"

namespace qs::ostdrv {

void SendHandler(TFilterDriver& driver, TFilterModule& module, std::span<const TNetBufferList* const> lists);
void ReceiveHandler(TFilterDriver& driver, TFilterModule& module, std::span<const TNetBufferList* const> lists,
                    bool resources);

// Sets the record's device flags for `direction` and answers its classification result.
uint32_t ClassifyRecord(TFilterDriver& driver, TFilterModule& module, PACKET_RECORD& record, uint32_t direction);

// A read of the module's queue that first polls its port: frames the poll queues are for the
// reader that is running it, so they do not signal the packet event (that would only wake the
// reader once more for frames it has already read). At most one is open on a thread.
class TReaderPollScope {
 public:
  explicit TReaderPollScope(const TFilterModule& module) noexcept;
  ~TReaderPollScope();
  TReaderPollScope(const TReaderPollScope&) = delete;
  TReaderPollScope& operator=(const TReaderPollScope&) = delete;
};

// Injects the record's frame downwards (towards the wire) or upwards (towards the stack).
// False when nothing was sent: adapter not Running, bad length. The record is not kept.
bool InjectRecord(TFilterModule& module, const PACKET_RECORD& record, bool upwards);

// Injects the records' frames in one port call, in their order (so a backend can hand a whole
// batch to the wire with one system call); records InjectRecord would refuse are skipped. At
// most kMaxInjectBatch records per call. The number handed to the port.
inline constexpr size_t kMaxInjectBatch = 256;
size_t InjectRecords(TFilterModule& module, std::span<const PACKET_RECORD* const> records, bool upwards);

}  // namespace qs::ostdrv

#pragma once
// Usage figures as the usage queries return them: byte counts per day, for all streams of a
// selection together (grouped) or per stream (ungrouped).
//
// Thread safety: none.

#include <cstdint>

#include "common/Common.Types.h"

namespace qs {

class TCommonUsageBytes : public TRemotable {
 public:
  QS_REMOTABLE(TCommonUsageBytes)

  uint64_t RecvBytes = 0;
  uint64_t SendBytes = 0;

  uint64_t TotalBytes() const { return RecvBytes + SendBytes; }
};

class TCommonStreamUsageBytes : public TCommonUsageBytes {
 public:
  QS_REMOTABLE(TCommonStreamUsageBytes)

  uint32_t StreamID = 0;
};

class TCommonUsageGroupedItem : public TCommonUsageBytes {
 public:
  QS_REMOTABLE(TCommonUsageGroupedItem)

  TDateTime Day = 0;
};

class TCommonUsageUngroupedItem : public TCommonStreamUsageBytes {
 public:
  QS_REMOTABLE(TCommonUsageUngroupedItem)

  TDateTime Day = 0;
};

}  // namespace qs

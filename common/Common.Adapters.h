#pragma once
// Network adapters as the packet filter reports them.
//
// Thread safety: none.

#include <cstdint>
#include <string>

#include "common/Common.Types.h"
#include "common/IPUtil.h"

namespace qs {

class TCommonAdapterItem : public TManagedItem {
 public:
  QS_REMOTABLE(TCommonAdapterItem)

  uint16_t MTU = 0;
  uint32_t Medium = 0;   // the adapter's medium code
  uint64_t Handle = 0;   // the packet filter's handle of the adapter
  THWAddr HWAddr;

  // HWAddr as twelve hexadecimal digits (001A2B3C4D5E). Writing accepts the forms of
  // StrToHWAddr; an empty text gives the zero address, a malformed one raises EConvertError.
  std::string GetHWString() const;
  void SetHWString(const std::string& Text);
};

}  // namespace qs

#pragma once
// Files served by the web-info server (images, style sheets); Name is the file's path.
//
// Thread safety: none.

#include "common/Common.Types.h"

namespace qs {

class TCommonWebFileItem : public TManagedItem {
 public:
  QS_REMOTABLE(TCommonWebFileItem)

  TBytes Bytes;  // the file's content (Base64 in XML)
};

}  // namespace qs

#include "common/Common.Types.h"

#include "common/Common.Version.h"

namespace qs {

std::string GetVersionText() {
  std::string text = Format("%d.%d.%d", QS_VERSION_MAJOR, QS_VERSION_MINOR, QS_VERSION_RELEASE);
  if (QS_VERSION_BUILD != 0) text = Format("%s build %d", text.c_str(), QS_VERSION_BUILD);
  return text;
}

}  // namespace qs

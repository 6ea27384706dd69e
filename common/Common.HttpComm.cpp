#include "common/Common.HttpComm.h"

namespace qs {

TCommonHttpComm::~TCommonHttpComm() = default;

}  // namespace qs

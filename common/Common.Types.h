#pragma once
// Base records, text helpers and the program's version text.
#include <string>

#include "common/Common.Exceptions.h"
#include "common/Common.Remoting.h"

namespace qs {

// "%d.%d.%d" of the build's major, minor and release numbers, with " build %d" when the build
// number is not 0 (3.2.1 build 57).
std::string GetVersionText();

}  // namespace qs

#pragma once
// Web files as the web-info server hands them out: the administrator's images, style sheets
// and scripts, stored in the web file list (table WEBFILE), each served at "/" and its name.
//
// Thread safety: takes the web file list lock for the look-up and the copy.

#include <string>
#include <string_view>

#include "core/remote/Core.Http.Server.h"

namespace qs {

class TCoreWebFileList;

// The first file in list order whose "/" and name equals Path, ignoring the letter case of
// ASCII letters; its bytes go into Response with the content type of its name's extension.
// False, and Response untouched, when no file matches.
bool ServeWebFile(TCoreWebFileList& Files, std::string_view Path, TCoreHttpResponse& Response);

}  // namespace qs

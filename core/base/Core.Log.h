#pragma once
// The engine's log hook: every unit of the packet engine reports through CoreLog, so the event
// log can take the entries over once it exists. Until a hook is set, errors, warnings and
// information go to standard error; critical texts go to ReportCritical (Core.Types), which
// keeps its own hook.
//
// Thread safety: CoreLog and SetCoreLogHook may be called from any thread. The hook is called
// outside the hook lock, so it may itself log.

#include <functional>
#include <string>

#include "common/Common.Logger.h"

namespace qs {

using TCoreLogHook = std::function<void(TLogItemSeverity Severity, const std::string& Text)>;

// An empty hook restores the default.
void SetCoreLogHook(TCoreLogHook Hook);
void CoreLog(TLogItemSeverity Severity, const std::string& Text);

// "Error", "Warning", "Information", "Critical".
const char* SeverityText(TLogItemSeverity Severity);

}  // namespace qs

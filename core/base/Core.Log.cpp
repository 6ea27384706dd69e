/*
 * Passes log texts to one replaceable hook, with standard error and ReportCritical as the fallback
 * while none is set. The lock covers only the exchange or copy of the shared pointer, not the
 * call, so a hook can run on several threads at once and may still be running after its
 * replacement.
 */
#include "core/base/Core.Log.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "core/base/Core.Types.h"

namespace qs {

namespace {

// Created on first use, so logging also works during the static initialisation of other units.
std::mutex& HookLock() {
  static std::mutex lock;
  return lock;
}

// Shared so that a caller keeps the hook alive while it runs, even if it is replaced meanwhile.
std::shared_ptr<const TCoreLogHook>& Hook() {
  static std::shared_ptr<const TCoreLogHook> hook;
  return hook;
}

}  // namespace

const char* SeverityText(TLogItemSeverity Severity) {
  switch (Severity) {
    case TLogItemSeverity::isError: return "Error";
    case TLogItemSeverity::isWarning: return "Warning";
    case TLogItemSeverity::isInfo: return "Information";
    case TLogItemSeverity::isCritical: return "Critical";
  }
  return "Error";
}

void SetCoreLogHook(TCoreLogHook NewHook) {
  // An empty function becomes a null pointer, the one state CoreLog tests for the fallback.
  auto hook = NewHook ? std::make_shared<const TCoreLogHook>(std::move(NewHook)) : nullptr;
  std::lock_guard guard(HookLock());
  Hook() = std::move(hook);
}

void CoreLog(TLogItemSeverity Severity, const std::string& Text) {
  std::shared_ptr<const TCoreLogHook> hook;
  {
    std::lock_guard guard(HookLock());
    hook = Hook();
  }
  if (hook) {
    (*hook)(Severity, Text);
  } else if (Severity == TLogItemSeverity::isCritical) {
    ReportCritical(Text);
  } else {
    std::fprintf(stderr, "%s: %s\n", SeverityText(Severity), Text.c_str());
  }
}

}  // namespace qs

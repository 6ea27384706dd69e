/*
 * Counts failed database writes and turns each run of them into two reports: Failed opens a spell
 * and Succeeded closes it, both deciding under FMutex and calling Report once the lock is
 * released.
 */
#include "core/store/Core.StorageFault.h"

#include <iostream>

#include "common/Common.Exceptions.h"
#include "core/store/SQLiteDB.h"

namespace qs {

TCoreStorageFault::TCoreStorageFault(std::string What, std::string Held)
    : FWhat(std::move(What)), FHeld(std::move(Held)) {}

bool TCoreStorageFault::Failed(const std::exception& E) {
  const auto* sqlite = dynamic_cast<const ESQLiteException*>(&E);
  if (!sqlite || !sqlite->IsStorageFault()) return false;
  bool first = false;
  {
    std::lock_guard lock(FMutex);
    ++FFailures;
    ++FSpellFailures;
    // Taken before FActive is set, so when several threads fail at once just one of them reports
    // the spell.
    first = !FActive;
    FActive = true;
  }
  if (first)
    Report(TLogItemSeverity::isError,
           Format("%s cannot be written to the database (%s); %s", FWhat.c_str(), E.what(), FHeld.c_str()));
  return true;
}

void TCoreStorageFault::Succeeded() {
  uint64_t failed = 0;
  {
    std::lock_guard lock(FMutex);
    // Outside a spell a success ends here, unreported.
    if (!FActive) return;
    FActive = false;
    failed = FSpellFailures;
    // FFailures keeps its value: spells of 3 and 2 failures report 3, then 2, while Failures()
    // reaches 5.
    FSpellFailures = 0;
  }
  Report(TLogItemSeverity::isInfo,
         Format("%s is written to the database again, after %llu failed attempt%s", FWhat.c_str(),
                static_cast<unsigned long long>(failed), failed == 1 ? "" : "s"));
}

bool TCoreStorageFault::Active() const {
  std::lock_guard lock(FMutex);
  return FActive;
}

uint64_t TCoreStorageFault::Failures() const {
  std::lock_guard lock(FMutex);
  return FFailures;
}

// With no OnReport set, the text goes to stderr without its severity.
void TCoreStorageFault::Report(TLogItemSeverity Severity, const std::string& Text) const {
  if (OnReport)
    OnReport(Severity, Text);
  else
    std::cerr << Text << '\n';
}

}  // namespace qs

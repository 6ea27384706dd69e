#pragma once
// Whether one writer of the database (the usage flush, the event log) can write it.
//
// A full disk, a read-only file or an input/output error (ESQLiteException::IsStorageFault) is
// a state, not an event: the writer keeps what it holds and tries again at its next turn. This
// object reports the state's changes once each, through OnReport: the first fault ("Usage cannot
// be written to the database (...)"), then nothing while faults go on, then the first success
// ("Usage is written to the database again"). Other errors are not its business.
//
// Thread safety: any thread; reports are made outside the object's mutex, so OnReport may log.

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include "common/Common.Logger.h"

namespace qs {

class TCoreStorageFault {
 public:
  // What: the writer as the reports name it ("Usage"); Held: what it keeps meanwhile, as the
  // first report ends ("the counts are kept in memory and written once it can be written again").
  TCoreStorageFault(std::string What, std::string Held);

  // The writer's attempt failed with E. True when E is a storage fault, which is then recorded
  // (and reported when it is the first of a spell); false for any other error.
  bool Failed(const std::exception& E);
  // The writer's attempt succeeded; ends a spell of faults.
  void Succeeded();

  // In a spell of faults.
  bool Active() const;
  // Failed attempts in all spells so far.
  uint64_t Failures() const;

  std::function<void(TLogItemSeverity Severity, const std::string& Text)> OnReport;

 private:
  void Report(TLogItemSeverity Severity, const std::string& Text) const;

  const std::string FWhat;
  const std::string FHeld;
  mutable std::mutex FMutex;
  bool FActive = false;      // guarded by FMutex
  uint64_t FFailures = 0;    // guarded by FMutex
  uint64_t FSpellFailures = 0;  // guarded by FMutex
};

}  // namespace qs

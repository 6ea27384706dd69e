#pragma once
// THttpLoginGuard: slows down password guessing and reports it.
//
// Failed logins are counted per source (an IPv4 address, or the /64 prefix of an IPv6
// address, since one machine holds a whole /64) over a sliding minute. A source with more
// than FreeFailures failures in that minute gets its further login checks spaced Delay apart,
// whatever their credentials, until its failures age out; 3,000 guesses then take 50 minutes
// instead of a second. The first failure of a source, and after that at most one per source
// and minute, is to be logged, with the count of failures since the last entry.
//
// Thread safety: none; the server's event loop alone uses it. Time is passed in, so tests
// drive it with their own clock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qs {

class THttpLoginGuard {
 public:
  using TClock = std::chrono::steady_clock;
  using TTime = TClock::time_point;

  THttpLoginGuard(unsigned FreeFailures, std::chrono::milliseconds Delay, size_t MaxSources = 4096)
      : FreeFailures(FreeFailures), Delay(Delay), MaxSources(MaxSources) {}

  // The source key of a client address.
  static std::string SourceOf(const std::string& RemoteIP);

  // When a login check for the source may run: Now, or later for a source that has used up its
  // free failures. Each call for such a source books the next slot.
  TTime NextCheck(const std::string& Source, TTime Now);

  // Records a failure. Returns the number of failures to report now (since the last report),
  // or nothing when this source was reported less than a minute ago.
  std::optional<unsigned> Failed(const std::string& Source, TTime Now);

  // Failures not yet reported of sources whose last report is a minute old, so that the tail
  // of a burst is reported too; each source once. Also forgets sources quiet for a minute.
  std::vector<std::pair<std::string, unsigned>> DueReports(TTime Now);

  // Failures of the source within the last minute.
  unsigned RecentFailures(const std::string& Source, TTime Now);

 private:
  struct TSource {
    std::deque<TTime> Failures;  // within the last minute, oldest first
    TTime NextSlot{};
    std::optional<TTime> LastReport;
    unsigned Unreported = 0;
    TTime LastSeen{};
  };

  TSource& Entry(const std::string& Source, TTime Now);
  static void Age(TSource& S, TTime Now);

  unsigned FreeFailures;
  std::chrono::milliseconds Delay;
  size_t MaxSources;
  std::unordered_map<std::string, TSource> Sources;
};

}  // namespace qs

#include "core/remote/Core.Http.LoginGuard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace qs {

namespace {

constexpr std::chrono::seconds kWindow{60};

}  // namespace

std::string THttpLoginGuard::SourceOf(const std::string& RemoteIP) {
  in6_addr v6{};
  if (RemoteIP.find(':') != std::string::npos && inet_pton(AF_INET6, RemoteIP.c_str(), &v6) == 1) {
    std::memset(v6.s6_addr + 8, 0, 8);
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &v6, text, sizeof text);
    return std::string(text) + "/64";
  }
  return RemoteIP;
}

void THttpLoginGuard::Age(TSource& S, TTime Now) {
  while (!S.Failures.empty() && Now - S.Failures.front() >= kWindow) S.Failures.pop_front();
}

THttpLoginGuard::TSource& THttpLoginGuard::Entry(const std::string& Source, TTime Now) {
  auto it = Sources.find(Source);
  if (it == Sources.end()) {
    if (Sources.size() >= MaxSources) {
      // Forget the source that was quiet longest; a source that keeps failing stays.
      auto oldest = std::min_element(Sources.begin(), Sources.end(), [](const auto& a, const auto& b) {
        return a.second.LastSeen < b.second.LastSeen;
      });
      Sources.erase(oldest);
    }
    it = Sources.emplace(Source, TSource{}).first;
  }
  it->second.LastSeen = Now;
  Age(it->second, Now);
  return it->second;
}

THttpLoginGuard::TTime THttpLoginGuard::NextCheck(const std::string& Source, TTime Now) {
  const auto it = Sources.find(Source);
  if (it == Sources.end()) return Now;
  TSource& s = Entry(Source, Now);
  if (s.Failures.size() < FreeFailures) return Now;
  const TTime slot = std::max(Now, s.NextSlot);
  s.NextSlot = slot + Delay;
  return slot;
}

std::optional<unsigned> THttpLoginGuard::Failed(const std::string& Source, TTime Now) {
  TSource& s = Entry(Source, Now);
  s.Failures.push_back(Now);
  ++s.Unreported;
  if (s.LastReport && Now - *s.LastReport < kWindow) return std::nullopt;
  s.LastReport = Now;
  const unsigned count = s.Unreported;
  s.Unreported = 0;
  return count;
}

std::vector<std::pair<std::string, unsigned>> THttpLoginGuard::DueReports(TTime Now) {
  std::vector<std::pair<std::string, unsigned>> due;
  for (auto it = Sources.begin(); it != Sources.end();) {
    TSource& s = it->second;
    if (s.Unreported > 0 && (!s.LastReport || Now - *s.LastReport >= kWindow)) {
      due.emplace_back(it->first, s.Unreported);
      s.Unreported = 0;
      s.LastReport = Now;
    }
    Age(s, Now);
    if (s.Failures.empty() && s.Unreported == 0 && Now - s.LastSeen >= kWindow &&
        Now >= s.NextSlot && (!s.LastReport || Now - *s.LastReport >= kWindow))
      it = Sources.erase(it);
    else
      ++it;
  }
  return due;
}

unsigned THttpLoginGuard::RecentFailures(const std::string& Source, TTime Now) {
  const auto it = Sources.find(Source);
  if (it == Sources.end()) return 0;
  Age(it->second, Now);
  return static_cast<unsigned>(it->second.Failures.size());
}

}  // namespace qs

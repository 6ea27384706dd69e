#pragma once
// What the capture-spine tests share: a log hook that collects entries, frames with a sequence
// number, and a helper thread that answers the sim adapter's pending object-identifier requests
// from a script.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/Core.Log.h"
#include "driver/sim/Ndis.Sim.h"
#include "tests/driver/DriverTestKit.h"

namespace qs::testkit {

using namespace std::chrono_literals;

// Collects every CoreLog entry while alive.
class TLogCapture {
 public:
  TLogCapture() {
    SetCoreLogHook([this](TLogItemSeverity s, const std::string& t) {
      std::lock_guard g(FLock);
      FEntries.push_back({s, t});
    });
  }
  ~TLogCapture() { SetCoreLogHook(nullptr); }

  struct TEntry {
    TLogItemSeverity Severity;
    std::string Text;
  };
  int Count(TLogItemSeverity s, const std::string& text) const {
    std::lock_guard g(FLock);
    int n = 0;
    for (const TEntry& e : FEntries) n += e.Severity == s && e.Text == text ? 1 : 0;
    return n;
  }
  bool Has(TLogItemSeverity s, const std::string& text) const { return Count(s, text) > 0; }
  size_t Size() const {
    std::lock_guard g(FLock);
    return FEntries.size();
  }
  std::string Dump() const {
    std::lock_guard g(FLock);
    std::string out;
    for (const TEntry& e : FEntries) out += std::string(SeverityText(e.Severity)) + ": " + e.Text + "\n";
    return out;
  }

 private:
  mutable std::mutex FLock;
  std::vector<TEntry> FEntries;
};

// A 64-byte UDP frame whose bytes 42..45 carry `seq` (little-endian).
inline TBytes SeqFrame(uint32_t seq, TMac dst = kAdapterMac, TMac src = kPeerMac) {
  TBytes f = Ipv4Frame({10, 0, 0, 2}, {10, 0, 0, 1}, 1000, 2000, 17, 64, dst, src);
  std::memcpy(&f[42], &seq, 4);
  return f;
}
inline uint32_t SeqOf(const std::vector<uint8_t>& f) {
  uint32_t seq = 0;
  if (f.size() >= 46) std::memcpy(&seq, &f[42], 4);
  return seq;
}

inline std::vector<uint8_t> U32(uint32_t v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

// Completes the adapter's pending object-identifier requests one by one, in order, with the
// scripted steps; a step may first change the value that a query will answer.
class TOidScript {
 public:
  struct TStep {
    NDIS_STATUS Status = kNdisStatusSuccess;
    std::optional<uint32_t> AnswerFilter;  // packet filter a query answers from now on
  };
  TOidScript(TSimAdapter& adapter, std::vector<TStep> steps) : FAdapter(adapter), FSteps(steps.begin(), steps.end()) {
    FAdapter.SetPendOids(true);
    FThread = std::thread([this] { Run(); });
  }
  ~TOidScript() {
    FStop = true;
    FThread.join();
    FAdapter.SetPendOids(false);
    FAdapter.CompletePendingOids(kNdisStatusFailure);
  }
  bool Done() const { return FDone.load(); }

 private:
  void Run() {
    while (!FStop) {
      if (FAdapter.PendingOidCount() == 0 || FSteps.empty()) {
        if (FSteps.empty()) FDone = true;
        std::this_thread::sleep_for(1ms);
        continue;
      }
      const TStep step = FSteps.front();
      FSteps.pop_front();
      if (step.AnswerFilter) FAdapter.SetOidAnswer(OID_GEN_CURRENT_PACKET_FILTER, U32(*step.AnswerFilter));
      FAdapter.CompletePendingOids(step.Status);
    }
  }

  TSimAdapter& FAdapter;
  std::deque<TStep> FSteps;
  std::atomic<bool> FStop{false};
  std::atomic<bool> FDone{false};
  std::thread FThread;
};

}  // namespace qs::testkit

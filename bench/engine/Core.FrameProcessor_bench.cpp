// The per-frame decision against the length of the rule list, with the rule cache hit (one flow)
// and missed (every frame a new flow), searched by the rule index and (_Walk) by walking the list,
// beside a reference: copying one full frame. The matching
// rule is the last one and unlimited, so every frame is forwarded to the sender (which drops it:
// the benchmark registers no sender thread, so no driver is involved). Then the cost of connection
// tracking on the shaped path, beside the same path without it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "core/engine/Core.ConnTrack.h"
#include "core/engine/Core.FrameProcessor.h"
#include "tests/engine/CaptureTestKit.h"
#include "tests/engine/RuleTestKit.h"

namespace qs {
namespace {

using namespace testkit;

// N rules: the first N-1 limited to other sources, the last (unlimited) matches everything.
void FillRules(TCoreRuleList& List, int N) {
  for (int i = 1; i < N; ++i) {
    auto r = ruletest::AnyRule(static_cast<uint32_t>(i), 100000);
    r->Direction = TRuleDirection::rdIn;
    r->Protocol = TRuleProtocol::rpIPv4TCP;
    r->SrcAddr = ruletest::Single("172.16." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    List.Add(std::move(r));
  }
  List.Add(ruletest::AnyRule(static_cast<uint32_t>(N), 0));
}

// A 1514-byte IPv4 TCP frame from 10.0.0.2 to 10.0.0.1 with a complete header.
PACKET_RECORD TcpRecord() {
  TBytes f = Ipv4Frame({10, 0, 0, 2}, {10, 0, 0, 1}, 40000, 5201, 6, 1514, kAdapterMac, kPeerMac, 0x18);
  const size_t total = f.size() - 14;
  f[16] = uint8_t(total >> 8), f[17] = uint8_t(total);
  f[22] = 64;
  f[46] = 0x50;
  PACKET_RECORD r;
  std::memset(&r, 0, sizeof r);
  r.DeviceFlags = kDirReceive;
  r.Length = static_cast<uint32_t>(f.size());
  std::memcpy(r.Frame, f.data(), f.size());
  return r;
}

struct TBench {
  explicit TBench(int Rules, bool Walk = false) {
    RuleList.SetSearchByIndex(!Walk);
    FillRules(RuleList, Rules);
    TCoreFrameProcessorContext c;
    c.RuleList = &RuleList;
    c.Sender = &Sender;
    c.Registry = &Registry;
    Processor = std::make_unique<TCoreFrameProcessor>(TOuterLockRef(DatabaseLock), std::move(c));
  }
  std::recursive_mutex DatabaseLock;
  TCoreRuleList RuleList;
  TCoreFrameSender Sender;
  TCoreThreadInfoList Registry;
  std::unique_ptr<TCoreFrameProcessor> Processor;
};

const THWAddr kAdapter(kAdapterMac);

void ProcessHits(benchmark::State& State, bool Walk) {
  TBench b(static_cast<int>(State.range(0)), Walk);
  PACKET_RECORD frame = TcpRecord();
  for (auto _ : State) {
    b.Processor->ProcessFrame(1, 1, kAdapter, false, frame);
    benchmark::ClobberMemory();
  }
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations()));
}
void BM_ProcessFrame_CacheHit(benchmark::State& State) { ProcessHits(State, false); }
BENCHMARK(BM_ProcessFrame_CacheHit)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
void BM_ProcessFrame_CacheHit_Walk(benchmark::State& State) { ProcessHits(State, true); }
BENCHMARK(BM_ProcessFrame_CacheHit_Walk)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

// Every frame a new source port: a full scan and a new cache entry. The cache is emptied every
// 1024 flows (outside the timing), the size a 30-second purge keeps it at.
void ProcessMisses(benchmark::State& State, bool Walk) {
  TBench b(static_cast<int>(State.range(0)), Walk);
  PACKET_RECORD frame = TcpRecord();
  uint16_t port = 0;
  for (auto _ : State) {
    if (++port % 1024 == 0) {
      State.PauseTiming();
      std::lock_guard g(b.RuleList);
      b.RuleList.ClearRuleCache();
      State.ResumeTiming();
    }
    frame.Frame[34] = uint8_t(port >> 8), frame.Frame[35] = uint8_t(port);
    b.Processor->ProcessFrame(1, 1, kAdapter, false, frame);
    benchmark::ClobberMemory();
  }
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations()));
}
void BM_ProcessFrame_CacheMiss(benchmark::State& State) { ProcessMisses(State, false); }
BENCHMARK(BM_ProcessFrame_CacheMiss)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
void BM_ProcessFrame_CacheMiss_Walk(benchmark::State& State) { ProcessMisses(State, true); }
BENCHMARK(BM_ProcessFrame_CacheMiss_Walk)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

// Connection tracking on the shaped path: one limited rule whose stream holds State.range(0) live
// connections, its frames spread over them, beside the same rule and frames without tracking
// (no penalty, no console watching). The penalties are enabled but never reached, so the token
// path is the same and the difference is the table: the key, the look-up, the count and the
// multiplier. Order 0: every frame of the next connection in a random order over all of them
// (each frame a different entry, mostly out of the processor's caches); order 1: bursts of 16
// frames per connection, as TCP sends them.
struct TTrackingBench {
  TTrackingBench(bool Tracking, uint32_t Connections) {
    auto rule = ruletest::AnyRule(1, 1000000000);
    if (Tracking) {
      rule->TimePenalty.Enabled = rule->SizePenalty.Enabled = rule->ConnPenalty.Enabled = true;
      rule->TimePenalty.Threshold = rule->SizePenalty.Threshold = rule->ConnPenalty.Threshold = 1000000000;
      rule->TimePenalty.Reduction = rule->SizePenalty.Reduction = rule->ConnPenalty.Reduction = 50;
    }
    TCoreRuleItem& r = *rule;
    RuleList.Add(std::move(rule));
    TCoreFrameProcessorContext c;
    c.RuleList = &RuleList;
    c.Sender = &Sender;
    c.Registry = &Registry;
    // The core's wiring, with a clock of its own in place of the core timer's ticks.
    c.Hooks.RealTimeWatched = [] { return false; };
    c.Hooks.CountConnection = [this](TCoreRuleStreamItem& S, const TFrameInfo& Info, uint32_t Length) {
      TouchConnection(S, ConnectionKey(Info), Length, Ticks.load(std::memory_order_relaxed));
    };
    c.Hooks.PenaltyTest = [this](TCoreRuleStreamItem& S, const TFrameInfo& Info, uint32_t Length, double& M) {
      M = PenaltyMultiplier(S, Length, ConnectionKey(Info), Ticks.load(std::memory_order_relaxed));
    };
    Processor = std::make_unique<TCoreFrameProcessor>(TOuterLockRef(DatabaseLock), std::move(c));
    Frame = TcpRecord();
    std::lock_guard g(RuleList);
    TFrameInfo info;
    ParseFrame(Frame.Frame, Frame.Length, Frame.DeviceFlags, info);
    Stream = &RuleList.FindStream(r, info);
    Order.resize(Connections);
    for (uint32_t i = 0; i < Connections; ++i) {
      Order[i] = i;
      if (Tracking) {
        SetConnection(i);
        ParseFrame(Frame.Frame, Frame.Length, Frame.DeviceFlags, info);
        TouchConnection(*Stream, ConnectionKey(info), 1514, 1);
      }
    }
    std::mt19937 random(17);
    std::shuffle(Order.begin(), Order.end(), random);
  }
  // Connection i: source port 1024 + i % 50000 of source address 10.0.(i / 50000).2.
  void SetConnection(uint32_t I) noexcept {
    const uint32_t port = 1024 + I % 50000;
    Frame.Frame[28] = static_cast<uint8_t>(I / 50000);
    Frame.Frame[34] = static_cast<uint8_t>(port >> 8), Frame.Frame[35] = static_cast<uint8_t>(port);
  }
  void Run(benchmark::State& State, uint32_t Burst) {
    uint32_t n = 0, next = 0;
    for (auto _ : State) {
      if (n++ % Burst == 0) {
        SetConnection(Order[next]);
        next = next + 1 == Order.size() ? 0 : next + 1;
      }
      // Tokens for the next 64 Ki frames; one store, the same with and without tracking.
      if ((n & 0xFFFF) == 0) Stream->RecvBucket.Tokens = 0x7FFFFFFF;
      Processor->ProcessFrame(1, 1, kAdapter, false, Frame);
      benchmark::ClobberMemory();
    }
    State.SetItemsProcessed(static_cast<int64_t>(State.iterations()));
    State.counters["connections"] = static_cast<double>(Stream->ConnectionCount());
  }

  std::recursive_mutex DatabaseLock;
  TCoreRuleList RuleList;
  TCoreFrameSender Sender;
  TCoreThreadInfoList Registry;
  std::unique_ptr<TCoreFrameProcessor> Processor;
  std::atomic<uint32_t> Ticks{1};
  PACKET_RECORD Frame;
  TCoreRuleStreamItem* Stream = nullptr;
  std::vector<uint32_t> Order;
};

void BM_ProcessFrame_Shaped(benchmark::State& State) {
  TTrackingBench b(false, static_cast<uint32_t>(State.range(0)));
  b.Stream->RecvBucket.Tokens = 0x7FFFFFFF;
  b.Run(State, State.range(1) == 0 ? 1 : 16);
}
BENCHMARK(BM_ProcessFrame_Shaped)->ArgNames({"conns", "burst"})->Args({100000, 0})->Args({100000, 1});

void BM_ProcessFrame_ShapedTracked(benchmark::State& State) {
  TTrackingBench b(true, static_cast<uint32_t>(State.range(0)));
  b.Stream->RecvBucket.Tokens = 0x7FFFFFFF;
  b.Run(State, State.range(1) == 0 ? 1 : 16);
}
BENCHMARK(BM_ProcessFrame_ShapedTracked)
    ->ArgNames({"conns", "burst"})
    ->Args({1, 0})
    ->Args({100000, 0})
    ->Args({100000, 1});

// The reference for the tracked path with frames spread over many connections: the untracked
// path plus what any per-connection state costs when each frame visits another entry, one read and
// write at a random place of an array as large as the table of State.range(0) connections.
void BM_Reference_ShapedPlusRandomAccess(benchmark::State& State) {
  TTrackingBench b(false, static_cast<uint32_t>(State.range(0)));
  b.Stream->RecvBucket.Tokens = 0x7FFFFFFF;
  TCoreRuleConnTrackCache sized;
  for (uint32_t i = 0; i < State.range(0); ++i) sized.Touch(i, 1, 1);
  std::vector<TCoreRuleConnTrackItem> slots(sized.SlotCount());
  uint32_t n = 0;
  for (auto _ : State) {
    b.SetConnection(b.Order[n % b.Order.size()]);
    TCoreRuleConnTrackItem& slot = slots[(b.Order[n % b.Order.size()] * 0x9E3779B1u) % slots.size()];
    slot.Bytes += 1514;
    if ((++n & 0xFFFF) == 0) b.Stream->RecvBucket.Tokens = 0x7FFFFFFF;
    b.Processor->ProcessFrame(1, 1, kAdapter, false, b.Frame);
    benchmark::ClobberMemory();
  }
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations()));
}
BENCHMARK(BM_Reference_ShapedPlusRandomAccess)->ArgName("conns")->Arg(100000);

void BM_Reference_CopyFullFrame(benchmark::State& State) {
  PACKET_RECORD a = TcpRecord(), b{};
  for (auto _ : State) {
    std::memcpy(&b, &a, sizeof a);
    benchmark::DoNotOptimize(b);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Reference_CopyFullFrame);

}  // namespace
}  // namespace qs

BENCHMARK_MAIN();

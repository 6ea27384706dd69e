// The per-frame decision against the length of the rule list, with the rule cache hit (one flow)
// and missed (every frame a new flow), beside a reference: copying one full frame. The matching
// rule is the last one and unlimited, so every frame is forwarded to the sender (which drops it:
// the benchmark registers no sender thread, so no driver is involved).

#include <benchmark/benchmark.h>

#include <cstring>
#include <mutex>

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
  explicit TBench(int Rules) {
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

void BM_ProcessFrame_CacheHit(benchmark::State& State) {
  TBench b(static_cast<int>(State.range(0)));
  PACKET_RECORD frame = TcpRecord();
  for (auto _ : State) {
    b.Processor->ProcessFrame(1, 1, kAdapter, false, frame);
    benchmark::ClobberMemory();
  }
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations()));
}
BENCHMARK(BM_ProcessFrame_CacheHit)->Arg(1)->Arg(100)->Arg(10000);

// Every frame a new source port: a full scan and a new cache entry. The cache is emptied every
// 1024 flows (outside the timing), the size a 30-second purge keeps it at.
void BM_ProcessFrame_CacheMiss(benchmark::State& State) {
  TBench b(static_cast<int>(State.range(0)));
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
BENCHMARK(BM_ProcessFrame_CacheMiss)->Arg(1)->Arg(100)->Arg(10000);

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

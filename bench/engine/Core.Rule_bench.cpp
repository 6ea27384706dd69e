// Rule matching against the length of the rule list (cache hit and miss), and the refill tick
// against the number of streams, each beside a reference: copying one full frame.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/engine/Core.Rule.h"
#include "tests/engine/RuleTestKit.h"

namespace qs {
namespace {

using namespace ruletest;

const PACKET_RECORD kFrame{};

// N rules: the first N-1 are limited to other sources (they fail on the address test, after the
// cheaper tests passed), the last matches everything.
void FillRules(TCoreRuleList& List, int N) {
  for (int i = 1; i < N; ++i) {
    auto r = AnyRule(static_cast<uint32_t>(i), 100000);
    r->Direction = TRuleDirection::rdIn;
    r->Protocol = TRuleProtocol::rpIPv4TCP;
    r->SrcAddr = Single("172.16." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    List.Add(std::move(r));
  }
  List.Add(AnyRule(static_cast<uint32_t>(N), 100000));
}

void BM_FindRule_Hit(benchmark::State& State) {
  TCoreRuleList list;
  FillRules(list, static_cast<int>(State.range(0)));
  const TFrameInfo f = IPFrame(kDirReceive, "10.0.0.5", "192.168.1.10");
  TCoreRuleStreamItem* stream = nullptr;
  std::lock_guard guard(list);
  list.FindRule(f, kFrame, stream);
  for (auto _ : State) benchmark::DoNotOptimize(list.FindRule(f, kFrame, stream));
}
BENCHMARK(BM_FindRule_Hit)->Arg(1)->Arg(100)->Arg(10000);

// Every frame is a new flow: a full scan, then a new cache entry. The cache is emptied every 1024
// flows (outside the timing) so that it stays the size a 30-second purge keeps it at.
void BM_FindRule_Miss(benchmark::State& State) {
  TCoreRuleList list;
  FillRules(list, static_cast<int>(State.range(0)));
  TFrameInfo f = IPFrame(kDirReceive, "10.0.0.5", "192.168.1.10");
  TCoreRuleStreamItem* stream = nullptr;
  std::lock_guard guard(list);
  uint16_t port = 0;
  for (auto _ : State) {
    if (++port % 1024 == 0) {
      State.PauseTiming();
      list.ClearRuleCache();
      State.ResumeTiming();
    }
    f.SrcPort = port;
    benchmark::DoNotOptimize(list.FindRule(f, kFrame, stream));
  }
}
BENCHMARK(BM_FindRule_Miss)->Arg(1)->Arg(100)->Arg(10000);

void BM_Reference_CopyFrame(benchmark::State& State) {
  PACKET_RECORD a{}, b{};
  for (auto _ : State) {
    std::memcpy(&b, &a, sizeof a);
    benchmark::DoNotOptimize(b);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Reference_CopyFrame);

// One timer tick over S streams of one limited rule (tracking per source address).
void BM_RefillStreams(benchmark::State& State) {
  TCoreRuleList list;
  auto rule = AnyRule(1, 125000);
  rule->Tracking = TRuleTracking::rtSrcIPAddr;
  TCoreRuleItem& r = list[list.Add(std::move(rule))];
  const auto count = static_cast<uint32_t>(State.range(0));
  for (uint32_t i = 0; i < count; ++i) {
    TFrameInfo f = IPFrame(kDirReceive, "10.0.0.1", "192.168.1.10");
    f.SrcIPAddr = TIPAddr(__builtin_bswap32(0x0A000000u | (i + 1)));
    list.FindStream(r, f);
  }
  for (auto _ : State) list.RefillStreams(10, 45000);
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations()) * count);
}
BENCHMARK(BM_RefillStreams)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// One second of 1-ms ticks (the fine period while frames wait) over S streams, each of which is
// read and charged for one frame every 10 ms: the refill's whole cost for a second of shaping.
void BM_RefillStreams_Second(benchmark::State& State) {
  TCoreRuleList list;
  auto rule = AnyRule(1, 125000);
  rule->Tracking = TRuleTracking::rtSrcIPAddr;
  TCoreRuleItem& r = list[list.Add(std::move(rule))];
  const auto count = static_cast<uint32_t>(State.range(0));
  std::vector<TCoreRuleStreamItem*> streams;
  for (uint32_t i = 0; i < count; ++i) {
    TFrameInfo f = IPFrame(kDirReceive, "10.0.0.1", "192.168.1.10");
    f.SrcIPAddr = TIPAddr(__builtin_bswap32(0x0A000000u | (i + 1)));
    streams.push_back(&list.FindStream(r, f));
  }
  for (auto _ : State) {
    for (uint32_t tick = 0; tick < 1000; ++tick) {
      list.RefillStreams(1, 45000);
      // A tenth of the streams sends a frame each tick.
      for (size_t i = tick % 10; i < streams.size(); i += 10) {
        TCoreRuleStreamItem& s = *streams[i];
        if (s.AvailableTokens(kDirReceive) >= 1514) s.ConsumeTokens(kDirReceive, 1514);
      }
    }
  }
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations()) * count);
}
BENCHMARK(BM_RefillStreams_Second)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qs

BENCHMARK_MAIN();

// Matching an address against an address group of N ranges (10, 1,000, 10,000), through the
// group list as the rule test asks it (list lock, lookup by ID, the per-tick cache, the index),
// beside its reference: the plain walk over the entries with the rule list's address test.
//
//   Miss         an address in none of the ranges, a new one every time (every lookup a cache
//                miss and a new cache entry)
//   MissRepeated the same address again within the tick (answered by the cache)
//   Hit          an address in one of the ranges, a new one every time
//   IndexMiss    the index alone, without lock and cache

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>

#include "core/engine/Core.Rule.h"
#include "core/store/Core.Groups.h"

namespace qs {
namespace {

// N ranges 10.a.b.0 - 10.a.b.127 of consecutive /24 networks: the upper half of every network
// lies outside the group.
class TGroupFixture {
 public:
  explicit TGroupFixture(int N) {
    auto g = std::make_unique<TCoreGroupItem>();
    g->ID = 1;
    g->Name = "ranges";
    for (int i = 0; i < N; ++i) {
      auto e = std::make_unique<TGroupAddrItem>();
      e->AddrType = TRuleAddrType::atRangeIPv4;
      e->SetRange(Addr(i, 0), Addr(i, 127));
      g->Items.Add(std::move(e));
    }
    Groups.Add(std::move(g));
    std::lock_guard lock(Groups);
    Groups.ListChanged();
  }
  // Host H of network I.
  static TIPAddr Addr(int I, int H) {
    return TIPAddr(__builtin_bswap32(0x0A000000u + static_cast<uint32_t>(I) * 256 + static_cast<uint32_t>(H)));
  }
  TGroupAnswer Test(const TIPAddr& IP) { return Groups.TestGroup(1, IP, HW, true, Rules); }

  TCoreGroupList Groups{nullptr};
  TCoreRuleList Rules;
  const THWAddr HW{THWAddr("020000000001")};
};

// The K-th of N * 128 addresses in the gaps between the ranges, in an order that visits every
// network before it comes back to one.
TIPAddr MissAddr(int N, uint64_t K) {
  return TGroupFixture::Addr(static_cast<int>(K % static_cast<uint64_t>(N)), 128 + static_cast<int>((K / static_cast<uint64_t>(N)) % 128));
}

void BM_GroupTest_Miss(benchmark::State& State) {
  const int n = static_cast<int>(State.range(0));
  TGroupFixture f(n);
  uint64_t k = 0;
  for (auto _ : State) benchmark::DoNotOptimize(f.Test(MissAddr(n, k++)));
}
BENCHMARK(BM_GroupTest_Miss)->Arg(10)->Arg(1000)->Arg(10000);

void BM_GroupTest_MissRepeated(benchmark::State& State) {
  TGroupFixture f(static_cast<int>(State.range(0)));
  const TIPAddr ip = TGroupFixture::Addr(static_cast<int>(State.range(0)) / 2, 200);
  for (auto _ : State) benchmark::DoNotOptimize(f.Test(ip));
}
BENCHMARK(BM_GroupTest_MissRepeated)->Arg(10)->Arg(1000)->Arg(10000);

void BM_GroupTest_Hit(benchmark::State& State) {
  const int n = static_cast<int>(State.range(0));
  TGroupFixture f(n);
  uint64_t k = 0;
  for (auto _ : State) {
    const auto i = static_cast<int>(k % static_cast<uint64_t>(n)), h = static_cast<int>((k / static_cast<uint64_t>(n)) % 128);
    ++k;
    benchmark::DoNotOptimize(f.Test(TGroupFixture::Addr(i, h)));
  }
}
BENCHMARK(BM_GroupTest_Hit)->Arg(10)->Arg(1000)->Arg(10000);

void BM_GroupIndex_Miss(benchmark::State& State) {
  const int n = static_cast<int>(State.range(0));
  TGroupFixture f(n);
  const TCoreAddrIndex& index = f.Groups[0].Index();
  uint64_t k = 0;
  for (auto _ : State)
    benchmark::DoNotOptimize(index.FirstMatch(MissAddr(n, k++), f.HW, true, [](int32_t) { return false; }));
}
BENCHMARK(BM_GroupIndex_Miss)->Arg(10)->Arg(1000)->Arg(10000);

// The reference: the first entry that passes, by walking the entries in order.
void BM_Reference_LinearWalk(benchmark::State& State) {
  const int n = static_cast<int>(State.range(0));
  TGroupFixture f(n);
  const TCoreGroupItem& g = f.Groups[0];
  uint64_t k = 0;
  for (auto _ : State) {
    const TIPAddr ip = MissAddr(n, k++);
    int found = -1;
    for (int e = 0; e < g.Items.Count() && found < 0; ++e)
      if (f.Rules.TestRuleAddr(g.Items[e], ip, f.HW)) found = e;
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_Reference_LinearWalk)->Arg(10)->Arg(1000)->Arg(10000);

}  // namespace
}  // namespace qs

BENCHMARK_MAIN();

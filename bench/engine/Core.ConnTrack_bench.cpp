// The connection table alone: a frame of a known connection (a hit) among N live ones, the frames
// visiting the connections in a random order, so with many connections nearly every look-up
// leaves the processor's caches. The reference is the memory floor of that pattern: one read at
// a random place of an array the size of the table's storage.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "core/engine/Core.ConnTrack.h"

namespace qs {
namespace {

// Keys of N connections of one host pair: distinct source ports of two source addresses.
std::vector<uint32_t> Keys(uint32_t N) {
  std::vector<uint32_t> keys(N);
  for (uint32_t i = 0; i < N; ++i) keys[i] = 0x0300000Au + 0x0200000Au + (i / 50000) * 0x00010000u + 1024 + i % 50000 + 5201;
  std::shuffle(keys.begin(), keys.end(), std::mt19937(17));
  return keys;
}

void BM_ConnTrack_TouchHit(benchmark::State& State) {
  const std::vector<uint32_t> keys = Keys(static_cast<uint32_t>(State.range(0)));
  TCoreRuleConnTrackCache table;
  for (uint32_t k : keys) table.Touch(k, 1514, 1);
  size_t next = 0;
  for (auto _ : State) {
    benchmark::DoNotOptimize(table.Touch(keys[next], 1514, 2));
    next = next + 1 == keys.size() ? 0 : next + 1;
  }
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations()));
  State.counters["slots"] = table.SlotCount();
}
BENCHMARK(BM_ConnTrack_TouchHit)->ArgName("conns")->Arg(1)->Arg(1000)->Arg(100000);

void BM_Reference_RandomReadOfTableSizedArray(benchmark::State& State) {
  const auto n = static_cast<uint32_t>(State.range(0));
  TCoreRuleConnTrackCache table;
  for (uint32_t k : Keys(n)) table.Touch(k, 1514, 1);
  std::vector<TCoreRuleConnTrackItem> slots(table.SlotCount());
  std::vector<uint32_t> at(n);
  std::mt19937 random(17);
  for (uint32_t& a : at) a = static_cast<uint32_t>(random() % slots.size());
  size_t next = 0;
  for (auto _ : State) {
    benchmark::DoNotOptimize(slots[at[next]].Bytes);
    next = next + 1 == at.size() ? 0 : next + 1;
  }
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations()));
}
BENCHMARK(BM_Reference_RandomReadOfTableSizedArray)->ArgName("conns")->Arg(100000);

}  // namespace
}  // namespace qs

BENCHMARK_MAIN();

// Memory per stream: the resident set grows by what N tracked addresses of one rule cost, every
// allocation included (stream, list node, key). The reference is the stream object's own size.
// Run it in a fresh process (one benchmark, one iteration): the allocator then has no freed
// memory of earlier work to hand back, and the growth is the streams' alone.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "core/engine/Core.Rule.h"
#include "tests/engine/RuleTestKit.h"

namespace qs {
namespace {

using namespace ruletest;

// Resident bytes of this process, from /proc/self/statm.
double ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

void BM_StreamMemory(benchmark::State& State) {
  const auto count = static_cast<uint32_t>(State.range(0));
  double perStream = 0;
  for (auto _ : State) {
    auto list = std::make_unique<TCoreRuleList>();
    auto rule = AnyRule(1, 125000);
    rule->Tracking = TRuleTracking::rtSrcIPAddr;
    TCoreRuleItem& r = (*list)[list->Add(std::move(rule))];
    std::lock_guard guard(*list);
    TFrameInfo f = IPFrame(kDirReceive, "10.0.0.1", "192.168.1.10");
    ::malloc_trim(0);
    const double before = ResidentBytes();
    for (uint32_t i = 0; i < count; ++i) {
      f.SrcIPAddr = TIPAddr(__builtin_bswap32(0x0A000000u | (i + 1)));
      benchmark::DoNotOptimize(&list->FindStream(r, f));
    }
    const double after = ResidentBytes();
    perStream = (after - before) / count;
    if (r.Streams.Count() != static_cast<int>(count)) State.SkipWithError("streams were not all created");
  }
  State.counters["streams"] = count;
  State.counters["bytes_per_stream"] = perStream;
  State.counters["sizeof_stream"] = sizeof(TCoreRuleStreamItem);
  State.counters["ratio_to_sizeof"] = perStream / sizeof(TCoreRuleStreamItem);
}
BENCHMARK(BM_StreamMemory)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qs

BENCHMARK_MAIN();

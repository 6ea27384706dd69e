// A stream queue in steady state: one frame in and one out per iteration, with the backlog spread
// over 1 or 64 flows, and the overflow step (drop from the fattest flow, then queue). The
// reference is what every queued frame costs anyway: copying the record in and out.

#include <benchmark/benchmark.h>

#include <cstring>

#include "core/engine/Core.RuleStream.h"

namespace qs {
namespace {

constexpr uint32_t kBacklog = 256;  // frames waiting while the benchmark runs

TCoreRuleQueueItem FullFrame() {
  TCoreRuleQueueItem item{};
  item.Frame.Length = kFullFrameSize;
  item.Multiplier = 1.0;
  return item;
}

// A queue holding kBacklog full frames, spread round robin over Flows keys.
void FillBacklog(TCoreRuleFrameQueue& Queue, const TCoreRuleQueueItem& Item, uint32_t Flows) {
  for (uint32_t i = 0; i < kBacklog; ++i) Queue.Push(Item, i % Flows);
}

void BM_Queue_PushPop(benchmark::State& State) {
  const auto flows = static_cast<uint32_t>(State.range(0));
  const TCoreRuleQueueItem item = FullFrame();
  TCoreRuleQueueItem out;
  TCoreRuleFrameQueue queue;
  FillBacklog(queue, item, flows);
  uint32_t key = 0;
  for (auto _ : State) {
    queue.Push(item, key);
    key = key + 1 == flows ? 0 : key + 1;
    benchmark::DoNotOptimize(queue.Front().Frame.Length);
    queue.Pop(out);
    benchmark::DoNotOptimize(out.Frame.Length);
  }
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations()));
}
BENCHMARK(BM_Queue_PushPop)->ArgName("flows")->Arg(1)->Arg(64);

// A full queue: every arriving frame first makes room by dropping the head of the fattest flow.
void BM_Queue_OverflowDropAndPush(benchmark::State& State) {
  const auto flows = static_cast<uint32_t>(State.range(0));
  const TCoreRuleQueueItem item = FullFrame();
  TCoreRuleFrameQueue queue;
  FillBacklog(queue, item, flows);
  uint32_t key = 0;
  for (auto _ : State) {
    queue.DropFromFattestFlow();
    queue.Push(item, key);
    key = key + 1 == flows ? 0 : key + 1;
    benchmark::ClobberMemory();
  }
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations()));
}
BENCHMARK(BM_Queue_OverflowDropAndPush)->ArgName("flows")->Arg(1)->Arg(64);

// Two copies of a queue record: into the queue and out of it.
void BM_Reference_CopyQueueItemInAndOut(benchmark::State& State) {
  const TCoreRuleQueueItem item = FullFrame();
  TCoreRuleQueueItem stored, out;
  for (auto _ : State) {
    std::memcpy(&stored, &item, sizeof item);
    benchmark::DoNotOptimize(&stored);
    benchmark::ClobberMemory();
    std::memcpy(&out, &stored, sizeof stored);
    benchmark::DoNotOptimize(&out);
    benchmark::ClobberMemory();
  }
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations()));
}
BENCHMARK(BM_Reference_CopyQueueItemInAndOut);

}  // namespace
}  // namespace qs

BENCHMARK_MAIN();

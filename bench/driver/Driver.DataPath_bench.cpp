// The sim data path end to end: 256 frames diverted from the wire into the queue, read as one
// batch through ostapi, injected up to the stack as one batch; beside a plain memcpy of the same
// frame bytes as the limit.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "driver/Driver.Host.h"
#include "driver/ostapi.h"
#include "driver/sim/Ndis.Sim.h"

namespace qs {
namespace {

constexpr int kBatch = 256;

void BM_SimDivertReadInject(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  auto backend = std::make_unique<TSimBackend>();
  TSimBackend* sim = backend.get();
  TDriverHost host({}, std::move(backend));
  TSimAdapter& eth = sim->AddAdapter("eth1");
  size_t delivered = 0;
  eth.SetSink([&](bool, std::span<const uint8_t> data) { delivered += data.size(); });
  OSTAPI_HANDLE api = OpenFilterDriver("OSTDRV");
  const uint32_t handle = static_cast<uint32_t>(eth.Module()->Handle);
  ADAPTER_MODE mode{handle, 3};
  SetAdapterMode(api, &mode);

  std::vector<uint8_t> frame(size, 0x5A);
  std::vector<TNetBuffer> buffers(kBatch, TNetBuffer{frame, true});
  std::vector<TNetBufferList> lists(kBatch);
  std::vector<const TNetBufferList*> pointers(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    lists[i].Buffers = std::span<const TNetBuffer>(&buffers[i], 1);
    pointers[i] = &lists[i];
  }
  std::vector<PACKET_RECORD> records(kBatch);
  auto request = std::make_unique<MULTI_PACKET_REQUEST>();
  request->AdapterHandle = handle;
  request->PacketsCount = kBatch;
  for (int i = 0; i < kBatch; ++i) request->Packets[i] = &records[i];

  for (auto _ : state) {
    host.Driver().FilterReceiveNetBufferLists(*eth.Module(), pointers, false);
    request->PacketsCount = kBatch;
    if (!ReadPackets(api, request.get()) || request->PacketsSuccess != kBatch) {
      state.SkipWithError("batch read came back short");
      break;
    }
    SendPacketsToStack(api, request.get());
  }
  benchmark::DoNotOptimize(delivered);
  if (delivered != size * kBatch * state.iterations()) state.SkipWithError("frames lost");
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(size));
  CloseFilterDriver(api);
}

void BM_MemcpyFrames(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> frame(size, 0x5A);
  std::vector<std::vector<uint8_t>> out(kBatch, std::vector<uint8_t>(1514));
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) std::memcpy(out[i].data(), frame.data(), size);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(size));
}

BENCHMARK(BM_SimDivertReadInject)->Arg(64)->Arg(1514);
BENCHMARK(BM_MemcpyFrames)->Arg(64)->Arg(1514);

}  // namespace
}  // namespace qs

BENCHMARK_MAIN();

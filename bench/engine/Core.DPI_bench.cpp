// Deep packet inspection: the cost of classifying one packet, and the whole per-frame path with
// inspection on and off. The traffic is every capture of the shared data folder, in order (249
// flows of real applications, a third of their frames inspected); its frames are replayed again
// and again. Each pass starts with a fresh engine (outside the timing), so every pass classifies
// every flow anew.
//
// Path: three unlimited rules, the first two with inspection (P2P, Remote Control), the last one
// for everything; with inspection off the first two fail on an address instead. Every frame is
// forwarded to the sender, which drops it (no sender thread: no driver).

#include <benchmark/benchmark.h>

#include <dirent.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Common.Rule.h"
#include "core/engine/Core.DPI.h"
#include "core/engine/Core.FrameProcessor.h"
#include "tests/engine/PcapTestKit.h"
#include "tests/engine/RuleTestKit.h"

namespace qs {
namespace {

const std::vector<testkit::TCapturedFrame>& Traffic() {
  static const std::vector<testkit::TCapturedFrame> frames = [] {
    std::vector<std::string> names;
    if (DIR* d = opendir(testkit::PcapDir().c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n.ends_with(".pcap") || n.ends_with(".pcapng")) names.push_back(n);
      }
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::vector<testkit::TCapturedFrame> all;
    for (const std::string& n : names)
      for (testkit::TCapturedFrame& f : testkit::ReadCapture(testkit::PcapDir() + "/" + n)) {
        f.Record.DeviceFlags = kDirReceive;
        all.push_back(f);
      }
    return all;
  }();
  return frames;
}

TDPIGroupProtocolSet EveryGroup() {
  TDPIGroupProtocolSet s;
  for (const TDPIGroup& g : DPIGroups())
    for (uint8_t id : g.Protocols) s.set(id);
  return s;
}

std::unique_ptr<TDPIEngine> FreshEngine() {
  auto e = std::make_unique<TDPIEngine>();
  e->SetDetectedProtocols(EveryGroup());
  return e;
}

// One packet of the traffic classified: parse, look up or create its flow, nDPI while it is
// unknown. Reference: parsing alone.
void BM_DPIClassify(benchmark::State& State) {
  const auto& frames = Traffic();
  if (frames.empty()) {
    State.SkipWithError("no captures");
    return;
  }
  std::unique_ptr<TDPIEngine> engine = FreshEngine();
  size_t i = 0;
  for (auto _ : State) {
    if (i == frames.size()) {
      State.PauseTiming();
      engine = FreshEngine();
      i = 0;
      State.ResumeTiming();
    }
    const PACKET_RECORD& r = frames[i++].Record;
    TFrameInfo info;
    ParseFrame(r.Frame, r.Length, r.DeviceFlags, info);
    benchmark::DoNotOptimize(engine->Classify(info, r));
  }
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations()));
  const TDPIEngine::TStats s = engine->Stats();
  State.counters["inspected_share"] = static_cast<double>(s.Inspected) / static_cast<double>(std::max<size_t>(1, i));
}
BENCHMARK(BM_DPIClassify);

void BM_ParseOnly(benchmark::State& State) {
  const auto& frames = Traffic();
  size_t i = 0;
  for (auto _ : State) {
    if (i == frames.size()) i = 0;
    const PACKET_RECORD& r = frames[i++].Record;
    TFrameInfo info;
    ParseFrame(r.Frame, r.Length, r.DeviceFlags, info);
    benchmark::DoNotOptimize(info);
  }
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations()));
}
BENCHMARK(BM_ParseOnly);

// The whole per-frame path; Arg 1: inspection on, 0: off.
void BM_FramePathDPI(benchmark::State& State) {
  const bool on = State.range(0) != 0;
  const auto& frames = Traffic();
  if (frames.empty()) {
    State.SkipWithError("no captures");
    return;
  }
  std::recursive_mutex database;
  TCoreRuleList rules;
  TCoreFrameSender sender;
  TCoreThreadInfoList registry;
  std::unique_ptr<TDPIEngine> engine = FreshEngine();
  // Every rule unlimited, so every frame takes the same way out; with inspection off the first two
  // rules fail on their source address instead of their inspection test.
  for (uint32_t id = 1; id <= 2; ++id) {
    auto r = ruletest::AnyRule(id, 0);
    if (on) r->DPIMask = id == 1 ? 0x1 : 0x400;  // P2P, Remote Control
    else r->SrcAddr = ruletest::Single("10.255.255.1");
    rules.Add(std::move(r));
  }
  rules.Add(ruletest::AnyRule(3, 0));
  if (on)
    rules.Hooks.TestDPIClass = [&](uint32_t Mask, const TFrameInfo& Info, const PACKET_RECORD& Frame) {
      return engine->InGroups(Info, Frame, Mask);
    };
  TCoreFrameProcessorContext c;
  c.RuleList = &rules;
  c.Sender = &sender;
  c.Registry = &registry;
  TCoreFrameProcessor processor(TOuterLockRef(database), std::move(c));
  const THWAddr adapter;
  PACKET_RECORD frame;
  size_t i = 0;
  for (auto _ : State) {
    if (i == frames.size()) {
      State.PauseTiming();
      engine = FreshEngine();
      i = 0;
      State.ResumeTiming();
    }
    frame = frames[i++].Record;
    processor.ProcessFrame(1, 1, adapter, false, frame);
    benchmark::ClobberMemory();
  }
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations()));
}
BENCHMARK(BM_FramePathDPI)->Arg(0)->Arg(1);

}  // namespace
}  // namespace qs

BENCHMARK_MAIN();

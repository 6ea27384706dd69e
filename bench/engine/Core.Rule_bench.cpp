// Rule matching against the length of the rule list (cache hit and miss, searched by the index and
// by walking the list), the rebuild of the index, the refill tick and the release of waiting
// frames against the number of streams and of rules, each beside a reference: copying one full
// frame.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "core/engine/Core.Dequeue.h"
#include "core/engine/Core.HighPerfTimer.h"
#include "core/engine/Core.Rule.h"
#include "tests/engine/RuleTestKit.h"

namespace qs {
namespace {

using namespace ruletest;
using namespace std::chrono_literals;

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

TIPAddr V4(uint32_t HostOrder) { return TIPAddr(__builtin_bswap32(HostOrder)); }

// N rules as a site might write them, the catch-all last: per-user rules of either direction on
// single addresses of 10.1.0.0/16 (one in ten on a MAC address, one in ten a range of 16), service
// rules on TCP or UDP ports, subnet rules, rules that name groups, domains or the local host (tested
// for every frame, as the index must), DPI rules, inverted addresses, and one rule in twenty
// disabled, as a schedule leaves it.
void FillMixedRules(TCoreRuleList& List, int N) {
  std::mt19937 gen(42);
  const uint16_t services[] = {22, 25, 53, 80, 110, 143, 443, 993, 1194, 3389, 5060, 8080};
  for (int i = 1; i < N; ++i) {
    auto r = AnyRule(static_cast<uint32_t>(i), 100000);
    const uint32_t kind = gen() % 100;
    TRuleAddr& side = gen() % 2 ? r->SrcAddr : r->DstAddr;
    if (kind < 60) {
      side.AddrType = TRuleAddrType::atSingleIPv4;
      side.Addr1 = V4(0x0A010000u + static_cast<uint32_t>(i));
      r->Tracking = TRuleTracking::rtSrcIPAddr;
    } else if (kind < 66) {
      side.AddrType = TRuleAddrType::atSingleHW;
      side.HWAddr[0] = 0x02, side.HWAddr[4] = static_cast<uint8_t>(i >> 8), side.HWAddr[5] = static_cast<uint8_t>(i);
    } else if (kind < 72) {
      side.AddrType = TRuleAddrType::atRangeIPv4;
      side.Addr1 = V4(0x0A020000u + 16 * static_cast<uint32_t>(i));
      side.Addr2 = V4(0x0A020000u + 16 * static_cast<uint32_t>(i) + 15);
    } else if (kind < 84) {
      r->Protocol = gen() % 2 ? TRuleProtocol::rpIPv4TCP : TRuleProtocol::rpIPv4UDP;
      r->DstPort = Ports(std::to_string(services[gen() % std::size(services)]));
      if (gen() % 2) r->SrcAddr = Range("10.3." + std::to_string(i % 256) + ".0", "10.3." + std::to_string(i % 256) + ".255");
    } else if (kind < 88) {
      side = Range("172." + std::to_string(16 + i % 16) + ".0.0", "172." + std::to_string(16 + i % 16) + ".255.255");
      r->Direction = gen() % 2 ? TRuleDirection::rdIn : TRuleDirection::rdOut;
    } else if (kind < 90) {
      side.AddrType = TRuleAddrType::atGroup;
      side.GroupID = 1 + gen() % 4;
    } else if (kind < 91) {
      side.AddrType = TRuleAddrType::atDomainName;
      side.DomainName = TDomainName("site" + std::to_string(i) + ".example");
    } else if (kind < 92) {
      side.AddrType = TRuleAddrType::atLocalHost;
      r->Protocol = TRuleProtocol::rpIPv4TCP;
      r->DstPort = Ports("8000-8100");
    } else if (kind < 96) {
      side.AddrType = TRuleAddrType::atSingleIPv4;
      side.Addr1 = V4(0x0A040000u + static_cast<uint32_t>(i));
      r->DPIMask = 1u << (gen() % 4);
    } else {
      side = Single("10.5." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256), true);
      r->Protocol = TRuleProtocol::rpIPv4GRE;
    }
    r->Enabled = gen() % 20 != 0;
    List.Add(std::move(r));
  }
  List.Add(AnyRule(static_cast<uint32_t>(N), 100000));
}

void FindHits(benchmark::State& State, bool Walk) {
  TCoreRuleList list;
  list.SetSearchByIndex(!Walk);
  FillRules(list, static_cast<int>(State.range(0)));
  const TFrameInfo f = IPFrame(kDirReceive, "10.0.0.5", "192.168.1.10");
  TCoreRuleStreamItem* stream = nullptr;
  std::lock_guard guard(list);
  list.FindRule(f, kFrame, stream);
  for (auto _ : State) benchmark::DoNotOptimize(list.FindRule(f, kFrame, stream));
}
void BM_FindRule_Hit(benchmark::State& State) { FindHits(State, false); }
BENCHMARK(BM_FindRule_Hit)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000);
// The same, the list walked: the matching before the index (a hit never searches).
void BM_FindRule_Hit_Walk(benchmark::State& State) { FindHits(State, true); }
BENCHMARK(BM_FindRule_Hit_Walk)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000);

// Every frame is a new flow: a search, then a new cache entry. The cache is emptied every 1024
// flows (outside the timing) so that it stays the size a 30-second purge keeps it at.
void FindMisses(benchmark::State& State, TCoreRuleList& List) {
  TFrameInfo f = IPFrame(kDirReceive, "10.0.0.5", "192.168.1.10");
  TCoreRuleStreamItem* stream = nullptr;
  std::lock_guard guard(List);
  List.UpdateIndex();  // built before the timing, as a list's first frame builds it
  uint16_t port = 0;
  for (auto _ : State) {
    if (++port % 1024 == 0) {
      State.PauseTiming();
      List.ClearRuleCache();
      State.ResumeTiming();
    }
    f.SrcPort = port;
    benchmark::DoNotOptimize(List.FindRule(f, kFrame, stream));
  }
}

void BM_FindRule_Miss(benchmark::State& State) {
  TCoreRuleList list;
  FillRules(list, static_cast<int>(State.range(0)));
  FindMisses(State, list);
}
BENCHMARK(BM_FindRule_Miss)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000);

// The same, every search walking the list: the matching before the index.
void BM_FindRule_Miss_Walk(benchmark::State& State) {
  TCoreRuleList list;
  list.SetSearchByIndex(false);
  FillRules(list, static_cast<int>(State.range(0)));
  FindMisses(State, list);
}
BENCHMARK(BM_FindRule_Miss_Walk)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000);

// New flows through the mixed list: random addresses of the users' and other networks, ports of
// the services and others, both directions, now and then a MAC address a rule names.
void BM_FindRule_Miss_Mixed(benchmark::State& State) {
  TCoreRuleList list;
  FillMixedRules(list, static_cast<int>(State.range(0)));
  constexpr int kFrames = 4096;
  std::vector<TFrameInfo> frames;
  std::mt19937 gen(7);
  const uint16_t ports[] = {80, 443, 53, 22, 8080, 5060, 3389, 40000};
  for (int i = 0; i < kFrames; ++i) {
    TFrameInfo f = IPFrame(gen() % 2 ? kDirReceive : kDirSend, "10.0.0.1", "192.168.1.10", gen() % 4 ? 6 : 17,
                           static_cast<uint16_t>(1024 + gen() % 60000), ports[gen() % std::size(ports)]);
    const uint32_t nets[] = {0x0A010000u, 0x0A020000u, 0x0A030000u, 0x0A040000u, 0xAC100000u, 0xC0A80000u};
    f.SrcIPAddr = V4(nets[gen() % std::size(nets)] + gen() % 20000);
    f.DstIPAddr = V4(0x5DB80000u + gen() % 65536);
    if (gen() % 2) std::swap(f.SrcIPAddr, f.DstIPAddr);
    if (gen() % 10 == 0) f.SrcHWAddr[5] = static_cast<uint8_t>(gen()), f.SrcHWAddr[4] = static_cast<uint8_t>(gen() % 40);
    frames.push_back(f);
  }
  TCoreRuleStreamItem* stream = nullptr;
  std::lock_guard guard(list);
  size_t i = 0;
  for (auto _ : State) {
    if (++i % 1024 == 0) {
      State.PauseTiming();
      list.ClearRuleCache();
      State.ResumeTiming();
    }
    benchmark::DoNotOptimize(list.FindRule(frames[i % kFrames], kFrame, stream));
  }
}
BENCHMARK(BM_FindRule_Miss_Mixed)->Arg(100)->Arg(1000)->Arg(10000);

// The rebuild a change of the list costs (the list lock is held meanwhile), for both lists.
void BM_RuleIndex_Build(benchmark::State& State) {
  TCoreRuleList list;
  if (State.range(1)) FillMixedRules(list, static_cast<int>(State.range(0)));
  else FillRules(list, static_cast<int>(State.range(0)));
  for (auto _ : State) list.ListChanged();
  State.counters["unfiled"] = list.Index().UnfiledCount();
  State.counters["entries_per_rule"] = static_cast<double>(list.Index().EntryCount()) / list.Count();
}
BENCHMARK(BM_RuleIndex_Build)
    ->ArgNames({"rules", "mixed"})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond);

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
  for (auto _ : State) list.RefillStreams(10ms, 45000);
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations()) * count);
}
BENCHMARK(BM_RefillStreams)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Count streams of one rule at Rate that tracks the source address, one per source 10.0.0.1 on.
std::vector<TCoreRuleStreamItem*> TrackedStreams(TCoreRuleList& List, int32_t Rate, uint32_t Count) {
  auto rule = AnyRule(1, Rate);
  rule->Tracking = TRuleTracking::rtSrcIPAddr;
  TCoreRuleItem& r = List[List.Add(std::move(rule))];
  std::vector<TCoreRuleStreamItem*> streams;
  for (uint32_t i = 0; i < Count; ++i) {
    TFrameInfo f = IPFrame(kDirReceive, "10.0.0.1", "192.168.1.10");
    f.SrcIPAddr = TIPAddr(__builtin_bswap32(0x0A000000u | (i + 1)));
    streams.push_back(&List.FindStream(r, f));
  }
  return streams;
}

// One second of 1-ms ticks over S streams, each of which is read and charged for one frame every
// 10 ms: the refill's whole cost for a second of shaping at that period.
void BM_RefillStreams_Second(benchmark::State& State) {
  TCoreRuleList list;
  const auto count = static_cast<uint32_t>(State.range(0));
  const std::vector<TCoreRuleStreamItem*> streams = TrackedStreams(list, 125000, count);
  for (auto _ : State) {
    for (uint32_t tick = 0; tick < 1000; ++tick) {
      list.RefillStreams(1ms, 45000);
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

// One second of shaping S streams of one rule that tracks the source address, each limited to
// 5,000 bytes/s with 1000-byte frames always waiting (the lab's many-streams load): ticks at the
// period the refill timer takes for S waiting streams (250 us for 1,000, 2 ms for 10,000), each
// followed by a dequeue pass, as the refill timer and the dequeue thread run them. Every stream
// sends 5 frames in the second; the rest of the passes find nothing to send.
void BM_DequeueSecond(benchmark::State& State) {
  TCoreRuleList list;
  const auto count = static_cast<uint32_t>(State.range(0));
  const std::vector<TCoreRuleStreamItem*> streams = TrackedStreams(list, 5000, count);
  const TCoreRuleQueueItem frame = WaitingFrame(kDirReceive, 1000);
  const std::chrono::microseconds period(WaitingPeriodUs(HighPerfTimerFinePeriodUs(), 10000, count));
  uint64_t sent = 0;
  TDequeueOutput out;
  out.SendFrame = [&sent](uint32_t, const PACKET_RECORD&) { ++sent; };
  uint64_t pass = 0;
  for (auto _ : State) {
    State.PauseTiming();
    for (TCoreRuleStreamItem* s : streams)
      while (s->RecvQueue.Count() < 6) s->RecvQueue.Push(frame, 0);
    State.ResumeTiming();
    for (int64_t us = 0; us < 1000000; us += period.count()) {
      list.RefillStreams(period, 45000);
      DequeuePass(list, ++pass, {}, out);
    }
  }
  benchmark::DoNotOptimize(sent);
  State.counters["frames_per_s"] = static_cast<double>(sent) / static_cast<double>(State.iterations());
  State.counters["period_us"] = static_cast<double>(period.count());
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations()) * count);
}
BENCHMARK(BM_DequeueSecond)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// One dequeue pass that releases one waiting frame, against the length of the rule list: N
// limited rules with a stream each, the frame queued on the stream of the list's middle rule
// before every pass. What a pass costs beside many idle rules, at up to 4,000 passes a second.
void BM_DequeuePass_Rules(benchmark::State& State) {
  TCoreRuleList list;
  const auto count = static_cast<int>(State.range(0));
  std::vector<TCoreRuleStreamItem*> streams;
  for (int i = 0; i < count; ++i) {
    TCoreRuleItem& r = list[list.Add(AnyRule(static_cast<uint32_t>(i + 1), 0))];
    streams.push_back(&list.FindStream(r, IPFrame(kDirReceive, "10.0.0.5", "10.0.0.1")));
  }
  TCoreRuleStreamItem& waiting = *streams[static_cast<size_t>(count / 2)];
  const TCoreRuleQueueItem frame = WaitingFrame(kDirReceive, 1000);
  uint64_t sent = 0;
  TDequeueOutput out;
  out.SendFrame = [&sent](uint32_t, const PACKET_RECORD&) { ++sent; };
  uint64_t pass = 0;
  for (auto _ : State) {
    waiting.RecvQueue.Push(frame, 0);
    DequeuePass(list, ++pass, {}, out);
  }
  if (sent != static_cast<uint64_t>(State.iterations())) State.SkipWithError("a pass did not release its frame");
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations()));
}
BENCHMARK(BM_DequeuePass_Rules)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000);

}  // namespace
}  // namespace qs

BENCHMARK_MAIN();

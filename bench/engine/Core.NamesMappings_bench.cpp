// The per-frame costs of domain rules and mappings, each beside its reference:
//
//   DNSTestDomain       the domain test of a rule address against a cache of N answered
//                       addresses (what every frame of a domain rule pays), beside
//   SingleAddrTest      the rule test of a single-address rule address (the cheapest address test)
//   DNSSnoop            a query and its answer (three records: CNAME, A, AAAA) snooped, beside
//   ResolverParse       libresolv alone walking the same answer's records
//   MapInboundOutbound  a 1514-byte TCP frame rewritten in by a mapped rule and its reply out,
//                       beside
//   CopyTwoFrames       two copies of a 1514-byte frame (what the sender does with every frame)

#include <arpa/nameser.h>
#include <benchmark/benchmark.h>
#include <resolv.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/engine/Core.DNS.h"
#include "core/engine/Core.HWMap.h"
#include "core/engine/Core.Mappings.h"
#include "core/engine/Core.Rule.h"
#include "tests/engine/DNSTestKit.h"

namespace qs {
namespace {

using namespace dnstest;

TIPAddr Nth(uint32_t I) { return TIPAddr(__builtin_bswap32(0x0A000000u + I)); }

// A cache holding N answered addresses, all under one name of the zone.
std::unique_ptr<TCoreDNSCache> FilledCache(int N) {
  auto cache = std::make_unique<TCoreDNSCache>(TCoreDNSCacheLimits{.MaxItems = N + 1});
  const TFrameInfo query = UdpInfo("10.0.0.9", 40000, "10.0.0.53", 53);
  const TFrameInfo answer = UdpInfo("10.0.0.53", 53, "10.0.0.9", 40000);
  for (int i = 0; i < N; i += 64) {
    const uint16_t id = static_cast<uint16_t>(i / 64);
    cache->SnoopDnsMessage(query, TDnsMessage(id, kQuery).Question("www.zone.top").B);
    TDnsMessage m(id, kResponse);
    m.Question("www.zone.top");
    for (int k = i; k < std::min(N, i + 64); ++k) m.A("www.zone.top", 3600, IPAddrToStr(Nth(static_cast<uint32_t>(k))));
    cache->SnoopDnsMessage(answer, m.B);
  }
  return cache;
}

void BM_DNSTestDomain(benchmark::State& State) {
  const int n = static_cast<int>(State.range(0));
  auto cache = FilledCache(n);
  const TDomainName pattern("zone.top");
  uint32_t i = 0;
  for (auto _ : State) {
    benchmark::DoNotOptimize(cache->TestDomain(pattern, Nth(i)));
    i = (i + 7919) % static_cast<uint32_t>(n);
  }
}
BENCHMARK(BM_DNSTestDomain)->Arg(1000)->Arg(30000);

void BM_SingleAddrTest(benchmark::State& State) {
  TCoreRuleList rules;
  TRuleAddr addr;
  addr.AddrType = TRuleAddrType::atSingleIPv4;
  addr.SetAsString("10.0.0.5");
  const THWAddr hw;
  uint32_t i = 0;
  for (auto _ : State) {
    benchmark::DoNotOptimize(rules.TestRuleAddr(addr, Nth(i), hw));
    i = (i + 7919) % 30000;
  }
}
BENCHMARK(BM_SingleAddrTest);

TDnsMessage Answer(uint16_t ID) {
  TDnsMessage m(ID, kResponse);
  m.Question("www.zone.top").Alias("www.zone.top", 300, "edge.cdn.top");
  m.A("edge.cdn.top", 300, "192.0.2.7").AAAA("edge.cdn.top", 300, "2001:db8::7");
  return m;
}

void BM_DNSSnoop(benchmark::State& State) {
  TCoreDNSCache cache;
  const TFrameInfo query = UdpInfo("10.0.0.9", 40000, "10.0.0.53", 53);
  const TFrameInfo answer = UdpInfo("10.0.0.53", 53, "10.0.0.9", 40000);
  std::vector<std::vector<uint8_t>> queries, answers;
  for (uint16_t id = 0; id < 256; ++id) {
    queries.push_back(TDnsMessage(id, kQuery).Question("www.zone.top").B);
    answers.push_back(Answer(id).B);
  }
  size_t i = 0;
  for (auto _ : State) {
    cache.SnoopDnsMessage(query, queries[i]);
    cache.SnoopDnsMessage(answer, answers[i]);
    i = (i + 1) % 256;
  }
  State.counters["answers"] = static_cast<double>(cache.Stats().Answers);
}
BENCHMARK(BM_DNSSnoop);

void BM_ResolverParse(benchmark::State& State) {
  const std::vector<uint8_t> message = Answer(1).B;
  for (auto _ : State) {
    ns_msg msg;
    ns_initparse(message.data(), static_cast<int>(message.size()), &msg);
    for (ns_sect s : {ns_s_qd, ns_s_an}) {
      for (int i = 0; i < ns_msg_count(msg, s); ++i) {
        ns_rr rr;
        ns_parserr(&msg, s, i, &rr);
        benchmark::DoNotOptimize(ns_rr_type(rr));
      }
    }
  }
}
BENCHMARK(BM_ResolverParse);

PACKET_RECORD FullFrame(uint32_t Dir, const char* Src, uint16_t SrcPort, const char* Dst, uint16_t DstPort) {
  PACKET_RECORD r{};
  r.DeviceFlags = Dir;
  r.Length = 1514;
  TFrameInfo f = UdpInfo(Src, SrcPort, Dst, DstPort);
  f.Protocol = kProtocolTCP;
  f.HopLimit = 64;
  f.SrcHWAddr = THWAddr("020000000009");
  f.DstHWAddr = THWAddr("020000000001");
  r.Frame[14] = 0x45;
  r.Frame[16] = 1500 >> 8;
  r.Frame[17] = 1500 & 0xFF;
  r.Frame[14 + 20 + 12] = 0x50;
  WriteFrame(std::span<uint8_t>(r.Frame, sizeof r.Frame), r.Length, f);
  return r;
}

void BM_MapInboundOutbound(benchmark::State& State) {
  TCoreRuleList rules;
  auto rule = std::make_unique<TCoreRuleItem>();
  rule->ID = 1;
  rule->Name = "mapped";
  rule->Enabled = true;
  rule->Mapped = true;
  rule->MappingID = 7;
  rules.Add(std::move(rule));
  {
    std::lock_guard lock(CoreHWMap());
    TAdapterAddresses a;
    a.HWAddr = THWAddr("020000000001");
    a.HWAddrLength = 6;
    a.Unicast = {TIPAddr(std::string("10.0.0.1"))};
    BuildHWMap(CoreHWMap(), std::vector<TAdapterAddresses>{a});
  }
  TCoreMappings map(rules, TCoreMappingSource{.HasMappings = [] { return true; },
                                              .TargetPort = [](uint32_t) { return std::optional<uint16_t>(8080); }});
  const PACKET_RECORD in = FullFrame(kDirReceive, "10.0.0.9", 40000, "203.0.113.5", 80);
  const PACKET_RECORD out = FullFrame(kDirSend, "10.0.0.1", 8080, "10.0.0.9", 40000);
  const THWAddr adapter("020000000001");
  PACKET_RECORD a, b;
  std::lock_guard lock(rules);
  for (auto _ : State) {
    a = in;
    map.MapInbound(adapter, 0, a);
    b = out;
    TFrameInfo info;
    ParseFrame(std::span<const uint8_t>(b.Frame, sizeof b.Frame), b.Length, b.DeviceFlags, info);
    map.MapOutbound(info, b);
    benchmark::DoNotOptimize(a.Frame[36]);
    benchmark::DoNotOptimize(b.Frame[34]);
  }
}
BENCHMARK(BM_MapInboundOutbound);

void BM_CopyTwoFrames(benchmark::State& State) {
  const PACKET_RECORD in = FullFrame(kDirReceive, "10.0.0.9", 40000, "203.0.113.5", 80);
  PACKET_RECORD a, b;
  for (auto _ : State) {
    benchmark::DoNotOptimize(&in);
    std::memcpy(&a, &in, sizeof a);
    std::memcpy(&b, &in, sizeof b);
    benchmark::DoNotOptimize(&a);
    benchmark::DoNotOptimize(&b);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CopyTwoFrames);

}  // namespace
}  // namespace qs

BENCHMARK_MAIN();

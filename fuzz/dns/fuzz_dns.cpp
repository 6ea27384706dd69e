// Feeds arbitrary bytes to the DNS answer cache as a query and then as its answer, so that the
// record walk sees every message the parser accepts. The message sits in a buffer of exactly its
// own size, so any read past it is caught by AddressSanitizer. Checked on the way: the message
// is never written, the tables stay within their bounds, and lookups and the purge run on
// whatever was remembered.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/Common.DNS.h"
#include "core/engine/Core.DNS.h"

namespace {

qs::TFrameInfo Udp(const char* Src, uint16_t SrcPort, const char* Dst, uint16_t DstPort) {
  qs::TFrameInfo f{};
  f.Parsed = qs::fpIP | qs::fpPorts;
  f.Protocol = qs::kProtocolUDP;
  f.EtherType = qs::kEtherTypeIPv4;
  f.SrcIPAddr = qs::TIPAddr(std::string(Src));
  f.DstIPAddr = qs::TIPAddr(std::string(Dst));
  f.SrcPort = SrcPort;
  f.DstPort = DstPort;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static qs::TCoreDNSCache cache(qs::TCoreDNSCacheLimits{.MaxItems = 64, .MaxAliases = 16, .MaxQueries = 16});
  const qs::TFrameInfo query = Udp("10.0.0.9", 40000, "10.0.0.53", 53);
  const qs::TFrameInfo answer = Udp("10.0.0.53", 53, "10.0.0.9", 40000);

  std::vector<uint8_t> message(Data, Data + Size);
  // The same message as a query (QR clear) and as its answer (QR set).
  if (Size >= 3) message[2] &= 0x7F;
  cache.SnoopDnsMessage(query, message);
  if (Size >= 3) message[2] |= 0x80;
  const std::vector<uint8_t> before = message;
  cache.SnoopDnsMessage(answer, message);
  if (message != before) std::abort();

  // Whatever was remembered is readable, and the first bytes give an address to look up.
  uint32_t v4 = 0;
  std::memcpy(&v4, Data, Size < 4 ? Size : 4);
  qs::TDomainName name;
  if (cache.LookupName(qs::TIPAddr(v4), name) && cache.Count() == 0) std::abort();
  (void)cache.TestDomain(qs::TDomainName("example.com"), qs::TIPAddr(v4));
  if (cache.Count() > 64 || cache.AliasCount() > 16 || cache.QueryCount() > 16) std::abort();
  cache.Purge();
  return 0;
}

#pragma once
// Captures (pcap and pcapng, through libpcap) as frame buffers, and nDPI's reference results for
// the captures of the shared data folder.

#include <pcap/pcap.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/engine/Core.Frame.h"
#include "driver/ostapi.h"

namespace qs::testkit {

// The test data folder: tests/data of the repository, or the folder QS_SHARED_DATA names.
inline std::string SharedDataDir() {
  if (const char* d = std::getenv("QS_SHARED_DATA")) return d;
  return std::string(QS_SOURCE_DIR) + "/tests/data";
}
inline std::string PcapDir() { return SharedDataDir() + "/pcap"; }

struct TCapturedFrame {
  uint64_t TimeMs = 0;
  uint32_t WireLength = 0;  // as captured, before the frame space cut it
  PACKET_RECORD Record{};
};

// Every frame of an Ethernet capture in order; raises std::runtime_error when it cannot be read.
inline std::vector<TCapturedFrame> ReadCapture(const std::string& Path) {
  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(Path.c_str(), error);
  if (p == nullptr) throw std::runtime_error(Path + ": " + error);
  std::vector<TCapturedFrame> out;
  if (pcap_datalink(p) != DLT_EN10MB) {
    pcap_close(p);
    throw std::runtime_error(Path + ": not an Ethernet capture");
  }
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  while (pcap_next_ex(p, &header, &data) == 1) {
    TCapturedFrame f;
    f.TimeMs = static_cast<uint64_t>(header->ts.tv_sec) * 1000 + static_cast<uint64_t>(header->ts.tv_usec) / 1000;
    f.WireLength = header->caplen;
    const uint32_t n = std::min<uint32_t>(header->caplen, kMaxFrameSize);
    std::memcpy(f.Record.Frame, data, n);
    f.Record.Length = n;
    f.Record.DeviceFlags = 1;
    out.push_back(f);
  }
  pcap_close(p);
  return out;
}

// One line of expected.tsv.
struct TReferenceFlow {
  std::string Capture;
  std::string Flow;      // "TCP 192.168.1.13:55523 <-> 178.62.197.130:443", as nDPI prints it
  std::string Protocol;  // "TLS.ntop", "SSH", "Unknown"
  int Packets = 0;
};

inline std::vector<TReferenceFlow> ReadReference() {
  std::ifstream in(PcapDir() + "/expected.tsv");
  if (!in) throw std::runtime_error("no expected.tsv in " + PcapDir());
  std::vector<TReferenceFlow> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    TReferenceFlow f;
    std::string packets;
    if (std::getline(fields, f.Capture, '\t') && std::getline(fields, f.Flow, '\t') &&
        std::getline(fields, f.Protocol, '\t') && std::getline(fields, packets, '\t')) {
      f.Packets = std::atoi(packets.c_str());
      out.push_back(f);
    }
  }
  return out;
}

// The two ends of a flow in nDPI's print form ("192.168.1.13:55523", "[2001:db8::1]:53"), and
// the flow's name with its ends in a fixed order, so that either direction names it the same.
inline std::string EndText(const TIPAddr& Addr, uint16_t Port) {
  const std::string a = IPAddrToStr(Addr);
  return (Addr.Ver == atIPv6 ? "[" + a + "]" : a) + ":" + std::to_string(Port);
}
inline std::string FlowName(const std::string& Transport, std::string A, std::string B) {
  if (B < A) std::swap(A, B);
  return Transport + " " + A + " <-> " + B;
}
inline std::string FlowNameOf(const TFrameInfo& Info) {
  const std::string t = Info.Protocol == kProtocolTCP ? "TCP" : Info.Protocol == kProtocolUDP ? "UDP" : "?";
  return FlowName(t, EndText(Info.SrcIPAddr, Info.SrcPort), EndText(Info.DstIPAddr, Info.DstPort));
}
// The reference's flow text in the same fixed order.
inline std::string NormalisedFlow(const std::string& Flow) {
  std::istringstream in(Flow);
  std::string transport, a, arrow, b;
  in >> transport >> a >> arrow >> b;
  return FlowName(transport, a, b);
}

}  // namespace qs::testkit

#pragma once
// DNS messages written byte by byte for the answer-cache tests: a header, one question and any
// records, names uncompressed unless a record points back at the question.

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/engine/Core.Frame.h"

namespace qs::dnstest {

inline constexpr uint16_t kA = 1, kCNAME = 5, kAAAA = 28, kDNAME = 39, kTXT = 16;
// Flags of a standard response without error (QR, RD, RA) and of a standard query (RD).
inline constexpr uint16_t kResponse = 0x8180, kQuery = 0x0100;

class TDnsMessage {
 public:
  TDnsMessage(uint16_t ID, uint16_t Flags) {
    Put16(ID);
    Put16(Flags);
    for (int i = 0; i < 4; ++i) Put16(0);
  }
  TDnsMessage& Question(const std::string& Name, uint16_t Type = kA) {
    FQuestionAt = B.size();
    PutName(Name);
    Put16(Type);
    Put16(1);
    Count(0);
    return *this;
  }
  TDnsMessage& A(const std::string& Name, uint32_t TTL, const std::string& Addr) {
    uint8_t v4[4];
    inet_pton(AF_INET, Addr.c_str(), v4);
    return Record(Name, kA, TTL, std::vector<uint8_t>(v4, v4 + 4));
  }
  TDnsMessage& AAAA(const std::string& Name, uint32_t TTL, const std::string& Addr) {
    uint8_t v6[16];
    inet_pton(AF_INET6, Addr.c_str(), v6);
    return Record(Name, kAAAA, TTL, std::vector<uint8_t>(v6, v6 + 16));
  }
  TDnsMessage& Alias(const std::string& Name, uint32_t TTL, const std::string& Target, uint16_t Type = kCNAME) {
    std::vector<uint8_t> data;
    AppendName(data, Target);
    return Record(Name, Type, TTL, data);
  }
  // A record whose owner is a compression pointer to the question's name.
  TDnsMessage& APointingBack(uint32_t TTL, const std::string& Addr) {
    uint8_t v4[4];
    inet_pton(AF_INET, Addr.c_str(), v4);
    B.push_back(static_cast<uint8_t>(0xC0 | (FQuestionAt >> 8)));
    B.push_back(static_cast<uint8_t>(FQuestionAt));
    return RecordBody(kA, TTL, std::vector<uint8_t>(v4, v4 + 4));
  }
  // The section the next records go to: 1 answer, 2 authority, 3 additional.
  TDnsMessage& Section(int Index) {
    FSection = Index;
    return *this;
  }
  TDnsMessage& Rcode(uint8_t Code) {
    B[3] = static_cast<uint8_t>((B[3] & 0xF0) | Code);
    return *this;
  }
  TDnsMessage& Opcode(uint8_t Code) {
    B[2] = static_cast<uint8_t>((B[2] & 0x87) | (Code << 3));
    return *this;
  }

  std::vector<uint8_t> B;

 private:
  void Put16(uint16_t V) {
    B.push_back(static_cast<uint8_t>(V >> 8));
    B.push_back(static_cast<uint8_t>(V));
  }
  void Put32(uint32_t V) {
    Put16(static_cast<uint16_t>(V >> 16));
    Put16(static_cast<uint16_t>(V));
  }
  static void AppendName(std::vector<uint8_t>& Out, const std::string& Name) {
    size_t at = 0;
    while (at < Name.size()) {
      size_t dot = Name.find('.', at);
      if (dot == std::string::npos) dot = Name.size();
      Out.push_back(static_cast<uint8_t>(dot - at));
      Out.insert(Out.end(), Name.begin() + static_cast<long>(at), Name.begin() + static_cast<long>(dot));
      at = dot + 1;
    }
    Out.push_back(0);
  }
  void PutName(const std::string& Name) { AppendName(B, Name); }
  void Count(int Index) {
    const size_t at = 4 + 2 * static_cast<size_t>(Index);
    const uint16_t n = static_cast<uint16_t>(((B[at] << 8) | B[at + 1]) + 1);
    B[at] = static_cast<uint8_t>(n >> 8);
    B[at + 1] = static_cast<uint8_t>(n);
  }
  TDnsMessage& Record(const std::string& Name, uint16_t Type, uint32_t TTL, const std::vector<uint8_t>& Data) {
    PutName(Name);
    return RecordBody(Type, TTL, Data);
  }
  TDnsMessage& RecordBody(uint16_t Type, uint32_t TTL, const std::vector<uint8_t>& Data) {
    Put16(Type);
    Put16(1);
    Put32(TTL);
    Put16(static_cast<uint16_t>(Data.size()));
    B.insert(B.end(), Data.begin(), Data.end());
    Count(FSection);
    return *this;
  }
  size_t FQuestionAt = 12;
  int FSection = 1;
};

// The parsed form of a UDP frame between two endpoints, as the per-frame routine hands it over.
inline TFrameInfo UdpInfo(const std::string& Src, uint16_t SrcPort, const std::string& Dst, uint16_t DstPort) {
  TFrameInfo f{};
  f.Parsed = fpIP | fpPorts;
  f.Protocol = kProtocolUDP;
  f.SrcIPAddr = TIPAddr(Src);
  f.DstIPAddr = TIPAddr(Dst);
  f.EtherType = f.SrcIPAddr.Ver == atIPv6 ? kEtherTypeIPv6 : kEtherTypeIPv4;
  f.SrcPort = SrcPort;
  f.DstPort = DstPort;
  return f;
}

}  // namespace qs::dnstest

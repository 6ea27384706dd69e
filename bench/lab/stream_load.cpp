// stream_load: many tracked streams at once for the network lab. One side offers UDP frames from
// COUNT source addresses at an even pace; the other counts, per source address, the frame bytes
// that arrive. Both work on one interface with an AF_PACKET socket (run them inside the lab's
// namespaces, as root).
//
//   stream_load send  DEV DST_MAC DST_IP SRC_BASE COUNT RATE FRAME SECONDS
//       COUNT sources SRC_BASE, SRC_BASE + 1, ... each offering RATE frame bytes per second in
//       FRAME-byte frames (Ethernet header included), for SECONDS.
//   stream_load count DEV SRC_BASE COUNT RATE WARM SECONDS
//       Counts frames from those sources for WARM + SECONDS and reports over the last SECONDS:
//       "sources SEEN of COUNT, achieved/RATE min P1 median P99 max, within5 N" on one line.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

int OpenSocket(const char* dev, int& ifindex) {
  const int fd = ::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  if (fd < 0) Fail("socket");
  ifindex = static_cast<int>(::if_nametoindex(dev));
  if (ifindex == 0) Fail(std::string("if_nametoindex ") + dev);
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = ifindex;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) Fail("bind");
  return fd;
}

bool ParseMac(const char* text, uint8_t mac[6]) {
  unsigned v[6];
  if (std::sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return false;
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(v[i]);
  return true;
}

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

int Send(char** argv) {
  int ifindex;
  const int fd = OpenSocket(argv[0], ifindex);
  const int one = 1;
  (void)::setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
  uint8_t dstMac[6], srcMac[6] = {0x02, 0, 0, 0, 0, 1};
  if (!ParseMac(argv[1], dstMac)) Fail("destination MAC");
  const uint32_t dstIp = ntohl(::inet_addr(argv[2]));
  const uint32_t srcBase = ntohl(::inet_addr(argv[3]));
  const uint32_t count = static_cast<uint32_t>(std::atoi(argv[4]));
  const double rate = std::atof(argv[5]);
  const size_t frame = std::clamp<size_t>(static_cast<size_t>(std::atoi(argv[6])), 60, 1514);
  const double seconds = std::atof(argv[7]);

  std::vector<uint8_t> frames(size_t{count} * frame, 0);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* f = frames.data() + size_t{i} * frame;
    std::memcpy(f, dstMac, 6);
    std::memcpy(f + 6, srcMac, 6);
    f[12] = 0x08, f[13] = 0x00;
    uint8_t* ip = f + 14;
    const uint16_t ipLen = static_cast<uint16_t>(frame - 14);
    ip[0] = 0x45, ip[2] = static_cast<uint8_t>(ipLen >> 8), ip[3] = static_cast<uint8_t>(ipLen);
    ip[6] = 0x40, ip[8] = 64, ip[9] = 17;
    const uint32_t src = htonl(srcBase + i), dst = htonl(dstIp);
    std::memcpy(ip + 12, &src, 4);
    std::memcpy(ip + 16, &dst, 4);
    const uint16_t sum = Checksum(ip, 20);
    ip[10] = static_cast<uint8_t>(sum >> 8), ip[11] = static_cast<uint8_t>(sum);
    uint8_t* udp = ip + 20;
    const uint16_t udpLen = static_cast<uint16_t>(ipLen - 20);
    udp[0] = 0x13, udp[1] = 0x88, udp[2] = 0x13, udp[3] = 0x89;  // 5000 -> 5001
    udp[4] = static_cast<uint8_t>(udpLen >> 8), udp[5] = static_cast<uint8_t>(udpLen);
  }
  // Every source sends one frame per period; the period's frames are spread over 1-ms steps.
  const double framesPerSecond = rate * count / static_cast<double>(frame);
  constexpr size_t kBatch = 64;
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<iovec> iov(kBatch);
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = ifindex;
  to.sll_halen = 6;
  std::memcpy(to.sll_addr, dstMac, 6);
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  uint64_t sent = 0;
  uint32_t next = 0;
  for (auto step = start; step < end; step += std::chrono::milliseconds(1)) {
    std::this_thread::sleep_until(step);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const auto due = static_cast<uint64_t>(elapsed * framesPerSecond);
    while (sent < due) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kBatch, due - sent));
      for (size_t k = 0; k < n; ++k) {
        iov[k] = {frames.data() + size_t{next} * frame, frame};
        msgs[k] = {};
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
        msgs[k].msg_hdr.msg_name = &to;
        msgs[k].msg_hdr.msg_namelen = sizeof to;
        next = next + 1 == count ? 0 : next + 1;
      }
      const int done = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), 0);
      if (done <= 0) break;  // a full device queue: the frames of this step are lost, as on a wire
      sent += static_cast<uint64_t>(done);
    }
  }
  std::printf("sent %llu frames, %.0f per second\n", static_cast<unsigned long long>(sent),
              static_cast<double>(sent) / seconds);
  return 0;
}

int Count(char** argv) {
  int ifindex;
  const int fd = OpenSocket(argv[0], ifindex);
  const int big = 64 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  const uint32_t srcBase = ntohl(::inet_addr(argv[1]));
  const uint32_t count = static_cast<uint32_t>(std::atoi(argv[2]));
  const double rate = std::atof(argv[3]);
  const double warm = std::atof(argv[4]);
  const double seconds = std::atof(argv[5]);
  timeval tv{0, 100000};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  std::vector<uint64_t> bytes(count, 0);
  constexpr size_t kBatch = 64;
  std::vector<std::vector<uint8_t>> buffers(kBatch, std::vector<uint8_t>(2048));
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<iovec> iov(kBatch);
  const auto start = Clock::now();
  const auto from = start + std::chrono::duration<double>(warm);
  const auto to = from + std::chrono::duration<double>(seconds);
  for (auto now = Clock::now(); now < to; now = Clock::now()) {
    for (size_t k = 0; k < kBatch; ++k) {
      iov[k] = {buffers[k].data(), buffers[k].size()};
      msgs[k] = {};
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0 || Clock::now() < from) continue;
    for (int k = 0; k < n; ++k) {
      const uint8_t* f = buffers[static_cast<size_t>(k)].data();
      const size_t len = msgs[static_cast<size_t>(k)].msg_len;
      if (len < 34 || f[12] != 0x08 || f[13] != 0x00) continue;
      uint32_t src;
      std::memcpy(&src, f + 26, 4);
      const uint32_t index = ntohl(src) - srcBase;
      if (index < count) bytes[index] += len;
    }
  }
  std::vector<double> ratios;
  uint32_t seen = 0, within = 0;
  for (const uint64_t b : bytes) {
    const double r = static_cast<double>(b) / seconds / rate;
    ratios.push_back(r);
    seen += b > 0;
    within += r >= 0.95 && r <= 1.05;
  }
  std::sort(ratios.begin(), ratios.end());
  auto at = [&](double q) { return ratios[std::min(ratios.size() - 1, static_cast<size_t>(q * ratios.size()))]; };
  std::printf("sources %u of %u, achieved/rate min %.4f p1 %.4f median %.4f p99 %.4f max %.4f, within5 %u\n", seen,
              count, ratios.front(), at(0.01), at(0.5), at(0.99), ratios.back(), within);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "send" && argc == 10) return Send(argv + 2);
  if (mode == "count" && argc == 8) return Count(argv + 2);
  std::fprintf(stderr,
               "usage: stream_load send DEV DST_MAC DST_IP SRC_BASE COUNT RATE FRAME SECONDS\n"
               "       stream_load count DEV SRC_BASE COUNT RATE WARM SECONDS\n");
  return 2;
}

#include "driver/linux/Linux.LinkMonitor.h"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace qs::lnx {

bool TLinkEvent::Usable() const { return !Removed && (Flags & IFF_UP) != 0 && (Flags & IFF_RUNNING) != 0; }

TLinkMonitor::TLinkMonitor() {
  FSocket.Reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!FSocket) throw std::system_error(errno, std::system_category(), "rtnetlink: socket");
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_LINK;
  if (::bind(FSocket.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    throw std::system_error(errno, std::system_category(), "rtnetlink: bind");
}

void TLinkMonitor::RequestDump() {
  struct {
    nlmsghdr Header;
    ifinfomsg Info;
  } req{};
  req.Header.nlmsg_len = sizeof req;
  req.Header.nlmsg_type = RTM_GETLINK;
  req.Header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.Header.nlmsg_seq = ++FSeq;
  req.Info.ifi_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(FSocket.Get(), &req, sizeof req, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
    throw std::system_error(errno, std::system_category(), "rtnetlink: RTM_GETLINK");
}

void TLinkMonitor::Read(const std::function<void(const TLinkEvent&)>& onLink,
                        const std::function<void()>& onDumpDone) {
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    const ssize_t n = ::recv(FSocket.Get(), buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == ENOBUFS) {  // messages were lost: read the whole state again
        RequestDump();
        continue;
      }
      throw std::system_error(errno, std::system_category(), "rtnetlink: recv");
    }
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        onDumpDone();
        continue;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // A dump that collided with another request on the socket is asked again.
        if (err->error == -EBUSY) RequestDump();
        continue;
      }
      if (h->nlmsg_type != RTM_NEWLINK && h->nlmsg_type != RTM_DELLINK) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
      const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
      TLinkEvent ev;
      ev.Removed = h->nlmsg_type == RTM_DELLINK;
      ev.Index = info->ifi_index;
      ev.Flags = info->ifi_flags;
      int attrLen = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
      for (auto* a = IFLA_RTA(info); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
        const auto* data = static_cast<const char*>(RTA_DATA(a));
        const size_t len = RTA_PAYLOAD(a);
        switch (a->rta_type) {
          case IFLA_IFNAME:
            ev.Name.assign(data, strnlen(data, len));
            break;
          case IFLA_MTU:
            if (len >= sizeof(uint32_t)) std::memcpy(&ev.Mtu, data, sizeof(uint32_t));
            break;
          case IFLA_ADDRESS:
            if (len == ev.Mac.size()) {
              std::memcpy(ev.Mac.data(), data, ev.Mac.size());
              ev.HasMac = true;
            }
            break;
          default:
            break;
        }
      }
      if (!ev.Name.empty()) onLink(ev);
    }
  }
}

}  // namespace qs::lnx

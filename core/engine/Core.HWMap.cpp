#include "core/engine/Core.HWMap.h"

#include <ifaddrs.h>
#include <libmnl/libmnl.h>
#include <linux/if_packet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "common/Common.Exceptions.h"
#include "core/base/Core.Log.h"

namespace qs {

namespace {

constexpr const char* kWatchFailed = "A WSAIoctl() call failed";
// A change of the adapters comes as a burst of driver events: the watcher lets it settle first.
constexpr int32_t kAdapterSettleMs = 200;

bool SameAddresses(const TIPAddrList& A, const TIPAddrList& B) {
  if (A.Count() != B.Count()) return false;
  for (int i = 0; i < A.Count(); ++i)
    if (B.IndexOf(A[i]) < 0) return false;
  return true;
}

}  // namespace

THWMap& CoreHWMap() {
  static THWMap map;
  return map;
}

uint64_t HWMapKey(const THWAddr& HWAddr, TAddrType Ver) noexcept {
  uint64_t key = 0;
  for (int i = 5; i >= 0; --i) key = (key << 8) | HWAddr.FValue[static_cast<size_t>(i)];
  return key | (uint64_t{static_cast<uint8_t>(Ver)} << 48);
}

std::vector<TAdapterAddresses> ReadAdapterAddresses() {
  std::vector<TAdapterAddresses> adapters;
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return adapters;
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);
  // The packet entries come first and name every adapter with its hardware address; the address
  // entries follow in the system's order.
  std::map<std::string, size_t> byName;
  auto adapter = [&](const char* Name) -> TAdapterAddresses& {
    auto [it, added] = byName.emplace(Name, adapters.size());
    if (added) {
      adapters.emplace_back();
      adapters.back().Name = Name;
    }
    return adapters[it->second];
  };
  for (const ifaddrs* i = list.get(); i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_name) continue;
    if (i->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
      TAdapterAddresses& a = adapter(i->ifa_name);
      a.HWAddrLength = ll->sll_halen;
      if (ll->sll_halen >= 6) std::memcpy(a.HWAddr.FValue.data(), ll->sll_addr, 6);
    }
  }
  for (const ifaddrs* i = list.get(); i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_name) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      adapter(i->ifa_name).Unicast.emplace_back(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      TIn6_addr v6;
      std::memcpy(v6.Byte, reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr.s6_addr, 16);
      adapter(i->ifa_name).Unicast.emplace_back(v6);
    }
  }
  return adapters;
}

void BuildHWMap(THWMap& Map, std::span<const TAdapterAddresses> Adapters) {
  Map.Clear();
  for (const TAdapterAddresses& adapter : Adapters) {
    if (adapter.HWAddrLength == 0) continue;
    for (const TIPAddr& addr : adapter.Unicast) {
      const uint64_t key = HWMapKey(adapter.HWAddr, addr.Ver);
      if (!Map.ContainsKey(key)) Map.Add(key, addr);
    }
  }
}

void RebuildHWMap() {
  const std::vector<TAdapterAddresses> adapters = ReadAdapterAddresses();
  THWMap& map = CoreHWMap();
  std::lock_guard lock(map);
  BuildHWMap(map, adapters);
}

TIPAddr FindLocalAddress(const THWAddr& HWAddr, TAddrType Ver) {
  THWMap& map = CoreHWMap();
  {
    std::lock_guard lock(map);
    if (const TIPAddr* addr = map.Find(HWMapKey(HWAddr, Ver))) return *addr;
  }
  return Ver == atIPv6 ? TIPAddr(TIn6_addr{}) : TIPAddr();
}

bool RefreshLocalAddresses() {
  TIPAddrList now;
  now.GetLocal();
  TCoreLocalAddrList& list = CoreLocalAddrList();
  std::lock_guard lock(list);
  if (SameAddresses(list, now)) return false;
  static_cast<TIPAddrList&>(list) = std::move(now);
  return true;
}

// ---- the watcher ------------------------------------------------------------------------------

TCoreWatch::TAddrWatch::TAddrWatch(uint32_t Groups) {
  FSocket = ::mnl_socket_open(NETLINK_ROUTE);
  if (!FSocket) RaiseHard(kWatchFailed);
  const int fd = ::mnl_socket_get_fd(FSocket);
  const int readiness = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (::mnl_socket_bind(FSocket, Groups, MNL_SOCKET_AUTOPID) < 0 || readiness < 0 ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) < 0) {
    if (readiness >= 0) ::close(readiness);
    ::mnl_socket_close(FSocket);
    RaiseHard(kWatchFailed);
  }
  // The duplicate shares the socket: it is readable exactly while notifications wait.
  FEvent = std::make_unique<TEvent>(TEvent::TAdoptReadiness{}, readiness);
}

TCoreWatch::TAddrWatch::~TAddrWatch() {
  FEvent.reset();
  ::mnl_socket_close(FSocket);
}

bool TCoreWatch::TAddrWatch::Rearm() {
  alignas(nlmsghdr) char buffer[MNL_SOCKET_BUFFER_SIZE];
  bool changed = false;
  for (;;) {
    const ssize_t n = ::mnl_socket_recvfrom(FSocket, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return changed;
      // The kernel dropped notifications because they were not read in time.
      if (errno == ENOBUFS) {
        changed = true;
        continue;
      }
      RaiseHard(kWatchFailed);
    }
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer); ::mnl_nlmsg_ok(h, left); h = ::mnl_nlmsg_next(h, &left))
      if (h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR) changed = true;
  }
}

TCoreWatch::TCoreWatch(OSTAPI_HANDLE Driver, THandler AdaptersChanged, THandler AddressesChanged)
    : FDriver(Driver),
      FAdaptersChanged(std::move(AdaptersChanged)),
      FAddressesChanged(std::move(AddressesChanged)),
      FIPv4Watch(RTMGRP_IPV4_IFADDR),
      FIPv6Watch(RTMGRP_IPV6_IFADDR) {
  if (!SetAdapterListChangeEvent(FDriver, FAdapterEvent.Handle())) RaiseHard("Error assigning adapter change event");
  Start();
}

TCoreWatch::~TCoreWatch() {
  Stop();
  if (!SetAdapterListChangeEvent(FDriver, -1)) CoreLog(TLogItemSeverity::isError, "Error unassigning adapter change event");
}

void TCoreWatch::SetEnabled(bool Value) {
  std::lock_guard lock(FEnabledLock);
  FEnabled = Value;
  if (FEnabled && (FMissedAdapters || FMissedAddresses)) FEnabledEvent.SetEvent();
}

bool TCoreWatch::Enabled() const {
  std::lock_guard lock(FEnabledLock);
  return FEnabled;
}

void TCoreWatch::Call(const THandler& Handler) {
  if (!Handler) return;
  try {
    Handler();
  } catch (const std::exception& e) {
    CoreLog(TLogItemSeverity::isError, e.what());
  }
}

void TCoreWatch::Execute() {
  TEvent* events[] = {&StopEvent(), &FAdapterEvent, &FIPv4Watch.Event(), &FIPv6Watch.Event(), &FEnabledEvent};
  // Whether the handlers may run now; a change seen while they may not is remembered in Missed.
  auto mayRun = [this](bool& Missed) {
    std::lock_guard lock(FEnabledLock);
    if (!FEnabled) Missed = true;
    return FEnabled;
  };
  auto addressesChanged = [this] {
    FAddressRefreshes.fetch_add(1, std::memory_order_relaxed);
    Call(FAddressesChanged);
  };
  for (;;) {
    size_t index = 0;
    const TWaitResult result = WaitForAnyEvent(events, INFINITE, index);
    if (result != TWaitResult::wrSignaled) RaiseHard(WaitFailedText(result));
    switch (index) {
      case 0:
        return;
      case 1:
        if (StopEvent().WaitFor(kAdapterSettleMs) == TWaitResult::wrSignaled) return;
        while (FAdapterEvent.TryAcquire()) {
        }
        if (mayRun(FMissedAdapters)) {
          // Re-created capture threads may bring their TAPs back with other addresses.
          Call(FAdaptersChanged);
          addressesChanged();
        }
        break;
      case 2:
      case 3:
        if ((index == 2 ? FIPv4Watch : FIPv6Watch).Rearm() && mayRun(FMissedAddresses)) addressesChanged();
        break;
      case 4: {
        bool adapters = false, addresses = false;
        {
          std::lock_guard lock(FEnabledLock);
          std::swap(adapters, FMissedAdapters);
          std::swap(addresses, FMissedAddresses);
        }
        if (adapters) Call(FAdaptersChanged);
        if (adapters || addresses) addressesChanged();
        break;
      }
    }
  }
}

}  // namespace qs

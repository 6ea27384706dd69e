#pragma once
// The machine's own addresses as the engine sees them, and the watcher that keeps them current.
//
// The local address list (CoreLocalAddrList, Core.Types.h) holds every IPv4 and IPv6 address of
// the machine; rules that name the local host read it. The hardware-address map (THWMap) gives,
// for an adapter's hardware address and an IP version, that adapter's first unicast address of
// that version; the port mappings use it to send a frame to this machine's address on the adapter
// it arrived on. On a `+stack` binding the host's addresses live on the binding's TAP, which
// carries the bound interface's hardware address, so a frame captured on the interface finds the
// TAP's address.
//
// TCoreWatch follows changes: the driver's adapter-list-change event (adapters appear, go away,
// change state) and rtnetlink address notifications (an IPv4 or IPv6 address is added or removed
// anywhere on the machine), each seen as it happens. It calls the adapter-change handler, and the
// address-change handler, only while enabled; changes before that re-arm the watches and are
// caught up once when the watcher is enabled.
//
// Thread safety: the list and the map each have their own inner lock, held only while they are
// rebuilt or read. The watcher's handlers run on its thread; SetEnabled may be called from any.


#include <atomic>
#include <cstdint>
#include <memory>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/IPUtil.h"
#include "core/base/Core.Types.h"
#include "driver/ostapi.h"

struct mnl_socket;

namespace qs {

// Key: the six bytes of the hardware address read as a little-endian number (first byte least
// significant), the IP version (0 IPv4, 1 IPv6) in bits 48 to 55.
class THWMap : public TLockableAssocList<uint64_t, TIPAddr> {};

// The one instance.
THWMap& CoreHWMap();

uint64_t HWMapKey(const THWAddr& HWAddr, TAddrType Ver) noexcept;

// One adapter as the system reports it: its hardware address (Length 0: it has none, as a
// loopback or tunnel) and its unicast addresses in the system's order.
struct TAdapterAddresses {
  std::string Name;
  THWAddr HWAddr;
  uint8_t HWAddrLength = 0;
  std::vector<TIPAddr> Unicast;
};

// Every adapter of the machine with its addresses (getifaddrs); empty when the query fails.
std::vector<TAdapterAddresses> ReadAdapterAddresses();

// Clears Map and adds, for every adapter with a hardware address, the first address of each
// version under its key; a key already present (two adapters with one hardware address) keeps its
// first address. REQUIRES: the map's lock.
void BuildHWMap(THWMap& Map, std::span<const TAdapterAddresses> Adapters);

// CoreHWMap rebuilt from the system, under its lock.
void RebuildHWMap();

// The map's address for the adapter and version, under the map's lock; an all-zero address of
// that version when the adapter has none.
TIPAddr FindLocalAddress(const THWAddr& HWAddr, TAddrType Ver);

// CoreLocalAddrList re-read from the system, under its lock. True when it changed.
bool RefreshLocalAddresses();

class TCoreWatch : public TWaitableThread {
 public:
  using THandler = std::function<void()>;

  // Registers the adapter-change event with the driver (raises EHardException "Error assigning
  // adapter change event" when the driver refuses) and opens both address watches (raises "A
  // WSAIoctl() call failed" when rtnetlink cannot be subscribed to), then starts the thread,
  // disabled. A handler's exception is logged and the watcher goes on.
  TCoreWatch(OSTAPI_HANDLE Driver, THandler AdaptersChanged, THandler AddressesChanged);
  // Stops the thread and removes the event from the driver (a refusal is logged as "Error
  // unassigning adapter change event").
  ~TCoreWatch() override;

  // Enabling after changes were seen while disabled runs the handlers of those kinds once, on the
  // watcher's thread, so no change made during start-up stays unseen.
  void SetEnabled(bool Value);
  bool Enabled() const;

  // Handler calls so far, for tests.
  uint64_t AddressRefreshes() const noexcept { return FAddressRefreshes.load(std::memory_order_relaxed); }

 protected:
  void Execute() override;

 private:
  // An rtnetlink subscription to one family's address notifications. Its event is readable while
  // notifications wait.
  class TAddrWatch {
   public:
    explicit TAddrWatch(uint32_t Groups);
    ~TAddrWatch();
    TAddrWatch(const TAddrWatch&) = delete;
    TAddrWatch& operator=(const TAddrWatch&) = delete;
    TEvent& Event() noexcept { return *FEvent; }
    // Reads every waiting notification; true when one of them changed an address (a lost batch
    // counts as a change). Raises "A WSAIoctl() call failed" when the socket fails.
    bool Rearm();

   private:
    mnl_socket* FSocket = nullptr;
    std::unique_ptr<TEvent> FEvent;
  };

  // Runs Handler, logging what it raises.
  void Call(const THandler& Handler);

  OSTAPI_HANDLE FDriver;
  THandler FAdaptersChanged, FAddressesChanged;
  TEvent FAdapterEvent;      // auto-reset, given to the driver
  TEvent FEnabledEvent;      // signalled when enabling must catch up
  TAddrWatch FIPv4Watch, FIPv6Watch;
  mutable std::mutex FEnabledLock;
  bool FEnabled = false;     // guarded by FEnabledLock
  // Guarded by FEnabledLock: a change of that kind came while disabled.
  bool FMissedAdapters = false;
  bool FMissedAddresses = false;
  std::atomic<uint64_t> FAddressRefreshes{0};
};

}  // namespace qs

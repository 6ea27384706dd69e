#include "core/engine/Core.PacketFilter.h"

#include <atomic>
#include <cstring>

#include "common/Common.Exceptions.h"
#include "core/base/Core.Log.h"

namespace qs {

namespace {

std::atomic<OSTAPI_HANDLE> gDriver{nullptr};

constexpr uint32_t kPassAction = 1;
constexpr uint32_t kNetworkLayer = 2;
constexpr uint32_t kNetIPv4 = 1;
constexpr uint32_t kNetIPv6 = 2;
constexpr uint32_t kSrcAndDst = 3;
constexpr uint32_t kAddrRange = 2;

// Both source and destination as the range First..Last (Size bytes each), into the entry's
// network-layer part.
template <typename TNet>
void SetNetRange(FILTER_ENTRY& Entry, const void* First, const void* Last, size_t Size) {
  TNet net{};
  net.SrcKind = kAddrRange;
  net.DstKind = kAddrRange;
  std::memcpy(net.SrcAddr, First, Size);
  std::memcpy(net.SrcMaskOrLast, Last, Size);
  std::memcpy(net.DstAddr, First, Size);
  std::memcpy(net.DstMaskOrLast, Last, Size);
  static_assert(sizeof net <= sizeof Entry.Net);
  std::memcpy(Entry.Net, &net, sizeof net);
}

FILTER_ENTRY RangeEntry(const TFilterItem& Item) {
  FILTER_ENTRY e;
  std::memset(&e, 0, sizeof e);
  e.Directions = ostdrv::kDirSend | ostdrv::kDirReceive;
  e.Action = kPassAction;
  e.ValidLayers = kNetworkLayer;
  e.NetValid = kSrcAndDst;
  if (Item.FirstAddr.Ver == atIPv6) {
    e.NetKind = kNetIPv6;
    SetNetRange<ostdrv::FILTER_NET_IPV6>(e, &Item.FirstAddr.V6Addr, &Item.LastAddr.V6Addr, 16);
  } else {
    e.NetKind = kNetIPv4;
    // V4Addr is in network order, as the record wants it.
    SetNetRange<ostdrv::FILTER_NET_IPV4>(e, &Item.FirstAddr.V4Addr, &Item.LastAddr.V4Addr, 4);
  }
  return e;
}

}  // namespace

TCoreDriverSession::TCoreDriverSession() {
  FHandle = OpenFilterDriver(kDriverName);
  if (FHandle == nullptr || !IsDriverLoaded(FHandle)) {
    if (FHandle != nullptr) CloseFilterDriver(FHandle);
    FHandle = nullptr;
    throw EHardException("Error loading network driver");
  }
  gDriver.store(FHandle, std::memory_order_release);
}

TCoreDriverSession::~TCoreDriverSession() {
  OSTAPI_HANDLE expected = FHandle;
  gDriver.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
  CloseFilterDriver(FHandle);
}

OSTAPI_HANDLE CoreDriver() noexcept { return gDriver.load(std::memory_order_acquire); }

std::vector<uint8_t> BuildLanFilterTable(const TFilterList& FilterList) {
  const uint32_t count = static_cast<uint32_t>(FilterList.Count());
  std::vector<uint8_t> table(sizeof(uint32_t) + size_t{count} * sizeof(FILTER_ENTRY));
  std::memcpy(table.data(), &count, sizeof count);
  uint8_t* at = table.data() + sizeof count;
  for (const TFilterItem& item : FilterList) {
    const FILTER_ENTRY e = RangeEntry(item);
    std::memcpy(at, &e, sizeof e);
    at += sizeof e;
  }
  return table;
}

void ApplyLanFilter(OSTAPI_HANDLE Driver, bool FilterUsed, const TFilterList& FilterList) {
  if (FilterUsed) {
    const std::vector<uint8_t> table = BuildLanFilterTable(FilterList);
    if (!SetPacketFilterTable(Driver, table.data(), table.size()))
      CoreLog(TLogItemSeverity::isWarning, "Unable to setup LAN filter");
  } else if (!ResetPacketFilterTable(Driver)) {
    CoreLog(TLogItemSeverity::isWarning, "Unable to remove LAN filter");
  }
}

}  // namespace qs

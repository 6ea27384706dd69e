#pragma once
// The persistent list of port and URL mappings (table MAPPING), with what each mapping needs at
// run time: the lock that guards its redirect address, and its redirect server.
//
// Every mapping in the list has a redirect server (ICoreMappingRedirector), made by
// CreateRedirector when the item enters the list and destroyed with it: it listens on a port the
// system chooses (RedirectPort) and answers GET requests with a redirect to the mapping's current
// RedirectURL. The server lives with the HTTP servers, above the store; without CreateRedirector
// (the store's own tests) a mapping has no server and its redirect port is 0. Copies of items
// made for editing never get one.
//
// Thread safety: as TCoreManagedObjectList; the mapping list lock guards the items. RedirectURL
// has its own lock besides, since the redirect servers read it on their connection threads.
// HasMappings is readable without any lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/Common.Mappings.h"
#include "core/store/Core.ManagedList.h"

namespace qs {

// A mapping's redirect server, as the list sees it.
class ICoreMappingRedirector {
 public:
  virtual ~ICoreMappingRedirector() = default;
  // The port it listens on.
  virtual uint16_t Port() const = 0;
};

class TCoreMappingItem : public TCommonMappingItem {
 public:
  std::string GetRedirectURL() const override;
  void SetRedirectURL(const std::string& Value) override;

  // The port of the mapping's redirect server; 0 without one.
  uint16_t RedirectPort() const noexcept { return FRedirector ? FRedirector->Port() : 0; }

 private:
  friend class TCoreMappingList;
  mutable std::mutex FURLLock;  // guards RedirectURLValue
  // Last, so it goes first: a request in progress still reads the address.
  std::unique_ptr<ICoreMappingRedirector> FRedirector;
};

class TCoreMappingList : public TCoreManagedObjectList<TCoreMappingItem> {
 public:
  using TRedirectorFactory = std::function<std::unique_ptr<ICoreMappingRedirector>(TCoreMappingItem& Item)>;

  explicit TCoreMappingList(TSQLiteDB* DB);
  std::string GetTableName() const override { return "MAPPING"; }

  // Makes the redirect server of a mapping that enters the list; set before the list is loaded.
  // A server that cannot start is reported through OnLogError and the mapping stays without one.
  TRedirectorFactory CreateRedirector;
  std::function<void(const std::string& Message)> OnLogError;

  // The list holds mappings (as of its last change); no lock needed.
  bool HasMappings() const noexcept { return FHasMappings.load(std::memory_order_relaxed); }
  // The port the frames of mapping ID go to: its local port, or its redirect server's port; none
  // when no mapping has that ID. Takes the list lock.
  std::optional<uint16_t> TargetPort(uint32_t ID);

  void ListChanged() override;

 protected:
  const std::vector<TListColumn<TCoreMappingItem>>& Columns() const override { return FColumns; }
  void ItemChanged(TCoreMappingItem& Item, TItemAction Action) override;

 private:
  std::vector<TListColumn<TCoreMappingItem>> FColumns;
  std::atomic<bool> FHasMappings{false};
};

}  // namespace qs

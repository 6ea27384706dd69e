#pragma once
// TCoreMain: the root object of the core. Constructing it brings the core up in a fixed order,
// destroying it takes everything down in reverse, with a last flush of the usage counters.
//
// Start: the core timer, the store (database opened and migrated, event logger and its hooks,
// rule list, settings and every persistent list, created but not loaded), the periodic jobs,
// local addresses, driver session, the web-info server (which the settings switch on), settings
// and the persistent lists (one transaction, in the store's lock order), command server, metrics endpoint (when enabled), dequeue thread and refill timer, the post-load
// evaluation, one capture thread (and sender) per adapter, the adapter and address watcher
// (enabled once the start is complete), and the start
// entry "Quelstream version <version> started". A failure from the driver step on is logged at
// error level and passes on.
//
// The packet filter itself (TDriverHost) is not part of the core: it must be loaded before the
// core starts and unloaded after it stops, as a kernel driver would be.
//
// Thread safety: constructed and destroyed on one thread. After the start, the command server's
// threads, the capture, sender, dequeue, refill, timer and watcher threads run; they reach the
// shared objects only under their locks.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/host/Core.Config.h"

namespace qs {

class TCoreDB;
class TCoreLogger;
class TCoreTimer;
class TCoreTimerJobs;
class TCoreStore;
class TCorePersistentRuleList;
class TCoreDriverSession;
class TCoreHttpCommandServer;
class TCoreMetricsServer;
class TCoreWebInfoSwitch;
class TCoreThreadList;
class TDequeueThread;
class TCoreFrameProcessor;
class ICoreBridges;
class TCoreWatch;
class TCoreDNSCache;
class TCoreMappings;
class TDPIEngine;

class TCoreMain {
 public:
  explicit TCoreMain(const TCoreConfig& Config);
  ~TCoreMain();
  TCoreMain(const TCoreMain&) = delete;
  TCoreMain& operator=(const TCoreMain&) = delete;

  // Loads the settings and every persistent list again and runs the post-load evaluation (after
  // a restore). REQUIRES: the database lock, or takes it itself (it is re-entrant).
  void FullReload();
  // Re-creates the capture threads with the reconfiguring flag set.
  void AdaptersChanged();
  // Re-reads the machine's local addresses and rebuilds the hardware-address map; the rule cache
  // is cleared when the addresses changed.
  void LocalAddressesChanged();

  // The port the command server listens on (the system's choice when the configuration asked
  // for port 0).
  uint16_t CommandPort() const;
  // The port the metrics endpoint listens on; 0 while it is off.
  uint16_t MetricsPort() const;
  // The port the web-info server listens on; 0 while the settings keep it off.
  uint16_t WebInfoPort() const;
  size_t CaptureThreadCount() const;
  TCoreStore& Store() const { return *FStore; }
  TCoreDB& Database() const;
  TCoreLogger& Logger() const;
  TCorePersistentRuleList& Rules() const;
  TCoreDNSCache& DNSCache() const { return *FDNSCache; }
  TCoreMappings& Mappings() const { return *FMappings; }
  TDPIEngine& DPI() const { return *FDPI; }

 private:
  void StartCaptureThreads();
  // The metrics endpoint, when the configuration enables it; a fault is logged and leaves it off.
  void StartMetrics();
  void RegisterTimerJobs();
  void UnregisterTimerJobs();

  TCoreConfig FConfig;
  // In start order; destroyed in reverse by the destructor's explicit steps.
  std::unique_ptr<TCoreTimer> FTimer;
  std::unique_ptr<TCoreStore> FStore;  // database, event log, settings, every persistent list
  std::unique_ptr<TCoreDNSCache> FDNSCache;
  std::unique_ptr<TCoreMappings> FMappings;  // the translations of the mapped rules
  std::unique_ptr<TDPIEngine> FDPI;    // the inspection engine
  std::unique_ptr<TCoreTimerJobs> FTimerJobs;
  std::unique_ptr<TCoreDriverSession> FDriver;
  std::unique_ptr<ICoreBridges> FBridgeLookup;
  std::unique_ptr<TCoreWebInfoSwitch> FWebInfo;  // on, off and its port as the settings say
  std::unique_ptr<TCoreFrameProcessor> FProcessor;
  std::unique_ptr<TCoreHttpCommandServer> FCommandServer;
  std::unique_ptr<TCoreMetricsServer> FMetricsServer;  // null while off
  std::unique_ptr<TCoreThreadList> FThreads;
  std::unique_ptr<TDequeueThread> FDequeue;
  std::unique_ptr<TCoreWatch> FWatch;
  bool FRefillStarted = false;
};

}  // namespace qs

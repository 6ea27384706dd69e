#include "core/host/Core.Main.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/Common.SecretFile.h"
#include "common/Common.Types.h"
#include "common/IPUtil.h"
#include "core/engine/Core.Adapters.h"
#include "core/engine/Core.Bridges.h"
#include "core/engine/Core.ConnTrack.h"
#include "core/engine/Core.DNS.h"
#include "core/engine/Core.DPI.h"
#include "core/engine/Core.Dequeue.h"
#include "core/engine/Core.FrameProcessor.h"
#include "core/engine/Core.HWMap.h"
#include "core/engine/Core.HighPerfTimer.h"
#include "core/engine/Core.Mappings.h"
#include "core/base/Core.Log.h"
#include "core/engine/Core.PacketFilter.h"
#include "core/engine/Core.Sender.h"
#include "core/engine/Core.Thread.h"
#include "core/engine/Core.ThreadInfo.h"
#include "core/base/Core.Timer.h"
#include "core/remote/Core.CommandServer.h"
#include "core/remote/Core.Http.MappingRedirector.h"
#include "core/remote/Core.Metrics.h"
#include "core/remote/Core.WebInfo.h"
#include "core/store/Core.BridgeList.h"
#include "core/store/Core.Logger.h"
#include "core/store/Core.MappingList.h"
#include "core/store/Core.Quotas.h"
#include "core/store/Core.Groups.h"
#include "core/store/Core.RuleList.h"
#include "core/store/Core.Schedules.h"
#include "core/store/Core.Settings.h"
#include "core/store/Core.Store.h"
#include "core/store/Core.Usage.h"

namespace qs {

namespace {

// The capture threads pipeline their sends (see TCoreThreadContext::PipelineAtLeast) on machines
// with at least this many usable CPUs, for reads of at least kPipelineAtLeast frames: a read that
// large means the adapter keeps its thread busy.
constexpr unsigned kPipelineCpus = 4;
constexpr uint32_t kPipelineAtLeast = 64;

unsigned UsableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

}  // namespace

TCoreMain::TCoreMain(const TCoreConfig& Config) : FConfig(Config) {
  // 1-3: the timer, then the store: database, event log, rule list (whose cache purge registers
  // itself), settings and the other lists; then the periodic jobs.
  FTimer = std::make_unique<TCoreTimer>();
  TCoreTimer::SetGlobal(FTimer.get());
  TCoreStoreOptions storeOptions;
  storeOptions.DataDir = FConfig.DataDir;
  storeOptions.Timer = FTimer.get();
  storeOptions.MailCAFile = FConfig.MailCAFile;
  FStore = std::make_unique<TCoreStore>(std::move(storeOptions));
  TCoreLogger& log = FStore->Logger();
  log.InstallHooks();
  for (const std::string& w : FConfig.Warnings) {
    if (w == "Custom command port value is invalid") log.LogError(w);
    else log.LogWarning(w);
  }
  // Every mail would fail on it; say so once, at the start.
  if (!FConfig.MailCAFile.empty() && ::access(FConfig.MailCAFile.c_str(), R_OK) != 0)
    log.LogWarningFmt("The mail CA file %s cannot be read: %s", FConfig.MailCAFile.c_str(), std::strerror(errno));
  // The engine's name and mapping state, which the timer's jobs purge.
  FDNSCache = std::make_unique<TCoreDNSCache>();
  TCoreMappingList& mappingList = FStore->Mappings();
  FMappings = std::make_unique<TCoreMappings>(
      FStore->Rules(),
      TCoreMappingSource{.HasMappings = [&mappingList] { return mappingList.HasMappings(); },
                         .TargetPort = [&mappingList](uint32_t ID) { return mappingList.TargetPort(ID); }});
  // The inspection engine: the rule test asks it for a flow's class, and the settings' job hands
  // it the protocols the enabled rules need (decisions cached on the old set may have changed).
  FDPI = std::make_unique<TDPIEngine>();
  {
    TDPIEngine* dpi = FDPI.get();
    TCorePersistentRuleList* rules = &FStore->Rules();
    rules->Hooks.TestDPIClass = [dpi](uint32_t Mask, const TFrameInfo& Info, const PACKET_RECORD& Frame) {
      return dpi->InGroups(Info, Frame, Mask);
    };
    FStore->Settings().Hooks.SetDPIProtocols = [dpi, rules](const TDPIProtocolSet& Protocols) {
      dpi->SetDetectedProtocols(Protocols);
      rules->ClearRuleCache();
    };
  }
  RegisterTimerJobs();
  // 4: local addresses and the hardware-address map.
  RefreshLocalAddresses();
  RebuildHWMap();
  try {
    // 5: driver.
    FDriver = std::make_unique<TCoreDriverSession>();
    CoreFrameSender().SetDriver(FDriver->Handle());

    // What the store's changes do outside it.
    FStore->Bridges().OnBridgesChanged = [] { NotifyBridgesChanged(CoreThreadInfoList()); };
    FStore->Settings().Hooks.ApplyLanFilter = [](bool FilterUsed, const TFilterList& FilterList) {
      ApplyLanFilter(CoreDriver(), FilterUsed, FilterList);
    };
    // Every mapping gets its redirect server as it is loaded or added.
    mappingList.CreateRedirector = [](TCoreMappingItem& Item) -> std::unique_ptr<ICoreMappingRedirector> {
      return std::make_unique<TCoreHttpMappingRedirector>(Item);
    };
    mappingList.OnLogError = log.Callback(TLogItemSeverity::isError);
    // Rule addresses and group entries that name a domain ask the DNS answer cache.
    TCoreDNSCache* dns = FDNSCache.get();
    FStore->Rules().Hooks.TestDomain = [dns](const TDomainName& Pattern, const TIPAddr& IPAddr) {
      return dns->TestDomain(Pattern, IPAddr);
    };
    // The users' usage pages: the settings start, stop and move the server.
    FWebInfo = std::make_unique<TCoreWebInfoSwitch>([this] { return std::make_unique<TCoreHttpWebInfo>(*FStore); });
    FStore->Settings().Hooks.RestartWebInfo = [this](bool Enable, uint16_t Port) { FWebInfo->Restart(Enable, Port); };

    // 6-7: settings and lists.
    FStore->LoadSettings();
    FStore->LoadLists();

    // 8: command server, capture thread list, dequeue thread and refill timer.
    TCoreSettings& settings = FStore->Settings();
    TCorePersistentRuleList& rules = FStore->Rules();
    FBridgeLookup = std::make_unique<TCoreBridgeLookup<TCoreBridgeList>>(FStore->Bridges());
    TCoreFrameProcessorContext context;
    context.RuleList = &rules;
    context.Sender = &CoreFrameSender();
    context.Registry = &CoreThreadInfoList();
    context.Bridges = FBridgeLookup.get();
    context.CommandPort = FConfig.CommandPort;
    context.GetSettings = [&settings] {
      std::lock_guard lock(settings);
      TCoreFrameSettings s;
      s.MaxQueueSize = settings.MaxQueueSize;
      s.DontQueueACK = settings.DontQueueACK;
      s.Flood = {settings.FloodThreshold, settings.FloodPadding};
      return s;
    };
    // A console that asked for live usage, or a monitoring system that scraped the metrics, in
    // the last minute.
    context.Hooks.RealTimeWatched = [this] {
      const uint32_t now = FTimer->Ticks();
      const auto recent = [now](uint32_t Last) { return Last != 0 && now - Last < 60; };
      return (FCommandServer && recent(FCommandServer->LastLiveUsageTick())) ||
             (FMetricsServer && recent(FMetricsServer->LastScrapeTick()));
    };
    context.Hooks.NeedsDNSSnoop = [&rules] { return rules.HasDomainRules() || rules.GroupsHaveDomainEntries(); };
    context.Hooks.SnoopDNS = [dns](const TFrameInfo& Info, std::span<const uint8_t> Message) {
      dns->SnoopDnsMessage(Info, Message);
    };
    TCoreMappings* mappings = FMappings.get();
    context.Hooks.MapOutbound = [mappings](TFrameInfo& Info, PACKET_RECORD& Buffer) {
      mappings->MapOutbound(Info, Buffer);
    };
    context.Hooks.MapInbound = [mappings](const THWAddr& AdapterHWAddr, int32_t RuleIndex, PACKET_RECORD& Buffer) {
      mappings->MapInbound(AdapterHWAddr, RuleIndex, Buffer);
    };
    TCoreTimer* timer = FTimer.get();
    context.Hooks.CountConnection = [timer](TCoreRuleStreamItem& Stream, const TFrameInfo& Info, uint32_t Length) {
      TouchConnection(Stream, ConnectionKey(Info), Length, timer->Ticks());
    };
    context.Hooks.PenaltyTest = [timer](TCoreRuleStreamItem& Stream, const TFrameInfo& Info, uint32_t Length,
                                        double& Multiplier) {
      Multiplier = PenaltyMultiplier(Stream, Length, ConnectionKey(Info), timer->Ticks());
    };
    // A throttle period that starts is an event-log entry, once per stream and period (rare:
    // hits within the period only extend it).
    context.Hooks.ThrottleTest = [timer, dpi = FDPI.get()](TCoreRuleStreamItem& Stream, const TFrameInfo& Info,
                                                          const PACKET_RECORD& Buffer, double& Multiplier) {
      const TCoreRuleItem& rule = Stream.Rule();
      if (!dpi->ThrottleMultiplier(Stream, rule.WideThrottle, Info, Buffer, timer->Ticks(), Multiplier)) return;
      try {
        CoreLog(TLogItemSeverity::isInfo, "Rule " + rule.Name + ", stream " + Stream.ToString() + ": " +
                                              rule.WideThrottle.ToString());
      } catch (const std::exception&) {
        // Out of memory for the text: the throttle works all the same.
      }
    };
    FProcessor = std::make_unique<TCoreFrameProcessor>(TOuterLockRef(FStore->DB()), context);

    FCommandServer = std::make_unique<TCoreHttpCommandServer>(
        TCoreCommandObjects{.Store = *FStore, .Adapters = CoreAdapterList(), .Timer = FTimer.get()},
        FConfig.CommandPort);
    FCommandServer->SetBindAddress(FConfig.CommandAddress);
    FCommandServer->Activate();
    StartMetrics();

    TCoreThreadContext threadContext;
    threadContext.Driver = FDriver->Handle();
    threadContext.Sender = &CoreFrameSender();
    threadContext.Registry = &CoreThreadInfoList();
    threadContext.Processor = FProcessor.get();
    threadContext.Bridges = FBridgeLookup.get();
    // With cores to spare, a busy adapter's reading and sending run on two threads.
    const unsigned cpus = UsableCpuCount();
    threadContext.PipelineAtLeast = cpus >= kPipelineCpus ? kPipelineAtLeast : 0;
    // Then each adapter also has a sender thread per two cores (at most 8), chosen by connection.
    CoreFrameSender().SetLanes(cpus >= kPipelineCpus ? cpus / 2 : 1);
    FThreads = std::make_unique<TCoreThreadList>(threadContext);

    FDequeue = std::make_unique<TDequeueThread>(
        TOuterLockRef(FStore->DB()), rules, NewTokensAddedEvent(), FProcessor->DequeueOutput(), [&settings] {
          std::lock_guard lock(settings);
          return TFloodSettings{settings.FloodThreshold, settings.FloodPadding};
        });
    rules.StartRefillTimer(NewTokensAddedEvent());
    FRefillStarted = true;

    // 9: post-load evaluation.
    FStore->PostLoadEvaluation();
    // 10-11: the watcher, the capture threads, and the watcher enabled: what changed while the
    // threads came up (their TAPs appearing) is caught up then.
    FWatch = std::make_unique<TCoreWatch>(
        FDriver->Handle(), [this] { AdaptersChanged(); }, [this] { LocalAddressesChanged(); });
    StartCaptureThreads();
    FWatch->SetEnabled(true);
    // 12.
    log.LogInfo("Quelstream version " + GetVersionText() + " started");
  } catch (const std::exception& e) {
    log.LogError(e.what());
    log.Flush();
    // The members go without the destructor's steps: no job may outlive what it works on.
    UnregisterTimerJobs();
    throw;
  }
}

TCoreMain::~TCoreMain() {
  TCoreLogger& log = FStore->Logger();
  log.LogInfo("Quelstream version " + GetVersionText() + " stopped");
  FWatch.reset();
  if (FRefillStarted) FStore->Rules().StopRefillTimer();
  FDequeue.reset();
  if (FThreads)
    for (size_t i = 0; i < FThreads->Count(); ++i) {
      const TCoreThread& t = (*FThreads)[i];
      log.LogInfoFmt("%s: %llu frames captured", t.Adapter().Name.c_str(),
                     static_cast<unsigned long long>(t.FramesRead()));
    }
  FThreads.reset();  // each capture thread with its sender
  FMetricsServer.reset();
  if (FCommandServer) FCommandServer->Deactivate();
  FCommandServer.reset();
  FStore->Settings().Hooks.RestartWebInfo = nullptr;
  FWebInfo.reset();
  UnregisterTimerJobs();
  // What was counted since the last flush.
  try {
    FStore->Usage().FlushUsage();
  } catch (const std::exception& e) {
    log.LogError(e.what());
  }
  FProcessor.reset();
  FBridgeLookup.reset();
  FStore->Rules().Hooks.TestDomain = nullptr;
  FStore->Bridges().OnBridgesChanged = nullptr;
  FStore->Settings().Hooks.ApplyLanFilter = nullptr;
  FStore->Settings().Hooks.SetDPIProtocols = nullptr;
  FStore->Rules().Hooks.TestDPIClass = nullptr;
  FDPI.reset();
  log.Flush();
  log.RemoveHooks();
  // The rule list unregisters its cache purge from the timer, so the store goes first.
  FStore.reset();  // the mapping list and its redirect servers with it
  FMappings.reset();
  FDNSCache.reset();
  TCoreTimer::SetGlobal(nullptr);
  FTimer.reset();
  CoreFrameSender().SetDriver(nullptr);
  FDriver.reset();
}

// The core timer's table: every periodic job, in the order the timer runs them within a tick.
void TCoreMain::RegisterTimerJobs() {
  FTimerJobs = std::make_unique<TCoreTimerJobs>(*FTimer);
  TCoreTimerJobs& jobs = *FTimerJobs;
  TCoreStore& store = *FStore;
  TCoreSettings& settings = store.Settings();
  jobs.Add(1, &TCoreLogger::Flush, store.Logger());                    // event-log write
  jobs.Add(30, &TCoreMappings::Purge, *FMappings);                     // URL-mapping cache
  jobs.Add(60, &TDPIEngine::PurgeConnections, *FDPI);                  // inspection flow purge
  jobs.Add(1, &TCoreSettings::UpdateDPIProtocols, settings);           // inspection protocol set
  jobs.Add(86400, static_cast<void (TCoreSettings::*)()>(&TCoreSettings::DailyMaintenance), settings);
  //         30 s rule cache purge: registered by the rule list itself
  jobs.Add(5, &TCoreRuleList::StreamHousekeeping, static_cast<TCoreRuleList&>(store.Rules()));
  jobs.Add(30, &TCoreUsage::FlushJob, store.Usage());                  // usage flush
  jobs.Add(30, &TCoreQuotaEvaluator::EvaluateJob, store.QuotaEvaluator());
  jobs.Add(30, &TCoreScheduleEvaluator::EvaluateJob, store.ScheduleEvaluator());
  jobs.Add(60, &TCoreDNSCache::Purge, *FDNSCache);                    // DNS answer cache
  jobs.Add(30, &TCoreGroupList::PurgeCaches, store.Groups());          // group caches
}

void TCoreMain::UnregisterTimerJobs() { FTimerJobs.reset(); }

void TCoreMain::FullReload() { FStore->FullReload(); }

TCoreDB& TCoreMain::Database() const { return FStore->DB(); }
TCoreLogger& TCoreMain::Logger() const { return FStore->Logger(); }
TCorePersistentRuleList& TCoreMain::Rules() const { return FStore->Rules(); }

void TCoreMain::StartCaptureThreads() { FThreads->StartAll(CoreAdapterList()); }

void TCoreMain::AdaptersChanged() {
  FThreads->Restart(CoreAdapterList());
  FStore->Logger().LogInfoFmt("Adapters changed: %zu capture thread(s) running", FThreads->Count());
}

void TCoreMain::LocalAddressesChanged() {
  const bool changed = RefreshLocalAddresses();
  RebuildHWMap();
  // Decisions that rest on the old addresses ("Local host" rules) must not be reused.
  if (changed) FStore->Rules().ClearRuleCache();
}

uint16_t TCoreMain::CommandPort() const {
  const std::vector<uint16_t> ports = FCommandServer->GetBoundPorts();
  return ports.empty() ? FConfig.CommandPort : ports.front();
}

void TCoreMain::StartMetrics() {
  if (!FConfig.MetricsEnabled) return;
  TCoreLogger& log = FStore->Logger();
  TCoreMetricsOptions options;
  options.Port = FConfig.MetricsPort;
  options.Address = FConfig.MetricsAddress;
  options.User = FConfig.MetricsUser;
  // Asked for a login, the endpoint never answers without one.
  if (options.User.empty() != FConfig.MetricsPasswordFile.empty()) {
    log.LogError("The metrics endpoint needs both User and PasswordFile in [Metrics], or neither; it stays off");
    return;
  }
  if (!options.User.empty()) {
    try {
      options.Password = ReadSecretFile(FConfig.MetricsPasswordFile);
    } catch (const ESecretFileError& e) {
      log.LogError(std::string("The metrics endpoint stays off: ") + e.what());
      return;
    }
  }
  auto server = std::make_unique<TCoreMetricsServer>(
      TCoreMetricsSources{.Store = *FStore, .Registry = CoreThreadInfoList(), .Sender = CoreFrameSender(),
                          .Timer = FTimer.get()},
      options);
  try {
    server->Activate();
  } catch (const std::exception& e) {
    log.LogError(std::string("The metrics endpoint stays off: ") + e.what());
    return;
  }
  const std::vector<uint16_t> ports = server->GetBoundPorts();
  log.LogInfoFmt("Metrics endpoint listening on %s port %u%s",
                 options.Address.empty() ? "every address" : options.Address.c_str(),
                 ports.empty() ? 0u : static_cast<unsigned>(ports.front()),
                 options.User.empty() ? "" : " with basic authentication");
  FMetricsServer = std::move(server);
}

uint16_t TCoreMain::MetricsPort() const {
  if (!FMetricsServer) return 0;
  const std::vector<uint16_t> ports = FMetricsServer->GetBoundPorts();
  return ports.empty() ? 0 : ports.front();
}

uint16_t TCoreMain::WebInfoPort() const { return FWebInfo ? FWebInfo->Port() : 0; }

size_t TCoreMain::CaptureThreadCount() const { return FThreads ? FThreads->Count() : 0; }

}  // namespace qs

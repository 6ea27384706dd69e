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
#include "core/engine/Core.Dequeue.h"
#include "core/engine/Core.FrameProcessor.h"
#include "core/engine/Core.HighPerfTimer.h"
#include "core/base/Core.Log.h"
#include "core/engine/Core.PacketFilter.h"
#include "core/engine/Core.Sender.h"
#include "core/engine/Core.Thread.h"
#include "core/engine/Core.ThreadInfo.h"
#include "core/base/Core.Timer.h"
#include "core/remote/Core.CommandServer.h"
#include "core/remote/Core.Metrics.h"
#include "core/store/Core.BridgeList.h"
#include "core/store/Core.Logger.h"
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

// The machine's addresses now.
TIPAddrList ReadLocalAddresses() {
  TIPAddrList list;
  list.GetLocal();
  return list;
}

bool SameAddresses(const TIPAddrList& A, const TIPAddrList& B) {
  if (A.Count() != B.Count()) return false;
  for (int i = 0; i < A.Count(); ++i)
    if (B.IndexOf(A[i]) < 0) return false;
  return true;
}

}  // namespace

// Watches the driver's adapter-list-change event and, every few seconds, the machine's local
// addresses. A link change comes as a burst of driver events: the watcher lets it settle, then
// rebuilds the capture threads once.
class TCoreMainWatch : public TWaitableThread {
 public:
  explicit TCoreMainWatch(TCoreMain& Main) : FMain(Main) {
    if (!SetAdapterListChangeEvent(CoreDriver(), FAdapterEvent.Handle()))
      CoreLog(TLogItemSeverity::isWarning, "Error assigning event object");
    Start();
  }
  ~TCoreMainWatch() override {
    Stop();
    (void)SetAdapterListChangeEvent(CoreDriver(), -1);
  }

 protected:
  void Execute() override {
    TEvent* events[] = {&StopEvent(), &FAdapterEvent};
    for (;;) {
      size_t index = 0;
      const TWaitResult result = WaitForAnyEvent(events, kAddressPollMs, index);
      if (result == TWaitResult::wrTimeout) {
        FMain.LocalAddressesChanged();
        continue;
      }
      if (result != TWaitResult::wrSignaled) RaiseHardFmt("Error while waiting for object (%x)", static_cast<unsigned>(result));
      if (index == 0) return;
      if (StopEvent().WaitFor(kSettleMs) == TWaitResult::wrSignaled) return;
      while (FAdapterEvent.WaitFor(0) == TWaitResult::wrSignaled) {
      }
      try {
        FMain.AdaptersChanged();
      } catch (const std::exception& e) {
        CoreLog(TLogItemSeverity::isError, e.what());
      }
      FMain.LocalAddressesChanged();
    }
  }

 private:
  static constexpr int32_t kAddressPollMs = 5000;
  static constexpr int32_t kSettleMs = 200;
  TCoreMain& FMain;
  TEvent FAdapterEvent;
};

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
  RegisterTimerJobs();
  // 4: local addresses.
  {
    std::lock_guard lock(CoreLocalAddrList());
    static_cast<TIPAddrList&>(CoreLocalAddrList()) = ReadLocalAddresses();
  }
  try {
    // 5: driver.
    FDriver = std::make_unique<TCoreDriverSession>();
    CoreFrameSender().SetDriver(FDriver->Handle());

    // What the store's changes do outside it.
    FStore->Bridges().OnBridgesChanged = [] { NotifyBridgesChanged(CoreThreadInfoList()); };
    FStore->Settings().Hooks.ApplyLanFilter = [](bool FilterUsed, const TFilterList& FilterList) {
      ApplyLanFilter(CoreDriver(), FilterUsed, FilterList);
    };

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
    TCoreTimer* timer = FTimer.get();
    context.Hooks.CountConnection = [timer](TCoreRuleStreamItem& Stream, const TFrameInfo& Info, uint32_t Length) {
      TouchConnection(Stream, ConnectionKey(Info), Length, timer->Ticks());
    };
    context.Hooks.PenaltyTest = [timer](TCoreRuleStreamItem& Stream, const TFrameInfo& Info, uint32_t Length,
                                        double& Multiplier) {
      Multiplier = PenaltyMultiplier(Stream, Length, ConnectionKey(Info), timer->Ticks());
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
    threadContext.PipelineAtLeast = UsableCpuCount() >= kPipelineCpus ? kPipelineAtLeast : 0;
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
    // 10-11: capture threads and the watcher.
    StartCaptureThreads();
    FWatch = std::make_unique<TCoreMainWatch>(*this);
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
  UnregisterTimerJobs();
  // What was counted since the last flush.
  try {
    FStore->Usage().FlushUsage();
  } catch (const std::exception& e) {
    log.LogError(e.what());
  }
  FProcessor.reset();
  FBridgeLookup.reset();
  FStore->Bridges().OnBridgesChanged = nullptr;
  FStore->Settings().Hooks.ApplyLanFilter = nullptr;
  log.Flush();
  log.RemoveHooks();
  // The rule list unregisters its cache purge from the timer, so the store goes first.
  FStore.reset();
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
  //         30 s URL-mapping cache purge, 60 s inspection flow purge: with the parts that own them
  jobs.Add(1, &TCoreSettings::UpdateDPIProtocols, settings);           // inspection protocol set
  jobs.Add(86400, static_cast<void (TCoreSettings::*)()>(&TCoreSettings::DailyMaintenance), settings);
  //         30 s rule cache purge: registered by the rule list itself
  jobs.Add(5, &TCoreRuleList::StreamHousekeeping, static_cast<TCoreRuleList&>(store.Rules()));
  jobs.Add(30, &TCoreUsage::FlushJob, store.Usage());                  // usage flush
  jobs.Add(30, &TCoreQuotaEvaluator::EvaluateJob, store.QuotaEvaluator());
  jobs.Add(30, &TCoreScheduleEvaluator::EvaluateJob, store.ScheduleEvaluator());
  //         60 s DNS answer cache purge: with the part that owns it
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
  TIPAddrList now = ReadLocalAddresses();
  {
    std::lock_guard lock(CoreLocalAddrList());
    if (SameAddresses(CoreLocalAddrList(), now)) return;
    static_cast<TIPAddrList&>(CoreLocalAddrList()) = std::move(now);
  }
  FStore->Rules().ClearRuleCache();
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

size_t TCoreMain::CaptureThreadCount() const { return FThreads ? FThreads->Count() : 0; }

}  // namespace qs

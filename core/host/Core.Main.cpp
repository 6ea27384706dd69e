#include "core/host/Core.Main.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "common/Common.Types.h"
#include "common/IPUtil.h"
#include "core/engine/Core.Adapters.h"
#include "core/engine/Core.Bridges.h"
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
#include "core/store/Core.BridgeList.h"
#include "core/store/Core.DB.h"
#include "core/store/Core.Groups.h"
#include "core/store/Core.Logger.h"
#include "core/store/Core.MappingList.h"
#include "core/store/Core.Notifications.h"
#include "core/store/Core.QuotaBoosts.h"
#include "core/store/Core.Quotas.h"
#include "core/store/Core.RuleList.h"
#include "core/store/Core.Schedules.h"
#include "core/store/Core.Settings.h"
#include "core/store/Core.Usage.h"
#include "core/store/Core.WebFileList.h"

namespace qs {

namespace {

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
  // 1-2: database and event log.
  FDB = std::make_unique<TCoreDB>(FConfig.DataDir);
  FLogger = std::make_unique<TCoreLogger>(FDB.get());
  FLogger->InstallHooks();
  for (const std::string& w : FConfig.Warnings) {
    if (w == "Custom command port value is invalid") FLogger->LogError(w);
    else FLogger->LogWarning(w);
  }
  // 3: timer and rule list (whose cache purge registers itself).
  FTimer = std::make_unique<TCoreTimer>();
  TCoreTimer::SetGlobal(FTimer.get());
  FLogger->AttachTimer(*FTimer);
  FRules = std::make_unique<TCorePersistentRuleList>(FDB.get(), FTimer.get());
  FRules->OnLogError = FLogger->Callback(TLogItemSeverity::isError);
  // 4: local addresses.
  {
    std::lock_guard lock(CoreLocalAddrList());
    static_cast<TIPAddrList&>(CoreLocalAddrList()) = ReadLocalAddresses();
  }
  try {
    // 5: driver.
    FDriver = std::make_unique<TCoreDriverSession>();
    CoreFrameSender().SetDriver(FDriver->Handle());

    // The lists and the work that joins them.
    FSettings = std::make_unique<TCoreSettings>(*FDB, *FLogger);
    FBridges = std::make_unique<TCoreBridgeList>(FDB.get());
    FGroups = std::make_unique<TCoreGroupList>(FDB.get());
    FQuotas = std::make_unique<TCoreQuotaList>(FDB.get(), *FSettings);
    FBoosts = std::make_unique<TCoreQuotaBoostDict>(*FDB);
    FSchedules = std::make_unique<TCoreScheduleList>(FDB.get());
    FMappings = std::make_unique<TCoreMappingList>(FDB.get());
    FNotifications = std::make_unique<TCoreNotificationList>(FDB.get());
    FWebFiles = std::make_unique<TCoreWebFileList>(FDB.get());
    FUsage = std::make_unique<TCoreUsage>(*FDB, *FRules);
    FUsage->OnLogError = FLogger->Callback(TLogItemSeverity::isError);
    FRules->OnStreamCreated = [this](TCoreRuleItem& Rule, TCoreRuleStreamItem& Stream) {
      FUsage->InsertStream(Rule, Stream);
    };
    FQuotaEvaluator = std::make_unique<TCoreQuotaEvaluator>(*FDB, *FSettings, *FRules, *FQuotas, *FBoosts);
    FBridges->OnBridgesChanged = [] { NotifyBridgesChanged(CoreThreadInfoList()); };

    TCoreSettingsHooks& hooks = FSettings->Hooks;
    hooks.ApplyLanFilter = [](bool FilterUsed, const TFilterList& FilterList) {
      ApplyLanFilter(CoreDriver(), FilterUsed, FilterList);
    };
    hooks.FlushUsage = [this] { FUsage->FlushUsage(); };
    hooks.ReloadStreams = [this] {
      FUsage->LoadStreams();
      FUsage->LoadTotals();
    };
    hooks.ReloadQuotaBoosts = [this] { FBoosts->LoadBoosts(); };
    hooks.EvaluateQuotas = [this] { FQuotaEvaluator->EvaluateQuotas(false); };
    hooks.CollectDPIMask = [this] {
      std::lock_guard lock(*FRules);
      uint32_t mask = 0;
      for (const TCoreRuleItem& r : *FRules)
        if (r.Enabled) mask |= r.DPIMask | r.WideThrottle.DPIMask;
      return mask;
    };

    // 6-7: settings and lists.
    {
      TSQLiteLock db(*FDB);
      std::lock_guard settings(*FSettings);
      FSettings->LoadSettings();
    }
    LoadLists();
    RegisterTimerJobs();

    // 8: command server, capture thread list, dequeue thread and refill timer.
    FBridgeLookup = std::make_unique<TCoreBridgeLookup<TCoreBridgeList>>(*FBridges);
    TCoreFrameProcessorContext context;
    context.RuleList = FRules.get();
    context.Sender = &CoreFrameSender();
    context.Registry = &CoreThreadInfoList();
    context.Bridges = FBridgeLookup.get();
    context.CommandPort = FConfig.CommandPort;
    context.GetSettings = [this] {
      std::lock_guard lock(*FSettings);
      TCoreFrameSettings s;
      s.MaxQueueSize = FSettings->MaxQueueSize;
      s.DontQueueACK = FSettings->DontQueueACK;
      s.Flood = {FSettings->FloodThreshold, FSettings->FloodPadding};
      return s;
    };
    context.Hooks.RealTimeWatched = [this] {
      const uint32_t last = FCommandServer ? FCommandServer->LastLiveUsageTick() : 0;
      return last != 0 && FTimer->Ticks() - last < 60;
    };
    FProcessor = std::make_unique<TCoreFrameProcessor>(TOuterLockRef(*FDB), context);

    FCommandServer = std::make_unique<TCoreHttpCommandServer>(
        TCoreCommandObjects{.DB = *FDB,
                            .Settings = *FSettings,
                            .Logger = *FLogger,
                            .Rules = *FRules,
                            .Bridges = *FBridges,
                            .Groups = *FGroups,
                            .Quotas = *FQuotas,
                            .Schedules = *FSchedules,
                            .Mappings = *FMappings,
                            .Notifications = *FNotifications,
                            .WebFiles = *FWebFiles,
                            .Adapters = CoreAdapterList(),
                            .Timer = FTimer.get(),
                            .FullReload = [this] { FullReload(); },
                            .FlushUsage = [this] { FUsage->FlushUsage(); },
                            .RecomputeQuotas = [this] { FQuotaEvaluator->EvaluateQuotas(false); },
                            .ApplySchedules = {},
                            .Usage = FUsage.get(),
                            .QuotaEvaluator = FQuotaEvaluator.get(),
                            .Boosts = FBoosts.get()},
        FConfig.CommandPort);
    FCommandServer->SetBindAddress(FConfig.CommandAddress);
    FCommandServer->Activate();

    TCoreThreadContext threadContext;
    threadContext.Driver = FDriver->Handle();
    threadContext.Sender = &CoreFrameSender();
    threadContext.Registry = &CoreThreadInfoList();
    threadContext.Processor = FProcessor.get();
    threadContext.Bridges = FBridgeLookup.get();
    FThreads = std::make_unique<TCoreThreadList>(threadContext);

    FDequeue = std::make_unique<TDequeueThread>(
        TOuterLockRef(*FDB), *FRules, NewTokensAddedEvent(), FProcessor->DequeueOutput(), [this] {
          std::lock_guard lock(*FSettings);
          return TFloodSettings{FSettings->FloodThreshold, FSettings->FloodPadding};
        });
    FRules->StartRefillTimer(NewTokensAddedEvent());
    FRefillStarted = true;

    // 9: post-load evaluation.
    PostLoadEvaluation();
    // 10-11: capture threads and the watcher.
    StartCaptureThreads();
    FWatch = std::make_unique<TCoreMainWatch>(*this);
    // 12.
    FLogger->LogInfo("Quelstream version " + GetVersionText() + " started");
  } catch (const std::exception& e) {
    FLogger->LogError(e.what());
    FLogger->Flush();
    throw;
  }
}

TCoreMain::~TCoreMain() {
  FLogger->LogInfo("Quelstream version " + GetVersionText() + " stopped");
  FWatch.reset();
  if (FRefillStarted) FRules->StopRefillTimer();
  FDequeue.reset();
  if (FThreads)
    for (size_t i = 0; i < FThreads->Count(); ++i) {
      const TCoreThread& t = (*FThreads)[i];
      FLogger->LogInfoFmt("%s: %llu frames captured", t.Adapter().Name.c_str(),
                          static_cast<unsigned long long>(t.FramesRead()));
    }
  FThreads.reset();  // each capture thread with its sender
  if (FCommandServer) FCommandServer->Deactivate();
  FCommandServer.reset();
  UnregisterTimerJobs();
  if (FUsage) {
    // What was counted since the last flush.
    try {
      FUsage->FlushUsage();
    } catch (const std::exception& e) {
      FLogger->LogError(e.what());
    }
  }
  FProcessor.reset();
  FBridgeLookup.reset();
  if (FRules) FRules->OnStreamCreated = nullptr;
  FQuotaEvaluator.reset();
  FUsage.reset();
  FWebFiles.reset();
  FNotifications.reset();
  FMappings.reset();
  FSchedules.reset();
  FBoosts.reset();
  FQuotas.reset();
  FGroups.reset();
  FBridges.reset();
  if (FSettings) FSettings->DetachTimer(*FTimer);
  FSettings.reset();
  FRules.reset();
  FLogger->DetachTimer(*FTimer);
  TCoreTimer::SetGlobal(nullptr);
  FTimer.reset();
  FLogger->Flush();
  FLogger->RemoveHooks();
  CoreFrameSender().SetDriver(nullptr);
  FDriver.reset();
  FLogger.reset();
  FDB.reset();
}

void TCoreMain::RegisterTimerJobs() {
  FSettings->AttachTimer(*FTimer);
  FTimer->Register(30, &TCoreUsage::FlushJob, *FUsage);
  FTimer->Register(30, &TCoreQuotaEvaluator::EvaluateJob, *FQuotaEvaluator);
}

void TCoreMain::UnregisterTimerJobs() {
  if (!FTimer) return;
  if (FQuotaEvaluator) FTimer->Unregister(&TCoreQuotaEvaluator::EvaluateJob, *FQuotaEvaluator);
  if (FUsage) FTimer->Unregister(&TCoreUsage::FlushJob, *FUsage);
}

void TCoreMain::LoadLists() {
  TSQLiteLock db(*FDB);
  TSQLiteTransaction tx(*FDB);
  {
    std::lock_guard l1(*FRules);
    std::lock_guard l2(*FBridges);
    std::lock_guard l3(*FGroups);
    std::lock_guard l4(*FQuotas);
    std::lock_guard l5(*FBoosts);
    std::lock_guard l6(*FSchedules);
    std::lock_guard l7(*FMappings);
    std::lock_guard l8(*FNotifications);
    FBridges->LoadFromDB();
    FRules->LoadFromDB();
    FUsage->LoadStreams();
    FUsage->LoadTotals();
    FGroups->LoadFromDB();
    FQuotas->LoadFromDB();
    FSchedules->LoadFromDB();
    FMappings->LoadFromDB();
    FBoosts->LoadBoosts();
    FNotifications->LoadFromDB();
  }
  {
    std::lock_guard lock(*FWebFiles);
    FWebFiles->LoadFromDB();
  }
  tx.Commit();
}

void TCoreMain::PostLoadEvaluation() {
  try {
    FQuotaEvaluator->EvaluateQuotas(false);
  } catch (const std::exception& e) {
    FLogger->LogError(e.what());
  }
  FSettings->DailyMaintenance();
}

void TCoreMain::FullReload() {
  TSQLiteLock db(*FDB);
  {
    std::lock_guard settings(*FSettings);
    FSettings->LoadSettings();
  }
  LoadLists();
  PostLoadEvaluation();
}

void TCoreMain::StartCaptureThreads() { FThreads->StartAll(CoreAdapterList()); }

void TCoreMain::AdaptersChanged() {
  FThreads->Restart(CoreAdapterList());
  FLogger->LogInfoFmt("Adapters changed: %zu capture thread(s) running", FThreads->Count());
}

void TCoreMain::LocalAddressesChanged() {
  TIPAddrList now = ReadLocalAddresses();
  {
    std::lock_guard lock(CoreLocalAddrList());
    if (SameAddresses(CoreLocalAddrList(), now)) return;
    static_cast<TIPAddrList&>(CoreLocalAddrList()) = std::move(now);
  }
  FRules->ClearRuleCache();
}

uint16_t TCoreMain::CommandPort() const {
  const std::vector<uint16_t> ports = FCommandServer->GetBoundPorts();
  return ports.empty() ? FConfig.CommandPort : ports.front();
}

size_t TCoreMain::CaptureThreadCount() const { return FThreads ? FThreads->Count() : 0; }

}  // namespace qs

#pragma once
// The core's settings: TCommonSettings with the settings lock, stored as key/value rows of the
// CONFIG table, and the database maintenance that depends on them.
//
// LoadSettings and SaveSettings apply the settings afterwards through the hooks: the LAN filter
// goes to the driver, the web-info server is restarted when its switch or port changed, the mailer
// takes the mail settings. DailyMaintenance deletes usage, stream, boost and event rows older than
// DBKeepRecords allows; UpdateDPIProtocols (every second) hands the inspection engine the set of
// protocols the enabled rules need.
//
// The passwords (UserPassword, LimitedPassword, Email.AuthPass) are stored as they are: the core
// must compare the first two and send the SMTP password to the server. The database file is
// readable by its owner only; nothing here logs them.
//
// Thread safety: LoadSettings, SaveSettings and DailyMaintenance take the database lock and then
// the settings lock (callers that already hold them re-enter). UpdateDPIProtocols takes the
// rule list lock (through CollectDPIMask) and then the settings lock, never both at once.
// Readers of the fields hold the settings lock. The hooks are set by the core before the
// settings are shared and are called with the locks named at each hook.

#include <bitset>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/Common.Settings.h"
#include "core/base/Core.Types.h"
#include "core/store/Core.DB.h"
#include "core/store/Core.Logger.h"

namespace qs {

class TCoreTimer;

using TDPIProtocolSet = std::bitset<TCommonSettings::kDPIProtocolCount>;

// The default of "webpage.usage": the per-user usage page of the web-info server.
const TStringList& DefaultUsageTemplate();
// The built-in page head, without the older "webinfo.header" text appended.
std::string DefaultPageHeader();

// The first day whose rows are kept, for a retention setting on the day Today (local date); none
// for krIndefinitely and values outside the enumeration. krOneMonth on 31 March gives 29 (or 28)
// February: the day is clamped to the end of the shorter month.
std::optional<TDateTime> RetentionCutOff(TDBKeepRecords Keep, TDateTime Today);

struct TCoreSettingsHooks {
  // Database and settings lock held. Reports its own failures and may raise; an exception is
  // logged as the failure of that step.
  std::function<void(bool FilterUsed, const TFilterList& FilterList)> ApplyLanFilter;
  // Stop the web-info server, bind it to Port and start it when Enable. Called when the switch or
  // the port differs from what the server was last given. An exception is logged as
  // "Web-info error: %s"; the next apply tries again.
  std::function<void(bool Enable, uint16_t Port)> RestartWebInfo;
  // The mailer takes the mail settings (unset while there is no mailer).
  std::function<void(const TEmailSettings& Email)> MailSettings;

  // Maintenance, database and settings lock held. FlushUsage writes the streams' pending
  // counters before anything reloads them (outside the maintenance transaction); ReloadStreams
  // reloads the streams and their totals under the rule list lock; ReloadQuotaBoosts reloads
  // the boost map; EvaluateQuotas runs the quota evaluation without notifications, after both
  // locks are released.
  std::function<void()> FlushUsage;
  std::function<void()> ReloadStreams;
  std::function<void()> ReloadQuotaBoosts;
  std::function<void()> EvaluateQuotas;

  // No lock held: the OR of DPIMask and WideThrottle.DPIMask over the enabled rules (the
  // hook takes the rule list lock briefly). SetDPIProtocols is called without the lock.
  std::function<uint32_t()> CollectDPIMask;
  std::function<void(const TDPIProtocolSet& Protocols)> SetDPIProtocols;
};

class TCoreSettings : public TCommonSettings {
 public:
  TCoreSettings(TCoreDB& DB, TCoreLogger& Logger);

  TCoreSettingsHooks Hooks;

  // Reads every key (a missing or NULL one gives its default), then applies.
  void LoadSettings();
  // Writes every key in one transaction (unless the caller has one open), then applies. Filter
  // item rows beyond the current count stay and are ignored.
  void SaveSettings();
  // The apply step alone.
  void ApplySettings();

  void LockSettings() { FLock.Lock(); }
  void UnlockSettings() { FLock.Unlock(); }
  void lock() { LockSettings(); }
  void unlock() { UnlockSettings(); }
  int LockCount() const { return FLock.LockDepth(); }

  // Live values; what a console sends for them is ignored.
  std::string GetVersionString() const override;
  std::string GetRunTimeDBPath() const override;
  // page_size * page_count, in bytes.
  uint64_t GetRunTimeDBSize() const override;
  void SetVersionString(const std::string&) override {}
  void SetRunTimeDBPath(const std::string&) override {}
  void SetRunTimeDBSize(uint64_t) override {}

  // Retention relative to today; the dated form fixes the day (tests). Errors roll back every
  // deletion of the run and pass to the caller, but for a database that cannot be written at
  // all (a full disk), which the form without a day logs as an error: the rows wait for the next
  // run, and neither the timer nor a start fails for it. A run ends by folding the write-ahead
  // log into the file, which the core's connection never does on its own.
  void DailyMaintenance();
  void DailyMaintenance(TDateTime Today);
  void UpdateDPIProtocols();

  // Registers UpdateDPIProtocols (every tick) and DailyMaintenance (every 86 400 ticks).
  void AttachTimer(TCoreTimer& Timer);
  void DetachTimer(TCoreTimer& Timer);

 private:
  void ApplyLanFilter();
  void ApplyWebInfo();

  TCoreDB& FDB;
  TCoreLogger& FLogger;
  TCoreLock FLock;  // the settings lock
  // What the web-info server was last given; none before the first apply and after a failure.
  std::optional<std::pair<bool, uint16_t>> FWebInfoApplied;  // guarded by FLock
  std::optional<TDPIProtocolSet> FDPIProtocols;              // guarded by FLock: last handed over
};

}  // namespace qs

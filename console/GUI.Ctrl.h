#pragma once
// TCtrl: the console-wide command facade. It owns the command client and the console's copies
// of the core's lists and settings, refreshes them by command and answers name lookups.
//
// The console item classes add what only the console needs: a rule carries its streams (as
// XmlGetRules sends them), a quota formats its texts with the console's copy of the settings.
//
// Thread safety: none; everything runs on the console's main thread.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/Common.Adapters.h"
#include "common/Common.Bridges.h"
#include "common/Common.Groups.h"
#include "common/Common.Mappings.h"
#include "common/Common.Notifications.h"
#include "common/Common.Quotas.h"
#include "common/Common.Rule.h"
#include "common/Common.Schedules.h"
#include "common/Common.Settings.h"
#include "common/Common.WebFiles.h"
#include "console/GUI.Http.Client.h"

namespace qs {

inline constexpr const char* kProductName = "Quelstream";
inline constexpr const char* kAllInterfaces = "All interfaces";
inline constexpr const char* kNotAvailable = "Not available";

class TGUIRuleStreamItem : public TCommonRuleStreamItem {};

class TGUIRuleStreamList : public TIdentifiedList<TGUIRuleStreamItem> {
 public:
  // By IP address for the IP tracking modes, by hardware address for the hardware modes; the
  // order stays as received otherwise.
  void SortByAddress(TRuleTracking Tracking);
};

class TGUIRuleItem : public TCommonRuleItem {
 public:
  TGUIRuleStreamList Streams;  // owned; not published (the core keeps its own)
};

// Rules as XmlGetRules answers them: each "item" with its "streams". Every loaded rule names
// its address groups through OnGetGroupName.
class TGUIRuleList : public TManagedList<TGUIRuleItem> {
 public:
  void LoadFromXML(TXMLReader& Reader, const std::string& Name) override;
  TGetGroupNameEvent OnGetGroupName;
};

class TGUIGroupItem : public TCommonGroupItem {};
class TGUIGroupList : public TManagedList<TGUIGroupItem> {};

class TGUIQuotaItem : public TCommonQuotaItem {
 public:
  explicit TGUIQuotaItem(const TCommonSettings& Settings) : FSettings(&Settings) {}
  const TCommonSettings& GetSettings() const override { return *FSettings; }

 private:
  const TCommonSettings* FSettings;
};

class TGUIQuotaList : public TManagedList<TGUIQuotaItem> {
 public:
  explicit TGUIQuotaList(const TCommonSettings& Settings) : FSettings(Settings) {}

 protected:
  std::unique_ptr<TGUIQuotaItem> CreateItem() const override { return std::make_unique<TGUIQuotaItem>(FSettings); }

 private:
  const TCommonSettings& FSettings;
};

class TGUISettings : public TCommonSettings {};

// The text shown when the core's version differs from the console's.
std::string VersionMismatchText(const std::string& CoreVersion, const std::string& ConsoleVersion);

class TCtrl {
 public:
  TCtrl();
  // Waits for the background exchanges that were given up (AdoptWorker).
  ~TCtrl();
  TCtrl(const TCtrl&) = delete;
  TCtrl& operator=(const TCtrl&) = delete;

  TCMDReader& Execute(TXMLCommand Command, const std::vector<std::string>& Names = {},
                      const std::vector<TCommandValue>& Values = {});

  // Sets Host and Password, reads the settings, checks the core's version (a different one
  // disconnects and raises ESoftException with VersionMismatchText) and reads every list.
  void Connect(const std::string& Host, const std::string& Password);
  void Disconnect() { Client.SetConnected(false); }
  bool Connected() const { return Client.Connected(); }

  // Each sends one command and replaces the local copy with the answer.
  void RefreshRules();
  void RefreshQuotas();
  void RefreshAdapters();
  void RefreshBridges();
  void RefreshGroups();
  void RefreshMappings();
  void RefreshNotifications();
  void RefreshSchedules();
  void RefreshWebFiles();
  void RefreshSettings();
  // The settings first, then every list.
  void RefreshAll();

  // Loads the answer of a list command (XmlGetGroups ... XmlGetRules, XmlGetSettings) into the
  // local copy it belongs to, as the matching Refresh would. The reader has the root current.
  // Another command raises std::invalid_argument.
  void LoadAnswer(TXMLCommand Command, TCMDReader& Reader);

  // A thread that ran exchanges of its own and was given up before it ended (the user
  // cancelled the wait): kept until Done, joined at the next adoption or at destruction.
  void AdoptWorker(std::thread Thread, std::shared_ptr<std::atomic<bool>> Done);

  // "All interfaces" for 0, the adapter's name, or "Not available" for an unknown ID.
  std::string AdapterName(uint32_t ID) const;
  // The record's name, or "Object for this action was not found" for an unknown ID.
  std::string GroupName(uint32_t ID) const;
  std::string QuotaName(uint32_t ID) const;

  // The comments of the group entries that cover the stream's address, joined by ", ";
  // false when there are none. Cached per stream key until the groups are refreshed.
  bool GroupCommentsOf(const TCommonRuleStreamItem& Stream, std::string& Comments);

  // Every numeric rate of the rules (quota rules skipped) as AsString, sorted, once each.
  void DistinctRates(std::vector<std::string>& Target) const;

  // Logged in with the limited account: the core masks both settings passwords.
  bool IsLimitedSession() const;
  bool IsAllowed(TLimitedEnabled Action) const;

  TGUIHttpClient Client;
  TGUISettings Settings;
  TGUIGroupList Groups;
  TGUIQuotaList Quotas{Settings};
  TManagedList<TCommonBridgeItem> Bridges;
  TManagedList<TCommonAdapterItem> Adapters;
  TManagedList<TCommonWebFileItem> WebFiles;
  TGUIRuleList Rules;
  TManagedList<TCommonScheduleItem> Schedules;
  TManagedList<TCommonMappingItem> Mappings;
  TManagedList<TCommonNotificationItem> Notifications;

 private:
  void LoadItems(TXMLCommand Command);
  // Every list, groups first and rules last.
  void RefreshLists();

  std::map<uint32_t, std::vector<std::string>> StreamGroupComments;
  struct TAdopted {
    std::thread Thread;
    std::shared_ptr<std::atomic<bool>> Done;
  };
  std::vector<TAdopted> FAdopted;
};

}  // namespace qs

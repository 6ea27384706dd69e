#pragma once
// One core's store on a database of its own, and a command server over it on a port of the
// system's choice, run in the test's process. Used by the command server's tests and the console's.

#include <functional>
#include <memory>
#include <string>

#include "common/Common.DateUtil.h"
#include "core/engine/Core.Adapters.h"
#include "core/remote/Core.CommandServer.h"
#include "core/store/Core.BridgeList.h"
#include "core/store/Core.DB.h"
#include "core/store/Core.Groups.h"
#include "core/store/Core.Logger.h"
#include "core/store/Core.Mailer.h"
#include "core/store/Core.MappingList.h"
#include "core/store/Core.Notifications.h"
#include "core/store/Core.QuotaBoosts.h"
#include "core/store/Core.Quotas.h"
#include "core/store/Core.RuleList.h"
#include "core/store/Core.Schedules.h"
#include "core/store/Core.Settings.h"
#include "core/store/Core.Store.h"
#include "core/store/Core.Usage.h"
#include "core/store/Core.WebFileList.h"

namespace qs::testkit {

// The store over the database in Folder (which must outlive it), built as qscore builds it but
// without a timer and without the mailer's thread (tests tick Store.Mailer().ProcessQueue()
// themselves); nothing is loaded and no server runs until Reload and Start. Clock is the store's
// local time (empty: the wall clock); Configure may change the other options (the mail CA file,
// the SMTP client). The logger never ends the process.
class TCommandServerCore {
 public:
  explicit TCommandServerCore(const std::string& Folder, std::function<TDateTime()> Clock = {},
                              const std::function<void(TCoreStoreOptions&)>& Configure = {});
  // Stops the server first: it serves from the lists.
  ~TCommandServerCore();
  TCommandServerCore(const TCommandServerCore&) = delete;
  TCommandServerCore& operator=(const TCommandServerCore&) = delete;

  // Loads the settings and every list as the core's start does.
  void Reload();
  // Stores what Edit changes in the settings, under the database and settings locks.
  void EditSettings(const std::function<void(TCoreSettings&)>& Edit);

  // Starts a server over the store bound on BindAddress ("": every address). REQUIRES: not started.
  void Start(const std::string& BindAddress = "127.0.0.1");
  // Deactivates and destroys the server; a no-op when none runs.
  void Stop();
  // The server's first bound port. REQUIRES: started.
  uint16_t Port() const;

 private:
  std::unique_ptr<TCoreStore> FStore;

 public:
  TCoreStore& Store;
  // The store's objects, by name.
  TCoreDB& DB;
  TCoreLogger& Logger;
  TCoreSettings& Settings;
  TCorePersistentRuleList& Rules;
  TCoreBridgeList& Bridges;
  TCoreGroupList& Groups;
  TCoreQuotaList& Quotas;
  TCoreQuotaBoostDict& Boosts;
  TCoreScheduleList& Schedules;
  TCoreMappingList& Mappings;
  TCoreNotificationList& Notifications;
  TCoreWebFileList& WebFiles;
  TCoreUsage& Usage;
  TCoreQuotaEvaluator& Eval;
  TCoreMailer& Mailer;
  TCoreAdapterList Adapters;

 private:
  std::unique_ptr<TCoreHttpCommandServer> Server;
};

}  // namespace qs::testkit

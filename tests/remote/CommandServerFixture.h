#pragma once
// One core's worth of lists on a database of their own, and a command server over them on a port of
// the system's choice, run in the test's process. Used by the command server's tests and the console's.

#include <functional>
#include <memory>
#include <string>

#include "core/engine/Core.Adapters.h"
#include "core/remote/Core.CommandServer.h"
#include "core/store/Core.BridgeList.h"
#include "core/store/Core.DB.h"
#include "core/store/Core.Groups.h"
#include "core/store/Core.Logger.h"
#include "core/store/Core.MappingList.h"
#include "core/store/Core.Notifications.h"
#include "core/store/Core.Quotas.h"
#include "core/store/Core.RuleList.h"
#include "core/store/Core.Schedules.h"
#include "core/store/Core.Settings.h"
#include "core/store/Core.WebFileList.h"

namespace qs::testkit {

// The lists over the database in Folder (which must outlive them); nothing is loaded and no server
// runs until Reload and Start. The logger never ends the process.
class TCommandServerCore {
 public:
  explicit TCommandServerCore(const std::string& Folder);
  // Stops the server first: it serves from the lists.
  ~TCommandServerCore();
  TCommandServerCore(const TCommandServerCore&) = delete;
  TCommandServerCore& operator=(const TCommandServerCore&) = delete;

  // Loads the settings and every list under the database lock and the lists' fixed lock order.
  void Reload();
  // Stores what Edit changes in the settings, under the database and settings locks.
  void EditSettings(const std::function<void(TCoreSettings&)>& Edit);

  // The objects a server over these lists needs: FullReload is Reload, nothing else is hooked.
  TCoreCommandObjects CommandObjects();
  // Starts a server over Objects bound on BindAddress ("": every address). REQUIRES: not started.
  void Start(TCoreCommandObjects Objects, const std::string& BindAddress = "127.0.0.1");
  void Start(const std::string& BindAddress = "127.0.0.1") { Start(CommandObjects(), BindAddress); }
  // Deactivates and destroys the server; a no-op when none runs.
  void Stop();
  // The server's first bound port. REQUIRES: started.
  uint16_t Port() const;

  TCoreDB DB;
  TCoreLogger Logger;
  TCoreSettings Settings;
  TCorePersistentRuleList Rules;
  TCoreBridgeList Bridges;
  TCoreGroupList Groups;
  TCoreQuotaList Quotas;
  TCoreScheduleList Schedules;
  TCoreMappingList Mappings;
  TCoreNotificationList Notifications;
  TCoreWebFileList WebFiles;
  TCoreAdapterList Adapters;

 private:
  std::unique_ptr<TCoreHttpCommandServer> Server;
};

}  // namespace qs::testkit

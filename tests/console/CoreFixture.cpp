#include "tests/console/CoreFixture.h"

#include <filesystem>
#include <mutex>

#include "core/remote/Core.CommandServer.h"
#include "core/engine/Core.Adapters.h"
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

namespace qs::consoletest {

namespace {

std::string MakeTempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "qs-console-XXXXXX").string();
  return ::mkdtemp(templ.data());
}

}  // namespace

struct TTestCore::TImpl {
  TImpl()
      : Folder(MakeTempDir()), DB(Folder), Logger(&DB), Settings(DB, Logger), Rules(&DB), Bridges(&DB),
        Groups(&DB), Quotas(&DB, Settings), Schedules(&DB), Mappings(&DB), Notifications(&DB), WebFiles(&DB) {
    Logger.SetEndProcessHook([] {});
    Reload();
    Server = std::make_unique<TCoreHttpCommandServer>(
        TCoreCommandObjects{.DB = DB, .Settings = Settings, .Logger = Logger, .Rules = Rules,
                            .Bridges = Bridges, .Groups = Groups, .Quotas = Quotas, .Schedules = Schedules,
                            .Mappings = Mappings, .Notifications = Notifications, .WebFiles = WebFiles,
                            .Adapters = Adapters, .Timer = nullptr, .FullReload = [this] { Reload(); },
                            .FlushUsage = {}, .RecomputeQuotas = {}, .ApplySchedules = {}},
        0);
    Server->SetBindAddress("127.0.0.1");
    Server->Activate();
  }
  ~TImpl() {
    Server->Deactivate();
    Server.reset();
  }

  void Reload() {
    TSQLiteLock db(DB);
    std::lock_guard l1(Rules);
    std::lock_guard l2(Bridges);
    std::lock_guard l3(Groups);
    std::lock_guard l4(Quotas);
    std::lock_guard l5(Schedules);
    std::lock_guard l6(Mappings);
    std::lock_guard l7(Notifications);
    std::lock_guard l8(WebFiles);
    Settings.LoadSettings();
    Bridges.LoadFromDB();
    Rules.LoadFromDB();
    Groups.LoadFromDB();
    Quotas.LoadFromDB();
    Schedules.LoadFromDB();
    Mappings.LoadFromDB();
    Notifications.LoadFromDB();
    WebFiles.LoadFromDB();
  }

  // Removed last, after every object that keeps the database open.
  struct TFolderGuard {
    explicit TFolderGuard(std::string Path) : Path(std::move(Path)) {}
    ~TFolderGuard() {
      std::error_code ec;
      std::filesystem::remove_all(Path, ec);
    }
    operator const std::string&() const { return Path; }
    std::string Path;
  } Folder;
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
  std::unique_ptr<TCoreHttpCommandServer> Server;
};

TTestCore::TTestCore() : Impl(std::make_unique<TImpl>()) {}
TTestCore::~TTestCore() = default;

uint16_t TTestCore::Port() const { return Impl->Server->GetBoundPorts().at(0); }

void TTestCore::SetPasswords(const std::string& User, const std::string& Limited, uint32_t LimitedMask) {
  TSQLiteLock db(Impl->DB);
  std::lock_guard lock(Impl->Settings);
  Impl->Settings.UserPassword = User;
  Impl->Settings.LimitedPassword = Limited;
  Impl->Settings.LimitedEnabledSet = TLimitedEnabledSet::FromMask(LimitedMask);
  Impl->Settings.SaveSettings();
}

std::vector<TCoreRuleState> TTestCore::Rules() const {
  std::lock_guard lock(Impl->Rules);
  std::vector<TCoreRuleState> out;
  for (const TCoreRuleItem& r : Impl->Rules) out.push_back({r.ID, r.Name, r.Enabled, r.RateValue.GetAsString()});
  return out;
}

}  // namespace qs::consoletest

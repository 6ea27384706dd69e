#include "tests/remote/CommandServerFixture.h"

#include <mutex>

namespace qs::testkit {

TCommandServerCore::TCommandServerCore(const std::string& Folder)
    : DB(Folder), Logger(&DB), Settings(DB, Logger), Rules(&DB), Bridges(&DB), Groups(&DB),
      Quotas(&DB, Settings), Schedules(&DB), Mappings(&DB), Notifications(&DB), WebFiles(&DB) {
  Logger.SetEndProcessHook([] {});
}

TCommandServerCore::~TCommandServerCore() { Stop(); }

void TCommandServerCore::Reload() {
  TSQLiteLock db(DB);
  // The fixed order: rules, bridges, groups, quotas, schedules, mappings, notifications, web files.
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

void TCommandServerCore::EditSettings(const std::function<void(TCoreSettings&)>& Edit) {
  TSQLiteLock db(DB);
  std::lock_guard lock(Settings);
  Edit(Settings);
  Settings.SaveSettings();
}

TCoreCommandObjects TCommandServerCore::CommandObjects() {
  return TCoreCommandObjects{.DB = DB, .Settings = Settings, .Logger = Logger, .Rules = Rules,
                             .Bridges = Bridges, .Groups = Groups, .Quotas = Quotas, .Schedules = Schedules,
                             .Mappings = Mappings, .Notifications = Notifications, .WebFiles = WebFiles,
                             .Adapters = Adapters, .Timer = nullptr, .FullReload = [this] { Reload(); },
                             .FlushUsage = {}, .RecomputeQuotas = {}, .ApplySchedules = {}};
}

void TCommandServerCore::Start(TCoreCommandObjects Objects, const std::string& BindAddress) {
  Server = std::make_unique<TCoreHttpCommandServer>(std::move(Objects), 0);
  Server->SetBindAddress(BindAddress);
  Server->Activate();
}

void TCommandServerCore::Stop() {
  if (!Server) return;
  Server->Deactivate();
  Server.reset();
}

uint16_t TCommandServerCore::Port() const { return Server->GetBoundPorts().at(0); }

}  // namespace qs::testkit

/*
 * Builds a core store in the test's process and puts an HTTP command server in front of it.
 * Construction only creates the store and binds references to its parts; Reload then fills it and
 * Start opens the port, which Port reports. Tests and server threads work on the same objects, so
 * direct access from a test takes the object's lock.
 */
#include "tests/remote/CommandServerFixture.h"

#include <mutex>

namespace qs::testkit {

namespace {

// Configure runs last, so it can override the defaults set here; an empty one is skipped.
std::unique_ptr<TCoreStore> MakeStore(const std::string& Folder, std::function<TDateTime()> Clock,
                                      const std::function<void(TCoreStoreOptions&)>& Configure) {
  TCoreStoreOptions options;
  options.DataDir = Folder;
  options.Clock = std::move(Clock);
  options.MailerThread = false;
  if (Configure) Configure(options);
  return std::make_unique<TCoreStore>(std::move(options));
}

}  // namespace

TCommandServerCore::TCommandServerCore(const std::string& Folder, std::function<TDateTime()> Clock,
                                       const std::function<void(TCoreStoreOptions&)>& Configure)
    : FStore(MakeStore(Folder, std::move(Clock), Configure)), Store(*FStore), DB(Store.DB()), Logger(Store.Logger()),
      Settings(Store.Settings()), Rules(Store.Rules()), Bridges(Store.Bridges()), Groups(Store.Groups()),
      Quotas(Store.Quotas()), Boosts(Store.Boosts()), Schedules(Store.Schedules()), Mappings(Store.Mappings()),
      Notifications(Store.Notifications()), WebFiles(Store.WebFiles()), Usage(Store.Usage()),
      Eval(Store.QuotaEvaluator()), Mailer(Store.Mailer()) {
  Logger.SetEndProcessHook([] {});
}

TCommandServerCore::~TCommandServerCore() { Stop(); }

void TCommandServerCore::Reload() {
  Store.LoadSettings();
  Store.LoadLists();
}

void TCommandServerCore::EditSettings(const std::function<void(TCoreSettings&)>& Edit) {
  // The database lock is taken before the settings lock, and both are held until the save is done.
  TSQLiteLock db(DB);
  std::lock_guard lock(Settings);
  Edit(Settings);
  Settings.SaveSettings();
}

void TCommandServerCore::Start(const std::string& BindAddress) {
  // Port 0 lets the system choose a free one, so parallel test runs do not collide.
  Server = std::make_unique<TCoreHttpCommandServer>(TCoreCommandObjects{.Store = Store, .Adapters = Adapters}, 0);
  Server->SetBindAddress(BindAddress);
  Server->Activate();
}

void TCommandServerCore::Stop() {
  if (!Server) return;
  Server->Deactivate();
  // Clearing the pointer makes a second Stop, such as the destructor's, return early.
  Server.reset();
}

uint16_t TCommandServerCore::Port() const { return Server->GetBoundPorts().at(0); }

}  // namespace qs::testkit

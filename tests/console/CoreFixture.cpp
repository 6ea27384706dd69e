/*
 * Runs a core's command server inside the test process on a temporary folder, and offers its port,
 * its passwords and a copy of its rules. The calls pass through TImpl, whose constructor loads the
 * core before starting it. Member order sets the lifetimes: the folder exists before the core and
 * goes after it.
 */
#include "tests/console/CoreFixture.h"

#include <filesystem>
#include <mutex>

#include "tests/remote/CommandServerFixture.h"

namespace qs::consoletest {

namespace {

std::string MakeTempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "qs-console-XXXXXX").string();
  return ::mkdtemp(templ.data());
}

}  // namespace

struct TTestCore::TImpl {
  TImpl() : Folder(MakeTempDir()), Core(Folder) {
    Core.Reload();
    Core.Start();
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
  testkit::TCommandServerCore Core;
};

TTestCore::TTestCore() : Impl(std::make_unique<TImpl>()) {}
TTestCore::~TTestCore() = default;

uint16_t TTestCore::Port() const { return Impl->Core.Port(); }

void TTestCore::SetPasswords(const std::string& User, const std::string& Limited, uint32_t LimitedMask) {
  Impl->Core.EditSettings([&](TCoreSettings& s) {
    s.UserPassword = User;
    s.LimitedPassword = Limited;
    s.LimitedEnabledSet = TLimitedEnabledSet::FromMask(LimitedMask);
  });
}

std::vector<TCoreRuleState> TTestCore::Rules() const {
  // The rule list is itself the lock. The states are copied while it is held, so callers keep no
  // reference into the running core.
  std::lock_guard lock(Impl->Core.Rules);
  std::vector<TCoreRuleState> out;
  for (const TCoreRuleItem& r : Impl->Core.Rules) out.push_back({r.ID, r.Name, r.Enabled, r.RateValue.GetAsString()});
  return out;
}

}  // namespace qs::consoletest

#include "core/host/Core.Service.h"

#include <sys/signalfd.h>
#include <syslog.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/Common.Types.h"
#include "core/base/Core.Log.h"
#include "core/base/Core.Timer.h"
#include "core/host/Core.Main.h"
#include "core/store/Core.Logger.h"
#include "driver/Driver.Host.h"
#include "driver/linux/Linux.Backend.h"
#include "driver/sim/Ndis.Sim.h"

namespace qs {

namespace {

constexpr const char* kStartupError = "Unexpected startup error occurred. Error message: %s";
constexpr const char* kShutdownError = "Unexpected shutdown error occurred. Error message: %s";

std::unique_ptr<INdisBackend> MakeBackend(const TCoreConfig& Config) {
  std::vector<TNdisBinding> bindings = Config.Bind;
  if (Config.Backend == "sim") return std::make_unique<TSimBackend>(std::move(bindings));
  TLinuxBackendOptions options;
  options.Socket.Aqm.Enabled = Config.QueueManagement;
  options.Socket.Aqm.TargetUs = Config.QueueTargetUs;
  options.Socket.Aqm.IntervalUs = Config.QueueIntervalUs;
  options.Socket.Aqm.Ecn = Config.QueueECN;
  options.Log = [](const std::string& Text) { CoreLog(TLogItemSeverity::isWarning, Text); };
  return std::make_unique<TLinuxNdisBackend>(std::move(bindings), options);
}

}  // namespace

void ServiceSyslog(int Priority, const std::string& Text) {
  // The same ident and options as the event logger's, whichever of the two opens the log first.
  static std::once_flag opened;
  std::call_once(opened, [] {
    const int echo = std::getenv("JOURNAL_STREAM") ? 0 : LOG_PERROR;
    openlog(kSyslogIdent, LOG_PID | LOG_NDELAY | echo, LOG_DAEMON);
  });
  syslog(Priority, "%s", Text.c_str());
}

bool NotifyServiceManager(const std::string& State) { return sd_notify(0, State.c_str()) > 0; }

int32_t WatchdogPeriodTicks(uint64_t WatchdogUsec) {
  if (WatchdogUsec == 0) return 0;
  // The timer ticks once a second plus the time its jobs take: a quarter leaves room for slow
  // jobs before systemd gives up on the core.
  const uint64_t ticks = WatchdogUsec / 4'000'000;
  return static_cast<int32_t>(std::clamp<uint64_t>(ticks, 1, INT32_MAX));
}

TServiceWatchdog::TServiceWatchdog(TCoreTimer& Timer, int32_t PeriodTicks) : FTimer(Timer) {
  Feed();
  FTimer.Register(PeriodTicks, &TServiceWatchdog::Feed, *this);
}

TServiceWatchdog::~TServiceWatchdog() { FTimer.Unregister(&TServiceWatchdog::Feed, *this); }

void TServiceWatchdog::Feed() { NotifyServiceManager("WATCHDOG=1"); }

TQSService::TQSService(TCoreConfig Config) : FConfig(std::move(Config)) {}

TQSService::~TQSService() { Stop(); }

bool TQSService::Start() {
  try {
    FCore = std::make_unique<TCoreMain>(FConfig);
    NotifyServiceManager(Format("READY=1\nSTATUS=Listening for commands on port %u",
                                static_cast<unsigned>(FCore->CommandPort())));
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && TCoreTimer::Global())
      FWatchdog = std::make_unique<TServiceWatchdog>(*TCoreTimer::Global(), WatchdogPeriodTicks(usec));
    return true;
  } catch (const std::exception& e) {
    // A core that failed in its constructor has taken down what it built; one that started
    // but could not be announced is stopped again.
    FWatchdog.reset();
    FCore.reset();
    ServiceSyslog(LOG_ERR, Format(kStartupError, e.what()));
    return false;
  }
}

void TQSService::Stop() {
  if (!FCore) return;
  NotifyServiceManager("STOPPING=1");
  try {
    FWatchdog.reset();
    FCore.reset();
  } catch (const std::exception& e) {
    ServiceSyslog(LOG_ERR, Format(kShutdownError, e.what()));
  }
  FCore.reset();
}

int RunService(const TCoreConfig& Config) {
  // Signals are taken synchronously through a signalfd; every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const int signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (signalFd < 0) {
    ServiceSyslog(LOG_ERR, Format(kStartupError, (std::string("signalfd: ") + std::strerror(errno)).c_str()));
    return 1;
  }

  int result = 0;
  std::unique_ptr<TDriverHost> host;
  try {
    ostdrv::TDriverParameters params;
    params.MTUDecrement = static_cast<uint32_t>(Config.MTUDecrement);
    params.StartupMode = static_cast<uint32_t>(Config.StartupMode);
    // The driver is loaded before the core starts and unloaded after it stops.
    host = std::make_unique<TDriverHost>(params, MakeBackend(Config));
  } catch (const std::exception& e) {
    ServiceSyslog(LOG_ERR, Format(kStartupError, e.what()));
    result = 1;
  }
  if (host) {
    TQSService service(Config);
    if (service.Start()) {
      signalfd_siginfo info{};
      while (::read(signalFd, &info, sizeof info) < 0 && errno == EINTR) {
      }
      service.Core()->Logger().LogInfo(Format("Stopping on %s", strsignal(static_cast<int>(info.ssi_signo))));
      service.Stop();
    } else {
      result = 1;
    }
  }
  ::close(signalFd);
  return result;
}

}  // namespace qs

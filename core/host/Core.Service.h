#pragma once
// TQSService: the core as a systemd service. Start creates TCoreMain and tells systemd READY
// (the command port listens by then); Stop tells STOPPING and frees it. A failure of either goes
// to syslog (ident "QSService") as "Unexpected startup error occurred. Error message: %1" or
// "Unexpected shutdown error occurred. Error message: %1".
//
// When systemd asks for a watchdog (WATCHDOG_USEC), the core timer sends WATCHDOG=1 from its
// own thread every quarter of the interval: a core whose timer stops ticking (a job that hangs,
// a lock that is never released) stops feeding it and is killed and started again.
//
// Outside systemd (no NOTIFY_SOCKET) the notifications are no-ops.
//
// Thread safety: Start and Stop run on the program's main thread; the watchdog job runs on the
// timer thread.

#include <cstdint>
#include <memory>
#include <string>

#include "core/host/Core.Config.h"

namespace qs {

class TCoreMain;
class TCoreTimer;

// Sends one state text ("READY=1", "WATCHDOG=1" ...) to the service manager; false when there is
// none to send to or the send failed.
bool NotifyServiceManager(const std::string& State);

// The core timer's period, in ticks, for feeding a watchdog of WatchdogUsec microseconds:
// a quarter of it, at least every tick. 0 when there is no watchdog.
int32_t WatchdogPeriodTicks(uint64_t WatchdogUsec);

// The watchdog's job on the core timer; registered for its whole life.
class TServiceWatchdog {
 public:
  TServiceWatchdog(TCoreTimer& Timer, int32_t PeriodTicks);
  ~TServiceWatchdog();
  TServiceWatchdog(const TServiceWatchdog&) = delete;
  TServiceWatchdog& operator=(const TServiceWatchdog&) = delete;

  void Feed();

 private:
  TCoreTimer& FTimer;
};

class TQSService {
 public:
  explicit TQSService(TCoreConfig Config);
  ~TQSService();
  TQSService(const TQSService&) = delete;
  TQSService& operator=(const TQSService&) = delete;

  // The start handler. False when the core did not start (the reason is in syslog).
  bool Start();
  // The stop handler; the core is gone afterwards, also when its stop failed.
  void Stop();

  TCoreMain* Core() const { return FCore.get(); }

 private:
  TCoreConfig FConfig;
  std::unique_ptr<TCoreMain> FCore;
  std::unique_ptr<TServiceWatchdog> FWatchdog;
};

// Writes Text to syslog under the ident "QSService" (and to standard error when the program does
// not run under systemd's journal).
void ServiceSyslog(int Priority, const std::string& Text);

// The program as a service: loads the packet filter, starts the core and runs it until SIGTERM
// or SIGINT, then stops it. The exit code: 0 after a clean stop, 1 when the start failed.
int RunService(const TCoreConfig& Config);

}  // namespace qs

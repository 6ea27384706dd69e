#pragma once
// TCoreMailer: the queue of outgoing mail and the thread that sends it.
//
// Producers (the quota evaluation on the timer thread, boost commands on the command server's
// threads) call QueueMessage, which takes the queue lock only and does not wake the thread: once
// a second the thread processes the queue (ProcessQueue, one tick):
//   - new mail settings (SetEmailSettings) reconfigure the client first;
//   - while the settings' Enabled is off, nothing is sent and the messages stay queued;
//   - after 3 consecutive SMTP errors the mailer logs "Giving up after 3 SMTP errors" and
//     pauses for 120 ticks, then logs "Recovering after 3 SMTP errors" and tries again;
//   - otherwise it sends the head message until the queue is empty or an error occurs; each
//     failure logs "SMTP error: <text>" and counts as an error, and the message stays at the
//     head, unless the server refused it for good (a 5xx reply to the message) or it has failed
//     MaxAttempts times with the server answering: then it is dropped and the drop is logged.
//     Failures of the connection, TLS or the login never drop a message.
// The queue holds at most MaxQueued messages; what does not fit is dropped and logged with the
// count at the next tick. A message without a valid recipient is never queued (logged).
// Destroying the mailer stops the thread, then logs "%d queued messages discarded due to
// shutdown" when messages are left.
//
// SendTestMessage sends one message synchronously with settings of its own, on a client of its
// own, so it neither waits for nor disturbs the queue.
//
// Tests construct the mailer without its thread (RunThread false) and call ProcessQueue as the
// ticks; the client comes from the factory they give.
//
// Thread safety: QueueMessage, SetEmailSettings, SendTestMessage and QueuedCount may be called
// from any thread. ProcessQueue runs on the mailer's thread (or the test's, when there is none).
// The queue lock and the settings lock are taken briefly and never held while sending.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "common/Common.Settings.h"
#include "core/base/Core.Types.h"
#include "core/store/Core.MailerClient.h"

namespace qs {

class TCoreLogger;

inline constexpr const char* kTestMessageSubject = "Test message from Ostravel Quelstream";
inline constexpr const char* kTestMessageBody = "This is a test message from Ostravel Quelstream";

struct TCoreMailerOptions {
  // The clients of the queue and of test messages; empty: TCoreMailerClient (libcurl).
  TCoreMailerClientFactory ClientFactory{};
  // The CA certificates that mail servers are checked against; empty: the system's trust store.
  std::string CAFile{};
  // False: no thread; the owner calls ProcessQueue.
  bool RunThread = true;
  size_t MaxQueued = 1000;
  // Failed sends of one message, with the server answering, before it is dropped.
  int MaxAttempts = 5;
};

class TCoreMailer : public TWaitableThread {
 public:
  static constexpr int kErrorLimit = 3;
  static constexpr int kPauseTicks = 120;

  // Logger outlives the mailer.
  explicit TCoreMailer(TCoreLogger& Logger, TCoreMailerOptions Options = {});
  ~TCoreMailer() override;

  // Copies the settings under the settings lock; the next tick configures the client from them.
  void SetEmailSettings(const TEmailSettings& Settings);

  // Appends a message with the body split into lines. Recipients: comma text; addresses that
  // are not valid are left out (logged). False when nothing was queued: no valid recipient, or
  // the queue is full.
  bool QueueMessage(const std::string& Recipients, const std::string& Subject, const std::string& Body);

  // Sends the test message to Recipient with Settings (not the mailer's). Raises ESoftException
  // "SMTP error: <text>".
  void SendTestMessage(const std::string& Recipient, const TEmailSettings& Settings);

  // One tick of the mailer (see above).
  void ProcessQueue();

  size_t QueuedCount();
  int ErrorCount() const noexcept { return FErrorCount.load(std::memory_order_relaxed); }
  int PauseCount() const noexcept { return FPauseCount.load(std::memory_order_relaxed); }

 protected:
  void Execute() override;

 private:
  TCoreMailerClientOptions ClientOptions(bool ForQueue) const;
  void ReportDropped();
  // The head message failed to send with Error. REQUIRES: only the ticking thread removes heads.
  void HeadFailed(const ESMTPError& Error);
  void DropHead(const char* Why);

  TCoreLogger& FLogger;
  TCoreMailerOptions FOptions;
  std::unique_ptr<ICoreMailerClient> FClient;  // the ticking thread's

  TLockableGenericObjectQueue<TCoreEmailMessage> FQueue;  // its own lock
  size_t FDropped = 0;                                    // guarded by FQueue: not yet reported

  std::mutex FSettingsLock;
  TEmailSettings FSettings;       // guarded by FSettingsLock
  bool FSettingsChanged = false;  // guarded by FSettingsLock

  // Changed by the ticking thread only.
  std::atomic<int> FErrorCount{0};
  std::atomic<int> FPauseCount{0};
};

}  // namespace qs

#include "core/store/Core.Mailer.h"

#include "common/Common.Types.h"
#include "core/store/Core.Logger.h"

namespace qs {

namespace {

// A text from a template or an address list, safe for one log line.
std::string LogText(const std::string& Text) {
  std::string out;
  for (const char ch : Text) {
    const auto c = static_cast<unsigned char>(ch);
    out += c < 0x20 || c == 0x7F ? '?' : ch;
  }
  return out;
}

std::string JoinAddresses(const std::vector<std::string>& Addresses) {
  std::string out;
  for (const std::string& a : Addresses) out += (out.empty() ? "" : ",") + a;
  return out;
}

}  // namespace

TCoreMailer::TCoreMailer(TCoreLogger& Logger, TCoreMailerOptions Options) : FLogger(Logger), FOptions(std::move(Options)) {
  if (!FOptions.ClientFactory) FOptions.ClientFactory = &TCoreMailerClient::Create;
  FClient = FOptions.ClientFactory(ClientOptions(true));
  if (FOptions.RunThread) Start();
}

TCoreMailer::~TCoreMailer() {
  Stop();
  FClient.reset();  // ends a session that still stands
  std::lock_guard lock(FQueue);
  ReportDropped();
  if (FQueue.Count() > 0)
    FLogger.LogWarningFmt("%d queued messages discarded due to shutdown", static_cast<int>(FQueue.Count()));
  FQueue.Clear();
}

TCoreMailerClientOptions TCoreMailer::ClientOptions(bool ForQueue) const {
  TCoreMailerClientOptions options;
  options.CAFile = FOptions.CAFile;
  if (ForQueue) {
    options.Abort = [this] { return Terminated(); };
  } else {
    // A console waits for the answer.
    options.ConnectTimeoutSeconds = 20;
    options.ResponseTimeoutSeconds = 30;
  }
  return options;
}

void TCoreMailer::SetEmailSettings(const TEmailSettings& Settings) {
  std::lock_guard lock(FSettingsLock);
  FSettings = Settings;
  FSettingsChanged = true;
}

bool TCoreMailer::QueueMessage(const std::string& Recipients, const std::string& Subject, const std::string& Body) {
  std::vector<std::string> rejected;
  const std::vector<std::string> recipients = MailRecipients(Recipients, &rejected);
  for (const std::string& r : rejected)
    FLogger.LogWarningFmt("Mail \"%s\": recipient \"%s\" is not a valid address and is left out",
                          LogText(Subject).c_str(), LogText(r).c_str());
  if (recipients.empty()) {
    FLogger.LogWarningFmt("Mail \"%s\" not queued: no valid recipient in \"%s\"", LogText(Subject).c_str(),
                          LogText(Recipients).c_str());
    return false;
  }
  auto message = std::make_unique<TCoreEmailMessage>();
  message->Recipients = JoinAddresses(recipients);
  message->Subject = Subject;
  message->SetBodyText(Body);
  std::lock_guard lock(FQueue);
  if (FQueue.Count() >= FOptions.MaxQueued) {
    ++FDropped;
    return false;
  }
  FQueue.Enqueue(std::move(message));
  return true;
}

size_t TCoreMailer::QueuedCount() {
  std::lock_guard lock(FQueue);
  return FQueue.Count();
}

// REQUIRES: the queue lock.
void TCoreMailer::ReportDropped() {
  if (FDropped == 0) return;
  FLogger.LogWarningFmt("Mail queue full (%d messages): %s dropped", static_cast<int>(FOptions.MaxQueued),
                        CountText("message", static_cast<int64_t>(FDropped)).c_str());
  FDropped = 0;
}

void TCoreMailer::DropHead(const char* Why) {
  std::lock_guard lock(FQueue);
  std::unique_ptr<TCoreEmailMessage> head = FQueue.Dequeue();
  if (head)
    FLogger.LogWarningFmt("Mail \"%s\" to %s dropped: %s", LogText(head->Subject).c_str(),
                          LogText(head->Recipients).c_str(), Why);
}

void TCoreMailer::HeadFailed(const ESMTPError& Error) {
  if (Error.Permanent()) return DropHead("the server refused it");
  if (!Error.MessageStage()) return;
  bool drop = false;
  {
    std::lock_guard lock(FQueue);
    if (TCoreEmailMessage* head = FQueue.Peek()) drop = ++head->Attempts >= FOptions.MaxAttempts;
  }
  if (drop) DropHead(("after " + CountText("failed attempt", FOptions.MaxAttempts)).c_str());
}

void TCoreMailer::ProcessQueue() {
  bool enabled;
  {
    std::lock_guard lock(FQueue);
    ReportDropped();
  }
  {
    std::unique_lock lock(FSettingsLock);
    enabled = FSettings.Enabled;
    if (FSettingsChanged) {
      const TEmailSettings settings = FSettings;
      FSettingsChanged = false;
      lock.unlock();
      // Configuring may end a session (QUIT), which is not done under the lock.
      FClient->Configure(settings);
    }
  }
  if (!enabled) return;

  if (FErrorCount >= kErrorLimit) {
    if (FPauseCount == 0) FLogger.LogWarningFmt("Giving up after %d SMTP errors", FErrorCount.load());
    if (++FPauseCount < kPauseTicks) return;
    FLogger.LogInfoFmt("Recovering after %d SMTP errors", FErrorCount.load());
    FErrorCount = 0;
    FPauseCount = 0;
    return;
  }

  while (FErrorCount < kErrorLimit && !Terminated()) {
    TCoreEmailMessage message;
    {
      std::lock_guard lock(FQueue);
      const TCoreEmailMessage* head = FQueue.Peek();
      if (!head) break;
      message = *head;  // it stays queued until it is sent
    }
    try {
      FClient->Send(message);
    } catch (const ESMTPError& e) {
      FLogger.LogWarningFmt("SMTP error: %s", e.what());
      ++FErrorCount;
      HeadFailed(e);
      continue;
    } catch (const std::exception& e) {
      FClient->Disconnect();
      FLogger.LogWarningFmt("SMTP error: %s", e.what());
      ++FErrorCount;
      continue;
    }
    bool last;
    {
      std::lock_guard lock(FQueue);
      FQueue.Dequeue();
      last = FQueue.Count() == 0;
    }
    if (last) FClient->Disconnect();
  }
}

void TCoreMailer::SendTestMessage(const std::string& Recipient, const TEmailSettings& Settings) {
  TCoreEmailMessage message;
  message.Recipients = Recipient;
  message.Subject = kTestMessageSubject;
  message.SetBodyText(kTestMessageBody);
  std::unique_ptr<ICoreMailerClient> client = FOptions.ClientFactory(ClientOptions(false));
  try {
    client->Configure(Settings);
    client->Send(message);
    client->Disconnect();
  } catch (const std::exception& e) {
    RaiseSoftFmt("SMTP error: %s", e.what());
  }
}

void TCoreMailer::Execute() {
  for (;;) {
    const TWaitResult result = StopEvent().WaitFor(1000);
    if (result == TWaitResult::wrSignaled) return;
    if (result != TWaitResult::wrTimeout)
      RaiseHardFmt("Error while waiting for object (%x)", static_cast<unsigned>(result));
    ProcessQueue();
  }
}

}  // namespace qs

#pragma once
// Test helpers for mail: a real SMTP server (aiosmtpd, tests/store/smtp_test_server.py) in a
// process of its own, the certificates a TLS test needs, and a scripted SMTP client for the
// mailer's queue logic.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/store/Core.MailerClient.h"
#include "tests/support/Support.Files.h"

extern char** environ;

namespace qs::mailtest {

using test::ReadFile;
using test::TTempDir;

// ---- certificates -----------------------------------------------------------------------------

// Made by openssl in a scratch folder: a CA the tests trust (CAFile), a server certificate it
// signed for 127.0.0.1, one it signed for another host name, and one that a CA nobody trusts
// signed for 127.0.0.1.
struct TTestCertificates {
  TTempDir Dir{"qs-certs"};
  std::string CAFile, ServerCert, ServerKey, WrongNameCert, WrongNameKey, UntrustedCert, UntrustedKey;

  TTestCertificates() {
    MakeCA("ca", "Quelstream Test CA");
    MakeCA("other-ca", "Untrusted Test CA");
    CAFile = Dir.File("ca.pem");
    MakeServer("server", "ca", "IP:127.0.0.1,DNS:localhost");
    MakeServer("wrongname", "ca", "DNS:mail.example.invalid");
    MakeServer("untrusted", "other-ca", "IP:127.0.0.1");
    ServerCert = Dir.File("server.pem"), ServerKey = Dir.File("server.key");
    WrongNameCert = Dir.File("wrongname.pem"), WrongNameKey = Dir.File("wrongname.key");
    UntrustedCert = Dir.File("untrusted.pem"), UntrustedKey = Dir.File("untrusted.key");
  }

 private:
  void Run(const std::string& Command) {
    if (std::system((Command + " >" + Dir.File("openssl.log") + " 2>&1").c_str()) != 0)
      throw std::runtime_error("openssl failed: " + Command + "\n" + ReadFile(Dir.File("openssl.log")));
  }
  static std::string Key() { return " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"; }
  void MakeCA(const std::string& Name, const std::string& CN) {
    Run("openssl req -x509" + Key() + " -days 2 -subj '/CN=" + CN + "' -keyout " + Dir.File(Name + ".key") +
        " -out " + Dir.File(Name + ".pem"));
  }
  void MakeServer(const std::string& Name, const std::string& CA, const std::string& SubjectAltName) {
    std::ofstream(Dir.File(Name + ".ext")) << "subjectAltName=" << SubjectAltName << "\n";
    Run("openssl req" + Key() + " -subj '/CN=" + Name + "' -keyout " + Dir.File(Name + ".key") + " -out " +
        Dir.File(Name + ".csr"));
    Run("openssl x509 -req -days 2 -in " + Dir.File(Name + ".csr") + " -CA " + Dir.File(CA + ".pem") + " -CAkey " +
        Dir.File(CA + ".key") + " -CAcreateserial -extfile " + Dir.File(Name + ".ext") + " -out " +
        Dir.File(Name + ".pem"));
  }
};

// ---- the SMTP server ----------------------------------------------------------------------------

struct TReceivedMail {
  std::string From;
  std::vector<std::string> To;
  std::string Subject;  // decoded
  std::string Body;     // decoded
  std::string Raw;      // as it arrived
  std::map<std::string, std::string> Info;  // the server's checks (see the script)
};

struct TSmtpServerOptions {
  std::string Mode = "plain";  // plain, starttls, tls
  std::string Cert{}, Key{};
  std::string User{}, Password{};  // a login is required when User is set
  std::string RejectRcpt{};        // RCPT TO of this address gets 550
};

class TSmtpTestServer {
 public:
  explicit TSmtpTestServer(TSmtpServerOptions Options = {}) {
    std::vector<std::string> args = {Python(), std::string(QS_SOURCE_DIR) + "/tests/store/smtp_test_server.py",
                                     "--maildir", FMailDir.Path().string(), "--mode", Options.Mode};
    auto add = [&](const char* Flag, const std::string& Value) {
      if (Value.empty()) return;
      args.push_back(Flag);
      args.push_back(Value);
    };
    add("--cert", Options.Cert);
    add("--key", Options.Key);
    add("--user", Options.User);
    add("--password", Options.Password);
    add("--reject-rcpt", Options.RejectRcpt);

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, FMailDir.File("server.log").c_str(), O_WRONLY | O_CREAT, 0600);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    FStdin = in[1];
    FStdout = out[0];
    if (rc != 0) {
      FPid = -1;
      throw std::runtime_error("cannot start " + args[0]);
    }
    FReader = std::thread([this] { ReadEvents(); });
    const std::string ready = WaitForEvent("READY ", std::chrono::seconds(30));
    if (ready.empty())
      throw std::runtime_error("the SMTP test server did not start: " + ReadFile(FMailDir.File("server.log")));
    FPort = static_cast<uint16_t>(std::stoi(ready.substr(6)));
  }

  ~TSmtpTestServer() {
    if (FStdin >= 0) {
      (void)!::write(FStdin, "quit\n", 5);
      ::close(FStdin);
    }
    if (FPid > 0) {
      int status = 0;
      for (int i = 0; i < 100 && ::waitpid(FPid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (::waitpid(FPid, &status, WNOHANG) == 0) {
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, &status, 0);
      }
    }
    if (FReader.joinable()) FReader.join();  // ends with the pipe
    if (FStdout >= 0) ::close(FStdout);
  }
  TSmtpTestServer(const TSmtpTestServer&) = delete;
  TSmtpTestServer& operator=(const TSmtpTestServer&) = delete;

  uint16_t Port() const { return FPort; }
  std::string ServName() const { return "127.0.0.1:" + std::to_string(FPort); }

  // Stops accepting (connections are refused; the port stays reserved), and starts again.
  void Stop() { Command("stop", "STOPPED"); }
  void Resume() { Command("start", "STARTED"); }

  // The first Count messages, waiting at most Timeout for them; fewer when they do not come.
  std::vector<TReceivedMail> WaitForMail(size_t Count, std::chrono::seconds Timeout = std::chrono::seconds(20)) {
    {
      std::unique_lock lock(FLock);
      FChanged.wait_for(lock, Timeout, [&] { return FMailCount >= Count; });
    }
    std::vector<TReceivedMail> mails;
    for (size_t n = 1; n <= Count; ++n) {
      const std::string base = FMailDir.File(std::to_string(n));
      if (!std::filesystem::exists(base + ".info")) break;
      TReceivedMail m;
      std::istringstream env(ReadFile(base + ".env"));
      std::getline(env, m.From);
      for (std::string line; std::getline(env, line);) m.To.push_back(line);
      m.Subject = ReadFile(base + ".subject");
      m.Body = ReadFile(base + ".body");
      m.Raw = ReadFile(base + ".eml");
      std::istringstream info(ReadFile(base + ".info"));
      for (std::string line; std::getline(info, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) m.Info[line.substr(0, eq)] = line.substr(eq + 1);
      }
      mails.push_back(std::move(m));
    }
    return mails;
  }
  size_t MailCount() {
    std::lock_guard lock(FLock);
    return FMailCount;
  }
  // Every event line so far ("AUTH PLAIN ok", "MAIL 1", ...).
  std::vector<std::string> Events() {
    std::lock_guard lock(FLock);
    return {FEvents.begin(), FEvents.end()};
  }

 private:
  // The system's interpreter, which has aiosmtpd from the Debian package.
  static std::string Python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

  void ReadEvents() {
    std::string pending;
    char buf[512];
    for (;;) {
      const ssize_t n = ::read(FStdout, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::lock_guard lock(FLock);
        FEvents.push_back(pending.substr(0, nl));
        if (FEvents.back().rfind("MAIL ", 0) == 0) ++FMailCount;
        pending.erase(0, nl + 1);
        FChanged.notify_all();
      }
    }
    std::lock_guard lock(FLock);
    FEnded = true;
    FChanged.notify_all();
  }
  // The first event line after FSeen that starts with Prefix; "" when none comes in time.
  std::string WaitForEvent(const std::string& Prefix, std::chrono::seconds Timeout) {
    std::unique_lock lock(FLock);
    std::string found;
    FChanged.wait_for(lock, Timeout, [&] {
      for (; FSeen < FEvents.size(); ++FSeen)
        if (FEvents[FSeen].rfind(Prefix, 0) == 0) {
          found = FEvents[FSeen++];
          return true;
        }
      return FEnded;
    });
    return found;
  }
  void Command(const std::string& Line, const std::string& Answer) {
    const std::string text = Line + "\n";
    if (::write(FStdin, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("the SMTP test server is gone");
    if (WaitForEvent(Answer, std::chrono::seconds(20)).empty())
      throw std::runtime_error("the SMTP test server did not answer " + Line);
  }

  TTempDir FMailDir{"qs-smtp"};
  pid_t FPid = -1;
  int FStdin = -1, FStdout = -1;
  uint16_t FPort = 0;
  std::thread FReader;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<std::string> FEvents;  // guarded by FLock
  size_t FSeen = 0;                 // guarded by FLock: events WaitForEvent has looked at
  size_t FMailCount = 0;            // guarded by FLock
  bool FEnded = false;              // guarded by FLock
};

// ---- a scripted client ----------------------------------------------------------------------------

// Records what the mailer asks of it; each send takes the next scripted outcome (none left:
// success). Shared state, so the test keeps a view while the mailer owns the client.
struct TScriptedClientState {
  std::mutex Lock;
  std::condition_variable Sent;
  std::vector<TCoreEmailMessage> Delivered;
  std::vector<TEmailSettings> Configured;
  std::deque<std::function<void(const TCoreEmailMessage&)>> Script;  // each may throw
  int Attempts = 0;
  int Disconnects = 0;

  // The next sends fail with these errors.
  void FailWith(int Count, const std::string& Text, int ReplyCode = 0, bool MessageStage = false) {
    std::lock_guard lock(Lock);
    for (int i = 0; i < Count; ++i)
      Script.push_back([=](const TCoreEmailMessage&) { throw ESMTPError(Text, ReplyCode, MessageStage); });
  }
  size_t DeliveredCount() {
    std::lock_guard lock(Lock);
    return Delivered.size();
  }
  int AttemptCount() {
    std::lock_guard lock(Lock);
    return Attempts;
  }
};

class TScriptedClient : public ICoreMailerClient {
 public:
  explicit TScriptedClient(std::shared_ptr<TScriptedClientState> State) : FState(std::move(State)) {}
  void Configure(const TEmailSettings& Settings) override {
    std::lock_guard lock(FState->Lock);
    FState->Configured.push_back(Settings);
  }
  void Send(const TCoreEmailMessage& Message) override {
    std::function<void(const TCoreEmailMessage&)> step;
    {
      std::lock_guard lock(FState->Lock);
      ++FState->Attempts;
      if (!FState->Script.empty()) {
        step = std::move(FState->Script.front());
        FState->Script.pop_front();
      }
    }
    if (step) step(Message);
    std::lock_guard lock(FState->Lock);
    FState->Delivered.push_back(Message);
    FState->Sent.notify_all();
  }
  void Disconnect() noexcept override {
    std::lock_guard lock(FState->Lock);
    ++FState->Disconnects;
  }

 private:
  std::shared_ptr<TScriptedClientState> FState;
};

inline TCoreMailerClientFactory ScriptedFactory(std::shared_ptr<TScriptedClientState> State) {
  return [State](const TCoreMailerClientOptions&) { return std::make_unique<TScriptedClient>(State); };
}

}  // namespace qs::mailtest

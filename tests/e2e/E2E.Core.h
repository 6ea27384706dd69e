#pragma once
// The real qscore process for end-to-end tests: its own data folder and configuration, started
// (optionally inside a network namespace), stopped with SIGTERM or killed with SIGKILL, and
// restarted on the same data. Clients are curl and qsctl runs; documents are written by hand.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Support.Command.h"
#include "tests/support/Support.Files.h"
#include "tests/support/Support.Wait.h"

extern char** environ;

namespace qs::e2e {

using namespace std::chrono_literals;
using test::ReadFile;
using test::ShellQuote;
using test::TCommandResult;
using test::TTempDir;
using test::WaitUntil;

// A TCP port on 127.0.0.1 that nobody listens on right now.
inline uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// The envelope around a payload, as the console writes it.
inline std::string Doc(const std::string& Command, const std::string& Payload = "") {
  return "<root>" + Payload + "<command>" + Command +
         "</command><status><value>0</value><message/></status></root>";
}

// A complete rule record: every condition empty, the rate in bytes per second (0: unlimited).
inline std::string RuleFields(const std::string& Name, long Rate, uint32_t ID = 0) {
  const std::string rate = Rate == 0 ? "Unlimited" : std::to_string(Rate) + ":" + std::to_string(Rate);
  return "<id>" + std::to_string(ID) + "</id><name>" + Name +
         "</name><enabled>1</enabled><scheduled>0</scheduled><mapped>0</mapped><direction>0</direction>"
         "<protocol>0</protocol><ratetype>0</ratetype><combined>0</combined><adapterid>0</adapterid>"
         "<srcaddr><inverted>0</inverted><addrtype>0</addrtype><asstring/></srcaddr>"
         "<dstaddr><inverted>0</inverted><addrtype>0</addrtype><asstring/></dstaddr>"
         "<srcport><inverted>0</inverted><porttype>0</porttype><asstring/></srcport>"
         "<dstport><inverted>0</inverted><porttype>0</porttype><asstring/></dstport>"
         "<quotaid>0</quotaid><scheduleid>0</scheduleid><mappingid>0</mappingid>"
         "<mappingport><inverted>0</inverted><porttype>0</porttype><asstring/></mappingport>"
         "<ratevalue><asstring>" + rate + "</asstring></ratevalue><tracking>0</tracking>"
         "<hwaddrmatch><kind>0</kind><value>000000000000</value></hwaddrmatch>"
         "<ipheadmatch><kind>0</kind><value>0</value></ipheadmatch><dpimask>0</dpimask>"
         "<timepenalty><enabled>0</enabled><threshold>0</threshold><reduction>0</reduction></timepenalty>"
         "<sizepenalty><enabled>0</enabled><threshold>0</threshold><reduction>0</reduction></sizepenalty>"
         "<connpenalty><enabled>0</enabled><threshold>0</threshold><reduction>0</reduction></connpenalty>"
         "<widethrottle><dpimask>0</dpimask><reduction>0</reduction><duration>0</duration></widethrottle>"
         "<floodpenalty>0</floodpenalty><userpassword/><useremail/><notifications><asstring/></notifications>"
         "<validitytype>0</validitytype><validitydate>2026-12-31T00:00:00</validitydate>";
}
inline std::string RuleItem(const std::string& Name, long Rate, uint32_t ID = 0) {
  return "<item>" + RuleFields(Name, Rate, ID) + "</item>";
}

// An answer document, parsed.
struct TAnswer {
  bool Parsed = false;
  std::string Command;
  int Value = -1;
  std::string Message;
  pugi::xml_document Xml;
  pugi::xml_node Root() const { return Xml.child("root"); }
};

inline bool ParseAnswer(const std::string& Body, TAnswer& A) {
  A.Parsed = static_cast<bool>(A.Xml.load_string(Body.c_str()));
  if (!A.Parsed) return false;
  A.Command = A.Root().child_value("command");
  const pugi::xml_node status = A.Root().child("status");
  A.Value = status ? status.child("value").text().as_int(-1) : -1;
  A.Message = status.child_value("message");
  return true;
}

struct TRule {
  uint32_t ID = 0;
  std::string Name;
  std::string Rate;
  bool operator==(const TRule&) const = default;
};

// The rules of an XmlGetRules answer, in order.
inline std::vector<TRule> RulesOf(const TAnswer& A) {
  std::vector<TRule> out;
  for (pugi::xml_node item : A.Root().child("items").children("item"))
    out.push_back({item.child("id").text().as_uint(), item.child_value("name"),
                   item.child("ratevalue").child_value("asstring")});
  return out;
}

struct TCurl {
  int ExitCode = -1;
  int Status = 0;
  std::string Headers;
  std::string Body;
};

// One core: configuration, data folder and log in a temporary folder of its own.
class TCore {
 public:
  // `Netns` empty: this process's namespace and a free port; otherwise the core runs there.
  // `InMemory`: the database on /dev/shm, where commits do not wait for a disk.
  explicit TCore(std::string DriverSection = "[Driver]\nBackend=sim\n", std::string Netns = "", bool InMemory = false)
      : FNetns(std::move(Netns)) {
    Port = FNetns.empty() ? FreePort() : 8701;
    Config = Dir.File("qscore.conf");
    DataDir = Dir.File("data");
    if (InMemory && std::filesystem::is_directory("/dev/shm")) {
      FShmDir = std::make_unique<TTempDir>("qs-e2e", "/dev/shm");
      DataDir = FShmDir->Path().string();
    }
    LogPath = Dir.File("qscore.log");
    std::filesystem::create_directories(DataDir);
    std::ofstream(Config) << "[Parameters]\nCommandPort=" << Port << "\nCommandAddress=127.0.0.1\nDataDir=" << DataDir
                          << "\n" << DriverSection;
  }
  ~TCore() { Kill(); }
  TCore(const TCore&) = delete;
  TCore& operator=(const TCore&) = delete;

  // Starts the process and waits until its command port answers; false with the log otherwise.
  bool Start() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, LogPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args;
    if (!FNetns.empty()) args = {"ip", "netns", "exec", FNetns};
    for (const char* a : {QS_QSCORE_PATH, "--config", Config.c_str()}) args.emplace_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // `ip netns exec` replaces itself with qscore, so the pid is qscore's.
    // A small sanitizer quarantine: freed memory is reused, so the resident size means something.
    std::vector<std::string> env;
    std::string asan = "ASAN_OPTIONS=quarantine_size_mb=4";
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).starts_with("ASAN_OPTIONS=")) asan = std::string(*e) + ":quarantine_size_mb=4";
      else env.emplace_back(*e);
    }
    env.push_back(asan);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&FPid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (FPid <= 0) return false;
    return WaitUntil("the command port answers or the process has ended",
                     [&] { return !Running() || Post(Doc("XmlGetAdapters")).Status != 0; }, 30s, 100ms) &&
           Running();
  }
  // SIGTERM and the exit code; -1 when it did not end within 20 s.
  int Stop() {
    if (FPid <= 0) return -1;
    ::kill(FPid, SIGTERM);
    int status = 0;
    if (!WaitUntil("qscore has ended", [&] { return ::waitpid(FPid, &status, WNOHANG) == FPid; }, 20s, 20ms))
      return -1;
    FPid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void Kill() {
    if (FPid <= 0) return;
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, nullptr, 0);
    FPid = -1;
  }
  bool Running() const {
    if (FPid <= 0) return false;
    int status = 0;
    return ::waitpid(FPid, &status, WNOHANG) == 0;
  }
  pid_t Pid() const { return FPid; }
  const std::string& Netns() const { return FNetns; }
  std::string Log() const { return ReadFile(LogPath); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port) + "/"; }
  std::string Prefix() const { return FNetns.empty() ? "" : "ip netns exec " + FNetns + " "; }

  // Resident memory in kB from /proc/PID/status; -1 when unreadable.
  long RssKb() const {
    std::ifstream in("/proc/" + std::to_string(FPid) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
  }

  // curl against the command port with extra arguments; headers and body collected.
  TCurl Curl(const std::vector<std::string>& Args) const {
    TTempDir tmp;
    const auto headers = tmp.Path() / "headers";
    const auto body = tmp.Path() / "body";
    std::string cmd = Prefix() + "curl -s -m 30 -D " + ShellQuote(headers.string()) + " -o " +
                      ShellQuote(body.string()) + " -w '%{http_code}'";
    for (const auto& a : Args) cmd += " " + ShellQuote(a);
    cmd += " " + Url();
    const TCommandResult r = test::RunCommand(cmd);
    TCurl c;
    c.ExitCode = r.ExitCode;
    const std::string code = r.Output.size() >= 3 ? r.Output.substr(r.Output.size() - 3) : "";
    c.Status = std::atoi(code.c_str());
    c.Headers = ReadFile(headers);
    c.Body = ReadFile(body);
    return c;
  }
  // Posts a document as the administrator (or with the given password).
  TCurl Post(const std::string& Document, const std::string& Password = "") const {
    TTempDir tmp;
    test::WriteFile(tmp.Path() / "doc", Document);
    return Curl({"-u", "admin:" + (Password.empty() ? AdminPassword : Password), "-H", "Content-Type: text/xml",
                 "--data-binary", "@" + tmp.File("doc")});
  }
  // Posts and parses; the answer's value is in A.Value (-1 when there was no document).
  bool Ask(const std::string& Document, TAnswer& A, const std::string& Password = "") const {
    const TCurl c = Post(Document, Password);
    return c.Status == 200 && ParseAnswer(c.Body, A);
  }
  std::vector<TRule> Rules() const {
    TAnswer a;
    if (!Ask(Doc("XmlGetRules"), a) || a.Value != 1) return {};
    return RulesOf(a);
  }

  // qsctl with its arguments; exit code and output (standard error included).
  TCommandResult Qsctl(const std::string& Arguments) const {
    return test::RunCommand(Prefix() + QS_QSCTL_PATH + " --host 127.0.0.1:" + std::to_string(Port) + " --password " +
                           ShellQuote(AdminPassword) + " " + Arguments);
  }

  TTempDir Dir;
  uint16_t Port = 0;
  std::string Config, DataDir, LogPath;
  std::string AdminPassword;  // what the tests have set; empty until then

 private:
  std::string FNetns;
  std::unique_ptr<TTempDir> FShmDir;  // the data folder when the database lives in memory
  pid_t FPid = -1;
};

// Sends Document and expects a successful answer.
inline void Command(const TCore& Core, const std::string& Document) {
  TAnswer a;
  ASSERT_TRUE(Core.Ask(Document, a)) << Document;
  ASSERT_EQ(a.Value, 1) << a.Message << "\n" << Document;
}

// The ID of the item named Name in the answer of a list command; 0 when there is none.
inline uint32_t IDOf(const TCore& Core, const std::string& ListCommand, const std::string& Name) {
  TAnswer a;
  if (!Core.Ask(Doc(ListCommand), a) || a.Value != 1) return 0;
  for (pugi::xml_node item : a.Root().child("items").children("item"))
    if (item.child_value("name") == Name) return item.child("id").text().as_uint();
  return 0;
}

// The ID of the rule named Name; 0 when there is none.
inline uint32_t RuleID(const TCore& Core, const std::string& Name) {
  for (const TRule& r : Core.Rules())
    if (r.Name == Name) return r.ID;
  return 0;
}

}  // namespace qs::e2e

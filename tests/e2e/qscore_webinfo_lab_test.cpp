// The users' web-info pages of a real qscore, read by curl and by headless Chromium:
//  - through the bridged lab, a quota rule's page after real traffic: its figures, and per-day
//    rows that equal what XmlGetUsageUngrouped answers for the stream and the quota's period,
//    formatted with the core's settings; the JSON document; web files uploaded through the
//    command protocol; the logins;
//  - over a `+stack` binding, a browser on the client host sees its own stream of a tracked rule
//    and not the stream of the client's other address, and two rules of one name are told apart
//    by their passwords.
// QS_WEBINFO_SCREENSHOTS=DIR keeps the page's screenshots (desktop width and 400 px) in DIR.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/Common.DateUtil.h"
#include "common/Common.Exceptions.h"
#include "common/Common.Settings.h"
#include "common/Common.Streaming.h"
#include "tests/e2e/E2E.BridgedLab.h"

namespace qs::e2e {
namespace {

constexpr uint16_t kWebPort = 8080;  // in the core's own namespace, where nothing else listens

// A day change during a test would move the quota's period under it: a test that starts in the
// last minutes of a day waits for the next one.
void AwayFromMidnight() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  const int left = 86400 - (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
  if (left < 300) std::this_thread::sleep_for(std::chrono::seconds(left + 5));
}

// One curl run in a namespace: status, headers, body.
TCurl CurlIn(const std::string& Netns, const std::string& Url, const std::vector<std::string>& Args = {}) {
  TTempDir tmp;
  std::string cmd = "ip netns exec " + Netns + " curl -s -m 30 -D " + ShellQuote(tmp.File("h")) +
                    " -o " + ShellQuote(tmp.File("b")) + " -w '%{http_code}'";
  for (const auto& a : Args) cmd += " " + ShellQuote(a);
  cmd += " " + ShellQuote(Url);
  const test::TCommandResult r = test::RunCommand(cmd);
  TCurl c;
  c.ExitCode = r.ExitCode;
  c.Status = std::atoi(r.Output.substr(r.Output.size() >= 3 ? r.Output.size() - 3 : 0).c_str());
  c.Headers = ReadFile(tmp.Path() / "h");
  c.Body = ReadFile(tmp.Path() / "b");
  return c;
}

std::string HeaderValue(const std::string& Headers, const std::string& Name) {
  std::smatch m;
  if (std::regex_search(Headers, m, std::regex("(^|\n)" + Name + ": ([^\r\n]*)", std::regex::icase))) return m[2];
  return "";
}

// jq's answer to a filter over a JSON text; ok false when the text is not JSON or the filter fails.
struct TJq {
  bool Ok = false;
  std::string Out;
};
TJq Jq(const std::string& Json, const std::string& Filter) {
  TTempDir tmp;
  test::WriteFile(tmp.Path() / "doc.json", Json);
  const test::TCommandResult r =
      test::RunCommand("jq -e -r " + ShellQuote(Filter) + " " + ShellQuote(tmp.File("doc.json")) + " 2>&1");
  TJq j{r.ExitCode == 0, r.Output};
  while (!j.Out.empty() && j.Out.back() == '\n') j.Out.pop_back();
  return j;
}

// Headless Chromium in a namespace, with a profile of its own. DOM: the page as the browser
// built it; Screenshot: a PNG at the window's width.
std::string Chromium(const std::string& Netns, const std::string& Url, const std::string& Mode) {
  TTempDir profile;
  std::string cmd = "ip netns exec " + Netns +
                    " timeout 120 chromium --headless --disable-gpu --no-first-run --disable-background-networking"
                    " --disable-component-update --disable-sync --hide-scrollbars --user-data-dir=" +
                    ShellQuote(profile.Path().string());
  if (::geteuid() == 0) cmd += " --no-sandbox";
  cmd += " " + Mode + " " + ShellQuote(Url) + " 2>/dev/null";
  return test::RunCommand(cmd).Output;
}
std::string PageDOM(const std::string& Netns, const std::string& Url) { return Chromium(Netns, Url, "--dump-dom"); }
bool Screenshot(const std::string& Netns, const std::string& Url, const std::filesystem::path& File, int Width) {
  Chromium(Netns, Url, "--window-size=" + std::to_string(Width) + ",900 --screenshot=" + ShellQuote(File.string()));
  std::error_code ec;
  return std::filesystem::file_size(File, ec) > 1000;
}

std::string Text(const char* Literal) { return Literal; }


// The rows of XmlGetUsageUngrouped for one rule.
struct TUsageRow {
  uint32_t Stream = 0;
  TDateTime Day = 0;
  uint64_t Recv = 0, Send = 0;
};
std::vector<TUsageRow> UngroupedUsage(const TCore& Core, uint32_t RuleID) {
  TAnswer a;
  std::vector<TUsageRow> rows;
  if (!Core.Ask(Doc("XmlGetUsageUngrouped", "<id>" + std::to_string(RuleID) + "</id>"), a) || a.Value != 1) return rows;
  for (pugi::xml_node item : a.Root().child("items").children("item")) {
    int y, m, d;
    if (std::sscanf(item.child_value("day"), "%d-%d-%d", &y, &m, &d) != 3) continue;
    rows.push_back({item.child("streamid").text().as_uint(), EncodeDate(y, m, d),
                    item.child("recvbytes").text().as_ullong(), item.child("sendbytes").text().as_ullong()});
  }
  return rows;
}

uint32_t FirstID(const std::string& Xml) {
  std::smatch m;
  return std::regex_search(Xml, m, std::regex("<id>([0-9]+)</id>")) ? static_cast<uint32_t>(std::stoul(m[1])) : 0;
}

TEST(QscoreWebInfoLab, AQuotaRulesPageShowsItsFiguresAndThePeriodsDaysAsTheUsageQueryCountsThem) {
  QS_SKIP_UNLESS_ROOT();
  AwayFromMidnight();
  const TDateTime today = Today();
  // A weekly quota whose week began yesterday: yesterday and today are in the period, the day
  // before is not.
  const int weekBegins = DayOfTheWeek(today - 1);
  constexpr long kInitial = 2000000;
  TBridgedCore lab;
  const std::string rule = "alice", password = "alice's pw";
  ASSERT_NO_FATAL_FAILURE(lab.StartWithBridge(rule, kInitial, true, [&](std::string& Fields) {
    const auto quota = lab.Core->Qsctl(
        "XmlAddQuota " + ShellQuote("item:xml=<id>0</id><name>Weekly 40 MB</name><initialrate><asstring>" +
                                    std::to_string(kInitial) + "</asstring></initialrate><reducedrate><asstring>200000"
                                    "</asstring></reducedrate><smoothdrop>0</smoothdrop><threshold><asstring>40"
                                    "</asstring></threshold><period>2</period><hours>1</hours><minutes>5</minutes>"
                                    "<weekbeginson>" + std::to_string(weekBegins) +
                                    "</weekbeginson><monthbeginson>1</monthbeginson><countmethod>0</countmethod>"));
    ASSERT_EQ(quota.ExitCode, 0) << quota.Output;
    const uint32_t quotaID = FirstID(lab.Core->Qsctl("XmlGetQuotas").Output);
    ASSERT_NE(quotaID, 0u);
    Fields = std::regex_replace(Fields, std::regex("<ratetype>0</ratetype>"), "<ratetype>1</ratetype>");
    Fields = std::regex_replace(Fields, std::regex("<quotaid>0</quotaid>"), "<quotaid>" + std::to_string(quotaID) + "</quotaid>");
    Fields = std::regex_replace(Fields, std::regex("<userpassword/>"), "<userpassword>" + password + "</userpassword>");
    // IPv4 TCP only: no stray neighbour or router message changes the figures between readings.
    Fields = std::regex_replace(Fields, std::regex("<protocol>0</protocol>"), "<protocol>2</protocol>");
  }));
  TCore& core = *lab.Core;
  const uint32_t ruleID = RuleID(core, rule);
  ASSERT_NE(ruleID, 0u);
  // Volumes in megabytes, the page on.
  const auto set = core.Qsctl("settings set enablewebinfo=1 webinfoportno=" + std::to_string(kWebPort) + " sizeformat=2");
  ASSERT_EQ(set.ExitCode, 0) << set.Output;
  TCommonSettings settings;
  settings.SizeFormat = TValueFormat::vfMega;

  // Real traffic today.
  ASSERT_GT(Iperf(lab, "-t 3"), 0);

  // Earlier days of the same stream, written while the core is stopped: yesterday (in the
  // period) and the day before (outside it).
  ASSERT_EQ(core.Stop(), 0) << core.Log();
  const std::string db = ShellQuote(core.DataDir + "/Quelstream.DB");
  const std::string streamID =
      test::MustRun("sqlite3 " + db + " 'SELECT ID FROM STREAM WHERE RULE_ID = " + std::to_string(ruleID) + "'");
  ASSERT_EQ(std::count(streamID.begin(), streamID.end(), '\n'), 1) << streamID;
  const std::string sid = streamID.substr(0, streamID.find('\n'));
  test::MustRun("sqlite3 " + db + " \"INSERT INTO HOUR_USAGE (STREAM_ID, DAY, HOUR, RECV_BYTES, SEND_BYTES) VALUES (" + sid +
       ", '" + DateToISO(today - 1) + "', 10, 3500000, 120000), (" + sid + ", '" +
       DateToISO(today - 2) + "', 10, 7000000, 250000)\"");
  ASSERT_TRUE(core.Start()) << core.Log();
  const std::string page = "http://127.0.0.1:" + std::to_string(kWebPort) + "/";
  const std::string login = "?user=" + rule + "&pass=alice%27s%20pw";
  ASSERT_TRUE(WaitUntil("the web-info page asks for a login", [&] { return CurlIn(core.Netns(), page).Status == 401; }))
      << core.Log();

  // What the usage query counts for the stream in the period, formatted as the settings say.
  std::vector<TUsageRow> rows = UngroupedUsage(core, ruleID);
  ASSERT_EQ(rows.size(), 3u);
  std::sort(rows.begin(), rows.end(), [](const TUsageRow& a, const TUsageRow& b) { return a.Day < b.Day; });
  EXPECT_EQ(rows[0].Day, today - 2);
  rows.erase(rows.begin());
  uint64_t recv = 0, send = 0;
  for (const TUsageRow& r : rows) {
    recv += r.Recv, send += r.Send;
    std::cout << "[e2e] XmlGetUsageUngrouped stream " << r.Stream << " " << DateToISO(r.Day) << ": " << r.Recv
              << " bytes received, " << r.Send << " sent\n";
  }
  ASSERT_GT(rows.back().Recv + rows.back().Send, 3000000u) << "the transfer was counted today";

  // The JSON document: valid, with every key, and the same figures.
  const TCurl json = CurlIn(core.Netns(), page + login + "&output=Json");
  ASSERT_EQ(json.Status, 200) << json.Body;
  EXPECT_EQ(HeaderValue(json.Headers, "Content-Type"), "application/json; charset=utf-8");
  std::cout << "[e2e] web-info JSON: " << json.Body;
  EXPECT_EQ(Jq(json.Body, ".rule | length").Out, "1") << json.Body;
  EXPECT_EQ(Jq(json.Body, ".rule[0] | keys_unsorted | join(\",\")").Out, "name,rate,quota,recv,send,total,perday");
  EXPECT_EQ(Jq(json.Body, ".rule[0].quota | keys_unsorted | join(\",\")").Out, "name,type,expire,used");
  EXPECT_EQ(Jq(json.Body, "[.rule[0].perday[] | keys_unsorted | join(\",\")] | unique | join(\";\")").Out,
            "date,recv,send,total");
  EXPECT_EQ(Jq(json.Body, "[.. | scalars | type] | unique | join(\",\")").Out, "string") << "every value is text";
  const std::string name = Jq(json.Body, ".rule[0].name").Out, rate = Jq(json.Body, ".rule[0].rate").Out;
  const std::string quotaName = Jq(json.Body, ".rule[0].quota.name").Out, type = Jq(json.Body, ".rule[0].quota.type").Out;
  const std::string expire = Jq(json.Body, ".rule[0].quota.expire").Out, used = Jq(json.Body, ".rule[0].quota.used").Out;
  EXPECT_EQ(name, rule);
  EXPECT_EQ(rate, "1.91 MB/s");
  EXPECT_EQ(quotaName, "Weekly 40 MB");
  EXPECT_EQ(type, "40 MB per week");
  TDateTime weekEnd = today - 1 + 6;
  EXPECT_EQ(expire, "5 days \u2014 " + settings.DateText(weekEnd));
  EXPECT_EQ(used, Format("%ld%%", std::lround(100.0 * std::max(recv, send) / (40.0 * 1048576))));
  EXPECT_EQ(Jq(json.Body, ".rule[0].recv").Out, settings.SizeText(recv));
  EXPECT_EQ(Jq(json.Body, ".rule[0].send").Out, settings.SizeText(send));
  EXPECT_EQ(Jq(json.Body, ".rule[0].total").Out, settings.SizeText(recv + send));
  std::string perDay;
  for (const TUsageRow& r : rows)
    perDay += settings.DateText(r.Day) + "|" + settings.SizeText(r.Recv) + "|" + settings.SizeText(r.Send) + "|" +
              settings.SizeText(r.Recv + r.Send) + "\n";
  perDay.pop_back();
  EXPECT_EQ(Jq(json.Body, ".rule[0].perday[] | [.date, .recv, .send, .total] | join(\"|\")").Out, perDay);

  // The page in a browser shows the same.
  const std::string dom = PageDOM(core.Netns(), page + login);
  ASSERT_FALSE(dom.empty());
  EXPECT_NE(dom.find("<caption>Usage summary for alice</caption>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<td>" + rate + "</td><td>" + quotaName + "</td><td>" + type + "</td><td>" + expire + "</td><td>" +
                     used + "</td><td>" + settings.SizeText(recv) + "</td><td>" + settings.SizeText(send) +
                     "</td><td class=\"sum\">" + settings.SizeText(recv + send) + "</td>"),
            std::string::npos)
      << dom;
  for (const TUsageRow& r : rows)
    EXPECT_NE(dom.find("<tr><td>" + settings.DateText(r.Day) + "</td><td>" + settings.SizeText(r.Recv) + "</td><td>" +
                       settings.SizeText(r.Send) + "</td><td class=\"sum\">" + settings.SizeText(r.Recv + r.Send) +
                       "</td></tr>"),
              std::string::npos)
        << dom;
  EXPECT_EQ(dom.find("<td>" + settings.DateText(today - 2) + "</td>"), std::string::npos) << "a day before the period";
  EXPECT_NE(dom.find("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"), std::string::npos);

  std::filesystem::path shots = std::getenv("QS_WEBINFO_SCREENSHOTS") ? std::getenv("QS_WEBINFO_SCREENSHOTS")
                                                                      : core.Dir.Path().string();
  EXPECT_TRUE(Screenshot(core.Netns(), page + login, shots / "webinfo-desktop.png", 1280));
  EXPECT_TRUE(Screenshot(core.Netns(), page + login, shots / "webinfo-phone.png", 400));
  std::cout << "[e2e] screenshots in " << shots << "\n";

  // Web files, uploaded through the command protocol, after the same login.
  const std::string png = ReadFile(shots / "webinfo-phone.png");
  ASSERT_FALSE(png.empty());
  const auto item = core.Dir.Path() / "webfile.xml";
  test::WriteFile(item, "<id>0</id><name>Logo.PNG</name><bytes>" + Base64Encode(TBytes(png.begin(), png.end())) +
                               "</bytes>");
  const auto upload = core.Qsctl("XmlAddWebFile " + ShellQuote("item:xml=@" + item.string()));
  ASSERT_EQ(upload.ExitCode, 0) << upload.Output;
  for (const char* path : {"Logo.PNG", "logo.png", "LOGO.png"}) {
    const TCurl file = CurlIn(core.Netns(), page + path + login);
    EXPECT_EQ(file.Status, 200) << path;
    EXPECT_EQ(HeaderValue(file.Headers, "Content-Type"), "image/png") << path;
    EXPECT_TRUE(file.Body == png) << path << ": " << file.Body.size() << " bytes of " << png.size();
  }
  const TCurl basic = CurlIn(core.Netns(), page + "logo.png", {"-u", rule + ":" + password});
  EXPECT_EQ(basic.Status, 200);
  const TCurl missing = CurlIn(core.Netns(), page + "nothing.css" + login);
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(missing.Body, "No such file or directory");

  // Logins: none, a wrong password, an empty one, for the page and for a file.
  for (const std::string& path : {Text(""), Text("logo.png")}) {
    const TCurl none = CurlIn(core.Netns(), page + path);
    EXPECT_EQ(none.Status, 401) << path;
    EXPECT_EQ(HeaderValue(none.Headers, "WWW-Authenticate"), "Basic realm=\"Login required\"") << path;
    for (const char* query : {"?user=alice&pass=wrong", "?user=alice&pass="}) {
      const TCurl wrong = CurlIn(core.Netns(), page + path + query);
      EXPECT_EQ(wrong.Status, 403) << path << query;
      EXPECT_EQ(wrong.Body, "Forbidden") << path << query;
    }
    EXPECT_EQ(CurlIn(core.Netns(), page + path, {"-u", rule + ":wrong"}).Status, 403) << path;
  }
  EXPECT_EQ(core.Stop(), 0) << core.Log();
}

// The client host reaches the core's own stack through the TAP of a `+stack` binding, from two
// addresses. "carol" with the first password tracks TCP by source address (one stream per
// client address); "carol" with the second password counts ICMP in a single stream.
TEST(QscoreWebInfoLab, ABrowserOnTheClientSeesItsOwnStreamAndEachPasswordItsOwnRule) {
  QS_SKIP_UNLESS_ROOT();
  test::TStackLab lab;
  TCore core("[Driver]\nBackend=linux\nBind=lan0+stack\n", lab.Host().Netns(), true);
  ASSERT_TRUE(core.Start()) << core.Log();
  ASSERT_TRUE(WaitUntil("the TAP exists", [&] { return lab.Host().Run("ip link show qslan0").ExitCode == 0; }))
      << core.Log();
  lab.Host().Must("ip addr add " + std::string(test::TStackLab::kHostAddress) + "/24 dev qslan0");
  lab.Host().Must("ip link set qslan0 up");
  constexpr const char* kSecond = "10.77.0.4";
  lab.Peer().Must(std::string("ip addr add ") + kSecond + "/24 dev eth0");
  ASSERT_TRUE(WaitUntil("the peer reaches the host through the core", [&] {
    return lab.Peer().Run(std::string("ping -c 1 -W 1 ") + test::TStackLab::kHostAddress).ExitCode == 0;
  })) << core.Log();

  const auto addRule = [&](const std::string& Password, int Protocol, int Tracking) {
    std::string f = RuleFields("carol", 0);
    f = std::regex_replace(f, std::regex("<protocol>0</protocol>"), "<protocol>" + std::to_string(Protocol) + "</protocol>");
    f = std::regex_replace(f, std::regex("<tracking>0</tracking>"), "<tracking>" + std::to_string(Tracking) + "</tracking>");
    f = std::regex_replace(f, std::regex("<userpassword/>"), "<userpassword>" + Password + "</userpassword>");
    const auto r = core.Qsctl("XmlAddRule " + ShellQuote("item:xml=" + f));
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
  };
  ASSERT_NO_FATAL_FAILURE(addRule("tcp-pw", 2, 1));  // IPv4 TCP, by source address
  ASSERT_NO_FATAL_FAILURE(addRule("icmp-pw", 6, 0));  // IPv4 ICMP, one stream
  const auto set = core.Qsctl("settings set enablewebinfo=1 webinfoportno=" + std::to_string(kWebPort));
  ASSERT_EQ(set.ExitCode, 0) << set.Output;

  // TCP from both client addresses, ICMP from the first.
  const std::string iperfPid = core.Dir.File("iperf3.pid");
  lab.Host().Must(std::string("iperf3 -s -D -B ") + test::TStackLab::kHostAddress + " -I " + ShellQuote(iperfPid));
  struct TStopIperf {
    std::string Pid;
    ~TStopIperf() {
      if (const long n = std::atol(ReadFile(Pid).c_str()); n > 0) ::kill(static_cast<pid_t>(n), SIGTERM);
    }
  } stopIperf{iperfPid};
  for (const char* from : {test::TStackLab::kPeerAddress, kSecond}) {
    test::TCommandResult r;
    ASSERT_TRUE(WaitUntil("iperf3 runs from the peer", [&] {
      r = lab.Peer().Run(std::string("timeout 60 iperf3 --connect-timeout 5000 -t 1 -c ") + test::TStackLab::kHostAddress +
                     " -B " + from);
      return r.ExitCode == 0;
    }, 30s, 500ms)) << r.Output;
  }
  EXPECT_EQ(lab.Peer().Run(std::string("ping -c 3 -i 0.2 ") + test::TStackLab::kHostAddress).ExitCode, 0);

  const std::string page = std::string("http://") + test::TStackLab::kHostAddress + ":" + std::to_string(kWebPort) + "/";
  ASSERT_TRUE(WaitUntil("the web-info page asks for a login", [&] { return CurlIn(lab.Peer().Netns(), page).Status == 401; }))
      << core.Log();
  const auto names = [](const std::string& Json) { return Jq(Json, "[.rule[].name] | join(\",\")").Out; };
  const auto jsonFrom = [&](const std::string& Password, const char* From) {
    const TCurl c = CurlIn(lab.Peer().Netns(), page + "?user=carol&pass=" + Password + "&output=json", {"--interface", From});
    EXPECT_EQ(c.Status, 200) << c.Body;
    return c.Body;
  };
  // The document for each password and each client address.
  EXPECT_EQ(names(jsonFrom("tcp-pw", test::TStackLab::kPeerAddress)), "carol [10.77.0.2]");
  EXPECT_EQ(names(jsonFrom("tcp-pw", kSecond)), "carol [10.77.0.4]");
  EXPECT_EQ(names(jsonFrom("icmp-pw", test::TStackLab::kPeerAddress)), "carol");
  EXPECT_EQ(names(jsonFrom("icmp-pw", kSecond)), "carol");
  EXPECT_EQ(CurlIn(lab.Peer().Netns(), page + "?user=carol&pass=other").Status, 403);

  // A browser on the client: its own stream only, from either address.
  std::string dom = PageDOM(lab.Peer().Netns(), page + "?user=carol&pass=tcp-pw");
  EXPECT_NE(dom.find("Usage summary for carol [10.77.0.2]"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("10.77.0.4"), std::string::npos) << dom;
  lab.Peer().Must(std::string("ip route replace 10.77.0.0/24 dev eth0 src ") + kSecond);
  dom = PageDOM(lab.Peer().Netns(), page + "?user=carol&pass=tcp-pw");
  EXPECT_NE(dom.find("Usage summary for carol [10.77.0.4]"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("10.77.0.2"), std::string::npos) << dom;
  // The other password: the other rule's stream, none of the first rule's.
  dom = PageDOM(lab.Peer().Netns(), page + "?user=carol&pass=icmp-pw");
  EXPECT_NE(dom.find("<caption>Usage summary for carol</caption>"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("carol ["), std::string::npos) << dom;
  EXPECT_EQ(core.Stop(), 0) << core.Log();
}

}  // namespace
}  // namespace qs::e2e

// The usage report window. Against a command peer that holds its answers back: progress, a
// cancel that takes effect at once while the worker is still waiting, and the one-day and
// all-days queries. In the bridged lab (root): iperf3 and ping traffic counted by qscore, the
// report saved as CSV (two separators and encodings, C.UTF-8 locale) and read back by Python's
// csv module, and as HTML read back from headless Chromium, both with exactly the numbers of
// XmlGetUsageGrouped, rule names with commas, quotes and line breaks included; "Rule Usage" of
// one rule from the main window.
#include <gtest/gtest.h>
#include <httplib.h>

#include <QAction>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <atomic>
#include <clocale>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <thread>

#include <pugixml.hpp>

#include "common/Common.DateUtil.h"
#include "console/GUI.Ctrl.h"
#include "console/ui/GUI.Main.h"
#include "console/ui/GUI.Usage.Report.h"
#include "tests/console/ConsoleUITestKit.h"
#include "tests/console/CtrlTestRecords.h"
#include "tests/e2e/E2E.BridgedLab.h"
#include "tests/support/Support.Files.h"
#include "tests/support/Support.Lab.h"
#include "tests/support/Support.Wait.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
using consoletest::Item;

class UsageReportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { consoletest::Application("console_usage_report_test"); }
  static void TearDownTestSuite() { consoletest::EndApplication(); }
  void SetUp() override { std::setlocale(LC_ALL, "C.UTF-8"); }

  // Spins the event loop until the window's query has ended.
  static ::testing::AssertionResult WaitForQuery(TfmUsageReport& W, std::chrono::seconds Limit = 60s) {
    const ::testing::AssertionResult ended = test::WaitUntil("the window's query has ended", [&] {
      QApplication::processEvents(QEventLoop::AllEvents, 20);
      return !W.Running();
    }, Limit, 5ms);
    QApplication::processEvents();
    return ended;
  }
};

// ---- against a command peer that holds its answers back ---------------------------------------

// Answers XmlGetUsageGrouped with one day of usage per rule (rule ID n: n bytes received, 10 n
// sent, today) and keeps every request document. From the second request on, each answer waits
// until the test opens the gate.
class THeldBackCore {
 public:
  THeldBackCore() {
    Server.Post("/", [this](const httplib::Request& Req, httplib::Response& Res) {
      std::string body = Req.body;
      if (body.size() >= 2 && uint8_t(body[0]) == 0x1f && uint8_t(body[1]) == 0x8b) GzipUnpack(Req.body, body);
      int n;
      {
        std::unique_lock lock(Mutex);
        Requests.push_back(body);
        n = int(Requests.size());
        Changed.notify_all();
        if (n > 1) Changed.wait(lock, [this] { return Open; });
      }
      const std::smatch m = [&] {
        std::smatch r;
        std::regex_search(body, r, std::regex("<id>([0-9]+)</id>"));
        return r;
      }();
      const int id = m.empty() ? 0 : std::stoi(m[1]);
      const std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><root><items><item><recvbytes>" +
                              std::to_string(id) + "</recvbytes><sendbytes>" + std::to_string(10 * id) +
                              "</sendbytes><day>" + DateToISO(Today()) +
                              "</day></item></items><command>XmlGetUsageGrouped</command><status><value>1</value>"
                              "<message/></status></root>";
      Res.set_content(doc, "text/xml");
    });
    Port = uint16_t(Server.bind_to_any_port("127.0.0.1"));
    Thread = std::thread([this] { Server.listen_after_bind(); });
    const ::testing::AssertionResult running =
        test::WaitUntil("the held-back core's server runs", [this] { return Server.is_running(); });
    if (!running) {
      Server.stop();
      Thread.join();
      throw std::runtime_error(running.message());
    }
  }
  ~THeldBackCore() {
    OpenGate();
    Server.stop();
    Thread.join();
  }
  void OpenGate() {
    std::lock_guard lock(Mutex);
    Open = true;
    Changed.notify_all();
  }
  bool WaitForRequests(size_t Count) {
    std::unique_lock lock(Mutex);
    return Changed.wait_for(lock, 20s, [&] { return Requests.size() >= Count; });
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(Mutex);
    return Requests;
  }

  uint16_t Port = 0;

 private:
  httplib::Server Server;
  std::thread Thread;
  std::mutex Mutex;
  std::condition_variable Changed;
  std::vector<std::string> Requests;
  bool Open = false;
};

void AddLocalRules(TCtrl& Ctrl, int Count) {
  for (int i = 1; i <= Count; ++i) {
    auto r = std::make_unique<TGUIRuleItem>();
    r->ID = uint32_t(i);
    r->Name = "rule " + std::to_string(i);
    Ctrl.Rules.Add(std::move(r));
  }
}

TEST_F(UsageReportTest, ProgressAndCancelWhileTheWorkerWaitsForTheCore) {
  THeldBackCore peer;
  TCtrl ctrl;
  ctrl.Client.Host = "127.0.0.1:" + std::to_string(peer.Port);
  AddLocalRules(ctrl, 5);
  {
    TfmUsageReport window(ctrl, nullptr, nullptr);
    window.show();
    EXPECT_EQ(window.windowTitle(), "Usage Report");
    ASSERT_EQ(window.lbRules->count(), 6);
    EXPECT_EQ(window.lbRules->item(0)->text(), "All rules");
    EXPECT_EQ(window.lbRules->item(0)->checkState(), Qt::Unchecked);
    window.Start();
    EXPECT_TRUE(window.Running());
    EXPECT_FALSE(window.btShow->isEnabled());
    EXPECT_TRUE(window.btCancel->isEnabled());
    // The first rule answered, the second one is held by the peer: the window shows the
    // progress and takes the click at once.
    ASSERT_TRUE(peer.WaitForRequests(2));
    for (int i = 0; i < 100 && window.pbProgress->value() < 1; ++i) QApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(window.pbProgress->value(), 1);
    EXPECT_EQ(window.pbProgress->maximum(), 5);
    EXPECT_TRUE(window.pbProgress->isVisible());
    window.btCancel->click();
    EXPECT_FALSE(window.Running());
    EXPECT_EQ(window.lbStatus->text(), "Cancelled.");
    EXPECT_TRUE(window.btShow->isEnabled());
    EXPECT_EQ(window.tvReport->topLevelItemCount(), 0);
    // The worker goes no further than the request it was waiting for.
    peer.OpenGate();
  }  // the window waits for its worker
  EXPECT_EQ(peer.Seen().size(), 2u);

  // The CSV format chosen in one window is the next window's too.
  {
    TfmUsageReport first(ctrl, nullptr, nullptr);
    first.cbEncoding->setCurrentIndex(first.cbEncoding->findText("UTF-16"));
    first.edSeparator->setText("|");
  }
  {
    TfmUsageReport second(ctrl, nullptr, nullptr);
    EXPECT_EQ(second.cbEncoding->currentText(), "UTF-16");
    EXPECT_EQ(second.edSeparator->text(), "|");
    second.cbEncoding->setCurrentIndex(second.cbEncoding->findText("UTF-8"));
    second.edSeparator->clear();
  }

  // Uncancelled, the same query brings every rule; a range of days asks for all days, a
  // single day for that day only.
  TfmUsageReport window(ctrl, nullptr, nullptr);
  window.edFrom->setDate(window.edTo->date().addDays(-6));
  window.Start();
  ASSERT_TRUE(WaitForQuery(window));
  ASSERT_EQ(window.Report().Sections.size(), 5u);
  EXPECT_EQ(window.tvReport->topLevelItemCount(), 5);
  EXPECT_EQ(window.Report().Sections[3].Rule.Name, "rule 4");
  ASSERT_EQ(window.Report().Sections[3].Rows.size(), 1u);
  EXPECT_EQ(window.Report().Sections[3].Rows[0].SendBytes, 40u);
  const auto has = [](const std::string& Doc, const std::string& Pattern) { return std::regex_search(Doc, std::regex(Pattern)); };
  EXPECT_TRUE(has(peer.Seen().back(), "<limit>0</limit>")) << peer.Seen().back();
  EXPECT_FALSE(has(peer.Seen().back(), "<day>")) << peer.Seen().back();
  window.edFrom->setDate(window.edTo->date());
  window.Start();
  ASSERT_TRUE(WaitForQuery(window));
  EXPECT_TRUE(has(peer.Seen().back(), "<limit>1</limit>\\s*<day>" + DateToISO(Today()) + "</day>")) << peer.Seen().back();
  EXPECT_EQ(window.lbStatus->text(), "5 rules, 5 periods");
}

// ---- the bridged lab --------------------------------------------------------------------------

// What a usage answer holds: per day, received and sent bytes.
using TDays = std::map<std::string, std::pair<uint64_t, uint64_t>>;

TDays QsctlUsage(const e2e::TCore& Core, uint32_t RuleID) {
  const test::TCommandResult r = Core.Qsctl("XmlGetUsageGrouped id=" + std::to_string(RuleID) + " limit=0");
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  pugi::xml_document doc;
  const std::string xml = "<root>" + r.Output + "</root>";
  EXPECT_TRUE(doc.load_string(xml.c_str())) << r.Output;
  TDays out;
  for (pugi::xml_node item : doc.child("root").child("items").children("item"))
    out[item.child_value("day")] = {item.child("recvbytes").text().as_ullong(), item.child("sendbytes").text().as_ullong()};
  return out;
}

// Reads the report back with Python: CSV through the csv module, HTML as Chromium's DOM through
// html.parser. Prints one line per data row: section name (JSON), ISO day, received, sent,
// total; and per section a line "total" with the sums.
const char* const kReadBack = R"PY(
import csv, datetime, html.parser, json, sys
kind, path = sys.argv[1], sys.argv[2]
def day(text):
    return datetime.datetime.strptime(text.strip(), "%m/%d/%y").date().isoformat()
rows = []
if kind == "csv":
    enc, sep = sys.argv[3], sys.argv[4]
    with open(path, newline="", encoding=enc) as f:
        records = list(csv.reader(f, delimiter=sep))
    section = None
    for rec in records:
        if len(rec) == 1:
            section = rec[0]
        elif rec[0] in ("Day",):
            assert rec == ["Day", "Received", "Sent", "Total"], rec
        elif rec[0] == "Total":
            rows.append([section, "total"] + rec[1:])
        else:
            assert len(rec) == 4, rec
            rows.append([section, day(rec[0])] + rec[1:])
else:
    class P(html.parser.HTMLParser):
        def __init__(self):
            super().__init__(); self.cells = None; self.row = None; self.text = None; self.section = None
        def handle_starttag(self, tag, attrs):
            if tag in ("caption", "td", "th"): self.text = ""
            if tag == "tr": self.row = []
        def handle_data(self, data):
            if self.text is not None: self.text += data
        def handle_endtag(self, tag):
            if tag == "caption": self.section = self.text.strip(); self.text = None
            elif tag in ("td", "th"): self.row.append(self.text.strip()); self.text = None
            elif tag == "tr":
                r = self.row; self.row = None
                if r[0] == "Day": return
                rows.append([self.section, "total" if r[0] == "Total" else day(r[0])] + r[1:])
    P().feed(open(path, encoding="utf-8").read())
for r in rows:
    print(json.dumps(r[0]), r[1], r[2], r[3], r[4])
)PY";

// "name" day recv send total lines, as Python printed them, into per-section days and totals.
struct TReadBack {
  std::map<std::string, TDays> Days;
  std::map<std::string, std::pair<uint64_t, uint64_t>> Totals;
  int Rows = 0;
};
TReadBack ParseReadBack(const std::string& Output) {
  TReadBack out;
  std::istringstream in(Output);
  std::string line;
  const std::regex form(R"(^(".*") (\S+) (\d+) (\d+) (\d+)$)");
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, form)) {
      ADD_FAILURE() << "python: " << line;
      continue;
    }
    // The name as JSON: quotes and line breaks escaped.
    std::string name;
    const std::string json = m[1];
    for (size_t i = 1; i + 1 < json.size(); ++i) {
      if (json[i] == '\\' && i + 2 < json.size()) {
        const char e = json[++i];
        name += e == 'n' ? '\n' : e == 'r' ? '\r' : e;
      } else {
        name += json[i];
      }
    }
    const uint64_t recv = std::stoull(m[3]), sent = std::stoull(m[4]), total = std::stoull(m[5]);
    EXPECT_EQ(recv + sent, total) << line;
    if (m[2] == "total") {
      out.Totals[name] = {recv, sent};
    } else {
      out.Days[name][m[2]] = {recv, sent};
      ++out.Rows;
    }
  }
  return out;
}

std::string ReadBack(const std::vector<std::string>& Args) {
  const test::TTempDir dir("qs-usage-readback");
  const std::string script = dir.File("readback.py");
  test::WriteFile(script, kReadBack);
  std::string command = "python3 " + e2e::ShellQuote(script);
  for (const std::string& a : Args) command += " " + e2e::ShellQuote(a);
  const test::TCommandResult r = test::RunCommand(command);
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  return r.Output;
}

// Headless Chromium's DOM of a file, and a picture of it.
std::string ChromiumDOM(const std::string& Path, const std::string& Shot) {
  const test::TTempDir dir("qs-chromium");
  const std::string profile = dir.File("profile");
  std::string flags = "--headless --disable-gpu --no-first-run --disable-background-networking --disable-component-update "
                      "--disable-sync --user-data-dir=" + e2e::ShellQuote(profile);
  if (::geteuid() == 0) flags += " --no-sandbox";
  const std::string url = e2e::ShellQuote("file://" + Path);
  const test::TCommandResult dom = test::RunCommand("timeout 120 chromium " + flags + " --dump-dom " + url + " 2>/dev/null");
  EXPECT_EQ(dom.ExitCode, 0) << dom.Output;
  const test::TCommandResult png = test::RunCommand("timeout 120 chromium " + flags + " --window-size=900,700 --screenshot=" +
                                                  e2e::ShellQuote(Shot) + " " + url + " 2>&1");
  EXPECT_EQ(png.ExitCode, 0) << png.Output;
  return dom.Output;
}

void ExpectSameAsCore(const TReadBack& Back, const std::map<std::string, TDays>& Core, const std::string& What) {
  EXPECT_EQ(Back.Days, Core) << What;
  for (const auto& [name, days] : Core) {
    uint64_t recv = 0, sent = 0;
    for (const auto& [d, v] : days) recv += v.first, sent += v.second;
    EXPECT_EQ(Back.Totals.at(name), std::make_pair(recv, sent)) << What << ": " << name;
  }
}

TEST_F(UsageReportTest, ReportOverLabTrafficReadsBackWithTheCoresNumbers) {
  QS_SKIP_UNLESS_ROOT();
  if (test::RunCommand("command -v chromium").ExitCode != 0) GTEST_FAIL() << "chromium is not installed (scripts/install-deps)";
  e2e::TBridgedCore lab;
  ASSERT_NO_FATAL_FAILURE(lab.StartWithBridge("", 0));
  e2e::TCore& core = *lab.Core;
  const std::string tcpName = "Lab, \"iperf\"\nTCP";
  const std::string icmpName = "Ping; \"echo\", both ways";
  std::map<std::string, TDays> expected;
  std::map<std::string, uint32_t> ids;
  const std::string csvComma = core.Dir.File("report-comma.csv");
  const std::string csvSemi = core.Dir.File("report-semicolon.csv");
  const std::string htmlPath = core.Dir.File("report.html");
  {
    // The core listens in its own namespace: the windows connect from there.
    test::TNetnsGuard inCore(core.Netns());
    TfmGUIMain form({.UseKeyring = false, .AutoStart = false, .Confirm = false});
    form.show();
    ASSERT_TRUE(form.ConnectTo(QString("127.0.0.1:%1").arg(core.Port), ""));
    TCtrl& ctrl = form.Ctrl();
    for (const auto& [name, protocol] : {std::pair{tcpName, TRuleProtocol::rpIPv4TCP}, {icmpName, TRuleProtocol::rpIPv4ICMP}}) {
      TGUIRuleItem r;
      r.Name = name;
      r.Enabled = true;
      r.Protocol = protocol;
      r.Tracking = TRuleTracking::rtSrcIPAddr;
      ctrl.Execute(TXMLCommand::XmlAddRule, {"item"}, {Item(r)});
    }
    form.RefreshRuleView();
    ASSERT_EQ(ctrl.Rules.Count(), 2);
    ids[tcpName] = ctrl.Rules[0].ID;
    ids[icmpName] = ctrl.Rules[1].ID;

    const auto iperf =
        lab.Net.Client().Run(std::string("timeout 60 iperf3 --connect-timeout 5000 -t 3 -c ") + e2e::kServerAddr);
    ASSERT_EQ(iperf.ExitCode, 0) << iperf.Output;
    const auto ping = lab.Net.Client().Run(std::string("ping -c 5 -i 0.2 ") + e2e::kServerAddr);
    ASSERT_EQ(ping.ExitCode, 0) << ping.Output;
    std::this_thread::sleep_for(1s);  // the last segments of the TCP close

    // Only TCP and ICMP are counted and both have stopped, so the figures hold still; should a
    // late segment still move them, the query is taken again.
    const auto snapshot = [&] {
      std::map<std::string, TDays> now;
      for (const auto& [name, id] : ids) now[name] = QsctlUsage(core, id);
      now["All rules"] = QsctlUsage(core, 0);
      return now;
    };
    TfmUsageReport window(ctrl, nullptr, &form);
    window.lbRules->item(0)->setCheckState(Qt::Checked);  // "All rules" as well
    window.edFrom->setDate(window.edTo->date().addDays(-3));
    window.show();
    for (int attempt = 0;; ++attempt) {
      expected = snapshot();
      window.btShow->click();
      ASSERT_TRUE(WaitForQuery(window));
      ASSERT_EQ(window.Report().Sections.size(), 3u) << window.lbStatus->text().toStdString();
      if (snapshot() == expected) break;
      ASSERT_LT(attempt, 5) << "the counted figures keep moving";
    }
    for (const auto& [name, days] : expected) ASSERT_FALSE(days.empty()) << name << ": nothing counted";
    EXPECT_GT(expected[tcpName].begin()->second.first + expected[tcpName].begin()->second.second, 3000000u);

    // The table and the chart show the same figures.
    QTreeWidgetItem* tcp = window.tvReport->topLevelItem(1);
    ASSERT_NE(tcp, nullptr);
    EXPECT_EQ(tcp->text(0).toStdString(), tcpName);
    const auto& [day, bytes] = *expected[tcpName].begin();
    EXPECT_EQ(tcp->child(0)->data(1, Qt::UserRole + 1).toULongLong(), bytes.first);
    EXPECT_EQ(tcp->child(0)->data(2, Qt::UserRole + 1).toULongLong(), bytes.second);
    EXPECT_EQ(tcp->child(0)->text(1).toStdString(), ctrl.Settings.SizeText(bytes.first));
    window.tvReport->setCurrentItem(tcp->child(0));
    EXPECT_EQ(window.chChart->chart()->title().toStdString(), tcpName);
    window.resize(1100, 700);
    EXPECT_TRUE(consoletest::Shot(window, "qsgui-usage-report.png"));

    window.edSeparator->setText(",");
    window.cbEncoding->setCurrentIndex(window.cbEncoding->findText("UTF-8"));
    window.SaveReport(QString::fromStdString(csvComma), TfmUsageReport::TFormat::rfCSV);
    window.edSeparator->setText(";");
    window.cbEncoding->setCurrentIndex(window.cbEncoding->findText("UTF-16"));
    window.SaveReport(QString::fromStdString(csvSemi), TfmUsageReport::TFormat::rfCSV);
    window.SaveReport(QString::fromStdString(htmlPath), TfmUsageReport::TFormat::rfHTML);

    // Rule Usage of the TCP rule from the main window: one rule, the same days.
    QTreeWidget& tree = *form.Tree();
    tree.clearSelection();
    tree.setCurrentItem(tree.topLevelItem(0));
    tree.topLevelItem(0)->setSelected(true);
    form.Action("acRuleUsage")->trigger();
    auto* usage = form.findChild<TfmUsageReport*>("fmRuleUsage");
    ASSERT_NE(usage, nullptr);
    EXPECT_EQ(usage->windowTitle().toStdString(), "Rule Usage - " + tcpName);
    ASSERT_TRUE(WaitForQuery(*usage));
    ASSERT_EQ(usage->Report().Sections.size(), 1u);
    TDays days;
    for (const TUsageRow& r : usage->Report().Sections[0].Rows) days[DateToISO(r.Start)] = {r.RecvBytes, r.SendBytes};
    EXPECT_EQ(days, expected[tcpName]);
    EXPECT_TRUE(consoletest::Shot(*usage, "qsgui-rule-usage.png"));
    usage->close();
  }

  // The files read back with the core's numbers, names intact.
  const TReadBack comma = ParseReadBack(ReadBack({"csv", csvComma, "utf-8-sig", ","}));
  ExpectSameAsCore(comma, expected, "CSV, comma, UTF-8");
  const TReadBack semi = ParseReadBack(ReadBack({"csv", csvSemi, "utf-16", ";"}));
  ExpectSameAsCore(semi, expected, "CSV, semicolon, UTF-16");
  const std::string dom = ChromiumDOM(htmlPath, consoletest::ShotPath("qsgui-usage-report-html.png").string());
  ASSERT_NE(dom.find("<table>"), std::string::npos) << dom.substr(0, 2000);
  const std::string domPath = htmlPath + ".dom.html";
  std::ofstream(domPath) << dom;
  const TReadBack html = ParseReadBack(ReadBack({"html", domPath}));
  ExpectSameAsCore(html, expected, "HTML in Chromium");
  std::cout << "[usage] " << comma.Rows << " CSV rows, " << html.Rows << " HTML rows; " << tcpName.size()
            << "-character TCP rule name intact; TCP received " << expected[tcpName].begin()->second.first << ", sent "
            << expected[tcpName].begin()->second.second << " bytes\n";
  std::cout << "[usage] CSV (comma):\n" << test::ReadFile(csvComma) << "\n";
}

}  // namespace
}  // namespace qs

// The console against the real qscore process: TCtrl's refreshes, rule commands, the limited
// session and a wrong password; then the main window (offscreen) over a core that bridges iperf3
// traffic in the lab (on the sim driver without root), its live counters, a screenshot, and
// refresh, enable/disable, move and remove with the confirmation answered, each checked against
// what qsctl reads from the core.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QStandardPaths>
#include <QTimer>
#include <QTreeWidget>
#include <atomic>
#include <iostream>
#include <memory>
#include <thread>

#include "common/Common.Exceptions.h"
#include "console/GUI.Ctrl.h"
#include "tests/console/CtrlTestRecords.h"
#include "console/ui/GUI.Main.h"
#include "tests/e2e/E2E.BridgedLab.h"
#include "tests/e2e/E2E.Core.h"
#include "tests/support/Support.Lab.h"
#include "tests/support/Support.Wait.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
using e2e::ShellQuote;
using e2e::TCore;
using e2e::ReadFile;
using test::WaitUntil;

using consoletest::Item;

// The rules as the core lists them to qsctl.
struct TCoreRule {
  uint32_t ID = 0;
  std::string Name;
  bool Enabled = false;
  std::string Rate;
};
// Asks the core through qsctl rather than through the console's client, so a test can tell what
// the core holds from what the console believes. Failures here are EXPECTs: the function still
// returns, with an empty list when the answer has no items.
std::vector<TCoreRule> QsctlRules(const TCore& Core) {
  const test::TCommandResult r = Core.Qsctl("XmlGetRules");
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  pugi::xml_document doc;
  const std::string xml = "<root>" + r.Output + "</root>";
  EXPECT_TRUE(doc.load_string(xml.c_str())) << r.Output;
  std::vector<TCoreRule> out;
  // pugixml yields null nodes for missing children, so a lacking field reads as 0, false or empty
  // text instead of failing; enabled counts as true for any non-zero number.
  for (pugi::xml_node item : doc.child("root").child("items").children("item"))
    out.push_back({item.child("id").text().as_uint(), item.child_value("name"), item.child("enabled").text().as_int() != 0,
                   item.child("ratevalue").child_value("asstring")});
  return out;
}
std::vector<std::string> Names(const std::vector<TCoreRule>& Rules) {
  std::vector<std::string> out;
  for (const auto& r : Rules) out.push_back(r.Name);
  return out;
}
std::vector<std::string> Names(const TGUIRuleList& Rules) {
  std::vector<std::string> out;
  for (const auto& r : Rules) out.push_back(r.Name);
  return out;
}
// The names of the items qsctl lists for a command.
std::vector<std::string> QsctlNames(const TCore& Core, const std::string& Command) {
  const test::TCommandResult r = Core.Qsctl(Command);
  EXPECT_EQ(r.ExitCode, 0) << Command << ": " << r.Output;
  pugi::xml_document doc;
  const std::string xml = "<root>" + r.Output + "</root>";
  EXPECT_TRUE(doc.load_string(xml.c_str())) << r.Output;
  std::vector<std::string> out;
  for (pugi::xml_node item : doc.child("root").child("items").children("item")) out.push_back(item.child_value("name"));
  return out;
}
// Leaves ID as the constructor set it. That matters because XmlAddRule reads the ID as the rule to
// insert before, so a caller sets it only when the new rule must not go to the end.
std::unique_ptr<TGUIRuleItem> NewRule(const std::string& Name, const std::string& Rate = "Unlimited") {
  auto r = std::make_unique<TGUIRuleItem>();
  r->Name = Name;
  r->Enabled = true;
  r->RateValue.SetAsString(Rate);
  return r;
}
// Runs Do and returns the message of what it threw. Without an exception it returns a fixed text,
// so an EXPECT_EQ on the expected message fails and prints what happened. Only classes derived
// from std::exception are caught, and callers compare the message, not the type.
template <class F>
std::string SoftError(F Do) {
  try {
    Do();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no exception";
}

// ---- (a) TCtrl against the process ------------------------------------------------------------

TEST(CtrlAgainstQscore, EveryRefreshRuleCommandsLimitedSessionAndWrongPassword) {
  // One core serves the whole test and keeps its state from step to step, so the order counts: the
  // rule steps index into lists left by earlier ones, and the limited session needs the passwords
  // set just before it. Starting is an ASSERT since nothing below can work without the process.
  TCore core;
  ASSERT_TRUE(core.Start()) << core.Log();
  const std::string host = "127.0.0.1:" + std::to_string(core.Port);
  TCtrl ctrl;
  ctrl.Connect(host, "");
  ASSERT_TRUE(ctrl.Connected());
  EXPECT_EQ(ctrl.Settings.GetVersionString(), GetVersionText());
  EXPECT_FALSE(ctrl.IsLimitedSession());

  // One record of every list, added through the console's client.
  consoletest::AddOneOfEveryList(ctrl);
  // The core holds them (read by qsctl)...
  EXPECT_EQ(QsctlNames(core, "XmlGetGroups"), std::vector<std::string>{"Office"});
  EXPECT_EQ(QsctlNames(core, "XmlGetQuotas"), std::vector<std::string>{"Daily"});
  EXPECT_EQ(QsctlNames(core, "XmlGetSchedules"), std::vector<std::string>{"Nights"});
  EXPECT_EQ(QsctlNames(core, "XmlGetMappings"), std::vector<std::string>{"Proxy"});
  EXPECT_EQ(QsctlNames(core, "XmlGetNotifications"), std::vector<std::string>{"Mail me"});
  EXPECT_EQ(QsctlNames(core, "XmlGetWebFiles"), std::vector<std::string>{"logo.png"});
  // ...and each refresh brings them into the console's copies.
  ctrl.RefreshGroups();
  // Counts are ASSERTs because the next line indexes element 0; a failed refresh must end the test
  // here rather than read past an empty list.
  ASSERT_EQ(ctrl.Groups.Count(), 1);
  EXPECT_EQ(ctrl.GroupName(ctrl.Groups[0].ID), "Office");
  ctrl.RefreshQuotas();
  ASSERT_EQ(ctrl.Quotas.Count(), 1);
  EXPECT_EQ(ctrl.QuotaName(ctrl.Quotas[0].ID), "Daily");
  EXPECT_EQ(ctrl.Quotas[0].InitialRate.GetAsString(), "2048");
  ctrl.RefreshSchedules();
  ASSERT_EQ(ctrl.Schedules.Count(), 1);
  EXPECT_EQ(ctrl.Schedules[0].Name, "Nights");
  ctrl.RefreshMappings();
  ASSERT_EQ(ctrl.Mappings.Count(), 1);
  EXPECT_EQ(ctrl.Mappings[0].Name, "Proxy");
  ctrl.RefreshNotifications();
  ASSERT_EQ(ctrl.Notifications.Count(), 1);
  EXPECT_EQ(ctrl.Notifications[0].Subject, "Rate changed");
  ctrl.RefreshWebFiles();
  ASSERT_EQ(ctrl.WebFiles.Count(), 1);
  EXPECT_EQ(ctrl.WebFiles[0].Name, "logo.png");
  ctrl.RefreshAdapters();
  EXPECT_EQ(ctrl.Adapters.Count(), int(QsctlNames(core, "XmlGetAdapters").size()));
  ctrl.RefreshBridges();
  EXPECT_EQ(ctrl.Bridges.Count(), int(QsctlNames(core, "XmlGetBridges").size()));
  ctrl.RefreshSettings();
  EXPECT_EQ(ctrl.Settings.GetVersionString(), GetVersionText());
  ctrl.RefreshAll();
  // The lists were already loaded one by one; a count still at 1 shows that a refresh replaces the
  // copy and does not append to it.
  EXPECT_EQ(ctrl.Groups.Count(), 1);
  EXPECT_EQ(ctrl.WebFiles.Count(), 1);

  // Rules: add, insert before, edit, move, enable/disable, delete.
  for (const char* name : {"first", "third"}) {
    auto r = NewRule(name, "512");
    ctrl.Execute(TXMLCommand::XmlAddRule, {"item"}, {Item(*r)});
  }
  ctrl.RefreshRules();
  ASSERT_EQ(Names(ctrl.Rules), (std::vector<std::string>{"first", "third"}));
  {
    // For an added rule the ID names an existing rule to insert before, not the rule's own ID.
    // Here the list is first, third, and giving third's ID yields first, second, third.
    auto r = NewRule("second", "1024:256");
    r->ID = ctrl.Rules[1].ID;  // before "third"
    ctrl.Execute(TXMLCommand::XmlAddRule, {"item"}, {Item(*r)});
  }
  ctrl.RefreshRules();
  EXPECT_EQ(Names(ctrl.Rules), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(Names(QsctlRules(core)), Names(ctrl.Rules));
  EXPECT_EQ(QsctlRules(core)[1].Rate, "1024:256");

  TGUIRuleItem edited;
  // Assign takes over the whole rule, ID included, since an edit sends the complete item and the
  // core finds its target by that ID. The rate is left at 512 and checked afterwards to show that
  // untouched fields survive the round trip.
  edited.Assign(ctrl.Rules[0]);
  edited.Name = "renamed";
  edited.Enabled = false;
  ctrl.Execute(TXMLCommand::XmlEditRule, {"item"}, {Item(edited)});
  {
    const auto rules = QsctlRules(core);
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0].Name, "renamed");
    EXPECT_FALSE(rules[0].Enabled);
    EXPECT_EQ(rules[0].Rate, "512");
  }
  ctrl.RefreshRules();
  EXPECT_EQ(ctrl.Rules[0].Name, "renamed");
  EXPECT_FALSE(ctrl.Rules[0].Enabled);

  // sid is the rule to move and tid the rule whose place it takes: with renamed, second, third,
  // moving index 2 to index 0 gives third, renamed, second. The command carries IDs, not
  // positions, and they come from the refresh just above.
  ctrl.Execute(TXMLCommand::XmlMoveRule, {"sid", "tid"}, {int32_t(ctrl.Rules[2].ID), int32_t(ctrl.Rules[0].ID)});
  EXPECT_EQ(Names(QsctlRules(core)), (std::vector<std::string>{"third", "renamed", "second"}));
  ctrl.RefreshRules();
  EXPECT_EQ(Names(ctrl.Rules), (std::vector<std::string>{"third", "renamed", "second"}));

  ctrl.Execute(TXMLCommand::XmlEnableDisableRules, {"enabled"}, {true});
  for (const auto& r : QsctlRules(core)) EXPECT_TRUE(r.Enabled) << r.Name;

  // The ID is copied before the delete, because index 1 means another rule after the next refresh.
  // Sending it a second time shows that a delete of an unknown ID is reported as an error and not
  // ignored.
  const int32_t gone = int32_t(ctrl.Rules[1].ID);
  ctrl.Execute(TXMLCommand::XmlDelRule, {"id"}, {gone});
  EXPECT_EQ(Names(QsctlRules(core)), (std::vector<std::string>{"third", "second"}));
  EXPECT_EQ(SoftError([&] { ctrl.Execute(TXMLCommand::XmlDelRule, {"id"}, {gone}); }),
            "Object for this action was not found");
  ctrl.RefreshRules();
  EXPECT_EQ(Names(ctrl.Rules), (std::vector<std::string>{"third", "second"}));

  // Passwords and a limited account that may add rules only.
  ctrl.Settings.UserPassword = "Adm1n-pw";
  ctrl.Settings.LimitedPassword = "l1m1ted";
  // The rights are a bit mask with one bit per TLimitedEnabled value; shifting 1 by leRuleAdd sets
  // that bit alone, so the other rights stay off.
  ctrl.Settings.LimitedEnabledSet = TLimitedEnabledSet::FromMask(1u << static_cast<unsigned>(TLimitedEnabled::leRuleAdd));
  ctrl.Execute(TXMLCommand::XmlSetSettings, {"item"}, {Item(ctrl.Settings)});
  core.AdminPassword = "Adm1n-pw";
  ctrl.Connect(host, "Adm1n-pw");
  EXPECT_EQ(ctrl.Settings.UserPassword, "Adm1n-pw");
  EXPECT_FALSE(ctrl.IsLimitedSession());

  TCtrl wrong;
  EXPECT_EQ(SoftError([&] { wrong.Connect(host, "guess"); }), "Login failed: incorrect password");
  EXPECT_FALSE(wrong.Connected());
  // The old empty password no longer admits anyone either.
  TCtrl empty;
  EXPECT_EQ(SoftError([&] { empty.Connect(host, ""); }), "Login failed: incorrect password");

  TCtrl limited;
  limited.Connect(host, "l1m1ted");
  EXPECT_TRUE(limited.IsLimitedSession());
  EXPECT_NE(limited.Settings.UserPassword, "Adm1n-pw");
  EXPECT_TRUE(limited.IsAllowed(TLimitedEnabled::leRuleAdd));
  EXPECT_FALSE(limited.IsAllowed(TLimitedEnabled::leRuleRemove));
  EXPECT_EQ(Names(limited.Rules), (std::vector<std::string>{"third", "second"}));
  {
    auto r = NewRule("by limited");
    limited.Execute(TXMLCommand::XmlAddRule, {"item"}, {Item(*r)});
  }
  EXPECT_EQ(Names(QsctlRules(core)), (std::vector<std::string>{"third", "second", "by limited"}));
  EXPECT_EQ(SoftError([&] { limited.Execute(TXMLCommand::XmlDelAllRules); }), "Forbidden command in limited session");
  EXPECT_EQ(QsctlRules(core).size(), 3u);

  ctrl.Execute(TXMLCommand::XmlDelAllRules);
  EXPECT_TRUE(QsctlRules(core).empty());
  EXPECT_EQ(core.Stop(), 0) << core.Log();
}

// ---- (b) the main window over a core with lab traffic -----------------------------------------

constexpr const char* kClientAddr = "10.77.0.2";
using e2e::kServerAddr;
using e2e::TBridgedCore;

// Fixture for the window test. One QApplication serves the suite, while each test gets its own
// timer that answers message boxes. Boxes and Answer are shared between the test body and the
// timer's callback; both run on the GUI thread, so they need no lock.
class MainWindowOverQscore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The last argument 0 keeps a platform already set in the environment, so a developer can
    // still watch the window on a real display.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QStandardPaths::setTestModeEnabled(true);
    // QApplication keeps a reference to argc and uses argv for its whole lifetime, so these are
    // static rather than locals that end with this function.
    static int argc = 1;
    static char name[] = "console_core_process_test";
    static char* argv[] = {name, nullptr};
    App = std::make_unique<QApplication>(argc, argv);
  }
  static void TearDownTestSuite() { App.reset(); }

  // Answers every message box that opens: `Answer` for questions, OK for the rest; the texts
  // are kept, so nothing waits for a click that never comes.
  void SetUp() override {
    Answerer.setInterval(50);
    // A modal box runs its own event loop inside the action's trigger call, and the timer keeps
    // firing in that loop. That is how a box gets answered while the test code is still blocked in
    // trigger.
    QObject::connect(&Answerer, &QTimer::timeout, [this] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || !box->isVisible()) continue;
        Boxes << box->text();
        // Answer applies to question boxes alone. button returns null when the box lacks the
        // wanted button; reject then closes it, so the modal loop ends in that case too.
        QAbstractButton* button = box->button(box->icon() == QMessageBox::Question ? Answer : QMessageBox::Ok);
        if (button) button->click();
        else box->reject();
      }
    });
    Answerer.start();
  }

  // Row of the first top-level item with this text in column 0, or -1. Child items, the streams,
  // are not searched.
  static int RowOf(const QTreeWidget& Tree, const QString& Name) {
    for (int i = 0; i < Tree.topLevelItemCount(); ++i)
      if (Tree.topLevelItem(i)->text(0) == Name) return i;
    return -1;
  }
  static QStringList TopNames(const QTreeWidget& Tree) {
    QStringList out;
    for (int i = 0; i < Tree.topLevelItemCount(); ++i) out << Tree.topLevelItem(i)->text(0);
    return out;
  }
  // Leaves exactly one row selected and current, as the rule actions work on the selection.
  // ASSERT_GE returns from this function alone, hence the ASSERT_NO_FATAL_FAILURE around each
  // call, which stops the caller as well.
  static void Select(QTreeWidget& Tree, const QString& Name) {
    const int row = RowOf(Tree, Name);
    ASSERT_GE(row, 0) << Name.toStdString();
    Tree.clearSelection();
    Tree.setCurrentItem(Tree.topLevelItem(row));
    Tree.topLevelItem(row)->setSelected(true);
  }
  static std::vector<std::string> Strings(const QStringList& L) {
    std::vector<std::string> out;
    for (const auto& s : L) out.push_back(s.toStdString());
    return out;
  }
  void Shot(TfmGUIMain& Form, const std::filesystem::path& Path) {
    Form.resize(1400, 520);
    Form.Tree()->resizeColumnToContents(10);  // the throughput in full
    QApplication::processEvents();
    ASSERT_TRUE(Form.grab().save(QString::fromStdString(Path.string())));
    std::cout << "[console] screenshot: " << Path.string() << "\n";
  }

  // Refresh, enable/disable, move and remove on the window; the core's state read by qsctl.
  void DriveActions(TfmGUIMain& Form, const TCore& Core, const std::vector<std::string>& Before) {
    // Before must list the core's rules in order and include Web. The steps build on each other
    // and end with the extra rule removed, so the last checks expect exactly Before again.
    QTreeWidget& tree = *Form.Tree();
    // Refresh: a rule added behind the console's back appears.
    const auto added = Core.Qsctl("XmlAddRule " + ShellQuote("item:xml=" + e2e::RuleFields("added by qsctl", 4096)));
    ASSERT_EQ(added.ExitCode, 0) << added.Output;
    EXPECT_EQ(RowOf(tree, "added by qsctl"), -1);
    Form.Action("acRefresh")->trigger();
    std::vector<std::string> order = Before;
    order.push_back("added by qsctl");
    EXPECT_EQ(Strings(TopNames(tree)), order);
    EXPECT_EQ(Names(QsctlRules(Core)), order);

    // Disable "Web", then enable it again.
    ASSERT_NO_FATAL_FAILURE(Select(tree, "Web"));
    EXPECT_EQ(Form.Action("acEnableDisableRule")->text(), "Disable Rule");
    Form.Action("acEnableDisableRule")->trigger();
    // Expects false for Web and true for every other rule, so a command that hit the whole list
    // would fail too.
    for (const auto& r : QsctlRules(Core)) EXPECT_EQ(r.Enabled, r.Name != "Web") << r.Name;
    EXPECT_EQ(Form.Action("acEnableDisableRule")->text(), "Enable Rule");
    Form.Action("acEnableDisableRule")->trigger();
    for (const auto& r : QsctlRules(Core)) EXPECT_TRUE(r.Enabled) << r.Name;

    // Move the qsctl rule up above "Mail", then "Mail" down below it again... by the core's order.
    ASSERT_NO_FATAL_FAILURE(Select(tree, "added by qsctl"));
    Form.Action("acMoveRuleUp")->trigger();
    // The added rule stands last, at index 3 of 4, and one step up swaps it with index 2: lab
    // traffic, Web, added by qsctl, Mail.
    std::swap(order[order.size() - 1], order[order.size() - 2]);
    EXPECT_EQ(Names(QsctlRules(Core)), order);
    EXPECT_EQ(Strings(TopNames(tree)), order);
    ASSERT_EQ(tree.selectedItems().size(), 1);
    EXPECT_EQ(tree.selectedItems()[0]->text(0), "added by qsctl");

    // Remove it: first the question is cancelled, then answered OK.
    Answer = QMessageBox::Cancel;
    Boxes.clear();
    Form.Action("acRemoveRule")->trigger();
    // Comparing with a one-element list checks the wording and that just one box opened. The
    // core's unchanged order then shows that Cancel sent no delete.
    EXPECT_EQ(Boxes, QStringList{"OK to delete added by qsctl?"});
    EXPECT_EQ(Names(QsctlRules(Core)), order);
    Answer = QMessageBox::Ok;
    Boxes.clear();
    ASSERT_NO_FATAL_FAILURE(Select(tree, "added by qsctl"));
    Form.Action("acRemoveRule")->trigger();
    EXPECT_EQ(Boxes.size(), 1);
    EXPECT_EQ(Names(QsctlRules(Core)), Before);
    EXPECT_EQ(Strings(TopNames(tree)), Before);
  }

  static inline std::unique_ptr<QApplication> App;
  QTimer Answerer;
  QMessageBox::StandardButton Answer = QMessageBox::Ok;
  QStringList Boxes;
};

TfmGUIMain::TOptions Options() { return {.UseKeyring = false, .AutoStart = false, .Confirm = true}; }

// Sends the rules straight through the client, past the window, so the caller has to call
// RefreshRuleView before the tree shows them. They are appended in the order given.
void AddRules(TCtrl& Ctrl, std::initializer_list<std::pair<const char*, TRuleTracking>> Rules) {
  for (const auto& [name, tracking] : Rules) {
    auto r = NewRule(name);
    r->Tracking = tracking;
    Ctrl.Execute(TXMLCommand::XmlAddRule, {"item"}, {Item(*r)});
  }
}

TEST_F(MainWindowOverQscore, RuleTreeWithLiveCountersAndActionsChangeTheCore) {
  const std::vector<std::string> rules{"lab traffic", "Web", "Mail"};
  const char* chosen = std::getenv("QS_SCREENSHOT");
  const std::filesystem::path shot =
      chosen ? chosen : std::filesystem::temp_directory_path() / "qs-console-core-process.png";
  if (!test::IsRoot()) {
    std::cout << "[console] not root: the window runs over qscore on the sim driver, without traffic\n";
    TCore core;
    ASSERT_TRUE(core.Start()) << core.Log();
    TfmGUIMain form(Options());
    form.show();
    ASSERT_TRUE(form.ConnectTo(QString("127.0.0.1:%1").arg(core.Port), "")) << Strings(Boxes).size();
    AddRules(form.Ctrl(), {{"lab traffic", TRuleTracking::rtSrcIPAddr}, {"Web", TRuleTracking::rtNone},
                           {"Mail", TRuleTracking::rtNone}});
    form.RefreshRuleView();
    EXPECT_EQ(Strings(TopNames(*form.Tree())), rules);
    EXPECT_EQ(form.Tree()->topLevelItem(0)->childCount(), 0) << "streams without traffic";
    ASSERT_NO_FATAL_FAILURE(Shot(form, shot));
    ASSERT_NO_FATAL_FAILURE(DriveActions(form, core, rules));
    EXPECT_EQ(core.Stop(), 0) << core.Log();
    return;
  }

  TBridgedCore lab;
  ASSERT_NO_FATAL_FAILURE(lab.StartWithBridge("", 0));  // the window adds the rules
  TCore& core = *lab.Core;
  // The core listens in its own namespace: the window's connections are made from there.
  test::TNetnsGuard inCore(core.Netns());
  // Declaration order matters: form comes after the guard and the lab, so it is destroyed first,
  // while the core's namespace and the lab still exist.
  TfmGUIMain form(Options());
  form.show();
  ASSERT_TRUE(form.ConnectTo(QString("127.0.0.1:%1").arg(core.Port), "")) << Strings(Boxes).size();
  // "lab traffic" matches everything first and keeps a stream per source address.
  AddRules(form.Ctrl(), {{"lab traffic", TRuleTracking::rtSrcIPAddr}, {"Web", TRuleTracking::rtNone},
                         {"Mail", TRuleTracking::rtNone}});
  form.RefreshRuleView();
  QTreeWidget& tree = *form.Tree();
  ASSERT_EQ(Strings(TopNames(tree)), rules);
  const TCommonSettings& settings = form.Ctrl().Settings;
  const QString zero = QString::fromStdString(settings.SizeText(0));
  const QString still = QString::fromStdString(settings.RateValueText(0) + " : " + settings.RateValueText(0));
  // The hosts' own neighbour traffic may have counted a few bytes already.
  const auto bytesOf = [&](const TGUIRuleItem& Rule) {
    uint64_t n = 0;
    for (const auto& st : Rule.Streams) n += st.RecvBytes + st.SendBytes;
    return n;
  };
  const uint64_t before = bytesOf(form.Ctrl().Rules[0]);

  // iperf3 for eight seconds through the bridge while the window refreshes; the throughput
  // shows once the core has taken a one-second sample after its baseline.
  std::atomic<int> iperfExit{-1};
  // iperf3 blocks until it is done, so it runs beside the refreshing window. iperfExit starts at
  // -1, which cannot be taken for success, and timeout 30 bounds the run if the transfer hangs.
  std::thread traffic([&] {
    iperfExit =
        lab.Net.Client().Run(std::string("timeout 30 iperf3 --connect-timeout 5000 -t 8 -c ") + kServerAddr).ExitCode;
  });
  // One polling step: refresh, let events run, then look at the row. It demands non-zero received
  // and sent bytes, a throughput other than the zero pair, and at least 2 streams at the same
  // moment, as the counters may fill in at different refreshes.
  const auto live = [&] {
    form.Action("acRefresh")->trigger();
    QApplication::processEvents();
    const int row = RowOf(tree, "lab traffic");
    if (row < 0) return false;
    QTreeWidgetItem* r = tree.topLevelItem(row);
    return r->text(7) != zero && r->text(8) != zero && r->text(10) != still && r->childCount() >= 2;
  };
  const ::testing::AssertionResult counted = WaitUntil("the window shows the traffic's live counters", live, 15s, 500ms);
  QTreeWidgetItem* row = tree.topLevelItem(0);
  EXPECT_TRUE(counted) << "received " << row->text(7).toStdString() << ", sent " << row->text(8).toStdString()
                       << ", throughput " << row->text(10).toStdString() << ", " << row->childCount() << " streams\n" << core.Log();
  // Its streams include the two hosts' addresses, each with bytes of its own.
  QStringList streams;
  for (int i = 0; i < row->childCount(); ++i) {
    streams << row->child(i)->text(0);
    EXPECT_NE(row->child(i)->text(9), zero) << row->child(i)->text(0).toStdString();
  }
  // (IPv6 neighbour traffic of the hosts may add link-local streams.)
  EXPECT_TRUE(streams.contains(kClientAddr) && streams.contains(kServerAddr)) << streams.join(", ").toStdString();
  // The margin of 1000000 bytes lies far above a few bytes of neighbour traffic, so passing it
  // takes the iperf3 run.
  EXPECT_GT(bytesOf(form.Ctrl().Rules[0]), before + 1000000) << "iperf3's bytes are not on the rule";
  row->setExpanded(true);
  ASSERT_NO_FATAL_FAILURE(Shot(form, shot));
  std::cout << "[console] lab traffic: received " << row->text(7).toStdString() << ", sent "
            << row->text(8).toStdString() << ", throughput " << row->text(10).toStdString() << "\n";
  // Joining first makes the exit code final; before that it could still read -1.
  traffic.join();
  EXPECT_EQ(iperfExit.load(), 0) << "iperf3 through the bridge failed";

  ASSERT_NO_FATAL_FAILURE(DriveActions(form, core, rules));
  // The traffic rule's row kept its expansion across the refreshes.
  EXPECT_TRUE(tree.topLevelItem(RowOf(tree, "lab traffic"))->isExpanded());
  EXPECT_EQ(core.Stop(), 0) << core.Log();
}

}  // namespace
}  // namespace qs

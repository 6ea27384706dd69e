// The main window over a real core, offscreen: tree rows, actions and what the core holds after
// each of them.
#include "console/ui/GUI.Main.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QStandardPaths>
#include <QTreeWidget>
#include <cstdlib>

#include "tests/console/ConsoleTestKit.h"
#include "tests/console/CoreFixture.h"

namespace qs {
namespace {

using consoletest::TFixedCore;
using consoletest::TTestCore;

// Shares one QApplication among the tests of the suite, since Qt allows only one at a time. Each
// test builds its own window and its own core or canned peer, then compares the window's tree and
// actions with what that core holds.
class MainWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The last argument 0 keeps a platform that is already set, so the tests can also be run on a
    // visible display.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QStandardPaths::setTestModeEnabled(true);  // preferences go to a test folder
    // QApplication keeps references to argc and argv for its whole life, so they are static and
    // not locals of this function.
    static int argc = 1;
    static char name[] = "console_ui_test";
    static char* argv[] = {name, nullptr};
    App = std::make_unique<QApplication>(argc, argv);
  }
  // Destroyed here and not with the other statics at exit, while Qt's own globals still exist.
  static void TearDownTestSuite() { App.reset(); }

  // Without confirmation the removing actions run straight through; a question box would block
  // trigger() with nobody to answer it.
  TfmGUIMain::TOptions Options() const { return {.UseKeyring = false, .AutoStart = false, .Confirm = false}; }
  // Adds the rule through the connection and not through the window, so the tree does not show it
  // until the window refreshes or connects again.
  void AddRule(TCtrl& Ctrl, const std::string& Name, const std::string& Rate) {
    TGUIRuleItem r;
    r.Name = Name;
    r.Enabled = true;
    r.RateValue.SetAsString(Rate);
    Ctrl.Execute(TXMLCommand::XmlAddRule, {"item"}, {std::cref<TRemotable>(r)});
  }
  static QStringList TopNames(const QTreeWidget& Tree) {
    QStringList out;
    for (int i = 0; i < Tree.topLevelItemCount(); ++i) out << Tree.topLevelItem(i)->text(0);
    return out;
  }
  // Makes exactly one row both current and selected, as a click would. Row must exist:
  // topLevelItem gives null for others, and it is dereferenced here.
  static void Select(QTreeWidget& Tree, int Row) {
    Tree.clearSelection();
    Tree.setCurrentItem(Tree.topLevelItem(Row));
    Tree.topLevelItem(Row)->setSelected(true);
  }

  static inline std::unique_ptr<QApplication> App;
};

// With no connection, only what needs no core is enabled. The captions and shortcuts are checked
// here too, as they can be read without any rules.
TEST_F(MainWindowTest, DisconnectedOnlyConnectExitAboutAndHelp) {
  TfmGUIMain form(Options());
  EXPECT_EQ(form.windowTitle(), "Quelstream");
  EXPECT_EQ(form.StatusText(), "Disconnected");
  for (const char* n : {"acConnect", "acExit", "acAbout", "acHelpTopics"})
    EXPECT_TRUE(form.Action(n)->isEnabled()) << n;
  for (const char* n : {"acRefresh", "acAppendRule", "acImportRules", "acExportRules", "acSettings", "acGroups",
                        "acFind", "acRemoveAllRules", "acAutoRefresh10Sec"})
    EXPECT_FALSE(form.Action(n)->isEnabled()) << n;
  struct {
    const char* Name;
    const char* Caption;
    const char* Shortcut;
  } const actions[] = {
      {"acConnect", "Connect...", "F2"},           {"acRefresh", "Refresh", "Ctrl+R"},
      {"acImportRules", "Import Ruleset...", "Ctrl+O"}, {"acExportRules", "Export Ruleset...", "Ctrl+S"},
      {"acAppendRule", "Add New Rule...", "Ctrl+N"}, {"acInsertRule", "New Rule Here...", "Ctrl+I"},
      {"acPasteAppendRule", "Paste...", "Ctrl+Shift+V"}, {"acPasteInsertRule", "Paste Here", "Ctrl+V"},
      {"acEditRule", "Edit Rule...", "Ctrl+E"},     {"acRemoveRule", "Remove Rule", "Ctrl+Del"},
      {"acRuleUsage", "Rule Usage", "Ctrl+G"},      {"acEnableDisableRule", "Disable Rule", "Ctrl+Space"},
      {"acCopyRule", "Copy", "Ctrl+C"},             {"acMoveRuleUp", "Move Up", "Ctrl+U"},
      {"acMoveRuleDown", "Move Down", "Ctrl+D"},    {"acFind", "Find...", "Ctrl+F"},
      {"acFindNext", "Find Next", "F3"},            {"acHelpTopics", "Help Topics", "F1"},
  };
  for (const auto& a : actions) {
    // Stops at a missing action, since the next two lines dereference it.
    ASSERT_NE(form.Action(a.Name), nullptr) << a.Name;
    EXPECT_EQ(form.Action(a.Name)->text(), a.Caption) << a.Name;
    EXPECT_EQ(form.Action(a.Name)->shortcut().toString(), a.Shortcut) << a.Name;
  }
  EXPECT_EQ(form.Tree()->columnCount(), 17);
  EXPECT_EQ(form.Tree()->headerItem()->text(10), "Throughput");
}

// One session carried through a row of edits, so each step starts from the order the previous one
// left. After each change both sides are checked: the tree for what the user sees, core.Rules()
// for what was really stored.
TEST_F(MainWindowTest, RuleTreeAndActionsChangeTheCore) {
  TTestCore core;
  const QString host = QString("127.0.0.1:%1").arg(core.Port());
  TfmGUIMain form(Options());
  form.show();
  ASSERT_TRUE(form.ConnectTo(host, ""));
  AddRule(form.Ctrl(), "Web", "65536:32768");
  AddRule(form.Ctrl(), "Mail", "Blocked");
  AddRule(form.Ctrl(), "Backup", "Unlimited");
  // The three rules were added behind the tree's back, so it has to be read again before rows can
  // be compared.
  form.RefreshRuleView();
  QTreeWidget& tree = *form.Tree();
  ASSERT_EQ(TopNames(tree), (QStringList{"Web", "Mail", "Backup"}));
  EXPECT_EQ(form.StatusText(), "Connected to " + host);
  EXPECT_EQ(tree.topLevelItem(0)->text(1), "Both");
  EXPECT_EQ(tree.topLevelItem(1)->text(2), "Blocked");
  EXPECT_EQ(tree.topLevelItem(0)->text(3), "Any");
  EXPECT_EQ(tree.topLevelItem(0)->text(4), "Any");
  EXPECT_EQ(tree.topLevelItem(0)->text(6), "All interfaces");
  EXPECT_TRUE(form.Action("acExportRules")->isEnabled());

  // Selection decides the rule actions.
  Select(tree, 0);
  // The first row has nothing above it and the last nothing below it, so the move actions depend
  // on position as well as on there being a selection.
  EXPECT_FALSE(form.Action("acMoveRuleUp")->isEnabled());
  EXPECT_TRUE(form.Action("acMoveRuleDown")->isEnabled());
  Select(tree, 2);
  EXPECT_TRUE(form.Action("acMoveRuleUp")->isEnabled());
  EXPECT_FALSE(form.Action("acMoveRuleDown")->isEnabled());

  // Move Backup up; it stays selected after the refresh.
  form.Action("acMoveRuleUp")->trigger();
  // Backup goes from row 2 to row 1 and pushes Mail down.
  EXPECT_EQ(TopNames(tree), (QStringList{"Web", "Backup", "Mail"}));
  EXPECT_EQ(core.Rules()[1].Name, "Backup");
  // The refresh after the move reads the rules again, so the selection has to follow the rule and
  // not the row number. The next action relies on it: it disables whatever is selected.
  ASSERT_EQ(tree.selectedItems().size(), 1);
  EXPECT_EQ(tree.selectedItems()[0]->text(0), "Backup");

  // Disable it; the caption turns to "Enable Rule".
  form.Action("acEnableDisableRule")->trigger();
  EXPECT_FALSE(core.Rules()[1].Enabled);
  // The same action toggles both ways, and its caption names what the next trigger would do to the
  // selected rule.
  EXPECT_EQ(form.Action("acEnableDisableRule")->text(), "Enable Rule");

  // Copy and paste it before Web.
  form.Action("acCopyRule")->trigger();
  Select(tree, 0);
  form.Action("acPasteInsertRule")->trigger();
  // The copy lands at row 0, before the selected Web, and the original moves from row 1 to row 2.
  EXPECT_EQ(TopNames(tree), (QStringList{"Backup", "Web", "Backup", "Mail"}));
  EXPECT_EQ(core.Rules().size(), 4u);

  // Remove the selected one (confirmed).
  Select(tree, 0);
  form.Action("acRemoveRule")->trigger();
  // Row 0 was the pasted copy, so the original Backup remains, now behind Web.
  EXPECT_EQ(TopNames(tree), (QStringList{"Web", "Backup", "Mail"}));
  EXPECT_EQ(core.Rules().size(), 3u);

  const char* shot = std::getenv("QS_SCREENSHOT");
  if (shot) {
    // Lets pending layout and paint events run first, so the picture shows the tree as it is now.
    QApplication::processEvents();
    form.grab().save(shot);
  }

  form.Action("acRemoveAllRules")->trigger();
  EXPECT_TRUE(core.Rules().empty());
  EXPECT_EQ(tree.topLevelItemCount(), 0);
  // Export needs at least one rule, not just a connection.
  EXPECT_FALSE(form.Action("acExportRules")->isEnabled());
}

TEST_F(MainWindowTest, LimitedSessionDisablesWhatTheAccountMayNotUse) {
  TTestCore core;
  // The last argument is a bit mask with one bit for each permission. Only the bit for moving
  // rules is set, so the limited account may do that and none of the other restricted things.
  core.SetPasswords("full", "lim", 1u << static_cast<unsigned>(TLimitedEnabled::leRuleMove));
  TfmGUIMain form(Options());
  const QString host = QString("127.0.0.1:%1").arg(core.Port());
  ASSERT_TRUE(form.ConnectTo(host, "full"));
  // The rules are added in the full session, because the limited one may not add any. Connecting
  // again with the other password then replaces the session in the same window.
  AddRule(form.Ctrl(), "A", "512");
  AddRule(form.Ctrl(), "B", "512");
  ASSERT_TRUE(form.ConnectTo(host, "lim"));
  EXPECT_EQ(form.StatusText(), "Limited access to " + host);
  // Row 1 has a row above it, so Move Up can be refused only for lack of permission, not because
  // of its position.
  Select(*form.Tree(), 1);
  EXPECT_TRUE(form.Action("acMoveRuleUp")->isEnabled());
  for (const char* n : {"acAppendRule", "acEditRule", "acRemoveRule", "acResetRule", "acSettings", "acImportRules",
                        "acLogView", "acQuotas", "acUsageReport", "acEnableAllRules"})
    EXPECT_FALSE(form.Action(n)->isEnabled()) << n;
  // Reading stays open to a limited account: refresh and export change nothing in the core.
  EXPECT_TRUE(form.Action("acRefresh")->isEnabled());
  EXPECT_TRUE(form.Action("acExportRules")->isEnabled());
}

// Uses canned answers because the tracked streams under a rule would need traffic in a real core.
// The same answer is served to both reads, so whatever differs after the refresh comes from the
// window.
TEST_F(MainWindowTest, ExpandedStreamsAndSelectionSurviveARefresh) {
  TFixedCore peer;
  TGUISettings settings;
  settings.SetVersionString(GetVersionText());
  peer.SetAnswer(TXMLCommand::XmlGetSettings, consoletest::ItemXML("item", settings));
  // These lists are answered as empty, so that connecting meets no refused command; only the rules
  // matter here.
  for (TXMLCommand c : {TXMLCommand::XmlGetGroups, TXMLCommand::XmlGetQuotas, TXMLCommand::XmlGetAdapters,
                        TXMLCommand::XmlGetBridges, TXMLCommand::XmlGetMappings, TXMLCommand::XmlGetNotifications,
                        TXMLCommand::XmlGetSchedules, TXMLCommand::XmlGetWebFiles})
    peer.SetAnswer(c, "<items/>");
  std::string doc;
  {
    // Builds the rule list in the core's form: an items element with one item for each rule, whose
    // streams are nested in it.
    TXMLWriter w(doc);
    w.OpenElement("items");
    for (uint32_t id : {1u, 2u}) {
      // Closes the item opened below it at the end of each pass; without it the second rule would
      // end up inside the first.
      TXMLNodeScope item(w);
      w.OpenElement("item");
      TGUIRuleItem rule;
      rule.ID = id;
      rule.Name = "rule " + std::to_string(id);
      rule.Tracking = TRuleTracking::rtSrcIPAddr;
      rule.SaveToXML(w);
      TCommonRuleStreamItem a(TIPAddr(std::string("10.0.0.1"))), b(TIPAddr(std::string("10.0.0.2")));
      // Stream IDs are unique over both rules: 11 and 12 under rule 1, 21 and 22 under rule 2.
      // That lets a stream be found again after a refresh without mixing it up with one of the
      // other rule's, which has the same address.
      a.ID = id * 10 + 1;
      b.ID = id * 10 + 2;
      a.RecvBytes = 2048;
      const TCommonRuleStreamItem* streams[] = {&a, &b};
      SaveListToXML(w, "streams", 2, [&](size_t i) -> const TRemotable& { return *streams[i]; });
    }
    // The document is complete only after Finish, so it is handed to the peer after this block.
    w.Finish();
  }
  peer.SetAnswer(TXMLCommand::XmlGetRules, consoletest::RootContent(doc));

  TfmGUIMain form(Options());
  ASSERT_TRUE(form.ConnectTo(QString("127.0.0.1:%1").arg(peer.Port), "x"));
  QTreeWidget& tree = *form.Tree();
  ASSERT_EQ(tree.topLevelItemCount(), 2);
  ASSERT_EQ(tree.topLevelItem(1)->childCount(), 2);
  EXPECT_EQ(tree.topLevelItem(1)->child(0)->text(0), "10.0.0.1");
  tree.topLevelItem(1)->setExpanded(true);
  tree.clearSelection();
  // Picks the second stream of the second rule, so that a refresh which merely fell back to the
  // first row or first child would be noticed.
  tree.topLevelItem(1)->child(1)->setSelected(true);
  EXPECT_TRUE(form.Action("acResetStream")->isEnabled());

  form.RefreshRuleView();
  EXPECT_FALSE(tree.topLevelItem(0)->isExpanded());
  EXPECT_TRUE(tree.topLevelItem(1)->isExpanded());
  ASSERT_EQ(tree.selectedItems().size(), 1);
  // Compares the item itself and not its text, since a stream of the same address exists under
  // rule 1 too.
  EXPECT_EQ(tree.selectedItems()[0], tree.topLevelItem(1)->child(1));
}

// Calls TimerTick by hand, so twenty ticks pass at once and the test doesn't wait for a real
// timer.
TEST_F(MainWindowTest, AutoRefreshRunsOnlyAtItsIntervalWhileTheWindowIsActive) {
  TTestCore core;
  TfmGUIMain form(Options());
  ASSERT_TRUE(form.ConnectTo(QString("127.0.0.1:%1").arg(core.Port()), ""));
  form.Action("acAutoRefresh10Sec")->setChecked(true);
  EXPECT_EQ(form.AutoRefreshInterval(), 10);
  // Not the active window: no refresh at any tick.
  const int before = form.RefreshCount();
  for (int i = 0; i < 20; ++i) form.TimerTick();
  EXPECT_EQ(form.RefreshCount(), before);
  form.show();
  form.activateWindow();
  QApplication::setActiveWindow(&form);
  // Some platforms never make a window active. The second half would then prove nothing, so it is
  // skipped and not failed.
  if (QApplication::activeWindow() != &form) GTEST_SKIP() << "the platform cannot activate windows";
  for (int i = 0; i < 20; ++i) form.TimerTick();
  // One tick stands for a second: 20 ticks at an interval of 10 give 2 refreshes.
  EXPECT_EQ(form.RefreshCount(), before + 2);
}

}  // namespace
}  // namespace qs

/*
 * Runs the console's main window: a tree of rules with their streams as child rows, plus the
 * menus, toolbar and dialogs that act on it. FCtrl holds the data, FillTree draws it, and the rows
 * carry IDs from which RuleOf and the selection methods find the objects again. A change to the
 * rules is sent with FCtrl.Execute inside Guard and followed by RefreshRuleView, which reads the
 * rules again and rebuilds the tree with its selection and expansion kept. Guard shows errors,
 * then updates the status bar and the enabled actions. A one-second timer drives the automatic
 * refresh.
 */
#include "console/ui/GUI.Main.h"

#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QMenuBar>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <algorithm>
#include <set>

#include "common/Common.Exceptions.h"
#include "common/Common.Types.h"
#include "console/ui/GUI.Connect.h"
#include "console/ui/GUI.Messages.h"
#include "console/ui/GUI.Bridges.h"
#include "console/ui/GUI.Busy.h"
#include "console/ui/GUI.Groups.h"
#include "console/ui/GUI.Help.h"
#include "console/ui/GUI.Live.h"
#include "console/ui/GUI.Log.h"
#include "console/ui/GUI.Mappings.h"
#include "console/ui/GUI.Notifications.h"
#include "console/ui/GUI.Quotas.h"
#include "console/ui/GUI.Rule.Batch.h"
#include "console/ui/GUI.Schedules.h"
#include "console/ui/GUI.Settings.h"
#include "console/ui/GUI.WebFiles.h"
#include "console/ui/GUI.Rule.Add.h"
#include "console/ui/GUI.Usage.Report.h"
#include "console/ui/GUI.Wait.h"

namespace qs {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Data roles kept in column 0 of a row. The kind tells whether kIDRole holds a rule's ID or a
// stream's; kRuleIDRole holds the rule's ID in both cases, so a stream row leads back to its
// owner.
constexpr int kKindRole = Qt::UserRole;
constexpr int kIDRole = Qt::UserRole + 1;
constexpr int kRuleIDRole = Qt::UserRole + 2;

// The order must match ColumnCaptions, because the enum values index the tree's columns. Saved
// column widths and positions are stored by the same index, so inserting a column in the middle
// shifts the meaning of preferences already written.
enum TColumn {
  colName, colDirection, colRate, colProtocol, colSource, colDestination, colInterface, colReceived,
  colSent, colTotal, colThroughput, colQuotaUsage, colExtra, colDPI, colPenalties, colLastActive, colUserInfo,
};

// Indexed by the numeric value of the rule's direction; FillRuleRow takes it modulo 3 to stay
// inside the array.
const char* const kDirectionTexts[] = {"Both", "In", "Out"};
// Indexed by the numeric value of the rule's protocol, so the order must follow that enum. There
// are 17 texts, and FillRuleRow caps the index at 16, the last of them; a new protocol needs a
// text here and a higher cap there.
const char* const kProtocolTexts[] = {
    "Any",       "IPv4 based", "IPv4 TCP",     "IPv4 UDP",    "IPv4 TCP/UDP", "IPv4 AH/ESP",
    "IPv4 ICMP", "IPv4 GRE",   "IPv6 based",   "IPv6 TCP",    "IPv6 UDP",     "IPv6 TCP/UDP",
    "IPv6 AH/ESP", "IPv6 ICMP", "IPv6 GRE",    "PPPoE",       "ARP"};

// The port is added when it is a specific one or when it is inverted, since an inverted port
// restricts the match whatever its type. In other cases the address stands alone.
QString AddrText(const TRuleAddr& Addr, const TRulePort& Port) {
  QString text = Q(Addr.ToString());
  if (Port.GetPortType() == TRulePortType::ptSpecific || Port.Inverted) text += " : " + Q(Port.ToString());
  return text;
}

// Enabled penalties are joined by commas, and with none enabled the text is empty. A time penalty
// with Reduction 50 and Threshold 60 reads "50% for 60 secs"; the doubled percent sign in the
// format gives the single one.
QString PenaltyText(const TCommonRuleItem& Rule) {
  QStringList parts;
  if (Rule.TimePenalty.Enabled)
    parts << Q(Format("%d%% for %d secs", int(Rule.TimePenalty.Reduction), int(Rule.TimePenalty.Threshold)));
  if (Rule.SizePenalty.Enabled)
    parts << Q(Format("%d%% for %d MB", int(Rule.SizePenalty.Reduction), int(Rule.SizePenalty.Threshold)));
  if (Rule.ConnPenalty.Enabled)
    parts << Q(Format("%d%% for %d connections", int(Rule.ConnPenalty.Reduction), int(Rule.ConnPenalty.Threshold)));
  return parts.join(", ");
}

// A match whose ToString is empty adds nothing, so a rule without extra conditions leaves the cell
// blank and no stray comma appears.
QString ExtraText(const TCommonRuleItem& Rule) {
  QStringList parts;
  if (const std::string t = Rule.HWAddrMatch.ToString(); !t.empty()) parts << Q(t);
  if (const std::string t = Rule.IPHeadMatch.ToString(); !t.empty()) parts << Q(t);
  return parts.join(", ");
}

QString DPIText(const TCommonRuleItem& Rule) {
  QStringList parts;
  if (Rule.DPIMask) parts << Q(DPIGroupNames(Rule.DPIMask));
  if (Rule.WideThrottle.IsEnabled()) parts << Q(Rule.WideThrottle.ToString());
  return parts.join(", ");
}

}  // namespace

// The list is built on the first call and shared afterwards. Its size sets the number of tree
// columns and of entries in the Columns menu, so a caption and a TColumn value have to be added
// together.
const QStringList& TfmGUIMain::ColumnCaptions() {
  static const QStringList captions = {
      "Rule Name", "Direction",  "Rate Limit",  "Protocol",         "Source",       "Destination",
      "Interface", "Received",   "Sent",        "Total",            "Throughput",   "Quota Usage",
      "Extra Conditions", "DPI Matching", "Penalties", "Last Active", "User Info"};
  return captions;
}

// The order of steps matters: the tree and the status labels come first, then the actions, then
// the menus that look the actions up by name. ReadPreferences, UpdateStatus and UpdateActions use
// all of these, so they follow, and the timer starts last.
TfmGUIMain::TfmGUIMain(TOptions Options) : FOptions(Options) {
  setObjectName("fmGUIMain");
  setWindowTitle(QString::fromUtf8(kProductName));
  QFont font("Tahoma");
  font.setPointSize(9);
  setFont(font);
  resize(889, 582);

  stRules = new QTreeWidget(this);
  stRules->setObjectName("stRules");
  stRules->setColumnCount(ColumnCaptions().size());
  stRules->setHeaderLabels(ColumnCaptions());
  stRules->setSelectionMode(QAbstractItemView::ExtendedSelection);
  stRules->setContextMenuPolicy(Qt::CustomContextMenu);
  stRules->setRootIsDecorated(true);
  stRules->setUniformRowHeights(true);
  // Widths for the first 11 columns, up to Throughput; the remaining ones keep Qt's default.
  // ReadPreferences may replace them later.
  const int widths[] = {150, 60, 100, 80, 120, 120, 80, 80, 80, 80, 100};
  for (int i = 0; i < int(std::size(widths)); ++i) stRules->setColumnWidth(i, widths[i]);
  setCentralWidget(stRules);

  sbConnection = new QLabel(this);
  sbConnection->setMinimumWidth(150);
  sbRules = new QLabel(this);
  sbRules->setMinimumWidth(150);
  sbInfo = new QLabel(this);
  sbInfo->setMinimumWidth(50);
  statusBar()->setObjectName("sbrStatus");
  statusBar()->addWidget(sbConnection);
  statusBar()->addWidget(sbRules);
  statusBar()->addWidget(sbInfo, 1);

  CreateActions();
  CreateMenus();

  // Qt keeps override cursors on a stack, so the calls with true and false must come in pairs; an
  // extra true would leave the wait cursor on for the whole application.
  FCtrl.Client.OnBusy = [](bool Busy) {
    if (Busy) QApplication::setOverrideCursor(Qt::WaitCursor);
    else QApplication::restoreOverrideCursor();
  };

  connect(stRules, &QTreeWidget::itemSelectionChanged, this, &TfmGUIMain::UpdateActions);
  // Stream rows are ignored. Preference value 1 opens the usage report, and other values open the
  // editor if editing is currently allowed.
  connect(stRules, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* Row) {
    if (!Row || Row->data(0, kKindRole).toInt() != nkRule) return;
    if (FPrefs.RuleDoubleClickAction == 1) acRuleUsageExecute();
    else if (Action("acEditRule")->isEnabled()) acEditRuleExecute();
  });
  // The position is relative to the viewport, which is why itemAt and columnAt take it as it is
  // and the menu needs mapToGlobal. The column is remembered for acCopyCellExecute, since the
  // action itself does not know which cell was clicked.
  connect(stRules, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint& At) {
    QTreeWidgetItem* row = stRules->itemAt(At);
    if (!row) return;
    FCellColumn = stRules->columnAt(At.x());
    QMenu* menu = row->data(0, kKindRole).toInt() == nkStream ? pmStream : pmRule;
    menu->popup(stRules->viewport()->mapToGlobal(At));
  });

  ReadPreferences();
  UpdateStatus();
  UpdateActions();

  trMain = new QTimer(this);
  trMain->setInterval(1000);
  connect(trMain, &QTimer::timeout, this, &TfmGUIMain::TimerTick);
  trMain->start();

  // Queued, so Startup runs from the event loop after the constructor has returned. It may open
  // the modal connect dialog, which would otherwise hold up construction before the caller can
  // show the window.
  if (FOptions.AutoStart) QMetaObject::invokeMethod(this, &TfmGUIMain::Startup, Qt::QueuedConnection);
}

// Member objects are destroyed after this body and before the QWidget base, which would normally
// delete the children. Deleting them here keeps FCtrl alive while their destructors run.
TfmGUIMain::~TfmGUIMain() {
  // The windows opened from here use FCtrl, which goes before the base class deletes them.
  qDeleteAll(findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
}

// Creates an action, registers it under Name and ties it to a method. Name is the key for Action,
// so it must be unique: a second action with the same name would replace the first in the map. A
// null Slot makes an action whose checked state is read instead.
QAction* TfmGUIMain::AddAction(const QString& Name, const QString& Caption, const QKeySequence& Shortcut,
                               void (TfmGUIMain::*Slot)()) {
  auto* action = new QAction(Caption, this);
  action->setObjectName(Name);
  if (!Shortcut.isEmpty()) action->setShortcut(Shortcut);
  action->setShortcutContext(Qt::WindowShortcut);
  if (Slot) connect(action, &QAction::triggered, this, [this, Slot] { (this->*Slot)(); });
  // Adding the action to the window itself makes its shortcut work even where it sits only in a
  // context menu, as acInsertRule does with Ctrl+I.
  addAction(action);
  FActions[Name] = action;
  return action;
}

// Returns null for an unknown name. Callers here use the result unchecked, so a name passed in
// must be one that CreateActions registers.
QAction* TfmGUIMain::Action(const QString& Name) const {
  const auto it = FActions.find(Name);
  return it == FActions.end() ? nullptr : it->second;
}

// Must run before anything that looks an action up: CreateMenus, UpdateActions,
// AutoRefreshInterval and ReadPreferences. A new action also needs a place in a menu and, if it
// depends on the connection, the rights or the selection, a line in UpdateActions.
void TfmGUIMain::CreateActions() {
  using M = TfmGUIMain;
  AddAction("acConnect", "Connect...", QKeySequence(Qt::Key_F2), &M::acConnectExecute);
  AddAction("acRefresh", "Refresh", QKeySequence("Ctrl+R"), &M::acRefreshExecute);
  // The exclusive group keeps one interval checked at a time, so checking one from the preferences
  // or the log window unchecks the previous one. The four actions have no slot; the timer reads
  // their state through AutoRefreshInterval.
  agAutoRefresh = new QActionGroup(this);
  agAutoRefresh->setExclusive(true);
  const std::pair<const char*, const char*> intervals[] = {{"acAutoRefreshOff", "Off"},
                                                           {"acAutoRefresh10Sec", "10 secs"},
                                                           {"acAutoRefresh30Sec", "30 secs"},
                                                           {"acAutoRefresh60Sec", "60 secs"}};
  for (const auto& [name, caption] : intervals) {
    QAction* a = AddAction(name, caption, {}, nullptr);
    a->setCheckable(true);
    agAutoRefresh->addAction(a);
  }
  Action("acAutoRefreshOff")->setChecked(true);
  AddAction("acImportRules", "Import Ruleset...", QKeySequence("Ctrl+O"), &M::acImportRulesExecute);
  AddAction("acExportRules", "Export Ruleset...", QKeySequence("Ctrl+S"), &M::acExportRulesExecute);
  AddAction("acAppendRule", "Add New Rule...", QKeySequence("Ctrl+N"), &M::acAppendRuleExecute);
  AddAction("acInsertRule", "New Rule Here...", QKeySequence("Ctrl+I"), &M::acInsertRuleExecute);
  AddAction("acPasteAppendRule", "Paste...", QKeySequence("Ctrl+Shift+V"), &M::acPasteAppendRuleExecute);
  AddAction("acPasteInsertRule", "Paste Here", QKeySequence("Ctrl+V"), &M::acPasteInsertRuleExecute);
  AddAction("acEditRule", "Edit Rule...", QKeySequence("Ctrl+E"), &M::acEditRuleExecute);
  AddAction("acRemoveRule", "Remove Rule", QKeySequence("Ctrl+Del"), &M::acRemoveRuleExecute);
  AddAction("acRuleUsage", "Rule Usage", QKeySequence("Ctrl+G"), &M::acRuleUsageExecute);
  AddAction("acEnableDisableRule", "Disable Rule", QKeySequence("Ctrl+Space"), &M::acEnableDisableRuleExecute);
  AddAction("acCopyRule", "Copy", QKeySequence("Ctrl+C"), &M::acCopyRuleExecute);
  AddAction("acMoveRuleUp", "Move Up", QKeySequence("Ctrl+U"), &M::acMoveRuleUpExecute);
  AddAction("acMoveRuleDown", "Move Down", QKeySequence("Ctrl+D"), &M::acMoveRuleDownExecute);
  AddAction("acFind", "Find...", QKeySequence("Ctrl+F"), &M::acFindExecute);
  AddAction("acFindNext", "Find Next", QKeySequence(Qt::Key_F3), &M::acFindNextExecute);
  AddAction("acAddBatch", "Add Batch...", {}, &M::acAddBatchExecute);
  AddAction("acRemoveAllRules", "Remove All", {}, &M::acRemoveAllRulesExecute);
  AddAction("acEnableAllRules", "Enable All Rules", {}, &M::acEnableAllRulesExecute);
  AddAction("acDisableAllRules", "Disable All Rules", {}, &M::acDisableAllRulesExecute);
  AddAction("acResetAllRules", "Reset All Rules", {}, &M::acResetAllRulesExecute);
  AddAction("acResetRule", "Reset Rule", {}, &M::acResetRuleExecute);
  AddAction("acResetStream", "Reset Usage", {}, &M::acResetStreamExecute);
  AddAction("acSettings", "Settings", {}, &M::acSettingsExecute);
  AddAction("acLogView", "View Event Log", {}, &M::acLogViewExecute);
  AddAction("acGroups", "Groups...", {}, &M::acGroupsExecute);
  AddAction("acQuotas", "Quotas...", {}, &M::acQuotasExecute);
  AddAction("acBridging", "Bridging...", {}, &M::acBridgingExecute);
  AddAction("acSchedules", "Schedules...", {}, &M::acSchedulesExecute);
  AddAction("acMappings", "Mappings...", {}, &M::acMappingsExecute);
  AddAction("acNotifications", "Notifications...", {}, &M::acNotificationsExecute);
  AddAction("acUsageReport", "Usage Report", {}, &M::acUsageReportExecute);
  AddAction("acLiveUsageMonitor", "Live Usage Monitor", {}, &M::acLiveUsageMonitorExecute);
  AddAction("acWebFiles", "Web Files...", {}, &M::acWebFilesExecute);
  AddAction("acAbout", "About", {}, &M::acAboutExecute);
  AddAction("acHelpTopics", "Help Topics", QKeySequence(Qt::Key_F1), &M::acHelpTopicsExecute);
  AddAction("acExit", "Exit", {}, &M::acExitExecute);
  AddAction("acCopyCell", "Copy...", {}, &M::acCopyCellExecute);
}

// Menus, context menus and the toolbar share the same QAction objects, so one call in
// UpdateActions enables or renames a command in all the places it appears.
void TfmGUIMain::CreateMenus() {
  // A name starting with "-" stands for a separator; anything else is looked up as an action.
  auto add = [this](QMenu* Menu, std::initializer_list<const char*> Names) {
    for (const char* n : Names) {
      if (*n == '-') Menu->addSeparator();
      else Menu->addAction(Action(n));
    }
  };
  QMenu* file = menuBar()->addMenu("File");
  add(file, {"acConnect", "-", "acLogView", "acSettings", "-", "acImportRules", "acExportRules", "-", "acExit"});
  QMenu* edit = menuBar()->addMenu("Edit");
  add(edit, {"acFind", "acFindNext", "-", "acPasteAppendRule"});
  QMenu* view = menuBar()->addMenu("View");
  mnColumns = view->addMenu("Columns");
  for (int i = 0; i < ColumnCaptions().size(); ++i) {
    QAction* a = mnColumns->addAction(ColumnCaptions()[i]);
    a->setCheckable(true);
    a->setChecked(true);
    // The name column cannot be hidden: it carries the expand arrows and is the one that tells the
    // rows apart.
    a->setEnabled(i != colName);
    connect(a, &QAction::toggled, this, [this, i](bool On) { stRules->setColumnHidden(i, !On); });
  }
  add(view, {"acRefresh"});
  QMenu* autoRefresh = view->addMenu("Auto Refresh");
  add(autoRefresh, {"acAutoRefreshOff", "acAutoRefresh10Sec", "acAutoRefresh30Sec", "acAutoRefresh60Sec"});
  QMenu* rules = menuBar()->addMenu("Rules");
  add(rules, {"acAppendRule", "acRuleUsage", "acEditRule", "acRemoveRule", "acEnableDisableRule", "acResetRule", "-",
              "acAddBatch", "acRemoveAllRules", "acDisableAllRules", "acEnableAllRules", "acResetAllRules", "-",
              "acMoveRuleUp", "acMoveRuleDown"});
  QMenu* tools = menuBar()->addMenu("Tools");
  add(tools, {"acGroups", "acQuotas", "acSchedules", "acBridging", "acMappings", "acNotifications", "acWebFiles", "-",
              "acUsageReport", "acLiveUsageMonitor"});
  QMenu* help = menuBar()->addMenu("Help");
  add(help, {"acAbout", "acHelpTopics"});

  pmRule = new QMenu(this);
  add(pmRule, {"acAppendRule", "acInsertRule", "acEditRule", "acRemoveRule", "acEnableDisableRule", "acRuleUsage",
               "acResetRule", "-", "acCopyRule", "acPasteInsertRule", "acPasteAppendRule", "-", "acMoveRuleUp",
               "acMoveRuleDown", "-", "acCopyCell"});
  // Stream rows get their own short menu, because the rule commands work on selected rule rows and
  // would find nothing to act on.
  pmStream = new QMenu(this);
  add(pmStream, {"acResetStream", "acCopyCell"});

  QToolBar* bar = addToolBar("Main");
  bar->setObjectName("tbMain");
  bar->setMovable(false);
  bar->addAction(Action("acConnect"));
  auto* refresh = new QToolButton(bar);
  refresh->setDefaultAction(Action("acRefresh"));
  auto* dropDown = new QMenu(refresh);
  add(dropDown, {"acAutoRefreshOff", "acAutoRefresh10Sec", "acAutoRefresh30Sec", "acAutoRefresh60Sec"});
  refresh->setMenu(dropDown);
  // The button itself refreshes at once, while its arrow opens the interval menu.
  refresh->setPopupMode(QToolButton::MenuButtonPopup);
  bar->addWidget(refresh);
  bar->addSeparator();
  for (const char* n : {"acAppendRule", "acEditRule", "acRemoveRule", "acEnableDisableRule"}) bar->addAction(Action(n));
  bar->addSeparator();
  for (const char* n : {"acMoveRuleUp", "acMoveRuleDown", "acFind"}) bar->addAction(Action(n));
  bar->addSeparator();
  for (const char* n : {"acGroups", "acQuotas", "acUsageReport"}) bar->addAction(Action(n));
}

// ---- state ------------------------------------------------------------------------------------

QString TfmGUIMain::StatusText() const {
  if (!FCtrl.Connected()) return "Disconnected";
  return (FCtrl.IsLimitedSession() ? "Limited access to " : "Connected to ") + Q(FCtrl.Client.Host);
}

void TfmGUIMain::UpdateStatus() {
  const QString status = StatusText();
  sbConnection->setText(status);
  // The label grows with the text so that a long host name is not cut off, and does not go below
  // 150 pixels. A text 200 pixels wide gives a minimum of 212.
  sbConnection->setMinimumWidth(std::max(150, sbConnection->fontMetrics().horizontalAdvance(status) + 12));
  sbRules->setText(FCtrl.Connected() ? Q(CountText("rule", FCtrl.Rules.Count())) : QString());
}

// The checked menu action is the current setting, in seconds, with 0 for off.
// FPrefs.AutoRefreshInterval is brought in line with it when the preferences are written.
int TfmGUIMain::AutoRefreshInterval() const {
  if (Action("acAutoRefresh10Sec")->isChecked()) return 10;
  if (Action("acAutoRefresh30Sec")->isChecked()) return 30;
  if (Action("acAutoRefresh60Sec")->isChecked()) return 60;
  return 0;
}

// Works out afresh which commands are possible from the connection, the rights of a limited
// session, the rules and the selection. It has to run after a change to any of these; Guard, the
// selection signal, RefreshRuleView and acCopyRuleExecute see to that. A disabled action ignores
// its shortcut too, so this also decides which keys work.
void TfmGUIMain::UpdateActions() {
  const bool connected = FCtrl.Connected();
  const bool rulesPresent = connected && !FCtrl.Rules.Empty();
  const auto selected = SelectedRules();
  const auto streams = SelectedStreams();
  const TGUIRuleItem* one = OneSelectedRule();
  auto allowed = [this](TLimitedEnabled e) { return FCtrl.IsAllowed(e); };
  // Import and the settings need a full session; a limited one does not get them, whatever
  // individual rights it has.
  const bool full = connected && !FCtrl.IsLimitedSession();
  auto set = [this](const char* Name, bool On) { Action(Name)->setEnabled(On); };

  set("acRefresh", connected);
  for (const char* n : {"acAutoRefreshOff", "acAutoRefresh10Sec", "acAutoRefresh30Sec", "acAutoRefresh60Sec"})
    set(n, connected);
  set("acImportRules", full);
  set("acExportRules", rulesPresent);
  set("acAppendRule", connected && allowed(TLimitedEnabled::leRuleAdd));
  set("acInsertRule", connected && one && allowed(TLimitedEnabled::leRuleAdd));
  set("acAddBatch", connected && allowed(TLimitedEnabled::leRuleAdd));
  const bool canPaste = connected && FClipboardRule && allowed(TLimitedEnabled::leRuleAdd);
  set("acPasteAppendRule", canPaste);
  set("acPasteInsertRule", canPaste && one);
  const bool canEdit = connected && allowed(TLimitedEnabled::leRuleEdit);
  set("acEditRule", canEdit && !selected.empty());
  set("acEnableDisableRule", canEdit && !selected.empty());
  // The caption follows the topmost selected rule, the same one acEnableDisableRuleExecute goes
  // by, so the text tells what will happen to the whole selection.
  Action("acEnableDisableRule")->setText(!selected.empty() && !selected.front()->Enabled ? "Enable Rule" : "Disable Rule");
  set("acEnableAllRules", rulesPresent && canEdit);
  set("acDisableAllRules", rulesPresent && canEdit);
  const bool canRemove = connected && allowed(TLimitedEnabled::leRuleRemove);
  set("acRemoveRule", canRemove && !selected.empty());
  set("acRemoveAllRules", rulesPresent && canRemove);
  const bool canReset = connected && allowed(TLimitedEnabled::leRuleReset);
  set("acResetRule", canReset && !selected.empty());
  set("acResetStream", canReset && !streams.empty());
  set("acResetAllRules", rulesPresent && canReset);
  set("acRuleUsage", connected && one && allowed(TLimitedEnabled::leViewReportGlobal));
  set("acCopyRule", connected && one);
  const bool canMove = connected && one && allowed(TLimitedEnabled::leRuleMove);
  // The position decides the move commands: with 5 rules, position 0 cannot go up and position 4
  // cannot go down. With no single rule selected it is -1 and both are off.
  const int pos = one ? FCtrl.Rules.IndexOf(one) : -1;
  set("acMoveRuleUp", canMove && pos > 0);
  set("acMoveRuleDown", canMove && pos >= 0 && pos < FCtrl.Rules.Count() - 1);
  set("acFind", rulesPresent);
  set("acFindNext", rulesPresent);
  set("acSettings", full);
  set("acLogView", connected && allowed(TLimitedEnabled::leViewEventLog));
  for (const char* n : {"acGroups", "acBridging", "acSchedules", "acMappings", "acNotifications", "acWebFiles"})
    set(n, connected);
  set("acQuotas", connected && allowed(TLimitedEnabled::leViewQuotaManager));
  set("acUsageReport", connected && allowed(TLimitedEnabled::leViewReportGlobal));
  set("acLiveUsageMonitor", rulesPresent && allowed(TLimitedEnabled::leViewReportLive));
  set("acCopyCell", stRules->currentItem() != nullptr);
}

// Runs once a second. A refresh is due when FTicks is a multiple of the interval, so 30 seconds
// gives ticks 30, 60, 90. It also needs this window to be the active one, with no message open and
// no background job running. A tick that misses these conditions is not made up for; the next
// multiple gets its turn.
void TfmGUIMain::TimerTick() {
  // A refresh that fails shows a message, and while that is open the timer can fire again. The
  // flag turns such a nested tick away.
  if (FInTick) return;
  FInTick = true;
  UpdateStatus();
  ++FTicks;
  const int interval = AutoRefreshInterval();
  if (interval != 0 && FCtrl.Connected() && QApplication::activeWindow() == this &&
      TGUIMessages::OpenCount() == 0 && TGUIBusy::RunningCount() == 0 && FTicks % interval == 0)
    Guard([this] { RefreshRuleView(); });
  FInTick = false;
}

// Wraps work that may throw: an exception derived from std::exception becomes an error message,
// and the code after Guard goes on. Callers that need to know the outcome set a flag as the last
// step inside, as ConnectTo does with ok. The status and the actions are updated in both cases,
// since a failure may have changed the connection.
void TfmGUIMain::Guard(const std::function<void()>& Action) {
  try {
    Action();
  } catch (const std::exception& e) {
    TGUIMessages::Error(this, QString::fromStdString(e.what()));
  }
  UpdateStatus();
  UpdateActions();
}

// With Confirm off the answer is yes and no question appears, so commands run without stopping for
// the user.
bool TfmGUIMain::Ask(const QString& Text) { return !FOptions.Confirm || TGUIMessages::Question(this, Text); }

// ---- connection --------------------------------------------------------------------------------

void TfmGUIMain::Startup() {
  // Connects without asking when a host and a password are stored and automatic connection is on.
  // If any of the three is missing, the connect dialog opens instead.
  if (!FPrefs.LastUsedHost.isEmpty() && FPrefs.AutoConnect && !FPrefs.LastUsedPass.isEmpty())
    ConnectTo(FPrefs.LastUsedHost, FPrefs.LastUsedPass);
  else
    acConnectExecute();
}

// Connects, draws the rules and returns whether both worked. The old rows are cleared first, so a
// failed attempt does not leave the rules of the previous core on screen.
bool TfmGUIMain::ConnectTo(const QString& Host, const QString& Password) {
  bool ok = false;
  Guard([&] {
    stRules->clear();
    try {
      FCtrl.Connect(Host.toStdString(), Password.toStdString());
    } catch (...) {
      // A failure half way must not leave a partly open connection, or UpdateActions would offer
      // commands for it. The exception is thrown on so that Guard can show it.
      FCtrl.Disconnect();
      throw;
    }
    FillTree();
    ok = true;
  });
  if (ok) {
    // Hosts are remembered after a success only, newest first. Removing the host before putting it
    // in front avoids duplicates, and the list is cut to 10.
    FPrefs.LastUsedHost = Host;
    FPrefs.RecentHosts.removeAll(Host);
    FPrefs.RecentHosts.prepend(Host);
    while (FPrefs.RecentHosts.size() > 10) FPrefs.RecentHosts.removeLast();
    ShowConsistencyWarnings();
  }
  return ok;
}

void TfmGUIMain::acConnectExecute() {
  TfmConnect dialog(this, FPrefs.RecentHosts, FPrefs.LastUsedHost, FPrefs.AutoConnect);
  if (dialog.exec() != QDialog::Accepted) return;
  FPrefs.AutoConnect = dialog.SavePassword();
  // Without the save option the stored password is emptied, so an earlier one does not stay in the
  // preferences. The connection itself uses the dialog's password either way.
  FPrefs.LastUsedPass = dialog.SavePassword() ? dialog.Password() : QString();
  ConnectTo(dialog.Host(), dialog.Password());
}

// ---- the rule tree -----------------------------------------------------------------------------

void TfmGUIMain::FillRuleRow(QTreeWidgetItem& Row, const TGUIRuleItem& Rule) {
  const TCommonSettings& s = FCtrl.Settings;
  uint64_t recv = 0, sent = 0, recvRate = 0, sendRate = 0;
  uint32_t quotaUsage = 0;
  TDateTime lastActive = 0;
  // Streams are combined in different ways: bytes and average rates are added up, while the quota
  // usage and the last activity take the highest value. Two streams at 40% and 75% show 75%, not
  // 115%. A rule without streams keeps the zeros.
  for (const TGUIRuleStreamItem& st : Rule.Streams) {
    recv += st.RecvBytes;
    sent += st.SendBytes;
    recvRate += st.RecvSamples.Average();
    sendRate += st.SendSamples.Average();
    quotaUsage = std::max(quotaUsage, st.QuotaUsage);
    lastActive = std::max(lastActive, st.LastActive);
  }
  Row.setText(colName, Q(Rule.Name));
  Row.setText(colDirection, kDirectionTexts[static_cast<int>(Rule.Direction) % 3]);
  // A quota rule shows the name of its quota, because its limit comes from there and not from
  // RateValue.
  Row.setText(colRate, Rule.RateType == TRuleRateType::rtQuota ? Q(FCtrl.QuotaName(Rule.QuotaID)) : Q(s.RateText(Rule.RateValue)));
  Row.setText(colProtocol, kProtocolTexts[std::min<int>(static_cast<int>(Rule.Protocol), 16)]);
  Row.setText(colSource, AddrText(Rule.SrcAddr, Rule.SrcPort));
  Row.setText(colDestination, AddrText(Rule.DstAddr, Rule.DstPort));
  Row.setText(colInterface, Q(FCtrl.AdapterName(Rule.AdapterID)));
  Row.setText(colReceived, Q(s.SizeText(recv)));
  Row.setText(colSent, Q(s.SizeText(sent)));
  Row.setText(colTotal, Q(s.SizeText(recv + sent)));
  Row.setText(colThroughput, Q(s.RateValueText(int64_t(recvRate)) + " : " + s.RateValueText(int64_t(sendRate))));
  Row.setText(colQuotaUsage, Rule.RateType == TRuleRateType::rtQuota ? QString("%1%").arg(quotaUsage) : QString());
  Row.setText(colExtra, ExtraText(Rule));
  Row.setText(colDPI, DPIText(Rule));
  Row.setText(colPenalties, PenaltyText(Rule));
  Row.setText(colLastActive, Q(s.DateText(lastActive)));
  Row.setText(colUserInfo, Q(Rule.UserEmail));
  Row.setData(0, kKindRole, nkRule);
  Row.setData(0, kIDRole, Rule.ID);
  Row.setData(0, kRuleIDRole, Rule.ID);
  // Grey out the whole row, so this has to cover all columns and not just the name. The rows are
  // made new on each fill, so an enabled rule needs no reset of the colour.
  if (!Rule.Enabled)
    for (int c = 0; c < Row.columnCount(); ++c) Row.setForeground(c, FPrefs.InactiveColor);
}

// Fills the cells that make sense for a single stream and leaves the others, such as protocol and
// source, empty. The rule is needed for its rate type and for the ID that leads back from the row.
void TfmGUIMain::FillStreamRow(QTreeWidgetItem& Row, const TGUIRuleItem& Rule, const TGUIRuleStreamItem& Stream) {
  const TCommonSettings& s = FCtrl.Settings;
  Row.setText(colName, Q(Stream.ToString()));
  Row.setText(colRate, Q(s.RateText(Stream.RateValue)));
  Row.setText(colReceived, Q(s.SizeText(Stream.RecvBytes)));
  Row.setText(colSent, Q(s.SizeText(Stream.SendBytes)));
  Row.setText(colTotal, Q(s.SizeText(Stream.TotalBytes())));
  const uint64_t recvRate = Stream.RecvSamples.Average(), sendRate = Stream.SendSamples.Average();
  Row.setText(colThroughput, Q(s.RateValueText(int64_t(recvRate)) + " : " + s.RateValueText(int64_t(sendRate))));
  if (recvRate || sendRate) {
    const QColor c = recvRate && sendRate ? FPrefs.OneWayColor.darker(100) : recvRate ? FPrefs.RecvColor : FPrefs.SendColor;
    Row.setForeground(colThroughput, c);
  }
  Row.setText(colQuotaUsage, Rule.RateType == TRuleRateType::rtQuota ? QString("%1%").arg(Stream.QuotaUsage) : QString());
  Row.setText(colLastActive, Q(s.DateText(Stream.LastActive)));
  std::string comments;
  // The user column shows the comments found for the stream; without any it stays blank.
  if (FCtrl.GroupCommentsOf(Stream, comments)) Row.setText(colUserInfo, Q(comments));
  Row.setData(0, kKindRole, nkStream);
  Row.setData(0, kIDRole, Stream.ID);
  Row.setData(0, kRuleIDRole, Rule.ID);
}

// Rows are added in the order of FCtrl.Rules, so the index of a top-level row equals the rule's
// index. FindFrom relies on this. The old rows are deleted, so QTreeWidgetItem pointers taken
// before are no longer valid.
void TfmGUIMain::FillTree() {
  stRules->clear();
  for (const TGUIRuleItem& rule : FCtrl.Rules) {
    auto* row = new QTreeWidgetItem(stRules);
    FillRuleRow(*row, rule);
    for (const TGUIRuleStreamItem& st : rule.Streams) FillStreamRow(*new QTreeWidgetItem(row), rule, st);
  }
}

// Reads the rules from the core and rebuilds the tree, carrying selection, expansion and the
// current row over by ID. An exception from the read goes to the caller and leaves the old rows in
// place. Pointers to rules obtained earlier should not be used after this call; look them up
// again.
void TfmGUIMain::RefreshRuleView() {
  if (FRefreshing) return;
  FRefreshing = true;
  // Clears the flag on any way out, including an exception. Otherwise one failed refresh would
  // make later calls return at once.
  struct TReset {
    bool& Flag;
    ~TReset() { Flag = false; }
  } reset{FRefreshing};

  // Column -1 takes away any sorting, so the rows stay in the order of the rules, which is also
  // the order that Move Up and Move Down change.
  stRules->sortByColumn(-1, Qt::AscendingOrder);
  stRules->setUpdatesEnabled(false);
  // Keys pair the kind with the ID, since a rule and a stream may carry the same number. The state
  // has to be collected before FillTree deletes the rows.
  std::set<TNodeKey> selected, expanded;
  TNodeKey current{0, 0};
  for (QTreeWidgetItemIterator it(stRules); *it; ++it) {
    const TNodeKey key{(*it)->data(0, kKindRole).toInt(), (*it)->data(0, kIDRole).toUInt()};
    if ((*it)->isSelected()) selected.insert(key);
    if ((*it)->isExpanded()) expanded.insert(key);
    if (*it == stRules->currentItem()) current = key;
  }
  try {
    FCtrl.RefreshRules();
  } catch (...) {
    stRules->setUpdatesEnabled(true);
    throw;
  }
  // Without this, clearing the tree and restoring the selection would run UpdateActions again and
  // again on a half-built tree. One call at the end replaces them.
  const QSignalBlocker block(stRules);
  FillTree();
  for (QTreeWidgetItemIterator it(stRules); *it; ++it) {
    const TNodeKey key{(*it)->data(0, kKindRole).toInt(), (*it)->data(0, kIDRole).toUInt()};
    if (expanded.count(key)) (*it)->setExpanded(true);
    // NoUpdate moves the current row without touching the selection; a plain setCurrentItem would
    // select it and drop the rows already restored.
    if (key == current) stRules->setCurrentItem(*it, 0, QItemSelectionModel::NoUpdate);
    if (selected.count(key)) (*it)->setSelected(true);
  }
  stRules->setUpdatesEnabled(true);
  ++FRefreshCount;
  UpdateStatus();
  UpdateActions();
}

// The controller's own data goes first, because the rows take quota names, interface names and
// units from it. Used after changes beyond the rules themselves, such as settings or an import.
void TfmGUIMain::RefreshAll() {
  FCtrl.RefreshAll();
  RefreshRuleView();
}

// Works for rule and stream rows alike through kRuleIDRole. Gives null for a null row or when the
// rule is gone from the list. The pointer leads into FCtrl.Rules, so it should be used before the
// next refresh.
const TGUIRuleItem* TfmGUIMain::RuleOf(const QTreeWidgetItem* Row) const {
  if (!Row) return nullptr;
  const uint32_t id = Row->data(0, kRuleIDRole).toUInt();
  for (const TGUIRuleItem& r : FCtrl.Rules)
    if (r.ID == id) return &r;
  return nullptr;
}

// Selected stream rows are left out. The result is sorted by position, since Qt does not promise
// an order for selectedItems; the first entry is thus the topmost rule, which the edit and enable
// commands depend on.
std::vector<const TGUIRuleItem*> TfmGUIMain::SelectedRules() const {
  std::vector<const TGUIRuleItem*> out;
  for (QTreeWidgetItem* row : stRules->selectedItems())
    if (row->data(0, kKindRole).toInt() == nkRule)
      if (const TGUIRuleItem* r = RuleOf(row)) out.push_back(r);
  std::sort(out.begin(), out.end(), [this](auto* a, auto* b) { return FCtrl.Rules.IndexOf(a) < FCtrl.Rules.IndexOf(b); });
  return out;
}

std::vector<std::pair<const TGUIRuleItem*, const TGUIRuleStreamItem*>> TfmGUIMain::SelectedStreams() const {
  std::vector<std::pair<const TGUIRuleItem*, const TGUIRuleStreamItem*>> out;
  for (QTreeWidgetItem* row : stRules->selectedItems()) {
    if (row->data(0, kKindRole).toInt() != nkStream) continue;
    const TGUIRuleItem* rule = RuleOf(row);
    if (!rule) continue;
    const uint32_t id = row->data(0, kIDRole).toUInt();
    // The stream is searched in its own rule only, so the pair fits together. A row whose stream
    // is no longer there is skipped.
    for (const TGUIRuleStreamItem& st : rule->Streams)
      if (st.ID == id) out.emplace_back(rule, &st);
  }
  return out;
}

const TGUIRuleItem* TfmGUIMain::OneSelectedRule() const {
  const auto rules = SelectedRules();
  return rules.size() == 1 ? rules.front() : nullptr;
}

// ---- rule actions ------------------------------------------------------------------------------

void TfmGUIMain::acRefreshExecute() { Guard([this] { RefreshAll(); }); }

// Only top-level rows are searched, so a stream with the same ID cannot be hit. An ID that is not
// in the tree, such as 0 after an add whose refresh failed, leaves the selection as it was.
void TfmGUIMain::SelectRule(uint32_t ID) {
  for (int i = 0; i < stRules->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = stRules->topLevelItem(i);
    if (row->data(0, kIDRole).toUInt() != ID) continue;
    stRules->clearSelection();
    stRules->setCurrentItem(row);
    row->setSelected(true);
    stRules->scrollToItem(row);
    return;
  }
}

// Opens the editor and sends the result, and opens it again with the user's input if the core
// refuses it. Edit picks between changing and adding; BeforeID counts for adding alone. Rule must
// not lie in FCtrl.Rules, because its ID is read after the refresh; the callers pass a local copy.
void TfmGUIMain::RunRuleEditor(const TGUIRuleItem& Rule, const QString& Title, bool Edit, uint32_t BeforeID) {
  TGUIRuleItem input;
  input.Assign(Rule);
  for (;;) {
    TGUIRuleItem result;
    {
      TfmRuleAdd editor(FCtrl, input, Title, this);
      if (editor.exec() != QDialog::Accepted) return;
      editor.SaveTo(result);
    }
    // The IDs known just before the command. After an add, the one not in this set belongs to the
    // new rule.
    std::set<uint32_t> before;
    for (const TGUIRuleItem& r : FCtrl.Rules) before.insert(r.ID);
    bool stored = false;
    Guard([&] {
      if (Edit) {
        FCtrl.Execute(TXMLCommand::XmlEditRule, {"item"}, {std::cref<TRemotable>(result)});
      } else {
        result.ID = BeforeID;  // the core inserts before this rule; 0 appends
        FCtrl.Execute(TXMLCommand::XmlAddRule, {"item"}, {std::cref<TRemotable>(result)});
      }
      // Set between the command and the refresh on purpose: if only the refresh fails, the rule is
      // already stored, and opening the editor again would lead to adding it twice.
      stored = true;
      RefreshRuleView();
    });
    if (!stored) {
      // The next round starts from what the user typed. For an add, the ID was used to carry the
      // insert position, so it is put back to 0.
      input.Assign(result);
      if (!Edit) input.ID = 0;
      continue;
    }
    // The rule added is the one whose ID is new.
    uint32_t id = Edit ? Rule.ID : 0;
    for (const TGUIRuleItem& r : FCtrl.Rules)
      if (!before.count(r.ID)) id = r.ID;
    SelectRule(id);
    UpdateActions();
    return;
  }
}

void TfmGUIMain::acAppendRuleExecute() {
  TGUIRuleItem rule;
  rule.Enabled = true;
  RunRuleEditor(rule, "Add New Rule", false, 0);
}

void TfmGUIMain::acInsertRuleExecute() {
  const TGUIRuleItem* here = OneSelectedRule();
  if (!here) return;
  TGUIRuleItem rule;
  rule.Enabled = true;
  // The ID is passed by value, so a refresh while the editor is open cannot invalidate it.
  RunRuleEditor(rule, "New Rule Here", false, here->ID);
}

void TfmGUIMain::acEditRuleExecute() {
  const auto rules = SelectedRules();
  if (rules.empty()) return;
  // A copy, because RunRuleEditor refreshes the rule list and still needs the ID afterwards. With
  // several rules selected, the topmost is edited.
  TGUIRuleItem rule;
  rule.Assign(*rules.front());
  RunRuleEditor(rule, "Edit Rule", true, 0);
}

void TfmGUIMain::acAddBatchExecute() {
  int added = 0;
  {
    TfmAddBatch dialog(FCtrl, this);
    dialog.exec();
    // The number added decides about the refresh, not how the dialog was closed, so rules stored
    // before a cancel show up as well.
    added = dialog.Added();
  }
  if (added > 0) Guard([this] { RefreshRuleView(); });
}

// Each call opens a separate window that deletes itself on closing, so several reports can stand
// side by side. With a rule the report starts at once; with null it waits for the user's choices.
void TfmGUIMain::OpenUsageReport(const TGUIRuleItem* Rule) {
  auto* window = new TfmUsageReport(FCtrl, Rule, this);
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->show();
  if (Rule) window->Start();
}

void TfmGUIMain::acRuleUsageExecute() {
  if (const TGUIRuleItem* rule = OneSelectedRule()) OpenUsageReport(rule);
}

void TfmGUIMain::acRemoveRuleExecute() {
  const auto rules = SelectedRules();
  if (rules.empty()) return;
  const QString what = rules.size() == 1 ? Q(rules.front()->Name) : Q(CountText("rule", int64_t(rules.size())));
  if (!Ask(Q(Format("OK to delete %s?", what.toStdString().c_str())))) return;
  // IDs are collected before the first command and the commands use nothing else, so the rule
  // pointers are not needed while rules are being deleted. The first command that throws ends the
  // loop, with the earlier ones already carried out.
  std::vector<int32_t> ids;
  for (const auto* r : rules) ids.push_back(int32_t(r->ID));
  Guard([&] {
    for (int32_t id : ids) FCtrl.Execute(TXMLCommand::XmlDelRule, {"id"}, {id});
    RefreshRuleView();
  });
}

void TfmGUIMain::acEnableDisableRuleExecute() {
  const auto rules = SelectedRules();
  if (rules.empty()) return;
  // One new state for the whole selection, the opposite of the topmost rule's. If the first is
  // enabled and the second disabled, both end up disabled; the rules are not flipped one by one.
  const bool enable = !rules.front()->Enabled;
  Guard([&] {
    for (const TGUIRuleItem* r : rules) {
      // The core takes a complete rule, so a full copy is sent with just Enabled changed. The list
      // in FCtrl is left alone until the refresh brings back what the core stored.
      TGUIRuleItem copy;
      copy.Assign(*r);
      copy.Enabled = enable;
      FCtrl.Execute(TXMLCommand::XmlEditRule, {"item"}, {std::cref<TRemotable>(copy)});
    }
    RefreshRuleView();
  });
}

// Moves the selected rule by naming its neighbour as the target: position 3 with Delta -1 gives
// the rule at position 2. A target outside the list does nothing. Both IDs are read before the
// command, and the refresh keeps the moved rule selected by its ID.
void TfmGUIMain::MoveRule(int Delta) {
  const TGUIRuleItem* rule = OneSelectedRule();
  if (!rule) return;
  const int pos = FCtrl.Rules.IndexOf(rule);
  const int target = pos + Delta;
  if (target < 0 || target >= FCtrl.Rules.Count()) return;
  const int32_t sid = int32_t(rule->ID), tid = int32_t(FCtrl.Rules[target].ID);
  Guard([&] {
    FCtrl.Execute(TXMLCommand::XmlMoveRule, {"sid", "tid"}, {sid, tid});
    RefreshRuleView();
  });
}
void TfmGUIMain::acMoveRuleUpExecute() { MoveRule(-1); }
void TfmGUIMain::acMoveRuleDownExecute() { MoveRule(+1); }

void TfmGUIMain::acCopyRuleExecute() {
  const TGUIRuleItem* rule = OneSelectedRule();
  if (!rule) return;
  // A private copy, separate from the system clipboard, so the rule can still be pasted after the
  // original was changed or removed. UpdateActions follows because copying does not change the
  // selection, and Paste would otherwise stay disabled.
  FClipboardRule = std::make_unique<TGUIRuleItem>();
  FClipboardRule->Assign(*rule);
  UpdateActions();
}

void TfmGUIMain::PasteRule(uint32_t BeforeID) {
  if (!FClipboardRule) return;
  // The stored rule is copied again so that setting the ID leaves it untouched, and it can be
  // pasted any number of times.
  TGUIRuleItem copy;
  copy.Assign(*FClipboardRule);
  copy.ID = BeforeID;  // the core inserts before this rule; 0 appends
  Guard([&] {
    FCtrl.Execute(TXMLCommand::XmlAddRule, {"item"}, {std::cref<TRemotable>(copy)});
    RefreshRuleView();
  });
}
void TfmGUIMain::acPasteAppendRuleExecute() { PasteRule(0); }
void TfmGUIMain::acPasteInsertRuleExecute() {
  if (const TGUIRuleItem* rule = OneSelectedRule()) PasteRule(rule->ID);
}

void TfmGUIMain::acCopyCellExecute() {
  // columnAt gives -1 for a click to the right of the last column; the text of column 0 is taken
  // then.
  if (QTreeWidgetItem* row = stRules->currentItem()) QApplication::clipboard()->setText(row->text(std::max(0, FCellColumn)));
}

// Looks for the text in the rule names, ignoring case, from Start on and around the end. With 5
// rules and Start 4 the order is 4, 0, 1, 2, 3. Start may equal the count, as the remainder brings
// it back to 0. With no rules the loop does not run and the message appears.
void TfmGUIMain::FindFrom(int Start) {
  const QString text = FFindText;
  for (int i = 0; i < FCtrl.Rules.Count(); ++i) {
    const int pos = (Start + i) % FCtrl.Rules.Count();
    if (Q(FCtrl.Rules[pos].Name).contains(text, Qt::CaseInsensitive)) {
      FFindIndex = pos;
      QTreeWidgetItem* row = stRules->topLevelItem(pos);
      stRules->clearSelection();
      stRules->setCurrentItem(row);
      row->setSelected(true);
      stRules->scrollToItem(row);
      return;
    }
  }
  TGUIMessages::Information(this, "Text '" + text + "' is not found");
}

void TfmGUIMain::acFindExecute() {
  bool ok = false;
  const QString text = QInputDialog::getText(this, "Find", "Rule name", QLineEdit::Normal, FFindText, &ok);
  if (!ok || text.isEmpty()) return;
  FFindText = text;
  FindFrom(0);
}

void TfmGUIMain::acFindNextExecute() {
  if (FFindText.isEmpty()) return acFindExecute();
  // Starting one past the last hit makes the search go on; a sole match is found again after a
  // full round.
  FindFrom(FFindIndex + 1);
}

void TfmGUIMain::acRemoveAllRulesExecute() {
  if (!Ask("Do you REALLY want to REMOVE all the rules?")) return;
  Guard([this] {
    FCtrl.Execute(TXMLCommand::XmlDelAllRules);
    RefreshRuleView();
  });
}

void TfmGUIMain::acEnableAllRulesExecute() {
  Guard([this] {
    FCtrl.Execute(TXMLCommand::XmlEnableDisableRules, {"enabled"}, {true});
    RefreshRuleView();
  });
}

void TfmGUIMain::acDisableAllRulesExecute() {
  Guard([this] {
    FCtrl.Execute(TXMLCommand::XmlEnableDisableRules, {"enabled"}, {false});
    RefreshRuleView();
  });
}

void TfmGUIMain::acResetAllRulesExecute() {
  if (!Ask("Do you REALLY want to RESET all the rules?")) return;
  Guard([this] {
    // ID 0 stands for all rules in this command, where acResetRuleExecute sends the ID of one rule
    // at a time.
    FCtrl.Execute(TXMLCommand::XmlResetRule, {"id"}, {int32_t{0}});
    RefreshRuleView();
  });
}

void TfmGUIMain::acResetRuleExecute() {
  const auto rules = SelectedRules();
  if (rules.empty()) return;
  const QString what = rules.size() == 1 ? Q(rules.front()->Name) : Q(CountText("rule", int64_t(rules.size())));
  if (!Ask(Q(Format("OK to reset %s?", what.toStdString().c_str())))) return;
  std::vector<int32_t> ids;
  for (const auto* r : rules) ids.push_back(int32_t(r->ID));
  Guard([&] {
    for (int32_t id : ids) FCtrl.Execute(TXMLCommand::XmlResetRule, {"id"}, {id});
    RefreshRuleView();
  });
}

void TfmGUIMain::acResetStreamExecute() {
  const auto streams = SelectedStreams();
  if (streams.empty()) return;
  const QString what =
      streams.size() == 1 ? Q(streams.front().second->ToString()) : Q(CountText("stream", int64_t(streams.size())));
  if (!Ask(Q(Format("Reset usage data for %s?", what.toStdString().c_str())))) return;
  std::vector<int32_t> ids;
  // IDs are gathered first for the same reason as in acRemoveRuleExecute: the commands then do not
  // depend on the stream pointers.
  for (const auto& s : streams) ids.push_back(int32_t(s.second->ID));
  Guard([&] {
    for (int32_t id : ids) FCtrl.Execute(TXMLCommand::XmlResetStream, {"id"}, {id});
    RefreshRuleView();
  });
}

// ---- rule sets ---------------------------------------------------------------------------------

void TfmGUIMain::acExportRulesExecute() {
  QString name = QFileDialog::getSaveFileName(this, "Export Ruleset", QString(), "DB files (*.db)");
  if (name.isEmpty()) return;
  if (!name.endsWith(".db", Qt::CaseInsensitive)) name += ".db";
  ExportRules(name);
}

// Fetches the database as Base64 text of gzip data, undoes both layers and writes the plain file.
// The file is opened after everything has been unpacked, so a failed transfer or bad data does not
// touch an existing one. A short write or a failed flush counts as an error.
void TfmGUIMain::ExportRules(const QString& name) {
  TfmWait wait(this);
  Guard([&] {
    wait.Step("Receiving data...");
    // Shared ownership keeps the text alive for as long as the job holds it, even if the job
    // should outlive this function.
    auto text = std::make_shared<std::string>();
    // A false result ends the export without a message, leaving the lambda before anything is
    // written.
    if (!TGUIBusy::Run(this, FCtrl, "Receiving data...", [text](TGUIHttpClient& Client) {
          *text = Client.Execute(TXMLCommand::XmlDBBackup).ReadText("item");
        }))
      return;
    wait.Step("Decoding data...");
    const TBytes packed = Base64Decode(*text);
    wait.Step("Uncompressing data...");
    TBytes plain;
    GzipUnpack(packed, plain);
    QFile file(name);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(reinterpret_cast<const char*>(plain.data()), qint64(plain.size())) != qint64(plain.size()) ||
        !file.flush())
      throw ESoftException("Cannot write " + name.toStdString() + ": " + file.errorString().toStdString());
  });
}

void TfmGUIMain::acImportRulesExecute() {
  const QString name = QFileDialog::getOpenFileName(this, "Import Ruleset", QString(), "DB files (*.db)");
  if (name.isEmpty()) return;
  ImportRules(name);
}

// The reverse of ExportRules: the file is packed with gzip, then encoded as Base64 and sent. The
// core's answer contains a password that must be taken over before the next request, so RefreshAll
// comes after it.
void TfmGUIMain::ImportRules(const QString& name) {
  if (!FCtrl.Rules.Empty() &&
      !Ask("This will OVERWRITE any existing settings, rules, quotas and usage records. Do you want to continue?"))
    return;
  TfmWait wait(this);
  Guard([&] {
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly))
      throw ESoftException("Cannot read " + name.toStdString() + ": " + file.errorString().toStdString());
    const QByteArray data = file.readAll();
    wait.Step("Compressing data...");
    TBytes packed;
    GzipPack(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.constData()), size_t(data.size())), packed);
    wait.Step("Encoding data...");
    auto text = std::make_shared<const std::string>(Base64Encode(packed));
    wait.Step("Sending data...");
    auto pass = std::make_shared<std::string>();
    if (!TGUIBusy::Run(this, FCtrl, "Sending data...", [text, pass](TGUIHttpClient& Client) {
          *pass = Client.Execute(TXMLCommand::XmlDBRestore, {"item"}, {*text}).ReadText("pass");
        }))
      return;
    // The restored database carries its own administrator password.
    FCtrl.Client.Password = *pass;
    wait.hide();
    RefreshAll();
  });
}

// ---- other windows -----------------------------------------------------------------------------

QStringList TfmGUIMain::ConsistencyWarnings() const {
  QStringList out;
  if (FCtrl.Bridges.Empty()) return out;
  if (FCtrl.Settings.FilterUsed)
    out << "You have both the LAN traffic filter turned on and one or more bridges configured. These feature "
           "should not be used together. Please turn off the LAN traffic filter as otherwise the bridge may not "
           "work correctly.";
  for (const TGUIRuleItem& r : FCtrl.Rules)
    if (r.AdapterID == 0)
      out << Q(Format("You are using bridging and the rule '%s' is configured to apply on all interfaces. It is not "
                      "recommended to do so as that may cause double packet processing and lower the performance. "
                      "Please choose a specific network interface in this rule.",
                      r.Name.c_str()));
  return out;
}

void TfmGUIMain::ShowConsistencyWarnings() {
  // Confirm switches the warnings off together with the questions, so nothing modal waits for an
  // answer.
  if (!FOptions.Confirm) return;
  for (const QString& w : ConsistencyWarnings()) TGUIMessages::Warning(this, w);
}

// Runs a modal manager window and refreshes if it changed something. TManager needs a constructor
// taking the controller and a parent, plus exec and Changed. The inner block destroys the window
// before the refresh, so Changed has to be read inside it.
template <class TManager>
void TfmGUIMain::RunManager() {
  bool changed = false;
  {
    TManager manager(FCtrl, this);
    manager.exec();
    changed = manager.Changed();
  }
  if (changed) Guard([this] { RefreshAll(); });
}

// Shows a modeless window, making it on the first call and bringing the existing one to the front
// afterwards. Since the window deletes itself on closing, the QPointer turns null and the next
// call makes a new one. Make runs only when there is no window.
template <class TWindow, class TMake>
TWindow* TfmGUIMain::ShowWindow(QPointer<TWindow>& Slot, TMake Make) {
  if (!Slot) {
    Slot = Make();
    Slot->setAttribute(Qt::WA_DeleteOnClose);
  }
  Slot->show();
  Slot->raise();
  Slot->activateWindow();
  return Slot;
}

void TfmGUIMain::acSettingsExecute() {
  bool stored = false;
  {
    TfmSettings dialog(FCtrl, this);
    stored = dialog.exec() == QDialog::Accepted;
  }
  if (!stored) return;
  // The refresh precedes the warnings, as ConsistencyWarnings reads the settings and rules held by
  // FCtrl.
  Guard([this] { RefreshAll(); });
  ShowConsistencyWarnings();
}
// Does the same as RunManager, with the consistency check added, because a changed bridge can
// clash with the LAN filter or with rules on all interfaces.
void TfmGUIMain::acBridgingExecute() {
  bool changed = false;
  {
    TfmBridges manager(FCtrl, this);
    manager.exec();
    changed = manager.Changed();
  }
  if (!changed) return;
  Guard([this] { RefreshAll(); });
  ShowConsistencyWarnings();
}
void TfmGUIMain::acLogViewExecute() {
  // FLogView is cast back to the window's own type for ShowWindow. A null result, after the window
  // was closed, makes it create a new one, and the pointer is stored again at the end.
  QPointer<TfmLogView> view = qobject_cast<TfmLogView*>(FLogView.data());
  ShowWindow(view, [this] {
    auto* v = new TfmLogView(FCtrl, FPrefs, this);
    // An interval chosen in the log window checks the matching action here, which makes it the
    // interval of the main window too. Values other than 10, 30 and 60 switch the refresh off.
    connect(v, &TfmLogView::IntervalChanged, this, [this](int Seconds) {
      const char* name = Seconds == 10 ? "acAutoRefresh10Sec" : Seconds == 30 ? "acAutoRefresh30Sec"
                         : Seconds == 60 ? "acAutoRefresh60Sec" : "acAutoRefreshOff";
      Action(name)->setChecked(true);
    });
    return v;
  });
  FLogView = view.data();
}
void TfmGUIMain::acGroupsExecute() { RunManager<TfmGroups>(); }
void TfmGUIMain::acQuotasExecute() { RunManager<TfmQuotas>(); }
void TfmGUIMain::acSchedulesExecute() { RunManager<TfmSchedules>(); }
void TfmGUIMain::acMappingsExecute() { RunManager<TfmMappings>(); }
void TfmGUIMain::acNotificationsExecute() { RunManager<TfmNotifications>(); }
void TfmGUIMain::acWebFilesExecute() { RunManager<TfmWebFiles>(); }
void TfmGUIMain::acUsageReportExecute() { OpenUsageReport(nullptr); }
void TfmGUIMain::acLiveUsageMonitorExecute() {
  QPointer<TfmLiveUsage> live = qobject_cast<TfmLiveUsage*>(FLiveUsage.data());
  ShowWindow(live, [this] { return new TfmLiveUsage(FCtrl, this); });
  FLiveUsage = live.data();
}
void TfmGUIMain::acHelpTopicsExecute() {
  QPointer<TfmHelp> help = qobject_cast<TfmHelp*>(FHelp.data());
  ShowWindow(help, [this] { return new TfmHelp(this); });
  FHelp = help.data();
}
void TfmGUIMain::acAboutExecute() {
  TGUIMessages::Information(this, Q(std::string(kProductName) + " management console, version " + GetVersionText()));
}
void TfmGUIMain::acExitExecute() { close(); }

// ---- preferences -------------------------------------------------------------------------------

void TfmGUIMain::ReadPreferences() {
  FPrefs.Load(FOptions.UseKeyring);
  // Position and size are applied when both numbers are usable, so missing values keep the
  // defaults from the constructor. Maximizing comes after them, which leaves the normal size to
  // return to.
  if (FPrefs.Left >= 0 && FPrefs.Top >= 0) move(FPrefs.Left, FPrefs.Top);
  if (FPrefs.Width > 0 && FPrefs.Height > 0) resize(FPrefs.Width, FPrefs.Height);
  if (FPrefs.State == 1) setWindowState(Qt::WindowMaximized);
  QHeaderView* header = stRules->header();
  for (int i = 0; i < FPrefs.Columns.size() && i < stRules->columnCount(); ++i) {
    // Qt reports width 0 for a hidden column; such an entry is skipped and the column returns at
    // its default width. The loop stops at the shorter of the two counts, so preferences with
    // fewer or more columns do no harm.
    if (FPrefs.Columns[i].Width > 0) stRules->setColumnWidth(i, FPrefs.Columns[i].Width);
  }
  for (int i = 0; i < FPrefs.Columns.size() && i < stRules->columnCount(); ++i)
    if (FPrefs.Columns[i].Pos >= 0 && FPrefs.Columns[i].Pos < stRules->columnCount())
      header->moveSection(header->visualIndex(i), FPrefs.Columns[i].Pos);
  const char* interval = FPrefs.AutoRefreshInterval == 10   ? "acAutoRefresh10Sec"
                         : FPrefs.AutoRefreshInterval == 30 ? "acAutoRefresh30Sec"
                         : FPrefs.AutoRefreshInterval == 60 ? "acAutoRefresh60Sec"
                                                            : "acAutoRefreshOff";
  Action(interval)->setChecked(true);
}

void TfmGUIMain::WritePreferences() {
  FPrefs.State = isMaximized() ? 1 : 0;
  // A maximized window's geometry is the screen's, so the last normal position and size are kept
  // for later.
  if (!isMaximized()) {
    FPrefs.Left = x();
    FPrefs.Top = y();
    FPrefs.Width = width();
    FPrefs.Height = height();
  }
  FPrefs.Columns.clear();
  // Stored by column index, each entry with its visual position and its width. The list is cleared
  // first, as it would otherwise grow with each save.
  for (int i = 0; i < stRules->columnCount(); ++i)
    FPrefs.Columns.push_back({stRules->header()->visualIndex(i), stRules->columnWidth(i)});
  FPrefs.AutoRefreshInterval = AutoRefreshInterval();
  FPrefs.Save(FOptions.UseKeyring);
}

// Saving happens here, while the tree and the actions still exist to be read. Exit goes through
// close and so arrives here as well.
void TfmGUIMain::closeEvent(QCloseEvent* Event) {
  WritePreferences();
  Event->accept();
}

}  // namespace qs

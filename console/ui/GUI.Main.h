#pragma once
// TfmGUIMain: the console's main window. A rule tree with live counters (rules at the top,
// their streams as children), tool bar, menus and status bar; it owns the one TCtrl of the
// process, polls the core once a second when automatic refresh is on, and moves whole rule
// sets between a file and the core.

#include <QMainWindow>
#include <QPointer>
#include <QSet>
#include <functional>
#include <map>
#include <memory>

#include "console/GUI.Ctrl.h"
#include "console/ui/GUI.Preferences.h"

class QAction;
class QActionGroup;
class QLabel;
class QMenu;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace qs {

class TfmGUIMain : public QMainWindow {
  Q_OBJECT
 public:
  struct TOptions {
    bool UseKeyring = true;  // the saved password; false in tests
    bool AutoStart = true;   // connect or ask for a host once the window runs
    bool Confirm = true;     // false: questions count as answered OK (tests)
  };

  explicit TfmGUIMain(TOptions Options);
  TfmGUIMain() : TfmGUIMain(TOptions{}) {}
  ~TfmGUIMain() override;

  // Connects to the host with the password; failures are shown, true on success.
  bool ConnectTo(const QString& Host, const QString& Password);
  // Reloads the rules (with streams and counters) into the tree, keeping selection and
  // expansion.
  void RefreshRuleView();
  // Reloads every list, then the tree.
  void RefreshAll();
  // The core's whole database into the file (the rule set with every list, settings and
  // usage), and such a file into the core, replacing what it holds. Failures are shown.
  void ExportRules(const QString& Path);
  void ImportRules(const QString& Path);
  // One tick of the one-second timer.
  void TimerTick();

  TCtrl& Ctrl() { return FCtrl; }
  QTreeWidget* Tree() const { return stRules; }
  QAction* Action(const QString& Name) const;
  QString StatusText() const;
  // The auto-refresh interval in seconds by the checked action (0: off).
  int AutoRefreshInterval() const;
  // Refreshes of the rule view so far (tests watch automatic refresh with it).
  int RefreshCount() const { return FRefreshCount; }
  void UpdateActions();

  // The consistency warnings about bridging, shown after settings or bridges change.
  QStringList ConsistencyWarnings() const;

  static const QStringList& ColumnCaptions();

 protected:
  void closeEvent(QCloseEvent* Event) override;

 private:
  // A tree row: a rule or one of its streams.
  enum TNodeKind { nkRule = 1, nkStream = 2 };
  using TNodeKey = std::pair<int, uint32_t>;

  void CreateActions();
  void CreateMenus();
  QAction* AddAction(const QString& Name, const QString& Caption, const QKeySequence& Shortcut,
                     void (TfmGUIMain::*Slot)());
  void FillTree();
  void FillRuleRow(QTreeWidgetItem& Row, const TGUIRuleItem& Rule);
  void FillStreamRow(QTreeWidgetItem& Row, const TGUIRuleItem& Rule, const TGUIRuleStreamItem& Stream);
  void UpdateStatus();
  void Guard(const std::function<void()>& Action);
  bool Ask(const QString& Text);
  void ShowConsistencyWarnings();
  void ReadPreferences();
  void WritePreferences();

  std::vector<const TGUIRuleItem*> SelectedRules() const;
  std::vector<std::pair<const TGUIRuleItem*, const TGUIRuleStreamItem*>> SelectedStreams() const;
  const TGUIRuleItem* OneSelectedRule() const;
  const TGUIRuleItem* RuleOf(const QTreeWidgetItem* Row) const;

  // Actions.
  void acConnectExecute();
  void acRefreshExecute();
  void acImportRulesExecute();
  void acExportRulesExecute();
  void acAppendRuleExecute();
  void acInsertRuleExecute();
  void acPasteAppendRuleExecute();
  void acPasteInsertRuleExecute();
  void acEditRuleExecute();
  void acRemoveRuleExecute();
  void acRuleUsageExecute();
  void acEnableDisableRuleExecute();
  void acCopyRuleExecute();
  void acMoveRuleUpExecute();
  void acMoveRuleDownExecute();
  void acFindExecute();
  void acFindNextExecute();
  void acAddBatchExecute();
  void acRemoveAllRulesExecute();
  void acEnableAllRulesExecute();
  void acDisableAllRulesExecute();
  void acResetAllRulesExecute();
  void acResetRuleExecute();
  void acResetStreamExecute();
  void acSettingsExecute();
  void acLogViewExecute();
  void acGroupsExecute();
  void acQuotasExecute();
  void acBridgingExecute();
  void acSchedulesExecute();
  void acMappingsExecute();
  void acNotificationsExecute();
  void acUsageReportExecute();
  void acLiveUsageMonitorExecute();
  void acWebFilesExecute();
  void acAboutExecute();
  void acHelpTopicsExecute();
  void acExitExecute();
  void acCopyCellExecute();
  void Startup();
  void MoveRule(int Delta);
  // Opens the rule editor on Rule until it is cancelled or its rule is stored: BeforeID 0
  // appends, another ID inserts before that rule, and Edit stores over the rule of Rule.ID. A
  // command the core refuses is reported and the editor opens again with what was entered.
  void RunRuleEditor(const TGUIRuleItem& Rule, const QString& Title, bool Edit, uint32_t BeforeID);
  void SelectRule(uint32_t ID);
  void OpenUsageReport(const TGUIRuleItem* Rule);
  void PasteRule(uint32_t BeforeID);
  void FindFrom(int Start);
  // Runs a manager modally; the lists are read again when it changed something.
  template <class TManager>
  void RunManager();
  // A window of which one is open at a time: shown and raised, made by Make the first time.
  template <class TWindow, class TMake>
  TWindow* ShowWindow(QPointer<TWindow>& Slot, TMake Make);

  TOptions FOptions;
  TCtrl FCtrl;
  TGUIPreferences FPrefs;
  std::map<QString, QAction*> FActions;  // by action name; owned by the window
  QActionGroup* agAutoRefresh = nullptr;
  QTreeWidget* stRules = nullptr;
  QLabel* sbConnection = nullptr;
  QLabel* sbRules = nullptr;
  QLabel* sbInfo = nullptr;
  QTimer* trMain = nullptr;
  QMenu* pmRule = nullptr;
  QMenu* pmStream = nullptr;
  QMenu* mnColumns = nullptr;
  std::unique_ptr<TGUIRuleItem> FClipboardRule;  // a copied rule, kept inside the console
  QString FFindText;
  int FFindIndex = -1;
  int FTicks = 0;
  int FRefreshCount = 0;
  bool FInTick = false;
  bool FRefreshing = false;
  int FCellColumn = 0;  // the column of the last right click, for "Copy..."
  QPointer<QWidget> FLogView;
  QPointer<QWidget> FLiveUsage;
  QPointer<QWidget> FHelp;
};

}  // namespace qs

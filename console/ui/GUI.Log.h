#pragma once
// "View Event Log": the core's event log (XmlGetLog), newest first unless "Oldest first" is
// ticked, filtered by severity and by a text, with Refresh and Erase (XmlEraseLog, after a
// question). "Errors only" asks the core for error entries alone. The window reads the log
// again on its own at the console's automatic refresh interval. Its choices are the console's
// preferences "LogShowOldestFirst" and "LogShowErrorsOnly"; the interval is "AutoRefreshInterval".
// Entries carry the core's local time and are shown in this computer's local zone format.
// Reading runs in the background: the window never waits for the core.

#include <QWidget>
#include <functional>

#include "common/Common.Logger.h"
#include "console/GUI.Ctrl.h"
#include "console/ui/GUI.Background.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QTreeWidget;

namespace qs {

struct TGUIPreferences;

class TfmLogView : public QWidget {
  Q_OBJECT
 public:
  // Prefs: the console's preferences, read for the choices and written when they change.
  TfmLogView(TCtrl& Ctrl, TGUIPreferences& Prefs, QWidget* Parent);

  // Reads the log again (ignored while a read runs).
  void Refresh();
  // Asks, then erases the log.
  void Erase();
  // Shows the entries read last through the current filter.
  void ApplyFilter();
  bool Busy() const { return FQuery.Running(); }
  int Reads() const { return FReads; }
  static QString SeverityText(TLogItemSeverity Severity);

  QComboBox* cbSeverity;
  QLineEdit* edFilter;
  QCheckBox* cbOldestFirst;
  QCheckBox* cbErrorsOnly;
  QComboBox* cbAutoRefresh;
  QPushButton* btRefresh;
  QPushButton* btErase;
  QPushButton* btClose;
  QTreeWidget* lvLog;
  QLabel* lbStatus;

 signals:
  void Refreshed();
  // The automatic refresh interval was chosen here (seconds, 0: off).
  void IntervalChanged(int Seconds);

 private:
  struct TEntry {
    uint32_t ID;
    QString Time;
    TLogItemSeverity Severity;
    QString Msg;
  };
  void Loaded(const QString& Error, const std::vector<TEntry>& Entries);

  TCtrl& FCtrl;
  TGUIPreferences& FPrefs;
  TGUIBackground FQuery;
  std::vector<TEntry> FEntries;
  QTimer* FTimer;
  int FTicks = 0;
  int FReads = 0;
  bool FPending = false;  // a read was asked for while one ran
};

}  // namespace qs

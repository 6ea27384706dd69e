#pragma once
// TfmUsageReport: the usage report window ("Usage Report", and "Rule Usage" for one rule).
//
// The administrator chooses rules (or all rules together), a range of days and a grouping
// (day, week, month), and sees the figures as a table and as a chart, and saves them as CSV or
// HTML. The queries run on a worker thread with a command client of their own (same host and
// password as the console's), so the window stays responsive: a progress bar counts the rules
// done, and Cancel drops the query at once (the worker stops before its next command, and
// whatever it still delivers is ignored). The CSV encoding and separator are one choice for the
// whole console, kept with its preferences (group "Report": "CSVEncoding", "CSVSeparator"; an
// empty separator stands for the locale's list separator).

#include <QWidget>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "console/GUI.Ctrl.h"
#include "console/GUI.Usage.h"

class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QTreeWidget;

class QChart;
class QChartView;

namespace qs {

class TfmUsageReport : public QWidget {
  Q_OBJECT
 public:
  enum class TFormat { rfCSV, rfHTML };

  // Rule: the "Rule Usage" window of that rule (its days since its first usage); null: every
  // rule of the console's list, this month so far.
  TfmUsageReport(TCtrl& Ctrl, const TGUIRuleItem* Rule, QWidget* Parent);
  // Cancels a running query and waits for the worker threads.
  ~TfmUsageReport() override;

  // Starts the query for the rules, range and grouping chosen; ignored while one runs.
  void Start();
  // Drops the running query.
  void Cancel();
  bool Running() const { return FRunning; }
  const TUsageReport& Report() const { return FReport; }

  // Writes the report shown; CSV takes the encoding and separator of the window's controls.
  // Raises std::runtime_error when the file cannot be written.
  void SaveReport(const QString& Path, TFormat Format) const;

  // The request as the controls describe it.
  TUsageRequest Request() const;

  QListWidget* lbRules;
  QDateEdit* edFrom;
  QDateEdit* edTo;
  QComboBox* cbGrouping;
  QPushButton* btShow;
  QPushButton* btCancel;
  QPushButton* btSaveCSV;
  QPushButton* btSaveHTML;
  QComboBox* cbEncoding;
  QLineEdit* edSeparator;
  QProgressBar* pbProgress;
  QLabel* lbStatus;
  QTreeWidget* tvReport;
  QChartView* chChart;

 signals:
  // A query ended: it finished, failed or was cancelled.
  void QueryEnded();

 private:
  void Progress(int Generation, int Done, int Total);
  void Finish(int Generation, bool Complete, const QString& Error, TUsageReport Report);
  void ShowReport();
  void ShowChart(int Section);
  void SetRunning(bool On);
  void SaveAs(TFormat Format);

  TCtrl& FCtrl;
  TUsageReport FReport;
  bool FRunning = false;
  int FGeneration = 0;
  std::shared_ptr<std::atomic<bool>> FCancel;
  struct TWorker {
    std::thread Thread;
    std::shared_ptr<std::atomic<bool>> Done;
  };
  // Joined once done (at the next Start) or at destruction.
  std::vector<TWorker> FWorkers;
};

}  // namespace qs

/*
 * Gathers byte counts per rule and period on a background thread and presents them as a tree, a
 * bar chart and a saved file. Start turns the controls into a request and launches a worker, which
 * never touches the widgets itself but queues Progress and Finish back to the main thread. Finish
 * stores the result in FReport, the one source that the table, the chart and the file writers
 * read. FGeneration ties each queued call to its query, so calls from a dropped query fall away.
 * Each query also has its own cancel flag, shared between window and worker.
 */
#include "console/ui/GUI.Usage.Report.h"

#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QDateEdit>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QSettings>
#include <QPushButton>
#include <QSplitter>
#include <QTreeWidget>
#include <QValueAxis>
#include <QVBoxLayout>
#include <algorithm>
#include <fstream>

#include "common/Common.DateUtil.h"
#include "console/Common.Report.CSV.h"
#include "console/Common.Report.HTML.h"
#include "console/ui/GUI.Messages.h"

namespace qs {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

QDate ToQDate(TDateTime Day) {
  int y, m, d;
  DecodeDate(Day, y, m, d);
  return QDate(y, m, d);
}

TDateTime FromQDate(const QDate& Day) { return EncodeDate(Day.year(), Day.month(), Day.day()); }

// The unit of the chart's axis for the largest value: bytes, kB, MB or GB (binary).
std::pair<double, const char*> ChartUnit(uint64_t Max) {
  // The largest value picks one unit for the whole chart, so the bars stay comparable. A maximum
  // of 1536 falls in the kB branch and is drawn as 1.5; 1023 stays in bytes.
  if (Max >= (uint64_t{1} << 30)) return {double(uint64_t{1} << 30), "GB"};
  if (Max >= (uint64_t{1} << 20)) return {double(uint64_t{1} << 20), "MB"};
  if (Max >= (uint64_t{1} << 10)) return {1024.0, "kB"};
  return {1.0, "bytes"};
}

// Item data roles of this window: the rule's ID on entries of the rule list, and the unrounded
// byte count on figure cells of the table, whose visible text is formatted.
constexpr int kRuleIDRole = Qt::UserRole;
constexpr int kBytesRole = Qt::UserRole + 1;

}  // namespace

TfmUsageReport::TfmUsageReport(TCtrl& Ctrl, const TGUIRuleItem* Rule, QWidget* Parent)
    : QWidget(Parent, Qt::Window), FCtrl(Ctrl) {
  setObjectName(Rule ? "fmRuleUsage" : "fmUsageReport");
  setWindowTitle(Rule ? Q("Rule Usage - " + Rule->Name) : QString("Usage Report"));
  auto* layout = new QHBoxLayout(this);

  // The choice on the left.
  auto* side = new QVBoxLayout;
  auto* rulesBox = new QGroupBox("Rules", this);
  auto* rulesLayout = new QVBoxLayout(rulesBox);
  lbRules = new QListWidget(rulesBox);
  lbRules->setObjectName("lbRules");
  const auto addRule = [this](const QString& Name, uint32_t ID, bool Checked) {
    auto* item = new QListWidgetItem(Name, lbRules);
    item->setData(kRuleIDRole, ID);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(Checked ? Qt::Checked : Qt::Unchecked);
  };
  addRule("All rules", 0, false);
  // Without a given rule, each listed rule starts checked; with one, only the entry with its ID
  // does. The "All rules" entry above has ID 0 and starts unchecked in both cases.
  for (const TGUIRuleItem& r : FCtrl.Rules) addRule(Q(r.Name), r.ID, !Rule || r.ID == Rule->ID);
  rulesLayout->addWidget(lbRules);
  side->addWidget(rulesBox, 1);

  auto* form = new QFormLayout;
  edFrom = new QDateEdit(this);
  edFrom->setObjectName("edFrom");
  edFrom->setCalendarPopup(true);
  edFrom->setDisplayFormat("yyyy-MM-dd");
  edTo = new QDateEdit(this);
  edTo->setObjectName("edTo");
  edTo->setCalendarPopup(true);
  edTo->setDisplayFormat("yyyy-MM-dd");
  const QDate today = ToQDate(Today());
  // The range starts on the first of the current month unless a rule was given: on 17 May it would
  // run from 1 May to 17 May.
  QDate from(today.year(), today.month(), 1);
  if (Rule) {
    // From the first day the rule's streams have counted.
    TDateTime first = 0;
    for (const TGUIRuleStreamItem& s : Rule->Streams)
      if (s.SinceDate > 0 && (first == 0 || s.SinceDate < first)) first = s.SinceDate;
    // The loop leaves first at 0 when no stream has a start date, and the range then shrinks to
    // today alone.
    from = first > 0 ? ToQDate(first) : today;
  }
  edFrom->setDate(from);
  edTo->setDate(today);
  form->addRow("From", edFrom);
  form->addRow("To", edTo);
  cbGrouping = new QComboBox(this);
  cbGrouping->setObjectName("cbGrouping");
  // Request casts the index of the chosen entry straight to TUsageGrouping, so the order of these
  // entries has to match the order of that enum.
  cbGrouping->addItems({"Day", "Week", "Month"});
  form->addRow("Group by", cbGrouping);
  side->addLayout(form);

  auto* run = new QHBoxLayout;
  btShow = new QPushButton("Show", this);
  btShow->setObjectName("btShow");
  btCancel = new QPushButton("Cancel", this);
  btCancel->setObjectName("btCancel");
  run->addWidget(btShow);
  run->addWidget(btCancel);
  side->addLayout(run);
  pbProgress = new QProgressBar(this);
  pbProgress->setObjectName("pbProgress");
  pbProgress->setFormat("%v of %m rules");
  side->addWidget(pbProgress);
  lbStatus = new QLabel(this);
  lbStatus->setObjectName("lbStatus");
  lbStatus->setWordWrap(true);
  side->addWidget(lbStatus);

  auto* fileBox = new QGroupBox("Save", this);
  auto* fileForm = new QFormLayout(fileBox);
  cbEncoding = new QComboBox(fileBox);
  cbEncoding->setObjectName("cbEncoding");
  // The encoding travels as item data, not as an index, so entries can be reordered without
  // changing the meaning of a stored preference. The preselected index below would have to follow,
  // though.
  cbEncoding->addItem("ANSI", int(TReportEncoding::reANSI));
  cbEncoding->addItem("UTF-8", int(TReportEncoding::reUTF8));
  cbEncoding->addItem("UTF-16", int(TReportEncoding::reUTF16LE));
  cbEncoding->setCurrentIndex(1);
  fileForm->addRow("CSV encoding", cbEncoding);
  edSeparator = new QLineEdit(fileBox);
  edSeparator->setObjectName("edSeparator");
  edSeparator->setMaxLength(1);
  edSeparator->setPlaceholderText(QString("%1 (locale)").arg(LocaleListSeparator()));
  fileForm->addRow("CSV separator", edSeparator);
  btSaveCSV = new QPushButton("Save as CSV...", fileBox);
  btSaveCSV->setObjectName("btSaveCSV");
  btSaveHTML = new QPushButton("Save as HTML...", fileBox);
  btSaveHTML->setObjectName("btSaveHTML");
  fileForm->addRow(btSaveCSV);
  fileForm->addRow(btSaveHTML);
  side->addWidget(fileBox);
  layout->addLayout(side);

  // The figures on the right: the table above, the chart of the current rule below.
  auto* split = new QSplitter(Qt::Vertical, this);
  tvReport = new QTreeWidget(split);
  tvReport->setObjectName("tvReport");
  tvReport->setHeaderLabels({"Day", "Received", "Sent", "Total"});
  tvReport->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  chChart = new QChartView(split);
  chChart->setObjectName("chChart");
  chChart->setRenderHint(QPainter::Antialiasing);
  chChart->setMinimumHeight(240);
  split->addWidget(tvReport);
  split->addWidget(chChart);
  layout->addWidget(split, 1);

  // The CSV format is the console's one choice, kept with its preferences.
  {
    QSettings prefs("Ostravel", "Quelstream");
    prefs.beginGroup("Report");
    const int encoding = cbEncoding->findData(prefs.value("CSVEncoding", int(TReportEncoding::reUTF8)).toInt());
    // findData gives -1 for a stored value that no entry carries; the UTF-8 preselection then
    // stays.
    if (encoding >= 0) cbEncoding->setCurrentIndex(encoding);
    edSeparator->setText(prefs.value("CSVSeparator").toString().left(1));
  }
  const auto keep = [this] {
    QSettings prefs("Ostravel", "Quelstream");
    prefs.beginGroup("Report");
    prefs.setValue("CSVEncoding", cbEncoding->currentData().toInt());
    prefs.setValue("CSVSeparator", edSeparator->text());
  };
  // Connected only after the stored values were loaded, so filling the controls above does not
  // write the preferences back. From here on each change is stored at once, without waiting for a
  // save.
  connect(cbEncoding, &QComboBox::currentIndexChanged, this, keep);
  connect(edSeparator, &QLineEdit::textChanged, this, keep);

  connect(btShow, &QPushButton::clicked, this, &TfmUsageReport::Start);
  connect(btCancel, &QPushButton::clicked, this, &TfmUsageReport::Cancel);
  connect(btSaveCSV, &QPushButton::clicked, this, [this] { SaveAs(TFormat::rfCSV); });
  connect(btSaveHTML, &QPushButton::clicked, this, [this] { SaveAs(TFormat::rfHTML); });
  // A period row has no chart of its own, so the selection climbs to its rule's top-level row.
  // ShowReport adds these rows in the order of FReport.Sections, which makes the row index the
  // section index. A null item, as when the tree is emptied, leaves the chart alone.
  connect(tvReport, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* Item) {
    while (Item && Item->parent()) Item = Item->parent();
    if (Item) ShowChart(tvReport->indexOfTopLevelItem(Item));
  });
  // Puts the buttons in their idle state; with no report yet, both save buttons are disabled. The
  // chart call after it installs an empty chart.
  SetRunning(false);
  ShowChart(-1);
  resize(1000, 640);
}

// The workers post to this object, so they must have ended before it goes away. FCancel is null if
// no query was ever started, and it covers only the latest query; earlier ones still in the list
// were cancelled or have finished. Joining can block until a worker returns from the command it is
// waiting for.
TfmUsageReport::~TfmUsageReport() {
  if (FCancel) *FCancel = true;
  for (TWorker& w : FWorkers)
    if (w.Thread.joinable()) w.Thread.join();
}

TUsageRequest TfmUsageReport::Request() const {
  TUsageRequest r;
  // Collects the checked entries in list order, with the name next to the ID so that the report
  // can label its sections without looking rules up again.
  for (int i = 0; i < lbRules->count(); ++i) {
    const QListWidgetItem* item = lbRules->item(i);
    if (item->checkState() == Qt::Checked) r.Rules.push_back({item->data(kRuleIDRole).toUInt(), item->text().toStdString()});
  }
  r.From = FromQDate(edFrom->date());
  r.To = FromQDate(edTo->date());
  r.Grouping = static_cast<TUsageGrouping>(cbGrouping->currentIndex());
  return r;
}

// Saving needs a report with at least one section and no running query. The state is computed from
// FReport at the time of the call, so a new report has to be stored before this runs, as Finish
// does.
void TfmUsageReport::SetRunning(bool On) {
  FRunning = On;
  btShow->setEnabled(!On);
  btCancel->setEnabled(On);
  btSaveCSV->setEnabled(!On && !FReport.Sections.empty());
  btSaveHTML->setEnabled(!On && !FReport.Sections.empty());
  pbProgress->setVisible(On);
}

void TfmUsageReport::Start() {
  if (FRunning) return;
  const TUsageRequest request = Request();
  if (request.Rules.empty()) {
    lbStatus->setText("Choose at least one rule.");
    return;
  }
  if (request.From > request.To) {
    lbStatus->setText("The first day comes after the last one.");
    return;
  }
  // Workers of earlier queries that have ended are joined now; a cancelled one may still wait
  // for its last answer and stays.
  std::erase_if(FWorkers, [](TWorker& W) {
    // A worker sets Done as its last statement, after posting its result, so the join below hardly
    // waits.
    if (!W.Done->load()) return false;
    W.Thread.join();
    return true;
  });
  const int generation = ++FGeneration;
  // A fresh flag for each query instead of resetting the old one: a cancelled worker may still be
  // running and holds its own pointer, and clearing a shared flag would set it going again.
  FCancel = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  pbProgress->setRange(0, int(request.Rules.size()));
  pbProgress->setValue(0);
  lbStatus->setText("Reading usage...");
  SetRunning(true);
  // The worker owns its client; the window's members are touched on the main thread only.
  std::thread worker([this, request, generation, done, cancel = FCancel, host = FCtrl.Client.Host,
                      password = FCtrl.Client.Password] {
    TGUIHttpClient client;
    client.Host = host;
    client.Password = password;
    TUsageReport report;
    QString error;
    bool complete = false;
    try {
      // The callback runs on the worker thread, so it only queues the call. The generation is
      // captured by value and still names this query when the main thread gets to it.
      complete = TGUIUsageQuery::Run(client, request, report, *cancel, [&](int Done, int Total) {
        QMetaObject::invokeMethod(this, [this, generation, Done, Total] { Progress(generation, Done, Total); },
                                  Qt::QueuedConnection);
      });
    } catch (const std::exception& e) {
      error = QString::fromStdString(e.what());
    }
    // Posted in every outcome, whether complete, failed or stopped early; Finish sorts them out.
    // The report is moved along, since the worker has no further use for it.
    QMetaObject::invokeMethod(
        this, [this, generation, complete, error, report = std::move(report)]() mutable {
          Finish(generation, complete, error, std::move(report));
        },
        Qt::QueuedConnection);
    *done = true;
  });
  // The thread object must be kept, because destroying a std::thread that is still joinable
  // terminates the program.
  FWorkers.push_back({std::move(worker), std::move(done)});
}

void TfmUsageReport::Cancel() {
  if (!FRunning) return;
  *FCancel = true;
  ++FGeneration;  // whatever the worker still sends is ignored
  lbStatus->setText("Cancelled.");
  SetRunning(false);
  // Emitted here because the Finish of this query will no longer match: started as generation 3,
  // it meets FGeneration 4 and returns before its own emit. Each ended query is thus announced
  // once.
  emit QueryEnded();
}

void TfmUsageReport::Progress(int Generation, int Done, int Total) {
  if (Generation != FGeneration) return;
  pbProgress->setRange(0, Total);
  pbProgress->setValue(Done);
}

void TfmUsageReport::Finish(int Generation, bool Complete, const QString& Error, TUsageReport Report) {
  if (Generation != FGeneration) return;
  // After an error or an incomplete run FReport is left as it was, so the previous report stays
  // visible and can still be saved.
  if (!Error.isEmpty()) {
    lbStatus->setText(Error);
  } else if (Complete) {
    FReport = std::move(Report);
    size_t periods = 0;
    for (const TUsageSection& s : FReport.Sections) periods += s.Rows.size();
    lbStatus->setText(Q(CountText("rule", int64_t(FReport.Sections.size())) + ", " +
                        CountText("period", int64_t(periods))));
    ShowReport();
  }
  SetRunning(false);
  emit QueryEnded();
}

void TfmUsageReport::ShowReport() {
  const TCommonSettings& s = FCtrl.Settings;
  tvReport->clear();
  tvReport->setHeaderLabels({PeriodHeading(FReport.Grouping), "Received", "Sent", "Total"});
  // Fills columns 1 to 3 of a rule's total row and of a period row alike; column 0 keeps the name
  // or period. The exact byte count goes into the tooltip and the item data.
  const auto fill = [&](QTreeWidgetItem& Row, const TUsageRow& U) {
    const uint64_t values[] = {U.RecvBytes, U.SendBytes, U.TotalBytes()};
    for (int c = 0; c < 3; ++c) {
      Row.setText(c + 1, Q(s.SizeText(values[c])));
      Row.setData(c + 1, kBytesRole, QVariant::fromValue<qulonglong>(values[c]));
      Row.setToolTip(c + 1, QString("%1 bytes").arg(values[c]));
      Row.setTextAlignment(c + 1, Qt::AlignRight | Qt::AlignVCenter);
    }
  };
  for (const TUsageSection& section : FReport.Sections) {
    auto* top = new QTreeWidgetItem(tvReport, {Q(section.Rule.Name)});
    QFont bold = top->font(0);
    bold.setBold(true);
    for (int c = 0; c < 4; ++c) top->setFont(c, bold);
    fill(*top, section.Totals());
    // The constructor attaches the new item to its parent row, which owns it from then on;
    // clearing the tree deletes them all.
    for (const TUsageRow& r : section.Rows) fill(*new QTreeWidgetItem(top, {Q(PeriodText(r.Start, FReport.Grouping))}), r);
    top->setExpanded(true);
  }
  if (tvReport->topLevelItemCount() > 0) tvReport->setCurrentItem(tvReport->topLevelItem(0));
  ShowChart(FReport.Sections.empty() ? -1 : 0);
}

void TfmUsageReport::ShowChart(int Section) {
  auto* chart = new QChart;
  chart->legend()->setAlignment(Qt::AlignBottom);
  // An index outside the sections, such as -1, skips the filling and leaves a blank chart in place
  // of the old one.
  if (Section >= 0 && Section < int(FReport.Sections.size())) {
    const TUsageSection& s = FReport.Sections[size_t(Section)];
    uint64_t max = 0;
    // Only received and sent values are drawn, so the total does not count towards the scale.
    for (const TUsageRow& r : s.Rows) max = std::max({max, r.RecvBytes, r.SendBytes});
    const auto [divisor, unit] = ChartUnit(max);
    auto* recv = new QBarSet("Received");
    auto* sent = new QBarSet("Sent");
    QStringList periods;
    for (const TUsageRow& r : s.Rows) {
      *recv << double(r.RecvBytes) / divisor;
      *sent << double(r.SendBytes) / divisor;
      periods << Q(PeriodText(r.Start, FReport.Grouping));
    }
    auto* series = new QBarSeries;
    series->append(recv);
    series->append(sent);
    chart->addSeries(series);
    auto* x = new QBarCategoryAxis;
    x->append(periods);
    chart->addAxis(x, Qt::AlignBottom);
    series->attachAxis(x);
    auto* y = new QValueAxis;
    y->setTitleText(unit);
    y->setMin(0);
    // Leaves a tenth of headroom above the tallest bar: a maximum of 1,572,864 bytes is 1.5 MB,
    // and the axis ends at 1.65. The lower limit of 1 keeps the axis from collapsing to zero
    // height when every value is 0.
    y->setMax(std::max(1.0, double(max) / divisor * 1.1));
    chart->addAxis(y, Qt::AlignLeft);
    series->attachAxis(y);
    chart->setTitle(Q(s.Rule.Name));
  }
  QChart* old = chChart->chart();
  chChart->setChart(chart);
  delete old;  // the view does not delete a chart it is given up for another
}

void TfmUsageReport::SaveReport(const QString& Path, TFormat Format) const {
  // Binary mode keeps the stream from translating line ends, which would break UTF-16 output on
  // Windows. An existing file is emptied first.
  std::ofstream file(Path.toStdString(), std::ios::binary | std::ios::trunc);
  if (!file) throw std::runtime_error("Cannot write " + Path.toStdString());
  if (Format == TFormat::rfCSV) {
    const QString sep = edSeparator->text();
    TCSVReportWriter writer(file, static_cast<TReportEncoding>(cbEncoding->currentData().toInt()),
                            sep.isEmpty() ? '\0' : sep.at(0).toLatin1());
    WriteUsageReport(FReport, writer);
  } else {
    const std::string title = std::string(kProductName) + " usage report, " + ShortDateText(FReport.From) + " - " +
                              ShortDateText(FReport.To);
    THTMLReportWriter writer(file, title);
    WriteUsageReport(FReport, writer);
  }
  // Written data may still sit in the stream's buffer, so a failure such as a full disk might show
  // only once it is flushed; the check has to come after.
  file.flush();
  if (!file) throw std::runtime_error("Cannot write " + Path.toStdString());
}

void TfmUsageReport::SaveAs(TFormat Format) {
  const bool csv = Format == TFormat::rfCSV;
  QString path = QFileDialog::getSaveFileName(this, csv ? "Save as CSV" : "Save as HTML", QString(),
                                              csv ? "CSV files (*.csv)" : "HTML files (*.html *.htm)");
  if (path.isEmpty()) return;
  // Adds an extension only if the name has none: "usage" becomes "usage.csv", while "usage.txt" is
  // kept as typed.
  if (QFileInfo(path).suffix().isEmpty()) path += csv ? ".csv" : ".html";
  try {
    SaveReport(path, Format);
  } catch (const std::exception& e) {
    TGUIMessages::Error(this, QString::fromStdString(e.what()));
  }
}

}  // namespace qs

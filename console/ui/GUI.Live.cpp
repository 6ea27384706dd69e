#include "console/ui/GUI.Live.h"

#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineSeries>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
#include <QTimer>
#include <QTreeWidget>
#include <QValueAxis>
#include <QVBoxLayout>
#include <set>

#include "common/Common.Exceptions.h"
#include "console/ui/GUI.Messages.h"

namespace qs {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The chart's unit for the peak rate: bytes, kB, MB or GB per second (binary).
std::pair<double, const char*> RateUnit(uint64_t Peak) {
  if (Peak >= (uint64_t{1} << 30)) return {double(uint64_t{1} << 30), "GB/s"};
  if (Peak >= (uint64_t{1} << 20)) return {double(uint64_t{1} << 20), "MB/s"};
  if (Peak >= (uint64_t{1} << 10)) return {1024.0, "kB/s"};
  return {1.0, "bytes/s"};
}

enum TColumn { colName, colReceived, colSent, colTotal, colConnections };

}  // namespace

TfmLiveUsage::TfmLiveUsage(TCtrl& Ctrl, QWidget* Parent)
    : QWidget(Parent, Qt::Window), FCtrl(Ctrl), FQuery(Ctrl, this) {
  setObjectName("fmLiveUsage");
  setWindowTitle("Live Usage Monitor");
  auto* layout = new QVBoxLayout(this);
  auto* split = new QSplitter(Qt::Vertical, this);
  lvStreams = new QTreeWidget(split);
  lvStreams->setObjectName("lvStreams");
  lvStreams->setHeaderLabels({"Rule / Address", "Received", "Sent", "Total", "Connections"});
  lvStreams->setUniformRowHeights(true);
  lvStreams->setAllColumnsShowFocus(true);
  lvStreams->setColumnWidth(colName, 220);
  for (int c = colReceived; c <= colConnections; ++c) lvStreams->headerItem()->setTextAlignment(c, Qt::AlignRight);
  chChart = new QChartView(split);
  chChart->setObjectName("chChart");
  chChart->setRenderHint(QPainter::Antialiasing);
  chChart->setMinimumHeight(220);
  auto* chart = new QChart;
  chart->legend()->setAlignment(Qt::AlignBottom);
  FRecvSeries = new QLineSeries;
  FRecvSeries->setName(Q(Ctrl.Settings.RecvLabel.empty() ? "Received" : Ctrl.Settings.RecvLabel));
  FSendSeries = new QLineSeries;
  FSendSeries->setName(Q(Ctrl.Settings.SendLabel.empty() ? "Sent" : Ctrl.Settings.SendLabel));
  chart->addSeries(FRecvSeries);
  chart->addSeries(FSendSeries);
  FAxisX = new QValueAxis;
  FAxisX->setRange(-kChartSeconds, 0);
  FAxisX->setTitleText("seconds");
  FAxisX->setLabelFormat("%d");
  FAxisY = new QValueAxis;
  FAxisY->setMin(0);
  chart->addAxis(FAxisX, Qt::AlignBottom);
  chart->addAxis(FAxisY, Qt::AlignLeft);
  for (QLineSeries* s : {FRecvSeries, FSendSeries}) {
    s->attachAxis(FAxisX);
    s->attachAxis(FAxisY);
  }
  QChart* initial = chChart->chart();
  chChart->setChart(chart);
  delete initial;  // the view gives up its own chart without deleting it
  split->addWidget(lvStreams);
  split->addWidget(chChart);
  layout->addWidget(split, 1);
  auto* bar = new QHBoxLayout;
  lbTotals = new QLabel(this);
  lbTotals->setObjectName("lbTotals");
  bar->addWidget(lbTotals, 1);
  cbPause = new QCheckBox("&Pause", this);
  cbPause->setObjectName("cbPause");
  bar->addWidget(cbPause);
  btClose = new QPushButton("Close", this);
  btClose->setObjectName("btClose");
  bar->addWidget(btClose);
  layout->addLayout(bar);
  connect(btClose, &QPushButton::clicked, this, &QWidget::close);
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, &QWidget::close);

  FStarted = QDateTime::currentMSecsSinceEpoch();
  FTimer = new QTimer(this);
  FTimer->setInterval(1000);
  connect(FTimer, &QTimer::timeout, this, [this] {
    if (!cbPause->isChecked()) Poll();
  });
  FTimer->start();
  resize(760, 560);
  FillChart();
  Poll();
}

void TfmLiveUsage::Poll() {
  auto live = std::make_shared<std::string>();
  auto rules = std::make_shared<std::unique_ptr<TGUIRuleList>>();
  const bool needRules = FNeedRules;
  FQuery.Start(
      [live, rules, needRules](TGUIHttpClient& Client) {
        if (needRules) {
          auto list = std::make_unique<TGUIRuleList>();
          list->LoadFromXML(Client.Execute(TXMLCommand::XmlGetRules), "items");
          *rules = std::move(list);
        }
        Client.Execute(TXMLCommand::XmlGetRealTimeUsage, {"items"}, {int32_t(10000)});
        *live = Client.ResponseDocument();
      },
      [this, live, rules](const QString& Error) { Show(Error, *live, std::move(*rules)); });
}

void TfmLiveUsage::Show(const QString& Error, const std::string& Live, std::unique_ptr<TGUIRuleList> Rules) {
  if (!Error.isEmpty()) {
    lbTotals->setText(TGUIMessages::Punctuated(Error));
    return;
  }
  if (Rules) {
    FRules = std::move(Rules);
    FNeedRules = false;
  }
  try {
    TCMDReader reader(Live);
    reader.Start();
    TLiveUsageList list;
    list.LoadFromXML(reader, "items");
    const int64_t in = reader.ReadInt64("in");
    const int64_t out = reader.ReadInt64("out");
    static const TGUIRuleList kNone;
    FSnapshot = BuildLiveSnapshot(list, in, out, FRules ? *FRules : kNone);
  } catch (const std::exception& e) {
    lbTotals->setText(TGUIMessages::Punctuated(Q(e.what())));
    return;
  }
  // A stream born since the rules were read: read them with the next poll.
  if (FSnapshot.UnknownStreams) FNeedRules = true;
  ++FSamples;
  FHistory.Add(double(QDateTime::currentMSecsSinceEpoch() - FStarted) / 1000.0, FSnapshot.Recv, FSnapshot.Send);
  FillTree();
  FillChart();
  emit Sampled();
}

void TfmLiveUsage::FillTree() {
  const TCommonSettings& s = FCtrl.Settings;
  std::set<uint32_t> collapsed;
  for (int i = 0; i < lvStreams->topLevelItemCount(); ++i)
    if (!lvStreams->topLevelItem(i)->isExpanded()) collapsed.insert(lvStreams->topLevelItem(i)->data(0, Qt::UserRole).toUInt());
  const auto fill = [&](QTreeWidgetItem& Row, uint64_t Recv, uint64_t Send, uint32_t Conns) {
    Row.setText(colReceived, Q(s.RateValueText(int64_t(Recv))));
    Row.setText(colSent, Q(s.RateValueText(int64_t(Send))));
    Row.setText(colTotal, Q(s.RateValueText(int64_t(Recv + Send))));
    Row.setText(colConnections, QString::number(Conns));
    for (int c = colReceived; c <= colConnections; ++c) Row.setTextAlignment(c, Qt::AlignRight | Qt::AlignVCenter);
  };
  const QSignalBlocker block(lvStreams);
  lvStreams->clear();
  for (const TLiveRuleRow& rule : FSnapshot.Rules) {
    auto* top = new QTreeWidgetItem(lvStreams, {Q(rule.Name)});
    top->setData(0, Qt::UserRole, rule.RuleID);
    QFont bold = top->font(0);
    bold.setBold(true);
    top->setFont(0, bold);
    fill(*top, rule.Recv, rule.Send, rule.Connections);
    for (const TLiveStreamRow& st : rule.Streams) fill(*new QTreeWidgetItem(top, {Q(st.Address)}), st.Recv, st.Send, st.Connections);
    top->setExpanded(!collapsed.count(rule.RuleID));
  }
  lbTotals->setText(QString("Total: %1 received, %2 sent, %3 (30 s average: %4 : %5)")
                        .arg(Q(s.RateValueText(int64_t(FSnapshot.Recv))), Q(s.RateValueText(int64_t(FSnapshot.Send))),
                             Q(CountText("connection", FSnapshot.Connections)),
                             Q(s.RateValueText(FSnapshot.In)), Q(s.RateValueText(FSnapshot.Out))));
}

void TfmLiveUsage::FillChart() {
  const auto [divisor, unit] = RateUnit(FHistory.Peak());
  QList<QPointF> recv, send;
  const double now = FHistory.Points().empty() ? 0 : FHistory.Points().back().Seconds;
  for (const TLiveHistory::TPoint& p : FHistory.Points()) {
    recv << QPointF(p.Seconds - now, double(p.Recv) / divisor);
    send << QPointF(p.Seconds - now, double(p.Send) / divisor);
  }
  FRecvSeries->replace(recv);
  FSendSeries->replace(send);
  FAxisY->setTitleText(unit);
  FAxisY->setRange(0, std::max(1.0, double(FHistory.Peak()) / divisor * 1.15));
}

}  // namespace qs

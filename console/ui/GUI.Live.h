#pragma once
// "Live Usage Monitor": the streams that carry traffic now, under their rules, with each
// stream's latest one-second rate (XmlGetRealTimeUsage, read every second in the background),
// the sums per rule made here, the open connections, and a chart of the totals over the last
// five minutes. The rules that name the streams are read again whenever an unknown stream
// shows up.

#include <QWidget>
#include <memory>

#include "console/GUI.Ctrl.h"
#include "console/GUI.LiveUsage.h"
#include "console/ui/GUI.Background.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QTimer;
class QTreeWidget;
class QChartView;
class QLineSeries;
class QValueAxis;

namespace qs {

class TfmLiveUsage : public QWidget {
  Q_OBJECT
 public:
  static constexpr double kChartSeconds = 300;

  TfmLiveUsage(TCtrl& Ctrl, QWidget* Parent);

  // One poll now (ignored while one runs); the timer calls it every second.
  void Poll();
  const TLiveSnapshot& Snapshot() const { return FSnapshot; }
  const TLiveHistory& History() const { return FHistory; }
  int Samples() const { return FSamples; }

  QTreeWidget* lvStreams;
  QChartView* chChart;
  QLabel* lbTotals;
  QCheckBox* cbPause;
  QPushButton* btClose;

 signals:
  void Sampled();

 private:
  void Show(const QString& Error, const std::string& Live, std::unique_ptr<TGUIRuleList> Rules);
  void FillTree();
  void FillChart();

  TCtrl& FCtrl;
  TGUIBackground FQuery;
  std::unique_ptr<TGUIRuleList> FRules;  // names the streams; read by the monitor itself
  TLiveSnapshot FSnapshot;
  TLiveHistory FHistory{kChartSeconds};
  QLineSeries* FRecvSeries;
  QLineSeries* FSendSeries;
  QValueAxis* FAxisX;
  QValueAxis* FAxisY;
  QTimer* FTimer;
  qint64 FStarted;
  int FSamples = 0;
  bool FNeedRules = true;
};

}  // namespace qs

#include "console/ui/GUI.Log.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "common/Common.DateUtil.h"
#include "common/Common.Exceptions.h"
#include "console/ui/GUI.Busy.h"
#include "console/ui/GUI.Messages.h"
#include "console/ui/GUI.Preferences.h"

namespace qs {

namespace {

class TLogList : public TRemotableList<TCommonLogItem> {};

// The entry's moment (a local date-time of the core) as this computer shows local times.
QString TimeText(TDateTime Moment) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(Moment, y, mo, d, h, mi, s, ms);
  const QDateTime t(QDate(y, mo, d), QTime(h, mi, s), Qt::LocalTime);
  return QLocale().toString(t, QLocale::ShortFormat);
}

}  // namespace

QString TfmLogView::SeverityText(TLogItemSeverity Severity) {
  switch (Severity) {
    case TLogItemSeverity::isError: return "Error";
    case TLogItemSeverity::isWarning: return "Warning";
    case TLogItemSeverity::isInfo: return "Information";
    case TLogItemSeverity::isCritical: return "Critical";
  }
  return {};
}

TfmLogView::TfmLogView(TCtrl& Ctrl, TGUIPreferences& Prefs, QWidget* Parent)
    : QWidget(Parent, Qt::Window), FCtrl(Ctrl), FPrefs(Prefs), FQuery(Ctrl, this) {
  setObjectName("fmLogView");
  setWindowTitle("Event Log");
  auto* layout = new QVBoxLayout(this);
  auto* bar = new QHBoxLayout;
  cbSeverity = new QComboBox(this);
  cbSeverity->setObjectName("cbSeverity");
  cbSeverity->addItems({"All entries", "Errors", "Warnings", "Information"});
  bar->addWidget(cbSeverity);
  edFilter = new QLineEdit(this);
  edFilter->setObjectName("edFilter");
  edFilter->setPlaceholderText("Filter by text");
  edFilter->setClearButtonEnabled(true);
  bar->addWidget(edFilter, 1);
  cbOldestFirst = new QCheckBox("&Oldest first", this);
  cbOldestFirst->setObjectName("cbOldestFirst");
  cbOldestFirst->setChecked(Prefs.LogShowOldestFirst);
  bar->addWidget(cbOldestFirst);
  cbErrorsOnly = new QCheckBox("Errors o&nly", this);
  cbErrorsOnly->setObjectName("cbErrorsOnly");
  cbErrorsOnly->setChecked(Prefs.LogShowErrorsOnly);
  bar->addWidget(cbErrorsOnly);
  layout->addLayout(bar);

  lvLog = new QTreeWidget(this);
  lvLog->setObjectName("lvLog");
  lvLog->setHeaderLabels({"Time", "Severity", "Message"});
  lvLog->setRootIsDecorated(false);
  lvLog->setUniformRowHeights(true);
  lvLog->setAllColumnsShowFocus(true);
  lvLog->setColumnWidth(0, 150);
  lvLog->setColumnWidth(1, 90);
  layout->addWidget(lvLog, 1);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(new QLabel("Auto refresh", this));
  cbAutoRefresh = new QComboBox(this);
  cbAutoRefresh->setObjectName("cbAutoRefresh");
  for (auto [caption, seconds] : {std::pair{"Off", 0}, {"10 secs", 10}, {"30 secs", 30}, {"60 secs", 60}})
    cbAutoRefresh->addItem(caption, seconds);
  cbAutoRefresh->setCurrentIndex(std::max(0, cbAutoRefresh->findData(Prefs.AutoRefreshInterval)));
  buttons->addWidget(cbAutoRefresh);
  lbStatus = new QLabel(this);
  lbStatus->setObjectName("lbStatus");
  buttons->addWidget(lbStatus, 1);
  btRefresh = new QPushButton("&Refresh", this);
  btRefresh->setObjectName("btRefresh");
  btRefresh->setShortcut(QKeySequence(Qt::Key_F5));
  btErase = new QPushButton("&Erase Log", this);
  btErase->setObjectName("btErase");
  btClose = new QPushButton("Close", this);
  btClose->setObjectName("btClose");
  for (QPushButton* b : {btRefresh, btErase, btClose}) buttons->addWidget(b);
  layout->addLayout(buttons);
  btErase->setEnabled(!Ctrl.IsLimitedSession());

  connect(cbSeverity, &QComboBox::currentIndexChanged, this, &TfmLogView::ApplyFilter);
  connect(edFilter, &QLineEdit::textChanged, this, &TfmLogView::ApplyFilter);
  connect(cbOldestFirst, &QCheckBox::toggled, this, [this](bool On) {
    FPrefs.LogShowOldestFirst = On;
    ApplyFilter();
  });
  connect(cbErrorsOnly, &QCheckBox::toggled, this, [this](bool On) {
    FPrefs.LogShowErrorsOnly = On;
    Refresh();
  });
  connect(cbAutoRefresh, &QComboBox::currentIndexChanged, this,
          [this] {
            FPrefs.AutoRefreshInterval = cbAutoRefresh->currentData().toInt();
            emit IntervalChanged(FPrefs.AutoRefreshInterval);
          });
  connect(btRefresh, &QPushButton::clicked, this, &TfmLogView::Refresh);
  connect(btErase, &QPushButton::clicked, this, &TfmLogView::Erase);
  connect(btClose, &QPushButton::clicked, this, &QWidget::close);
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, &QWidget::close);

  FTimer = new QTimer(this);
  FTimer->setInterval(1000);
  connect(FTimer, &QTimer::timeout, this, [this] {
    const int interval = cbAutoRefresh->currentData().toInt();
    if (interval > 0 && ++FTicks % interval == 0 && TGUIMessages::OpenCount() == 0) Refresh();
  });
  FTimer->start();
  resize(820, 460);
  Refresh();
}

void TfmLogView::Refresh() {
  const int32_t mask = cbErrorsOnly->isChecked() ? 1 << int(TLogItemSeverity::isError) : 0;
  auto entries = std::make_shared<std::vector<TEntry>>();
  const bool started = FQuery.Start(
      [entries, mask](TGUIHttpClient& Client) {
        TCMDReader& reader = Client.Execute(TXMLCommand::XmlGetLog, {"items"}, {mask});
        TLogList list;
        list.LoadFromXML(reader, "items");
        for (const TCommonLogItem& e : list)
          entries->push_back({e.ID, TimeText(e.TimeStamp), e.Severity, QString::fromStdString(e.Msg)});
      },
      [this, entries](const QString& Error) { Loaded(Error, *entries); });
  if (started) lbStatus->setText("Reading...");
  else FPending = true;
}

void TfmLogView::Loaded(const QString& Error, const std::vector<TEntry>& Entries) {
  ++FReads;
  if (!Error.isEmpty()) {
    lbStatus->setText(TGUIMessages::Punctuated(Error));
  } else {
    FEntries = Entries;
    ApplyFilter();
  }
  if (FPending) {
    FPending = false;
    Refresh();
    return;
  }
  emit Refreshed();
}

void TfmLogView::ApplyFilter() {
  const int severity = cbSeverity->currentIndex();  // 0 all, then error, warning, information
  const QString text = edFilter->text().trimmed();
  const QSignalBlocker block(lvLog);
  lvLog->clear();
  int shown = 0;
  const auto add = [&](const TEntry& e) {
    if (severity == 1 && e.Severity != TLogItemSeverity::isError && e.Severity != TLogItemSeverity::isCritical) return;
    if (severity == 2 && e.Severity != TLogItemSeverity::isWarning) return;
    if (severity == 3 && e.Severity != TLogItemSeverity::isInfo) return;
    if (!text.isEmpty() && !e.Msg.contains(text, Qt::CaseInsensitive)) return;
    auto* row = new QTreeWidgetItem(lvLog, {e.Time, SeverityText(e.Severity), e.Msg});
    row->setData(0, Qt::UserRole, e.ID);
    if (e.Severity == TLogItemSeverity::isError || e.Severity == TLogItemSeverity::isCritical)
      row->setForeground(1, QColor(0xb0, 0x20, 0x20));
    else if (e.Severity == TLogItemSeverity::isWarning)
      row->setForeground(1, QColor(0x9a, 0x6a, 0x00));
    ++shown;
  };
  if (cbOldestFirst->isChecked()) {
    for (const TEntry& e : FEntries) add(e);
  } else {
    for (auto it = FEntries.rbegin(); it != FEntries.rend(); ++it) add(*it);
  }
  lbStatus->setText(QString("%1 of %2").arg(QString::fromStdString(CountText("entry", shown))).arg(FEntries.size()));
}

void TfmLogView::Erase() {
  if (!btErase->isEnabled()) return;
  if (!TGUIMessages::Question(this, "Do you REALLY want to ERASE the event log?")) return;
  try {
    TGUIBusy::Run(this, FCtrl, "Erasing the event log...",
                  [](TGUIHttpClient& Client) { Client.Execute(TXMLCommand::XmlEraseLog); });
  } catch (const std::exception& e) {
    TGUIMessages::Error(this, QString::fromStdString(e.what()));
  }
  Refresh();
}

}  // namespace qs

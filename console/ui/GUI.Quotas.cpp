#include "console/ui/GUI.Quotas.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <limits>

#include "common/Common.DateUtil.h"
#include "common/Common.Exceptions.h"
#include "console/ui/GUI.Busy.h"
#include "console/ui/GUI.Messages.h"

namespace qs {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

const QStringList& DayCaptions() {
  static const QStringList days = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  return days;
}

QSpinBox* MBBox(QWidget* Parent, const char* Name) {
  auto* box = new QSpinBox(Parent);
  box->setObjectName(Name);
  box->setRange(1, std::numeric_limits<int32_t>::max());
  box->setSuffix(" MB");
  return box;
}

TRuleRateValue ParseRate(const QLineEdit* Edit) {
  TRuleRateValue v;
  try {
    v.SetAsString(Edit->text().trimmed().toStdString());
  } catch (const std::exception& e) {
    throw EInputError(e.what(), const_cast<QLineEdit*>(Edit));
  }
  return v;
}

}  // namespace

// ---- TfmQuotas ---------------------------------------------------------------------------------

TfmQuotas::TfmQuotas(TCtrl& Ctrl, QWidget* Parent)
    : TfmListManager(Ctrl, Ctrl.Quotas, "Quotas", "fmQuotas", {"Quota Name", "Quota", "Initial Rate", "Reduced Rate"},
                     Parent) {
  btBoosts = new QPushButton("&Boosts...", this);
  btBoosts->setObjectName("btBoosts");
  btBoosts->setAutoDefault(false);
  Buttons()->insertWidget(3, btBoosts);
  setTabOrder(btRemove, btBoosts);
  setTabOrder(btBoosts, btClose);
  connect(btBoosts, &QPushButton::clicked, this, &TfmQuotas::Boosts);
  connect(lvItems, &QTreeWidget::itemSelectionChanged, this, [this] {
    btBoosts->setEnabled(SelectedID() != 0 && FCtrl.IsAllowed(TLimitedEnabled::leQuotaBoost));
  });
  SetAllowed(FCtrl.IsAllowed(TLimitedEnabled::leQuotaAdd), FCtrl.IsAllowed(TLimitedEnabled::leQuotaEdit),
             FCtrl.IsAllowed(TLimitedEnabled::leQuotaRemove));
  Reload();
  btBoosts->setEnabled(SelectedID() != 0 && FCtrl.IsAllowed(TLimitedEnabled::leQuotaBoost));
  resize(680, 380);
}

QStringList TfmQuotas::RowOf(const TGUIQuotaItem& Item) const {
  const TCommonSettings& s = FCtrl.Settings;
  return {Q(Item.Name), Q(Item.ToString()), Q(s.RateText(Item.InitialRate)), Q(s.RateText(Item.ReducedRate))};
}

bool TfmQuotas::RunEditor(uint32_t ID) {
  TGUIQuotaItem start(FCtrl.Settings);
  if (const TGUIQuotaItem* q = FindIn(FCtrl.Quotas, ID)) start.Assign(*q);
  else {
    start.InitialRate.SetAsString("Unlimited");
    start.ReducedRate.SetAsString("Blocked");
    start.Threshold = TVolumeThreshold(100, 100);
    start.Period = TQuotaPeriod::qpPerDay;
    start.WeekBeginsOn = FCtrl.Settings.WeekBeginsOn ? FCtrl.Settings.WeekBeginsOn : 1;
    start.MonthBeginsOn = FCtrl.Settings.MonthBeginsOn ? FCtrl.Settings.MonthBeginsOn : 1;
  }
  TfmQuotaEdit editor(FCtrl, start, this);
  return editor.exec() == QDialog::Accepted;
}

void TfmQuotas::Boosts() {
  const uint32_t id = SelectedID();
  if (!id) return;
  TfmQuotaBoosts boosts(FCtrl, id, this);
  boosts.exec();
}

// ---- TfmQuotaEdit ------------------------------------------------------------------------------

const QStringList& TfmQuotaEdit::PeriodCaptions() {
  static const QStringList captions = {"Per hour(s)", "Per day", "Per week", "Per month", "Indefinitely", "Per minute(s)"};
  return captions;
}

TfmQuotaEdit::TfmQuotaEdit(TCtrl& Ctrl, const TCommonQuotaItem& Quota, QWidget* Parent)
    : TGUIDialog(Parent), FCtrl(Ctrl), FQuota(std::make_shared<TGUIQuotaItem>(Ctrl.Settings)) {
  FQuota->Assign(Quota);
  setObjectName("fmQuotaEdit");
  setWindowTitle(Quota.ID ? "Edit Quota" : "Add Quota");
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  edName = new QLineEdit(Q(Quota.Name), this);
  edName->setObjectName("edName");
  form->addRow("Quota &Name", edName);
  edInitialRate = new QLineEdit(Q(Quota.InitialRate.GetAsString()), this);
  edInitialRate->setObjectName("edInitialRate");
  edInitialRate->setToolTip("Bytes per second, receive:send (512 or 65536:16384), Unlimited or Blocked");
  form->addRow("&Initial rate (bytes/s)", edInitialRate);
  edReducedRate = new QLineEdit(Q(Quota.ReducedRate.GetAsString()), this);
  edReducedRate->setObjectName("edReducedRate");
  edReducedRate->setToolTip("Bytes per second once the quota is used up; also Blocked or Suspended");
  form->addRow("&Reduced rate (bytes/s)", edReducedRate);
  cbSmoothDrop = new QCheckBox("&Smooth drop (lower the rate in steps while nearing the threshold)", this);
  cbSmoothDrop->setObjectName("cbSmoothDrop");
  cbSmoothDrop->setChecked(Quota.SmoothDrop);
  form->addRow(cbSmoothDrop);
  edRecvMB = MBBox(this, "edRecvMB");
  edRecvMB->setValue(std::max(1, Quota.Threshold.InValue));
  form->addRow("Threshold, recei&ved", edRecvMB);
  edSendMB = MBBox(this, "edSendMB");
  edSendMB->setValue(std::max(1, Quota.Threshold.OutValue));
  form->addRow("Threshold, sen&t", edSendMB);
  cbCountMethod = new QComboBox(this);
  cbCountMethod->setObjectName("cbCountMethod");
  cbCountMethod->addItems({"Either direction reaching its threshold", "The sum of both directions"});
  cbCountMethod->setCurrentIndex(int(Quota.CountMethod));
  form->addRow("&Count", cbCountMethod);
  cbPeriod = new QComboBox(this);
  cbPeriod->setObjectName("cbPeriod");
  cbPeriod->addItems(PeriodCaptions());
  cbPeriod->setCurrentIndex(int(Quota.Period));
  form->addRow("&Period", cbPeriod);
  edHours = new QSpinBox(this);
  edHours->setObjectName("edHours");
  edHours->setRange(1, 24);
  edHours->setValue(int(std::clamp<uint32_t>(Quota.Hours, 1, 24)));
  form->addRow("&Hours", edHours);
  edMinutes = new QSpinBox(this);
  edMinutes->setObjectName("edMinutes");
  edMinutes->setRange(1, 1440);
  edMinutes->setValue(int(std::clamp<uint32_t>(Quota.Minutes, 1, 1440)));
  form->addRow("&Minutes", edMinutes);
  cbWeekBegins = new QComboBox(this);
  cbWeekBegins->setObjectName("cbWeekBegins");
  cbWeekBegins->addItems(DayCaptions());
  cbWeekBegins->setCurrentIndex(std::clamp<int>(Quota.WeekBeginsOn, 1, 7) - 1);
  form->addRow("&Week begins on", cbWeekBegins);
  edMonthBegins = new QSpinBox(this);
  edMonthBegins->setObjectName("edMonthBegins");
  edMonthBegins->setRange(1, 31);
  edMonthBegins->setValue(std::clamp<int>(Quota.MonthBeginsOn, 1, 31));
  form->addRow("Month &begins on day", edMonthBegins);
  layout->addLayout(form);
  AddButtons(layout);
  connect(cbPeriod, &QComboBox::currentIndexChanged, this, &TfmQuotaEdit::PeriodChanged);
  PeriodChanged();
}

void TfmQuotaEdit::PeriodChanged() {
  const auto p = static_cast<TQuotaPeriod>(cbPeriod->currentIndex());
  edHours->setEnabled(p == TQuotaPeriod::qpPerHour);
  edMinutes->setEnabled(p == TQuotaPeriod::qpPerMin);
  cbWeekBegins->setEnabled(p == TQuotaPeriod::qpPerWeek);
  edMonthBegins->setEnabled(p == TQuotaPeriod::qpPerMonth);
}

void TfmQuotaEdit::Validate() {
  if (edName->text().trimmed().isEmpty()) throw EValueNeeded("Quota Name", edName);
  if (edInitialRate->text().trimmed().isEmpty()) throw EValueNeeded("Initial rate", edInitialRate);
  const TRuleRateValue initial = ParseRate(edInitialRate);
  if (initial.IsSuspended()) throw EInputError("The initial rate cannot be Suspended", edInitialRate);
  if (edReducedRate->text().trimmed().isEmpty()) throw EValueNeeded("Reduced rate", edReducedRate);
  ParseRate(edReducedRate);
}

void TfmQuotaEdit::Commit() {
  TGUIQuotaItem& q = *FQuota;
  q.Name = edName->text().trimmed().toStdString();
  q.InitialRate.Assign(ParseRate(edInitialRate));
  q.ReducedRate.Assign(ParseRate(edReducedRate));
  q.SmoothDrop = cbSmoothDrop->isChecked();
  q.Threshold = TVolumeThreshold(edRecvMB->value(), edSendMB->value());
  q.Period = static_cast<TQuotaPeriod>(cbPeriod->currentIndex());
  q.Hours = uint32_t(edHours->value());
  q.Minutes = uint32_t(edMinutes->value());
  q.WeekBeginsOn = TDayOfWeek(cbWeekBegins->currentIndex() + 1);
  q.MonthBeginsOn = TDayOfMonth(edMonthBegins->value());
  q.CountMethod = static_cast<TQuotaCountMethod>(cbCountMethod->currentIndex());
  StoreRecord(this, FCtrl, q.ID ? TXMLCommand::XmlEditQuota : TXMLCommand::XmlAddQuota, FQuota);
}

// ---- TfmQuotaBoosts ----------------------------------------------------------------------------

TfmQuotaBoosts::TfmQuotaBoosts(TCtrl& Ctrl, uint32_t QuotaID, QWidget* Parent)
    : QDialog(Parent), FCtrl(Ctrl), FQuotaID(QuotaID) {
  setObjectName("fmQuotaBoosts");
  const TGUIQuotaItem* quota = FindIn(Ctrl.Quotas, QuotaID);
  setWindowTitle("Quota Boosts - " + (quota ? Q(quota->Name) : QString::number(QuotaID)));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  cbRule = new QComboBox(this);
  cbRule->setObjectName("cbRule");
  for (const TGUIRuleItem& r : Ctrl.Rules)
    if (r.RateType == TRuleRateType::rtQuota && r.QuotaID == QuotaID) cbRule->addItem(Q(r.Name), r.ID);
  form->addRow("&Rule", cbRule);
  layout->addLayout(form);
  lvBoosts = new QTreeWidget(this);
  lvBoosts->setObjectName("lvBoosts");
  lvBoosts->setHeaderLabels({"Effective", "Boost", "Active", "Comment"});
  lvBoosts->setRootIsDecorated(false);
  lvBoosts->setAllColumnsShowFocus(true);
  layout->addWidget(lvBoosts, 1);
  auto* row = new QHBoxLayout;
  btAdd = new QPushButton("&Add...", this);
  btAdd->setObjectName("btAdd");
  btRemove = new QPushButton("&Remove", this);
  btRemove->setObjectName("btRemove");
  btClose = new QPushButton("Close", this);
  btClose->setObjectName("btClose");
  for (QPushButton* b : {btAdd, btRemove}) row->addWidget(b);
  row->addStretch(1);
  row->addWidget(btClose);
  for (QPushButton* b : {btAdd, btRemove, btClose}) b->setAutoDefault(false);
  layout->addLayout(row);
  if (cbRule->count() == 0) {
    auto* none = new QLabel("No rule uses this quota: a boost belongs to a rule under its quota.", this);
    none->setWordWrap(true);
    layout->insertWidget(1, none);
  }
  connect(cbRule, &QComboBox::currentIndexChanged, this, &TfmQuotaBoosts::Reload);
  connect(btAdd, &QPushButton::clicked, this, [this] {
    TfmQuotaBoostAdd dialog(this);
    if (dialog.exec() == QDialog::Accepted)
      AddBoost(dialog.edRecvMB->value(), dialog.edSendMB->value(), dialog.edComment->text());
  });
  connect(btRemove, &QPushButton::clicked, this, &TfmQuotaBoosts::RemoveBoost);
  connect(btClose, &QPushButton::clicked, this, &QDialog::reject);
  resize(560, 320);
  Reload();
}

std::string TfmQuotaBoosts::Key() const {
  return std::to_string(cbRule->currentData().toUInt()) + "," + std::to_string(FQuotaID);
}

void TfmQuotaBoosts::Reload() {
  const bool rule = cbRule->currentIndex() >= 0;
  btAdd->setEnabled(rule);
  lvBoosts->clear();
  FBoosts.Clear();
  if (rule) {
    try {
      auto answer = std::make_shared<std::string>();
      const std::string key = Key();
      if (TGUIBusy::Run(this, FCtrl, "Reading from the core...", [answer, key](TGUIHttpClient& Client) {
            Client.Execute(TXMLCommand::XmlGetQuotaBoosts, {"id"}, {key});
            *answer = Client.ResponseDocument();
          })) {
        TCMDReader reader(static_cast<const std::string&>(*answer));
        reader.Start();
        FBoosts.LoadFromXML(reader, "items");
      }
    } catch (const std::exception& e) {
      TGUIMessages::Error(this, Q(e.what()));
    }
  }
  const TCommonSettings& s = FCtrl.Settings;
  for (const TQuotaBoostItem& b : FBoosts)
    new QTreeWidgetItem(lvBoosts, {Q(s.DateTimeText(b.Effective)), Q(s.ThresholdText(b.Threshold)),
                                   b.Active ? "Yes" : "No", Q(b.Comment)});
  for (int c = 0; c < 3; ++c) lvBoosts->resizeColumnToContents(c);
  if (lvBoosts->topLevelItemCount() > 0) lvBoosts->setCurrentItem(lvBoosts->topLevelItem(0));
  btRemove->setEnabled(lvBoosts->currentItem() != nullptr);
}

bool TfmQuotaBoosts::AddBoost(int RecvMB, int SendMB, const QString& Comment) {
  if (cbRule->currentIndex() < 0) return false;
  auto boost = std::make_shared<TQuotaBoostItem>();
  boost->Effective = Now();
  boost->Threshold = TVolumeThreshold(RecvMB, SendMB);
  boost->Comment = Comment.trimmed().toStdString();
  const std::string key = Key();
  bool stored = false;
  try {
    stored = TGUIBusy::Run(this, FCtrl, "Sending to the core...", [boost, key](TGUIHttpClient& Client) {
      Client.Execute(TXMLCommand::XmlAddQuotaBoost, {"id", "item"}, {key, std::cref<TRemotable>(*boost)});
    });
  } catch (const std::exception& e) {
    TGUIMessages::Error(this, Q(e.what()));
  }
  Reload();
  return stored;
}

void TfmQuotaBoosts::RemoveBoost() {
  QTreeWidgetItem* row = lvBoosts->currentItem();
  if (!row) return;
  const int index = lvBoosts->indexOfTopLevelItem(row);
  if (!TGUIMessages::Question(this, Q(Format("OK to delete %s?", ("the boost of " + row->text(1).toStdString()).c_str()))))
    return;
  auto boost = std::make_shared<TQuotaBoostItem>();
  boost->Assign(FBoosts[index]);
  const std::string key = Key();
  try {
    TGUIBusy::Run(this, FCtrl, "Sending to the core...", [boost, key](TGUIHttpClient& Client) {
      Client.Execute(TXMLCommand::XmlDelQuotaBoost, {"id", "item"}, {key, std::cref<TRemotable>(*boost)});
    });
  } catch (const std::exception& e) {
    TGUIMessages::Error(this, Q(e.what()));
  }
  Reload();
}

// ---- TfmQuotaBoostAdd --------------------------------------------------------------------------

TfmQuotaBoostAdd::TfmQuotaBoostAdd(QWidget* Parent) : TGUIDialog(Parent) {
  setObjectName("fmQuotaBoostAdd");
  setWindowTitle("Add Quota Boost");
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  edRecvMB = MBBox(this, "edRecvMB");
  edRecvMB->setValue(100);
  form->addRow("Boost, recei&ved", edRecvMB);
  edSendMB = MBBox(this, "edSendMB");
  edSendMB->setValue(100);
  form->addRow("Boost, sen&t", edSendMB);
  edComment = new QLineEdit(this);
  edComment->setObjectName("edComment");
  form->addRow("&Comment", edComment);
  layout->addLayout(form);
  layout->addWidget(new QLabel("The boost counts from now to the end of the quota's current period.", this));
  AddButtons(layout);
}

void TfmQuotaBoostAdd::Validate() {
  if (edComment->text().trimmed().isEmpty()) throw EValueNeeded("Comment", edComment);
}

}  // namespace qs

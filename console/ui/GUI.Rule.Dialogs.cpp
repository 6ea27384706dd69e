#include "console/ui/GUI.Rule.Dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "common/Common.DateUtil.h"
#include "console/GUI.Ctrl.h"
#include "console/ui/GUI.Frame.Penalty.h"
#include "console/ui/GUI.Frame.Target.h"
#include "console/ui/GUI.HWLookup.h"
#include "console/ui/IPEdit.h"

namespace qs {

// ---- Advanced Rule Settings -------------------------------------------------------------------

TfmRuleAddAdvanced::TfmRuleAddAdvanced(TCtrl& Ctrl, TCommonRuleItem& Rule, QWidget* Parent)
    : TGUIDialog(Parent), FRule(Rule) {
  setObjectName("fmRuleAddAdvanced");
  setWindowTitle("Advanced Rule Settings");
  auto* layout = new QVBoxLayout(this);
  cbFlood = new QCheckBox("Enable short packet flood penalty", this);
  cbFlood->setObjectName("cbFlood");
  layout->addWidget(cbFlood);

  auto* extra = new QGroupBox("Extra conditions", this);
  auto* form = new QFormLayout(extra);
  cbHWMatch = new QComboBox(extra);
  cbHWMatch->setObjectName("cbHWMatch");
  cbHWMatch->addItems({"None", "Enabled"});
  auto* hwRow = new QHBoxLayout;
  hwRow->addWidget(cbHWMatch);
  edHWAddr = new THWAddrEdit(extra);
  edHWAddr->setObjectName("edHWAddr");
  hwRow->addWidget(edHWAddr, 1);
  btLookup = new QPushButton("...", extra);
  btLookup->setObjectName("btLookup");
  btLookup->setToolTip("MAC Address Lookup");
  hwRow->addWidget(btLookup);
  form->addRow("MAC address matching", hwRow);
  cbIPHead = new QComboBox(extra);
  cbIPHead->setObjectName("cbIPHead");
  cbIPHead->addItems({"None", "Type of Service / DSCP", "Time to live / Hop Limit", "Protocol / Next Header"});
  auto* ipRow = new QHBoxLayout;
  ipRow->addWidget(cbIPHead, 1);
  edIPHead = new QSpinBox(extra);
  edIPHead->setObjectName("edIPHead");
  edIPHead->setRange(0, 255);
  ipRow->addWidget(edIPHead);
  form->addRow("IP layer field matching", ipRow);
  layout->addWidget(extra);

  auto* dpi = new QGroupBox("DPI matching", this);
  auto* dpiLayout = new QVBoxLayout(dpi);
  DPI = new TfmDPIGroups(dpi);
  DPI->setObjectName("fmDPIMatch");
  dpiLayout->addWidget(DPI);
  layout->addWidget(dpi);
  AddButtons(layout);

  const auto update = [this] {
    edHWAddr->setEnabled(cbHWMatch->currentIndex() == 1);
    btLookup->setEnabled(cbHWMatch->currentIndex() == 1);
    edIPHead->setEnabled(cbIPHead->currentIndex() != 0);
  };
  connect(cbHWMatch, &QComboBox::currentIndexChanged, this, update);
  connect(cbIPHead, &QComboBox::currentIndexChanged, this, update);
  connect(btLookup, &QPushButton::clicked, this, [this, &Ctrl] {
    TfmHWLookup lookup(Ctrl, this);
    if (lookup.exec() == QDialog::Accepted) edHWAddr->setText(lookup.Result());
  });

  cbFlood->setChecked(FRule.FloodPenalty);
  cbHWMatch->setCurrentIndex(FRule.HWAddrMatch.Kind == TRuleHWAddrMatchKind::mkEnabled ? 1 : 0);
  if (FRule.HWAddrMatch.Kind == TRuleHWAddrMatchKind::mkEnabled) edHWAddr->SetAddr(FRule.HWAddrMatch.Value);
  cbIPHead->setCurrentIndex(static_cast<int>(FRule.IPHeadMatch.Kind));
  edIPHead->setValue(FRule.IPHeadMatch.Value);
  DPI->SetMask(FRule.DPIMask);
  update();
}

void TfmRuleAddAdvanced::Validate() {
  THWAddr hw;
  if (cbHWMatch->currentIndex() == 1 && !edHWAddr->GetAddr(hw)) throw EValueNeeded("a correct MAC address", edHWAddr);
}

void TfmRuleAddAdvanced::Commit() {
  FRule.FloodPenalty = cbFlood->isChecked();
  const bool hw = cbHWMatch->currentIndex() == 1;
  FRule.HWAddrMatch.Kind = hw ? TRuleHWAddrMatchKind::mkEnabled : TRuleHWAddrMatchKind::mkNoHWAddr;
  if (hw) edHWAddr->GetAddr(FRule.HWAddrMatch.Value);
  FRule.IPHeadMatch.Kind = static_cast<TRuleIPHeadMatchKind>(cbIPHead->currentIndex());
  FRule.IPHeadMatch.Value = static_cast<uint8_t>(edIPHead->value());
  FRule.DPIMask = DPI->Mask();
}

// ---- Date Binding -----------------------------------------------------------------------------

namespace {

QDateTime ToQDateTime(TDateTime Value) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(Value, y, mo, d, h, mi, s, ms);
  return QDateTime(QDate(y, mo, d), QTime(h, mi, s));
}

}  // namespace

TfmRuleValidity::TfmRuleValidity(TCommonRuleItem& Rule, QWidget* Parent) : TGUIDialog(Parent), FRule(Rule) {
  setObjectName("fmRuleValidity");
  setWindowTitle("Date Binding");
  auto* layout = new QVBoxLayout(this);
  auto* box = new QGroupBox("Subject to scheduling this rule is enabled", this);
  auto* boxLayout = new QVBoxLayout(box);
  rbAlways = new QRadioButton("Always", box);
  rbAlways->setObjectName("rbAlways");
  rbBefore = new QRadioButton("Before a specific date", box);
  rbBefore->setObjectName("rbBefore");
  rbAfter = new QRadioButton("After a specific date", box);
  rbAfter->setObjectName("rbAfter");
  rbMonthly = new QRadioButton("On a specific day each month", box);
  rbMonthly->setObjectName("rbMonthly");
  for (QRadioButton* b : {rbAlways, rbBefore, rbAfter, rbMonthly}) boxLayout->addWidget(b);
  auto* moment = new QHBoxLayout;
  edDate = new QDateEdit(box);
  edDate->setObjectName("edDate");
  edDate->setCalendarPopup(true);
  edDate->setDisplayFormat("yyyy-MM-dd");
  edTime = new QTimeEdit(box);
  edTime->setObjectName("edTime");
  edTime->setDisplayFormat("HH:mm");
  moment->addWidget(edDate);
  moment->addWidget(edTime);
  boxLayout->addLayout(moment);
  cbDay = new QComboBox(box);
  cbDay->setObjectName("cbDay");
  for (int d = 1; d <= 31; ++d) cbDay->addItem(QString::number(d), d);
  boxLayout->addWidget(cbDay);
  layout->addWidget(box);
  AddButtons(layout);

  // The two dated modes show the moment, the monthly mode the day.
  const auto update = [this] {
    const bool dated = rbBefore->isChecked() || rbAfter->isChecked();
    edDate->setVisible(dated);
    edTime->setVisible(dated);
    cbDay->setVisible(rbMonthly->isChecked());
  };
  for (QRadioButton* b : {rbAlways, rbBefore, rbAfter, rbMonthly}) connect(b, &QRadioButton::toggled, this, update);

  QRadioButton* const byType[] = {rbAlways, rbBefore, rbAfter, rbMonthly};
  byType[std::min<int>(static_cast<int>(FRule.ValidityType), 3)]->setChecked(true);
  if (FRule.ValidityType == TRuleValidityType::vtMonthly) {
    cbDay->setCurrentIndex(std::clamp(static_cast<int>(FRule.ValidityDate), 1, 31) - 1);
    const QDateTime today = ToQDateTime(Today());
    edDate->setDate(today.date());
    edTime->setTime(QTime(0, 0));
  } else {
    const QDateTime at = ToQDateTime(FRule.ValidityDate > 1 ? FRule.ValidityDate : Today());
    edDate->setDate(at.date());
    edTime->setTime(at.time());
  }
  update();
}

void TfmRuleValidity::Commit() {
  if (rbAlways->isChecked()) {
    FRule.ValidityType = TRuleValidityType::vtAlways;
  } else if (rbMonthly->isChecked()) {
    FRule.ValidityType = TRuleValidityType::vtMonthly;
    FRule.ValidityDate = cbDay->currentIndex() + 1;
  } else {
    FRule.ValidityType = rbBefore->isChecked() ? TRuleValidityType::vtBefore : TRuleValidityType::vtAfter;
    const QDate d = edDate->date();
    const QTime t = edTime->time();
    FRule.ValidityDate = EncodeDateTime(d.year(), d.month(), d.day(), t.hour(), t.minute(), 0, 0);
  }
}

// ---- Port Filter for Mapping ------------------------------------------------------------------

TfmMappingPort::TfmMappingPort(TRulePort& Port, QWidget* Parent) : TGUIDialog(Parent), FPort(Port) {
  setObjectName("fmMappingPort");
  setWindowTitle("Port Filter for Mapping");
  auto* layout = new QVBoxLayout(this);
  Target = new TfmTargetPort("Target port is", this);
  Target->setObjectName("fmTargetPort");
  layout->addWidget(Target);
  AddButtons(layout);
  Target->Load(FPort);
}

void TfmMappingPort::Validate() { Target->Validate(TRuleProtocol::rpIPv4TCP, false); }

void TfmMappingPort::Commit() { Target->Save(FPort); }

}  // namespace qs

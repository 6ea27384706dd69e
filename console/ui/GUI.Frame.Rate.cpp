/*
 * Edits a rule's rate limit, either as a typed or listed number or as a reference to a quota. The
 * radio buttons give the wanted mode, while FMode remembers the mode in which the list was last
 * filled and the text written. A switch therefore parses the old text under FMode first, then
 * updates FMode and refills the list. Load drives the same path by checking a button and then sets
 * the value; Validate must pass before Save.
 */
#include "console/ui/GUI.Frame.Rate.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QRadioButton>
#include <QVBoxLayout>

#include "common/Common.Exceptions.h"
#include "console/GUI.Ctrl.h"
#include "console/ui/GUI.Input.h"

namespace qs {

TfmRate::TfmRate(TCtrl& Ctrl, QWidget* Parent) : QGroupBox("Rate limit", Parent), FCtrl(Ctrl) {
  auto* layout = new QVBoxLayout(this);
  auto* modes = new QHBoxLayout;
  rbBytes = new QRadioButton("Bytes/s", this);
  rbBytes->setObjectName("rbBytes");
  rbBits = new QRadioButton("Bits/s", this);
  rbBits->setObjectName("rbBits");
  rbQuota = new QRadioButton("Quota", this);
  rbQuota->setObjectName("rbQuota");
  auto* group = new QButtonGroup(this);
  for (QRadioButton* b : {rbBytes, rbBits, rbQuota}) {
    group->addButton(b);
    modes->addWidget(b);
  }
  modes->addStretch(1);
  cbCombined = new QCheckBox("Combined", this);
  cbCombined->setObjectName("cbCombined");
  modes->addWidget(cbCombined);
  layout->addLayout(modes);
  cbRate = new QComboBox(this);
  cbRate->setObjectName("cbRate");
  cbRate->setEditable(true);
  cbRate->setInsertPolicy(QComboBox::NoInsert);
  layout->addWidget(cbRate);
  // Checked before the signals are connected, so ModeChanged does not run and the list is filled
  // directly. This agrees with the initial FMode.
  rbBytes->setChecked(true);
  FillList(rmBytes);
  for (QRadioButton* b : {rbBytes, rbBits, rbQuota})
    connect(b, &QRadioButton::toggled, this, [this](bool On) {
      // One switch toggles two buttons, one off and one on; only the one turned on is handled.
      if (On) ModeChanged();
    });
}

TfmRate::TMode TfmRate::Mode() const { return rbQuota->isChecked() ? rmQuota : rbBits->isChecked() ? rmBits : rmBytes; }

void TfmRate::FillList(TMode Mode) {
  cbRate->clear();
  if (Mode == rmQuota) {
    cbRate->setEditable(false);
    for (const TGUIQuotaItem& q : FCtrl.Quotas) cbRate->addItem(QString::fromStdString(q.Name), q.ID);
    // Adding the first item to an empty list selects it. Clearing the selection makes the user
    // choose, and lets Validate notice when nobody did.
    cbRate->setCurrentIndex(-1);
    return;
  }
  cbRate->setEditable(true);
  cbRate->addItem("Unlimited");
  cbRate->addItem("Blocked");
  std::vector<std::string> rates;
  FCtrl.DistinctRates(rates);
  for (const std::string& r : rates) {
    if (Mode == rmBytes) {
      cbRate->addItem(QString::fromStdString(r));
      continue;
    }
    TRuleRateValue v;
    v.SetAsString(r);
    cbRate->addItem(QString::fromStdString(v.GetAsBitsString()));
  }
}

void TfmRate::ModeChanged() {
  const TMode old = FMode, now = Mode();
  if (old == now) return;
  // A rate carries over between the numeric modes, converted.
  QString carried;
  if (old != rmQuota && now != rmQuota) {
    try {
      const TRuleRateValue v = Parse();
      carried = QString::fromStdString(now == rmBits ? v.GetAsBitsString() : v.GetAsString());
    } catch (const std::exception&) {
      // Text that does not parse is carried over as typed, so a switch does not lose it.
      carried = cbRate->currentText();
    }
  }
  // Must follow Parse, which reads the text by FMode, and the text must be taken before FillList
  // clears it.
  FMode = now;
  FillList(now);
  if (now != rmQuota) cbRate->setEditText(carried.isEmpty() ? "Unlimited" : carried);
}

// Goes by FMode, not Mode(): during a switch the buttons already show the new mode while the text
// is still in the old one.
TRuleRateValue TfmRate::Parse() const {
  TRuleRateValue v;
  const std::string text = cbRate->currentText().trimmed().toStdString();
  if (FMode == rmBits) v.SetAsBitsString(text);
  else v.SetAsString(text);
  return v;
}

// The result points into FCtrl.Quotas and is null when nothing is selected or the ID is no longer
// there.
const TCommonQuotaItem* TfmRate::ChosenQuota() const {
  if (Mode() != rmQuota || cbRate->currentIndex() < 0) return nullptr;
  const uint32_t id = cbRate->currentData().toUInt();
  for (const TGUIQuotaItem& q : FCtrl.Quotas)
    if (q.ID == id) return &q;
  return nullptr;
}

void TfmRate::Load(const TCommonRuleItem& Rule) {
  cbCombined->setChecked(Rule.Combined);
  if (Rule.RateType == TRuleRateType::rtQuota) {
    // Checking the button runs ModeChanged at once, so the quotas are listed before findData looks
    // for the ID. An unknown ID leaves nothing selected.
    rbQuota->setChecked(true);
    cbRate->setCurrentIndex(cbRate->findData(Rule.QuotaID));
    return;
  }
  const bool bits = FCtrl.Settings.RateDisplay == TRateDisplay::rdBitsPerSec;
  (bits ? rbBits : rbBytes)->setChecked(true);
  // Set after the button, since a mode change rewrites the text.
  cbRate->setEditText(QString::fromStdString(bits ? Rule.RateValue.GetAsBitsString() : Rule.RateValue.GetAsString()));
}

void TfmRate::Save(TCommonRuleItem& Rule) const {
  Rule.Combined = cbCombined->isChecked();
  if (const TCommonQuotaItem* quota = ChosenQuota()) {
    Rule.RateType = TRuleRateType::rtQuota;
    Rule.QuotaID = quota->ID;
    Rule.RateValue.Assign(quota->InitialRate);
    return;
  }
  Rule.RateType = TRuleRateType::rtValue;
  Rule.RateValue.Assign(Parse());
}

void TfmRate::Validate(bool& NumericallyLimited) const {
  if (Mode() == rmQuota) {
    const TCommonQuotaItem* quota = ChosenQuota();
    if (!quota) throw EValueNeeded("Quota Name", cbRate);
    NumericallyLimited = quota->InitialRate.IsNumeric();
    return;
  }
  TRuleRateValue v;
  try {
    v = Parse();
  } catch (const std::exception& e) {
    throw EInputError(e.what(), cbRate);
  }
  NumericallyLimited = v.IsNumeric();
  // Both directions must reach the minimum: 1000 in and 200 out is refused. Rates that are not
  // numeric skip this test.
  if (v.IsNumeric() && (v.InValue < kMinimumRate || v.OutValue < kMinimumRate))
    throw EInputError(Format("Minimum rate limit is %d bytes/s (%d bits/s)", kMinimumRate, kMinimumRate * 8), cbRate);
}

}  // namespace qs

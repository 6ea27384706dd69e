/*
 * Builds the panels that edit a rule's DPI groups, one connection penalty and the wide throttle,
 * and copies values between their controls and plain records. A choice of DPI groups travels as
 * one bit mask, which the first widget spreads over its check boxes and gathers again; the
 * throttle panel embeds that widget and counts as enabled while the mask is not zero. Load limits
 * the unsigned numbers of a record before they reach the signed spin boxes. Captions and enabled
 * states follow the controls through Qt signals, so Load has no refresh step of its own.
 */
#include "console/ui/GUI.Frame.Penalty.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QLabel>
#include <QSpinBox>
#include <QVBoxLayout>

namespace qs {

namespace {

// The limit itself still counts as throttling: "%1 to, %" becomes "Throttle to, %" at 100 and
// "Boost to, %" at 110. Only %1 is a place marker for arg; the bare % stays in the text.
QString ReductionCaption(const char* Pattern, int Value) { return QString(Pattern).arg(Value > 100 ? "Boost" : "Throttle"); }

}  // namespace

// ---- TfmDPIGroups -----------------------------------------------------------------------------

TfmDPIGroups::TfmDPIGroups(QWidget* Parent) : QWidget(Parent) {
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  int i = 0;
  for (const TDPIGroup& g : DPIGroups()) {
    auto* box = new QCheckBox(g.Name, this);
    box->setObjectName(QString("cbDPI%1").arg(g.Mask));
    // Rows fill from left to right: the fifth box (i = 4) lands in row 1, column 1.
    grid->addWidget(box, i / 3, i % 3);
    FBoxes.emplace_back(g.Mask, box);
    ++i;
  }
  // front() needs at least one entry, so DPIGroups() must not be empty.
  setFocusProxy(FBoxes.front().second);
}

uint32_t TfmDPIGroups::Mask() const {
  uint32_t mask = 0;
  for (const auto& [bit, box] : FBoxes)
    if (box->isChecked()) mask |= bit;
  return mask;
}

// Bits that belong to no box are dropped here, so SetMask followed by Mask clears them.
void TfmDPIGroups::SetMask(uint32_t Mask) {
  for (const auto& [bit, box] : FBoxes) box->setChecked((Mask & bit) != 0);
}

// Looks for an exact match, not a shared bit: a mask that combines several groups finds no box and
// gives nullptr.
QCheckBox* TfmDPIGroups::Box(uint32_t GroupMask) const {
  for (const auto& [bit, box] : FBoxes)
    if (bit == GroupMask) return box;
  return nullptr;
}

// ---- TfmPenalty -------------------------------------------------------------------------------

TfmPenalty::TfmPenalty(const QString& Name, const QString& ThresholdCaption, QWidget* Parent) : QGroupBox(Parent) {
  auto* form = new QFormLayout(this);
  cbEnabled = new QCheckBox(QString("Enable %1 penalty").arg(Name), this);
  cbEnabled->setObjectName("cbEnabled");
  form->addRow(cbEnabled);
  edThreshold = new QSpinBox(this);
  edThreshold->setObjectName("edThreshold");
  edThreshold->setRange(0, 2147483647);
  form->addRow(ThresholdCaption, edThreshold);
  edReduction = new QSpinBox(this);
  edReduction->setObjectName("edReduction");
  edReduction->setRange(10, 1000);
  edReduction->setSingleStep(10);
  edReduction->setValue(10);
  lbReduction = new QLabel(this);
  form->addRow(lbReduction, edReduction);
  const auto update = [this] {
    lbReduction->setText(ReductionCaption("%1 to, %", edReduction->value()));
    edThreshold->setEnabled(cbEnabled->isChecked());
    edReduction->setEnabled(cbEnabled->isChecked());
  };
  connect(edReduction, &QSpinBox::valueChanged, this, update);
  connect(cbEnabled, &QCheckBox::toggled, this, update);
  // The signals fire only on a change, so the first caption and the disabled state of both numbers
  // (the box starts unchecked) are set by hand.
  update();
}

void TfmPenalty::Load(const TRulePenalty& Penalty) {
  cbEnabled->setChecked(Penalty.Enabled);
  // Limited before the cast, because a larger number would turn negative as an int and the spin
  // box would then raise it to 0. 3000000000 loads as 2147483647.
  edThreshold->setValue(static_cast<int>(std::min<uint32_t>(Penalty.Threshold, 2147483647u)));
  // Only the top is limited here; the range of the spin box lifts a low value, so 0 loads as 10
  // and is saved as 10.
  edReduction->setValue(static_cast<int>(std::min<uint32_t>(Penalty.Reduction, 1000u)));
}

void TfmPenalty::Save(TRulePenalty& Penalty) const {
  Penalty.Enabled = cbEnabled->isChecked();
  Penalty.Threshold = static_cast<uint32_t>(edThreshold->value());
  Penalty.Reduction = static_cast<uint32_t>(edReduction->value());
}

bool TfmPenalty::Enabled() const { return cbEnabled->isChecked(); }

// ---- TfmThrottle ------------------------------------------------------------------------------

TfmThrottle::TfmThrottle(QWidget* Parent) : QGroupBox(Parent) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel("If any of the following is detected", this));
  DPI = new TfmDPIGroups(this);
  DPI->setObjectName("fmThrottleDPI");
  layout->addWidget(DPI);
  auto* form = new QFormLayout;
  edReduction = new QSpinBox(this);
  edReduction->setObjectName("edThrottleReduction");
  edReduction->setRange(0, 95);
  edReduction->setSingleStep(5);
  lbReduction = new QLabel(this);
  form->addRow(lbReduction, edReduction);
  edDuration = new QSpinBox(this);
  edDuration->setObjectName("edThrottleDuration");
  edDuration->setRange(10, 3600);
  edDuration->setSingleStep(10);
  edDuration->setValue(10);
  form->addRow("For, seconds", edDuration);
  layout->addLayout(form);
  const auto update = [this] {
    lbReduction->setText(ReductionCaption("%1 everything to (% of rate limit)", edReduction->value()));
  };
  connect(edReduction, &QSpinBox::valueChanged, this, update);
  update();
}

void TfmThrottle::Load(const TWideThrottle& Throttle) {
  DPI->SetMask(Throttle.DPIMask);
  edReduction->setValue(static_cast<int>(std::min<uint32_t>(Throttle.Reduction, 95u)));
  // A duration of 0 loads as 10 and 5000 as 3600.
  edDuration->setValue(static_cast<int>(std::clamp<uint32_t>(Throttle.Duration, 10u, 3600u)));
}

void TfmThrottle::Save(TWideThrottle& Throttle) const {
  Throttle.DPIMask = DPI->Mask();
  Throttle.Reduction = static_cast<uint32_t>(edReduction->value());
  Throttle.Duration = static_cast<uint32_t>(edDuration->value());
}

bool TfmThrottle::Enabled() const { return DPI->Mask() != 0; }

}  // namespace qs

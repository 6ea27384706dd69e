#pragma once
// The penalty frames of the rule editor: the DPI group list (also used by the advanced
// settings), one connection penalty (time, size or connections) and the wide throttle.

#include <QGroupBox>
#include <QWidget>

#include "common/Common.Rule.h"

class QCheckBox;
class QLabel;
class QSpinBox;

namespace qs {

// The twelve DPI groups as check boxes in three columns, in display order.
class TfmDPIGroups : public QWidget {
  Q_OBJECT
 public:
  explicit TfmDPIGroups(QWidget* Parent);
  uint32_t Mask() const;
  void SetMask(uint32_t Mask);
  QCheckBox* Box(uint32_t GroupMask) const;

 private:
  std::vector<std::pair<uint32_t, QCheckBox*>> FBoxes;
};

// "Enable <name> penalty", the threshold and the reduction ("Throttle to, %" up to 100,
// "Boost to, %" above), from 10 in steps of 10.
class TfmPenalty : public QGroupBox {
  Q_OBJECT
 public:
  // Name: "long transfers"; ThresholdCaption: "Duration threshold, sec".
  TfmPenalty(const QString& Name, const QString& ThresholdCaption, QWidget* Parent);

  void Load(const TRulePenalty& Penalty);
  void Save(TRulePenalty& Penalty) const;
  bool Enabled() const;

  QCheckBox* cbEnabled;
  QSpinBox* edThreshold;
  QSpinBox* edReduction;
  QLabel* lbReduction;
};

// "If any of the following is detected" the DPI groups; the reduction (0 to 95 in steps of 5,
// "Throttle everything to (% of rate limit)") and "For, seconds" (10 to 3600 in steps of 10).
class TfmThrottle : public QGroupBox {
  Q_OBJECT
 public:
  explicit TfmThrottle(QWidget* Parent);

  void Load(const TWideThrottle& Throttle);
  void Save(TWideThrottle& Throttle) const;
  bool Enabled() const;

  TfmDPIGroups* DPI;
  QSpinBox* edReduction;
  QSpinBox* edDuration;
  QLabel* lbReduction;
};

}  // namespace qs

#pragma once
// The rate frame of the rule editor: "Combined", the mode ("Bytes/s", "Bits/s" or "Quota") and
// an editable list. The numeric modes offer "Unlimited", "Blocked" and the numeric rates of the
// console's rules; the quota mode lists the quotas.

#include <QGroupBox>

#include "common/Common.Rule.h"

class QCheckBox;
class QComboBox;
class QRadioButton;

namespace qs {

class TCtrl;
class TCommonQuotaItem;

class TfmRate : public QGroupBox {
  Q_OBJECT
 public:
  static constexpr int32_t kMinimumRate = 300;  // bytes per second

  TfmRate(TCtrl& Ctrl, QWidget* Parent);

  void Load(const TCommonRuleItem& Rule);
  // Combined; the quota, its ID and its initial rate as RateValue in quota mode; the parsed
  // rate otherwise. REQUIRES: Validate passed.
  void Save(TCommonRuleItem& Rule) const;
  // A chosen quota, or a rate that parses and is not below 300 bytes per second in either
  // direction. NumericallyLimited: whether the rate (the quota's initial rate) is a number.
  void Validate(bool& NumericallyLimited) const;

  QCheckBox* cbCombined;
  QRadioButton* rbBytes;
  QRadioButton* rbBits;
  QRadioButton* rbQuota;
  QComboBox* cbRate;

 private:
  enum TMode { rmBytes, rmBits, rmQuota };
  TMode Mode() const;
  void FillList(TMode Mode);
  void ModeChanged();
  // The rate of the text in the current numeric mode; raises the parser's error.
  TRuleRateValue Parse() const;
  const TCommonQuotaItem* ChosenQuota() const;

  TCtrl& FCtrl;
  TMode FMode = rmBytes;
};

}  // namespace qs

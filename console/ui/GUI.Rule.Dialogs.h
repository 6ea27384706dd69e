#pragma once
// The rule editor's secondary dialogs. Each works on the editor's private copy of the rule and
// changes it only when OK is pressed:
// - "Advanced Rule Settings": the flood penalty, the hardware-address and IP-header matches and
//   the DPI groups the rule is restricted to;
// - "Date Binding": the rule's validity (always, before or after a moment, a day each month);
// - "Port Filter for Mapping": the ports the rule's mapping applies to.

#include "common/Common.Rule.h"
#include "console/ui/GUI.Input.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTimeEdit;

namespace qs {

class TCtrl;
class TfmDPIGroups;
class TfmTargetPort;
class THWAddrEdit;

class TfmRuleAddAdvanced : public TGUIDialog {
  Q_OBJECT
 public:
  TfmRuleAddAdvanced(TCtrl& Ctrl, TCommonRuleItem& Rule, QWidget* Parent);

  QCheckBox* cbFlood;
  QComboBox* cbHWMatch;
  THWAddrEdit* edHWAddr;
  QPushButton* btLookup;
  QComboBox* cbIPHead;
  QSpinBox* edIPHead;
  TfmDPIGroups* DPI;

 protected:
  void Validate() override;
  void Commit() override;

 private:
  TCommonRuleItem& FRule;
};

class TfmRuleValidity : public TGUIDialog {
  Q_OBJECT
 public:
  TfmRuleValidity(TCommonRuleItem& Rule, QWidget* Parent);

  QRadioButton* rbAlways;
  QRadioButton* rbBefore;
  QRadioButton* rbAfter;
  QRadioButton* rbMonthly;
  QDateEdit* edDate;
  QTimeEdit* edTime;
  QComboBox* cbDay;

 protected:
  void Commit() override;

 private:
  TCommonRuleItem& FRule;
};

class TfmMappingPort : public TGUIDialog {
  Q_OBJECT
 public:
  TfmMappingPort(TRulePort& Port, QWidget* Parent);

  TfmTargetPort* Target;

 protected:
  void Validate() override;
  void Commit() override;

 private:
  TRulePort& FPort;
};

}  // namespace qs

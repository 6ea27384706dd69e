#pragma once
// "Add Batch": many rules at once, one per line of addresses or one per address of a range,
// each with the same rate, direction and interface. A rule's name is made from a template in
// which "%s" stands for the address; the address becomes the rule's source or destination.
// The protocol follows the address: IPv6 based for IPv6 addresses, IPv4 based otherwise.
// OK checks everything first, then adds the rules in order; a refusal stops there and names
// the rule, and the rules added before it stay.

#include <memory>
#include <vector>

#include "console/GUI.Ctrl.h"
#include "console/ui/GUI.Input.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QRadioButton;

namespace qs {

class TfmRate;

class TfmAddBatch : public TGUIDialog {
  Q_OBJECT
 public:
  static constexpr size_t kMaxRules = 1024;

  TfmAddBatch(TCtrl& Ctrl, QWidget* Parent);

  // The rules the input describes, in order (after Validate); raises the input error.
  std::vector<std::unique_ptr<TGUIRuleItem>> Rules() const;
  int Added() const { return FAdded; }

  QLineEdit* edTemplate;
  QRadioButton* rbLines;
  QRadioButton* rbRange;
  QPlainTextEdit* edLines;
  QLineEdit* edFrom;
  QLineEdit* edTo;
  QComboBox* cbSide;
  QComboBox* cbDirection;
  QComboBox* cbInterface;
  TfmRate* fmRate;
  QLabel* lbCount;

 protected:
  void Validate() override;
  void Commit() override;

 private:
  void UpdateCount();

  TCtrl& FCtrl;
  int FAdded = 0;
};

}  // namespace qs

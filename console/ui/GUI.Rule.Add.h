#pragma once
// TfmRuleAdd: the console's dialog for adding or editing one rule.
//
// The dialog works on a private copy of the rule: loading assigns the rule to it and fills the
// controls; saving assigns the copy to the result and then overwrites it from the controls, so
// the properties without a control on the pages (the extra matches, the DPI groups, the flood
// penalty, the validity and the streams) travel through the copy and change only in the
// secondary dialogs. OK checks the input in the order of the pages (see Validate) and closes the
// dialog only when all of it is right; the dialog never sends the rule: the caller does, with
// the add or edit command.

#include <QStringList>

#include "console/GUI.Ctrl.h"
#include "console/ui/GUI.Input.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTreeWidget;

namespace qs {

class TfmLinked;
class TfmPenalty;
class TfmRate;
class TfmTargetAddr;
class TfmTargetPort;
class TfmThrottle;

class TfmRuleAdd : public TGUIDialog {
  Q_OBJECT
 public:
  // Title: "Add New Rule", "New Rule Here" or "Edit Rule". The lists come from Ctrl's copies.
  TfmRuleAdd(TCtrl& Ctrl, const TGUIRuleItem& Rule, const QString& Title, QWidget* Parent);

  static const QStringList& ProtocolCaptions();
  static const QStringList& TrackingCaptions();
  static const QStringList& DirectionCaptions();

  // The rule as the controls and the private copy describe it. REQUIRES: the input is valid
  // (TryAccept returned true).
  void SaveTo(TGUIRuleItem& Result) const;
  // The private copy (changed by the secondary dialogs).
  TGUIRuleItem& Copy() { return FRule; }

  // The secondary dialogs, as the buttons open them; each returns its dialog's result.
  bool EditAdvanced();
  bool EditValidity();
  bool EditMappingPort();

  QTabWidget* pcPages;
  QLineEdit* edName;
  QComboBox* cbDirection;
  QComboBox* cbProtocol;
  TfmRate* fmRate;
  QComboBox* cbInterface;
  QCheckBox* cbEnabled;
  TfmTargetAddr* fmSrcAddr;
  TfmTargetPort* fmSrcPort;
  TfmTargetAddr* fmDstAddr;
  TfmTargetPort* fmDstPort;
  QComboBox* cbTracking;
  TfmLinked* fmSchedule;
  TfmLinked* fmMapping;
  QPushButton* btAdvanced;
  TfmThrottle* fmThrottle;
  TfmPenalty* fmTimePenalty;
  TfmPenalty* fmSizePenalty;
  TfmPenalty* fmConnPenalty;
  QLineEdit* edPassword;
  QLineEdit* edEmail;
  QTreeWidget* lvNotifications;

 protected:
  // 1 the name; 2 the rate (minimum 300 bytes per second); 3 source address and port, then
  // destination address and port, against the protocol; 4 a ticked schedule or mapping needs
  // its object; 5 tracking needs an IP protocol and, per source or destination, an address that
  // is not a single host; 6 penalties need a numeric rate; 7 ticked notifications need valid
  // e-mail addresses.
  void Validate() override;

 private:
  void Load();

  TCtrl& FCtrl;
  TGUIRuleItem FRule;
};

// A plausible mail address: a local part and a domain of at least two labels, as in
// user.name+tag@mail.example.org.
bool IsValidEmail(const std::string& Address);

}  // namespace qs

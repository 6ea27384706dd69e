#pragma once
// "MAC Address Lookup": asks the core for the hardware address of an IPv4 or IPv6 address
// (XmlHWLookup). The core answers from its neighbour cache; an address it does not know gives
// twelve zeros.

#include "console/ui/GUI.Input.h"

class QRadioButton;

namespace qs {

class TCtrl;
class TIPv4Edit;
class TIPv6Edit;

class TfmHWLookup : public TGUIDialog {
  Q_OBJECT
 public:
  TfmHWLookup(TCtrl& Ctrl, QWidget* Parent);

  // The twelve hexadecimal digits the core returned.
  QString Result() const { return FResult; }

  QRadioButton* rbIPv4;
  QRadioButton* rbIPv6;
  TIPv4Edit* edIPv4;
  TIPv6Edit* edIPv6;

 protected:
  void Validate() override;
  void Commit() override;

 private:
  TCtrl& FCtrl;
  QString FResult;
};

}  // namespace qs

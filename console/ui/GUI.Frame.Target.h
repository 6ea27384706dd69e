#pragma once
// The address and port frames of the rule editor (source, destination, the mapping's target
// port). Each frame loads a record, checks its input against the rule's protocol and saves the
// record; a fault raises the input error of GUI.Input naming the control.

#include <QGroupBox>

#include "common/Common.Rule.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace qs {

class TCtrl;
class TIPv4Edit;
class TIPv6Edit;
class THWAddrEdit;

// An address condition: a type list, a value area for the chosen type and "Invert condition".
// The list is in the editor's own order, not the order of TRuleAddrType: "Any", "Local host",
// "MAC address", "IPv4 address", "IPv4 address range", "IPv6 address", "IPv6 address range",
// "Group", "Domain name".
class TfmTargetAddr : public QGroupBox {
  Q_OBJECT
 public:
  // Caption: "Source Address is", "Destination Address is". The group list comes from Ctrl.
  TfmTargetAddr(const QString& Caption, TCtrl& Ctrl, QWidget* Parent);

  static const QStringList& TypeCaptions();

  void Load(const TRuleAddr& Addr);
  // REQUIRES: Validate passed.
  void Save(TRuleAddr& Addr) const;
  // The value of the chosen type, then whether the protocol fits the type.
  void Validate(TRuleProtocol Protocol) const;

  TRuleAddrType AddrType() const;
  void SetAddrType(TRuleAddrType Type);

  QComboBox* cbType;
  QCheckBox* cbInvert;
  TIPv4Edit* edIPv4;
  TIPv4Edit* edIPv4From;
  TIPv4Edit* edIPv4To;
  TIPv6Edit* edIPv6;
  TIPv6Edit* edIPv6From;
  TIPv6Edit* edIPv6To;
  THWAddrEdit* edMAC;
  QPushButton* btLookup;
  QComboBox* cbGroup;
  QLineEdit* edDomain;

 private:
  void TypeChanged();

  TCtrl& FCtrl;
  QStackedWidget* FValues;
};

// A port condition: "Any" or "Specific" with a port list, and "Invert condition".
class TfmTargetPort : public QGroupBox {
  Q_OBJECT
 public:
  // Caption: "Source Port is", "Destination Port is", "Target port is".
  TfmTargetPort(const QString& Caption, QWidget* Parent);

  void Load(const TRulePort& Port);
  // REQUIRES: Validate passed.
  void Save(TRulePort& Port) const;
  // CheckProtocol: "Specific" needs a TCP or UDP protocol. Then at least one port, and a port
  // list that parses.
  void Validate(TRuleProtocol Protocol, bool CheckProtocol = true) const;

  QComboBox* cbType;
  QLineEdit* edPorts;
  QCheckBox* cbInvert;
};

}  // namespace qs

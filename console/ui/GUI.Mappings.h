#pragma once
// Port and URL mappings ("Mappings"): traffic of the rules that use a mapping is sent to a
// local port, or answered with a redirect to a URL.

#include "console/GUI.Ctrl.h"
#include "console/ui/GUI.Input.h"
#include "console/ui/GUI.Manager.h"

class QLineEdit;
class QRadioButton;
class QSpinBox;

namespace qs {

class TfmMappings : public TfmListManager<TManagedList<TCommonMappingItem>> {
  Q_OBJECT
 public:
  TfmMappings(TCtrl& Ctrl, QWidget* Parent);

 protected:
  TXMLCommand GetCommand() const override { return TXMLCommand::XmlGetMappings; }
  TXMLCommand DelCommand() const override { return TXMLCommand::XmlDelMapping; }
  QStringList RowOf(const TCommonMappingItem& Item) const override;
  bool RunEditor(uint32_t ID) override;
};

class TfmMappingEdit : public TGUIDialog {
  Q_OBJECT
 public:
  TfmMappingEdit(TCtrl& Ctrl, const TCommonMappingItem& Mapping, QWidget* Parent);

  QLineEdit* edName;
  QRadioButton* rbLocalPort;
  QRadioButton* rbRedirectURL;
  QSpinBox* edPort;
  QLineEdit* edURL;

 protected:
  void Validate() override;
  void Commit() override;

 private:
  TCtrl& FCtrl;
  std::shared_ptr<TCommonMappingItem> FMapping;
};

// An http:// or https:// address with a host.
bool IsValidRedirectURL(const QString& Text);

}  // namespace qs

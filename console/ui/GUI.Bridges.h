#pragma once
// Bridges ("Bridging"): pairs of adapters whose frames the core copies to each other. The
// manager lists them with the adapters' names; the editor chooses two different adapters.

#include "console/GUI.Ctrl.h"
#include "console/ui/GUI.Input.h"
#include "console/ui/GUI.Manager.h"

class QComboBox;
class QLineEdit;

namespace qs {

class TfmBridges : public TfmListManager<TManagedList<TCommonBridgeItem>> {
  Q_OBJECT
 public:
  TfmBridges(TCtrl& Ctrl, QWidget* Parent);

 protected:
  TXMLCommand GetCommand() const override { return TXMLCommand::XmlGetBridges; }
  std::vector<TXMLCommand> ExtraFetch() const override { return {TXMLCommand::XmlGetAdapters}; }
  TXMLCommand DelCommand() const override { return TXMLCommand::XmlDelBridge; }
  QStringList RowOf(const TCommonBridgeItem& Item) const override;
  bool RunEditor(uint32_t ID) override;
};

class TfmBridgeEdit : public TGUIDialog {
  Q_OBJECT
 public:
  TfmBridgeEdit(TCtrl& Ctrl, const TCommonBridgeItem& Bridge, QWidget* Parent);

  QLineEdit* edName;
  QComboBox* cbSource;
  QComboBox* cbDestination;

 protected:
  void Validate() override;
  void Commit() override;

 private:
  TCtrl& FCtrl;
  std::shared_ptr<TCommonBridgeItem> FBridge;
};

}  // namespace qs

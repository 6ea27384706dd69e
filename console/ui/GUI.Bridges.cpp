#include "console/ui/GUI.Bridges.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace qs {

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }

void FillAdapters(QComboBox* Box, const TCtrl& Ctrl, uint32_t Chosen) {
  for (const TCommonAdapterItem& a : Ctrl.Adapters) Box->addItem(Q(a.Name), a.ID);
  Box->setCurrentIndex(Box->findData(Chosen));
}
}  // namespace

TfmBridges::TfmBridges(TCtrl& Ctrl, QWidget* Parent)
    : TfmListManager(Ctrl, Ctrl.Bridges, "Bridging", "fmBridges", {"Bridge Name", "Adapter", "Bridged With"}, Parent) {
  const bool full = !Ctrl.IsLimitedSession();
  SetAllowed(full, full, full);
  Reload();
}

QStringList TfmBridges::RowOf(const TCommonBridgeItem& Item) const {
  return {Q(Item.Name), Q(FCtrl.AdapterName(Item.SrcAdapterID)), Q(FCtrl.AdapterName(Item.DstAdapterID))};
}

bool TfmBridges::RunEditor(uint32_t ID) {
  TCommonBridgeItem start;
  if (const TCommonBridgeItem* b = FindIn(FCtrl.Bridges, ID)) start.Assign(*b);
  TfmBridgeEdit editor(FCtrl, start, this);
  return editor.exec() == QDialog::Accepted;
}

TfmBridgeEdit::TfmBridgeEdit(TCtrl& Ctrl, const TCommonBridgeItem& Bridge, QWidget* Parent)
    : TGUIDialog(Parent), FCtrl(Ctrl), FBridge(std::make_shared<TCommonBridgeItem>()) {
  FBridge->Assign(Bridge);
  setObjectName("fmBridgeEdit");
  setWindowTitle(Bridge.ID ? "Edit Bridge" : "Add Bridge");
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  edName = new QLineEdit(Q(Bridge.Name), this);
  edName->setObjectName("edName");
  form->addRow("Bridge &Name", edName);
  cbSource = new QComboBox(this);
  cbSource->setObjectName("cbSource");
  FillAdapters(cbSource, Ctrl, Bridge.SrcAdapterID);
  form->addRow("&Adapter", cbSource);
  cbDestination = new QComboBox(this);
  cbDestination->setObjectName("cbDestination");
  FillAdapters(cbDestination, Ctrl, Bridge.DstAdapterID);
  form->addRow("&Bridged with", cbDestination);
  layout->addLayout(form);
  auto* note = new QLabel(
      "Frames arriving on either adapter are copied to the other. Rules meant for bridged traffic should name one "
      "of the two adapters rather than all interfaces.",
      this);
  note->setWordWrap(true);
  layout->addWidget(note);
  AddButtons(layout);
  resize(440, 200);
}

void TfmBridgeEdit::Validate() {
  if (edName->text().trimmed().isEmpty()) throw EValueNeeded("Bridge Name", edName);
  if (cbSource->currentIndex() < 0) throw EValueNeeded("Adapter", cbSource);
  if (cbDestination->currentIndex() < 0) throw EValueNeeded("Bridged with", cbDestination);
  if (cbSource->currentData() == cbDestination->currentData())
    throw EInputError("An adapter cannot be bridged with itself", cbDestination);
}

void TfmBridgeEdit::Commit() {
  FBridge->Name = edName->text().trimmed().toStdString();
  FBridge->SrcAdapterID = cbSource->currentData().toUInt();
  FBridge->DstAdapterID = cbDestination->currentData().toUInt();
  StoreRecord(this, FCtrl, FBridge->ID ? TXMLCommand::XmlEditBridge : TXMLCommand::XmlAddBridge, FBridge);
}

}  // namespace qs

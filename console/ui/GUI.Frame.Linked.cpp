#include "console/ui/GUI.Frame.Linked.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "console/ui/GUI.Input.h"

namespace qs {

TfmLinked::TfmLinked(const QString& Name, const QString& CheckCaption, const QString& ButtonCaption,
                     const std::vector<std::pair<QString, uint32_t>>& Items, QWidget* Parent)
    : QGroupBox(Name, Parent), FName(Name) {
  auto* layout = new QVBoxLayout(this);
  cbEnabled = new QCheckBox(CheckCaption, this);
  cbEnabled->setObjectName("cbEnabled");
  layout->addWidget(cbEnabled);
  auto* row = new QHBoxLayout;
  cbObject = new QComboBox(this);
  cbObject->setObjectName("cbObject");
  for (const auto& [name, id] : Items) cbObject->addItem(name, id);
  cbObject->setCurrentIndex(-1);
  row->addWidget(cbObject, 1);
  btSettings = new QPushButton(ButtonCaption, this);
  btSettings->setObjectName("btSettings");
  row->addWidget(btSettings);
  layout->addLayout(row);
  const auto update = [this] { cbObject->setEnabled(cbEnabled->isChecked()); };
  connect(cbEnabled, &QCheckBox::toggled, this, update);
  update();
}

void TfmLinked::Load(bool Ticked, uint32_t ID) {
  cbEnabled->setChecked(Ticked);
  cbObject->setCurrentIndex(Ticked ? cbObject->findData(ID) : -1);
}

bool TfmLinked::Ticked() const { return cbEnabled->isChecked(); }

uint32_t TfmLinked::ChosenID() const { return cbObject->currentIndex() < 0 ? 0 : cbObject->currentData().toUInt(); }

void TfmLinked::Validate() const {
  if (Ticked() && cbObject->currentIndex() < 0) throw EValueNeeded(FName.toStdString(), cbObject);
}

}  // namespace qs

#include "console/ui/GUI.Mappings.h"

#include <QButtonGroup>
#include <QFormLayout>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QUrl>
#include <QVBoxLayout>

namespace qs {

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

bool IsValidRedirectURL(const QString& Text) {
  const QUrl url(Text.trimmed(), QUrl::StrictMode);
  return url.isValid() && (url.scheme() == "http" || url.scheme() == "https") && !url.host().isEmpty();
}

TfmMappings::TfmMappings(TCtrl& Ctrl, QWidget* Parent)
    : TfmListManager(Ctrl, Ctrl.Mappings, "Mappings", "fmMappings", {"Mapping Name", "Type", "Target"}, Parent) {
  const bool full = !Ctrl.IsLimitedSession();
  SetAllowed(full, full, full);
  Reload();
}

QStringList TfmMappings::RowOf(const TCommonMappingItem& Item) const {
  const bool port = Item.MappingType == TMappingType::mtLocalPort;
  return {Q(Item.Name), port ? "Local port" : "Redirect URL",
          port ? QString::number(Item.LocalPort) : Q(Item.GetRedirectURL())};
}

bool TfmMappings::RunEditor(uint32_t ID) {
  TCommonMappingItem start;
  if (const TCommonMappingItem* m = FindIn(FCtrl.Mappings, ID)) start.Assign(*m);
  TfmMappingEdit editor(FCtrl, start, this);
  return editor.exec() == QDialog::Accepted;
}

TfmMappingEdit::TfmMappingEdit(TCtrl& Ctrl, const TCommonMappingItem& Mapping, QWidget* Parent)
    : TGUIDialog(Parent), FCtrl(Ctrl), FMapping(std::make_shared<TCommonMappingItem>()) {
  FMapping->Assign(Mapping);
  setObjectName("fmMappingEdit");
  setWindowTitle(Mapping.ID ? "Edit Mapping" : "Add Mapping");
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  edName = new QLineEdit(Q(Mapping.Name), this);
  edName->setObjectName("edName");
  form->addRow("Mapping &Name", edName);
  rbLocalPort = new QRadioButton("Redirect to a &local port", this);
  rbLocalPort->setObjectName("rbLocalPort");
  rbRedirectURL = new QRadioButton("Redirect to a &URL", this);
  rbRedirectURL->setObjectName("rbRedirectURL");
  auto* group = new QButtonGroup(this);
  group->addButton(rbLocalPort);
  group->addButton(rbRedirectURL);
  form->addRow(rbLocalPort);
  edPort = new QSpinBox(this);
  edPort->setObjectName("edPort");
  edPort->setRange(1, 65535);
  edPort->setValue(Mapping.LocalPort ? Mapping.LocalPort : 8080);
  form->addRow("&Port", edPort);
  form->addRow(rbRedirectURL);
  edURL = new QLineEdit(Q(Mapping.GetRedirectURL()), this);
  edURL->setObjectName("edURL");
  edURL->setPlaceholderText("http://server/page");
  form->addRow("UR&L", edURL);
  layout->addLayout(form);
  AddButtons(layout);
  (Mapping.MappingType == TMappingType::mtRedirectURL ? rbRedirectURL : rbLocalPort)->setChecked(true);
  const auto update = [this] {
    edPort->setEnabled(rbLocalPort->isChecked());
    edURL->setEnabled(rbRedirectURL->isChecked());
  };
  connect(rbLocalPort, &QRadioButton::toggled, this, update);
  update();
  resize(440, 220);
}

void TfmMappingEdit::Validate() {
  if (edName->text().trimmed().isEmpty()) throw EValueNeeded("Mapping Name", edName);
  if (rbRedirectURL->isChecked()) {
    if (edURL->text().trimmed().isEmpty()) throw EValueNeeded("URL", edURL);
    if (!IsValidRedirectURL(edURL->text())) throw EInputError("The URL must begin with http:// or https:// and name a host", edURL);
  }
}

void TfmMappingEdit::Commit() {
  TCommonMappingItem& m = *FMapping;
  m.Name = edName->text().trimmed().toStdString();
  m.MappingType = rbLocalPort->isChecked() ? TMappingType::mtLocalPort : TMappingType::mtRedirectURL;
  m.LocalPort = uint16_t(edPort->value());
  m.SetRedirectURL(rbRedirectURL->isChecked() ? edURL->text().trimmed().toStdString() : std::string());
  StoreRecord(this, FCtrl, m.ID ? TXMLCommand::XmlEditMapping : TXMLCommand::XmlAddMapping, FMapping);
}

}  // namespace qs

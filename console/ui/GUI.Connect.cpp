#include "console/ui/GUI.Connect.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include "console/GUI.Connect.Host.h"
#include "console/ui/GUI.Messages.h"

namespace qs {

TfmConnect::TfmConnect(QWidget* Parent, const QStringList& RecentHosts, const QString& Host, bool SavePassword)
    : QDialog(Parent), cbHost(new QComboBox(this)), edPassword(new QLineEdit(this)),
      chSavePassword(new QCheckBox("Save password to connect automatically", this)) {
  setObjectName("fmConnect");
  setWindowTitle("Connect");
  cbHost->setObjectName("cbHost");
  cbHost->setEditable(true);
  cbHost->addItems(RecentHosts);
  cbHost->setCurrentText(Host);
  edPassword->setObjectName("edPassword");
  edPassword->setEchoMode(QLineEdit::Password);
  chSavePassword->setChecked(SavePassword);

  auto* form = new QFormLayout;
  form->addRow("Host", cbHost);
  form->addRow("Password", edPassword);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(chSavePassword);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &TfmConnect::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &TfmConnect::reject);
  layout->addWidget(buttons);
  edPassword->setFocus();
}

QString TfmConnect::Host() const { return cbHost->currentText().trimmed(); }
QString TfmConnect::Password() const { return edPassword->text(); }
bool TfmConnect::SavePassword() const { return chSavePassword->isChecked(); }

void TfmConnect::accept() {
  if (!IsValidConnectHost(Host().toStdString())) {
    TGUIMessages::Error(this, kInvalidHostText);
    cbHost->setFocus();
    return;
  }
  QDialog::accept();
}

}  // namespace qs

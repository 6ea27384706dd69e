#include "console/ui/GUI.HWLookup.h"

#include <QLabel>
#include <QRadioButton>
#include <QVBoxLayout>

#include "console/GUI.Ctrl.h"
#include "console/ui/IPEdit.h"

namespace qs {

TfmHWLookup::TfmHWLookup(TCtrl& Ctrl, QWidget* Parent) : TGUIDialog(Parent), FCtrl(Ctrl) {
  setObjectName("fmHWLookup");
  setWindowTitle("MAC Address Lookup");
  auto* layout = new QVBoxLayout(this);
  rbIPv4 = new QRadioButton("By IPv4 address", this);
  rbIPv4->setObjectName("rbIPv4");
  rbIPv6 = new QRadioButton("By IPv6 address", this);
  rbIPv6->setObjectName("rbIPv6");
  rbIPv4->setChecked(true);
  layout->addWidget(rbIPv4);
  layout->addWidget(rbIPv6);
  layout->addWidget(new QLabel("Enter an IP address", this));
  edIPv4 = new TIPv4Edit(this);
  edIPv4->setObjectName("edIPv4");
  edIPv6 = new TIPv6Edit(this);
  edIPv6->setObjectName("edIPv6");
  layout->addWidget(edIPv4);
  layout->addWidget(edIPv6);
  const auto update = [this] {
    edIPv4->setVisible(rbIPv4->isChecked());
    edIPv6->setVisible(rbIPv6->isChecked());
  };
  connect(rbIPv4, &QRadioButton::toggled, this, update);
  update();
  AddButtons(layout);
}

void TfmHWLookup::Validate() {
  TIPAddr addr;
  if (rbIPv4->isChecked() && !edIPv4->GetAddr(addr)) throw EValueNeeded("a correct IPv4 address", edIPv4);
  if (rbIPv6->isChecked() && !edIPv6->GetAddr(addr)) throw EValueNeeded("a correct IPv6 address", edIPv6);
}

void TfmHWLookup::Commit() {
  const QString text = (rbIPv4->isChecked() ? edIPv4->text() : edIPv6->text()).trimmed();
  TCMDReader& reader = FCtrl.Execute(TXMLCommand::XmlHWLookup, {"item"}, {text.toStdString()});
  FResult = QString::fromStdString(reader.ReadText("item"));
}

}  // namespace qs

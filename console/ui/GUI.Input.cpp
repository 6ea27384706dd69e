#include "console/ui/GUI.Input.h"

#include <QBoxLayout>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTabWidget>

#include "common/Common.Exceptions.h"
#include "console/ui/GUI.Messages.h"

namespace qs {

EValueNeeded::EValueNeeded(const std::string& What, QWidget* Control)
    : EGUIInputError(Format("Please specify %s as it is required", What.c_str()), Control) {}

EInputError::EInputError(const std::string& Text, QWidget* Control)
    : EGUIInputError(Format("Incorrect input: %s", Text.c_str()), Control) {}

TGUIDialog::TGUIDialog(QWidget* Parent) : QDialog(Parent) {}

QDialogButtonBox* TGUIDialog::AddButtons(QBoxLayout* Layout) {
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->setObjectName("btButtons");
  buttons->button(QDialogButtonBox::Ok)->setObjectName("btOK");
  buttons->button(QDialogButtonBox::Cancel)->setObjectName("btCancel");
  connect(buttons, &QDialogButtonBox::accepted, this, &TGUIDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &TGUIDialog::reject);
  Layout->addWidget(buttons);
  return buttons;
}

void TGUIDialog::FocusControl(QWidget* Control) {
  if (!Control) return;
  // Every tab page on the way up to the dialog comes to the front.
  for (QWidget* w = Control; w && w != this; w = w->parentWidget()) {
    QWidget* stack = w->parentWidget();
    auto* tabs = stack ? qobject_cast<QTabWidget*>(stack->parentWidget()) : nullptr;
    if (tabs && tabs->indexOf(w) >= 0) tabs->setCurrentWidget(w);
  }
  Control->setFocus(Qt::OtherFocusReason);
}

void TGUIDialog::Fail(const QString& Message, QWidget* Control) {
  FLastError = TGUIMessages::Punctuated(Message);
  FocusControl(Control);
  TGUIMessages::Error(this, Message);
  // The message box took the focus while it was open.
  if (Control) Control->setFocus(Qt::OtherFocusReason);
}

bool TGUIDialog::TryAccept() {
  FLastError.clear();
  try {
    Validate();
  } catch (const EGUIInputError& e) {
    Fail(QString::fromStdString(e.what()), e.Control());
    return false;
  }
  try {
    Commit();
  } catch (const EGUIInputError& e) {
    Fail(QString::fromStdString(e.what()), e.Control());
    return false;
  } catch (const std::exception& e) {
    Fail(QString::fromStdString(e.what()), nullptr);
    return false;
  }
  return true;
}

void TGUIDialog::accept() {
  if (TryAccept()) QDialog::accept();
}

}  // namespace qs

#include "console/ui/GUI.Placeholder.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

namespace qs {

void ShowPlaceholder(QWidget* Parent, const QString& Title) {
  QDialog dialog(Parent);
  dialog.setObjectName("fmPlaceholder");
  dialog.setWindowTitle(Title);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(new QLabel(
      QString("The window \"%1\" is not available in this version of the console.").arg(Title), &dialog));
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  dialog.exec();
}

}  // namespace qs

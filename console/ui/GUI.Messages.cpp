#include "console/ui/GUI.Messages.h"

#include <QMessageBox>

#include "console/GUI.Ctrl.h"

namespace qs {

namespace {

int& Open() {
  static int count = 0;  // main thread only
  return count;
}

int Show(QWidget* Parent, QMessageBox::Icon Icon, const QString& Text, QMessageBox::StandardButtons Buttons) {
  QMessageBox box(Icon, QString::fromUtf8(kProductName), TGUIMessages::Punctuated(Text), Buttons, Parent);
  ++Open();
  const int result = box.exec();
  --Open();
  return result;
}

}  // namespace

QString TGUIMessages::Punctuated(const QString& Text) {
  if (Text.endsWith('.') || Text.endsWith('?') || Text.endsWith('!')) return Text;
  return Text + '.';
}

int TGUIMessages::OpenCount() { return Open(); }

bool TGUIMessages::Question(QWidget* Parent, const QString& Text) {
  return Show(Parent, QMessageBox::Question, Text, QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
}
void TGUIMessages::Error(QWidget* Parent, const QString& Text) {
  Show(Parent, QMessageBox::Critical, Text, QMessageBox::Ok);
}
void TGUIMessages::Warning(QWidget* Parent, const QString& Text) {
  Show(Parent, QMessageBox::Warning, Text, QMessageBox::Ok);
}
void TGUIMessages::Information(QWidget* Parent, const QString& Text) {
  Show(Parent, QMessageBox::Information, Text, QMessageBox::Ok);
}

}  // namespace qs

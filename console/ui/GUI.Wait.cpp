/*
 * Shows a progress text in a small dialog and pumps the event loop to paint it at once, leaving
 * user input queued so clicks cannot re-enter the busy caller.
 */
#include "console/ui/GUI.Wait.h"

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>

#include "console/GUI.Ctrl.h"

namespace qs {

TfmWait::TfmWait(QWidget* Parent) : QDialog(Parent), lblText(new QLabel(this)) {
  setWindowTitle(QString::fromUtf8(kProductName));
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  lblText->setMinimumWidth(240);
  layout->addWidget(lblText);
}

void TfmWait::Step(const QString& Text) {
  lblText->setText(Text);
  show();
  QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

}  // namespace qs

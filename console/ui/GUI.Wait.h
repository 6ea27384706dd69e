#pragma once
// A small modeless window that tells what a long transfer is doing ("Receiving data...").

#include <QDialog>

class QLabel;

namespace qs {

class TfmWait : public QDialog {
  Q_OBJECT
 public:
  explicit TfmWait(QWidget* Parent);
  // Shows the text at once, also while the main thread is busy with the step.
  void Step(const QString& Text);

 private:
  QLabel* lblText;
};

}  // namespace qs

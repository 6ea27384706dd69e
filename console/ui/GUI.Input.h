#pragma once
// The console's input errors and the dialog base that reports them.
//
// A dialog checks its controls in Validate, in the order the user reads them, and raises one
// input error for the first fault: EValueNeeded for a missing value ("Please specify %s as it
// is required") or EInputError for a wrong one ("Incorrect input: %s"). Each names the control
// at fault. TGUIDialog turns OK into Validate, then Commit: a fault brings the control's page
// forward, gives the control the focus, shows the message and keeps the dialog open; nothing
// is committed. Commit is where a dialog that talks to the core sends its command; an error
// there is shown the same way and also keeps the dialog open.
//
// A dialog built on TGUIDialog looks like this:
//
//   class TfmQuotaEdit : public TGUIDialog {
//    protected:
//     void Validate() override {
//       if (edName->text().isEmpty()) throw EValueNeeded("Quota Name", edName);
//     }
//   };

#include <QDialog>
#include <stdexcept>
#include <string>

class QDialogButtonBox;
class QBoxLayout;

namespace qs {

class EGUIInputError : public std::runtime_error {
 public:
  EGUIInputError(const std::string& Message, QWidget* Control) : std::runtime_error(Message), FControl(Control) {}
  QWidget* Control() const { return FControl; }

 private:
  QWidget* FControl;
};

// "Please specify <What> as it is required".
class EValueNeeded : public EGUIInputError {
 public:
  EValueNeeded(const std::string& What, QWidget* Control);
};

// "Incorrect input: <Text>".
class EInputError : public EGUIInputError {
 public:
  EInputError(const std::string& Text, QWidget* Control);
};

class TGUIDialog : public QDialog {
  Q_OBJECT
 public:
  explicit TGUIDialog(QWidget* Parent);

  // Validate and Commit; on a fault the control is focused and the message shown. True when
  // the dialog may close.
  bool TryAccept();
  // OK: closes the dialog only when TryAccept succeeds.
  void accept() override;

  // The message of the last fault as shown, empty after a successful TryAccept.
  QString LastError() const { return FLastError; }

 protected:
  // Raises EValueNeeded or EInputError for the first fault.
  virtual void Validate() {}
  // Runs once the input is valid; an exception keeps the dialog open and shows its message.
  virtual void Commit() {}

  // OK and Cancel at the bottom of Layout, wired to accept and reject.
  QDialogButtonBox* AddButtons(QBoxLayout* Layout);
  // Brings the tab page that holds Control to the front and gives it the focus.
  void FocusControl(QWidget* Control);

 private:
  void Fail(const QString& Message, QWidget* Control);

  QString FLastError;
};

}  // namespace qs

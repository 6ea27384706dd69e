#pragma once
// Mail notifications ("Notifications"): what event a notification reports and the mail it
// sends. The editor offers the placeholders the core fills in, inserted at the cursor of the
// subject or the body (whichever had the focus last).

#include <QStringList>

#include "console/GUI.Ctrl.h"
#include "console/ui/GUI.Input.h"
#include "console/ui/GUI.Manager.h"

class QComboBox;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

namespace qs {

class TfmNotifications : public TfmListManager<TManagedList<TCommonNotificationItem>> {
  Q_OBJECT
 public:
  TfmNotifications(TCtrl& Ctrl, QWidget* Parent);

  static const QStringList& TypeCaptions();

 protected:
  TXMLCommand GetCommand() const override { return TXMLCommand::XmlGetNotifications; }
  TXMLCommand DelCommand() const override { return TXMLCommand::XmlDelNotification; }
  QStringList RowOf(const TCommonNotificationItem& Item) const override;
  bool RunEditor(uint32_t ID) override;
};

class TfmNotificationEdit : public TGUIDialog {
  Q_OBJECT
 public:
  TfmNotificationEdit(TCtrl& Ctrl, const TCommonNotificationItem& Note, QWidget* Parent);

  // The placeholders and what each stands for.
  static const std::vector<std::pair<QString, QString>>& Placeholders();
  // Inserts the placeholder chosen in the list into the subject or the body.
  void InsertPlaceholder();

  QLineEdit* edName;
  QComboBox* cbType;
  QLineEdit* edSubject;
  QPlainTextEdit* edBody;
  QListWidget* lbPlaceholders;
  QPushButton* btInsert;

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;
  void Validate() override;
  void Commit() override;

 private:
  TCtrl& FCtrl;
  std::shared_ptr<TCommonNotificationItem> FNote;
  QWidget* FLastField;  // the subject or the body
};

}  // namespace qs

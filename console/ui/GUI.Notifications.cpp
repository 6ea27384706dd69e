#include "console/ui/GUI.Notifications.h"

#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace qs {

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

const QStringList& TfmNotifications::TypeCaptions() {
  static const QStringList captions = {"Rate changed", "Quota exceeded", "Quota reset", "Quota boost added"};
  return captions;
}

TfmNotifications::TfmNotifications(TCtrl& Ctrl, QWidget* Parent)
    : TfmListManager(Ctrl, Ctrl.Notifications, "Notifications", "fmNotifications",
                     {"Notification Name", "Type", "Subject"}, Parent) {
  const bool full = !Ctrl.IsLimitedSession();
  SetAllowed(full, full, full);
  Reload();
}

QStringList TfmNotifications::RowOf(const TCommonNotificationItem& Item) const {
  return {Q(Item.Name), TypeCaptions().value(int(Item.NotificationType)), Q(Item.Subject)};
}

bool TfmNotifications::RunEditor(uint32_t ID) {
  TCommonNotificationItem start;
  if (const TCommonNotificationItem* n = FindIn(FCtrl.Notifications, ID)) start.Assign(*n);
  TfmNotificationEdit editor(FCtrl, start, this);
  return editor.exec() == QDialog::Accepted;
}

const std::vector<std::pair<QString, QString>>& TfmNotificationEdit::Placeholders() {
  static const std::vector<std::pair<QString, QString>> list = {
      {"{RULE_NAME}", "the rule's name"},
      {"{STREAM_ADDR}", "the address of the stream whose rate changed"},
      {"{OLD_RATE}", "the rate before the change"},
      {"{NEW_RATE}", "the rate after the change"},
      {"{QUOTA_TOTAL}", "the quota's threshold"},
      {"{QUOTA_USED}", "the share of the quota used, in percent"},
      {"{QUOTA_LEFT}", "the share of the quota left, in percent"},
      {"{QUOTA_BOOST}", "the boost granted (quota boost notifications)"},
      {"{WEBINFO_HOST}", "the name of the computer that serves the usage pages"},
      {"{WEBINFO_PATH}", "the address of the user's usage page on that computer"},
  };
  return list;
}

TfmNotificationEdit::TfmNotificationEdit(TCtrl& Ctrl, const TCommonNotificationItem& Note, QWidget* Parent)
    : TGUIDialog(Parent), FCtrl(Ctrl), FNote(std::make_shared<TCommonNotificationItem>()) {
  FNote->Assign(Note);
  setObjectName("fmNotificationEdit");
  setWindowTitle(Note.ID ? "Edit Notification" : "Add Notification");
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  edName = new QLineEdit(Q(Note.Name), this);
  edName->setObjectName("edName");
  form->addRow("Notification &Name", edName);
  cbType = new QComboBox(this);
  cbType->setObjectName("cbType");
  cbType->addItems(TfmNotifications::TypeCaptions());
  cbType->setCurrentIndex(int(Note.NotificationType));
  form->addRow("&Sent when", cbType);
  edSubject = new QLineEdit(Q(Note.Subject), this);
  edSubject->setObjectName("edSubject");
  form->addRow("S&ubject", edSubject);
  layout->addLayout(form);

  auto* body = new QHBoxLayout;
  edBody = new QPlainTextEdit(this);
  edBody->setObjectName("edBody");
  edBody->setPlainText(Q(Note.BodyText));
  edBody->setTabChangesFocus(true);
  body->addWidget(edBody, 2);
  auto* side = new QVBoxLayout;
  side->addWidget(new QLabel("&Placeholders", this));
  lbPlaceholders = new QListWidget(this);
  lbPlaceholders->setObjectName("lbPlaceholders");
  for (const auto& [name, meaning] : Placeholders()) {
    auto* item = new QListWidgetItem(name, lbPlaceholders);
    item->setToolTip(meaning);
  }
  lbPlaceholders->setCurrentRow(0);
  qobject_cast<QLabel*>(side->itemAt(0)->widget())->setBuddy(lbPlaceholders);
  side->addWidget(lbPlaceholders, 1);
  btInsert = new QPushButton("&Insert", this);
  btInsert->setObjectName("btInsert");
  btInsert->setAutoDefault(false);
  side->addWidget(btInsert);
  body->addLayout(side, 1);
  layout->addWidget(new QLabel("&Body", this));
  qobject_cast<QLabel*>(layout->itemAt(layout->count() - 1)->widget())->setBuddy(edBody);
  layout->addLayout(body, 1);
  auto* hint = new QLabel("Text between backquotes (`) is run by the core as an SQL query and replaced by its rows.", this);
  hint->setWordWrap(true);
  layout->addWidget(hint);
  AddButtons(layout);

  FLastField = edBody;
  edSubject->installEventFilter(this);
  edBody->installEventFilter(this);
  connect(btInsert, &QPushButton::clicked, this, &TfmNotificationEdit::InsertPlaceholder);
  connect(lbPlaceholders, &QListWidget::itemDoubleClicked, this, &TfmNotificationEdit::InsertPlaceholder);
  connect(lbPlaceholders, &QListWidget::currentRowChanged, this,
          [this](int Row) { lbPlaceholders->setToolTip(Row >= 0 ? Placeholders()[size_t(Row)].second : QString()); });
  resize(620, 440);
}

bool TfmNotificationEdit::eventFilter(QObject* Watched, QEvent* Event) {
  if (Event->type() == QEvent::FocusIn && (Watched == edSubject || Watched == edBody)) FLastField = static_cast<QWidget*>(Watched);
  return TGUIDialog::eventFilter(Watched, Event);
}

void TfmNotificationEdit::InsertPlaceholder() {
  const QListWidgetItem* item = lbPlaceholders->currentItem();
  if (!item) return;
  if (FLastField == edSubject) {
    edSubject->insert(item->text());
    edSubject->setFocus();
  } else {
    edBody->insertPlainText(item->text());
    edBody->setFocus();
  }
}

void TfmNotificationEdit::Validate() {
  if (edName->text().trimmed().isEmpty()) throw EValueNeeded("Notification Name", edName);
  if (edSubject->text().trimmed().isEmpty()) throw EValueNeeded("Subject", edSubject);
}

void TfmNotificationEdit::Commit() {
  TCommonNotificationItem& n = *FNote;
  n.Name = edName->text().trimmed().toStdString();
  n.NotificationType = static_cast<TNotificationType>(cbType->currentIndex());
  n.Subject = edSubject->text().toStdString();
  n.BodyText = edBody->toPlainText().toStdString();
  StoreRecord(this, FCtrl, n.ID ? TXMLCommand::XmlEditNotification : TXMLCommand::XmlAddNotification, FNote);
}

}  // namespace qs

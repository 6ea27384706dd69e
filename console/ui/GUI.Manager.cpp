#include "console/ui/GUI.Manager.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <functional>
#include <memory>
#include <stdexcept>

#include "common/Common.Exceptions.h"
#include "console/GUI.Ctrl.h"
#include "console/ui/GUI.Busy.h"
#include "console/ui/GUI.Messages.h"

namespace qs {

namespace {
constexpr int kIDRole = Qt::UserRole;

// Keys of a list, taken before the list sees them (Enter would otherwise close the dialog).
class TListKeys : public QObject {
 public:
  TListKeys(QWidget* List, std::vector<std::pair<int, std::function<void()>>> Keys)
      : QObject(List), FKeys(std::move(Keys)) {
    List->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    if (Event->type() != QEvent::KeyPress) return QObject::eventFilter(Watched, Event);
    auto* key = static_cast<QKeyEvent*>(Event);
    if (key->modifiers() & ~Qt::KeypadModifier) return false;
    for (const auto& [k, action] : FKeys)
      if (key->key() == k) {
        action();
        return true;
      }
    return false;
  }

 private:
  std::vector<std::pair<int, std::function<void()>>> FKeys;
};
}  // namespace

void InstallListKeys(QWidget* List, std::vector<std::pair<int, std::function<void()>>> Keys) {
  new TListKeys(List, std::move(Keys));
}

TfmManager::TfmManager(TCtrl& Ctrl, const QString& Title, const char* ObjectName, const QStringList& Columns,
                       QWidget* Parent)
    : QDialog(Parent), FCtrl(Ctrl) {
  setObjectName(ObjectName);
  setWindowTitle(Title);
  auto* layout = new QVBoxLayout(this);
  lvItems = new QTreeWidget(this);
  lvItems->setObjectName("lvItems");
  lvItems->setHeaderLabels(Columns);
  lvItems->setRootIsDecorated(false);
  lvItems->setUniformRowHeights(true);
  lvItems->setAllColumnsShowFocus(true);
  lvItems->header()->setStretchLastSection(true);
  layout->addWidget(lvItems, 1);

  FButtons = new QHBoxLayout;
  btAdd = new QPushButton("&Add...", this);
  btAdd->setObjectName("btAdd");
  btEdit = new QPushButton("&Edit...", this);
  btEdit->setObjectName("btEdit");
  btRemove = new QPushButton("&Remove", this);
  btRemove->setObjectName("btRemove");
  btClose = new QPushButton("Close", this);
  btClose->setObjectName("btClose");
  for (QPushButton* b : {btAdd, btEdit, btRemove}) {
    b->setAutoDefault(false);
    FButtons->addWidget(b);
  }
  FButtons->addStretch(1);
  btClose->setAutoDefault(false);
  FButtons->addWidget(btClose);
  layout->addLayout(FButtons);

  connect(btAdd, &QPushButton::clicked, this, &TfmManager::Add);
  connect(btEdit, &QPushButton::clicked, this, &TfmManager::Edit);
  connect(btRemove, &QPushButton::clicked, this, &TfmManager::Remove);
  connect(btClose, &QPushButton::clicked, this, &TfmManager::reject);
  connect(lvItems, &QTreeWidget::itemDoubleClicked, this, &TfmManager::Edit);
  connect(lvItems, &QTreeWidget::itemSelectionChanged, this, &TfmManager::UpdateButtons);
  // Enter edits the current record; Insert adds and Delete removes while the list has the focus.
  InstallListKeys(lvItems, {{Qt::Key_Return, [this] { Edit(); }},
                            {Qt::Key_Enter, [this] { Edit(); }},
                            {Qt::Key_Insert, [this] { Add(); }},
                            {Qt::Key_Delete, [this] { Remove(); }}});
  setTabOrder(lvItems, btAdd);
  setTabOrder(btAdd, btEdit);
  setTabOrder(btEdit, btRemove);
  setTabOrder(btRemove, btClose);
  resize(560, 380);
}

void TfmManager::Reload() {
  std::vector<TXMLCommand> commands = ExtraFetch();
  commands.push_back(GetCommand());
  try {
    auto answers = std::make_shared<std::vector<std::pair<TXMLCommand, std::string>>>();
    // Given up (the worker may still write into the answers): the console's copy as read last.
    const bool ended = TGUIBusy::Run(this, FCtrl, "Reading from the core...", [answers, commands](TGUIHttpClient& Client) {
      for (TXMLCommand c : commands) {
        Client.Execute(c);
        answers->emplace_back(c, Client.ResponseDocument());
      }
    });
    if (ended) {
      for (const auto& [command, document] : *answers) {
        TCMDReader reader(document);
        reader.Start();
        FCtrl.LoadAnswer(command, reader);
      }
    }
  } catch (const std::exception& e) {
    TGUIMessages::Error(this, QString::fromStdString(e.what()));
  }
  Fill();
}

void TfmManager::Fill() {
  const uint32_t selected = SelectedID();
  lvItems->clear();
  for (const TRow& row : Rows()) {
    auto* item = new QTreeWidgetItem(lvItems, row.Texts);
    item->setData(0, kIDRole, row.ID);
  }
  for (int c = 0; c < lvItems->columnCount() - 1; ++c) lvItems->resizeColumnToContents(c);
  if (!Select(selected) && lvItems->topLevelItemCount() > 0) lvItems->setCurrentItem(lvItems->topLevelItem(0));
  UpdateButtons();
}

void CopyRecord(const TRemotable& Source, TRemotable& Target) {
  std::string xml;
  {
    TXMLWriter w(xml);
    Source.SaveToXML(w);
    w.Finish();
  }
  TXMLReader r(static_cast<const std::string&>(xml));
  r.Start();
  Target.LoadFromXML(r);
}

void StoreRecord(QWidget* Parent, TCtrl& Ctrl, TXMLCommand Command, std::shared_ptr<const TRemotable> Record) {
  if (!TGUIBusy::Send(Parent, Ctrl, Command, "item", std::move(Record))) throw std::runtime_error(kWaitCancelled);
}

void TfmManager::SetAllowed(bool Add, bool Edit, bool Remove) {
  FMayAdd = Add;
  FMayEdit = Edit;
  FMayRemove = Remove;
  UpdateButtons();
}

void TfmManager::UpdateButtons() {
  const bool one = SelectedID() != 0;
  btAdd->setEnabled(FMayAdd);
  btEdit->setEnabled(one && FMayEdit);
  btRemove->setEnabled(one && FMayRemove);
}

uint32_t TfmManager::SelectedID() const {
  const QTreeWidgetItem* row = lvItems->currentItem();
  return row && row->isSelected() ? row->data(0, kIDRole).toUInt() : 0;
}

bool TfmManager::Select(uint32_t ID) {
  if (ID == 0) return false;
  for (int i = 0; i < lvItems->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = lvItems->topLevelItem(i);
    if (row->data(0, kIDRole).toUInt() != ID) continue;
    lvItems->setCurrentItem(row);
    row->setSelected(true);
    lvItems->scrollToItem(row);
    return true;
  }
  return false;
}

QStringList TfmManager::RowTexts(int Column) const {
  QStringList out;
  for (int i = 0; i < lvItems->topLevelItemCount(); ++i) out << lvItems->topLevelItem(i)->text(Column);
  return out;
}

QString TfmManager::NameOf(uint32_t ID) const {
  for (int i = 0; i < lvItems->topLevelItemCount(); ++i)
    if (lvItems->topLevelItem(i)->data(0, kIDRole).toUInt() == ID) return lvItems->topLevelItem(i)->text(0);
  return {};
}

void TfmManager::Add() {
  if (!btAdd->isEnabled()) return;
  if (!RunEditor(0)) return;
  MarkChanged();
  Reload();
}

void TfmManager::Edit() {
  const uint32_t id = SelectedID();
  if (id == 0 || !btEdit->isEnabled()) return;
  if (RunEditor(id)) MarkChanged();
  // Also after a refusal: the record may have gone meanwhile.
  Reload();
}

void TfmManager::Remove() {
  const uint32_t id = SelectedID();
  if (id == 0 || !btRemove->isEnabled()) return;
  if (!TGUIMessages::Question(this, QString::fromStdString(Format("OK to delete %s?", NameOf(id).toStdString().c_str()))))
    return;
  const TXMLCommand command = DelCommand();
  try {
    TGUIBusy::Run(this, FCtrl, "Sending to the core...", [command, id](TGUIHttpClient& Client) {
      Client.Execute(command, {"id"}, {int32_t(id)});
    });
    MarkChanged();
  } catch (const std::exception& e) {
    TGUIMessages::Error(this, QString::fromStdString(e.what()));
  }
  Reload();
}

}  // namespace qs

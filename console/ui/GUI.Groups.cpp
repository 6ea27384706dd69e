/*
 * Lists the address groups and edits one group with its entries in nested dialogs. The group
 * editor works on its own copy of the record: entries are added, changed, removed or imported
 * there, and the copy is sent for storing only on Commit. The tree shows the entries in the order
 * of the copy's items, so a row number doubles as an item index and each change is followed by
 * FillEntries. The entry editor reuses the rule editor's address frame with the unsuitable types
 * taken out, and writes into the entry its caller passed in.
 */
#include "console/ui/GUI.Groups.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "common/Common.Exceptions.h"
#include "console/GUI.Batch.h"
#include "console/ui/GUI.Frame.Target.h"
#include "console/ui/GUI.Messages.h"

namespace qs {

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

// Uses the same wording as TfmTargetAddr::TypeCaptions, but finds it by type and not by list row;
// a changed caption has to be changed in both places.
QString AddrTypeCaption(TRuleAddrType Type) {
  using A = TRuleAddrType;
  switch (Type) {
    case A::atAny: return "Any";
    case A::atLocalHost: return "Local host";
    case A::atSingleIPv4: return "IPv4 address";
    case A::atSingleIPv6: return "IPv6 address";
    case A::atRangeIPv4: return "IPv4 address range";
    case A::atRangeIPv6: return "IPv6 address range";
    case A::atSingleHW: return "MAC address";
    case A::atGroup: return "Group";
    case A::atDomainName: return "Domain name";
  }
  // Reached only by a value outside the listed types, which gets an empty caption.
  return {};
}

// ---- TfmGroups ---------------------------------------------------------------------------------

TfmGroups::TfmGroups(TCtrl& Ctrl, QWidget* Parent)
    : TfmListManager(Ctrl, Ctrl.Groups, "Groups", "fmGroups", {"Group Name", "Entries"}, Parent) {
  // A limited session has all three permissions turned off together.
  const bool full = !Ctrl.IsLimitedSession();
  SetAllowed(full, full, full);
  Reload();
}

QStringList TfmGroups::RowOf(const TGUIGroupItem& Item) const {
  return {Q(Item.Name), Q(CountText("entry", Item.Items.Count()))};
}

bool TfmGroups::RunEditor(uint32_t ID) {
  TGUIGroupItem start;
  // ID 0 stands for a new group: the lookup is skipped and the editor starts from a default
  // record.
  if (ID)
    if (const TGUIGroupItem* g = FindIn(FCtrl.Groups, ID)) CopyRecord(*g, start);
  TfmGroupEdit editor(FCtrl, start, this);
  return editor.exec() == QDialog::Accepted;
}

// ---- TfmGroupEdit ------------------------------------------------------------------------------

TfmGroupEdit::TfmGroupEdit(TCtrl& Ctrl, const TCommonGroupItem& Group, QWidget* Parent)
    : TGUIDialog(Parent), FCtrl(Ctrl), FGroup(std::make_shared<TGUIGroupItem>()) {
  // A private copy, so cancelling the dialog leaves the caller's record as it was.
  CopyRecord(Group, *FGroup);
  setObjectName("fmGroupEdit");
  setWindowTitle(Group.ID ? "Edit Group" : "Add Group");
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  edName = new QLineEdit(this);
  edName->setObjectName("edName");
  edName->setText(Q(Group.Name));
  form->addRow("Group &Name", edName);
  layout->addLayout(form);

  lvEntries = new QTreeWidget(this);
  lvEntries->setObjectName("lvEntries");
  lvEntries->setHeaderLabels({"Type", "Address", "Comment"});
  lvEntries->setRootIsDecorated(false);
  lvEntries->setAllColumnsShowFocus(true);
  layout->addWidget(lvEntries, 1);
  auto* row = new QHBoxLayout;
  btAddEntry = new QPushButton("Add &Entry...", this);
  btAddEntry->setObjectName("btAddEntry");
  btEditEntry = new QPushButton("Ed&it Entry...", this);
  btEditEntry->setObjectName("btEditEntry");
  btRemoveEntry = new QPushButton("&Remove Entry", this);
  btRemoveEntry->setObjectName("btRemoveEntry");
  btImport = new QPushButton("I&mport...", this);
  btImport->setObjectName("btImport");
  for (QPushButton* b : {btAddEntry, btEditEntry, btRemoveEntry, btImport}) {
    // Otherwise Enter in the name field could press one of these buttons instead of the dialog's
    // default one.
    b->setAutoDefault(false);
    row->addWidget(b);
  }
  row->addStretch(1);
  layout->addLayout(row);
  AddButtons(layout);

  connect(btAddEntry, &QPushButton::clicked, this, &TfmGroupEdit::AddEntry);
  connect(btEditEntry, &QPushButton::clicked, this, &TfmGroupEdit::EditEntry);
  connect(btRemoveEntry, &QPushButton::clicked, this, &TfmGroupEdit::RemoveEntry);
  connect(lvEntries, &QTreeWidget::itemDoubleClicked, this, &TfmGroupEdit::EditEntry);
  connect(btImport, &QPushButton::clicked, this, [this] {
    const QString path = QFileDialog::getOpenFileName(this, "Import Entries", QString(), "Text files (*.txt);;All files (*)");
    if (path.isEmpty()) return;
    QFile file(path);
    // Covers both a file that cannot be opened and text that does not parse; either way the
    // message is shown and the editor stays open.
    try {
      if (!file.open(QIODevice::ReadOnly))
        throw ESoftException("Cannot read " + path.toStdString() + ": " + file.errorString().toStdString());
      ImportText(file.readAll().toStdString());
    } catch (const std::exception& e) {
      TGUIMessages::Error(this, Q(e.what()));
    }
  });
  InstallListKeys(lvEntries, {{Qt::Key_Delete, [this] { RemoveEntry(); }},
                              {Qt::Key_Insert, [this] { AddEntry(); }},
                              {Qt::Key_Return, [this] { EditEntry(); }},
                              {Qt::Key_Enter, [this] { EditEntry(); }}});
  FillEntries();
  resize(560, 420);
}

void TfmGroupEdit::FillEntries() {
  // Read before clear(), which deletes the row items.
  const int current = lvEntries->currentItem() ? lvEntries->indexOfTopLevelItem(lvEntries->currentItem()) : -1;
  lvEntries->clear();
  for (TGroupAddrItem& e : FGroup->Items) {
    // Must be set before ToString, which can then show a nested group by name instead of by ID.
    e.OnGetGroupName = [this](uint32_t ID) { return FCtrl.GroupName(ID); };
    new QTreeWidgetItem(lvEntries, {AddrTypeCaption(e.AddrType), Q(e.ToString()), Q(e.Comment)});
  }
  for (int c = 0; c < 2; ++c) lvEntries->resizeColumnToContents(c);
  // Keeps the selection near its old place: with the last of three rows removed, index 2 is
  // limited to 1. Without an earlier selection, -1 becomes 0. An empty list is skipped because
  // clamp needs an upper bound that is not below the lower one.
  if (lvEntries->topLevelItemCount() > 0)
    lvEntries->setCurrentItem(lvEntries->topLevelItem(std::clamp(current, 0, lvEntries->topLevelItemCount() - 1)));
}

bool TfmGroupEdit::RunEntryEditor(TGroupAddrItem& Entry) {
  TfmGroupEntry editor(FCtrl, Entry, FGroup->ID, this);
  return editor.exec() == QDialog::Accepted;
}

void TfmGroupEdit::AddEntry() {
  auto entry = std::make_unique<TGroupAddrItem>();
  // The entry dialog has no row for "Any", so a new entry starts as a single IPv4 address.
  entry->AddrType = TRuleAddrType::atSingleIPv4;
  if (!RunEntryEditor(*entry)) return;
  FGroup->Items.Add(std::move(entry));
  FillEntries();
  // FillEntries has restored the old selection; this moves it to the new entry, which was added at
  // the end.
  lvEntries->setCurrentItem(lvEntries->topLevelItem(lvEntries->topLevelItemCount() - 1));
}

void TfmGroupEdit::EditEntry() {
  QTreeWidgetItem* row = lvEntries->currentItem();
  if (!row) return;
  const int index = lvEntries->indexOfTopLevelItem(row);
  // The dialog edits a copy, which replaces the entry only after it is accepted.
  TGroupAddrItem copy;
  copy.Assign(FGroup->Items[index]);
  if (!RunEntryEditor(copy)) return;
  FGroup->Items[index].Assign(copy);
  FillEntries();
}

void TfmGroupEdit::RemoveEntry() {
  QTreeWidgetItem* row = lvEntries->currentItem();
  if (!row) return;
  FGroup->Items.Delete(lvEntries->indexOfTopLevelItem(row));
  FillEntries();
}

void TfmGroupEdit::ImportText(const std::string& Text) {
  // The whole text is parsed before the first entry is added, so an error raised here leaves the
  // group unchanged.
  const std::vector<TAddressEntry> entries = ParseAddressLines(Text);
  for (const TAddressEntry& e : entries) {
    auto item = std::make_unique<TGroupAddrItem>();
    // The type goes in before the value, the same order as in TfmTargetAddr::Save. Imported
    // entries are added after the existing ones, without a check for duplicates.
    item->AddrType = e.Type;
    item->SetAsString(e.Value);
    item->Comment = e.Comment;
    FGroup->Items.Add(std::move(item));
  }
  FillEntries();
}

void TfmGroupEdit::Validate() {
  if (edName->text().trimmed().isEmpty()) throw EValueNeeded("Group Name", edName);
}

void TfmGroupEdit::Commit() {
  FGroup->Name = edName->text().trimmed().toStdString();
  // A nonzero ID marks an existing group and selects the edit command; otherwise the group is
  // added.
  StoreRecord(this, FCtrl, FGroup->ID ? TXMLCommand::XmlEditGroup : TXMLCommand::XmlAddGroup, FGroup);
}

// ---- TfmGroupEntry -----------------------------------------------------------------------------

TfmGroupEntry::TfmGroupEntry(TCtrl& Ctrl, TGroupAddrItem& Entry, uint32_t OwnID, QWidget* Parent)
    : TGUIDialog(Parent), FEntry(Entry) {
  setObjectName("fmGroupEntry");
  setWindowTitle("Group Entry");
  auto* layout = new QVBoxLayout(this);
  fmAddr = new TfmTargetAddr("Address is", Ctrl, this);
  fmAddr->setObjectName("fmAddr");
  // An entry names addresses: "Any" and "Local host" have no place in a group, nor the group
  // itself.
  for (TRuleAddrType t : {TRuleAddrType::atAny, TRuleAddrType::atLocalHost})
    fmAddr->cbType->removeItem(fmAddr->cbType->findData(int(t)));
  // A group not yet stored has ID 0 and cannot be in the list.
  if (OwnID) fmAddr->cbGroup->removeItem(fmAddr->cbGroup->findData(OwnID));
  fmAddr->Load(Entry);
  // Load found no row for these two types and left the list without a selection, so a usable type
  // is chosen here.
  if (Entry.AddrType == TRuleAddrType::atAny || Entry.AddrType == TRuleAddrType::atLocalHost)
    fmAddr->SetAddrType(TRuleAddrType::atSingleIPv4);
  layout->addWidget(fmAddr);
  auto* form = new QFormLayout;
  edComment = new QLineEdit(this);
  edComment->setObjectName("edComment");
  edComment->setText(Q(Entry.Comment));
  form->addRow("&Comment", edComment);
  layout->addLayout(form);
  AddButtons(layout);
  fmAddr->cbType->setFocus();
}

void TfmGroupEntry::Validate() {
  const TRuleAddrType t = fmAddr->AddrType();
  // A group entry has no protocol, yet the address frame checks one. A protocol of the matching
  // family is supplied, so an IPv6 range is checked against rpIPv6Based and a MAC address against
  // rpIPv4Based.
  const bool v6 = t == TRuleAddrType::atSingleIPv6 || t == TRuleAddrType::atRangeIPv6;
  fmAddr->Validate(v6 ? TRuleProtocol::rpIPv6Based : TRuleProtocol::rpIPv4Based);
}

void TfmGroupEntry::Commit() {
  // FEntry is a reference to the caller's entry, which must outlive the dialog.
  fmAddr->Save(FEntry);
  FEntry.Comment = edComment->text().trimmed().toStdString();
}

}  // namespace qs

#pragma once
// TfmManager: the shape the console's managers share (groups, quotas, bridges, schedules,
// mappings, notifications, web files): the core's records in a list, with Add, Edit, Remove
// and Close. Insert adds, Enter or a double click edits, Delete removes (after "OK to delete
// %s?"), Escape closes.
//
// Every exchange runs in the background (TGUIBusy). A record is stored by its editor's Commit,
// so a refusal shows the core's message in the editor, which stays open with what was typed;
// after each change the list is read again from the core, keeping the selection by ID.
//
// A manager for one kind of record says which commands list and delete it, how a row reads and
// which editor opens (TfmListManager below does the list part for a TCtrl list).

#include <QDialog>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/Common.Streaming.h"

class QPushButton;
class QTreeWidget;
class QHBoxLayout;
class QVBoxLayout;

namespace qs {

class TCtrl;
class TRemotable;

// Keys that act on a list while it has the focus (Insert, Enter, Delete), given as Qt key codes
// without modifiers; the list never sees them.
void InstallListKeys(QWidget* List, std::vector<std::pair<int, std::function<void()>>> Keys);

// Makes Target's published state Source's through the XML form: unlike Assign this carries the
// lists a record holds (a group's entries).
void CopyRecord(const TRemotable& Source, TRemotable& Target);

// The record of ID in a TCtrl list, or null.
template <class TList>
auto FindIn(const TList& List, uint32_t ID) -> decltype(&*List.begin()) {
  for (auto& item : List)
    if (item.ID == ID) return &item;
  return nullptr;
}

// Sends Record as "item" of Command in the background (TGUIBusy). Raises the core's message
// when it refuses, and kWaitCancelled when the user gave up waiting.
void StoreRecord(QWidget* Parent, TCtrl& Ctrl, TXMLCommand Command, std::shared_ptr<const TRemotable> Record);

class TfmManager : public QDialog {
  Q_OBJECT
 public:
  // Reads the list from the core (and what the rows name, ExtraFetch) and shows it.
  void Reload();
  // The selected record's ID, 0 when none.
  uint32_t SelectedID() const;
  // Selects the row of ID; false when there is none.
  bool Select(uint32_t ID);
  // The list's rows as shown, for tests and the help page's pictures.
  QStringList RowTexts(int Column = 0) const;

  void Add();
  void Edit();
  void Remove();

  // Something was stored: the main window reads its lists again when the manager closes.
  bool Changed() const { return FChanged; }

  QTreeWidget* lvItems;
  QPushButton* btAdd;
  QPushButton* btEdit;
  QPushButton* btRemove;
  QPushButton* btClose;

 protected:
  struct TRow {
    uint32_t ID = 0;
    QStringList Texts;
  };

  TfmManager(TCtrl& Ctrl, const QString& Title, const char* ObjectName, const QStringList& Columns,
             QWidget* Parent);

  // The command that lists the records, and further ones whose lists the rows or the editor
  // name (adapters for bridges, rules for quota boosts).
  virtual TXMLCommand GetCommand() const = 0;
  virtual std::vector<TXMLCommand> ExtraFetch() const { return {}; }
  // The command that deletes a record by "id".
  virtual TXMLCommand DelCommand() const = 0;
  virtual std::vector<TRow> Rows() const = 0;
  // Opens the editor on the record of ID (0: a new record); true once the editor stored it.
  virtual bool RunEditor(uint32_t ID) = 0;
  // How the record is named in the removal question.
  virtual QString NameOf(uint32_t ID) const;

  // The row of buttons under the list, for managers that add their own.
  QHBoxLayout* Buttons() const { return FButtons; }
  void MarkChanged() { FChanged = true; }
  void UpdateButtons();
  // What the session may do (a limited session may not change most lists).
  void SetAllowed(bool Add, bool Edit, bool Remove);

  TCtrl& FCtrl;

 private:
  void Fill();

  QHBoxLayout* FButtons;
  bool FChanged = false;
  bool FMayAdd = true, FMayEdit = true, FMayRemove = true;
};

// The list part for a TCtrl list of TManagedItem records.
template <class TList>
class TfmListManager : public TfmManager {
 protected:
  TfmListManager(TCtrl& Ctrl, const TList& List, const QString& Title, const char* ObjectName,
                 const QStringList& Columns, QWidget* Parent)
      : TfmManager(Ctrl, Title, ObjectName, Columns, Parent), FList(List) {}

  std::vector<TRow> Rows() const override {
    std::vector<TRow> out;
    for (const auto& item : FList) out.push_back({item.ID, RowOf(item)});
    return out;
  }
  QString NameOf(uint32_t ID) const override {
    for (const auto& item : FList)
      if (item.ID == ID) return QString::fromStdString(item.Name);
    return {};
  }
  // The record's texts, one per column.
  virtual QStringList RowOf(const typename std::remove_cvref_t<decltype(*std::declval<TList>().begin())>& Item) const = 0;

  const TList& FList;
};

}  // namespace qs

#pragma once
// The address groups: the manager ("Groups"), a group's editor with its entries, and the
// editor of one entry (an address, a range, a hardware address, a domain name or another
// group, each with a comment). Entries can also be imported from a text file, one address per
// line followed by an optional comment.

#include "console/GUI.Ctrl.h"
#include "console/ui/GUI.Input.h"
#include "console/ui/GUI.Manager.h"

class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace qs {

class TfmTargetAddr;

class TfmGroups : public TfmListManager<TGUIGroupList> {
  Q_OBJECT
 public:
  TfmGroups(TCtrl& Ctrl, QWidget* Parent);

 protected:
  TXMLCommand GetCommand() const override { return TXMLCommand::XmlGetGroups; }
  TXMLCommand DelCommand() const override { return TXMLCommand::XmlDelGroup; }
  QStringList RowOf(const TGUIGroupItem& Item) const override;
  bool RunEditor(uint32_t ID) override;
};

class TfmGroupEdit : public TGUIDialog {
  Q_OBJECT
 public:
  // Group: the record to start from (ID 0: a new group).
  TfmGroupEdit(TCtrl& Ctrl, const TCommonGroupItem& Group, QWidget* Parent);

  TCommonGroupItem& Group() { return *FGroup; }
  // Appends the entries of the text (ParseAddressLines); raises its message.
  void ImportText(const std::string& Text);
  void AddEntry();
  void EditEntry();
  void RemoveEntry();

  QLineEdit* edName;
  QTreeWidget* lvEntries;
  QPushButton* btAddEntry;
  QPushButton* btEditEntry;
  QPushButton* btRemoveEntry;
  QPushButton* btImport;

 protected:
  void Validate() override;
  void Commit() override;

 private:
  void FillEntries();
  // Runs the entry editor on Entry; true for OK.
  bool RunEntryEditor(TGroupAddrItem& Entry);

  TCtrl& FCtrl;
  std::shared_ptr<TGUIGroupItem> FGroup;
};

class TfmGroupEntry : public TGUIDialog {
  Q_OBJECT
 public:
  // OwnID: the group being edited, which its entries cannot name.
  TfmGroupEntry(TCtrl& Ctrl, TGroupAddrItem& Entry, uint32_t OwnID, QWidget* Parent);

  TfmTargetAddr* fmAddr;
  QLineEdit* edComment;

 protected:
  void Validate() override;
  void Commit() override;

 private:
  TGroupAddrItem& FEntry;
};

// The entry type as the lists show it ("IPv4 address", "Group", ...).
QString AddrTypeCaption(TRuleAddrType Type);

}  // namespace qs

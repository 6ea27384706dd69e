/*
 * Lists the web files held by the core and moves their contents between the core and local disk.
 * Adding and editing both arrive in RunEditor, which uploads for ID 0 and renames otherwise;
 * downloading has its own button and never contacts the core, because the bytes are already in the
 * loaded list. Upload and rename build a separate record and hand it to StoreRecord, whose
 * exceptions end up in a message box.
 */
#include "console/ui/GUI.WebFiles.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QPushButton>
#include <QTreeWidget>

#include "common/Common.Exceptions.h"
#include "console/ui/GUI.Busy.h"
#include "console/ui/GUI.Messages.h"

namespace qs {

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

TfmWebFiles::TfmWebFiles(TCtrl& Ctrl, QWidget* Parent)
    : TfmListManager(Ctrl, Ctrl.WebFiles, "Web Files", "fmWebFiles", {"File Name", "Size"}, Parent) {
  btAdd->setText("&Upload...");
  btEdit->setText("Re&name...");
  btDownload = new QPushButton("&Download...", this);
  btDownload->setObjectName("btDownload");
  btDownload->setAutoDefault(false);
  Buttons()->insertWidget(1, btDownload);
  setTabOrder(btAdd, btDownload);
  setTabOrder(btDownload, btEdit);
  connect(btDownload, &QPushButton::clicked, this, [this] {
    if (!SelectedID()) return;
    const QString path = QFileDialog::getSaveFileName(this, "Download", NameOf(SelectedID()));
    if (!path.isEmpty()) Download(path);
  });
  connect(lvItems, &QTreeWidget::itemSelectionChanged, this, [this] { btDownload->setEnabled(SelectedID() != 0); });
  // A limited session gets false for all three permissions; Download is not among them and depends
  // on the selection alone.
  const bool full = !Ctrl.IsLimitedSession();
  SetAllowed(full, full, full);
  Reload();
  // A new button starts enabled, and an empty list may emit no selection change, so the state is
  // set once by hand.
  btDownload->setEnabled(SelectedID() != 0);
}

QStringList TfmWebFiles::RowOf(const TCommonWebFileItem& Item) const {
  return {Q(Item.Name), Q(FCtrl.Settings.SizeTextAuto(Item.Bytes.size()))};
}

// True only after a record was stored; cancelling, an unknown ID and a failed store all give
// false.
bool TfmWebFiles::RunEditor(uint32_t ID) {
  if (ID == 0) {
    const QString path = QFileDialog::getOpenFileName(this, "Upload", QString(), "All files (*)");
    return !path.isEmpty() && Upload(path);
  }
  const TCommonWebFileItem* file = FindIn(FCtrl.WebFiles, ID);
  if (!file) return false;
  // The name lives across passes, so a blank entry, trimmed to empty, brings the prompt back until
  // a name is given or the user cancels. A failed store does not prompt again.
  for (QString name = Q(file->Name);;) {
    bool ok = false;
    name = QInputDialog::getText(this, "Rename", "File name", QLineEdit::Normal, name, &ok).trimmed();
    if (!ok) return false;
    if (name.isEmpty()) {
      TGUIMessages::Error(this, "Please specify File Name as it is required");
      continue;
    }
    // The new name goes into a copy, so the listed item is not altered here if the store raises.
    auto renamed = std::make_shared<TCommonWebFileItem>();
    renamed->Assign(*file);
    renamed->Name = name.toStdString();
    try {
      StoreRecord(this, FCtrl, TXMLCommand::XmlEditWebFile, renamed);
      return true;
    } catch (const std::exception& e) {
      TGUIMessages::Error(this, Q(e.what()));
      return false;
    }
  }
}

bool TfmWebFiles::Upload(const QString& Path) {
  try {
    QFile in(Path);
    if (!in.open(QIODevice::ReadOnly))
      throw ESoftException("Cannot read " + Path.toStdString() + ": " + in.errorString().toStdString());
    const QByteArray data = in.readAll();
    auto file = std::make_shared<TCommonWebFileItem>();
    file->Name = QFileInfo(Path).fileName().toStdString();
    file->Bytes.assign(data.begin(), data.end());
    // A file of the same name is replaced.
    for (const TCommonWebFileItem& f : FCtrl.WebFiles)
      if (f.Name == file->Name) file->ID = f.ID;
    // An ID taken over from a listed file turns the upload into an edit of that entry, after
    // confirmation. The name comparison is exact: "Logo.png" does not match "logo.png" and goes in
    // as an addition.
    if (file->ID && !TGUIMessages::Question(this, Q(Format("Replace %s?", file->Name.c_str())))) return false;
    StoreRecord(this, FCtrl, file->ID ? TXMLCommand::XmlEditWebFile : TXMLCommand::XmlAddWebFile, file);
    MarkChanged();
    return true;
  } catch (const std::exception& e) {
    TGUIMessages::Error(this, Q(e.what()));
    return false;
  }
}

bool TfmWebFiles::Download(const QString& Path) {
  const TCommonWebFileItem* file = FindIn(FCtrl.WebFiles, SelectedID());
  if (!file) return false;
  QFile out(Path);
  // QFile buffers its writes, so a full disk may show only at the flush; without that test a
  // truncated download could pass as written.
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      out.write(reinterpret_cast<const char*>(file->Bytes.data()), qint64(file->Bytes.size())) != qint64(file->Bytes.size()) ||
      !out.flush()) {
    TGUIMessages::Error(this, "Cannot write " + Path + ": " + out.errorString());
    return false;
  }
  return true;
}

}  // namespace qs

#pragma once
// Web files ("Web Files"): the images and style sheets the web-info pages use. Upload reads a
// local file into the core (a file of the same name is replaced), Download writes one back,
// Rename changes a file's name, Remove deletes it.

#include "console/GUI.Ctrl.h"
#include "console/ui/GUI.Manager.h"

class QPushButton;

namespace qs {

class TfmWebFiles : public TfmListManager<TManagedList<TCommonWebFileItem>> {
  Q_OBJECT
 public:
  TfmWebFiles(TCtrl& Ctrl, QWidget* Parent);

  // Stores the local file under its file name; true when stored. The core's refusal and read
  // errors are shown.
  bool Upload(const QString& Path);
  // Writes the selected file to Path; true when written.
  bool Download(const QString& Path);

  QPushButton* btDownload;

 protected:
  TXMLCommand GetCommand() const override { return TXMLCommand::XmlGetWebFiles; }
  TXMLCommand DelCommand() const override { return TXMLCommand::XmlDelWebFile; }
  QStringList RowOf(const TCommonWebFileItem& Item) const override;
  bool RunEditor(uint32_t ID) override;
};

}  // namespace qs

#pragma once
// TfmConnect: the login dialog. It offers the recent hosts, takes the password and whether to
// save it, and refuses a host text that is neither a host name nor an IP address.

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace qs {

class TfmConnect : public QDialog {
  Q_OBJECT
 public:
  TfmConnect(QWidget* Parent, const QStringList& RecentHosts, const QString& Host, bool SavePassword);

  QString Host() const;
  QString Password() const;
  bool SavePassword() const;

  void accept() override;

 private:
  QComboBox* cbHost;
  QLineEdit* edPassword;
  QCheckBox* chSavePassword;
};

}  // namespace qs

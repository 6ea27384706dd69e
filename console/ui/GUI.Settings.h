#pragma once
// "Settings": every option of the core's settings, in pages as an administrator thinks of them
// (access, display, traffic, e-mail, web info, database, flood, DPI). The dialog edits a copy;
// OK checks the input page by page, then sends the whole record (XmlSetSettings). A changed
// administrator password becomes the console's own for its next requests. "Send test message"
// mails the recipient with the e-mail settings as they stand in the dialog, not the stored
// ones, and shows what the core answered.

#include <QCheckBox>
#include <vector>

#include "common/Common.Settings.h"
#include "console/GUI.Ctrl.h"
#include "console/ui/GUI.Input.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;

namespace qs {

// The mail settings with the recipient as "id", as the core's mail test reads them.
class TGUIEmailTestItem : public TEmailSettings {
 public:
  QS_REMOTABLE(TGUIEmailTestItem)
  std::string Recipient;
};

class TfmSettings : public TGUIDialog {
  Q_OBJECT
 public:
  TfmSettings(TCtrl& Ctrl, QWidget* Parent);

  static const QStringList& LimitedCaptions();

  // The settings as the controls describe them (after Validate).
  void SaveTo(TCommonSettings& Settings) const;
  // Sends the test message to the recipient field's address; the core's answer (or its
  // refusal) is shown and kept in TestResult.
  void SendTestMessage();
  QString TestResult() const { return FTestResult; }

  QTabWidget* pcPages;
  // Access
  QLineEdit* edUserPassword;
  QLineEdit* edUserPassword2;
  QLineEdit* edLimitedPassword;
  std::vector<QCheckBox*> cbLimited;  // by TLimitedEnabled ordinal
  // Display
  QComboBox* cbWeekBegins;
  QSpinBox* edMonthBegins;
  QComboBox* cbRateDisplay;
  QComboBox* cbRateFormat;
  QComboBox* cbSizeFormat;
  QCheckBox* cbSimpleData;
  QLineEdit* edRecvLabel;
  QLineEdit* edSendLabel;
  // Traffic
  QCheckBox* cbFilterUsed;
  QPlainTextEdit* edFilterList;
  QSpinBox* edMaxQueueSize;
  QCheckBox* cbDontQueueACK;
  // E-mail
  QCheckBox* cbEmailEnabled;
  QLineEdit* edServName;
  QLineEdit* edFromAddr;
  QLineEdit* edFromName;
  QComboBox* cbAuthType;
  QLineEdit* edAuthUser;
  QLineEdit* edAuthPass;
  QComboBox* cbConnType;
  QLineEdit* edTestTo;
  QPushButton* btSendTest;
  QLabel* lbTestResult;
  // Web info
  QCheckBox* cbEnableWebInfo;
  QSpinBox* edWebInfoPort;
  QPlainTextEdit* edWebHeader;
  QPlainTextEdit* edWebFooter;
  QPlainTextEdit* edWebUsage;
  // Database
  QComboBox* cbKeepRecords;
  QLabel* lbDBPath;
  QLabel* lbDBSize;
  QLabel* lbVersion;
  // Flood
  QSpinBox* edFloodThreshold;
  QSpinBox* edFloodPadding;
  // DPI
  QListWidget* lbDPIOff;

 protected:
  void Validate() override;
  void Commit() override;

 private:
  void Load(const TCommonSettings& S);
  void ValidateEmail(bool ForTest);
  void SaveEmail(TEmailSettings& E) const;

  TCtrl& FCtrl;
  QString FTestResult;
};

}  // namespace qs

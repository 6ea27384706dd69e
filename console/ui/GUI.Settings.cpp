#include "console/ui/GUI.Settings.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include "common/Common.Exceptions.h"
#include "common/Common.Rule.h"
#include "console/ui/GUI.Busy.h"
#include "console/ui/GUI.Manager.h"
#include "console/ui/GUI.Messages.h"
#include "console/ui/GUI.Rule.Add.h"

namespace qs {

const TPropTable& TGUIEmailTestItem::ClassProps() {
  static const TPropTable t =
      TPropTableBuilder<TGUIEmailTestItem>(TEmailSettings::ClassProps()).Field("ID", &TGUIEmailTestItem::Recipient).Build();
  return t;
}

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

QWidget* Page(QTabWidget* Tabs, const QString& Caption, const char* Name) {
  auto* page = new QWidget(Tabs);
  page->setObjectName(Name);
  Tabs->addTab(page, Caption);
  return page;
}

QLineEdit* Secret(QWidget* Parent, const char* Name) {
  auto* e = new QLineEdit(Parent);
  e->setObjectName(Name);
  e->setEchoMode(QLineEdit::Password);
  return e;
}

QSpinBox* Spin(QWidget* Parent, const char* Name, int Min, int Max, int Step = 1) {
  auto* s = new QSpinBox(Parent);
  s->setObjectName(Name);
  s->setRange(Min, Max);
  s->setSingleStep(Step);
  return s;
}

QPlainTextEdit* Text(QWidget* Parent, const char* Name) {
  auto* t = new QPlainTextEdit(Parent);
  t->setObjectName(Name);
  t->setTabChangesFocus(true);
  return t;
}

QString Lines(const TStringList& L) {
  QStringList out;
  for (const std::string& s : L) out << Q(s);
  return out.join('\n');
}

TStringList FromLines(const QPlainTextEdit* Edit) {
  TStringList out;
  const QString text = Edit->toPlainText();
  if (text.isEmpty()) return out;
  for (const QString& l : text.split('\n')) out.push_back(l.toStdString());
  return out;
}

const char* const kFormats[] = {"Automatic", "Kilo", "Mega", "Giga", "Tera"};

// The retention choices in the order of their length.
constexpr std::pair<TDBKeepRecords, const char*> kKeep[] = {
    {TDBKeepRecords::krOneDay, "One day"},         {TDBKeepRecords::krOneWeek, "One week"},
    {TDBKeepRecords::krOneMonth, "One month"},     {TDBKeepRecords::krThreeMonths, "Three months"},
    {TDBKeepRecords::krSixMonths, "Six months"},   {TDBKeepRecords::krOneYear, "One year"},
    {TDBKeepRecords::krIndefinitely, "Indefinitely"}};

constexpr int kDPIRole = Qt::UserRole;

}  // namespace

const QStringList& TfmSettings::LimitedCaptions() {
  static const QStringList captions = {
      "Add rules",         "Edit and enable rules", "Remove rules",   "Reset rules",          "Move rules",
      "Add quotas",        "Edit quotas",           "Remove quotas",  "Boost quotas",         "View the quotas",
      "View usage reports", "View the live usage monitor", "View the event log"};
  return captions;
}

TfmSettings::TfmSettings(TCtrl& Ctrl, QWidget* Parent) : TGUIDialog(Parent), FCtrl(Ctrl) {
  setObjectName("fmSettings");
  setWindowTitle("Settings");
  auto* layout = new QVBoxLayout(this);
  pcPages = new QTabWidget(this);
  pcPages->setObjectName("pcPages");
  layout->addWidget(pcPages);

  // Access
  {
    QWidget* page = Page(pcPages, "Access", "tsAccess");
    auto* v = new QVBoxLayout(page);
    auto* form = new QFormLayout;
    edUserPassword = Secret(page, "edUserPassword");
    form->addRow("&Administrator password", edUserPassword);
    edUserPassword2 = Secret(page, "edUserPassword2");
    form->addRow("&Confirm password", edUserPassword2);
    edLimitedPassword = Secret(page, "edLimitedPassword");
    edLimitedPassword->setToolTip("Empty: no limited sessions");
    form->addRow("&Limited access password", edLimitedPassword);
    v->addLayout(form);
    auto* box = new QGroupBox("A limited session may", page);
    auto* grid = new QGridLayout(box);
    for (int i = 0; i < LimitedCaptions().size(); ++i) {
      auto* c = new QCheckBox(LimitedCaptions()[i], box);
      c->setObjectName(QString("cbLimited%1").arg(i));
      grid->addWidget(c, i % 7, i / 7);
      cbLimited.push_back(c);
    }
    v->addWidget(box);
    v->addStretch(1);
  }
  // Display
  {
    QWidget* page = Page(pcPages, "Display", "tsDisplay");
    auto* form = new QFormLayout(page);
    cbWeekBegins = new QComboBox(page);
    cbWeekBegins->setObjectName("cbWeekBegins");
    cbWeekBegins->addItems({"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"});
    form->addRow("&Week begins on", cbWeekBegins);
    edMonthBegins = Spin(page, "edMonthBegins", 1, 31);
    form->addRow("&Month begins on day", edMonthBegins);
    cbRateDisplay = new QComboBox(page);
    cbRateDisplay->setObjectName("cbRateDisplay");
    cbRateDisplay->addItems({"Bytes per second", "Bits per second"});
    form->addRow("&Rates in", cbRateDisplay);
    cbRateFormat = new QComboBox(page);
    cbRateFormat->setObjectName("cbRateFormat");
    cbSizeFormat = new QComboBox(page);
    cbSizeFormat->setObjectName("cbSizeFormat");
    for (const char* f : kFormats) {
      cbRateFormat->addItem(f);
      cbSizeFormat->addItem(f);
    }
    form->addRow("Rate &unit", cbRateFormat);
    form->addRow("&Volume unit", cbSizeFormat);
    cbSimpleData = new QCheckBox("&Plain numbers (no units, no relative day names)", page);
    cbSimpleData->setObjectName("cbSimpleData");
    form->addRow(cbSimpleData);
    edRecvLabel = new QLineEdit(page);
    edRecvLabel->setObjectName("edRecvLabel");
    form->addRow("Label for r&eceived", edRecvLabel);
    edSendLabel = new QLineEdit(page);
    edSendLabel->setObjectName("edSendLabel");
    form->addRow("Label for &sent", edSendLabel);
  }
  // Traffic
  {
    QWidget* page = Page(pcPages, "Traffic", "tsTraffic");
    auto* form = new QFormLayout(page);
    cbFilterUsed = new QCheckBox("&Ignore LAN traffic (within these IP address ranges)", page);
    cbFilterUsed->setObjectName("cbFilterUsed");
    form->addRow(cbFilterUsed);
    edFilterList = Text(page, "edFilterList");
    edFilterList->setPlaceholderText("One range a line: 10.0.0.0-10.255.255.255");
    form->addRow("&Ranges", edFilterList);
    edMaxQueueSize = Spin(page, "edMaxQueueSize", 100, 100000, 100);
    form->addRow("&Queue size per stream (frames)", edMaxQueueSize);
    cbDontQueueACK = new QCheckBox("&Pass short TCP acknowledgements without queueing", page);
    cbDontQueueACK->setObjectName("cbDontQueueACK");
    form->addRow(cbDontQueueACK);
  }
  // E-mail
  {
    QWidget* page = Page(pcPages, "E-mail", "tsEmail");
    auto* v = new QVBoxLayout(page);
    auto* form = new QFormLayout;
    cbEmailEnabled = new QCheckBox("Send &notifications by e-mail", page);
    cbEmailEnabled->setObjectName("cbEmailEnabled");
    form->addRow(cbEmailEnabled);
    edServName = new QLineEdit(page);
    edServName->setObjectName("edServName");
    edServName->setPlaceholderText("mail.example.org:587");
    form->addRow("&Mail server", edServName);
    cbConnType = new QComboBox(page);
    cbConnType->setObjectName("cbConnType");
    cbConnType->addItems({"Plain", "STARTTLS", "TLS"});
    form->addRow("&Connection", cbConnType);
    edFromAddr = new QLineEdit(page);
    edFromAddr->setObjectName("edFromAddr");
    form->addRow("&From address", edFromAddr);
    edFromName = new QLineEdit(page);
    edFromName->setObjectName("edFromName");
    form->addRow("From &name", edFromName);
    cbAuthType = new QComboBox(page);
    cbAuthType->setObjectName("cbAuthType");
    cbAuthType->addItems({"None", "Password", "SASL"});
    form->addRow("&Authentication", cbAuthType);
    edAuthUser = new QLineEdit(page);
    edAuthUser->setObjectName("edAuthUser");
    form->addRow("&User", edAuthUser);
    edAuthPass = Secret(page, "edAuthPass");
    form->addRow("&Password", edAuthPass);
    v->addLayout(form);
    auto* test = new QGroupBox("Test", page);
    auto* t = new QHBoxLayout(test);
    edTestTo = new QLineEdit(test);
    edTestTo->setObjectName("edTestTo");
    edTestTo->setPlaceholderText("Recipient");
    t->addWidget(edTestTo, 1);
    btSendTest = new QPushButton("Send &test message", test);
    btSendTest->setObjectName("btSendTest");
    btSendTest->setAutoDefault(false);
    t->addWidget(btSendTest);
    v->addWidget(test);
    lbTestResult = new QLabel(page);
    lbTestResult->setObjectName("lbTestResult");
    lbTestResult->setWordWrap(true);
    v->addWidget(lbTestResult);
    v->addStretch(1);
    const auto auth = [this] {
      const bool on = cbAuthType->currentIndex() != 0;
      edAuthUser->setEnabled(on);
      edAuthPass->setEnabled(on);
    };
    connect(cbAuthType, &QComboBox::currentIndexChanged, this, auth);
    connect(btSendTest, &QPushButton::clicked, this, &TfmSettings::SendTestMessage);
  }
  // Web info
  {
    QWidget* page = Page(pcPages, "Web Info", "tsWebInfo");
    auto* v = new QVBoxLayout(page);
    auto* form = new QFormLayout;
    cbEnableWebInfo = new QCheckBox("&Users may see their usage on web pages", page);
    cbEnableWebInfo->setObjectName("cbEnableWebInfo");
    form->addRow(cbEnableWebInfo);
    edWebInfoPort = Spin(page, "edWebInfoPort", 1, 65535);
    form->addRow("&Port", edWebInfoPort);
    v->addLayout(form);
    auto* templates = new QTabWidget(page);
    templates->setObjectName("pcTemplates");
    edWebHeader = Text(templates, "edWebHeader");
    edWebFooter = Text(templates, "edWebFooter");
    edWebUsage = Text(templates, "edWebUsage");
    templates->addTab(edWebHeader, "Header");
    templates->addTab(edWebUsage, "Usage");
    templates->addTab(edWebFooter, "Footer");
    v->addWidget(templates, 1);
  }
  // Database
  {
    QWidget* page = Page(pcPages, "Database", "tsDatabase");
    auto* form = new QFormLayout(page);
    cbKeepRecords = new QComboBox(page);
    cbKeepRecords->setObjectName("cbKeepRecords");
    for (const auto& [value, caption] : kKeep) cbKeepRecords->addItem(caption, int(value));
    form->addRow("&Keep usage records for", cbKeepRecords);
    lbDBPath = new QLabel(page);
    lbDBPath->setObjectName("lbDBPath");
    lbDBPath->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow("Database file", lbDBPath);
    lbDBSize = new QLabel(page);
    lbDBSize->setObjectName("lbDBSize");
    form->addRow("Database size", lbDBSize);
    lbVersion = new QLabel(page);
    lbVersion->setObjectName("lbVersion");
    form->addRow("Core version", lbVersion);
  }
  // Flood
  {
    QWidget* page = Page(pcPages, "Flood", "tsFlood");
    auto* v = new QVBoxLayout(page);
    auto* note = new QLabel(
        "Rules with the flood penalty charge frames of at most the threshold's length as if they were longer by the "
        "padding, so floods of small packets use up their rate sooner. 0 turns the penalty off.",
        page);
    note->setWordWrap(true);
    v->addWidget(note);
    auto* form = new QFormLayout;
    edFloodThreshold = Spin(page, "edFloodThreshold", 0, 1500);
    edFloodThreshold->setSuffix(" bytes");
    form->addRow("&Threshold", edFloodThreshold);
    edFloodPadding = Spin(page, "edFloodPadding", 0, 1500);
    edFloodPadding->setSuffix(" bytes");
    form->addRow("&Padding", edFloodPadding);
    v->addLayout(form);
    v->addStretch(1);
  }
  // DPI
  {
    QWidget* page = Page(pcPages, "DPI", "tsDPI");
    auto* v = new QVBoxLayout(page);
    auto* label = new QLabel("Protocols &not to detect (ticked ones are switched off):", page);
    v->addWidget(label);
    lbDPIOff = new QListWidget(page);
    lbDPIOff->setObjectName("lbDPIOff");
    for (uint32_t id = 0; id < uint32_t(TCommonSettings::kDPIProtocolCount); ++id) {
      const char* name = DPIProtocolName(id);
      if (!name) continue;
      auto* item = new QListWidgetItem(QString("%1 (%2)").arg(name).arg(id), lbDPIOff);
      item->setData(kDPIRole, id);
      item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
      item->setCheckState(Qt::Unchecked);
    }
    label->setBuddy(lbDPIOff);
    v->addWidget(lbDPIOff, 1);
  }
  AddButtons(layout);
  Load(Ctrl.Settings);
  resize(620, 520);
}

void TfmSettings::Load(const TCommonSettings& S) {
  edUserPassword->setText(Q(S.UserPassword));
  edUserPassword2->setText(Q(S.UserPassword));
  edLimitedPassword->setText(Q(S.LimitedPassword));
  for (size_t i = 0; i < cbLimited.size(); ++i) cbLimited[i]->setChecked(S.LimitedEnabledSet.Contains(TLimitedEnabled(i)));
  cbWeekBegins->setCurrentIndex(std::clamp<int>(S.WeekBeginsOn, 1, 7) - 1);
  edMonthBegins->setValue(std::clamp<int>(S.MonthBeginsOn, 1, 31));
  cbRateDisplay->setCurrentIndex(int(S.RateDisplay));
  cbRateFormat->setCurrentIndex(int(S.RateFormat));
  cbSizeFormat->setCurrentIndex(int(S.SizeFormat));
  cbSimpleData->setChecked(S.SimpleData);
  edRecvLabel->setText(Q(S.RecvLabel));
  edSendLabel->setText(Q(S.SendLabel));
  cbFilterUsed->setChecked(S.FilterUsed);
  QStringList ranges;
  for (const TFilterItem& f : S.FilterList) ranges << Q(f.GetAsString());
  edFilterList->setPlainText(ranges.join('\n'));
  edMaxQueueSize->setValue(S.MaxQueueSize);
  cbDontQueueACK->setChecked(S.DontQueueACK);
  const TEmailSettings& e = S.Email;
  cbEmailEnabled->setChecked(e.Enabled);
  edServName->setText(Q(e.ServName));
  edFromAddr->setText(Q(e.FromAddr));
  edFromName->setText(Q(e.FromName));
  cbAuthType->setCurrentIndex(int(e.AuthType));
  edAuthUser->setText(Q(e.AuthUser));
  edAuthPass->setText(Q(e.AuthPass));
  cbConnType->setCurrentIndex(int(e.ConnType));
  edAuthUser->setEnabled(e.AuthType != TEmailSettings::TAuthType::atNone);
  edAuthPass->setEnabled(e.AuthType != TEmailSettings::TAuthType::atNone);
  cbEnableWebInfo->setChecked(S.EnableWebInfo);
  edWebInfoPort->setValue(S.WebInfoPortNo ? S.WebInfoPortNo : 8080);
  edWebHeader->setPlainText(Lines(S.WebPageHeader));
  edWebFooter->setPlainText(Lines(S.WebPageFooter));
  edWebUsage->setPlainText(Lines(S.WebPageUsage));
  cbKeepRecords->setCurrentIndex(cbKeepRecords->findData(int(S.DBKeepRecords)));
  lbDBPath->setText(Q(S.GetRunTimeDBPath()));
  lbDBSize->setText(Q(S.SizeTextAuto(S.GetRunTimeDBSize())));
  lbVersion->setText(Q(S.GetVersionString()));
  edFloodThreshold->setValue(S.FloodThreshold);
  edFloodPadding->setValue(S.FloodPadding);
  for (int i = 0; i < lbDPIOff->count(); ++i) {
    QListWidgetItem* item = lbDPIOff->item(i);
    item->setCheckState(S.DPIOffSet.test(item->data(kDPIRole).toUInt()) ? Qt::Checked : Qt::Unchecked);
  }
}

void TfmSettings::ValidateEmail(bool ForTest) {
  const bool needed = ForTest || cbEmailEnabled->isChecked();
  if (!needed) return;
  TEmailSettings scratch;
  scratch.ServName = edServName->text().trimmed().toStdString();
  if (scratch.ServName.empty()) throw EValueNeeded("Mail server", edServName);
  try {
    scratch.ServerPort();
  } catch (const std::exception& e) {
    throw EInputError(e.what(), edServName);
  }
  if (edFromAddr->text().trimmed().isEmpty()) throw EValueNeeded("From address", edFromAddr);
  if (!IsValidEmail(edFromAddr->text().trimmed().toStdString()))
    throw EInputError("Incorrect e-mail address", edFromAddr);
  if (cbAuthType->currentIndex() != 0 && edAuthUser->text().trimmed().isEmpty()) throw EValueNeeded("User", edAuthUser);
}

void TfmSettings::Validate() {
  if (edUserPassword->text() != edUserPassword2->text())
    throw EInputError("The two administrator passwords differ", edUserPassword2);
  if (!edLimitedPassword->text().isEmpty() && edLimitedPassword->text() == edUserPassword->text())
    throw EInputError("The limited access password must differ from the administrator password", edLimitedPassword);
  if (edRecvLabel->text().trimmed().isEmpty()) throw EValueNeeded("Label for received", edRecvLabel);
  if (edSendLabel->text().trimmed().isEmpty()) throw EValueNeeded("Label for sent", edSendLabel);
  TFilterList ranges;
  for (const QString& line : edFilterList->toPlainText().split('\n')) {
    if (line.trimmed().isEmpty()) continue;
    try {
      TFilterItem item(line.trimmed().toStdString());
      if (CompareIPAddr(item.FirstAddr, item.LastAddr) > 0 || item.FirstAddr.Ver != item.LastAddr.Ver)
        throw ESoftException("From must be less than to");
    } catch (const std::exception& e) {
      throw EInputError(Format("%s: %s", line.trimmed().toStdString().c_str(), e.what()), edFilterList);
    }
  }
  if (cbFilterUsed->isChecked() && edFilterList->toPlainText().trimmed().isEmpty())
    throw EValueNeeded("at least one range", edFilterList);
  ValidateEmail(false);
}

void TfmSettings::SaveEmail(TEmailSettings& E) const {
  E.Enabled = cbEmailEnabled->isChecked();
  E.ServName = edServName->text().trimmed().toStdString();
  E.FromAddr = edFromAddr->text().trimmed().toStdString();
  E.FromName = edFromName->text().trimmed().toStdString();
  E.AuthType = static_cast<TEmailSettings::TAuthType>(cbAuthType->currentIndex());
  E.AuthUser = edAuthUser->text().trimmed().toStdString();
  E.AuthPass = edAuthPass->text().toStdString();
  E.ConnType = static_cast<TEmailSettings::TConnType>(cbConnType->currentIndex());
}

void TfmSettings::SaveTo(TCommonSettings& S) const {
  S.UserPassword = edUserPassword->text().toStdString();
  S.LimitedPassword = edLimitedPassword->text().toStdString();
  TLimitedEnabledSet set;
  for (size_t i = 0; i < cbLimited.size(); ++i)
    if (cbLimited[i]->isChecked()) set.Include(TLimitedEnabled(i));
  S.LimitedEnabledSet = set;
  S.WeekBeginsOn = TDayOfWeek(cbWeekBegins->currentIndex() + 1);
  S.MonthBeginsOn = TDayOfMonth(edMonthBegins->value());
  S.RateDisplay = static_cast<TRateDisplay>(cbRateDisplay->currentIndex());
  S.RateFormat = static_cast<TValueFormat>(cbRateFormat->currentIndex());
  S.SizeFormat = static_cast<TValueFormat>(cbSizeFormat->currentIndex());
  S.SimpleData = cbSimpleData->isChecked();
  S.RecvLabel = edRecvLabel->text().trimmed().toStdString();
  S.SendLabel = edSendLabel->text().trimmed().toStdString();
  S.FilterUsed = cbFilterUsed->isChecked();
  S.FilterList.Clear();
  for (const QString& line : edFilterList->toPlainText().split('\n'))
    if (!line.trimmed().isEmpty()) S.FilterList.AddUnique(line.trimmed().toStdString());
  S.MaxQueueSize = edMaxQueueSize->value();
  S.DontQueueACK = cbDontQueueACK->isChecked();
  SaveEmail(S.Email);
  S.EnableWebInfo = cbEnableWebInfo->isChecked();
  S.WebInfoPortNo = uint16_t(edWebInfoPort->value());
  S.WebPageHeader = FromLines(edWebHeader);
  S.WebPageFooter = FromLines(edWebFooter);
  S.WebPageUsage = FromLines(edWebUsage);
  S.DBKeepRecords = static_cast<TDBKeepRecords>(cbKeepRecords->currentData().toInt());
  S.FloodThreshold = edFloodThreshold->value();
  S.FloodPadding = edFloodPadding->value();
  S.DPIOffSet.reset();
  for (int i = 0; i < lbDPIOff->count(); ++i)
    if (lbDPIOff->item(i)->checkState() == Qt::Checked) S.DPIOffSet.set(lbDPIOff->item(i)->data(kDPIRole).toUInt());
}

void TfmSettings::Commit() {
  auto settings = std::make_shared<TGUISettings>();
  CopyRecord(FCtrl.Settings, *settings);
  SaveTo(*settings);
  StoreRecord(this, FCtrl, TXMLCommand::XmlSetSettings, settings);
  // The next requests log in with the password just stored.
  FCtrl.Client.Password = settings->UserPassword;
  CopyRecord(*settings, FCtrl.Settings);
}

void TfmSettings::SendTestMessage() {
  FTestResult.clear();
  try {
    if (edTestTo->text().trimmed().isEmpty()) throw EValueNeeded("the recipient", edTestTo);
    if (!IsValidEmail(edTestTo->text().trimmed().toStdString())) throw EInputError("Incorrect e-mail address", edTestTo);
    ValidateEmail(true);
  } catch (const EGUIInputError& e) {
    FTestResult = TGUIMessages::Punctuated(Q(e.what()));
    FocusControl(e.Control());
    TGUIMessages::Error(this, Q(e.what()));
    return;
  }
  auto item = std::make_shared<TGUIEmailTestItem>();
  SaveEmail(*item);
  item->Recipient = edTestTo->text().trimmed().toStdString();
  lbTestResult->setText("Sending...");
  try {
    if (!TGUIBusy::Send(this, FCtrl, TXMLCommand::XmlEmailTest, "item", item)) {
      FTestResult = "Cancelled.";
      lbTestResult->setText(FTestResult);
      return;
    }
    FTestResult = Q("Test message sent to " + item->Recipient + ".");
    lbTestResult->setText(FTestResult);
    TGUIMessages::Information(this, FTestResult);
  } catch (const std::exception& e) {
    FTestResult = TGUIMessages::Punctuated(Q(e.what()));
    lbTestResult->setText(FTestResult);
    TGUIMessages::Error(this, Q(e.what()));
  }
}

}  // namespace qs

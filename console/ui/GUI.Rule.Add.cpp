/*
 * Builds the tabbed rule editor, fills it from a rule, checks the input and writes the result back
 * into a rule. The constructor creates the controls first, because Load then writes to nearly
 * every one of them. Validate and SaveTo later read the same controls, and SaveTo relies on
 * Validate having passed. Combo boxes for enums carry no separate data: their index is cast to and
 * from the enum value, so the caption lists near the top must keep the enums' order. The three
 * Edit methods open secondary dialogs on the private copy, whose values SaveTo takes as its
 * starting point.
 */
#include "console/ui/GUI.Rule.Add.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "common/Common.Exceptions.h"
#include "console/ui/GUI.Frame.Linked.h"
#include "console/ui/GUI.Frame.Penalty.h"
#include "console/ui/GUI.Frame.Rate.h"
#include "console/ui/GUI.Frame.Target.h"
#include "console/ui/GUI.Rule.Dialogs.h"

namespace qs {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The switch has no default, so a compiler that warns about unhandled enum values can point here
// when a type is added. Until then such a type gives an empty text and its row is still listed.
const char* NotificationTypeText(TNotificationType Type) {
  switch (Type) {
    case TNotificationType::ntRateChanged: return "Rate changed";
    case TNotificationType::ntQuotaExceeded: return "Quota exceeded";
    case TNotificationType::ntQuotaReset: return "Quota reset";
    case TNotificationType::ntBoostAdded: return "Quota boost added";
  }
  return "";
}

// Works for any list whose items have a Name and an ID, and keeps the list's order. The names are
// copied, so a later change to the source list does not reach a dialog that is already open.
template <class TList>
std::vector<std::pair<QString, uint32_t>> NamesOf(const TList& List) {
  std::vector<std::pair<QString, uint32_t>> out;
  for (const auto& item : List) out.emplace_back(Q(item.Name), item.ID);
  return out;
}

// A single host is no base for one stream per address.
bool IsTrackable(TRuleAddrType Type) {
  // Types are accepted by being listed, so a new address type is refused for tracking until it is
  // added here. Validate applies this to the source or the destination, whichever the tracking
  // mode names.
  return Type == TRuleAddrType::atAny || Type == TRuleAddrType::atRangeIPv4 || Type == TRuleAddrType::atRangeIPv6 ||
         Type == TRuleAddrType::atGroup;
}

// The tab widget owns the page, so callers only put a layout into it. Tabs appear in the order of
// the calls.
QWidget* Page(QTabWidget* Tabs, const QString& Caption, const char* Name) {
  auto* page = new QWidget(Tabs);
  page->setObjectName(Name);
  Tabs->addTab(page, Caption);
  return page;
}

}  // namespace

bool IsValidEmail(const std::string& Address) {
  static const QRegularExpression form(
      "^[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+(\\.[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+)*"
      "@([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?\\.)+[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$");
  // The length is tested first, so an overlong text never reaches the pattern.
  return Address.size() <= 254 && form.match(Q(Address)).hasMatch();
}

// The position in this list is the numeric value of TRuleProtocol: "IPv6 based" is entry 8, so
// choosing it saves the value 8. Inserting or reordering a caption without the same change in the
// enum would silently give rules another protocol.
const QStringList& TfmRuleAdd::ProtocolCaptions() {
  static const QStringList captions = {
      "Any",      "IPv4 based", "IPv4 TCP",     "IPv4 UDP",    "IPv4 TCP/UDP", "IPv4 AH/ESP",
      "IPv4 ICMP", "IPv4 GRE",  "IPv6 based",   "IPv6 TCP",    "IPv6 UDP",     "IPv6 TCP/UDP",
      "IPv6 AH/ESP", "IPv6 ICMP", "IPv6 GRE",   "PPPoE",       "ARP"};
  return captions;
}

// Indexed by TRuleTracking in the same way as the protocols; Validate decides from the enum value
// whether the source or the destination address has to suit the mode.
const QStringList& TfmRuleAdd::TrackingCaptions() {
  static const QStringList captions = {
      "All connections share the rate limit and quota",
      "IP address: Own rate limit and quota for each source",
      "IP address: Own rate limit and quota for each destination",
      "MAC address: Own rate limit and quota for each source",
      "MAC address: Own rate limit and quota for each destination"};
  return captions;
}

// Indexed by TRuleDirection. The batch dialog fills its own direction box from this list and casts
// the index too, so a change here affects both dialogs.
const QStringList& TfmRuleAdd::DirectionCaptions() {
  static const QStringList captions = {"Both", "Incoming", "Outgoing"};
  return captions;
}

// The rule is copied, so the caller's object may go away once the constructor returns, but Ctrl is
// kept by reference and must outlive the dialog. The control members are plain pointers to
// children that Qt deletes with their parents.
TfmRuleAdd::TfmRuleAdd(TCtrl& Ctrl, const TGUIRuleItem& Rule, const QString& Title, QWidget* Parent)
    : TGUIDialog(Parent), FCtrl(Ctrl) {
  setObjectName("fmRuleAdd");
  setWindowTitle(Title);
  auto* layout = new QVBoxLayout(this);
  pcPages = new QTabWidget(this);
  pcPages->setObjectName("pcPages");
  layout->addWidget(pcPages);

  // General
  QWidget* general = Page(pcPages, "General", "tsGeneral");
  auto* generalLayout = new QVBoxLayout(general);
  auto* form = new QFormLayout;
  edName = new QLineEdit(general);
  edName->setObjectName("edName");
  form->addRow("Rule Name", edName);
  cbDirection = new QComboBox(general);
  cbDirection->setObjectName("cbDirection");
  cbDirection->addItems(DirectionCaptions());
  form->addRow("Direction", cbDirection);
  cbProtocol = new QComboBox(general);
  cbProtocol->setObjectName("cbProtocol");
  cbProtocol->addItems(ProtocolCaptions());
  form->addRow("Protocol", cbProtocol);
  generalLayout->addLayout(form);
  fmRate = new TfmRate(FCtrl, general);
  fmRate->setObjectName("fmRate");
  generalLayout->addWidget(fmRate);
  auto* iface = new QFormLayout;
  cbInterface = new QComboBox(general);
  cbInterface->setObjectName("cbInterface");
  // Each entry carries its adapter ID as item data, with 0 for all interfaces. Load and SaveTo go
  // by this ID and not by the index, since the adapter list differs between machines.
  cbInterface->addItem(kAllInterfaces, 0u);
  for (const TCommonAdapterItem& a : FCtrl.Adapters) cbInterface->addItem(Q(a.Name), a.ID);
  iface->addRow("Network interface", cbInterface);
  generalLayout->addLayout(iface);
  generalLayout->addStretch(1);

  // Source, Destination
  QWidget* source = Page(pcPages, "Source", "tsSource");
  auto* sourceLayout = new QVBoxLayout(source);
  fmSrcAddr = new TfmTargetAddr("Source Address is", FCtrl, source);
  fmSrcAddr->setObjectName("fmSrcAddr");
  fmSrcPort = new TfmTargetPort("Source Port is", source);
  fmSrcPort->setObjectName("fmSrcPort");
  sourceLayout->addWidget(fmSrcAddr);
  sourceLayout->addWidget(fmSrcPort);
  sourceLayout->addStretch(1);
  QWidget* destination = Page(pcPages, "Destination", "tsDestination");
  auto* destinationLayout = new QVBoxLayout(destination);
  fmDstAddr = new TfmTargetAddr("Destination Address is", FCtrl, destination);
  fmDstAddr->setObjectName("fmDstAddr");
  fmDstPort = new TfmTargetPort("Destination Port is", destination);
  fmDstPort->setObjectName("fmDstPort");
  destinationLayout->addWidget(fmDstAddr);
  destinationLayout->addWidget(fmDstPort);
  destinationLayout->addStretch(1);

  // Advanced
  QWidget* advanced = Page(pcPages, "Advanced", "tsAdvanced");
  auto* advancedLayout = new QVBoxLayout(advanced);
  auto* trackingForm = new QFormLayout;
  cbTracking = new QComboBox(advanced);
  cbTracking->setObjectName("cbTracking");
  cbTracking->addItems(TrackingCaptions());
  trackingForm->addRow("Tracking mode", cbTracking);
  advancedLayout->addLayout(trackingForm);
  fmSchedule = new TfmLinked("Schedule", "Enable/disable rule per the following schedule", "Dates",
                             NamesOf(FCtrl.Schedules), advanced);
  fmSchedule->setObjectName("fmSchedule");
  advancedLayout->addWidget(fmSchedule);
  fmMapping = new TfmLinked("Mapping", "Process through the following mapping", "Ports", NamesOf(FCtrl.Mappings), advanced);
  fmMapping->setObjectName("fmMapping");
  advancedLayout->addWidget(fmMapping);
  btAdvanced = new QPushButton("Even more advanced settings", advanced);
  btAdvanced->setObjectName("btAdvanced");
  advancedLayout->addWidget(btAdvanced);
  advancedLayout->addStretch(1);

  // Penalties
  QWidget* penalties = Page(pcPages, "Penalties", "tsPenalties");
  auto* penaltiesLayout = new QVBoxLayout(penalties);
  auto* dpiBox = new QGroupBox("DPI based", penalties);
  auto* dpiLayout = new QVBoxLayout(dpiBox);
  fmThrottle = new TfmThrottle(dpiBox);
  fmThrottle->setObjectName("fmThrottle");
  dpiLayout->addWidget(fmThrottle);
  penaltiesLayout->addWidget(dpiBox);
  auto* loadBox = new QGroupBox("Downloads/Uploads", penalties);
  auto* loadLayout = new QVBoxLayout(loadBox);
  fmTimePenalty = new TfmPenalty("long transfers", "Duration threshold, sec", loadBox);
  fmTimePenalty->setObjectName("fmTimePenalty");
  fmSizePenalty = new TfmPenalty("large transfers", "Volume threshold, MB", loadBox);
  fmSizePenalty->setObjectName("fmSizePenalty");
  fmConnPenalty = new TfmPenalty("multiple connections", "Number of connections", loadBox);
  fmConnPenalty->setObjectName("fmConnPenalty");
  for (TfmPenalty* p : {fmTimePenalty, fmSizePenalty, fmConnPenalty}) loadLayout->addWidget(p);
  penaltiesLayout->addWidget(loadBox);

  // User Info
  QWidget* user = Page(pcPages, "User Info", "tsUserInfo");
  auto* userLayout = new QVBoxLayout(user);
  auto* web = new QGroupBox("Web access to usage information", user);
  auto* webForm = new QFormLayout(web);
  edPassword = new QLineEdit(web);
  edPassword->setObjectName("edPassword");
  // Only the display is masked: text() still returns the real characters, so a password that is
  // not touched is saved unchanged.
  edPassword->setEchoMode(QLineEdit::Password);
  webForm->addRow("User password", edPassword);
  userLayout->addWidget(web);
  auto* notes = new QGroupBox("Notifications", user);
  auto* notesLayout = new QVBoxLayout(notes);
  notesLayout->addWidget(new QLabel("User email (comma separated if more than one)", notes));
  edEmail = new QLineEdit(notes);
  edEmail->setObjectName("edEmail");
  notesLayout->addWidget(edEmail);
  lvNotifications = new QTreeWidget(notes);
  lvNotifications->setObjectName("lvNotifications");
  lvNotifications->setRootIsDecorated(false);
  lvNotifications->setHeaderLabels({"Notification Name", "Notification Type"});
  lvNotifications->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  notesLayout->addWidget(lvNotifications);
  userLayout->addWidget(notes);

  cbEnabled = new QCheckBox("This rule is enabled", this);
  cbEnabled->setObjectName("cbEnabled");
  layout->addWidget(cbEnabled);
  AddButtons(layout);

  // The clicked signal discards the bool these methods return; it serves callers that open the
  // dialogs from code.
  connect(fmSchedule->btSettings, &QPushButton::clicked, this, &TfmRuleAdd::EditValidity);
  connect(fmMapping->btSettings, &QPushButton::clicked, this, &TfmRuleAdd::EditMappingPort);
  connect(btAdvanced, &QPushButton::clicked, this, &TfmRuleAdd::EditAdvanced);

  // The copy has to be filled before Load, which reads the rule from FRule alone.
  FRule.Assign(Rule);
  Load();
  resize(560, 600);
}

void TfmRuleAdd::Load() {
  edName->setText(Q(FRule.Name));
  cbDirection->setCurrentIndex(static_cast<int>(FRule.Direction));
  cbEnabled->setChecked(FRule.Enabled);
  cbProtocol->setCurrentIndex(static_cast<int>(FRule.Protocol));
  // findData returns -1 for an unknown ID. Without the extra entry the box would stay on its first
  // item, all interfaces, and saving would widen the rule. With adapters 1 and 2 and a rule for
  // adapter 7, the items hold 0, 1, 2 and then 7, and index 3 is selected.
  const int iface = cbInterface->findData(FRule.AdapterID);
  if (iface >= 0) {
    cbInterface->setCurrentIndex(iface);
  } else {
    // An adapter the core no longer reports: kept, and shown as such.
    cbInterface->addItem(Q(FCtrl.AdapterName(FRule.AdapterID)), FRule.AdapterID);
    cbInterface->setCurrentIndex(cbInterface->count() - 1);
  }
  fmRate->Load(FRule);
  fmSrcAddr->Load(FRule.SrcAddr);
  fmSrcPort->Load(FRule.SrcPort);
  fmDstAddr->Load(FRule.DstAddr);
  fmDstPort->Load(FRule.DstPort);
  cbTracking->setCurrentIndex(static_cast<int>(FRule.Tracking));
  fmTimePenalty->Load(FRule.TimePenalty);
  fmSizePenalty->Load(FRule.SizePenalty);
  fmConnPenalty->Load(FRule.ConnPenalty);
  fmThrottle->Load(FRule.WideThrottle);
  fmSchedule->Load(FRule.Scheduled, FRule.ScheduleID);
  fmMapping->Load(FRule.Mapped, FRule.MappingID);
  edPassword->setText(Q(FRule.UserPassword));
  edEmail->setText(Q(FRule.UserEmail));
  lvNotifications->clear();
  for (const TCommonNotificationItem& n : FCtrl.Notifications) {
    auto* row = new QTreeWidgetItem(lvNotifications, {Q(n.Name), NotificationTypeText(n.NotificationType)});
    // The ID travels with the row, so SaveTo can identify a notification even when two share a
    // name.
    row->setData(0, Qt::UserRole, n.ID);
    row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
    // Setting a check state is also what makes Qt draw the check box; the flag alone only lets the
    // user change it.
    row->setCheckState(0, FRule.Notifications.Contains(n.ID) ? Qt::Checked : Qt::Unchecked);
  }
}

void TfmRuleAdd::SaveTo(TGUIRuleItem& Result) const {
  // This must come first: it brings over the properties that have no control here, and would undo
  // every control's value if it ran later.
  Result.Assign(FRule);
  Result.Name = edName->text().trimmed().toStdString();
  Result.Direction = static_cast<TRuleDirection>(cbDirection->currentIndex());
  Result.Enabled = cbEnabled->isChecked();
  Result.Protocol = static_cast<TRuleProtocol>(cbProtocol->currentIndex());
  Result.AdapterID = cbInterface->currentData().toUInt();
  fmRate->Save(Result);
  fmSrcAddr->Save(Result.SrcAddr);
  fmSrcPort->Save(Result.SrcPort);
  fmDstAddr->Save(Result.DstAddr);
  fmDstPort->Save(Result.DstPort);
  Result.Tracking = static_cast<TRuleTracking>(cbTracking->currentIndex());
  fmTimePenalty->Save(Result.TimePenalty);
  fmSizePenalty->Save(Result.SizePenalty);
  fmConnPenalty->Save(Result.ConnPenalty);
  fmThrottle->Save(Result.WideThrottle);
  Result.Scheduled = fmSchedule->Ticked();
  // The ID is replaced only while the box is ticked. Unticking a rule with ScheduleID 4 saves
  // Scheduled as false and leaves the 4 in place, so the earlier choice is not lost. The mapping
  // below works the same way.
  if (Result.Scheduled) Result.ScheduleID = fmSchedule->ChosenID();
  Result.Mapped = fmMapping->Ticked();
  if (Result.Mapped) Result.MappingID = fmMapping->ChosenID();
  // Not trimmed, unlike the name and the e-mail field, because spaces can be part of a password.
  Result.UserPassword = edPassword->text().toStdString();
  Result.UserEmail = edEmail->text().trimmed().toStdString();
  // Assign brought the old set along, so it is emptied before the ticked rows are added; otherwise
  // a notification the user has unticked would remain.
  Result.Notifications.Clear();
  for (int i = 0; i < lvNotifications->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* row = lvNotifications->topLevelItem(i);
    if (row->checkState(0) == Qt::Checked) Result.Notifications.Add(row->data(0, Qt::UserRole).toUInt());
  }
}

// The first failed check throws and ends the run, so one problem is reported at a time, together
// with the control it belongs to. The order also matters to the code: the numeric flag from step 2
// is used in step 6, and the protocol read in step 3 again in step 5.
void TfmRuleAdd::Validate() {
  // 1
  if (edName->text().trimmed().isEmpty()) throw EValueNeeded("Rule Name", edName);
  // 2
  bool numeric = false;
  fmRate->Validate(numeric);
  // 3
  const auto protocol = static_cast<TRuleProtocol>(cbProtocol->currentIndex());
  fmSrcAddr->Validate(protocol);
  fmSrcPort->Validate(protocol);
  fmDstAddr->Validate(protocol);
  fmDstPort->Validate(protocol);
  // 4
  fmSchedule->Validate();
  fmMapping->Validate();
  // 5
  const auto tracking = static_cast<TRuleTracking>(cbTracking->currentIndex());
  if (tracking != TRuleTracking::rtNone) {
    if (!IsIPProtocol(protocol)) throw EInputError("For tracking an IPv4 or IPv6 protocol must be selected", cbTracking);
    // Only the side being tracked is examined. With tracking by destination IP, a single host as
    // destination is refused while a single host as source is accepted.
    const bool bySource = tracking == TRuleTracking::rtSrcIPAddr || tracking == TRuleTracking::rtSrcHWAddr;
    const TfmTargetAddr* addr = bySource ? fmSrcAddr : fmDstAddr;
    if (!IsTrackable(addr->AddrType()))
      throw EInputError("You must choose a non-static address for tracking, for example a range or group", cbTracking);
  }
  // 6
  if (!numeric) {
    // Each flag is paired with the control to point at. The array order decides which one is
    // reported when several penalties are on: time, size, connections, then DPI.
    const std::pair<bool, QWidget*> penalties[] = {{fmTimePenalty->Enabled(), fmTimePenalty->cbEnabled},
                                                   {fmSizePenalty->Enabled(), fmSizePenalty->cbEnabled},
                                                   {fmConnPenalty->Enabled(), fmConnPenalty->cbEnabled},
                                                   {fmThrottle->Enabled(), fmThrottle->DPI}};
    for (const auto& [enabled, control] : penalties)
      if (enabled) throw EInputError("Penalties require a numeric rate limit to be used", control);
  }
  // 7
  bool ticked = false;
  for (int i = 0; i < lvNotifications->topLevelItemCount(); ++i)
    ticked = ticked || lvNotifications->topLevelItem(i)->checkState(0) == Qt::Checked;
  // With nothing ticked the e-mail field is not checked at all, so it may stay empty.
  if (ticked) {
    const QString emails = edEmail->text().trimmed();
    if (emails.isEmpty()) throw EValueNeeded("User email", edEmail);
    for (const QString& part : emails.split(',')) {
      const std::string entry = part.trimmed().toStdString();
      // Empty parts are skipped, so a trailing or doubled comma between addresses does no harm.
      if (entry.empty()) continue;
      if (!IsValidEmail(entry)) throw EInputError("Not a valid e-mail: " + entry, edEmail);
    }
  }
}

// The dialog receives the private copy, in which name, protocol and the other page values are
// still those loaded at the start; edits pending in the controls are not in it. Cancelling the
// main dialog drops the copy and leaves the caller's rule untouched.
bool TfmRuleAdd::EditAdvanced() {
  TfmRuleAddAdvanced dialog(FCtrl, FRule, this);
  return dialog.exec() == QDialog::Accepted;
}

bool TfmRuleAdd::EditValidity() {
  TfmRuleValidity dialog(FRule, this);
  return dialog.exec() == QDialog::Accepted;
}

// Hands over only the port field of the copy, not the whole rule as the other two do.
bool TfmRuleAdd::EditMappingPort() {
  TfmMappingPort dialog(FRule.MappingPort, this);
  return dialog.exec() == QDialog::Accepted;
}

}  // namespace qs

/*
 * Edits the address and port conditions of a rule. The address frame pairs a type list with a
 * stack of pages, one per kind of value: choosing a type turns the page, and Load, Save and
 * Validate each switch on the type so that they touch only the controls of that page. Save turns
 * the input into text and lets the record parse it, which relies on Validate having passed. The
 * port frame follows the same load, validate and save pattern with a single text field. Faults are
 * thrown as input errors that carry the control concerned.
 */
#include "console/ui/GUI.Frame.Target.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "console/GUI.Ctrl.h"
#include "console/ui/GUI.HWLookup.h"
#include "console/ui/GUI.Input.h"
#include "console/ui/IPEdit.h"

namespace qs {

namespace {

using A = TRuleAddrType;

// The list order of the address types.
constexpr TRuleAddrType kTypeOrder[] = {A::atAny,        A::atLocalHost,   A::atSingleHW,
                                        A::atSingleIPv4, A::atRangeIPv4,   A::atSingleIPv6,
                                        A::atRangeIPv6,  A::atGroup,       A::atDomainName};

// The page of the value area for each type, in the order the pages are added.
enum TPage { pgNone, pgIPv4, pgIPv4Range, pgIPv6, pgIPv6Range, pgMAC, pgGroup, pgDomain };

TPage PageOf(TRuleAddrType Type) {
  switch (Type) {
    case A::atSingleIPv4: return pgIPv4;
    case A::atRangeIPv4: return pgIPv4Range;
    case A::atSingleIPv6: return pgIPv6;
    case A::atRangeIPv6: return pgIPv6Range;
    case A::atSingleHW: return pgMAC;
    case A::atGroup: return pgGroup;
    case A::atDomainName: return pgDomain;
    // "Any" and "Local host" take no value and get the empty page.
    default: return pgNone;
  }
}

// The page starts without a parent and gets one when it is added to the stack. addRow moves each
// field from the frame to the page, so the fields are destroyed with it.
QWidget* FormPage(std::initializer_list<std::pair<const char*, QWidget*>> Rows) {
  auto* page = new QWidget;
  auto* form = new QFormLayout(page);
  form->setContentsMargins(0, 0, 0, 0);
  for (const auto& [label, field] : Rows) form->addRow(label, field);
  return page;
}

// The first %s takes the address kind, the second the protocol family.
const char* const kProtocolMessage =
    "For %s an %s protocol must be used. Choose another address type or change the protocol";

}  // namespace

// ---- TfmTargetAddr ----------------------------------------------------------------------------

const QStringList& TfmTargetAddr::TypeCaptions() {
  // Runs parallel to kTypeOrder, entry by entry: the third caption, "MAC address", belongs to
  // atSingleHW. A type added or moved in one list must be added or moved in the other.
  static const QStringList captions = {"Any",          "Local host",         "MAC address",
                                       "IPv4 address", "IPv4 address range", "IPv6 address",
                                       "IPv6 address range", "Group",        "Domain name"};
  return captions;
}

TfmTargetAddr::TfmTargetAddr(const QString& Caption, TCtrl& Ctrl, QWidget* Parent)
    : QGroupBox(Caption, Parent), FCtrl(Ctrl) {
  auto* layout = new QVBoxLayout(this);
  cbType = new QComboBox(this);
  cbType->setObjectName("cbType");
  // The enum value is stored as item data, and types are looked up by it rather than by row. This
  // is why TfmGroupEntry can remove rows without upsetting the others.
  for (int i = 0; i < TypeCaptions().size(); ++i) cbType->addItem(TypeCaptions()[i], int(kTypeOrder[i]));
  layout->addWidget(cbType);

  FValues = new QStackedWidget(this);
  edIPv4 = new TIPv4Edit(this);
  edIPv4->setObjectName("edIPv4");
  edIPv4From = new TIPv4Edit(this);
  edIPv4From->setObjectName("edIPv4From");
  edIPv4To = new TIPv4Edit(this);
  edIPv4To->setObjectName("edIPv4To");
  edIPv6 = new TIPv6Edit(this);
  edIPv6->setObjectName("edIPv6");
  edIPv6From = new TIPv6Edit(this);
  edIPv6From->setObjectName("edIPv6From");
  edIPv6To = new TIPv6Edit(this);
  edIPv6To->setObjectName("edIPv6To");
  edMAC = new THWAddrEdit(this);
  edMAC->setObjectName("edMAC");
  btLookup = new QPushButton("...", this);
  btLookup->setObjectName("btLookup");
  btLookup->setToolTip("MAC Address Lookup");
  cbGroup = new QComboBox(this);
  cbGroup->setObjectName("cbGroup");
  cbGroup->setAccessibleName("Groups");
  for (const TGUIGroupItem& g : FCtrl.Groups) cbGroup->addItem(QString::fromStdString(g.Name), g.ID);
  // No group is selected at first; Validate tests for an index below 0.
  cbGroup->setCurrentIndex(-1);
  edDomain = new QLineEdit(this);
  edDomain->setObjectName("edDomain");
  edDomain->setMaxLength(64);
  // textEdited reports the user's edits but not setText, so the correction below does not trigger
  // itself. For the same reason, text set by Load does not pass through here.
  connect(edDomain, &QLineEdit::textEdited, this, [this](const QString& Text) {
    if (Text == Text.toLower()) return;
    // setText moves the cursor to the end. Restoring the position lets the user go on typing a
    // capital letter in the middle of a name.
    const int at = edDomain->cursorPosition();
    edDomain->setText(Text.toLower());
    edDomain->setCursorPosition(at);
  });

  // The address field and its lookup button share one widget because a form row takes a single
  // field.
  auto* macRow = new QWidget(this);
  auto* macLayout = new QHBoxLayout(macRow);
  macLayout->setContentsMargins(0, 0, 0, 0);
  macLayout->addWidget(edMAC, 1);
  macLayout->addWidget(btLookup);

  // The pages must be added in the order of TPage, whose values serve as stack indexes: pgMAC is
  // 5, so the MAC row has to be the sixth page.
  FValues->addWidget(new QWidget(this));  // pgNone
  FValues->addWidget(FormPage({{"Value", edIPv4}}));
  FValues->addWidget(FormPage({{"From", edIPv4From}, {"To", edIPv4To}}));
  FValues->addWidget(FormPage({{"Value", edIPv6}}));
  FValues->addWidget(FormPage({{"From", edIPv6From}, {"To", edIPv6To}}));
  FValues->addWidget(FormPage({{"Value", macRow}}));
  FValues->addWidget(FormPage({{"Name", cbGroup}}));
  FValues->addWidget(FormPage({{"Domain name", edDomain}}));
  layout->addWidget(FValues);

  cbInvert = new QCheckBox("Invert condition", this);
  cbInvert->setObjectName("cbInvert");
  layout->addWidget(cbInvert);
  layout->addStretch(1);

  // Connected only now because adding the first item already changes the current index, and
  // TypeChanged needs FValues to exist. The call at the end then sets the first page by hand.
  connect(cbType, &QComboBox::currentIndexChanged, this, &TfmTargetAddr::TypeChanged);
  connect(btLookup, &QPushButton::clicked, this, [this] {
    TfmHWLookup lookup(FCtrl, this);
    // The field changes only when the lookup is accepted; a cancelled one leaves the typed address
    // alone.
    if (lookup.exec() == QDialog::Accepted) edMAC->setText(lookup.Result());
  });
  TypeChanged();
}

TRuleAddrType TfmTargetAddr::AddrType() const { return static_cast<TRuleAddrType>(cbType->currentData().toInt()); }

// A type without a row is not found; findData then gives -1 and the list is left with no
// selection.
void TfmTargetAddr::SetAddrType(TRuleAddrType Type) { cbType->setCurrentIndex(cbType->findData(int(Type))); }

void TfmTargetAddr::TypeChanged() { FValues->setCurrentIndex(PageOf(AddrType())); }

// Fills only the controls of the record's own type. The other pages keep what they held.
void TfmTargetAddr::Load(const TRuleAddr& Addr) {
  SetAddrType(Addr.AddrType);
  cbInvert->setChecked(Addr.Inverted);
  switch (Addr.AddrType) {
    case A::atSingleIPv4: edIPv4->SetAddr(Addr.Addr1); break;
    case A::atRangeIPv4:
      edIPv4From->SetAddr(Addr.Addr1);
      edIPv4To->SetAddr(Addr.Addr2);
      break;
    case A::atSingleIPv6: edIPv6->SetAddr(Addr.Addr1); break;
    case A::atRangeIPv6:
      edIPv6From->SetAddr(Addr.Addr1);
      edIPv6To->SetAddr(Addr.Addr2);
      break;
    case A::atSingleHW: edMAC->SetAddr(Addr.HWAddr); break;
    // A group ID that is not in the list leaves nothing selected, and Validate then asks for a
    // group.
    case A::atGroup: cbGroup->setCurrentIndex(cbGroup->findData(Addr.GroupID)); break;
    case A::atDomainName: edDomain->setText(QString::fromStdString(Addr.DomainName.Text())); break;
    default: break;
  }
}

void TfmTargetAddr::Save(TRuleAddr& Addr) const {
  Addr.Inverted = cbInvert->isChecked();
  // Set before the value, as the switch below goes by the record's type.
  Addr.AddrType = AddrType();
  // Through AsString, which first clears every address of the record.
  TIPAddr a1, a2;
  THWAddr hw;
  const auto text = [](const TIPAddr& A) { return IPAddrToStr(A); };
  std::string value;
  switch (Addr.AddrType) {
    case A::atSingleIPv4: edIPv4->GetAddr(a1), value = text(a1); break;
    case A::atRangeIPv4: edIPv4From->GetAddr(a1), edIPv4To->GetAddr(a2), value = text(a1) + "," + text(a2); break;
    case A::atSingleIPv6: edIPv6->GetAddr(a1), value = text(a1); break;
    case A::atRangeIPv6: edIPv6From->GetAddr(a1), edIPv6To->GetAddr(a2), value = text(a1) + "," + text(a2); break;
    case A::atSingleHW: edMAC->GetAddr(hw), value = HWAddrToStr(hw); break;
    // A group is passed as its decimal ID, not its name: ID 12 becomes "12".
    case A::atGroup: value = std::to_string(cbGroup->currentData().toUInt()); break;
    case A::atDomainName: value = edDomain->text().trimmed().toStdString(); break;
    default: break;
  }
  Addr.SetAsString(value);
}

void TfmTargetAddr::Validate(TRuleProtocol Protocol) const {
  TIPAddr a1, a2;
  THWAddr hw;
  // Unsigned numeric order: 10.0.0.1 to 200.0.0.1 is a range.
  const auto range = [&](QWidget* From) {
    if (CompareIPAddr(a1, a2) >= 0) throw EInputError("From must be less than to", From);
  };
  switch (AddrType()) {
    case A::atSingleIPv4:
      // Tested before parsing, so that a blank field is reported as missing and not as incorrect.
      if (edIPv4->IsEmpty()) throw EValueNeeded("IPv4 address", edIPv4);
      if (!edIPv4->GetAddr(a1)) throw EInputError("Incorrect IPv4 address", edIPv4);
      break;
    case A::atRangeIPv4:
      if (edIPv4From->IsEmpty()) throw EValueNeeded("IPv4 from address", edIPv4From);
      if (!edIPv4From->GetAddr(a1)) throw EInputError("Incorrect IPv4 from address", edIPv4From);
      if (edIPv4To->IsEmpty()) throw EValueNeeded("IPv4 to address", edIPv4To);
      if (!edIPv4To->GetAddr(a2)) throw EInputError("Incorrect IPv4 to address", edIPv4To);
      range(edIPv4From);
      break;
    case A::atSingleIPv6:
      if (!edIPv6->GetAddr(a1)) throw EInputError("Incorrect IPv6 address", edIPv6);
      break;
    case A::atRangeIPv6:
      if (!edIPv6From->GetAddr(a1)) throw EInputError("Incorrect IPv6 from address", edIPv6From);
      if (!edIPv6To->GetAddr(a2)) throw EInputError("Incorrect IPv6 to address", edIPv6To);
      range(edIPv6From);
      break;
    case A::atSingleHW:
      if (!edMAC->GetAddr(hw)) throw EInputError("Incorrect MAC address", edMAC);
      break;
    case A::atGroup:
      if (cbGroup->currentIndex() < 0) throw EValueNeeded("Group Name", cbGroup);
      break;
    case A::atDomainName:
      if (edDomain->text().trimmed().isEmpty()) throw EValueNeeded("Domain name", edDomain);
      break;
    default: break;
  }

  // Stays null only for types that leave fits true, so the message is never formatted with a null
  // text.
  const char* what = nullptr;
  // Suits the types that accept either family; the IPv4 and IPv6 cases narrow it.
  const char* family = "IPv4 or IPv6";
  bool fits = true;
  switch (AddrType()) {
    case A::atLocalHost: what = "localhost", fits = IsIPProtocol(Protocol); break;
    case A::atGroup: what = "an address group", fits = IsIPProtocol(Protocol); break;
    case A::atSingleHW: what = "a MAC address", fits = IsIPProtocol(Protocol); break;
    case A::atDomainName: what = "a domain name", fits = IsIPProtocol(Protocol); break;
    case A::atSingleIPv4:
    case A::atRangeIPv4: what = "an IPv4 address", family = "IPv4", fits = IsIPv4Protocol(Protocol); break;
    case A::atSingleIPv6:
    case A::atRangeIPv6: what = "an IPv6 address", family = "IPv6", fits = IsIPv6Protocol(Protocol); break;
    default: break;
  }
  // The error names the type list, although the protocol could be changed instead. An IPv6 address
  // with a protocol that does not fit gives "For an IPv6 address an IPv6 protocol must be used",
  // followed by the advice.
  if (!fits) throw EInputError(Format(kProtocolMessage, what, family), cbType);
}

// ---- TfmTargetPort ----------------------------------------------------------------------------

TfmTargetPort::TfmTargetPort(const QString& Caption, QWidget* Parent) : QGroupBox(Caption, Parent) {
  auto* layout = new QVBoxLayout(this);
  cbType = new QComboBox(this);
  cbType->setObjectName("cbPortType");
  // "Any" must stay row 0 and "Specific" row 1: the other methods compare the row number instead
  // of the item data.
  cbType->addItem("Any", int(TRulePortType::ptAny));
  cbType->addItem("Specific", int(TRulePortType::ptSpecific));
  layout->addWidget(cbType);
  edPorts = new QLineEdit(this);
  edPorts->setObjectName("edPorts");
  edPorts->setPlaceholderText("One or more (comma or dash separated)");
  edPorts->setToolTip("One or more (comma or dash separated)");
  layout->addWidget(edPorts);
  cbInvert = new QCheckBox("Invert condition", this);
  cbInvert->setObjectName("cbPortInvert");
  layout->addWidget(cbInvert);
  layout->addStretch(1);
  const auto update = [this] { edPorts->setEnabled(cbType->currentIndex() == 1); };
  connect(cbType, &QComboBox::currentIndexChanged, this, update);
  update();
}

void TfmTargetPort::Load(const TRulePort& Port) {
  cbType->setCurrentIndex(Port.GetPortType() == TRulePortType::ptSpecific ? 1 : 0);
  edPorts->setText(QString::fromStdString(Port.GetAsString()));
  cbInvert->setChecked(Port.Inverted);
}

void TfmTargetPort::Save(TRulePort& Port) const {
  Port.Inverted = cbInvert->isChecked();
  const bool specific = cbType->currentIndex() == 1;
  Port.SetPortType(specific ? TRulePortType::ptSpecific : TRulePortType::ptAny);
  // With "Any", text left in the disabled field is not passed to the record.
  if (specific) Port.SetAsString(edPorts->text().trimmed().toStdString());
}

void TfmTargetPort::Validate(TRuleProtocol Protocol, bool CheckProtocol) const {
  // "Any" needs no ports and fits every protocol, so leftover text is not checked either.
  if (cbType->currentIndex() != 1) return;
  if (CheckProtocol && !HasPorts(Protocol)) throw EInputError("For a specific port(s) TCP or UDP must be used", cbType);
  const std::string text = edPorts->text().trimmed().toStdString();
  if (text.empty()) throw EValueNeeded("at least one port", edPorts);
  // The list is parsed into a throwaway record, which leaves the caller's data alone. Its type is
  // set first, in the same order as in Save.
  TRulePort scratch;
  scratch.SetPortType(TRulePortType::ptSpecific);
  try {
    scratch.SetAsString(text);
  } catch (const std::exception& e) {
    throw EInputError(e.what(), edPorts);
  }
  // Catches text that parses without an error but yields no port.
  if (scratch.Ports().empty()) throw EValueNeeded("at least one port", edPorts);
}

}  // namespace qs

/*
 * Creates many rules at once, one for each listed address or each address of a range, all with the
 * same direction, interface and rate, and sends them to the core one by one. Rules() is the single
 * place where controls become rules; the live count, Validate and Commit each call it afresh, so
 * they agree on what will be added. It reports bad input by throwing with the control concerned.
 * Commit counts the rules the core has accepted, so that a failure halfway can say how many are
 * already stored.
 */
#include "console/ui/GUI.Rule.Batch.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QVBoxLayout>
#include <atomic>

#include "common/Common.Exceptions.h"
#include "console/GUI.Batch.h"
#include "console/ui/GUI.Busy.h"
#include "console/ui/GUI.Frame.Rate.h"
#include "console/ui/GUI.Rule.Add.h"

namespace qs {

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }

// Only the two IPv6 address types give an IPv6 rule. Every other type, a MAC address or a domain
// name included, falls to IPv4 based.
TRuleProtocol ProtocolFor(TRuleAddrType Type) {
  return Type == TRuleAddrType::atSingleIPv6 || Type == TRuleAddrType::atRangeIPv6 ? TRuleProtocol::rpIPv6Based
                                                                                  : TRuleProtocol::rpIPv4Based;
}
}  // namespace

TfmAddBatch::TfmAddBatch(TCtrl& Ctrl, QWidget* Parent) : TGUIDialog(Parent), FCtrl(Ctrl) {
  setObjectName("fmAddBatch");
  setWindowTitle("Add Batch");
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  edTemplate = new QLineEdit("Host %s", this);
  edTemplate->setObjectName("edTemplate");
  edTemplate->setToolTip("%s stands for the address");
  form->addRow("Rule &name (%s: the address)", edTemplate);
  layout->addLayout(form);

  auto* what = new QGroupBox("Addresses", this);
  auto* w = new QVBoxLayout(what);
  rbLines = new QRadioButton("One rule per &line (an address, a range, a MAC address or a domain name)", what);
  rbLines->setObjectName("rbLines");
  rbRange = new QRadioButton("One rule per address of a &range", what);
  rbRange->setObjectName("rbRange");
  auto* group = new QButtonGroup(this);
  group->addButton(rbLines);
  group->addButton(rbRange);
  w->addWidget(rbLines);
  edLines = new QPlainTextEdit(what);
  edLines->setObjectName("edLines");
  edLines->setTabChangesFocus(true);
  edLines->setPlaceholderText("10.0.0.5\n10.0.1.0-10.0.1.255\n00:1A:2B:3C:4D:5E\nwww.example.org");
  w->addWidget(edLines, 1);
  w->addWidget(rbRange);
  auto* range = new QHBoxLayout;
  edFrom = new QLineEdit(what);
  edFrom->setObjectName("edFrom");
  edFrom->setPlaceholderText("From");
  edTo = new QLineEdit(what);
  edTo->setObjectName("edTo");
  edTo->setPlaceholderText("To");
  range->addWidget(edFrom);
  range->addWidget(new QLabel("-", what));
  range->addWidget(edTo);
  w->addLayout(range);
  layout->addWidget(what, 1);

  auto* rule = new QFormLayout;
  cbSide = new QComboBox(this);
  cbSide->setObjectName("cbSide");
  cbSide->addItems({"Source address", "Destination address"});
  rule->addRow("The address is the &rule's", cbSide);
  cbDirection = new QComboBox(this);
  cbDirection->setObjectName("cbDirection");
  cbDirection->addItems(TfmRuleAdd::DirectionCaptions());
  rule->addRow("&Direction", cbDirection);
  cbInterface = new QComboBox(this);
  cbInterface->setObjectName("cbInterface");
  cbInterface->addItem(kAllInterfaces, 0u);
  for (const TCommonAdapterItem& a : Ctrl.Adapters) cbInterface->addItem(Q(a.Name), a.ID);
  rule->addRow("&Interface", cbInterface);
  layout->addLayout(rule);
  fmRate = new TfmRate(Ctrl, this);
  fmRate->setObjectName("fmRate");
  layout->addWidget(fmRate);
  lbCount = new QLabel(this);
  lbCount->setObjectName("lbCount");
  layout->addWidget(lbCount);
  AddButtons(layout);

  // Checked before the signal is connected, so the mode lambda does not run here; the direct call
  // at the end sets the first state instead.
  rbLines->setChecked(true);
  const auto mode = [this] {
    edLines->setEnabled(rbLines->isChecked());
    edFrom->setEnabled(rbRange->isChecked());
    edTo->setEnabled(rbRange->isChecked());
    UpdateCount();
  };
  // One connection is enough: the two buttons exclude each other, so every switch toggles rbLines
  // as well.
  connect(rbLines, &QRadioButton::toggled, this, mode);
  connect(edLines, &QPlainTextEdit::textChanged, this, &TfmAddBatch::UpdateCount);
  connect(edFrom, &QLineEdit::textChanged, this, &TfmAddBatch::UpdateCount);
  connect(edTo, &QLineEdit::textChanged, this, &TfmAddBatch::UpdateCount);
  mode();
  resize(560, 560);
}

// Runs at every change of the address fields and builds the full rules just to count them.
// Half-typed input is normal at that point, so exceptions become a label text and do not reach the
// user as errors.
void TfmAddBatch::UpdateCount() {
  try {
    lbCount->setText(Q(CountText("rule", int64_t(Rules().size()))) + " to add");
  } catch (const std::exception&) {
    lbCount->setText("Not every address can be read yet");
  }
}

std::vector<std::unique_ptr<TGUIRuleItem>> TfmAddBatch::Rules() const {
  std::vector<TAddressEntry> entries;
  if (rbLines->isChecked()) {
    try {
      entries = ParseAddressLines(edLines->toPlainText().toStdString());
    } catch (const std::exception& e) {
      // The parser knows nothing of the controls, so its message is thrown again with the field it
      // belongs to.
      throw EInputError(e.what(), edLines);
    }
  } else {
    TIPAddr first, last;
    if (edFrom->text().trimmed().isEmpty()) throw EValueNeeded("the first address", edFrom);
    if (!ParseIPAddress(edFrom->text().toStdString(), first)) throw EInputError("Incorrect IP address", edFrom);
    if (edTo->text().trimmed().isEmpty()) throw EValueNeeded("the last address", edTo);
    // The version is compared only after a successful parse, since last holds no address before
    // that. A range from an IPv4 to an IPv6 address is refused.
    if (!ParseIPAddress(edTo->text().toStdString(), last) || last.Ver != first.Ver)
      throw EInputError("Incorrect IP address", edTo);
    std::vector<TIPAddr> addrs;
    try {
      addrs = ExpandRange(first, last, kMaxRules);
    } catch (const std::exception& e) {
      throw EInputError(e.what(), edTo);
    }
    for (const TIPAddr& a : addrs) {
      TAddressEntry e;
      e.Type = a.Ver == atIPv4 ? TRuleAddrType::atSingleIPv4 : TRuleAddrType::atSingleIPv6;
      e.Value = e.Text = IPAddrToStr(a);
      entries.push_back(std::move(e));
    }
  }
  // Both modes pass through this check, but the list of lines has no earlier one, while
  // ExpandRange has already been given the limit.
  if (entries.size() > kMaxRules)
    throw EInputError(Format("At most %d rules can be added at once", int(kMaxRules)), rbLines->isChecked() ? static_cast<QWidget*>(edLines) : edTo);
  std::vector<std::unique_ptr<TGUIRuleItem>> out;
  for (const TAddressEntry& e : entries) {
    auto r = std::make_unique<TGUIRuleItem>();
    r->Name = BatchRuleName(edTemplate->text().toStdString(), e.Text);
    r->Enabled = true;
    r->Direction = static_cast<TRuleDirection>(cbDirection->currentIndex());
    r->Protocol = ProtocolFor(e.Type);
    r->AdapterID = cbInterface->currentData().toUInt();
    // A reference, so the two lines below fill the chosen side directly; the other side keeps the
    // defaults of a new rule.
    TRuleAddr& addr = cbSide->currentIndex() == 0 ? r->SrcAddr : r->DstAddr;
    addr.AddrType = e.Type;
    addr.SetAsString(e.Value);
    fmRate->Save(*r);
    out.push_back(std::move(r));
  }
  return out;
}

void TfmAddBatch::Validate() {
  if (edTemplate->text().trimmed().isEmpty()) throw EValueNeeded("Rule Name", edTemplate);
  bool numeric = false;
  fmRate->Validate(numeric);
  // The rules are built here only to be checked: unreadable addresses throw inside Rules(), and
  // the result is discarded.
  if (Rules().empty()) throw EValueNeeded("at least one address", rbLines->isChecked() ? static_cast<QWidget*>(edLines) : edFrom);
}

void TfmAddBatch::Commit() {
  // Shared pointers keep the lambda below copyable, which unique ones would not. It captures the
  // list and the counter by value, so both live as long as any copy of it.
  std::vector<std::shared_ptr<TGUIRuleItem>> rules;
  for (auto& r : Rules()) rules.push_back(std::move(r));
  auto added = std::make_shared<std::atomic<int>>(0);
  bool ended = false;
  try {
    ended = TGUIBusy::Run(this, FCtrl, Q(Format("Adding %s...", CountText("rule", int64_t(rules.size())).c_str())),
                          [rules, added](TGUIHttpClient& Client) {
                            for (const auto& r : rules) {
                              try {
                                Client.Execute(TXMLCommand::XmlAddRule, {"item"}, {std::cref<TRemotable>(*r)});
                              } catch (const std::exception& e) {
                                throw ESoftException(Format("Rule '%s': %s", r->Name.c_str(), e.what()));
                              }
                              // Counted only after Execute has returned without an exception. If
                              // the third of five rules is refused, the counter stays at 2 and the
                              // last two are never sent.
                              ++*added;
                            }
                          });
  } catch (const std::exception& e) {
    FAdded = *added;
    // Nothing was stored, so the original exception passes on unchanged and the user can press OK
    // again without creating duplicates.
    if (FAdded == 0) throw;
    // Those before it are stored: say so, since OK again would add them twice.
    throw ESoftException(Format("%s. %s were added before it", e.what(), CountText("rule", FAdded).c_str()));
  }
  // Set before the cancellation is thrown, so the count is recorded on that path too.
  FAdded = *added;
  if (!ended) throw std::runtime_error(kWaitCancelled);
}

}  // namespace qs

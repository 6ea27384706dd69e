// The rule editor against the real qscore process, offscreen: every validation message for its
// input with the focus on its control (a table of cases); a rule built through the editor's
// controls and secondary dialogs as the core stores it (XmlGetRules), and the editor reopened
// on it; insert and edit through the main window; the MAC address lookup.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimeEdit>
#include <QTreeWidget>
#include <iostream>

#include <pugixml.hpp>

#include "common/Common.DateUtil.h"
#include "console/GUI.Ctrl.h"
#include "console/ui/GUI.Frame.Linked.h"
#include "console/ui/GUI.Frame.Penalty.h"
#include "console/ui/GUI.Frame.Rate.h"
#include "console/ui/GUI.Frame.Target.h"
#include "console/ui/GUI.HWLookup.h"
#include "console/ui/GUI.Main.h"
#include "console/ui/GUI.Rule.Add.h"
#include "console/ui/GUI.Rule.Dialogs.h"
#include "console/ui/IPEdit.h"
#include "tests/console/ConsoleUITestKit.h"
#include "tests/console/CtrlTestRecords.h"
#include "tests/e2e/E2E.Core.h"

namespace qs {
namespace {

using consoletest::Item;
using consoletest::TBoxAnswerer;
using consoletest::WhenModal;

// One qscore process for the program, with a group, two quotas (one starting at a number, one
// blocked), a schedule, a mapping and a notification.
class RuleEditorOverQscore : public ::testing::Test {
 protected:
  // Order matters here: the application object exists before anything else, the core must be
  // running before Host() can give its port, and Ctrl must be connected before commands are sent.
  // A failed Start() leaves this function at once with Ctrl still null, a state TearDownTestSuite
  // copes with.
  static void SetUpTestSuite() {
    consoletest::Application("console_rule_editor_test");
    Core = std::make_unique<e2e::TCore>();
    ASSERT_TRUE(Core->Start()) << Core->Log();
    Ctrl = std::make_unique<TCtrl>();
    Ctrl->Connect(Host(), "");
    consoletest::AddOneOfEveryList(*Ctrl);
    TGUIQuotaItem blocked(Ctrl->Settings);
    blocked.Name = "Closed";
    // A quota whose starting rate is the word and not a number. The penalty cases need it: a
    // penalty on "Closed" is refused, while the same penalty on "Daily" is accepted.
    blocked.InitialRate.SetAsString("Blocked");
    blocked.Threshold = TVolumeThreshold(10, 10);
    Ctrl->Execute(TXMLCommand::XmlAddQuota, {"item"}, {Item(blocked)});
    // Brings the quota just added into Ctrl's own lists. The tests look up IDs in them by name,
    // and the editors built on Ctrl offer their entries.
    Ctrl->RefreshAll();
  }
  // The reverse of the setup: the client goes before the process it talks to, and the application
  // object goes last. Core is checked because the setup may have failed early; a non-zero exit
  // code of the process fails the suite and shows its log.
  static void TearDownTestSuite() {
    Ctrl.reset();
    if (Core) {
      EXPECT_EQ(Core->Stop(), 0) << Core->Log();
    }
    Core.reset();
    consoletest::EndApplication();
  }
  // Reads the port from the running Core at each call, so it may not be used before the setup has
  // created Core.
  static std::string Host() { return "127.0.0.1:" + std::to_string(Core->Port); }
  // Finds the ID the core gave to a named object in one of the controller's lists. The first match
  // wins. A missing name records a failure and returns 0 without ending the test, so the
  // mismatches that follow stem from that first failure.
  template <class TList>
  static uint32_t IDOf(const TList& List, const std::string& Name) {
    for (const auto& i : List) {
      if (i.Name == Name) return i.ID;
    }
    ADD_FAILURE() << "no " << Name;
    return 0;
  }
  // The rules as qscore lists them, each re-serialised through the rule record.
  static std::vector<std::string> CoreRules() {
    // Asks through qsctl and not through a TCtrl, so the answer comes from the core itself and not
    // from lists that the console keeps in memory.
    const test::TCommandResult r = Core->Qsctl("XmlGetRules");
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    pugi::xml_document doc;
    // The added root gives the loop below a fixed path to walk, root/items/item.
    const std::string xml = "<root>" + r.Output + "</root>";
    EXPECT_TRUE(doc.load_string(xml.c_str())) << r.Output;
    std::vector<std::string> out;
    for (pugi::xml_node item : doc.child("root").child("items").children("item")) {
      std::ostringstream s;
      // Printed raw, without indentation or line breaks, so that a test can search for several
      // adjoining elements as one substring and compare two listings as plain strings.
      item.print(s, "", pugi::format_raw);
      out.push_back(s.str());
    }
    return out;
  }

  // Both objects are shared by the whole suite and nothing resets the core between tests. Rules
  // added by one test are still there for the next, so the tests measure against a count or a row
  // position taken at their own start.
  static inline std::unique_ptr<e2e::TCore> Core;
  static inline std::unique_ptr<TCtrl> Ctrl;
};

// The record as XML, without its ID, for comparing whole rules.
std::string RuleXML(const TCommonRuleItem& Rule) {
  // Works on a copy so the caller's rule keeps its ID. The ID is zeroed because the core assigns
  // it, and a rule written down by hand could not match it.
  TGUIRuleItem copy;
  copy.Assign(Rule);
  copy.ID = 0;
  std::string doc;
  {
    // The writer fills doc and lives in its own block, so it is finished and gone before doc is
    // returned.
    TXMLWriter w(doc);
    w.OpenElement("item");
    copy.SaveToXML(w);
    w.Finish();
  }
  return doc;
}

// ---- validation ---------------------------------------------------------------------------------

struct TValidationCase {
  // Shown through SCOPED_TRACE, so a failure inside the shared loop names its case.
  const char* Name;
  // Brings a freshly built editor into the state to be checked. It gets the dialog as an argument
  // because each case runs on a new one.
  std::function<void(TfmRuleAdd&)> Input;
  // A plain pointer that is not owned: the text must outlive the table, which string literals and
  // the static strings in ValidationCases() do.
  const char* Message;  // as the box shows it; null: the rule is accepted
  // Finds the widget that must have the focus after the refusal. It is left empty for accepted
  // inputs, where the loop moves on before calling it.
  std::function<QWidget*(TfmRuleAdd&)> Control;
};

// The mode is chosen before the text is entered, because a change of mode converts the rate
// already there: 16000 under bits becomes 2000 when bytes is chosen. In the opposite order the
// editor could end up with another number than the case wrote.
void SetRate(TfmRuleAdd& D, QRadioButton* Mode, const QString& Text) {
  Mode->setChecked(true);
  D.fmRate->cbRate->setEditText(Text);
}
// Selects by caption, so the cases read like the screen and don't depend on positions in the list.
// The caption must match exactly: for an unknown one indexOf gives -1, which leaves the combo box
// without a selection.
void Protocol(TfmRuleAdd& D, const char* Caption) {
  D.cbProtocol->setCurrentIndex(TfmRuleAdd::ProtocolCaptions().indexOf(Caption));
}
// Looks up the position by exact caption, as Protocol() does. It comes before the address is
// filled in, since the type decides which of the address fields counts.
void AddrType(TfmTargetAddr& F, const char* Caption) { F.cbType->setCurrentIndex(TfmTargetAddr::TypeCaptions().indexOf(Caption)); }
// Takes the position in the list, not a caption. Position 1 is the one stored as rtSrcIPAddr, with
// its own limit for each source address.
void Tracking(TfmRuleAdd& D, int Index) { D.cbTracking->setCurrentIndex(Index); }
// Needs at least one row in the list; the suite's setup provides the notification. Ticking it is
// what makes the e-mail address compulsory.
void TickFirstNotification(TfmRuleAdd& D) { D.lvNotifications->topLevelItem(0)->setCheckState(0, Qt::Checked); }
// Quota mode has to come first: it is what fills the rate box with quota names, and findText would
// otherwise search the numeric rates and give -1.
void SelectQuota(TfmRuleAdd& D, const char* Name) {
  D.fmRate->rbQuota->setChecked(true);
  D.fmRate->cbRate->setCurrentIndex(D.fmRate->cbRate->findText(Name));
}

// The common end of the messages about an address type that doesn't fit the protocol. Each one
// below supplies the beginning, up to the protocols it allows.
const char* const kProtocolTail = " protocol must be used. Choose another address type or change the protocol.";

// Builds the table of inputs. Each case starts from an editor on an enabled rule named "case", so
// it sets just what its own check needs and leaves the rest at the defaults.
std::vector<TValidationCase> ValidationCases() {
  using D = TfmRuleAdd;
  const auto src = [](D& d) { return d.fmSrcAddr; };
  const auto dst = [](D& d) { return d.fmDstAddr; };
  (void)dst;
  // These strings are static because the table keeps pointers from c_str(). Local strings would be
  // destroyed on return and leave the messages dangling.
  static const std::string localhost = std::string("Incorrect input: For localhost an IPv4 or IPv6") + kProtocolTail;
  static const std::string ipv4 = std::string("Incorrect input: For an IPv4 address an IPv4") + kProtocolTail;
  static const std::string ipv6 = std::string("Incorrect input: For an IPv6 address an IPv6") + kProtocolTail;
  static const std::string group = std::string("Incorrect input: For an address group an IPv4 or IPv6") + kProtocolTail;
  static const std::string mac = std::string("Incorrect input: For a MAC address an IPv4 or IPv6") + kProtocolTail;
  static const std::string domain = std::string("Incorrect input: For a domain name an IPv4 or IPv6") + kProtocolTail;
  // One limit in two units: 300 bytes/s times 8 is 2400 bits/s. The cases therefore try 299 and
  // 300 in bytes and 2399 and 2400 in bits, and also 5000:299, where only the second number is too
  // low.
  const char* const minimum = "Incorrect input: Minimum rate limit is 300 bytes/s (2400 bits/s).";
  const char* const penalty = "Incorrect input: Penalties require a numeric rate limit to be used.";
  // Tracking gives separate limits to separate addresses, so the tracked side has to be able to
  // cover more than one. A single IPv4 or MAC address is refused; a range, a group or any address
  // passes.
  const char* const nonStatic =
      "Incorrect input: You must choose a non-static address for tracking, for example a range or group.";
  return {
      // 1 name
      {"empty name", [](D& d) { d.edName->clear(); }, "Please specify Rule Name as it is required.",
       [](D& d) { return d.edName; }},
      {"name checked before the rate", [](D& d) { d.edName->setText("  "), SetRate(d, d.fmRate->rbBytes, "10"); },
       "Please specify Rule Name as it is required.", [](D& d) { return d.edName; }},
      // 2 rate
      {"quota mode without a quota", [](D& d) { d.fmRate->rbQuota->setChecked(true); },
       "Please specify Quota Name as it is required.", [](D& d) { return d.fmRate->cbRate; }},
      {"rate that does not parse", [](D& d) { SetRate(d, d.fmRate->rbBytes, "0"); },
       "Incorrect input: Value(s) must be greater than zero.", [](D& d) { return d.fmRate->cbRate; }},
      {"299 bytes/s", [](D& d) { SetRate(d, d.fmRate->rbBytes, "299"); }, minimum, [](D& d) { return d.fmRate->cbRate; }},
      {"299 bytes/s sent", [](D& d) { SetRate(d, d.fmRate->rbBytes, "5000:299"); }, minimum,
       [](D& d) { return d.fmRate->cbRate; }},
      {"300 bytes/s", [](D& d) { SetRate(d, d.fmRate->rbBytes, "300"); }, nullptr, {}},
      {"2399 bits/s", [](D& d) { SetRate(d, d.fmRate->rbBits, "2399"); }, minimum, [](D& d) { return d.fmRate->cbRate; }},
      {"2400 bits/s", [](D& d) { SetRate(d, d.fmRate->rbBits, "2400"); }, nullptr, {}},
      {"blocked", [](D& d) { SetRate(d, d.fmRate->rbBytes, "blocked"); }, nullptr, {}},
      // 3 source address values
      {"IPv4 address empty", [](D& d) { Protocol(d, "IPv4 based"), AddrType(*d.fmSrcAddr, "IPv4 address"); },
       "Please specify IPv4 address as it is required.", [=](D& d) { return src(d)->edIPv4; }},
      {"IPv4 address incomplete",
       [](D& d) { Protocol(d, "IPv4 based"), AddrType(*d.fmSrcAddr, "IPv4 address"), d.fmSrcAddr->edIPv4->setText("10.0.0"); },
       "Incorrect input: Incorrect IPv4 address.", [=](D& d) { return src(d)->edIPv4; }},
      {"IPv4 from empty", [](D& d) { Protocol(d, "IPv4 based"), AddrType(*d.fmSrcAddr, "IPv4 address range"); },
       "Please specify IPv4 from address as it is required.", [=](D& d) { return src(d)->edIPv4From; }},
      {"IPv4 to empty",
       [](D& d) {
         // The from address is valid here, so the check gets past it and reaches the empty to
         // address.
         Protocol(d, "IPv4 based"), AddrType(*d.fmSrcAddr, "IPv4 address range"), d.fmSrcAddr->edIPv4From->setText("10.0.0.1");
       },
       "Please specify IPv4 to address as it is required.", [=](D& d) { return src(d)->edIPv4To; }},
      {"IPv4 range of one address",
       [](D& d) {
         Protocol(d, "IPv4 based"), AddrType(*d.fmSrcAddr, "IPv4 address range");
         // Equal ends are refused as well: from must be strictly less than to, so a single address
         // can't be entered as a range.
         d.fmSrcAddr->edIPv4From->setText("10.0.0.5"), d.fmSrcAddr->edIPv4To->setText("10.0.0.5");
       },
       "Incorrect input: From must be less than to.", [=](D& d) { return src(d)->edIPv4From; }},
      {"IPv4 range in unsigned order",
       [](D& d) {
         Protocol(d, "IPv4 based"), AddrType(*d.fmSrcAddr, "IPv4 address range");
         // As unsigned numbers these are 167772161 and 3355443201, in the right order. Read as a
         // signed 32-bit number the second would be -939524095 and the range would look reversed,
         // so this case guards the comparison.
         d.fmSrcAddr->edIPv4From->setText("10.0.0.1"), d.fmSrcAddr->edIPv4To->setText("200.0.0.1");
       },
       nullptr, {}},
      {"IPv6 address", [](D& d) { Protocol(d, "IPv6 based"), AddrType(*d.fmSrcAddr, "IPv6 address"); },
       "Incorrect input: Incorrect IPv6 address.", [=](D& d) { return src(d)->edIPv6; }},
      {"IPv6 from", [](D& d) { Protocol(d, "IPv6 based"), AddrType(*d.fmSrcAddr, "IPv6 address range"); },
       "Incorrect input: Incorrect IPv6 from address.", [=](D& d) { return src(d)->edIPv6From; }},
      {"IPv6 to",
       [](D& d) { Protocol(d, "IPv6 based"), AddrType(*d.fmSrcAddr, "IPv6 address range"), d.fmSrcAddr->edIPv6From->setText("fe80::1"); },
       "Incorrect input: Incorrect IPv6 to address.", [=](D& d) { return src(d)->edIPv6To; }},
      {"IPv6 range reversed",
       [](D& d) {
         Protocol(d, "IPv6 based"), AddrType(*d.fmSrcAddr, "IPv6 address range");
         // The ends differ in their last byte alone, so the comparison has to go through the whole
         // address to see that they are reversed.
         d.fmSrcAddr->edIPv6From->setText("fe80::2"), d.fmSrcAddr->edIPv6To->setText("fe80::1");
       },
       "Incorrect input: From must be less than to.", [=](D& d) { return src(d)->edIPv6From; }},
      {"MAC address", [](D& d) { Protocol(d, "IPv4 based"), AddrType(*d.fmSrcAddr, "MAC address"), d.fmSrcAddr->edMAC->setText("00:11:22"); },
       "Incorrect input: Incorrect MAC address.", [=](D& d) { return src(d)->edMAC; }},
      {"no group", [](D& d) { Protocol(d, "IPv4 based"), AddrType(*d.fmSrcAddr, "Group"); },
       "Please specify Group Name as it is required.", [=](D& d) { return src(d)->cbGroup; }},
      {"no domain", [](D& d) { Protocol(d, "IPv4 based"), AddrType(*d.fmSrcAddr, "Domain name"); },
       "Please specify Domain name as it is required.", [=](D& d) { return src(d)->edDomain; }},
      // 3 addresses against the protocol
      {"local host, any protocol", [](D& d) { AddrType(*d.fmSrcAddr, "Local host"); }, localhost.c_str(),
       [=](D& d) { return src(d)->cbType; }},
      {"IPv4 address, IPv6 protocol",
       [](D& d) { Protocol(d, "IPv6 TCP"), AddrType(*d.fmDstAddr, "IPv4 address"), d.fmDstAddr->edIPv4->setText("10.1.2.3"); },
       ipv4.c_str(), [](D& d) { return d.fmDstAddr->cbType; }},
      {"IPv6 address, IPv4 protocol",
       [](D& d) { Protocol(d, "IPv4 TCP"), AddrType(*d.fmDstAddr, "IPv6 address"), d.fmDstAddr->edIPv6->setText("fe80::1"); },
       ipv6.c_str(), [](D& d) { return d.fmDstAddr->cbType; }},
      {"group, ARP",
       [](D& d) { Protocol(d, "ARP"), AddrType(*d.fmSrcAddr, "Group"), d.fmSrcAddr->cbGroup->setCurrentIndex(0); },
       group.c_str(), [=](D& d) { return src(d)->cbType; }},
      {"MAC address, any protocol",
       [](D& d) { AddrType(*d.fmSrcAddr, "MAC address"), d.fmSrcAddr->edMAC->setText("00:1a:2b:3c:4d:5e"); }, mac.c_str(),
       [=](D& d) { return src(d)->cbType; }},
      {"domain, PPPoE", [](D& d) { Protocol(d, "PPPoE"), AddrType(*d.fmDstAddr, "Domain name"), d.fmDstAddr->edDomain->setText("example.org"); },
       domain.c_str(), [](D& d) { return d.fmDstAddr->cbType; }},
      // 3 ports
      {"specific port, IPv4 based",
       [](D& d) { Protocol(d, "IPv4 based"), d.fmSrcPort->cbType->setCurrentIndex(1), d.fmSrcPort->edPorts->setText("80"); },
       "Incorrect input: For a specific port(s) TCP or UDP must be used.", [](D& d) { return d.fmSrcPort->cbType; }},
      {"specific port, none given", [](D& d) { Protocol(d, "IPv4 TCP"), d.fmDstPort->cbType->setCurrentIndex(1); },
       "Please specify at least one port as it is required.", [](D& d) { return d.fmDstPort->edPorts; }},
      {"port out of range",
       [](D& d) { Protocol(d, "IPv6 UDP"), d.fmDstPort->cbType->setCurrentIndex(1), d.fmDstPort->edPorts->setText("80,65536"); },
       "Incorrect input: 65536 is out of range.", [](D& d) { return d.fmDstPort->edPorts; }},
      {"port range reversed",
       [](D& d) { Protocol(d, "IPv4 TCP/UDP"), d.fmSrcPort->cbType->setCurrentIndex(1), d.fmSrcPort->edPorts->setText("30-20"); },
       "Incorrect input: in ranges from must be less than to.", [](D& d) { return d.fmSrcPort->edPorts; }},
      // 4 linked objects
      {"schedule ticked, none chosen", [](D& d) { d.fmSchedule->cbEnabled->setChecked(true); },
       "Please specify Schedule as it is required.", [](D& d) { return d.fmSchedule->cbObject; }},
      {"mapping ticked, none chosen", [](D& d) { d.fmMapping->cbEnabled->setChecked(true); },
       "Please specify Mapping as it is required.", [](D& d) { return d.fmMapping->cbObject; }},
      // 5 tracking
      {"tracking without an IP protocol", [](D& d) { Tracking(d, 1); },
       "Incorrect input: For tracking an IPv4 or IPv6 protocol must be selected.", [](D& d) { return d.cbTracking; }},
      {"tracking sources of one IPv4 address",
       [](D& d) { Protocol(d, "IPv4 based"), Tracking(d, 1), AddrType(*d.fmSrcAddr, "IPv4 address"), d.fmSrcAddr->edIPv4->setText("10.0.0.1"); },
       nonStatic, [](D& d) { return d.cbTracking; }},
      {"tracking sources of a range",
       [](D& d) {
         // The IPv4 protocol is needed first: with the default protocol the tracking check would
         // already refuse the rule for lacking an IP protocol.
         Protocol(d, "IPv4 based"), Tracking(d, 1), AddrType(*d.fmSrcAddr, "IPv4 address range");
         d.fmSrcAddr->edIPv4From->setText("10.0.0.1"), d.fmSrcAddr->edIPv4To->setText("10.0.0.9");
       },
       nullptr, {}},
      {"tracking sources of a group",
       [](D& d) { Protocol(d, "IPv4 based"), Tracking(d, 3), AddrType(*d.fmSrcAddr, "Group"), d.fmSrcAddr->cbGroup->setCurrentIndex(0); },
       nullptr, {}},
      {"tracking sources of any address", [](D& d) { Protocol(d, "IPv6 based"), Tracking(d, 1); }, nullptr, {}},
      {"tracking destinations of one MAC address",
       [](D& d) { Protocol(d, "IPv4 based"), Tracking(d, 4), AddrType(*d.fmDstAddr, "MAC address"), d.fmDstAddr->edMAC->setText("001A2B3C4D5E"); },
       nonStatic, [](D& d) { return d.cbTracking; }},
      // 6 penalties
      {"penalty on an unlimited rule", [](D& d) { d.fmTimePenalty->cbEnabled->setChecked(true); }, penalty,
       [](D& d) { return d.fmTimePenalty->cbEnabled; }},
      {"penalty on a blocked rule", [](D& d) { SetRate(d, d.fmRate->rbBytes, "Blocked"), d.fmConnPenalty->cbEnabled->setChecked(true); },
       penalty, [](D& d) { return d.fmConnPenalty->cbEnabled; }},
      {"wide throttle on an unlimited rule", [](D& d) { d.fmThrottle->DPI->Box(1)->setChecked(true); }, penalty,
       [](D& d) { return d.fmThrottle->DPI; }},
      {"penalty on a quota starting blocked", [](D& d) { SelectQuota(d, "Closed"), d.fmSizePenalty->cbEnabled->setChecked(true); },
       penalty, [](D& d) { return d.fmSizePenalty->cbEnabled; }},
      {"penalty on a quota starting at a number", [](D& d) { SelectQuota(d, "Daily"), d.fmSizePenalty->cbEnabled->setChecked(true); },
       nullptr, {}},
      {"penalty on a numeric rate", [](D& d) { SetRate(d, d.fmRate->rbBytes, "65536"), d.fmTimePenalty->cbEnabled->setChecked(true); },
       nullptr, {}},
      // 7 e-mail
      {"notification without e-mail", [](D& d) { TickFirstNotification(d); }, "Please specify User email as it is required.",
       [](D& d) { return d.edEmail; }},
      {"second e-mail not an address", [](D& d) { TickFirstNotification(d), d.edEmail->setText("user@example.com, nope"); },
       "Incorrect input: Not a valid e-mail: nope.", [](D& d) { return d.edEmail; }},
      {"two e-mail addresses", [](D& d) { TickFirstNotification(d), d.edEmail->setText("user@example.com,boss@mail.example.org"); },
       nullptr, {}},
      {"e-mail not needed without notifications", [](D& d) { d.edEmail->setText("nope"); }, nullptr, {}},
  };
}

// Runs each case of the table on its own editor. A refused input must give exactly its message,
// leave the dialog open, and bring the page and the control at fault to the user; an accepted one
// must give no message at all.
TEST_F(RuleEditorOverQscore, EveryValidationMessageFocusesItsControl) {
  // Declared before the dialogs so that it is in place for the whole loop. Its Texts gather what
  // the message boxes said since the last clear.
  TBoxAnswerer boxes;
  int refused = 0, accepted = 0;
  for (const TValidationCase& c : ValidationCases()) {
    SCOPED_TRACE(c.Name);
    // Rule and dialog are made anew for each case, so no input can leak into the next one. The
    // name is filled in because the name check comes first and would hide the others.
    TGUIRuleItem rule;
    rule.Name = "case";
    rule.Enabled = true;
    TfmRuleAdd dialog(*Ctrl, rule, "Add New Rule", nullptr);
    dialog.show();
    // Qt gives keyboard focus to a widget in the active window, so the dialog is made active
    // before its focus is examined.
    QApplication::setActiveWindow(&dialog);
    dialog.pcPages->setCurrentIndex(4);  // the User Info page: the fault must bring its own forward
    c.Input(dialog);
    // Cleared after the input and right before the check, so the comparison below sees just the
    // messages of TryAccept().
    boxes.Texts.clear();
    // Called directly and not through the OK button, which gives the result as a value to compare.
    const bool ok = dialog.TryAccept();
    // The continue at the end of this branch is essential: accepted cases carry an empty Control,
    // and calling an empty std::function throws.
    if (!c.Message) {
      EXPECT_TRUE(ok) << dialog.LastError().toStdString();
      EXPECT_TRUE(boxes.Texts.isEmpty()) << boxes.Texts.join("|").toStdString();
      ++accepted;
      continue;
    }
    ++refused;
    EXPECT_FALSE(ok);
    // Compares the whole list, so a second box after the right one fails too: the check has to
    // stop at the first fault it finds.
    EXPECT_EQ(boxes.Texts, QStringList{c.Message});
    QWidget* control = c.Control(dialog);
    QWidget* focus = dialog.focusWidget();
    // The control may be a container. For the wide throttle it is the DPI group, where the focus
    // sits on a box inside it, so a focused descendant counts as well.
    EXPECT_TRUE(focus && (focus == control || control->isAncestorOf(focus)))
        << "focus on " << (focus ? focus->objectName().toStdString() : "nothing") << ", not "
        << control->objectName().toStdString();
    EXPECT_TRUE(dialog.pcPages->currentWidget()->isAncestorOf(control)) << "its page is not in front";
    EXPECT_TRUE(dialog.isVisible()) << "the dialog stays open";
  }
  std::cout << "[editor] " << refused << " inputs refused with their message, " << accepted << " accepted\n";
}

// ---- a full rule, stored and reopened ------------------------------------------------------------

// The rule the test enters, written down independently of the editor.
void ExpectedRule(TGUIRuleItem& r, uint32_t Group, uint32_t Schedule, uint32_t Mapping, uint32_t Note) {
  // The comma and the quotes are there to test that the name survives the XML on its way to the
  // core and back. The four IDs are parameters because the core hands them out at run time.
  r.Name = "Office web, \"quoted\"";
  r.Enabled = true;
  r.Scheduled = true;
  r.Mapped = true;
  r.Direction = TRuleDirection::rdOut;
  r.Protocol = TRuleProtocol::rpIPv4TCP;
  r.RateType = TRuleRateType::rtValue;
  r.Combined = true;
  r.AdapterID = 0;
  r.SrcAddr.AddrType = TRuleAddrType::atRangeIPv4;
  // SetAsString() follows the choice of type because the text differs by type: two addresses
  // joined by a comma for a range, and the ID in decimal for the group below.
  r.SrcAddr.SetAsString("10.0.0.1,10.0.0.99");
  r.SrcAddr.Inverted = false;
  r.DstAddr.AddrType = TRuleAddrType::atGroup;
  r.DstAddr.SetAsString(std::to_string(Group));
  r.DstAddr.Inverted = true;
  r.SrcPort.SetPortType(TRulePortType::ptAny);
  r.DstPort.SetPortType(TRulePortType::ptSpecific);
  // In ascending order, though EnterRule() types "8000-8080,443,80": the editor is expected to
  // sort the ports before they are stored.
  r.DstPort.SetAsString("80,443,8000-8080");
  r.QuotaID = 0;
  r.ScheduleID = Schedule;
  r.MappingID = Mapping;
  r.MappingPort.SetPortType(TRulePortType::ptSpecific);
  r.MappingPort.SetAsString("8080");
  r.RateValue.SetAsString("1000000:500000");  // typed as 8000000:4000000 bits/s
  r.Tracking = TRuleTracking::rtSrcIPAddr;
  r.HWAddrMatch.Kind = TRuleHWAddrMatchKind::mkEnabled;
  // Twelve hex digits without separators is the stored form; the advanced dialog is given, and
  // later shows, the same address with colons.
  r.HWAddrMatch.SetValueText("001A2B3C4D5E");
  r.IPHeadMatch.Kind = TRuleIPHeadMatchKind::mkHopLimit;
  r.IPHeadMatch.Value = 64;
  r.DPIMask = 1 | 16;  // P2P, Web
  r.TimePenalty = {};
  r.TimePenalty.Enabled = true;
  r.TimePenalty.Threshold = 600;
  r.TimePenalty.Reduction = 50;
  r.SizePenalty.Enabled = true;
  r.SizePenalty.Threshold = 100;
  r.SizePenalty.Reduction = 30;
  r.ConnPenalty.Enabled = true;
  r.ConnPenalty.Threshold = 20;
  // More than 100 is intended. The reduction of this penalty is a percentage labelled "Boost to",
  // unlike the time penalty's "Throttle to", so 150 raises the rate.
  r.ConnPenalty.Reduction = 150;
  r.WideThrottle.DPIMask = 1 | 32;  // P2P, Streaming
  r.WideThrottle.Reduction = 50;
  r.WideThrottle.Duration = 60;
  r.FloodPenalty = true;
  r.UserPassword = "s3cret pass";
  r.UserEmail = "user@example.com, boss@example.org";
  r.Notifications.Add(Note);
  r.ValidityType = TRuleValidityType::vtAfter;
  r.ValidityDate = EncodeDateTime(2027, 1, 15, 10, 30, 0, 0);
}

// Enters the rule through the editor's controls and its three secondary dialogs, then OK.
void EnterRule(TfmRuleAdd& D) {
  // Within each group the control that decides the meaning is set first: rate mode before rate,
  // address type before address, port type before ports. The values must stay in step with
  // ExpectedRule(), which states the same rule as a record.
  D.edName->setText("Office web, \"quoted\"");
  D.cbDirection->setCurrentIndex(2);
  Protocol(D, "IPv4 TCP");
  D.fmRate->rbBits->setChecked(true);
  // Entered in bits/s and stored in bytes/s: 8000000 / 8 = 1000000 and 4000000 / 8 = 500000.
  D.fmRate->cbRate->setEditText("8000000:4000000");
  D.fmRate->cbCombined->setChecked(true);
  AddrType(*D.fmSrcAddr, "IPv4 address range");
  D.fmSrcAddr->edIPv4From->setText("10.0.0.1");
  D.fmSrcAddr->edIPv4To->setText("10.0.0.99");
  AddrType(*D.fmDstAddr, "Group");
  D.fmDstAddr->cbGroup->setCurrentIndex(D.fmDstAddr->cbGroup->findText("Office"));
  D.fmDstAddr->cbInvert->setChecked(true);
  D.fmDstPort->cbType->setCurrentIndex(1);
  // Deliberately not in ascending order, so that the sorting is tested too.
  D.fmDstPort->edPorts->setText("8000-8080,443,80");
  Tracking(D, 1);
  D.fmSchedule->cbEnabled->setChecked(true);
  D.fmSchedule->cbObject->setCurrentIndex(D.fmSchedule->cbObject->findText("Nights"));
  D.fmMapping->cbEnabled->setChecked(true);
  D.fmMapping->cbObject->setCurrentIndex(D.fmMapping->cbObject->findText("Proxy"));

  // The handler is registered before the click because the click opens a modal dialog and doesn't
  // return until that is closed. The handler has to close it, here with OK; otherwise the test
  // would hang. The other two secondary dialogs follow the same pattern.
  WhenModal<TfmRuleValidity>([](TfmRuleValidity& V) {
    V.rbAfter->setChecked(true);
    V.edDate->setDate(QDate(2027, 1, 15));
    V.edTime->setTime(QTime(10, 30));
    V.findChild<QPushButton*>("btOK")->click();
  });
  D.fmSchedule->btSettings->click();
  WhenModal<TfmMappingPort>([](TfmMappingPort& M) {
    M.Target->cbType->setCurrentIndex(1);
    M.Target->edPorts->setText("8080");
    M.findChild<QPushButton*>("btOK")->click();
  });
  D.fmMapping->btSettings->click();
  WhenModal<TfmRuleAddAdvanced>([](TfmRuleAddAdvanced& A) {
    A.cbFlood->setChecked(true);
    // Position 1 turns matching on, which makes a correct MAC address compulsory when this dialog
    // is accepted.
    A.cbHWMatch->setCurrentIndex(1);
    A.edHWAddr->setText("00:1A:2B:3C:4D:5E");
    // Position 2 is the time to live or hop limit entry, stored as mkHopLimit; the number below is
    // the value to match.
    A.cbIPHead->setCurrentIndex(2);
    A.edIPHead->setValue(64);
    // Box() takes the bit of the mask and not a position in the list: boxes 1 and 16 together give
    // the mask 17.
    A.DPI->Box(1)->setChecked(true);
    A.DPI->Box(16)->setChecked(true);
    A.findChild<QPushButton*>("btOK")->click();
  });
  D.btAdvanced->click();

  D.fmTimePenalty->cbEnabled->setChecked(true);
  D.fmTimePenalty->edThreshold->setValue(600);
  D.fmTimePenalty->edReduction->setValue(50);
  D.fmSizePenalty->cbEnabled->setChecked(true);
  D.fmSizePenalty->edThreshold->setValue(100);
  D.fmSizePenalty->edReduction->setValue(30);
  D.fmConnPenalty->cbEnabled->setChecked(true);
  D.fmConnPenalty->edThreshold->setValue(20);
  D.fmConnPenalty->edReduction->setValue(150);
  D.fmThrottle->DPI->Box(1)->setChecked(true);
  D.fmThrottle->DPI->Box(32)->setChecked(true);
  D.fmThrottle->edReduction->setValue(50);
  D.fmThrottle->edDuration->setValue(60);
  D.edPassword->setText("s3cret pass");
  D.edEmail->setText("user@example.com, boss@example.org");
  // Needs the e-mail addresses above, but the order of the two doesn't matter: they are checked
  // together on acceptance.
  TickFirstNotification(D);
}

// Saves a picture of each page and leaves the last page in front. The names are matched to the
// pages by position, so the editor may not have more pages than there are names here.
void ShootPages(TfmRuleAdd& D, const std::string& Prefix) {
  static const char* const names[] = {"general", "source", "destination", "advanced", "penalties", "userinfo"};
  for (int i = 0; i < D.pcPages->count(); ++i) {
    D.pcPages->setCurrentIndex(i);
    EXPECT_TRUE(consoletest::Shot(D, Prefix + names[i] + ".png"));
  }
}

// Follows one rule the whole way: typed into the editor, stored by the core, shown in the main
// list, opened again in the editor and saved once more. At each stop it is compared with a record
// that never went through the editor.
TEST_F(RuleEditorOverQscore, RuleBuiltInTheEditorIsStoredExactlyAndReopensTheSame) {
  TBoxAnswerer boxes;
  TfmGUIMain form({.UseKeyring = false, .AutoStart = false, .Confirm = false});
  form.show();
  ASSERT_TRUE(form.ConnectTo(QString::fromStdString(Host()), ""));
  // The window has its own connection, separate from the suite's Ctrl. The IDs are taken from its
  // lists, the ones its editor will offer.
  const TCtrl& c = form.Ctrl();
  TGUIRuleItem expected;
  ExpectedRule(expected, IDOf(c.Groups, "Office"), IDOf(c.Schedules, "Nights"), IDOf(c.Mappings, "Proxy"),
               IDOf(c.Notifications, "Mail me"));
  // The rule is scheduled and valid only from 15 January 2027: the core switches it off at once,
  // so its answers (and the editor reopened on them) show it off; the table keeps what was sent.
  expected.Enabled = false;
  // Earlier tests may have left rules in the shared core, so the new rule is located relative to
  // this count.
  const size_t before = CoreRules().size();

  // Add New Rule: the window opens the editor, the rule is entered and OK sends it.
  bool entered = false;
  // Runs while the editor is open, inside the trigger() call below. It captures by reference,
  // which works because trigger() returns only after the editor has closed.
  WhenModal<TfmRuleAdd>([&](TfmRuleAdd& D) {
    EXPECT_EQ(D.windowTitle(), "Add New Rule");
    EXPECT_TRUE(D.cbEnabled->isChecked()) << "a new rule starts enabled";
    EnterRule(D);
    // The secondary dialogs changed the private copy only.
    EXPECT_EQ(D.Copy().ValidityType, TRuleValidityType::vtAfter);
    // The editor's own copy already holds what the secondary dialogs wrote on their OK, before the
    // editor itself is accepted and anything is sent.
    EXPECT_EQ(D.Copy().MappingPort.GetAsString(), "8080");
    EXPECT_TRUE(D.Copy().FloodPenalty);
    EXPECT_EQ(D.fmConnPenalty->lbReduction->text(), "Boost to, %");
    EXPECT_EQ(D.fmTimePenalty->lbReduction->text(), "Throttle to, %");
    entered = true;
    D.findChild<QPushButton*>("btOK")->click();
  });
  form.Action("acAppendRule")->trigger();
  // Shows that the handler really ran. Had the action opened no editor, the comparisons below
  // would have nothing to work on.
  ASSERT_TRUE(entered);
  EXPECT_TRUE(boxes.Texts.isEmpty()) << boxes.Texts.join("|").toStdString();

  // The core stores exactly the rule entered.
  const std::vector<std::string> stored = CoreRules();
  // A rule added with Add New Rule goes to the end of the core's list, which is why stored.back()
  // is taken as the new one.
  ASSERT_EQ(stored.size(), before + 1);
  TGUIRuleItem core;
  {
    // A listed item is a bare element, so it gets a root again before the reader steps into it and
    // the record loads itself from there.
    const std::string doc = "<root>" + stored.back() + "</root>";
    TXMLReader reader(doc);
    reader.Start();
    reader.Push();
    reader.EnterElement("item");
    core.LoadFromXML(reader);
    reader.Pop();
  }
  // Compares the complete records in one go, with the IDs zeroed on both sides. A field that
  // differs shows up in the two texts.
  EXPECT_EQ(RuleXML(core), RuleXML(expected));
  // Looks at the core's raw text as well. Both sides of the comparison above were written by the
  // same record code, so a slip common to reading and writing could cancel out there; these fixed
  // strings would reveal it.
  EXPECT_NE(stored.back().find("<dstport><inverted>0</inverted><porttype>1</porttype><asstring>80,443,8000-8080</asstring>"),
            std::string::npos) << stored.back();
  EXPECT_NE(stored.back().find("<ratevalue><asstring>1000000:500000</asstring></ratevalue>"), std::string::npos);
  EXPECT_NE(stored.back().find("<validitydate>2027-01-15T10:30:00</validitydate>"), std::string::npos) << stored.back();
  // The main list shows it, selected.
  QTreeWidget& tree = *form.Tree();
  ASSERT_EQ(tree.topLevelItemCount(), int(before + 1));
  // Rows count from 0, so the former number of rules is the row of the new one.
  QTreeWidgetItem* row = tree.topLevelItem(int(before));
  EXPECT_EQ(row->text(0).toStdString(), expected.Name);
  EXPECT_TRUE(row->isSelected());
  EXPECT_EQ(row->text(3), "IPv4 TCP");
  // "Not" comes from the inverted destination. The list puts a space after each comma between the
  // ports, unlike the stored text.
  EXPECT_EQ(row->text(5), "Not Office : 80, 443, 8000-8080");

  // Edit Rule reopens it with the same values in every control and secondary dialog.
  bool reopened = false;
  WhenModal<TfmRuleAdd>([&](TfmRuleAdd& D) {
    reopened = true;
    EXPECT_EQ(D.windowTitle(), "Edit Rule");
    EXPECT_EQ(D.edName->text().toStdString(), expected.Name);
    EXPECT_EQ(D.cbDirection->currentText(), "Outgoing");
    EXPECT_EQ(D.cbProtocol->currentText(), "IPv4 TCP");
    // The rule was typed in bits but opens in bytes: the record holds just the rate in bytes/s and
    // not the unit it was entered in.
    EXPECT_TRUE(D.fmRate->rbBytes->isChecked());
    EXPECT_EQ(D.fmRate->cbRate->currentText(), "1000000:500000");
    EXPECT_TRUE(D.fmRate->cbCombined->isChecked());
    EXPECT_EQ(D.cbInterface->currentText(), "All interfaces");
    EXPECT_EQ(D.fmSrcAddr->cbType->currentText(), "IPv4 address range");
    EXPECT_EQ(D.fmSrcAddr->edIPv4From->text(), "10.0.0.1");
    EXPECT_EQ(D.fmSrcAddr->edIPv4To->text(), "10.0.0.99");
    EXPECT_EQ(D.fmDstAddr->cbType->currentText(), "Group");
    EXPECT_EQ(D.fmDstAddr->cbGroup->currentText(), "Office");
    EXPECT_TRUE(D.fmDstAddr->cbInvert->isChecked());
    EXPECT_EQ(D.fmSrcPort->cbType->currentText(), "Any");
    EXPECT_EQ(D.fmDstPort->edPorts->text(), "80,443,8000-8080");
    EXPECT_EQ(D.cbTracking->currentText(), "IP address: Own rate limit and quota for each source");
    EXPECT_TRUE(D.fmSchedule->cbEnabled->isChecked());
    EXPECT_EQ(D.fmSchedule->cbObject->currentText(), "Nights");
    EXPECT_EQ(D.fmMapping->cbObject->currentText(), "Proxy");
    EXPECT_EQ(D.fmTimePenalty->edThreshold->value(), 600);
    EXPECT_EQ(D.fmConnPenalty->edReduction->value(), 150);
    // Boxes 1 and 32 give the mask 33.
    EXPECT_EQ(D.fmThrottle->DPI->Mask(), 1u | 32u);
    EXPECT_EQ(D.fmThrottle->edDuration->value(), 60);
    EXPECT_EQ(D.edPassword->text(), "s3cret pass");
    EXPECT_EQ(D.edPassword->echoMode(), QLineEdit::Password);
    EXPECT_EQ(D.edEmail->text(), "user@example.com, boss@example.org");
    EXPECT_EQ(D.lvNotifications->topLevelItem(0)->checkState(0), Qt::Checked);
    EXPECT_EQ(D.lvNotifications->topLevelItem(0)->text(1), "Rate changed");
    // Registered while the editor itself is modal, so this dialog is nested in it. It closes with
    // reject(), so that looking at the values can't change the rule compared further down.
    WhenModal<TfmRuleValidity>([](TfmRuleValidity& V) {
      EXPECT_TRUE(V.rbAfter->isChecked());
      EXPECT_EQ(V.edDate->date(), QDate(2027, 1, 15));
      EXPECT_EQ(V.edTime->time(), QTime(10, 30));
      EXPECT_TRUE(consoletest::Shot(V, "qsgui-rule-date-binding.png"));
      V.reject();
    });
    D.fmSchedule->btSettings->click();
    WhenModal<TfmMappingPort>([](TfmMappingPort& M) {
      EXPECT_EQ(M.Target->edPorts->text(), "8080");
      EXPECT_TRUE(consoletest::Shot(M, "qsgui-rule-mapping-ports.png"));
      M.reject();
    });
    D.fmMapping->btSettings->click();
    WhenModal<TfmRuleAddAdvanced>([](TfmRuleAddAdvanced& A) {
      EXPECT_TRUE(A.cbFlood->isChecked());
      EXPECT_EQ(A.cbHWMatch->currentText(), "Enabled");
      EXPECT_EQ(A.edHWAddr->text(), "00:1A:2B:3C:4D:5E");
      EXPECT_EQ(A.cbIPHead->currentText(), "Time to live / Hop Limit");
      EXPECT_EQ(A.edIPHead->value(), 64);
      EXPECT_EQ(A.DPI->Mask(), 1u | 16u);
      EXPECT_TRUE(consoletest::Shot(A, "qsgui-rule-advanced.png"));
      A.reject();
    });
    D.btAdvanced->click();
    // Saved again without a change it is the same record.
    TGUIRuleItem again;
    // Validates the untouched editor, after which SaveTo() writes its state into a separate
    // record. Nothing reaches the core this way, and the reject() at the end closes the editor
    // without sending.
    ASSERT_TRUE(D.TryAccept());
    D.SaveTo(again);
    EXPECT_EQ(RuleXML(again), RuleXML(expected));
    ShootPages(D, "qsgui-rule-editor-");
    D.reject();
  });
  form.Action("acEditRule")->trigger();
  EXPECT_TRUE(reopened);
  // Compares the complete listing, so a changed, added, lost or moved rule would be noticed, not
  // just a change to the edited one.
  EXPECT_EQ(CoreRules(), stored) << "a cancelled editor changes nothing";
}

// Covers the place of an inserted rule, in the window and in the core alike, then a normal edit,
// and last an edit that the core refuses because the rule has meanwhile gone.
TEST_F(RuleEditorOverQscore, InsertAndEditThroughTheMainWindowAndARefusedEditReopens) {
  TBoxAnswerer boxes;
  TfmGUIMain form({.UseKeyring = false, .AutoStart = false, .Confirm = false});
  form.show();
  ASSERT_TRUE(form.ConnectTo(QString::fromStdString(Host()), ""));
  for (const char* name : {"first", "last"}) {
    TGUIRuleItem r;
    r.Name = name;
    form.Ctrl().Execute(TXMLCommand::XmlAddRule, {"item"}, {Item(r)});
  }
  // The two rules were added by commands on the controller and not by an action of the window, so
  // the view has to be refreshed before their rows can be found.
  form.RefreshRuleView();
  QTreeWidget& tree = *form.Tree();
  // Reads the rows afresh at each call, so it shows the list as it is after each action.
  const auto names = [&] {
    QStringList out;
    for (int i = 0; i < tree.topLevelItemCount(); ++i) out << tree.topLevelItem(i)->text(0);
    return out;
  };
  // Found by name, since rules from other tests may stand above it.
  const int last = names().indexOf("last");
  ASSERT_GE(last, 0);
  tree.setCurrentItem(tree.topLevelItem(last));
  tree.topLevelItem(last)->setSelected(true);

  // New Rule Here goes before "last".
  WhenModal<TfmRuleAdd>([](TfmRuleAdd& D) {
    EXPECT_EQ(D.windowTitle(), "New Rule Here");
    D.edName->setText("middle");
    SetRate(D, D.fmRate->rbBytes, "4096");
    D.findChild<QPushButton*>("btOK")->click();
  });
  form.Action("acInsertRule")->trigger();
  // The new rule takes over the row that "last" had and pushes it down by one: if "last" was row
  // 1, "middle" is now row 1 and "last" is row 2.
  EXPECT_EQ(names().indexOf("middle"), last);
  EXPECT_EQ(names().indexOf("last"), last + 1);
  {
    const std::vector<std::string> core = CoreRules();
    // Checked with ASSERT because the next lines index the vector at this position.
    ASSERT_GT(core.size(), size_t(last));
    // The same position in the core's own list shows that the rule was inserted there too and not
    // just placed so in the view.
    EXPECT_NE(core[size_t(last)].find("<name>middle</name>"), std::string::npos);
    EXPECT_NE(core[size_t(last)].find("<asstring>4096</asstring>"), std::string::npos);
  }
  EXPECT_TRUE(tree.topLevelItem(last)->isSelected()) << "the new rule is selected";

  // Edit it; then the same rule again after qsctl deleted it: the core's refusal is shown and
  // the editor opens again with what was entered.
  WhenModal<TfmRuleAdd>([](TfmRuleAdd& D) {
    D.edName->setText("middle, edited");
    D.findChild<QPushButton*>("btOK")->click();
  });
  form.Action("acEditRule")->trigger();
  EXPECT_EQ(names().indexOf("middle, edited"), last);
  EXPECT_NE(CoreRules()[size_t(last)].find("<name>middle, edited</name>"), std::string::npos);

  // The controller's rules are in the order of the rows, so the row number also finds the ID.
  const uint32_t id = form.Ctrl().Rules[last].ID;
  // Deleted behind the window's back: its list still shows the rule, and the edit below will send
  // an ID the core no longer has.
  ASSERT_EQ(Core->Qsctl("XmlDelRule id=" + std::to_string(id)).ExitCode, 0);
  int opened = 0;
  // Handles the editor that opens after the refusal. It rejects, which ends the edit; accepting
  // again would send the same missing rule once more.
  std::function<void(TfmRuleAdd&)> second = [&](TfmRuleAdd& D) {
    ++opened;
    EXPECT_EQ(D.edName->text(), "gone") << "what was entered is kept";
    D.reject();
  };
  WhenModal<TfmRuleAdd>([&](TfmRuleAdd& D) {
    ++opened;
    D.edName->setText("gone");
    // Registered from inside the first editor, just before its OK, because the refusal and the
    // second opening happen within the same trigger() call. Both editors have the same type, so
    // registering it earlier could let it act on the first one.
    WhenModal<TfmRuleAdd>(second);
    D.findChild<QPushButton*>("btOK")->click();
  });
  form.Action("acEditRule")->trigger();
  // Two openings: the edit itself and the one after the refusal.
  EXPECT_EQ(opened, 2);
  // The list was never cleared in this test, so this also proves that the insertion and the first
  // edit went through without a message.
  EXPECT_EQ(boxes.Texts, QStringList{"Object for this action was not found."});
}

// Checks the address fields of the lookup in both modes, then a real query to the core, and
// finally the MAC address check of the advanced settings.
TEST_F(RuleEditorOverQscore, MACAddressLookupAsksTheCore) {
  TBoxAnswerer boxes;
  TfmHWLookup lookup(*Ctrl, nullptr);
  lookup.show();
  EXPECT_EQ(lookup.windowTitle(), "MAC Address Lookup");
  // Accepting the untouched dialog shows that it starts in IPv4 mode and that an empty address is
  // refused.
  EXPECT_FALSE(lookup.TryAccept());
  EXPECT_EQ(boxes.Texts, QStringList{"Please specify a correct IPv4 address as it is required."});
  EXPECT_EQ(lookup.focusWidget(), lookup.edIPv4);
  lookup.rbIPv6->setChecked(true);
  // Has the shape of an IPv6 address, but z is not a hex digit.
  lookup.edIPv6->setText("fe80::zz");
  boxes.Texts.clear();
  EXPECT_FALSE(lookup.TryAccept());
  EXPECT_EQ(boxes.Texts, QStringList{"Please specify a correct IPv6 address as it is required."});
  // The core's own loopback has no neighbour entry: twelve zeros.
  lookup.rbIPv4->setChecked(true);
  lookup.edIPv4->setText("127.0.0.1");
  EXPECT_TRUE(consoletest::Shot(lookup, "qsgui-rule-mac-lookup.png"));
  // An ASSERT because Result() is read next and would hold no answer after a refusal.
  ASSERT_TRUE(lookup.TryAccept()) << lookup.LastError().toStdString();
  EXPECT_EQ(lookup.Result(), "000000000000");

  // The advanced settings need a correct MAC address once matching is on.
  TGUIRuleItem rule;
  // Works on the caller's rule, not on a copy returned later, which is why the rule itself is
  // examined after the refused OK.
  TfmRuleAddAdvanced advanced(*Ctrl, rule, nullptr);
  advanced.show();
  advanced.cbHWMatch->setCurrentIndex(1);
  // Three bytes of the six that a MAC address has.
  advanced.edHWAddr->setText("00:1A:2B");
  boxes.Texts.clear();
  EXPECT_FALSE(advanced.TryAccept());
  EXPECT_EQ(boxes.Texts, QStringList{"Please specify a correct MAC address as it is required."});
  EXPECT_EQ(advanced.focusWidget(), advanced.edHWAddr);
  EXPECT_EQ(rule.HWAddrMatch.Kind, TRuleHWAddrMatchKind::mkNoHWAddr) << "nothing changes before OK";
}

// In quota mode the rule takes its rate from the quota on saving. The second half changes the same
// dialog back to a numeric rate and checks that the rate is converted between the units.
TEST_F(RuleEditorOverQscore, QuotaModeCopiesTheQuotasInitialRate) {
  TGUIRuleItem rule;
  rule.Name = "by quota";
  rule.RateType = TRuleRateType::rtQuota;
  rule.QuotaID = IDOf(Ctrl->Quotas, "Daily");
  rule.RateValue.SetAsString("Blocked");  // whatever the rule held before
  // The dialog is never shown: the values checked here are already set by its constructor.
  TfmRuleAdd dialog(*Ctrl, rule, "Edit Rule", nullptr);
  EXPECT_TRUE(dialog.fmRate->rbQuota->isChecked());
  EXPECT_EQ(dialog.fmRate->cbRate->currentText(), "Daily");
  QStringList listed;
  for (int i = 0; i < dialog.fmRate->cbRate->count(); ++i) listed << dialog.fmRate->cbRate->itemText(i);
  // The quotas appear in the order they were added during the setup.
  EXPECT_EQ(listed, (QStringList{"Daily", "Closed"}));
  ASSERT_TRUE(dialog.TryAccept()) << dialog.LastError().toStdString();
  TGUIRuleItem saved;
  dialog.SaveTo(saved);
  EXPECT_EQ(saved.RateType, TRuleRateType::rtQuota);
  EXPECT_EQ(saved.QuotaID, rule.QuotaID);
  // The "Blocked" put into the rule above has been replaced, so the rate was copied from the quota
  // "Daily" and not kept from the rule.
  EXPECT_EQ(saved.RateValue.GetAsString(), "2048") << "the quota's initial rate";

  // Back to a number: the numeric list offers the fixed names and the rules' numeric rates.
  dialog.fmRate->rbBits->setChecked(true);
  EXPECT_TRUE(dialog.fmRate->cbRate->isEditable());
  EXPECT_EQ(dialog.fmRate->cbRate->itemText(0), "Unlimited");
  EXPECT_EQ(dialog.fmRate->cbRate->itemText(1), "Blocked");
  // 16000 bits/s divided by 8 is 2000 bytes/s, the figure expected after the change of unit.
  dialog.fmRate->cbRate->setEditText("16000");
  dialog.fmRate->rbBytes->setChecked(true);
  EXPECT_EQ(dialog.fmRate->cbRate->currentText(), "2000") << "the rate carries over, converted";
  ASSERT_TRUE(dialog.TryAccept());
  // Saves over the record from the quota half, so the type must change from rtQuota to rtValue as
  // well.
  dialog.SaveTo(saved);
  EXPECT_EQ(saved.RateType, TRuleRateType::rtValue);
  EXPECT_EQ(saved.RateValue.GetAsString(), "2000");
}

// Passes one rule through three dialogs in turn, each starting from what the one before left in
// it. Each dialog is destroyed at the end of its block, before the rule is examined.
TEST_F(RuleEditorOverQscore, DateBindingKeepsTheMomentOrTheDayOfTheMonth) {
  TGUIRuleItem rule;
  {
    TfmRuleValidity dialog(rule, nullptr);
    // Needed for the visibility checks below: in Qt a child of a window that isn't shown is never
    // visible.
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), "Date Binding");
    EXPECT_TRUE(dialog.rbAlways->isChecked());
    EXPECT_FALSE(dialog.cbDay->isVisible());
    dialog.rbMonthly->setChecked(true);
    EXPECT_TRUE(dialog.cbDay->isVisible());
    EXPECT_FALSE(dialog.edDate->isVisible());
    dialog.cbDay->setCurrentIndex(dialog.cbDay->findText("31"));
    ASSERT_TRUE(dialog.TryAccept());
  }
  EXPECT_EQ(rule.ValidityType, TRuleValidityType::vtMonthly);
  // With monthly validity the date field holds the plain day of the month, 31, and not a moment in
  // time. Code that reads ValidityDate has to look at ValidityType first.
  EXPECT_EQ(rule.ValidityDate, 31.0);
  {
    TfmRuleValidity dialog(rule, nullptr);
    EXPECT_TRUE(dialog.rbMonthly->isChecked());
    EXPECT_EQ(dialog.cbDay->currentText(), "31");
    // The rule comes in with the day number 31 as its date, so the date and time are both set here
    // before accepting.
    dialog.rbBefore->setChecked(true);
    dialog.edDate->setDate(QDate(2026, 2, 28));
    dialog.edTime->setTime(QTime(23, 59));
    ASSERT_TRUE(dialog.TryAccept());
  }
  EXPECT_EQ(rule.ValidityType, TRuleValidityType::vtBefore);
  // The editor fields give hours and minutes; seconds and milliseconds are stored as zero, so the
  // moment compares exactly.
  EXPECT_EQ(rule.ValidityDate, EncodeDateTime(2026, 2, 28, 23, 59, 0, 0));
  // Cancel leaves the rule as it was.
  {
    TfmRuleValidity dialog(rule, nullptr);
    dialog.rbAlways->setChecked(true);
    dialog.reject();
  }
  EXPECT_EQ(rule.ValidityType, TRuleValidityType::vtBefore);
}

}  // namespace
}  // namespace qs

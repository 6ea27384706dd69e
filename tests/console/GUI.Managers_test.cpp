// The managers against the real qscore process, offscreen, one test per window: a record made
// in the window is what the core then lists (read by qsctl), an edit changes it, a removal
// deletes it, and a change the core refuses (the record was deleted behind the window's back)
// shows the core's message in the editor, which stays open. Keyboard: Insert, Enter, Delete.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QInputDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <QTreeWidget>
#include <fstream>

#include "console/ui/GUI.Bridges.h"
#include "console/ui/GUI.Frame.Target.h"
#include "console/ui/GUI.Groups.h"
#include "console/ui/GUI.Mappings.h"
#include "console/ui/GUI.Notifications.h"
#include "console/ui/GUI.Quotas.h"
#include "console/ui/GUI.Schedules.h"
#include "console/ui/GUI.WebFiles.h"
#include "console/ui/IPEdit.h"
#include "tests/console/WindowsTestKit.h"

namespace qs {
namespace {

using consoletest::Ask;
using consoletest::NamesOf;
using consoletest::Shot;
using consoletest::WhenModal;
using Managers = consoletest::WindowsOverQscore;

// The core's own text for an ID it no longer has. It is compared word for word, so these tests
// also show that the message reaches the user unchanged.
constexpr const char* kNotFound = "Object for this action was not found.";

// Opens the editor of the row named Name with Enter, as the keyboard would.
void EditWithEnter(TfmManager& M, const QString& Name) {
  // indexOf gives -1 for a missing name, and the assertion then leaves only this helper. Callers
  // wrap the call in ASSERT_NO_FATAL_FAILURE so that the test stops as well.
  const int row = int(M.RowTexts().indexOf(Name));
  ASSERT_GE(row, 0) << Name.toStdString();
  M.lvItems->setFocus();
  // Rows carry the record's ID in their UserRole data, and Select takes that ID, not a row number.
  M.Select(M.lvItems->topLevelItem(row)->data(0, Qt::UserRole).toUInt());
  // Enter opens a modal editor and returns only when it has closed, so the caller must have set up
  // its WhenModal handler before.
  QTest::keyClick(M.lvItems, Qt::Key_Return);
}
// The focus as a click would give it; the focus event itself is sent, since a window of a
// platform without a window manager may become active only later.
void Focus(QWidget* W) {
  W->setFocus();
  QFocusEvent in(QEvent::FocusIn, Qt::MouseFocusReason);
  // sendEvent delivers at once, so the widget has handled the focus before the caller goes on to
  // type.
  QApplication::sendEvent(W, &in);
}
// The same lookup as in EditWithEnter, but it only selects; the caller then removes or edits the
// record.
void SelectRow(TfmManager& M, const QString& Name) {
  const int row = int(M.RowTexts().indexOf(Name));
  ASSERT_GE(row, 0) << Name.toStdString();
  M.Select(M.lvItems->topLevelItem(row)->data(0, Qt::UserRole).toUInt());
}

// The editor of a record the core has dropped meanwhile: OK shows the core's message and the
// editor stays open with what was typed.
template <class TEditor>
void ExpectRefusedEdit(TfmManager& M, const QString& Name, const std::function<void(TEditor&)>& Change) {
  // The caller must already have deleted the record in the core while the window still lists it.
  // The stale row can then be selected and edited, and the refusal comes only when OK sends the
  // change.
  ASSERT_NO_FATAL_FAILURE(SelectRow(M, Name));
  // These outlive the dialog: the handler copies its state out, as the dialog cannot be asked any
  // more once Edit has returned.
  QString error;
  bool openAfter = false;
  // Set up before Edit is called, because Edit blocks in the modal dialog until the handler has
  // closed it.
  WhenModal<TEditor>([&](TEditor& d) {
    Change(d);
    d.accept();
    error = d.LastError();
    openAfter = d.isVisible();
    // After the refusal the editor is still open, so it must be cancelled here; otherwise Edit
    // would never return.
    d.reject();
  });
  M.Edit();
  EXPECT_EQ(error, kNotFound);
  EXPECT_TRUE(openAfter);
  // The list was read again: the record is gone from it too.
  EXPECT_FALSE(M.RowTexts().contains(Name));
}

// Walks one group through its life: made by hand and by import, named by a second group, renamed,
// and finally edited after it is gone. The steps build on each other; the ID taken midway is used
// to the end.
TEST_F(Managers, GroupsWithEntriesImportReferencesAndRemoval) {
  TfmGroups m(*Ctrl, nullptr);
  m.show();
  // Insert opens a new group; its entries come from the entry editor and an import.
  WhenModal<TfmGroupEdit>([&](TfmGroupEdit& d) {
    d.edName->setText("Office");
    // The handler for the inner entry editor is set up while the outer one runs, just before
    // AddEntry opens it.
    WhenModal<TfmGroupEntry>([&](TfmGroupEntry& e) {
      e.fmAddr->SetAddrType(TRuleAddrType::atRangeIPv4);
      e.fmAddr->edIPv4From->setText("10.1.0.1");
      e.fmAddr->edIPv4To->setText("10.1.0.99");
      e.edComment->setText("desks");
      ASSERT_TRUE(Shot(e, "qsgui-group-entry.png"));
      e.accept();
    });
    d.AddEntry();
    // The first word of a line is the address, whose type is recognised from its form, and the
    // rest is the comment. The line with # is skipped, so three entries join the one added by
    // hand, which makes 4.
    d.ImportText("10.1.1.5 printer\n00:1A:2B:3C:4D:5E lab switch\n# a comment line\nwiki.example.org intranet\n");
    EXPECT_EQ(d.lvEntries->topLevelItemCount(), 4);
    ASSERT_TRUE(Shot(d, "qsgui-group-edit.png"));
    d.accept();
  });
  m.lvItems->setFocus();
  QTest::keyClick(m.lvItems, Qt::Key_Insert);
  {
    // The answer is kept in a variable because pugixml nodes only point into its document and
    // would dangle without it.
    const auto a = Ask(*Core, "XmlGetGroups");
    const pugi::xml_node office = a->Named("Office");
    ASSERT_TRUE(office) << a->Output;
    std::vector<std::tuple<int, std::string, std::string>> entries;
    for (pugi::xml_node e : office.child("items").children("item"))
      entries.emplace_back(e.child("addrtype").text().as_int(), e.child_value("asstring"), e.child_value("comment"));
    using A = TRuleAddrType;
    // The order is that of entry, the manual one first. The hardware address is stored without its
    // colons, and a range as its two ends with a comma.
    const std::vector<std::tuple<int, std::string, std::string>> expected = {
        {int(A::atRangeIPv4), "10.1.0.1,10.1.0.99", "desks"},
        {int(A::atSingleIPv4), "10.1.1.5", "printer"},
        {int(A::atSingleHW), "001A2B3C4D5E", "lab switch"},
        {int(A::atDomainName), "wiki.example.org", "intranet"}};
    EXPECT_EQ(entries, expected);
  }
  EXPECT_EQ(m.RowTexts(), QStringList{"Office"});
  EXPECT_EQ(m.lvItems->topLevelItem(0)->text(1), "4 entries");

  // A second group names the first.
  WhenModal<TfmGroupEdit>([&](TfmGroupEdit& d) {
    d.edName->setText("Branch");
    WhenModal<TfmGroupEntry>([&](TfmGroupEntry& e) {
      e.fmAddr->SetAddrType(TRuleAddrType::atGroup);
      // The combo box lists groups by name, so Office has to exist in the core before the second
      // group can refer to it.
      e.fmAddr->cbGroup->setCurrentIndex(e.fmAddr->cbGroup->findText("Office"));
      e.accept();
    });
    d.AddEntry();
    d.accept();
  });
  m.Add();
  const uint32_t office = IDOf("XmlGetGroups", "Office");
  {
    const auto a = Ask(*Core, "XmlGetGroups");
    const pugi::xml_node entry = a->Named("Branch").child("items").child("item");
    EXPECT_EQ(entry.child("addrtype").text().as_int(), int(TRuleAddrType::atGroup));
    // A reference is stored as the group's ID in decimal and not as its name, so renaming Office
    // below cannot break it.
    EXPECT_EQ(entry.child("asstring").text().as_uint(), office);
  }
  ASSERT_TRUE(Shot(m, "qsgui-groups.png"));

  // Edit with Enter: rename, and the printer entry removed with Delete.
  WhenModal<TfmGroupEdit>([&](TfmGroupEdit& d) {
    EXPECT_EQ(d.edName->text(), "Office");
    d.edName->setText("Head office");
    d.lvEntries->setFocus();
    // Entry 1 is the printer: the range came first, then the imported lines in their order.
    d.lvEntries->setCurrentItem(d.lvEntries->topLevelItem(1));
    QTest::keyClick(d.lvEntries, Qt::Key_Delete);
    d.accept();
  });
  ASSERT_NO_FATAL_FAILURE(EditWithEnter(m, "Office"));
  {
    const auto a = Ask(*Core, "XmlGetGroups");
    const pugi::xml_node g = a->Named("Head office");
    ASSERT_TRUE(g) << a->Output;
    // The same ID after the rename shows that the record was changed in place and not deleted and
    // made again, which would leave Branch pointing at nothing.
    EXPECT_EQ(g.child("id").text().as_uint(), office);
    int n = 0;
    for (pugi::xml_node e : g.child("items").children("item")) {
      ++n;
      EXPECT_STRNE(e.child_value("comment"), "printer");
    }
    // Four entries less the printer.
    EXPECT_EQ(n, 3);
  }

  // Delete removes "Branch" after the question.
  Boxes.Texts.clear();
  ASSERT_NO_FATAL_FAILURE(SelectRow(m, "Branch"));
  m.lvItems->setFocus();
  QTest::keyClick(m.lvItems, Qt::Key_Delete);
  // Boxes collects the texts of the message boxes; it was cleared before the key press, so exactly
  // one question was asked, and about the right group.
  EXPECT_EQ(Boxes.Texts, QStringList{"OK to delete Branch?"});
  EXPECT_EQ(NamesOf(*Core, "XmlGetGroups"), std::vector<std::string>{"Head office"});
  EXPECT_TRUE(m.Changed());

  // Deleted behind the window's back, then edited: the core's message.
  ASSERT_EQ(Core->Qsctl("XmlDelGroup id=" + std::to_string(office)).ExitCode, 0);
  ExpectRefusedEdit<TfmGroupEdit>(m, "Head office", [](TfmGroupEdit& d) { d.edName->setText("Too late"); });
  EXPECT_TRUE(NamesOf(*Core, "XmlGetGroups").empty());
}

// Besides the quota itself this follows its link to a rule: boosts can be given only through a
// rule under the quota, and removing the quota has to release that rule.
TEST_F(Managers, QuotasAndTheirBoosts) {
  TfmQuotas m(*Ctrl, nullptr);
  m.show();
  WhenModal<TfmQuotaEdit>([&](TfmQuotaEdit& d) {
    d.edName->setText("Students");
    d.edInitialRate->setText("65536:16384");
    d.edReducedRate->setText("4096");
    d.edRecvMB->setValue(500);
    d.edSendMB->setValue(100);
    d.cbPeriod->setCurrentIndex(int(TQuotaPeriod::qpPerWeek));
    // The period decides which field applies: a week needs its first day, only an hourly period
    // needs a number of hours.
    EXPECT_TRUE(d.cbWeekBegins->isEnabled());
    EXPECT_FALSE(d.edHours->isEnabled());
    // The list starts with Monday at index 0, while the core counts from 1. Index 2 is therefore
    // expected as 3 in weekbeginson below.
    d.cbWeekBegins->setCurrentIndex(2);  // Wednesday
    d.cbCountMethod->setCurrentIndex(1);
    d.cbSmoothDrop->setChecked(true);
    ASSERT_TRUE(Shot(d, "qsgui-quota-edit.png"));
    // A rate that does not read is refused before anything is sent.
    d.edReducedRate->setText("fast");
    d.accept();
    EXPECT_TRUE(d.LastError().startsWith("Incorrect input: ")) << d.LastError().toStdString();
    // The focus goes to the field at fault, so the user can correct it right away. The editor
    // stays open, which is why a second accept can follow.
    EXPECT_EQ(d.focusWidget(), d.edReducedRate);
    d.edReducedRate->setText("4096");
    d.accept();
  });
  m.Add();
  uint32_t id = 0;
  {
    const auto a = Ask(*Core, "XmlGetQuotas");
    const pugi::xml_node q = a->Named("Students");
    ASSERT_TRUE(q) << a->Output;
    id = q.child("id").text().as_uint();
    EXPECT_STREQ(q.child("initialrate").child_value("asstring"), "65536:16384");
    EXPECT_STREQ(q.child("reducedrate").child_value("asstring"), "4096");
    // The two megabyte fields become one value, received before sent.
    EXPECT_STREQ(q.child("threshold").child_value("asstring"), "500:100");
    EXPECT_EQ(q.child("period").text().as_int(), int(TQuotaPeriod::qpPerWeek));
    EXPECT_EQ(q.child("weekbeginson").text().as_int(), 3);
    EXPECT_EQ(q.child("countmethod").text().as_int(), 1);
    EXPECT_EQ(q.child("smoothdrop").text().as_int(), 1);
  }

  // Edit: every 3 hours.
  WhenModal<TfmQuotaEdit>([&](TfmQuotaEdit& d) {
    // Switching to an hourly period makes the hours field count; the other fields keep what the
    // first edit stored.
    d.cbPeriod->setCurrentIndex(int(TQuotaPeriod::qpPerHour));
    d.edHours->setValue(3);
    d.accept();
  });
  ASSERT_NO_FATAL_FAILURE(EditWithEnter(m, "Students"));
  {
    const auto a = Ask(*Core, "XmlGetQuotas");
    EXPECT_EQ(a->Named("Students").child("period").text().as_int(), int(TQuotaPeriod::qpPerHour));
    EXPECT_EQ(a->Named("Students").child("hours").text().as_int(), 3);
  }
  EXPECT_EQ(m.lvItems->topLevelItem(0)->text(1).toStdString(), "500 MB : 100 MB per 3 hours");

  // Boosts belong to a rule under the quota.
  TGUIRuleItem rule;
  rule.Name = "dorm";
  rule.Enabled = true;
  // The rule gets its rate through the quota, yet also carries a value of its own, which it falls
  // back to when the quota is removed.
  rule.RateType = TRuleRateType::rtQuota;
  rule.QuotaID = id;
  rule.RateValue.SetAsString("65536:16384");
  Ctrl->Execute(TXMLCommand::XmlAddRule, {"item"}, {consoletest::Item(rule)});
  // The rule was added outside this window, so the window must read again before it knows that the
  // quota has a rule, which the Boosts button needs.
  m.Reload();
  const uint32_t ruleID = IDOf("XmlGetRules", "dorm");
  // A boost belongs to a pair, so its list is asked for by rule ID and quota ID, in that order.
  const std::string key = std::to_string(ruleID) + "," + std::to_string(id);
  ASSERT_NO_FATAL_FAILURE(SelectRow(m, "Students"));
  ASSERT_TRUE(m.btBoosts->isEnabled());
  WhenModal<TfmQuotaBoosts>([&](TfmQuotaBoosts& b) {
    EXPECT_EQ(b.cbRule->currentText(), "dorm");
    EXPECT_TRUE(b.AddBoost(200, 50, "exam week"));
    EXPECT_EQ(b.lvBoosts->topLevelItemCount(), 1);
    // Asked while the dialog is still open: AddBoost sends the boost at once and doesn't wait for
    // the dialog to be accepted. RemoveBoost below works the same way.
    const auto a = Ask(*Core, "XmlGetQuotaBoosts id=" + key);
    ASSERT_EQ(a->Items().size(), 1u) << a->Output;
    EXPECT_STREQ(a->Items()[0].child_value("comment"), "exam week");
    EXPECT_STREQ(a->Items()[0].child("threshold").child_value("asstring"), "200:50");
    ASSERT_TRUE(Shot(b, "qsgui-quota-boosts.png"));
    b.RemoveBoost();
    EXPECT_TRUE(Ask(*Core, "XmlGetQuotaBoosts id=" + key)->Items().empty());
    EXPECT_EQ(b.lvBoosts->topLevelItemCount(), 0);
    // Closing by reject takes nothing back, since both changes have already been made in the core.
    b.reject();
  });
  m.Boosts();
  ASSERT_TRUE(Shot(m, "qsgui-quotas.png"));

  // Removal gives the rule its own rate back.
  ASSERT_NO_FATAL_FAILURE(SelectRow(m, "Students"));
  m.Remove();
  EXPECT_TRUE(NamesOf(*Core, "XmlGetQuotas").empty());
  // Checked in the core: deleting the quota must turn the rule back to a plain value, or it would
  // refer to a quota that no longer exists.
  EXPECT_EQ(Ask(*Core, "XmlGetRules")->Named("dorm").child("ratetype").text().as_int(), int(TRuleRateType::rtValue));

  // Refused: deleted behind the window's back.
  WhenModal<TfmQuotaEdit>([&](TfmQuotaEdit& d) {
    // Only the name is filled in; the other fields' defaults are enough for a valid quota.
    d.edName->setText("Staff");
    d.accept();
  });
  m.Add();
  ASSERT_EQ(Core->Qsctl("XmlDelQuota id=" + std::to_string(IDOf("XmlGetQuotas", "Staff"))).ExitCode, 0);
  ExpectRefusedEdit<TfmQuotaEdit>(m, "Staff", [](TfmQuotaEdit& d) { d.edRecvMB->setValue(7); });
}

// Needs two adapters, because a bridge must join two different ones. The editor checks that
// itself, and the corrected choice then goes to the core.
TEST_F(Managers, BridgesBetweenTwoAdapters) {
  TfmBridges m(*Ctrl, nullptr);
  m.show();
  ASSERT_GE(Ctrl->Adapters.Count(), 2) << "the sim driver binds sim0 and sim1";
  WhenModal<TfmBridgeEdit>([&](TfmBridgeEdit& d) {
    d.edName->setText("lan bridge");
    d.cbSource->setCurrentIndex(d.cbSource->findText("sim0"));
    // Both ends are set to sim0 on purpose. The refusal leaves the editor open, so the destination
    // can be changed and accepted in the same dialog.
    d.cbDestination->setCurrentIndex(d.cbDestination->findText("sim0"));
    d.accept();
    EXPECT_EQ(d.LastError(), "Incorrect input: An adapter cannot be bridged with itself.");
    d.cbDestination->setCurrentIndex(d.cbDestination->findText("sim1"));
    ASSERT_TRUE(Shot(d, "qsgui-bridge-edit.png"));
    d.accept();
  });
  m.Add();
  {
    const auto a = Ask(*Core, "XmlGetBridges");
    const pugi::xml_node b = a->Named("lan bridge");
    ASSERT_TRUE(b) << a->Output;
    // The core stores adapter IDs, which depend on the run; they are turned into names through the
    // console's own adapter list before comparing.
    EXPECT_EQ(Ctrl->AdapterName(b.child("srcadapterid").text().as_uint()), "sim0");
    EXPECT_EQ(Ctrl->AdapterName(b.child("dstadapterid").text().as_uint()), "sim1");
  }
  EXPECT_EQ(m.lvItems->topLevelItem(0)->text(2), "sim1");
  ASSERT_TRUE(Shot(m, "qsgui-bridging.png"));
  WhenModal<TfmBridgeEdit>([&](TfmBridgeEdit& d) {
    // Swaps the two ends. Midway both fields say sim1, which is allowed because the check is made
    // only on accept.
    d.cbSource->setCurrentIndex(d.cbSource->findText("sim1"));
    d.cbDestination->setCurrentIndex(d.cbDestination->findText("sim0"));
    d.accept();
  });
  ASSERT_NO_FATAL_FAILURE(EditWithEnter(m, "lan bridge"));
  EXPECT_EQ(Ctrl->AdapterName(Ask(*Core, "XmlGetBridges")->Named("lan bridge").child("srcadapterid").text().as_uint()),
            "sim1");
  ASSERT_NO_FATAL_FAILURE(SelectRow(m, "lan bridge"));
  m.Remove();
  EXPECT_TRUE(NamesOf(*Core, "XmlGetBridges").empty());

  WhenModal<TfmBridgeEdit>([&](TfmBridgeEdit& d) {
    d.edName->setText("gone");
    // Any two different adapters will do here; the count asserted at the top guarantees that
    // indexes 0 and 1 exist.
    d.cbSource->setCurrentIndex(0);
    d.cbDestination->setCurrentIndex(1);
    d.accept();
  });
  m.Add();
  ASSERT_EQ(Core->Qsctl("XmlDelBridge id=" + std::to_string(IDOf("XmlGetBridges", "gone"))).ExitCode, 0);
  ExpectRefusedEdit<TfmBridgeEdit>(m, "gone", [](TfmBridgeEdit& d) { d.edName->setText("still gone"); });
}

// The grid has a row for each day from Monday, 0, to Sunday, 6, and a column for each hour from 0
// to 23. It is filled by mouse and by keyboard, and what was drawn is compared with the day
// strings the core stores.
TEST_F(Managers, SchedulesEditedByDraggingOverTheGrid) {
  TfmSchedules m(*Ctrl, nullptr);
  m.show();
  WhenModal<TfmScheduleEdit>([&](TfmScheduleEdit& d) {
    d.edName->setText("Office hours");
    TScheduleGrid& g = *d.grSchedule;
    // Monday 8:00 to Friday 17:00, dragged as one rectangle.
    QTest::mousePress(&g, Qt::LeftButton, {}, g.CellRect(0, 8).center());
    // Passes through a cell in between, as a real drag would; the result must be the rectangle
    // from the first cell to the last, not the path of the pointer.
    QTest::mouseMove(&g, g.CellRect(2, 12).center());
    QTest::mouseMove(&g, g.CellRect(4, 17).center());
    QTest::mouseRelease(&g, Qt::LeftButton, {}, g.CellRect(4, 17).center());
    // Both corners are included: 5 days by the 10 hours from 8 to 17, the last of which ends at
    // 18:00.
    EXPECT_EQ(g.ActiveHours(), 5 * 10);
    // A drag that starts on an active cell clears: Wednesday's noon hour.
    QTest::mousePress(&g, Qt::LeftButton, {}, g.CellRect(2, 12).center());
    // Pressing and releasing within one cell is a drag of a single cell, so just this hour
    // changes.
    QTest::mouseRelease(&g, Qt::LeftButton, {}, g.CellRect(2, 12).center());
    EXPECT_FALSE(g.Hour(2, 12));
    ASSERT_TRUE(Shot(d, "qsgui-schedule-edit.png"));
    d.accept();
  });
  m.Add();
  {
    const auto a = Ask(*Core, "XmlGetSchedules");
    const pugi::xml_node s = a->Named("Office hours");
    ASSERT_TRUE(s) << a->Output;
    // One character for each hour of the day: 8 zeros, ten ones for hours 8 to 17, then 6 zeros,
    // 24 in all.
    const std::string work = "000000001111111111000000";
    EXPECT_EQ(s.child_value("mon"), work);
    // Wednesday differs from the other working days only at position 12, the hour cleared by the
    // second drag.
    EXPECT_STREQ(s.child_value("wed"), "000000001111011111000000");
    EXPECT_EQ(s.child_value("fri"), work);
    EXPECT_EQ(s.child_value("sat"), std::string(24, '0'));
  }
  // The list shows the active hours of the week: 50 drawn less the one cleared.
  EXPECT_EQ(m.lvItems->topLevelItem(0)->text(2), "49");
  // Keyboard: the cursor moves to Sunday 23:00 and Space sets it.
  WhenModal<TfmScheduleEdit>([&](TfmScheduleEdit& d) {
    d.grSchedule->setFocus();
    // Six steps down lead from Monday to Sunday.
    for (int i = 0; i < 6; ++i) QTest::keyClick(d.grSchedule, Qt::Key_Down);
    // More presses than the 23 columns need: the cursor must stop at the last hour and not wrap
    // round to another one.
    for (int i = 0; i < 30; ++i) QTest::keyClick(d.grSchedule, Qt::Key_Right);
    QTest::keyClick(d.grSchedule, Qt::Key_Space);
    d.accept();
  });
  ASSERT_NO_FATAL_FAILURE(EditWithEnter(m, "Office hours"));
  {
    const auto a = Ask(*Core, "XmlGetSchedules");
    // Only the last hour is set, which proves that the cursor stayed at 23 and that Space changed
    // a single cell.
    EXPECT_EQ(a->Named("Office hours").child_value("sun"), std::string(23, '0') + "1");
  }
  ASSERT_TRUE(Shot(m, "qsgui-schedules.png"));
  ASSERT_NO_FATAL_FAILURE(SelectRow(m, "Office hours"));
  m.Remove();
  EXPECT_TRUE(NamesOf(*Core, "XmlGetSchedules").empty());

  WhenModal<TfmScheduleEdit>([&](TfmScheduleEdit& d) {
    // A schedule without a single active hour is accepted, so the name alone is enough.
    d.edName->setText("Nights");
    d.accept();
  });
  m.Add();
  ASSERT_EQ(Core->Qsctl("XmlDelSchedule id=" + std::to_string(IDOf("XmlGetSchedules", "Nights"))).ExitCode, 0);
  ExpectRefusedEdit<TfmScheduleEdit>(m, "Nights", [](TfmScheduleEdit& d) { d.grSchedule->SetHour(0, 0, true); });
}

// A mapping leads either to a local port or to a URL. The test starts with one kind and edits it
// into the other, so the stored type must change together with its value.
TEST_F(Managers, MappingsToAPortOrAURL) {
  TfmMappings m(*Ctrl, nullptr);
  m.show();
  WhenModal<TfmMappingEdit>([&](TfmMappingEdit& d) {
    d.edName->setText("Blocked page");
    d.rbRedirectURL->setChecked(true);
    // Well formed, but with a scheme the editor does not take; it is refused before anything is
    // sent, and the dialog stays open for the next try.
    d.edURL->setText("ftp://server/page");
    d.accept();
    EXPECT_EQ(d.LastError(), "Incorrect input: The URL must begin with http:// or https:// and name a host.");
    d.edURL->setText("http://portal.example.org/blocked.html");
    ASSERT_TRUE(Shot(d, "qsgui-mapping-edit.png"));
    d.accept();
  });
  m.Add();
  {
    const auto a = Ask(*Core, "XmlGetMappings");
    const pugi::xml_node p = a->Named("Blocked page");
    ASSERT_TRUE(p) << a->Output;
    EXPECT_EQ(p.child("mappingtype").text().as_int(), int(TMappingType::mtRedirectURL));
    EXPECT_STREQ(p.child_value("redirecturl"), "http://portal.example.org/blocked.html");
  }
  WhenModal<TfmMappingEdit>([&](TfmMappingEdit& d) {
    // Changing the kind on an existing record: the port now decides where it leads, and both the
    // core and the list must show it.
    d.rbLocalPort->setChecked(true);
    d.edPort->setValue(3128);
    d.accept();
  });
  ASSERT_NO_FATAL_FAILURE(EditWithEnter(m, "Blocked page"));
  {
    const auto a = Ask(*Core, "XmlGetMappings");
    EXPECT_EQ(a->Named("Blocked page").child("mappingtype").text().as_int(), int(TMappingType::mtLocalPort));
    EXPECT_EQ(a->Named("Blocked page").child("localport").text().as_int(), 3128);
  }
  // The same column holds whichever target applies, so after the edit it shows the port and not
  // the URL.
  EXPECT_EQ(m.lvItems->topLevelItem(0)->text(2), "3128");
  ASSERT_TRUE(Shot(m, "qsgui-mappings.png"));
  ASSERT_NO_FATAL_FAILURE(SelectRow(m, "Blocked page"));
  m.Remove();
  EXPECT_TRUE(NamesOf(*Core, "XmlGetMappings").empty());

  WhenModal<TfmMappingEdit>([&](TfmMappingEdit& d) {
    // The remaining fields keep their defaults, which make a valid mapping.
    d.edName->setText("Proxy");
    d.accept();
  });
  m.Add();
  ASSERT_EQ(Core->Qsctl("XmlDelMapping id=" + std::to_string(IDOf("XmlGetMappings", "Proxy"))).ExitCode, 0);
  ExpectRefusedEdit<TfmMappingEdit>(m, "Proxy", [](TfmMappingEdit& d) { d.edPort->setValue(81); });
}

// One Insert button serves two fields, so the editor must remember which of them had the focus
// last. Placeholders are stored as they are written; the tests compare them unexpanded.
TEST_F(Managers, NotificationsWithPlaceholdersInserted) {
  TfmNotifications m(*Ctrl, nullptr);
  m.show();
  WhenModal<TfmNotificationEdit>([&](TfmNotificationEdit& d) {
    d.edName->setText("Quota used up");
    // The entries of the list stand in the order of the enum, so the value serves as the index.
    d.cbType->setCurrentIndex(int(TNotificationType::ntQuotaExceeded));
    // Into the subject where it had the focus last...
    Focus(d.edSubject);
    d.edSubject->setText("Rate of ");
    // Puts the cursor behind the text without selecting it; a selection would be replaced by the
    // placeholder.
    d.edSubject->end(false);
    d.lbPlaceholders->setCurrentItem(d.lbPlaceholders->findItems("{RULE_NAME}", Qt::MatchExactly)[0]);
    // Called directly, while the body's placeholder below is inserted with the button, so both
    // ways are covered.
    d.InsertPlaceholder();
    // ...and into the body at its cursor.
    Focus(d.edBody);
    d.edBody->setPlainText("Your rate is now ");
    d.edBody->moveCursor(QTextCursor::End);
    d.lbPlaceholders->setCurrentItem(d.lbPlaceholders->findItems("{NEW_RATE}", Qt::MatchExactly)[0]);
    // Pressing the button must not make it the target: the placeholder still goes to the body, the
    // last text field that had the focus.
    QTest::keyClick(d.btInsert, Qt::Key_Space);  // the button, from the keyboard
    // Ties the visible list to the editor's own table, so a placeholder added to one alone would
    // be noticed.
    EXPECT_EQ(d.lbPlaceholders->count(), int(TfmNotificationEdit::Placeholders().size()));
    ASSERT_TRUE(Shot(d, "qsgui-notification-edit.png"));
    d.accept();
  });
  m.Add();
  {
    const auto a = Ask(*Core, "XmlGetNotifications");
    const pugi::xml_node n = a->Named("Quota used up");
    ASSERT_TRUE(n) << a->Output;
    EXPECT_STREQ(n.child_value("subject"), "Rate of {RULE_NAME}");
    EXPECT_STREQ(n.child_value("bodytext"), "Your rate is now {NEW_RATE}");
    EXPECT_EQ(n.child("notificationtype").text().as_int(), int(TNotificationType::ntQuotaExceeded));
  }
  WhenModal<TfmNotificationEdit>([&](TfmNotificationEdit& d) {
    // Type and text are changed together, to a placeholder that goes with the new type.
    d.cbType->setCurrentIndex(int(TNotificationType::ntBoostAdded));
    d.edBody->setPlainText("You got {QUOTA_BOOST} more.");
    d.accept();
  });
  ASSERT_NO_FATAL_FAILURE(EditWithEnter(m, "Quota used up"));
  {
    const auto a = Ask(*Core, "XmlGetNotifications");
    EXPECT_STREQ(a->Named("Quota used up").child_value("bodytext"), "You got {QUOTA_BOOST} more.");
    EXPECT_EQ(a->Named("Quota used up").child("notificationtype").text().as_int(), int(TNotificationType::ntBoostAdded));
  }
  EXPECT_EQ(m.lvItems->topLevelItem(0)->text(1), "Quota boost added");
  ASSERT_TRUE(Shot(m, "qsgui-notifications.png"));
  ASSERT_NO_FATAL_FAILURE(SelectRow(m, "Quota used up"));
  m.Remove();
  EXPECT_TRUE(NamesOf(*Core, "XmlGetNotifications").empty());

  WhenModal<TfmNotificationEdit>([&](TfmNotificationEdit& d) {
    d.edName->setText("Rate mail");
    // This notification gets a subject as well as a name; its body stays empty.
    d.edSubject->setText("Rate");
    d.accept();
  });
  m.Add();
  ASSERT_EQ(Core->Qsctl("XmlDelNotification id=" + std::to_string(IDOf("XmlGetNotifications", "Rate mail"))).ExitCode, 0);
  ExpectRefusedEdit<TfmNotificationEdit>(m, "Rate mail", [](TfmNotificationEdit& d) { d.edSubject->setText("x"); });
}

// Web files have no editor of their own: content comes from disk, and only the name can be edited,
// in a plain input dialog. The test therefore follows the bytes as well as the name.
TEST_F(Managers, WebFilesUploadedReplacedDownloadedRenamedAndRemoved) {
  e2e::TTempDir dir;
  const auto write = [&](const std::string& Name, const std::string& Content) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before its path goes to Upload. Binary mode keeps the bytes as given.
    std::ofstream(dir.Path() / Name, std::ios::binary) << Content;
    return QString::fromStdString((dir.Path() / Name).string());
  };
  std::string logo("\x89PNG\r\n\x1a\n", 8);
  // Holds a zero byte and a 0xFF, so content that was cut at a zero or treated as text would not
  // come back the same. The explicit length 2 is needed because the zero would otherwise end the
  // literal.
  logo += std::string(3000, '\x01') + std::string("\0\xff", 2);
  TfmWebFiles m(*Ctrl, nullptr);
  m.show();
  ASSERT_TRUE(m.Upload(write("logo.png", logo)));
  m.Reload();
  {
    const auto a = Ask(*Core, "XmlGetWebFiles");
    const pugi::xml_node f = a->Named("logo.png");
    ASSERT_TRUE(f) << a->Output;
    // The bytes travel as Base64 within the XML, so they are decoded before the comparison.
    TBytes bytes = Base64Decode(f.child_value("bytes"));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), logo);
  }
  // The same name again replaces the file (after the question).
  const uint32_t id = IDOf("XmlGetWebFiles", "logo.png");
  Boxes.Texts.clear();
  ASSERT_TRUE(m.Upload(write("logo.png", "second version")));
  EXPECT_EQ(Boxes.Texts, QStringList{"Replace logo.png?"});
  m.Reload();
  // The ID is unchanged, so the content was replaced in the existing record and no second file was
  // added under the same name.
  EXPECT_EQ(IDOf("XmlGetWebFiles", "logo.png"), id);
  // "second version" is 14 characters, a size that also shows the old 3010 bytes are gone.
  EXPECT_EQ(m.lvItems->topLevelItem(0)->text(1), "14 bytes");
  ASSERT_NO_FATAL_FAILURE(SelectRow(m, "logo.png"));
  const QString back = QString::fromStdString(dir.File("back.png"));
  ASSERT_TRUE(m.Download(back));
  // Read back from disk, which closes the circle from file to core to file.
  EXPECT_EQ(e2e::ReadFile(back.toStdString()), "second version");
  ASSERT_TRUE(Shot(m, "qsgui-web-files.png"));
  // Rename through the name dialog.
  WhenModal<QInputDialog>([](QInputDialog& d) {
    // A name may contain a slash, so files can be given a path.
    d.setTextValue("style/logo.png");
    d.accept();
  });
  ASSERT_NO_FATAL_FAILURE(EditWithEnter(m, "logo.png"));
  EXPECT_EQ(NamesOf(*Core, "XmlGetWebFiles"), std::vector<std::string>{"style/logo.png"});
  // Refused: the file went meanwhile.
  ASSERT_EQ(Core->Qsctl("XmlDelWebFile id=" + std::to_string(id)).ExitCode, 0);
  Boxes.Texts.clear();
  WhenModal<QInputDialog>([](QInputDialog& d) {
    d.setTextValue("late.png");
    d.accept();
  });
  ASSERT_NO_FATAL_FAILURE(EditWithEnter(m, "style/logo.png"));
  // The input dialog has already closed when the core refuses, so unlike in the other managers the
  // message comes in a box of its own.
  EXPECT_EQ(Boxes.Texts, QStringList{kNotFound});
  // The refused rename also makes the window read its list again, which is now empty.
  EXPECT_TRUE(m.RowTexts().empty());
  // Upload again and remove.
  ASSERT_TRUE(m.Upload(write("site.css", "body { color: black }")));
  m.Reload();
  ASSERT_NO_FATAL_FAILURE(SelectRow(m, "site.css"));
  m.Remove();
  EXPECT_TRUE(NamesOf(*Core, "XmlGetWebFiles").empty());
}

}  // namespace
}  // namespace qs

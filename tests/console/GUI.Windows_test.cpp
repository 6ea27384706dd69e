// The console's other windows against the real qscore process, offscreen: the settings, the
// event log, add batch and help, each with what it stores read back through qsctl, an edit, a
// removal and a refusal of the core shown; then the main window: every menu action opens its
// window, limited sessions disable what they may not use, find, the consistency warnings, and
// a rule set exported from one core and imported into a fresh one.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTextBrowser>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <regex>

#include "common/Common.DateUtil.h"
#include "console/ui/GUI.Manager.h"
#include "console/ui/GUI.Messages.h"
#include "console/ui/GUI.Bridges.h"
#include "console/ui/GUI.Frame.Rate.h"
#include "console/ui/GUI.Groups.h"
#include "console/ui/GUI.Help.h"
#include "console/ui/GUI.Live.h"
#include "console/ui/GUI.Log.h"
#include "console/ui/GUI.Main.h"
#include "console/ui/GUI.Mappings.h"
#include "console/ui/GUI.Notifications.h"
#include "console/ui/GUI.Preferences.h"
#include "console/ui/GUI.Quotas.h"
#include "console/ui/GUI.Rule.Batch.h"
#include "console/ui/GUI.Schedules.h"
#include "console/ui/GUI.Settings.h"
#include "console/ui/GUI.Usage.Report.h"
#include "console/ui/GUI.WebFiles.h"
#include "tests/console/ConsoleTestKit.h"
#include "tests/console/WindowsTestKit.h"
#include "tests/store/MailTestKit.h"

namespace qs {
namespace {

using consoletest::Ask;
using consoletest::Item;
using consoletest::NamesOf;
using consoletest::Shot;
using consoletest::WhenModal;
using Windows = consoletest::WindowsOverQscore;

// Checks the condition first, so one that already holds returns without touching the event queue.
// Otherwise it handles events for up to 20 ms per round, because answers read in the background
// only reach a window while this thread runs its events. Past the deadline the condition still
// gets one last check before false is returned.
bool WaitFor(const std::function<bool()>& Done, int Ms = 15000) {
  QElapsedTimer t;
  t.start();
  while (!Done()) {
    if (t.elapsed() > Ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

// Takes the rows in the order the tree shows them, so a test can check sorting as well as content.
// Child rows are not visited.
QStringList Column(const QTreeWidget& Tree, int C) {
  QStringList out;
  for (int i = 0; i < Tree.topLevelItemCount(); ++i) out << Tree.topLevelItem(i)->text(C);
  return out;
}

// ---- a slow core ------------------------------------------------------------------------------

TEST(SlowCore, WindowsKeepHandlingEventsAndCancelGivesUpWaiting) {
  consoletest::Application("console_windows_test");
  consoletest::TFixedCore slow;
  TGUIGroupList groups;
  {
    auto g = std::make_unique<TGUIGroupItem>();
    g->ID = 4;
    g->Name = "Far away";
    groups.Add(std::move(g));
  }
  // The canned answer is written by the same list class that later reads it, so the test needs no
  // XML of its own. The writer sits in its own block and is finished and gone before the text is
  // used.
  std::string list;
  {
    TXMLWriter w(list);
    groups.SaveToXML(w, "items");
    w.Finish();
  }
  slow.SetAnswer(TXMLCommand::XmlGetGroups, consoletest::RootContent(list));
  slow.DelayMs = 1500;
  auto ctrl = std::make_unique<TCtrl>();
  ctrl->Client.Host = "127.0.0.1:" + std::to_string(slow.Port);
  consoletest::TBoxAnswerer boxes;
  // While the manager reads its list, the GUI thread goes on with its events.
  int ticks = 0;
  // The beat can only count while the event loop runs. A constructor that blocked the thread for
  // the whole delay would leave the count at 0.
  QTimer beat;
  QObject::connect(&beat, &QTimer::timeout, [&] { ++ticks; });
  beat.start(20);
  QElapsedTimer t;
  t.start();
  {
    TfmGroups m(*ctrl, nullptr);
    // The bounds leave slack on both sides: 1400 ms of a 1500 ms delay, and 30 ticks where a 20 ms
    // timer could give about 75. A loaded machine still passes, a blocked thread does not.
    EXPECT_GE(t.elapsed(), 1400);
    EXPECT_GE(ticks, 30) << "the GUI thread waited without handling events";
    EXPECT_EQ(m.RowTexts(), QStringList{"Far away"}) << boxes.Texts.join("; ").toStdString();
  }
  // The waiting box comes after a moment; Cancel gives up at once, and the list stays as it was.
  slow.DelayMs = 3000;
  // The constructor below does not return until its wait ends, so the click has to come from a
  // timer that fires inside that wait. The flag keeps the timer from clicking a second time while
  // the box is closing.
  bool boxSeen = false;
  QTimer cancel;
  QObject::connect(&cancel, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "fmBusy" && w->isVisible() && !boxSeen) {
        boxSeen = true;
        // A click as the window system delivers it: to the box's window, then its button.
        if (auto* b = w->findChild<QPushButton*>())
          QTest::mouseClick(w->windowHandle(), Qt::LeftButton, {}, b->mapTo(w, b->rect().center()));
      }
  });
  cancel.start(50);
  t.restart();
  {
    TfmGroups m(*ctrl, nullptr);
    // The core answers only after 3000 ms, so a return within 2000 ms cannot be the answer
    // arriving; it has to be the Cancel. The row that is still there comes from the first read,
    // which the shared controller kept.
    EXPECT_LT(t.elapsed(), 2000) << "Cancel did not end the wait";
    EXPECT_TRUE(boxSeen);
    EXPECT_EQ(m.RowTexts(), QStringList{"Far away"});
  }
  cancel.stop();
  // The given-up exchange ends in the background; the facade waits for it when it goes.
  ctrl.reset();
  // The clock was restarted before the second manager opened. Reaching 2900 ms here shows that
  // destroying the controller waited out nearly all of the 3000 ms exchange instead of abandoning
  // it.
  EXPECT_GE(t.elapsed(), 2900);
  consoletest::EndApplication();
}

// ---- settings ---------------------------------------------------------------------------------

TEST_F(Windows, SettingsStoredEditedAndTheTestMailAnsweredByTheCore) {
  const std::string range = "192.168.50.0-192.168.50.255";
  {
    TfmSettings d(*Ctrl, nullptr);
    d.show();
    // Input errors come before anything is sent.
    d.edUserPassword->setText("one");
    d.edUserPassword2->setText("two");
    EXPECT_FALSE(d.TryAccept());
    EXPECT_EQ(d.LastError(), "Incorrect input: The two administrator passwords differ.");
    EXPECT_EQ(d.pcPages->currentWidget()->objectName(), "tsAccess");
    d.edUserPassword->clear();
    d.edUserPassword2->clear();
    d.edFilterList->setPlainText(d.edFilterList->toPlainText() + "\n10.9.9.9-10.9.9.1");
    EXPECT_FALSE(d.TryAccept());
    EXPECT_EQ(d.LastError(), "Incorrect input: 10.9.9.9-10.9.9.1: From must be less than to.");
    // A refused entry also gets the focus, so the user lands on the field that has to be
    // corrected.
    EXPECT_EQ(d.focusWidget(), d.edFilterList);

    // What the dialog makes: a LAN range, queue and flood figures, a DPI protocol off, mail.
    QString ranges = d.edFilterList->toPlainText();
    // Only the faulty line is taken out. The ranges the dialog came with stay, and the new one
    // goes to the end, which is where the stored list is checked for it later.
    ranges.replace("\n10.9.9.9-10.9.9.1", "");
    d.edFilterList->setPlainText(ranges + "\n" + QString::fromStdString(range));
    d.cbFilterUsed->setChecked(true);
    d.edMaxQueueSize->setValue(2000);
    d.cbDontQueueACK->setChecked(false);
    d.edFloodThreshold->setValue(100);
    d.edFloodPadding->setValue(200);
    d.lbDPIOff->item(2)->setCheckState(Qt::Checked);
    // A combo index is not always the stored value: index 1 here is read back as 2 in
    // weekbeginson, while index 1 of the rate display is read back as 1.
    d.cbWeekBegins->setCurrentIndex(1);
    d.cbRateDisplay->setCurrentIndex(1);
    d.edRecvLabel->setText("Down");
    d.cbKeepRecords->setCurrentIndex(d.cbKeepRecords->findText("One month"));
    d.edServName->setText("127.0.0.1:1");
    d.edFromAddr->setText("core@example.org");
    d.cbConnType->setCurrentIndex(1);
    // The boxes are indexed by the enum's own value, and the same value is the bit number in the
    // stored set.
    d.cbLimited[size_t(TLimitedEnabled::leViewEventLog)]->setChecked(true);
    d.pcPages->setCurrentIndex(0);
    ASSERT_TRUE(Shot(d, "qsgui-settings.png"));

    // The test message goes out with the settings as typed; what the window shows is what the
    // core answers to that request (qsctl sends the same).
    d.pcPages->setCurrentWidget(d.pcPages->findChild<QWidget*>("tsEmail"));
    d.edTestTo->setText("admin@example.org");
    Boxes.Texts.clear();
    d.SendTestMessage();
    // Whether the mail can be delivered is not what is tested. The same request goes through qsctl
    // with the same server, sender and connection type, and the window has to report the same
    // outcome, be it success or failure.
    const test::TCommandResult mail =
        Core->Qsctl("email-test admin@example.org servname=127.0.0.1:1 fromaddr=core@example.org conntype=1");
    std::string answer = mail.Output;
    // Strips what qsctl puts around the core's text: its own name, the note on the refused
    // command, and trailing white space. What is left is the bare message, which is then
    // punctuated the way the window does it.
    answer = std::regex_replace(answer, std::regex("^(qsctl: )?(the core refused XmlEmailTest: )?|\\s+$"), "");
    if (mail.ExitCode == 0) EXPECT_TRUE(d.TestResult().startsWith("Test message sent to admin@example.org"));
    else {
      // The two attempts take their own time to fail ("... after 0 ms: ..."): compare without it.
      const auto timeless = [](std::string Text) { return std::regex_replace(Text, std::regex(" after [0-9]+ ms"), ""); };
      EXPECT_EQ(timeless(d.TestResult().toStdString()),
                timeless(TGUIMessages::Punctuated(QString::fromStdString(answer)).toStdString()));
    }
    std::cout << "[console] test message: " << d.TestResult().toStdString() << "\n";
    EXPECT_EQ(d.lbTestResult->text(), d.TestResult());
    ASSERT_TRUE(Shot(d, "qsgui-settings-email.png"));
    ASSERT_TRUE(d.TryAccept()) << d.LastError().toStdString();
  }
  {
    const auto a = Ask(*Core, "XmlGetSettings");
    const pugi::xml_node s = a->Root().child("item");
    ASSERT_TRUE(s) << a->Output;
    EXPECT_EQ(s.child("filterused").text().as_int(), 1);
    std::vector<std::string> stored;
    for (pugi::xml_node f : s.child("filterlist").children("filterlis")) stored.push_back(f.child_value("asstring"));
    // The range was typed as the last line, so it has to be the last one stored; the order of the
    // lines is kept.
    EXPECT_EQ(stored.back(), range);
    EXPECT_EQ(s.child("maxqueuesize").text().as_int(), 2000);
    EXPECT_EQ(s.child("dontqueueack").text().as_int(), 0);
    EXPECT_EQ(s.child("floodthreshold").text().as_int(), 100);
    EXPECT_EQ(s.child("floodpadding").text().as_int(), 200);
    EXPECT_FALSE(std::string(s.child_value("dpioffstring")).empty());
    EXPECT_EQ(s.child("weekbeginson").text().as_int(), 2);
    EXPECT_EQ(s.child("ratedisplay").text().as_int(), 1);
    EXPECT_STREQ(s.child_value("recvlabel"), "Down");
    EXPECT_EQ(s.child("dbkeeprecords").text().as_int(), int(TDBKeepRecords::krOneMonth));
    EXPECT_STREQ(s.child("email").child_value("servname"), "127.0.0.1:1");
    // The set is stored as a bit mask. Comparing it with the single bit shows both that the ticked
    // right was stored and that no other right came along.
    EXPECT_EQ(s.child("limitedenabledset").text().as_uint(), 1u << unsigned(TLimitedEnabled::leViewEventLog));
  }
  // Edit the range, then remove it; the administrator password changes and the console keeps
  // working with the new one.
  {
    TfmSettings d(*Ctrl, nullptr);
    EXPECT_TRUE(d.edFilterList->toPlainText().endsWith(QString::fromStdString(range)));
    QString ranges = d.edFilterList->toPlainText();
    ranges.replace("192.168.50.", "192.168.60.");
    d.edFilterList->setPlainText(ranges);
    d.edUserPassword->setText("n3w-pass");
    d.edUserPassword2->setText("n3w-pass");
    ASSERT_TRUE(d.TryAccept()) << d.LastError().toStdString();
  }
  // The test kit holds its own copy of the password. Without this line the qsctl questions below
  // would still use the old one. The console's copy, checked next, was changed by the dialog
  // itself.
  Core->AdminPassword = "n3w-pass";
  EXPECT_EQ(Ctrl->Client.Password, "n3w-pass");
  // A new request under the new password, which shows that the session still works and brings the
  // edited range into the settings read below.
  ASSERT_NO_THROW(Ctrl->RefreshSettings());
  EXPECT_EQ(Ctrl->Settings.FilterList[Ctrl->Settings.FilterList.Count() - 1].GetAsString(), "192.168.60.0-192.168.60.255");
  {
    TfmSettings d(*Ctrl, nullptr);
    QStringList lines = d.edFilterList->toPlainText().split('\n');
    lines.removeAll("192.168.60.0-192.168.60.255");
    d.edFilterList->setPlainText(lines.join('\n'));
    ASSERT_TRUE(d.TryAccept()) << d.LastError().toStdString();
  }
  {
    const auto a = Ask(*Core, "XmlGetSettings");
    for (pugi::xml_node f : a->Root().child("item").child("filterlist").children("filterlis"))
      EXPECT_STRNE(f.child_value("asstring"), "192.168.60.0-192.168.60.255");
  }
  // Refused: the session became a limited one meanwhile.
  ASSERT_NO_FATAL_FAILURE(MakeSessionLimited());
  TfmSettings d(*Ctrl, nullptr);
  d.edMaxQueueSize->setValue(3000);
  // The value itself is valid, so the refusal comes from the core and not from the dialog's own
  // checks. The core still holds the 2000 stored at the start of the test, not 3000.
  EXPECT_FALSE(d.TryAccept());
  EXPECT_EQ(d.LastError(), "Forbidden command in limited session.");
  EXPECT_EQ(Ask(*Core, "XmlGetSettings")->Root().child("item").child("maxqueuesize").text().as_int(), 2000);
}

// The server here is one the test runs itself, so unlike in the test above the message must really
// arrive, with the sender and recipient just typed. The dialog is never accepted, so the settings
// reach the core only as part of the test request.
TEST_F(Windows, TestMessageWithTheSettingsBeingEditedReachesAnSMTPServer) {
  mailtest::TSmtpTestServer smtp;
  TfmSettings d(*Ctrl, nullptr);
  d.edServName->setText(QString::fromStdString(smtp.ServName()));
  d.edFromAddr->setText("core@example.org");
  d.edFromName->setText("Quelstream");
  d.edTestTo->setText("admin@example.org");
  d.SendTestMessage();
  EXPECT_EQ(d.TestResult(), "Test message sent to admin@example.org.");
  // The window's report and the server's record are two separate things, so the test waits for the
  // mail itself before looking at it.
  const auto mails = smtp.WaitForMail(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].To, std::vector<std::string>{"admin@example.org"});
  EXPECT_EQ(mails[0].From, "core@example.org");
  // Nothing was stored: the mail settings are the core's old ones until OK.
  EXPECT_STREQ(Ask(*Core, "XmlGetSettings")->Root().child("item").child("email").child_value("servname"), "");
  // An input fault is the console's, before anything is sent.
  d.edTestTo->setText("not an address");
  d.SendTestMessage();
  EXPECT_EQ(d.TestResult(), "Incorrect input: Incorrect e-mail address.");
  // The count is still the one from the first message, so the faulty address led to no second
  // mail.
  EXPECT_EQ(smtp.MailCount(), 1u);
}

// ---- event log --------------------------------------------------------------------------------

TEST_F(Windows, EventLogFilteredOrderedErasedAndRefused) {
  TGUIPreferences prefs;
  TfmLogView v(*Ctrl, prefs, nullptr);
  v.show();
  // The window reads in the background. Waiting for a counted read and for the end of the busy
  // state makes sure the rows are in place before they are compared.
  ASSERT_TRUE(WaitFor([&] { return v.Reads() >= 1 && !v.Busy(); })) << v.lbStatus->text().toStdString();
  const auto core = Ask(*Core, "XmlGetLog items=0");
  ASSERT_GE(core->Items().size(), 2u) << core->Output;
  EXPECT_EQ(v.lvLog->topLevelItemCount(), int(core->Items().size()));
  // Newest first; each row's time as this computer shows the entry's local time.
  const pugi::xml_node newest = core->Items().back();
  EXPECT_EQ(v.lvLog->topLevelItem(0)->text(2).toStdString(), newest.child_value("msg"));
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The parts of the time stamp are taken as they are, without a change of time zone, and
  // formatted with the current locale. The check therefore holds whatever date format the computer
  // uses.
  ASSERT_EQ(std::sscanf(newest.child_value("timestamp"), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s), 6);
  EXPECT_EQ(v.lvLog->topLevelItem(0)->text(0),
            QLocale().toString(QDateTime(QDate(y, mo, d), QTime(h, mi, s)), QLocale::ShortFormat));
  const QStringList messages = Column(*v.lvLog, 2);
  // The pattern leaves the version open, so a new release does not break the test. Finding both
  // messages by text also makes the severity checks independent of what else the core has logged.
  const int started = int(messages.indexOf(QRegularExpression("^Quelstream version .* started$")));
  const int unknown = int(messages.indexOf("Unknown configuration key NoSuchKey in [Driver] is ignored"));
  ASSERT_GE(started, 0) << messages.join("\n").toStdString();
  ASSERT_GE(unknown, 0) << messages.join("\n").toStdString();
  EXPECT_EQ(v.lvLog->topLevelItem(unknown)->text(1), "Warning");
  EXPECT_EQ(v.lvLog->topLevelItem(started)->text(1), "Information");
  ASSERT_TRUE(Shot(v, "qsgui-event-log.png"));

  // Order, severity and text filter are checked without waiting: they work on the entries already
  // loaded. Only the errors-only box further down leads to a new read.
  v.cbOldestFirst->setChecked(true);
  EXPECT_TRUE(prefs.LogShowOldestFirst);
  EXPECT_EQ(Column(*v.lvLog, 2).first().toStdString(), core->Items().front().child_value("msg"));
  v.cbSeverity->setCurrentIndex(2);  // warnings
  // removeDuplicates returns how many entries it took out. With n rows of one severity that is n -
  // 1, for example 2 of 3. A second severity would lower it, and an empty list would give 0
  // instead of -1, so both fail.
  EXPECT_EQ(Column(*v.lvLog, 1).removeDuplicates(), v.lvLog->topLevelItemCount() - 1);
  EXPECT_EQ(v.lvLog->topLevelItem(0)->text(1), "Warning");
  // The severity goes back to its first choice so that the text filter works on the whole log. The
  // upper case text has to find NoSuchKey, so the match ignores case.
  v.cbSeverity->setCurrentIndex(0);
  v.edFilter->setText("NOSUCHKEY");
  EXPECT_EQ(v.lvLog->topLevelItemCount(), 1);
  v.edFilter->clear();
  // Errors only: the core is asked for errors alone, and this log has none.
  const int reads = v.Reads();
  v.cbErrorsOnly->setChecked(true);
  EXPECT_TRUE(prefs.LogShowErrorsOnly);
  ASSERT_TRUE(WaitFor([&] { return v.Reads() > reads && !v.Busy(); }));
  EXPECT_EQ(v.lvLog->topLevelItemCount(), 0);
  v.cbErrorsOnly->setChecked(false);
  ASSERT_TRUE(WaitFor([&] { return v.Reads() > reads + 1 && !v.Busy(); }));
  // The interval chosen here is the console's.
  int told = -1;
  QObject::connect(&v, &TfmLogView::IntervalChanged, [&](int S) { told = S; });
  // The entry is found by the seconds stored with it, not by its label or position, so rewording
  // or adding choices does not affect the test.
  v.cbAutoRefresh->setCurrentIndex(v.cbAutoRefresh->findData(30));
  EXPECT_EQ(prefs.AutoRefreshInterval, 30);
  EXPECT_EQ(told, 30);

  // Erase, after the question.
  Boxes.Texts.clear();
  const int before = v.Reads();
  v.Erase();
  // The comparison is with the whole list of boxes: the question came once and no error followed
  // it.
  EXPECT_EQ(Boxes.Texts, QStringList{"Do you REALLY want to ERASE the event log?"});
  for (pugi::xml_node e : Ask(*Core, "XmlGetLog items=0")->Items())
    EXPECT_STRNE(e.child_value("msg"), "Unknown configuration key NoSuchKey in [Driver] is ignored");
  // After erasing, the window reads again by itself. The check looks for one known old message
  // instead of an empty log, so entries the core writes in the meantime do no harm.
  ASSERT_TRUE(WaitFor([&] { return v.Reads() > before && !v.Busy(); }));
  EXPECT_FALSE(Column(*v.lvLog, 2).contains("Unknown configuration key NoSuchKey in [Driver] is ignored"));

  // Refused: the session became a limited one.
  ASSERT_NO_FATAL_FAILURE(MakeSessionLimited());
  Boxes.Texts.clear();
  v.Erase();
  // The window was opened in a full session and still offers the action, so the question comes
  // first. The refusal is the core's answer after the question was confirmed.
  EXPECT_EQ(Boxes.Texts, (QStringList{"Do you REALLY want to ERASE the event log?", "Forbidden command in limited session."}));
}

// ---- add batch --------------------------------------------------------------------------------

TEST_F(Windows, AddBatchOneRulePerLineOrPerAddressOfARange) {
  {
    TfmAddBatch d(*Ctrl, nullptr);
    d.show();
    // Three good lines and a bad fourth one. Lines are counted from 1 in the message, and one bad
    // line holds back the whole batch.
    d.edLines->setPlainText("10.9.0.1\n10.9.0.2 - 10.9.0.4 lab\nfe80::5\nprinter\n");
    EXPECT_FALSE(d.TryAccept());
    EXPECT_EQ(d.LastError(), "Incorrect input: Line 4: 'printer' is not an address.");
    d.edLines->setPlainText("10.9.0.1\n10.9.0.2 - 10.9.0.4 lab\nfe80::5\n00:1A:2B:3C:4D:5E\n");
    d.fmRate->cbRate->setEditText("2048");
    EXPECT_EQ(d.lbCount->text(), "4 rules to add");
    ASSERT_TRUE(Shot(d, "qsgui-add-batch.png"));
    ASSERT_TRUE(d.TryAccept()) << d.LastError().toStdString();
    EXPECT_EQ(d.Added(), 4);
  }
  {
    const auto a = Ask(*Core, "XmlGetRules");
    // Each entry holds name, address type, address text and protocol. The stored text differs from
    // the typed one: a range is joined with a comma, and a hardware address loses its colons.
    const std::vector<std::tuple<std::string, int, std::string, int>> expected = {
        {"Host 10.9.0.1", int(TRuleAddrType::atSingleIPv4), "10.9.0.1", int(TRuleProtocol::rpIPv4Based)},
        {"Host 10.9.0.2-10.9.0.4", int(TRuleAddrType::atRangeIPv4), "10.9.0.2,10.9.0.4", int(TRuleProtocol::rpIPv4Based)},
        {"Host fe80::5", int(TRuleAddrType::atSingleIPv6), "fe80::5", int(TRuleProtocol::rpIPv6Based)},
        {"Host 00:1A:2B:3C:4D:5E", int(TRuleAddrType::atSingleHW), "001A2B3C4D5E", int(TRuleProtocol::rpIPv4Based)}};
    std::vector<std::tuple<std::string, int, std::string, int>> stored;
    for (pugi::xml_node r : a->Items()) {
      stored.emplace_back(r.child_value("name"), r.child("srcaddr").child("addrtype").text().as_int(),
                          r.child("srcaddr").child_value("asstring"), r.child("protocol").text().as_int());
      EXPECT_STREQ(r.child("ratevalue").child_value("asstring"), "2048");
    }
    // The lists must match in length and order. This also shows that the refused attempt above had
    // not added its three good lines, which would otherwise stand here twice.
    EXPECT_EQ(stored, expected);
  }
  // A range across an octet, as destinations.
  {
    TfmAddBatch d(*Ctrl, nullptr);
    d.rbRange->setChecked(true);
    d.edTemplate->setText("Guest %s");
    d.edFrom->setText("10.9.1.254");
    d.edTo->setText("10.9.2.1");
    d.cbSide->setCurrentIndex(1);
    ASSERT_TRUE(d.TryAccept()) << d.LastError().toStdString();
  }
  {
    const auto a = Ask(*Core, "XmlGetRules");
    std::vector<std::string> guests;
    for (pugi::xml_node r : a->Items())
      if (std::string(r.child_value("name")).starts_with("Guest ")) {
        guests.push_back(r.child("dstaddr").child_value("asstring"));
        // The chosen side gets the address and the other side stays open, so these rules match on
        // the destination only.
        EXPECT_EQ(r.child("srcaddr").child("addrtype").text().as_int(), int(TRuleAddrType::atAny));
      }
    EXPECT_EQ(guests, (std::vector<std::string>{"10.9.1.254", "10.9.1.255", "10.9.2.0", "10.9.2.1"}));
  }
  // Refused: a limited session may not add rules; the rule is named.
  ASSERT_NO_FATAL_FAILURE(MakeSessionLimited());
  TfmAddBatch d(*Ctrl, nullptr);
  d.edLines->setPlainText("10.9.3.1\n");
  EXPECT_FALSE(d.TryAccept());
  EXPECT_EQ(d.LastError(), "Rule 'Host 10.9.3.1': Forbidden command in limited session.");
  // The four rules of the list and the four of the range are still all there are: the refused one
  // left nothing behind.
  EXPECT_EQ(Ask(*Core, "XmlGetRules")->Items().size(), 8u);
}

// ---- help -------------------------------------------------------------------------------------

TEST_F(Windows, HelpPageDescribesEveryWindowAndIsTheInstalledFile) {
  TfmHelp help(nullptr);
  help.show();
  const QString text = help.tbHelp->toPlainText();
  for (const char* title : {"Connect", "Main window", "Rule Editor", "Add Batch", "Find", "Import Ruleset", "Export Ruleset",
                            "Usage Report", "Rule Usage", "Live Usage Monitor", "View Event Log", "Settings", "Groups",
                            "Quotas", "Quota Boosts", "Schedules", "Bridging", "Mappings", "Notifications", "Web Files",
                            "Keyboard"})
    EXPECT_TRUE(text.contains(title)) << title;
  // QFile opens embedded files by a path that starts with a colon, not by a qrc URL, so the three
  // letters of the scheme are skipped.
  QFile embedded(TfmHelp::PageURL() + 3);  // ":/help/..."
  ASSERT_TRUE(embedded.open(QIODevice::ReadOnly));
  // Compares the embedded page with the file in the source tree byte for byte, so a build with an
  // outdated resource fails here.
  EXPECT_EQ(embedded.readAll().toStdString(), e2e::ReadFile(std::string(QS_SOURCE_DIR) + "/console/help/qsgui-help.html"));
  help.ShowTopic("groups");
  ASSERT_TRUE(Shot(help, "qsgui-help.png"));
}

// ---- the main window --------------------------------------------------------------------------

TfmGUIMain::TOptions Options() { return {.UseKeyring = false, .AutoStart = false, .Confirm = true}; }

// Sends the rule straight through the controller, without the rule editor. Adapter 0 stands for
// all interfaces; the bridge test below relies on that for its warning.
void AddRule(TCtrl& C, const std::string& Name, uint32_t Adapter = 0) {
  TGUIRuleItem r;
  r.Name = Name;
  r.Enabled = true;
  r.AdapterID = Adapter;
  C.Execute(TXMLCommand::XmlAddRule, {"item"}, {Item(r)});
}

TEST_F(Windows, EveryMenuActionOpensItsWindow) {
  AddRule(*Ctrl, "first");
  TfmGUIMain form(Options());
  form.show();
  ASSERT_TRUE(form.ConnectTo(QString::fromStdString(Host()), ""));
  // Modal windows: each opens, and Escape closes it.
  const auto modal = [&]<class T>(const char* Action, T*) {
    bool opened = false;
    WhenModal<T>([&](T& w) {
      opened = true;
      QTest::keyClick(&w, Qt::Key_Escape);
    });
    form.Action(Action)->trigger();
    EXPECT_TRUE(opened) << Action;
  };
  modal("acGroups", static_cast<TfmGroups*>(nullptr));
  modal("acQuotas", static_cast<TfmQuotas*>(nullptr));
  modal("acSchedules", static_cast<TfmSchedules*>(nullptr));
  modal("acBridging", static_cast<TfmBridges*>(nullptr));
  modal("acMappings", static_cast<TfmMappings*>(nullptr));
  modal("acNotifications", static_cast<TfmNotifications*>(nullptr));
  modal("acWebFiles", static_cast<TfmWebFiles*>(nullptr));
  modal("acSettings", static_cast<TfmSettings*>(nullptr));
  modal("acAddBatch", static_cast<TfmAddBatch*>(nullptr));
  // Windows of their own: one of each, raised again by a second trigger.
  const auto windows = [](const char* Name) {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == Name && w->isVisible()) ++n;
    return n;
  };
  for (auto [action, name] : {std::pair{"acLogView", "fmLogView"}, {"acLiveUsageMonitor", "fmLiveUsage"},
                              {"acHelpTopics", "fmHelp"}, {"acUsageReport", "fmUsageReport"}}) {
    form.Action(action)->trigger();
    form.Action(action)->trigger();
    // The usage report is the exception: each trigger opens another report, so two triggers leave
    // two windows. The other three reuse the window they have.
    EXPECT_EQ(windows(name), std::string(action) == "acUsageReport" ? 2 : 1) << action;
  }
  EXPECT_EQ(form.Action("acHelpTopics")->shortcut(), QKeySequence(Qt::Key_F1));
  EXPECT_EQ(windows("fmPlaceholder"), 0);
  // Windows opened by the actions are closed here so that none stays on screen for the tests that
  // follow. The main window goes with its own scope.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w != &form && w->isVisible()) w->close();
}

TEST_F(Windows, LimitedSessionsGetOnlyTheirWindows) {
  AddRule(*Ctrl, "first");
  // The request carries a complete settings record. It starts as a copy of the current one so that
  // only the passwords and the limited rights change and everything else is sent back as it was.
  TGUISettings s;
  s.Assign(Ctrl->Settings);
  CopyRecord(Ctrl->Settings, s);
  s.UserPassword = "full-pw";
  s.LimitedPassword = "lim-pw";
  s.LimitedEnabledSet = TLimitedEnabledSet{TLimitedEnabled::leRuleAdd, TLimitedEnabled::leViewEventLog};
  Ctrl->Execute(TXMLCommand::XmlSetSettings, {"item"}, {Item(s)});
  Core->AdminPassword = "full-pw";
  TfmGUIMain form(Options());
  ASSERT_TRUE(form.ConnectTo(QString::fromStdString(Host()), "lim-pw"));
  // Groups and schedules are not among the rights granted above, yet their actions stay enabled,
  // because looking is allowed. The managers opened below then have their changing buttons
  // disabled.
  for (const char* n : {"acAddBatch", "acLogView", "acGroups", "acSchedules", "acHelpTopics"})
    EXPECT_TRUE(form.Action(n)->isEnabled()) << n;
  for (const char* n : {"acSettings", "acImportRules", "acQuotas", "acLiveUsageMonitor", "acUsageReport"})
    EXPECT_FALSE(form.Action(n)->isEnabled()) << n;
  // The managers open to look, not to change.
  TfmGroups groups(form.Ctrl(), nullptr);
  EXPECT_FALSE(groups.btAdd->isEnabled());
  TGUIPreferences prefs;
  TfmLogView log(form.Ctrl(), prefs, nullptr);
  EXPECT_FALSE(log.btErase->isEnabled());
  // Waits for the first background read to end before the window and its controller go out of
  // scope.
  ASSERT_TRUE(WaitFor([&] { return log.Reads() >= 1 && !log.Busy(); }));
}

TEST_F(Windows, FindAndFindNextWrapAroundAndSayWhenNothingMatches) {
  for (const char* n : {"alpha web", "beta", "gamma web"}) AddRule(*Ctrl, n);
  TfmGUIMain form(Options());
  ASSERT_TRUE(form.ConnectTo(QString::fromStdString(Host()), ""));
  // Returns an empty text when no row is selected, so a failed search shows up as a failed
  // comparison and not as a crash.
  const auto current = [&] { return form.Tree()->currentItem() ? form.Tree()->currentItem()->text(0) : QString(); };
  WhenModal<QInputDialog>([](QInputDialog& d) {
    d.setTextValue("WEB");
    d.accept();
  });
  form.Action("acFind")->trigger();
  // The search ignores case and starts with the first match. The next one passes over "beta" to
  // "gamma web", and the one after that finds nothing further down and starts again at the top.
  EXPECT_EQ(current(), "alpha web");
  form.Action("acFindNext")->trigger();
  EXPECT_EQ(current(), "gamma web");
  form.Action("acFindNext")->trigger();
  EXPECT_EQ(current(), "alpha web");
  Boxes.Texts.clear();
  WhenModal<QInputDialog>([](QInputDialog& d) {
    d.setTextValue("zzz");
    d.accept();
  });
  form.Action("acFind")->trigger();
  EXPECT_EQ(Boxes.Texts, QStringList{"Text 'zzz' is not found."});
}

TEST_F(Windows, BridgeChangesWarnOfTheLANFilterAndRulesOnAllInterfaces) {
  TfmGUIMain form(Options());
  ASSERT_TRUE(form.ConnectTo(QString::fromStdString(Host()), ""));
  // Two rules that differ only in their interface. Both are present when the bridge is made, so
  // the check on the warnings also shows that a rule bound to one adapter causes none.
  AddRule(form.Ctrl(), "everywhere");
  AddRule(form.Ctrl(), "one port", form.Ctrl().Adapters[0].ID);
  {
    TfmSettings d(form.Ctrl(), nullptr);
    d.cbFilterUsed->setChecked(true);
    ASSERT_TRUE(d.TryAccept()) << d.LastError().toStdString();
  }
  Boxes.Texts.clear();
  // The handlers are nested because the windows are: the one for the edit dialog must be waiting
  // before Add opens it, and Add returns only after that dialog has closed. Rejecting the manager
  // then lets the main window go on to its warnings.
  WhenModal<TfmBridges>([&](TfmBridges& m) {
    WhenModal<TfmBridgeEdit>([&](TfmBridgeEdit& d) {
      d.edName->setText("lan");
      d.cbSource->setCurrentIndex(0);
      d.cbDestination->setCurrentIndex(1);
      d.accept();
    });
    m.Add();
    m.reject();
  });
  form.Action("acBridging")->trigger();
  // Exactly two boxes, the LAN filter first and then the rule on all interfaces. The size is
  // asserted because the next lines index into the list.
  ASSERT_EQ(Boxes.Texts.size(), 2) << Boxes.Texts.join("\n").toStdString();
  EXPECT_TRUE(Boxes.Texts[0].startsWith("You have both the LAN traffic filter turned on and one or more bridges"));
  EXPECT_TRUE(Boxes.Texts[1].startsWith("You are using bridging and the rule 'everywhere' is configured to apply on all"));
  // Closing a manager without a change reads and warns nothing.
  Boxes.Texts.clear();
  WhenModal<TfmBridges>([](TfmBridges& m) { m.reject(); });
  form.Action("acBridging")->trigger();
  EXPECT_TRUE(Boxes.Texts.isEmpty());
}

// ---- export and import ------------------------------------------------------------------------

// An answer's payload without the live samples of the streams.
std::string WithoutSamples(const std::string& Xml) {
  // The back reference pairs each opening element with its own closing one, so a receive block
  // cannot end at a send block. The match is the shortest possible and runs across line breaks, so
  // text between two sample blocks is kept.
  return std::regex_replace(Xml, std::regex("<(recv|send)samples>[\\s\\S]*?</\\1samples>"), "");
}

TEST_F(Windows, RuleSetExportedFromAFullSessionImportsIntoAFreshCoreUnchanged) {
  // A full session's lists: groups with entries, quotas, schedules, mappings, notifications,
  // rules that use them, and an administrator password of its own.
  TCtrl& c = *Ctrl;
  consoletest::AddOneOfEveryList(c);
  c.RefreshAll();
  TGUIGroupItem group;
  group.Name = "Lab";
  for (const char* a : {"10.5.0.1", "10.5.0.2"}) {
    auto e = std::make_unique<TGroupAddrItem>();
    e->AddrType = TRuleAddrType::atSingleIPv4;
    e->SetAsString(a);
    e->Comment = std::string("host ") + a;
    group.Items.Add(std::move(e));
  }
  c.Execute(TXMLCommand::XmlAddGroup, {"item"}, {Item(group)});
  TCommonScheduleItem nights;
  nights.Name = "Always";
  nights.Active = true;
  for (int day = 1; day <= 7; ++day) nights.SetDayText(day, std::string(24, '1'));
  c.Execute(TXMLCommand::XmlAddSchedule, {"item"}, {Item(nights)});
  // The core assigns the IDs, so the lists must be read again before the rule can refer to the new
  // entries. Index 1 is then the group and the schedule added here, after the ones the test kit
  // had added.
  c.RefreshAll();
  TGUIRuleItem rule;
  rule.Name = "lab quota";
  rule.Enabled = true;
  rule.RateType = TRuleRateType::rtQuota;
  // Quota, group and schedule are referred to by ID. The import has to bring these IDs over
  // unchanged, or the rule would point at the wrong entry or at none.
  rule.QuotaID = c.Quotas[0].ID;
  rule.RateValue.SetAsString("2048");
  rule.SrcAddr.AddrType = TRuleAddrType::atGroup;
  rule.SrcAddr.SetGroupID(c.Groups[1].ID);
  rule.Scheduled = true;
  rule.ScheduleID = c.Schedules[1].ID;
  rule.Tracking = TRuleTracking::rtSrcIPAddr;
  rule.Protocol = TRuleProtocol::rpIPv4TCP;
  rule.DstPort.SetPortType(TRulePortType::ptSpecific);
  rule.DstPort.SetAsString("80,443");
  c.Execute(TXMLCommand::XmlAddRule, {"item"}, {Item(rule)});
  AddRule(c, "plain");
  {
    TfmSettings d(c, nullptr);
    d.edUserPassword->setText("exp0rt");
    d.edUserPassword2->setText("exp0rt");
    ASSERT_TRUE(d.TryAccept()) << d.LastError().toStdString();
  }
  Core->AdminPassword = "exp0rt";

  e2e::TTempDir dir;
  const QString file = QString::fromStdString(dir.File("ruleset.db"));
  {
    TfmGUIMain form(Options());
    ASSERT_TRUE(form.ConnectTo(QString::fromStdString(Host()), "exp0rt"));
    form.ExportRules(file);
  }
  ASSERT_GT(std::filesystem::file_size(file.toStdString()), 0u);

  // A second core process with a configuration of its own. The check that it has no rules makes
  // sure that what is found later came from the file.
  e2e::TCore fresh("[Driver]\nBackend=sim\nBind=sim0,sim1\n");
  ASSERT_TRUE(fresh.Start()) << fresh.Log();
  ASSERT_TRUE(NamesOf(fresh, "XmlGetRules").empty());
  {
    TfmGUIMain form(Options());
    ASSERT_TRUE(form.ConnectTo(QString("127.0.0.1:%1").arg(fresh.Port), ""));
    Boxes.Texts.clear();
    form.ImportRules(file);
    EXPECT_TRUE(Boxes.Texts.isEmpty()) << "an idle core asks no question: " << Boxes.Texts.join("; ").toStdString();
    // The restored database's password is the console's from now on.
    EXPECT_EQ(form.Ctrl().Client.Password, "exp0rt");
    // The two rows are "lab quota" and "plain", so the window already shows the imported rules
    // without a new connection.
    EXPECT_EQ(form.Tree()->topLevelItemCount(), 2);
  }
  fresh.AdminPassword = "exp0rt";
  for (const char* command : {"XmlGetRules", "XmlGetGroups", "XmlGetQuotas", "XmlGetSchedules", "XmlGetMappings",
                              "XmlGetNotifications", "XmlGetWebFiles"}) {
    const auto a = Ask(*Core, command), b = Ask(fresh, command);
    ASSERT_TRUE(a->Ok && b->Ok) << command << ": " << a->Output << b->Output;
    // Two empty lists would also compare equal, so each list must have entries for the comparison
    // to mean something.
    EXPECT_FALSE(a->Items().empty()) << command;
    // The raw answers are compared, IDs and order included. Only the stream samples are left out,
    // because they change with time in each core.
    EXPECT_EQ(WithoutSamples(a->Output), WithoutSamples(b->Output)) << command;
  }
  EXPECT_EQ(fresh.Stop(), 0) << fresh.Log();
}

}  // namespace
}  // namespace qs

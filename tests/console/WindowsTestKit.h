#pragma once
// The console's windows against the real qscore process: one core per test (the sim driver
// with two adapters), a TCtrl logged in to it, and the core's own view of its lists as qsctl
// reads them.

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>
#include <pugixml.hpp>

#include <memory>
#include <string>
#include <vector>

#include "console/GUI.Ctrl.h"
#include "tests/console/ConsoleUITestKit.h"
#include "tests/console/CtrlTestRecords.h"
#include "tests/e2e/E2E.Core.h"

namespace qs::consoletest {

// The payload of a qsctl answer, parsed; Ok false when qsctl failed.
struct TQsctlAnswer {
  bool Ok = false;
  std::string Output;
  pugi::xml_document Xml;
  pugi::xml_node Root() const { return Xml.child("root"); }
  std::vector<pugi::xml_node> Items() const {
    std::vector<pugi::xml_node> out;
    for (pugi::xml_node i : Root().child("items").children("item")) out.push_back(i);
    return out;
  }
  // The item whose "name" is Name (an empty node when none).
  pugi::xml_node Named(const std::string& Name) const {
    for (pugi::xml_node i : Items())
      if (Name == i.child_value("name")) return i;
    return {};
  }
};

inline std::unique_ptr<TQsctlAnswer> Ask(const e2e::TCore& Core, const std::string& Arguments) {
  auto a = std::make_unique<TQsctlAnswer>();
  const test::TCommandResult r = Core.Qsctl(Arguments);
  a->Ok = r.ExitCode == 0;
  a->Output = r.Output;
  const std::string xml = "<root>" + r.Output + "</root>";
  if (a->Ok) a->Ok = static_cast<bool>(a->Xml.load_string(xml.c_str()));
  return a;
}

inline std::vector<std::string> NamesOf(const e2e::TCore& Core, const std::string& Command) {
  std::vector<std::string> out;
  const auto a = Ask(Core, Command);
  EXPECT_TRUE(a->Ok) << Command << ": " << a->Output;
  for (pugi::xml_node i : a->Items()) out.push_back(i.child_value("name"));
  return out;
}

// A core of its own for every test, so that what one test leaves (a password, records) never
// meets another.
class WindowsOverQscore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Application("console_windows_test"); }
  static void TearDownTestSuite() { EndApplication(); }
  void SetUp() override {
    // An unknown key gives the event log a warning to show.
    Core = std::make_unique<e2e::TCore>("[Driver]\nBackend=sim\nBind=sim0,sim1\nNoSuchKey=1\n");
    ASSERT_TRUE(Core->Start()) << Core->Log();
    Ctrl = std::make_unique<TCtrl>();
    Ctrl->Connect(Host(), "");
  }
  void TearDown() override {
    Ctrl.reset();
    if (Core) {
      EXPECT_EQ(Core->Stop(), 0) << Core->Log();
    }
    Core.reset();
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(Core->Port); }
  uint32_t IDOf(const std::string& Command, const std::string& Name) {
    const auto a = Ask(*Core, Command);
    return a->Named(Name).child("id").text().as_uint();
  }
  // Makes the console's session a limited one behind its back: the administrator password
  // moves elsewhere and the console's becomes the limited one.
  void MakeSessionLimited() {
    const auto r = Core->Qsctl("settings set userpassword=elsewhere-9 limitedpassword=" + Ctrl->Client.Password +
                               "limited limitedenabledset=0");
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    Core->AdminPassword = "elsewhere-9";
    Ctrl->Client.Password += "limited";
  }

  TBoxAnswerer Boxes;
  std::unique_ptr<e2e::TCore> Core;
  std::unique_ptr<TCtrl> Ctrl;
};

}  // namespace qs::consoletest

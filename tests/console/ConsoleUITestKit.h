#pragma once
// Helpers for the console's window tests (offscreen): one QApplication per test program, a
// watcher that answers every message box and keeps its text, and a way to act on a modal
// dialog once it runs its own event loop.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <stdlib.h>
#include <filesystem>
#include <functional>
#include <memory>

#include "tests/support/Support.Files.h"

namespace qs::consoletest {

// The program's QApplication (offscreen); a suite creates it in SetUpTestSuite and ends it
// with EndApplication in TearDownTestSuite, before the program's statics go.
inline std::unique_ptr<QApplication>& ApplicationSlot() {
  static std::unique_ptr<QApplication> app;
  return app;
}
// The program's own folder for the console's preferences, so that test programs running side
// by side never see each other's choices.
inline std::unique_ptr<test::TTempDir>& SettingsFolder() {
  static std::unique_ptr<test::TTempDir> folder;
  return folder;
}
inline QApplication& Application(const char* Name) {
  std::unique_ptr<QApplication>& app = ApplicationSlot();
  if (!app) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QStandardPaths::setTestModeEnabled(true);
    SettingsFolder() = std::make_unique<test::TTempDir>("qs-console-settings");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString(SettingsFolder()->Path().string()));
    static int argc = 1;
    static std::string name = Name;
    static char* argv[] = {name.data(), nullptr};
    app = std::make_unique<QApplication>(argc, argv);
  }
  return *app;
}
inline void EndApplication() {
  ApplicationSlot().reset();
  SettingsFolder().reset();
}

// Clicks OK (or the chosen answer of a question) on every message box that opens and keeps
// the texts in order.
class TBoxAnswerer {
 public:
  TBoxAnswerer() {
    FTimer.setInterval(20);
    QObject::connect(&FTimer, &QTimer::timeout, [this] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || !box->isVisible() || box->property("answered").toBool()) continue;
        box->setProperty("answered", true);
        Texts << box->text();
        QAbstractButton* b = box->button(box->icon() == QMessageBox::Question ? Answer : QMessageBox::Ok);
        if (b) b->click();
        else box->reject();
      }
    });
    FTimer.start();
  }
  QStringList Texts;
  QMessageBox::StandardButton Answer = QMessageBox::Ok;

 private:
  QTimer FTimer;
};

// Runs Action on the next modal dialog of type T once its event loop runs (from a timer, so
// Action may itself open further dialogs). Fails the test when none appears within Seconds.
template <class T>
void WhenModal(std::function<void(T&)> Action, int Seconds = 20) {
  auto* timer = new QTimer;
  auto left = std::make_shared<int>(Seconds * 100);
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, left, Action] {
    if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
      timer->stop();
      timer->deleteLater();
      Action(*dialog);
      return;
    }
    if (--*left <= 0) {
      timer->stop();
      timer->deleteLater();
      ADD_FAILURE() << "no " << T::staticMetaObject.className() << " opened";
    }
  });
  timer->start();
}

// Where the screenshots go: QS_SCREENSHOT_DIR, else the temporary folder.
inline std::filesystem::path ShotPath(const std::string& Name) {
  const char* dir = std::getenv("QS_SCREENSHOT_DIR");
  const std::filesystem::path base = dir ? dir : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(base);
  return base / Name;
}

// Saves a picture of the widget under ShotPath and says where.
inline bool Shot(QWidget& Widget, const std::string& Name) {
  QApplication::processEvents();
  const std::filesystem::path path = ShotPath(Name);
  const bool ok = Widget.grab().save(QString::fromStdString(path.string()));
  std::printf("[console] screenshot: %s\n", path.string().c_str());
  return ok;
}

}  // namespace qs::consoletest

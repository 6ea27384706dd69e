#include "console/ui/GUI.Preferences.h"

#include <QEventLoop>
#include <QSettings>
#include <qt6keychain/keychain.h>

namespace qs {

namespace {

constexpr const char* kKeyringService = "Quelstream";

QSettings Store() { return QSettings("Ostravel", "Quelstream"); }

// QtKeychain works asynchronously; the console waits for the job (it always finishes, with an
// error when there is no keyring), so the job never outlives this frame.
template <typename Job>
bool RunJob(Job& job) {
  QEventLoop loop;
  bool done = false;
  QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
    done = true;
    loop.quit();
  });
  job.setAutoDelete(false);
  job.start();
  if (!done) loop.exec();
  return job.error() == QKeychain::NoError;
}

QString ReadPassword(const QString& Host) {
  QKeychain::ReadPasswordJob job(kKeyringService);
  job.setInsecureFallback(false);  // never a file in clear
  job.setKey(Host);
  return RunJob(job) ? job.textData() : QString();
}

void WritePassword(const QString& Host, const QString& Password) {
  if (Password.isEmpty()) {
    QKeychain::DeletePasswordJob job(kKeyringService);
    job.setInsecureFallback(false);
    job.setKey(Host);
    RunJob(job);
    return;
  }
  QKeychain::WritePasswordJob job(kKeyringService);
  job.setInsecureFallback(false);
  job.setKey(Host);
  job.setTextData(Password);
  RunJob(job);
}

}  // namespace

void TGUIPreferences::Load(bool UseKeyring) {
  QSettings s = Store();
  s.beginGroup("Main");
  RecentHosts = s.value("RecentHosts", RecentHosts).toStringList();
  LastUsedHost = s.value("LastUsedHost", LastUsedHost).toString();
  AutoConnect = s.value("AutoConnect", AutoConnect).toBool();
  Left = s.value("Left", Left).toInt();
  Top = s.value("Top", Top).toInt();
  Width = s.value("Width", Width).toInt();
  Height = s.value("Height", Height).toInt();
  State = s.value("State", State).toInt();
  const int columns = s.beginReadArray("Columns");
  Columns.clear();
  for (int i = 0; i < columns; ++i) {
    s.setArrayIndex(i);
    Columns.push_back({s.value("Pos", -1).toInt(), s.value("Width", -1).toInt()});
  }
  s.endArray();
  RecvColor = s.value("RecvColor", RecvColor).value<QColor>();
  SendColor = s.value("SendColor", SendColor).value<QColor>();
  OneWayColor = s.value("OneWayColor", OneWayColor).value<QColor>();
  InactiveColor = s.value("InactiveColor", InactiveColor).value<QColor>();
  RuleDoubleClickAction = s.value("RuleDoubleClickAction", RuleDoubleClickAction).toInt();
  AutoRefreshInterval = s.value("AutoRefreshInterval", AutoRefreshInterval).toInt();
  LogShowOldestFirst = s.value("LogShowOldestFirst", LogShowOldestFirst).toBool();
  LogShowErrorsOnly = s.value("LogShowErrorsOnly", LogShowErrorsOnly).toBool();
  s.endGroup();
  LastUsedPass = UseKeyring && AutoConnect ? ReadPassword(LastUsedHost) : QString();
}

void TGUIPreferences::Save(bool UseKeyring) const {
  QSettings s = Store();
  s.beginGroup("Main");
  s.setValue("RecentHosts", RecentHosts);
  s.setValue("LastUsedHost", LastUsedHost);
  s.setValue("AutoConnect", AutoConnect);
  s.setValue("Left", Left);
  s.setValue("Top", Top);
  s.setValue("Width", Width);
  s.setValue("Height", Height);
  s.setValue("State", State);
  s.beginWriteArray("Columns", static_cast<int>(Columns.size()));
  for (int i = 0; i < Columns.size(); ++i) {
    s.setArrayIndex(i);
    s.setValue("Pos", Columns[i].Pos);
    s.setValue("Width", Columns[i].Width);
  }
  s.endArray();
  s.setValue("RecvColor", RecvColor);
  s.setValue("SendColor", SendColor);
  s.setValue("OneWayColor", OneWayColor);
  s.setValue("InactiveColor", InactiveColor);
  s.setValue("RuleDoubleClickAction", RuleDoubleClickAction);
  s.setValue("AutoRefreshInterval", AutoRefreshInterval);
  s.setValue("LogShowOldestFirst", LogShowOldestFirst);
  s.setValue("LogShowErrorsOnly", LogShowErrorsOnly);
  // Never in clear: a password once written there by anything else goes.
  s.remove("LastUsedPass");
  s.endGroup();
  if (UseKeyring) WritePassword(LastUsedHost, AutoConnect ? LastUsedPass : QString());
}

}  // namespace qs

#pragma once
// The console's preferences: QSettings (organisation "Ostravel", application "Quelstream",
// group "Main"); the saved password lives in the desktop keyring only. Without a keyring the
// password is not saved.

#include <QByteArray>
#include <QColor>
#include <QString>
#include <QStringList>
#include <QVector>

namespace qs {

struct TGUIColumnPref {
  int Pos = -1;
  int Width = -1;
};

struct TGUIPreferences {
  QStringList RecentHosts;
  QString LastUsedHost = "localhost";
  QString LastUsedPass;  // from and to the keyring, never to QSettings
  bool AutoConnect = false;
  int Left = -1, Top = -1, Width = 889, Height = 582;
  int State = 0;  // 0 normal, 1 maximised
  QVector<TGUIColumnPref> Columns;
  QColor RecvColor{0x2e, 0x8b, 0x57};
  QColor SendColor{0x1e, 0x5a, 0xc8};
  QColor OneWayColor{0x8b, 0x5a, 0x2b};
  QColor InactiveColor{0x80, 0x80, 0x80};
  int RuleDoubleClickAction = 0;  // 0 edit, 1 rule usage
  int AutoRefreshInterval = 0;    // 0, 10, 30 or 60 seconds
  bool LogShowOldestFirst = false;
  bool LogShowErrorsOnly = false;

  // UseKeyring false: the password is neither read nor written (tests, no desktop session).
  void Load(bool UseKeyring);
  void Save(bool UseKeyring) const;
};

}  // namespace qs

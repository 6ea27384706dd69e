#pragma once
// "Help Topics": the console's help page (shipped with the console and installed beside it),
// which describes every window, in a browser window of its own.

#include <QWidget>

class QTextBrowser;

namespace qs {

class TfmHelp : public QWidget {
  Q_OBJECT
 public:
  explicit TfmHelp(QWidget* Parent);
  // Scrolls to the section of that anchor ("groups", "settings", ...).
  void ShowTopic(const QString& Anchor);

  // The page's address inside the console.
  static const char* PageURL();

  QTextBrowser* tbHelp;
};

}  // namespace qs

#pragma once
// The console's message boxes: the product name as title, a final "." for statements, and a
// count of open boxes so that automatic refresh waits while one is shown.

#include <QString>

class QWidget;

namespace qs {

class TGUIMessages {
 public:
  // True for OK.
  static bool Question(QWidget* Parent, const QString& Text);
  static void Error(QWidget* Parent, const QString& Text);
  static void Warning(QWidget* Parent, const QString& Text);
  static void Information(QWidget* Parent, const QString& Text);

  // Boxes of the console open right now.
  static int OpenCount();
  // The text as shown: a "." is added unless it ends in ".", "?" or "!".
  static QString Punctuated(const QString& Text);
};

}  // namespace qs

// qsgui: the management console.
#include <QApplication>

#include "console/ui/GUI.Main.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setOrganizationName("Ostravel");
  QApplication::setApplicationName("Quelstream");
  qs::TfmGUIMain main;
  main.show();
  return QApplication::exec();
}

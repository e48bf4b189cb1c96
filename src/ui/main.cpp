#include <QApplication>

#include "ui/AppIcon.h"
#include "ui/ConverterDlg.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setOrganizationName("Norvane");
  QApplication::setApplicationName("zelkconv");
  QApplication::setWindowIcon(AppIcon());
  CConverterDlg window;
  window.show();
  return app.exec();
}

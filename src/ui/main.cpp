#include <QApplication>
#include <cstdlib>
#include <memory>

#include "settings/ConversionSettings.h"
#include "ui/AppIcon.h"
#include "ui/ConverterDlg.h"
#include "ui/ScreenshotTour.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setOrganizationName("Norvane");
  QApplication::setApplicationName("zelkconv");
  QApplication::setWindowIcon(AppIcon());

  // An INI file in place of the user's settings store (as for zelk).
  if (const char* store = std::getenv("ZELK_SETTINGS_FILE"); store != nullptr && *store != '\0')
    ConversionSettings::SetStoreFileForTesting(store);

  // The documentation's pictures (scripts/screenshots).
  const QString screenshotFolder = qEnvironmentVariable("ZELK_SCREENSHOT_DIR");
  std::unique_ptr<CTourPrompts> tourPrompts;
  if (!screenshotFolder.isEmpty()) tourPrompts = std::make_unique<CTourPrompts>();

  CConverterDlg window(nullptr, tourPrompts.get());
  window.show();
  if (tourPrompts) StartScreenshotTour(window, screenshotFolder);
  return app.exec();
}

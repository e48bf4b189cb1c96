/*
 * Starts the desktop program: answers help and version requests, sorts the command line into
 * options and paths, and opens the main window on those paths. The arguments are read twice, first
 * raw and then as QApplication leaves them. Application names and the settings source are set
 * before the window is built. Control then stays in the event loop until the program ends.
 */
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "settings/SettingsStore.h"
#include "ui/AppIcon.h"
#include "ui/ConverterDlg.h"
#ifdef ZELK_WITH_SCREENSHOT_TOUR
#include "ui/tooling/ScreenshotTour.h"
#endif

namespace {

const char* const kHelp =
    "Usage: zelkconv [FOLDER | FILE...]\n"
    "The Veltrano ZELK Converter Tool: converts raster maps (BSB/KAP charts,\n"
    ".mjp tiled images, BMP, GIF, JPEG, PNG, ICO and TIFF pictures) into ZELK\n"
    "map containers, and exports ZELK files back into ordinary images.\n"
    "\n"
    "With a FOLDER, the window opens in that folder. With FILEs, it opens in\n"
    "the folder of the first one with those files selected, ready for\n"
    "\"Create ZELK files\" or \"Export images\". Without arguments it opens in\n"
    "the folder used last.\n"
    "\n"
    "In the window: F5 reads the folder again, Backspace in the list goes up\n"
    "a folder, F1 shows the About box. A folder or files dragged onto the\n"
    "window are opened as they are from the command line.\n"
    "\n"
    "Options:\n"
    "  -h, --help       show this help and exit\n"
    "  -V, --version    show the version and exit\n"
    "\n"
    "Environment:\n"
    "  ZELK_SETTINGS_FILE  an INI file used in place of the saved settings\n"
    "                      (~/.config/Norvane/zelkconv.conf), which the\n"
    "                      command-line tool zelk(1) shares\n"
    "\n"
    "Exit status: 0 when the window was closed, 2 for a bad command line.\n";

}  // namespace

// Help and version win over errors elsewhere on the line: "zelkconv --bad --help" prints the help
// and returns 0.
int main(int argc, char** argv) {
  // Answered before any display is needed.
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
      std::printf("zelkconv %s\n", ZELK_VERSION);
      return 0;
    }
  }

  KeepFreedMemoryForReuse();
  QApplication app(argc, argv);
  // QSettings objects made without names of their own use these to find their store, so they are
  // set early.
  QApplication::setOrganizationName("Norvane");
  QApplication::setApplicationName("zelkconv");
  QApplication::setApplicationVersion(ZELK_VERSION);
  QApplication::setWindowIcon(AppIcon());

  // What Qt's own options (-platform, -style, ...) leave over.
  std::vector<std::string> paths;
  const QStringList arguments = QApplication::arguments();
  bool optionsEnded = false;
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const std::string arg = arguments[i].toStdString();
    // Only the first "--" is dropped; what follows is a path even with a leading dash, as in
    // "zelkconv -- -map.bmp". A lone "-" also counts as a path.
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "zelkconv: unknown option '%s' (see zelkconv --help)\n", arg.c_str());
      return 2;
    } else {
      paths.push_back(arg);
    }
  }

  // An INI file in place of the user's settings store (as for zelk).
  UseSettingsFileFromEnvironment();

#ifdef ZELK_WITH_SCREENSHOT_TOUR
  // The documentation's pictures (scripts/screenshots).
  const QString screenshotFolder = qEnvironmentVariable("ZELK_SCREENSHOT_DIR");
  // Declared before the window, which gets a bare pointer to it, so it is destroyed after the
  // window. It stays null when no screenshot folder is set.
  std::unique_ptr<CTourPrompts> tourPrompts;
  if (!screenshotFolder.isEmpty()) tourPrompts = std::make_unique<CTourPrompts>();
  CConverterDlg window(nullptr, tourPrompts.get());
#else
  CConverterDlg window(nullptr, nullptr);
#endif
  // Problems with paths are reported on stderr but do not stop the window from opening.
  for (const std::string& problem : window.OpenPaths(paths))
    std::fprintf(stderr, "zelkconv: %s\n", problem.c_str());
  window.show();
#ifdef ZELK_WITH_SCREENSHOT_TOUR
  // This only sets timers; the tour itself runs inside app.exec() below.
  if (tourPrompts) StartScreenshotTour(window, screenshotFolder);
#endif
  // The exit status is the event loop's: 0 after a normal close, or the code given to
  // QApplication::exit(), as the tour does with 1 on failure.
  return app.exec();
}

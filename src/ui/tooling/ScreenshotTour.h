// Pictures of the program for its documentation: walks the shown main window
// through the states a user meets and saves each window as it is on the
// screen.
//
//   main-window.png      the list with a file focused and its preview shown
//   settings-dialog.png  "ZELK encoder settings"
//   progress-window.png  "Converting images" while the selected files of
//                        the current folder are converted
//
// The program runs the tour instead of waiting for the user when the
// environment variable ZELK_SCREENSHOT_DIR names the folder for the pictures
// (scripts/screenshots); ZELK_SCREENSHOT_SUFFIX, when set, goes before the
// ".png" of each name. The window must be made with CTourPrompts, so that
// the conversion question is answered without a message box.
#pragma once

#include <QString>
#include <string>

#include "batch/FrontEnd.h"

class CConverterDlg;

// Answers every question with Yes and every message with OK, writing the
// texts to the standard error stream.
class CTourPrompts : public Prompts {
 public:
  int ShowMessage(const std::string& text, const std::string& caption, MessageButtons buttons,
                  MessageIcon icon) override;
};

// Starts the tour on the event loop; when it ends, the application quits with
// exit code 0, or 1 when a picture could not be taken or saved.
void StartScreenshotTour(CConverterDlg& window, const QString& folder);

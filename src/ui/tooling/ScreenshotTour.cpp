#include "ui/tooling/ScreenshotTour.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <cstdio>

#include "core/ColorIndexer.h"
#include "kit/KitImage.h"
#include "ui/ConverterDlg.h"
#include "ui/EncoderSettingsDlg.h"
#include "ui/ProgressDlg.h"
#include "ui/WindowLayout.h"

namespace {

// Time a newly shown window gets to be painted on the screen.
constexpr int kSettleMs = 400;
// The whole tour gives up after this long.
constexpr int kTourLimitMs = 180000;

template <typename Window>
Window* FindVisible() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* window = qobject_cast<Window*>(widget); window != nullptr && window->isVisible())
      return window;
  return nullptr;
}

class CScreenshotTour : public QObject {
 public:
  CScreenshotTour(CConverterDlg& window, const QString& folder)
      : QObject(&window), m_window(window), m_folder(folder) {}

  void Start() {
    QTimer::singleShot(kTourLimitMs, this, [this]() { Fail("the tour took too long"); });
    QTimer::singleShot(kSettleMs, this, [this]() { ShowMainWindow(); });
  }

 private:
  // A file focused in the list and its preview in the box.
  void ShowMainWindow() {
    if (!m_window.EnablePreviewBox()->isChecked()) m_window.EnablePreviewBox()->click();
    const std::string name = FirstFile();
    if (name.empty()) return Fail("the folder holds no file to preview");
    connect(&m_window, &CConverterDlg::PreviewLoaded, this, [this]() {
      disconnect(&m_window, &CConverterDlg::PreviewLoaded, this, nullptr);
      QTimer::singleShot(kSettleMs, this, [this]() {
        if (!Save(&m_window, "main-window.png")) return;
        ShowSettingsDialog();
      });
    });
    m_window.FileListCtrl()->setFocus(Qt::OtherFocusReason);
    m_window.ReselectFile(name);
  }

  // "ZELK encoder settings" over the main window, closed again with Cancel.
  void ShowSettingsDialog() {
    auto* poll = new QTimer(this);
    poll->setInterval(50);
    connect(poll, &QTimer::timeout, this, [this, poll]() {
      CEncoderSettingsDlg* dialog = FindVisible<CEncoderSettingsDlg>();
      if (dialog == nullptr) return;
      poll->stop();
      poll->deleteLater();
      QTimer::singleShot(kSettleMs, dialog, [this, dialog]() {
        Save(dialog, "settings-dialog.png");
        dialog->reject();
      });
    });
    poll->start();
    m_window.OnEncoderSettings();
    if (m_failed) return;
    QTimer::singleShot(0, this, [this]() { ShowProgressWindow(); });
  }

  // "Converting images" part-way through the first zoom level of a
  // conversion of every file of the folder.
  void ShowProgressWindow() {
    CFileListCtrl* list = m_window.FileListCtrl();
    for (int i = 0; i < list->topLevelItemCount(); ++i)
      if (list->topLevelItem(i)->text(1) != "<DIR>") list->topLevelItem(i)->setSelected(true);
    bool taken = false;
    // Runs at every report of the conversion (their message pumping).
    QTimer watch;
    watch.setInterval(0);
    connect(&watch, &QTimer::timeout, this, [this, &watch, &taken]() {
      CProgressDlg* dialog = FindVisible<CProgressDlg>();
      if (dialog == nullptr || !dialog->FileLabel()->text().contains("Writing frames") ||
          dialog->StageBar()->value() < 40)
        return;
      watch.stop();
      taken = Save(dialog, "progress-window.png");
    });
    watch.start();
    m_window.OnCreateFiles();
    watch.stop();
    if (m_failed) return;
    if (!taken) return Fail("the conversion ended before its progress could be taken");
    std::fprintf(stderr, "screenshots: saved in %s\n", qPrintable(m_folder));
    QApplication::exit(0);
  }

  std::string FirstFile() const {
    const CFileListCtrl* list = m_window.FileListCtrl();
    for (int i = 0; i < list->topLevelItemCount(); ++i)
      if (list->topLevelItem(i)->text(1) != "<DIR>")
        return list->topLevelItem(i)->text(0).toStdString();
    return {};
  }

  // The window as it is on the screen, with the frame the desktop gives it;
  // the window's own rendering where the screen cannot be read.
  static QPixmap Grab(QWidget* window) {
    QPixmap shot;
    if (QScreen* screen = window->screen();
        screen != nullptr && QGuiApplication::platformName() == "xcb") {
      const QRect frame = WindowFrameOnScreen(window);
      shot = screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    }
    if (shot.isNull()) shot = window->grab();
    return shot;
  }

  // Saves the picture with a learned 256-colour palette, which keeps the
  // files small without visible loss on these windows.
  static bool SavePalettePng(const QPixmap& shot, const QString& path) {
    const QImage image = shot.toImage().convertToFormat(QImage::Format_RGB888);
    CKitImage picture;
    if (image.isNull() || !picture.Create(uint32_t(image.width()), uint32_t(image.height()), 24))
      return false;
    for (int y = 0; y < image.height(); ++y) {
      const uchar* in = image.constScanLine(y);
      for (int x = 0; x < image.width(); ++x)
        picture.SetPixelColor(uint32_t(x), uint32_t(image.height() - 1 - y),
                              MakeRgb(in[3 * x], in[3 * x + 1], in[3 * x + 2]));
    }
    try {
      CColorIndexer indexer(256);
      if (!indexer.QuantizeImage(picture, 0, nullptr, 1)) return false;
    } catch (...) {
      return false;
    }
    return picture.Save(path.toStdString(), kKitFormatPng);
  }

  bool Save(QWidget* window, const char* file) {
    QCoreApplication::processEvents();
    // "main-window.png" with the suffix "-144dpi" is "main-window-144dpi.png".
    QString name = file;
    name.insert(name.lastIndexOf('.'), qEnvironmentVariable("ZELK_SCREENSHOT_SUFFIX"));
    const QString path = QDir(m_folder).filePath(name);
    const QPixmap shot = Grab(window);
    if (shot.isNull() || !SavePalettePng(shot, path)) {
      Fail(QString("cannot save %1").arg(path));
      return false;
    }
    std::fprintf(stderr, "screenshots: %s (%dx%d)\n", qPrintable(path), shot.width(),
                 shot.height());
    return true;
  }

  void Fail(const QString& why) {
    if (m_failed) return;
    m_failed = true;
    std::fprintf(stderr, "screenshots: %s\n", qPrintable(why));
    // Close whatever modal window is up, so that the nested loops return.
    if (QWidget* modal = QApplication::activeModalWidget())
      if (auto* dialog = qobject_cast<QDialog*>(modal); dialog && !qobject_cast<CProgressDlg*>(dialog))
        dialog->reject();
    QApplication::exit(1);
  }

  CConverterDlg& m_window;
  QString m_folder;
  bool m_failed = false;
};

}  // namespace

int CTourPrompts::ShowMessage(const std::string& text, const std::string& caption,
                              MessageButtons buttons, MessageIcon) {
  std::fprintf(stderr, "screenshots: message \"%s\": %s\n", caption.c_str(), text.c_str());
  return buttons == MessageButtons::YesNo ? kResultYes : kResultOk;
}

void StartScreenshotTour(CConverterDlg& window, const QString& folder) {
  auto* tour = new CScreenshotTour(window, folder);
  tour->Start();
}

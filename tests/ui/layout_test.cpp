// The windows' sizes and frames: they open at their designed size within
// the screen and grow with their fonts, the main window resizes with the
// list and the preview taking the space, no button cuts its text in any
// style or font size, and the title bars offer only what each window may do.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QGuiApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <memory>

#include "UiTestSupport.h"
#include "ui/AboutDlg.h"
#include "ui/ConverterDlg.h"
#include "ui/DialogUnits.h"
#include "ui/EncoderSettingsDlg.h"
#include "ui/ExportDlg.h"
#include "ui/FolderTreeDlg.h"
#include "ui/ProgressDlg.h"
#include "ui/WindowLayout.h"

namespace {

// True when the style's label area of `button` holds its whole text, and
// the button lies inside its window.
bool ShowsWholeText(const QPushButton* button, std::string* why) {
  QStyleOptionButton option;
  option.initFrom(button);
  option.text = button->text();
  if (button->isDefault()) option.features |= QStyleOptionButton::DefaultButton;
  if (button->autoDefault()) option.features |= QStyleOptionButton::AutoDefaultButton;
  option.rect = button->rect();
  const QRect label = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
  const QSize text = button->fontMetrics().size(Qt::TextShowMnemonic, button->text());
  const QRect inWindow(button->mapTo(button->window(), QPoint(0, 0)), button->size());
  *why = QString("\"%1\": label area %2x%3 for text %4x%5, at %6,%7 %8x%9 in a window of %10x%11")
             .arg(button->text())
             .arg(label.width()).arg(label.height()).arg(text.width()).arg(text.height())
             .arg(inWindow.x()).arg(inWindow.y()).arg(inWindow.width()).arg(inWindow.height())
             .arg(button->window()->width()).arg(button->window()->height())
             .toStdString();
  return label.width() >= text.width() && label.height() >= text.height() &&
         button->window()->rect().contains(inWindow);
}

// Every window of the program, shown.
struct Windows {
  explicit Windows(ScriptedPrompts& prompts)
      : main(std::make_unique<CConverterDlg>(nullptr, &prompts)),
        settings(std::make_unique<CEncoderSettingsDlg>(main.get(), prompts)),
        exporting(std::make_unique<CExportDlg>(main.get())),
        folders(std::make_unique<CFolderTreeDlg>(
            main.get(), std::vector<FolderPlace>{{"Here", QDir::currentPath()}})),
        about(std::make_unique<CAboutDlg>(main.get())),
        progress(std::make_unique<CProgressDlg>(main.get(), nullptr)) {
    exporting->SetQuestion("Would you like to convert 3 file(s) into selected format?\nIt can take some time!");
    for (QWidget* window : All()) window->show();
  }
  std::vector<QWidget*> All() const {
    return {main.get(), settings.get(), exporting.get(), folders.get(), about.get(), progress.get()};
  }
  std::unique_ptr<CConverterDlg> main;
  std::unique_ptr<CEncoderSettingsDlg> settings;
  std::unique_ptr<CExportDlg> exporting;
  std::unique_ptr<CFolderTreeDlg> folders;
  std::unique_ptr<CAboutDlg> about;
  std::unique_ptr<CProgressDlg> progress;
};

// The application's style and font for the scope's lifetime.
class ScopedLook {
 public:
  ScopedLook(const QString& style, double fontScale)
      : m_style(QApplication::style()->name()), m_font(QApplication::font()) {
    QApplication::setStyle(QStyleFactory::create(style));
    QFont font = m_font;
    font.setPointSizeF(m_font.pointSizeF() * fontScale);
    QApplication::setFont(font);
  }
  ~ScopedLook() {
    QApplication::setFont(m_font);
    QApplication::setStyle(QStyleFactory::create(m_style));
  }

 private:
  QString m_style;
  QFont m_font;
};

}  // namespace

TEST(Layout, NoButtonCutsItsTextInAnyStyleOrFontSize) {
  ScopedWorkFolder work;
  for (const QString& style : QStyleFactory::keys()) {
    for (const double scale : {1.0, 1.5, 2.0}) {
      SCOPED_TRACE(QString("%1, font x%2").arg(style).arg(scale).toStdString());
      const ScopedLook look(style, scale);
      ScriptedPrompts prompts;
      const Windows windows(prompts);
      for (QWidget* window : windows.All()) {
        SCOPED_TRACE(window->windowTitle().toStdString());
        // The layout has all the room it asks for.
        EXPECT_GE(window->width(), window->minimumSizeHint().width());
        EXPECT_GE(window->height(), window->minimumSizeHint().height());
        const QList<QPushButton*> buttons = window->findChildren<QPushButton*>();
        EXPECT_FALSE(buttons.isEmpty());
        for (const QPushButton* button : buttons) {
          std::string why;
          EXPECT_TRUE(ShowsWholeText(button, &why)) << why;
        }
      }
    }
  }
}

TEST(Layout, WindowsGrowWithTheirFontAndOpenAtTheirDesignedSize) {
  ScopedWorkFolder work;
  struct Designed {
    int width, height;
  };
  std::vector<QSize> before;
  for (const double scale : {1.0, 1.5}) {
    const ScopedLook look("Fusion", scale);
    ScriptedPrompts prompts;
    const Windows windows(prompts);
    const Designed designed[] = {{523, 337}, {280, 209}, {205, 97}, {208, 210}, {196, 90}, {331, 90}};
    const std::vector<QWidget*> all = windows.All();
    for (size_t i = 0; i < all.size(); ++i) {
      SCOPED_TRACE(all[i]->windowTitle().toStdString() + (scale > 1 ? " large" : ""));
      const QSize size = DialogUnits(all[i]->font()).Size(designed[i].width, designed[i].height);
      const QSize room = AvailableArea(all[i]).size();
      // At least the designed size where the screen has room for it, and
      // never more than the screen.
      if (size.width() < room.width() - 50) {
        EXPECT_GE(all[i]->width(), size.width());
      }
      if (size.height() < room.height() - 100) {
        EXPECT_GE(all[i]->height(), size.height());
      }
      EXPECT_LE(all[i]->width(), room.width());
      EXPECT_LE(all[i]->height(), room.height());
      // The main window can be resized; a dialog has the size its content
      // needs.
      if (all[i] == windows.main.get()) {
        EXPECT_NE(all[i]->minimumSize(), all[i]->maximumSize());
      } else {
        EXPECT_EQ(all[i]->minimumSize(), all[i]->maximumSize());
      }
      if (scale > 1) {
        // Wider with the larger font, unless the screen held it back.
        if (size.width() < room.width() - 50) {
          EXPECT_GT(all[i]->width(), before[i].width());
        }
        EXPECT_GE(all[i]->width(), before[i].width());
      } else {
        before.push_back(all[i]->size());
      }
    }
  }
}

TEST(Layout, MainWindowResizesWithTheListAndThePreviewTakingTheSpace) {
  ScopedWorkFolder work;
  ScriptedPrompts prompts;
  CConverterDlg window(nullptr, &prompts);
  window.show();
  QWidget* list = window.FileListCtrl();
  QWidget* preview = window.PreviewBox();
  const QSize listBefore = list->size();
  const QSize previewBefore = preview->size();
  // In the layout's proportions: the preview's column is wider.
  EXPECT_GT(previewBefore.width(), 2 * listBefore.width());

  window.resize(window.size() + QSize(300, 200));
  EXPECT_TRUE(QTest::qWaitFor([&]() { return list->height() > listBefore.height(); }));
  EXPECT_GT(list->width(), listBefore.width());
  EXPECT_GT(preview->width(), previewBefore.width());
  EXPECT_GT(preview->height(), previewBefore.height());
  // The buttons keep to the bottom row, "Export images" where the preview
  // starts, the About button at the right end.
  const auto left = [&](QWidget* w) { return w->mapTo(&window, QPoint(0, 0)).x(); };
  EXPECT_EQ(left(window.ExportButton()), left(preview->parentWidget()));
  EXPECT_EQ(left(window.AboutButton()) + window.AboutButton()->width(),
            left(preview->parentWidget()) + preview->parentWidget()->width());

  // Dragging the separator gives the list more room; "Export images"
  // follows.
  window.Splitter()->setSizes({list->width() + 200, preview->width() - 200});
  (void)QTest::qWaitFor([&]() { return left(window.ExportButton()) == left(preview->parentWidget()); });
  EXPECT_EQ(left(window.ExportButton()), left(preview->parentWidget()));

  // At its smallest nothing overlaps in the button row.
  window.resize(window.minimumSizeHint());
  (void)QTest::qWaitFor([&]() { return window.size() == window.minimumSizeHint(); });
  ASSERT_EQ(window.size(), window.minimumSizeHint());
  const QPushButton* row[] = {window.SettingsButton(), window.CreateButton(), window.ExportButton(),
                              window.AboutButton()};
  for (size_t i = 0; i + 1 < std::size(row); ++i)
    EXPECT_LT(left(const_cast<QPushButton*>(row[i])) + row[i]->width(),
              left(const_cast<QPushButton*>(row[i + 1])))
        << row[i]->text().toStdString();
  EXPECT_LE(left(window.AboutButton()) + window.AboutButton()->width(), window.width());
}

TEST(Layout, TitleBarsOfferOnlyWhatTheWindowMayDo) {
  ScopedWorkFolder work;
  ScriptedPrompts prompts;
  const Windows windows(prompts);
  for (QWidget* dialog : std::vector<QWidget*>{windows.settings.get(), windows.exporting.get(),
                                               windows.folders.get(), windows.about.get()}) {
    SCOPED_TRACE(dialog->windowTitle().toStdString());
    const Qt::WindowFlags flags = dialog->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowContextHelpButtonHint);
  }
  const Qt::WindowFlags progress = windows.progress->windowFlags();
  EXPECT_TRUE(progress & Qt::WindowTitleHint);
  EXPECT_FALSE(progress & (Qt::WindowCloseButtonHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
  EXPECT_TRUE(windows.main->windowFlags() & Qt::WindowCloseButtonHint);
}

// Run by the next test in a process of its own with the screen and font
// resolution it sets (ZELK_LAYOUT_PROBE), and by hand on a real display: the
// main window opens within the screen, frame included, at its designed
// width and as much of its designed height as fits, and can be resized.
TEST(LayoutProbe, MainWindowOpensWithinItsScreenAndResizes) {
  if (qEnvironmentVariableIsEmpty("ZELK_LAYOUT_PROBE")) GTEST_SKIP() << "run by Layout.MainWindowFits...";
  ScopedWorkFolder work;
  ScriptedPrompts prompts;
  CConverterDlg window(nullptr, &prompts);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // A window manager puts its frame around the window a moment later.
  if (QGuiApplication::platformName() == "xcb") {
    EXPECT_TRUE(QTest::qWaitFor([&]() { return WindowFrameOnScreen(&window).size() != window.size(); }, 3000));
  }
  QTest::qWait(500);  // the window settles where it will stay
  const QRect area = AvailableArea(&window);
  const QRect frame = WindowFrameOnScreen(&window);
  std::printf("screen %dx%d (logical, %.0f dpi), window %dx%d, frame %d,%d %dx%d\n",
              window.screen()->geometry().width(), window.screen()->geometry().height(),
              window.screen()->logicalDotsPerInch() * window.screen()->devicePixelRatio(),
              window.width(), window.height(), frame.x(), frame.y(), frame.width(), frame.height());
  EXPECT_TRUE(area.contains(frame)) << "frame " << frame.x() << "," << frame.y() << " "
                                    << frame.width() << "x" << frame.height() << " in "
                                    << area.width() << "x" << area.height();
  // The designed size, or where the screen has no room for it, as much of
  // it as fits.
  const QSize designed = DialogUnits(window.font()).Size(523, 337);
  const int line = window.fontMetrics().height();
  EXPECT_TRUE(window.width() == designed.width() ||
              (window.width() < designed.width() && frame.width() > area.width() - 2 * line))
      << window.width() << " for " << designed.width();
  EXPECT_TRUE(window.height() == designed.height() ||
              (window.height() < designed.height() && frame.height() > area.height() - 4 * line))
      << window.height() << " for " << designed.height();

  const QSize before = window.size();
  window.resize(before - QSize(100, 100));
  (void)QTest::qWaitFor([&]() { return window.size() == before - QSize(100, 100); }, 3000);
  EXPECT_EQ(window.size(), before - QSize(100, 100));
  window.resize(before);
  (void)QTest::qWaitFor([&]() { return window.size() == before; }, 3000);
  EXPECT_EQ(window.size(), before);
}

TEST(Layout, MainWindowFitsA1366x768ScreenAt96And144Dpi) {
  if (!QGuiApplication::platformName().startsWith("offscreen"))
    GTEST_SKIP() << "run the probe on this display by hand";
  QTemporaryDir folder;
  const QString config = folder.filePath("screen.json");
  {
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"screens": [{"name": "laptop", "x": 0, "y": 0, "width": 1366, "height": 768,
                                "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
  }
  for (const char* dpi : {"96", "144"}) {
    SCOPED_TRACE(std::string(dpi) + " dpi");
    QProcess probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen:configfile=" + config);
    environment.insert("QT_FONT_DPI", dpi);
    environment.insert("ZELK_LAYOUT_PROBE", "1");
    probe.setProcessEnvironment(environment);
    probe.setProcessChannelMode(QProcess::MergedChannels);
    probe.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=LayoutProbe.MainWindowOpensWithinItsScreenAndResizes"});
    ASSERT_TRUE(probe.waitForFinished(60000));
    const QString output = QString::fromLocal8Bit(probe.readAll());
    EXPECT_EQ(probe.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
  }
}

// Long work of the main window runs off its thread: the window's event loop
// keeps turning through every stage of a conversion, and an abort confirmed
// while a file loads or while its colours are learned ends the batch with no
// output and no temporary file.
#include <gtest/gtest.h>

#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <map>

#include "UiTestSupport.h"
#include "batch/BatchCommands.h"
#include "kit/KitImage.h"
#include "ui/ConverterDlg.h"
#include "ui/ProgressDlg.h"

namespace {

// A large picture with many colours, saved as PNG in the current folder.
void MakeLargePicture(const QString& name, uint32_t width, uint32_t height) {
  CKitImage picture;
  ASSERT_TRUE(picture.Create(width, height, 24));
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = picture.GetRow(y);
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t noise = (x * 2654435761u) ^ (y * 40503u);
      row[3 * x] = uint8_t(x * 255 / width ^ (noise >> 29));
      row[3 * x + 1] = uint8_t(y * 255 / height);
      row[3 * x + 2] = uint8_t((x + y) * 7 + (noise >> 28));
    }
  }
  ASSERT_TRUE(picture.Save(name.toStdString(), kKitFormatPng));
}

CProgressDlg* VisibleProgressWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* dialog = qobject_cast<CProgressDlg*>(widget); dialog && dialog->isVisible())
      return dialog;
  return nullptr;
}

// The stage part of the progress window's label ("" when none is shown).
QString ShownStage() {
  CProgressDlg* dialog = VisibleProgressWindow();
  if (dialog == nullptr) return {};
  const QString label = dialog->FileLabel()->text();
  const qsizetype split = label.lastIndexOf(": ");
  return split < 0 ? QString() : label.mid(split + 2);
}

void SelectFiles(CConverterDlg& window, const QStringList& names) {
  CFileListCtrl* list = window.FileListCtrl();
  list->clearSelection();
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    if (names.contains(list->topLevelItem(i)->text(0))) {
      list->setCurrentItem(list->topLevelItem(i), 0, QItemSelectionModel::NoUpdate);
      list->topLevelItem(i)->setSelected(true);
    }
}

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

TEST(BackgroundWork, EventLoopTurnsWhileALargePictureIsLoadedLearnedAndWritten) {
  ScopedWorkFolder work;
  MakeLargePicture("big.png", 2400, 1800);
  ScriptedPrompts prompts;
  CConverterDlg window(nullptr, &prompts);
  window.show();
  SelectFiles(window, {"big.png"});

  // A repeating timer of the window's thread, counted per stage shown. Were
  // the work on this thread, the timer could tick only at the reports'
  // message pumps: once as a file starts loading and twice around colour
  // indexing.
  std::map<QString, int> ticks;
  bool busyWhileLearning = false;
  QTimer beat;
  beat.setInterval(5);
  QObject::connect(&beat, &QTimer::timeout, [&]() {
    const QString stage = ShownStage();
    if (stage.isEmpty()) return;
    ++ticks[stage];
    if (stage == "Indexing colors..." && VisibleProgressWindow()->StageBar()->maximum() == 0)
      busyWhileLearning = true;
  });
  beat.start();
  QTest::mouseClick(window.CreateButton(), Qt::LeftButton);
  beat.stop();

  ASSERT_EQ(prompts.shown.size(), 1u);  // the question; no error
  EXPECT_TRUE(QFile::exists("big.zelk"));
  EXPECT_GE(ticks["Loading image..."], 3);
  EXPECT_GE(ticks["Indexing colors..."], 3);
  EXPECT_GE(ticks["Writing frames for zoom 100%..."], 3);
  // Learning reports no percentage: the bar shows it is busy.
  EXPECT_TRUE(busyWhileLearning);
}

TEST(BackgroundWork, AbortWhileLoadingOrLearningEndsTheBatchWithNoOutput) {
  struct Case {
    const char* stage;  // the stage at which "&Abort operation" is clicked
    int exportFormat;   // -1: "Create ZELK files", else an export format position
    const char* output;
  };
  const Case cases[] = {
      {"Loading image...", -1, "a.zelk"},
      {"Indexing colors...", -1, "a.zelk"},
      {"Loading image...", 0, "a.gif"},
      {"Indexing colors...", 0, "a.gif"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stage) + " " + c.output);
    ScopedWorkFolder work;
    MakeLargePicture("a.png", 2400, 1800);
    MakeLargePicture("b.png", 64, 64);
    {
      QFile old(work.Path() + "/" + c.output);
      ASSERT_TRUE(old.open(QIODevice::WriteOnly));
      old.write("the previous output");
    }
    ScriptedPrompts prompts;
    // The command's question (none for the export: its own dialog), then Yes
    // to the abort question.
    prompts.answers = c.exportFormat < 0 ? std::deque<int>{kResultYes, kResultYes}
                                         : std::deque<int>{kResultYes};
    CConverterDlg window(nullptr, &prompts);
    window.show();
    SelectFiles(window, {"a.png", "b.png"});

    bool clicked = false;
    QTimer watch;
    watch.setInterval(1);
    QObject::connect(&watch, &QTimer::timeout, [&]() {
      if (clicked || ShownStage() != c.stage) return;
      clicked = true;
      VisibleProgressWindow()->AbortButton()->click();
    });
    watch.start();
    if (c.exportFormat < 0) {
      QTest::mouseClick(window.CreateButton(), Qt::LeftButton);
    } else {
      WhenModalOpens([](QWidget* modal) {
        static_cast<QDialog*>(modal)->accept();  // "gif" is preselected
      });
      QTest::mouseClick(window.ExportButton(), Qt::LeftButton);
    }
    watch.stop();

    ASSERT_TRUE(clicked);
    ASSERT_FALSE(prompts.shown.empty());
    EXPECT_EQ(prompts.shown.back().text, "Would you like to abort current operation?");
    EXPECT_TRUE(window.Session().IsAbortRequested());
    EXPECT_EQ(ReadAll(work.Path() + "/" + c.output), "the previous output");
    EXPECT_FALSE(QFile::exists(work.Path() + "/b.zelk"));
    EXPECT_FALSE(QFile::exists(work.Path() + "/b.gif"));
    const QStringList left = QDir(work.Path()).entryList(QDir::Files | QDir::Hidden);
    for (const QString& name : left)
      EXPECT_TRUE(name == "a.png" || name == "b.png" || name == c.output ||
                  name == ".settings.ini")
          << name.toStdString();
  }
}

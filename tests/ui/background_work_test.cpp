// Long work of the main window runs off its thread: the window's event loop
// keeps turning through every stage of a conversion, an abort confirmed at
// any stage, from the moment the progress window shows, ends the batch with
// no output and no temporary file, and a batch never waits for a preview
// load.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QSignalSpy>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "UiTestSupport.h"
#include "batch/BatchCommands.h"
#include "kit/KitImage.h"
#include "platform/Files.h"
#include "ui/BackgroundWork.h"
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

// Calls `onShow` for every progress window as it shows, from inside its
// showing: before the batch has begun on its thread.
class ProgressWindowWatch : public QObject {
 public:
  explicit ProgressWindowWatch(std::function<void(CProgressDlg&)> onShow)
      : m_onShow(std::move(onShow)) {
    qApp->installEventFilter(this);
  }
  ~ProgressWindowWatch() override { qApp->removeEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show)
      if (auto* dialog = qobject_cast<CProgressDlg*>(watched)) m_onShow(*dialog);
    return false;
  }

 private:
  std::function<void(CProgressDlg&)> m_onShow;
};

// One of the two batch commands over the selection, with the question
// answered Yes ("gif" for the export, which it preselects).
struct BatchCommand {
  const char* name;
  bool exporting;
  const char* extension;  // of the outputs
};

void RunCommand(CConverterDlg& window, const BatchCommand& command) {
  if (!command.exporting) {
    QTest::mouseClick(window.CreateButton(), Qt::LeftButton);
    return;
  }
  WhenModalOpens([](QWidget* modal) { static_cast<QDialog*>(modal)->accept(); });
  QTest::mouseClick(window.ExportButton(), Qt::LeftButton);
}

// The stage texts a batch over a.png and b.png shows, in the order they
// first show.
QStringList StagesShown(const BatchCommand& command) {
  ScopedWorkFolder work;
  MakeLargePicture("a.png", 300, 225);
  MakeLargePicture("b.png", 64, 64);
  ScriptedPrompts prompts;
  CConverterDlg window(nullptr, &prompts);
  window.show();
  SelectFiles(window, {"a.png", "b.png"});
  QStringList stages;
  ProgressWindowWatch watch([&](CProgressDlg& dialog) {
    QObject::connect(&dialog, &CProgressDlg::FileLabelChanged, &dialog, [&](const QString& text) {
      const QString stage = text.mid(text.lastIndexOf(": ") + 2);
      if (!stages.contains(stage)) stages << stage;
    });
  });
  RunCommand(window, command);
  return stages;
}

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
  // indexing. Only the stages that take a while are counted: the picture is
  // read as its frames are written, so loading it is only a glance at its
  // header, too short for a tick on a fast machine.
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
  EXPECT_GE(ticks["Indexing colors..."], 3);
  EXPECT_GE(ticks["Writing frames for zoom 100%..."], 3);
  // Learning reports no percentage: the bar shows it is busy.
  EXPECT_TRUE(busyWhileLearning);
}

// Each batch command in a test of its own, so that neither runs long.
class AbortAtAnyStageTest : public ::testing::TestWithParam<BatchCommand> {};

TEST_P(AbortAtAnyStageTest, AnAbortConfirmedAtAnyStageFromTheFirstMomentEndsTheBatch) {
  {
    const BatchCommand& command = GetParam();
    // The moment the progress window shows, before any file has begun (""),
    // then each stage of a.png, then the first stage of b.png.
    QStringList moments = StagesShown(command);
    ASSERT_GE(moments.size(), command.exporting ? 3 : 6) << command.name;
    moments.prepend("");
    moments << "b.png: Loading image...";
    for (const QString& moment : moments) {
      SCOPED_TRACE(std::string(command.name) + " at \"" + moment.toStdString() + "\"");
      const bool secondFile = moment.startsWith("b.png");
      // The label of a file's last stage may show only once the file is
      // complete (the work does not wait for it): an abort asked for then
      // still starts no further file.
      const bool mayBeComplete = moment == moments[moments.size() - 2];
      ScopedWorkFolder work;
      MakeLargePicture("a.png", 300, 225);
      MakeLargePicture("b.png", 64, 64);
      const QString aOutput = QString("a.") + command.extension;
      const QString bOutput = QString("b.") + command.extension;
      {
        QFile old(work.Path() + "/" + aOutput);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("the previous output");
      }
      ScriptedPrompts prompts;
      // The command's question (for the export, whether to replace the a.gif
      // there: its format is chosen in its own dialog), then Yes to the abort
      // question.
      prompts.answers = {kResultYes, kResultYes};
      CConverterDlg window(nullptr, &prompts);
      window.show();
      SelectFiles(window, {"a.png", "b.png"});

      bool clicked = false;
      QStringList labels;
      ProgressWindowWatch watch([&](CProgressDlg& dialog) {
        if (moment.isEmpty()) {
          clicked = true;
          dialog.AbortButton()->click();
        }
        QObject::connect(&dialog, &CProgressDlg::FileLabelChanged, &dialog,
                         [&, button = dialog.AbortButton()](const QString& text) {
                           labels << text;
                           const bool now = secondFile ? text == moment : text.endsWith(": " + moment);
                           if (clicked || !now) return;
                           clicked = true;
                           button->click();
                         });
      });
      RunCommand(window, command);

      ASSERT_TRUE(clicked);
      ASSERT_FALSE(prompts.shown.empty());
      EXPECT_EQ(prompts.shown.back().text, "Would you like to abort current operation?");
      EXPECT_TRUE(window.Session().IsAbortRequested());
      // Asked as the window showed: no file began.
      if (moment.isEmpty()) {
        EXPECT_TRUE(labels.isEmpty()) << labels.join(" | ").toStdString();
      }
      // a.png's output is written only when the abort came with b.png.
      const bool aWritten = ReadAll(work.Path() + "/" + aOutput) != "the previous output";
      if (!mayBeComplete) {
        EXPECT_EQ(aWritten, secondFile);
      }
      EXPECT_FALSE(QFile::exists(work.Path() + "/" + bOutput));
      // Nothing else: no temporary file.
      QStringList expected{"a.png", "b.png", aOutput};
      if (aWritten) expected << aOutput + ".bak";
      QStringList left = QDir(work.Path()).entryList(QDir::Files | QDir::Hidden);
      left.removeAll(".settings.ini");
      left.sort();
      expected.sort();
      EXPECT_EQ(left.join(" ").toStdString(), expected.join(" ").toStdString());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BackgroundWork, AbortAtAnyStageTest,
                         ::testing::Values(BatchCommand{"Create ZELK files", false, "zelk"},
                                           BatchCommand{"Export images", true, "gif"}),
                         [](const auto& info) { return info.param.exporting ? "Export" : "Create"; });

// Holds every reader of a file named slow.kap just after it opened the file,
// until Open() is called: a preview load that takes as long as the test wants.
class SlowChartGate {
 public:
  SlowChartGate() {
    FileOpHooks hooks;
    hooks.opened = &SlowChartGate::Opened;
    SetFileOpHooks(hooks);
  }
  ~SlowChartGate() {
    Open();
    SetFileOpHooks({});
  }
  static void Open() {
    std::lock_guard<std::mutex> lock(s_mutex);
    s_open = true;
    s_opened.notify_all();
  }
  static int Waiting() {
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_waiting;
  }

 private:
  static void Opened(const char* path) {
    if (QFileInfo(QString::fromUtf8(path)).fileName() != "slow.kap") return;
    std::unique_lock<std::mutex> lock(s_mutex);
    ++s_waiting;
    s_opened.wait(lock, [] { return s_open; });
    --s_waiting;
  }
  static inline std::mutex s_mutex;
  static inline std::condition_variable s_opened;
  static inline bool s_open = false;
  static inline int s_waiting = 0;
};

TEST(BackgroundWork, ABatchStartsWithoutWaitingForAPreviewLoad) {
  ScopedWorkFolder work;
  MakeLargePicture("a.png", 64, 64);
  // A chart (not a real one) whose reading waits until the gate opens.
  work.MakeFile("slow.kap", 4096);
  SlowChartGate gate;
  ScriptedPrompts prompts;
  CConverterDlg window(nullptr, &prompts);
  window.EnablePreviewBox()->setChecked(true);
  window.show();
  QSignalSpy loads(&window, &CConverterDlg::PreviewLoaded);
  // slow.kap has the focus, a.png is selected.
  SelectFiles(window, {"a.png"});
  CFileListCtrl* list = window.FileListCtrl();
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    if (list->topLevelItem(i)->text(0) == "slow.kap")
      list->setCurrentItem(list->topLevelItem(i), 0, QItemSelectionModel::NoUpdate);
  ASSERT_TRUE(QTest::qWaitFor([&]() { return SlowChartGate::Waiting() == 1; }, kWaitMs));
  ASSERT_TRUE(window.IsPreviewLoading());
  // A load that takes a while says so.
  ASSERT_TRUE(QTest::qWaitFor([&]() { return window.PreviewBox()->IsShowingLoading(); }, kWaitMs));

  // Were the batch to wait for the load, it would wait for ever: after a
  // while the watchdog opens the gate, and the test fails.
  std::mutex mutex;
  std::condition_variable ended;
  bool batchEnded = false;
  bool gateOpenedByWatchdog = false;
  std::thread watchdog([&]() {
    std::unique_lock<std::mutex> lock(mutex);
    if (!ended.wait_for(lock, std::chrono::seconds(60), [&]() { return batchEnded; })) {
      gateOpenedByWatchdog = true;
      SlowChartGate::Open();
    }
  });
  QTest::mouseClick(window.CreateButton(), Qt::LeftButton);
  {
    std::lock_guard<std::mutex> lock(mutex);
    batchEnded = true;
  }
  ended.notify_all();
  watchdog.join();
  EXPECT_FALSE(gateOpenedByWatchdog) << "the batch waited for the preview load";
  EXPECT_TRUE(QFile::exists("a.zelk"));
  ASSERT_EQ(prompts.shown.size(), 1u);  // the question; no error

  // No picture was shown before the batch: the focused file's is made anew.
  EXPECT_TRUE(window.IsPreviewLoading());
  EXPECT_EQ(loads.count(), 0);
  SlowChartGate::Open();  // both loads go on, and fail
  ASSERT_TRUE(QTest::qWaitFor([&]() { return loads.count() == 1; }, kWaitMs));
  EXPECT_EQ(loads.at(0).at(0).toString(), "slow.kap");
  EXPECT_FALSE(window.PreviewBox()->IsShowingLoading());
  EXPECT_TRUE(window.PreviewBox()->Picture().isNull());
  // The load left behind has ended too.
  EXPECT_TRUE(CPreviewPipeline::WaitForAllLoads(kWaitMs));
}

}  // namespace

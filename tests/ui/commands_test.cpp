// The main window's commands driven through its widgets: the preview delay,
// "Create ZELK files" with its progress window and abort, "&Export images"
// with its format dialog, opening a file entry, the About box.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "UiTestSupport.h"
#include "batch/BatchCommands.h"
#include "batch/DesktopSession.h"
#include "kit/KitImage.h"
#include "ui/AboutDlg.h"
#include "ui/ConverterDlg.h"
#include "ui/ExportDlg.h"
#include "ui/ProgressDlg.h"

namespace {

// A picture with a colour gradient (so that it has many colours) saved as
// `name` in the current folder.
void MakePicture(const QString& name, uint32_t width, uint32_t height, int32_t format) {
  // A failed ASSERT in a helper returns from that helper only. The test is marked as failed but
  // runs on after the call, without the picture.
  CKitImage picture;
  ASSERT_TRUE(picture.Create(width, height, 24));
  // Red grows along x and green along y. Both stay below 255, since x is at most width - 1: for a
  // width of 1200, x = 600 gives 600 * 255 / 1200 = 127. Blue repeats every 256 steps of x + y.
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      picture.SetPixelColor(x, y, MakeRgb(uint8_t(x * 255 / width), uint8_t(y * 255 / height),
                                          uint8_t((x + y) % 256)));
  ASSERT_TRUE(picture.Save(name.toStdString(), format));
}

// The result is the entry's row in the list, so it also serves as the index for topLevelItem. The
// comparison is exact, case included. A name that is not listed gives -1, which the tests use to
// show that a file did not appear.
int IndexOf(const CConverterDlg& window, const std::string& name) {
  for (int i = 0; i < window.GetEntryCount(); ++i)
    if (window.GetEntryName(i) == name) return i;
  return -1;
}

// Names come back in the order of the list, not in the order they were selected, so an expected
// vector has to be written in list order.
std::vector<std::string> SelectedNames(const CConverterDlg& window) {
  std::vector<std::string> names;
  for (int i = 0; i < window.GetEntryCount(); ++i)
    if (window.IsSelected(i)) names.push_back(window.GetEntryName(i));
  return names;
}

// An empty string means that no entry has the focus.
std::string FocusedName(const CConverterDlg& window) {
  for (int i = 0; i < window.GetEntryCount(); ++i)
    if (window.IsFocused(i)) return window.GetEntryName(i);
  return {};
}

// Selects exactly `names` and gives the focus to `focused`.
void Select(CConverterDlg& window, const std::vector<std::string>& names,
            const std::string& focused) {
  // `focused` has to be a listed entry. NoUpdate moves the current item without touching the
  // selection, and clearSelection leaves the current item alone, so focus and selection are set
  // independently. The focused entry need not be among `names`.
  CFileListCtrl* list = window.FileListCtrl();
  list->setCurrentItem(list->topLevelItem(IndexOf(window, focused)), 0,
                       QItemSelectionModel::NoUpdate);
  list->clearSelection();
  for (const std::string& name : names) {
    const int index = IndexOf(window, name);
    // topLevelItem(-1) returns null, so a misspelt or unlisted name has to stop here before the
    // pointer is used.
    ASSERT_GE(index, 0) << name;
    list->topLevelItem(index)->setSelected(true);
  }
}

// Calls `check` at every message pump while a batch runs (the progress
// reports pump the event loop), for as long as the object lives.
class DuringBatch {
 public:
  // `check` can be called many times in one batch. A callback that clicks something needs its own
  // guard against doing so twice.
  explicit DuringBatch(std::function<void(CProgressDlg&)> check) {
    // With an interval of 0 the timer fires whenever the event loop has no other events pending,
    // so every pump of the loop gives it a chance to run.
    m_timer.setInterval(0);
    // The lambda takes over `check`, and the connection ends when m_timer is destroyed. Variables
    // that `check` captures by reference must outlive this object, which is why the tests create
    // it in an inner block below those variables.
    QObject::connect(&m_timer, &QTimer::timeout, [check = std::move(check)]() {
      for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<CProgressDlg*>(widget); dialog && dialog->isVisible())
          check(*dialog);
    });
    m_timer.start();
  }

 private:
  QTimer m_timer;
};

// Hidden windows count here, unlike in DuringBatch. A progress window that was closed but not
// destroyed is therefore found as well.
bool AnyProgressWindowLeft() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (qobject_cast<CProgressDlg*>(widget) != nullptr) return true;
  return false;
}

}  // namespace

TEST(Commands, TenQuickFocusMovesLoadOnlyTheLastEntryAfterTheDelay) {
  ScopedWorkFolder work;
  // Zero-filled numbers give p00.bmp to p11.bmp, which sort the same way by text and by value.
  for (int i = 0; i < 12; ++i) MakePicture(QString("p%1.bmp").arg(i, 2, 10, QChar('0')), 8, 8, kKitFormatBmp);
  ScriptedPrompts prompts;
  CConverterDlg window(nullptr, &prompts);
  // The preview has to be on before the first focus change, as it is the focus changes that
  // schedule a load.
  window.EnablePreviewBox()->setChecked(true);
  window.show();
  QSignalSpy loads(&window, &CConverterDlg::PreviewLoaded);
  CFileListCtrl* list = window.FileListCtrl();
  list->setFocus();
  // Entry 0 is "..", then the twelve pictures in the folder's order.
  ASSERT_EQ(window.GetEntryCount(), 13);
  // Starts on row 1, p00.bmp. Ten steps down lead to row 11, p10.bmp. Row 12 still lies below it,
  // so one move too many would show up instead of being stopped by the end of the list.
  window.ReselectFile(window.GetEntryName(1));
  const std::string last = window.GetEntryName(11);

  // Key clicks are delivered at once, so no timer tick falls between them.
  QElapsedTimer sinceLastMove;
  for (int i = 0; i < 10; ++i) {
    // Restarted before each key, so after the loop it measures from just before the last move. The
    // delay starts no earlier than that, so a load that came sooner than the delay allows cannot
    // pass the check below.
    sinceLastMove.start();
    QTest::keyClick(list, Qt::Key_Down);
  }
  ASSERT_EQ(FocusedName(window), last);
  ASSERT_TRUE(QTest::qWaitFor([&]() { return loads.count() == 1; }, kWaitMs));
  // Coarse timers may fire up to 5% early.
  EXPECT_GE(sinceLastMove.elapsed(), CConverterDlg::kPreviewDelayMs * 95 / 100);
  // The first argument of PreviewLoaded is the name of the entry that was loaded.
  EXPECT_EQ(loads.at(0).at(0).toString().toStdString(), last);
  EXPECT_EQ(window.PreviewShownName(), last);
  EXPECT_TRUE(window.PreviewImage().IsValid());
  // Two more delays pass so that a load left over from one of the earlier moves would have time to
  // arrive and raise the count.
  QTest::qWait(2 * CConverterDlg::kPreviewDelayMs);
  EXPECT_EQ(loads.count(), 1);
}

TEST(Commands, CreateFromTheButtonConvertsTheSelectionAndKeepsFocusAndPreview) {
  ScopedWorkFolder work;
  work.MakeFolder("Sub");
  MakePicture("a.png", 300, 200, kKitFormatPng);
  MakePicture("b.bmp", 200, 300, kKitFormatBmp);
  MakePicture("c.bmp", 50, 50, kKitFormatBmp);
  ScriptedPrompts prompts;
  CConverterDlg window(nullptr, &prompts);
  window.EnablePreviewBox()->setChecked(true);
  window.show();
  QSignalSpy loads(&window, &CConverterDlg::PreviewLoaded);
  window.ReselectFile("b.bmp");
  ASSERT_TRUE(QTest::qWaitFor([&]() { return loads.count() == 1; }, kWaitMs));
  // QImage shares its data and copies on write, so this stays the picture of now even when the box
  // is given another one during the batch.
  const QImage previewBefore = window.PreviewBox()->Picture();
  // Without this, two null images would compare equal further down and the check for the restored
  // picture would prove nothing.
  ASSERT_FALSE(previewBefore.isNull());
  // Folders in the selection do not count.
  Select(window, {"..", "Sub", "a.png", "b.bmp"}, "b.bmp");

  // -1 stays in place if the watch never sees a visible progress window, and the comparison with 2
  // then fails.
  int totalRange = -1;
  bool appModal = false;
  QString label;
  {
    // The inner block ends the watch before the results are checked. The click returns only after
    // the batch has run, so all values are filled in by then.
    DuringBatch watch([&](CProgressDlg& dialog) {
      totalRange = dialog.TotalBar()->maximum();
      appModal = dialog.windowModality() == Qt::ApplicationModal;
      // Only the first matching text is kept. Later files and later steps of the same file change
      // the label too and would overwrite it.
      if (label.isEmpty() && dialog.FileLabel()->text().contains("Writing frames"))
        label = dialog.FileLabel()->text();
    });
    QTest::mouseClick(window.CreateButton(), Qt::LeftButton);
  }

  // Only the question was shown: a batch in which no file fails adds no summary.
  ASSERT_EQ(prompts.shown.size(), 1u);
  EXPECT_EQ(prompts.shown[0].text,
            "Would you like to convert 2 file(s) into zelk format?\nIt can take some time!");
  EXPECT_EQ(prompts.shown[0].caption, "Start to create maps");
  EXPECT_EQ(prompts.shown[0].icon, MessageIcon::Question);
  // Four entries are selected, but the total counts files only: a.png and b.bmp.
  EXPECT_EQ(totalRange, 2);
  EXPECT_TRUE(appModal);
  EXPECT_EQ(label, "a.png: Writing frames for zoom 100%...");
  EXPECT_FALSE(AnyProgressWindowLeft());

  // The new files are listed; the entry focused before is selected again.
  EXPECT_GE(IndexOf(window, "a.zelk"), 0);
  EXPECT_GE(IndexOf(window, "b.zelk"), 0);
  // c.bmp was not selected, so it must have no output, neither in the list nor on disk.
  EXPECT_LT(IndexOf(window, "c.zelk"), 0);
  EXPECT_FALSE(QFile::exists("c.zelk"));
  EXPECT_EQ(FocusedName(window), "b.bmp");
  // a.png was selected before the batch and no longer is: the refill clears the selection and only
  // the focused entry gets it back.
  EXPECT_EQ(SelectedNames(window), std::vector<std::string>{"b.bmp"});
  // The picture shown before is back, without a new load.
  EXPECT_EQ(window.PreviewBox()->Picture(), previewBefore);
  // An idle timer shows that nothing is scheduled now. The wait after it shows that nothing gets
  // scheduled later either, so the count stays at the one load from before the batch.
  EXPECT_FALSE(window.PreviewTimer().isActive());
  QTest::qWait(2 * CConverterDlg::kPreviewDelayMs);
  EXPECT_EQ(loads.count(), 1);

  // The files are complete containers: each one can be read back.
  for (const char* name : {"a.zelk", "b.zelk"}) {
    window.Session().LoadCurrentImage(name, false);
    EXPECT_TRUE(window.Session().GetCurrentImage().IsValid()) << name;
  }
}

TEST(Commands, AbortAnsweredYesMidFileLeavesTheOldOutputAndStartsNoOtherFile) {
  // `converted` is the expected outcome for the answer. The checks at the end compare with it in
  // both directions, so one set of lines covers both runs.
  struct Case {
    int answer;
    bool converted;
  };
  // Both runs do the same up to the abort question. Whatever differs afterwards comes from the
  // answer alone.
  for (const Case c : {Case{kResultYes, false}, Case{kResultNo, true}}) {
    SCOPED_TRACE(c.answer == kResultYes ? "Yes" : "No");
    ScopedWorkFolder work;
    MakePicture("a.png", 1200, 900, kKitFormatPng);
    MakePicture("b.png", 64, 64, kKitFormatPng);
    {
      // The block closes the file, and so writes it out, before the window is created.
      QFile old(work.Path() + "/a.zelk");
      ASSERT_TRUE(old.open(QIODevice::WriteOnly));
      old.write("the previous output");
    }
    ScriptedPrompts prompts;
    // Answers are used in the order in which the questions appear.
    prompts.answers = {kResultYes, c.answer};  // the conversion question, the abort question
    CConverterDlg window(nullptr, &prompts);
    window.show();
    Select(window, {"a.png", "b.png"}, "a.png");

    QString labelAtAbort;
    int stageAtAbort = -1;
    {
      DuringBatch watch([&](CProgressDlg& dialog) {
        // The stored label doubles as the mark that the click was made. It is set before the
        // click, so a pump of the event loop while the abort question is handled, or later in the
        // batch after a No, does not click again.
        if (!labelAtAbort.isEmpty() || !dialog.FileLabel()->text().contains("Writing frames"))
          return;
        labelAtAbort = dialog.FileLabel()->text();
        stageAtAbort = dialog.StageBar()->value();
        QTest::mouseClick(dialog.AbortButton(), Qt::LeftButton);
      });
      QTest::mouseClick(window.CreateButton(), Qt::LeftButton);
    }

    EXPECT_EQ(labelAtAbort, "a.png: Writing frames for zoom 100%...");
    // The initial -1 would pass here too. It is the label check above that catches an abort that
    // never took place.
    EXPECT_LT(stageAtAbort, 100);  // the abort came in the middle of the file
    // The conversion question and the abort question are the only two. No summary follows, as no
    // file failed.
    ASSERT_EQ(prompts.shown.size(), 2u);
    EXPECT_EQ(prompts.shown[1].text, "Would you like to abort current operation?");
    EXPECT_EQ(prompts.shown[1].caption, "User abort");
    EXPECT_EQ(prompts.shown[1].buttons, MessageButtons::YesNo);
    EXPECT_FALSE(AnyProgressWindowLeft());
    // After a Yes the session still reports the abort when the batch is over; after a No it
    // reports none.
    EXPECT_EQ(window.Session().IsAbortRequested(), !c.converted);
    // After a Yes, a.zelk holds its old bytes although the new file was partly written by then.
    // After a No the old bytes have been replaced.
    EXPECT_EQ(ReadAll(work.Path() + "/a.zelk") == "the previous output", !c.converted);
    EXPECT_EQ(QFile::exists(work.Path() + "/b.zelk"), c.converted);
    // Neither answer may leave a temporary file behind.
    EXPECT_FALSE(QFile::exists(work.Path() + "/a.zelk.tmp"));
    EXPECT_FALSE(QFile::exists(work.Path() + "/b.zelk.tmp"));
    // The old a.zelk is kept as a .bak only when a finished file takes its place, so an aborted
    // run must not create one.
    EXPECT_EQ(QFile::exists(work.Path() + "/a.zelk.bak"), c.converted);
    EXPECT_EQ(FocusedName(window), "a.png");
  }
}

TEST(Commands, ExportFromTheButtonOffersGifEveryTimeAndWritesTheChosenFormat) {
  ScopedWorkFolder work;
  MakePicture("a.bmp", 40, 30, kKitFormatBmp);
  MakePicture("b.png", 30, 40, kKitFormatPng);
  ScriptedPrompts prompts;
  CConverterDlg window(nullptr, &prompts);
  window.show();

  // Each run: the dialog's state when it opens, then `choose` answers it.
  struct Run {
    int choose;  // format position, or -1 for "&No"
    const char* extension;
  };
  // The first run picks position 1, yet the next dialog must open on position 0 again, so the
  // choice is not carried over. "tiff" is never chosen: with -1 it only names the files that must
  // not appear.
  for (const Run run : {Run{1, "jpeg"}, Run{0, "gif"}, Run{-1, "tiff"}}) {
    SCOPED_TRACE(run.extension);
    Select(window, {"a.bmp", "b.png"}, "b.png");
    // -2 is no possible index of a combo box, which uses -1 for no choice. It therefore marks a
    // dialog that has not opened yet.
    int preselected = -2;
    QString question;
    QString title;
    // Set up before the click, since the click is what opens the dialog.
    WhenModalOpens([&](QWidget* modal) {
      auto* dialog = qobject_cast<CExportDlg*>(modal);
      ASSERT_NE(dialog, nullptr);
      title = dialog->windowTitle();
      preselected = dialog->FormatCombo()->currentIndex();
      question = dialog->QuestionLabel()->text();
      if (run.choose < 0) {
        QTest::mouseClick(dialog->NoButton(), Qt::LeftButton);
        return;
      }
      dialog->FormatCombo()->setCurrentIndex(run.choose);
      QTest::mouseClick(dialog->YesButton(), Qt::LeftButton);
    });
    QTest::mouseClick(window.ExportButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&]() { return preselected != -2; }, kWaitMs));

    EXPECT_EQ(title, "Export images");
    EXPECT_EQ(preselected, 0);
    EXPECT_EQ(question.toStdString(), ExportQuestionText(2));
    // The outputs are new names in the folder, so nothing is replaced and no question comes up.
    EXPECT_TRUE(prompts.shown.empty());
    EXPECT_FALSE(AnyProgressWindowLeft());
    for (const char* base : {"a", "b"}) {
      const std::string output = std::string(base) + "." + run.extension;
      if (run.choose < 0) {
        EXPECT_FALSE(QFile::exists(QString::fromStdString(output)));
        continue;
      }
      EXPECT_GE(IndexOf(window, output), 0) << output;
      CKitImage written;
      ASSERT_TRUE(written.Load(output, kKitFormatAny)) << output;
      // The two pictures have swapped sizes, 40x30 and 30x40, so the width tells whether each
      // output was made from its own source.
      EXPECT_EQ(written.GetWidth(), base[0] == 'a' ? 40u : 30u);
      // GIF stores at most 256 colours through a palette, hence 8 bits per pixel. The JPEG comes
      // back with 24.
      EXPECT_EQ(written.GetBpp(), run.choose == 0 ? 8u : 24u);
    }
    EXPECT_EQ(FocusedName(window), "b.png");
  }
}

TEST(Commands, NothingSelectedIsReportedAndOpeningAFileAsksToConvertIt) {
  ScopedWorkFolder work;
  MakePicture("a.bmp", 8, 8, kKitFormatBmp);
  ScriptedPrompts prompts;
  CConverterDlg window(nullptr, &prompts);
  window.show();
  ASSERT_TRUE(SelectedNames(window).empty());

  // Both commands refuse an empty selection with the same message. Clearing the list on each pass
  // lets the count of 1 apply to one button at a time.
  for (QPushButton* button : {window.CreateButton(), window.ExportButton()}) {
    prompts.shown.clear();
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_EQ(prompts.shown.size(), 1u) << button->text().toStdString();
    EXPECT_EQ(prompts.shown[0].text, "No files selected.\nPlease select at least one file!");
    EXPECT_EQ(prompts.shown[0].caption, "Information");
    EXPECT_EQ(prompts.shown[0].icon, MessageIcon::Information);
  }

  // Enter on a selected file asks the conversion question; No converts nothing.
  prompts.shown.clear();
  // The only scripted answer is for the conversion question, which is also the only message
  // expected.
  prompts.answers = {kResultNo};
  Select(window, {"a.bmp"}, "a.bmp");
  QTest::keyClick(window.FileListCtrl(), Qt::Key_Return);
  ASSERT_EQ(prompts.shown.size(), 1u);
  EXPECT_EQ(prompts.shown[0].caption, "Start to create maps");
  EXPECT_FALSE(QFile::exists("a.zelk"));
}

TEST(Commands, AboutButtonOpensTheAboutBox) {
  ScopedWorkFolder work;
  ScriptedPrompts prompts;
  CConverterDlg window(nullptr, &prompts);
  window.show();
  ASSERT_NE(window.AboutButton(), nullptr);
  EXPECT_TRUE(window.AboutButton()->isVisible());
  // It sits in the button row, inside the window.
  EXPECT_EQ(window.AboutButton()->y(), window.CreateButton()->y());
  EXPECT_LE(window.AboutButton()->geometry().right(), window.width());
  QString opened;
  WhenModalOpens([&](QWidget* modal) {
    opened = modal->windowTitle();
    EXPECT_NE(qobject_cast<CAboutDlg*>(modal), nullptr);
    // accept() has to run whatever the type of the dialog, or it would stay open and block the
    // click. That is why the type check above is an EXPECT, which does not leave the lambda.
    static_cast<QDialog*>(modal)->accept();
  });
  QTest::mouseClick(window.AboutButton(), Qt::LeftButton);
  EXPECT_EQ(opened, "About");
  EXPECT_TRUE(window.isVisible());
}

namespace {

// The name has a picture's extension, so the entry is listed and can be selected, but its content
// fails to load. The file is closed on return.
void WriteJunk(const QString& name) {
  QFile file(name);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("this is not a picture at all");
}

}  // namespace

TEST(Commands, ABatchWithFailuresEndsWithOneSummaryOfWrittenFailedAndSkipped) {
  ScopedWorkFolder work;
  MakePicture("a.png", 64, 64, kKitFormatPng);
  WriteJunk("bad.jpg");
  WriteJunk("worse.png");
  MakePicture("c.bmp", 1200, 900, kKitFormatBmp);
  ScriptedPrompts prompts;
  CConverterDlg window(nullptr, &prompts);
  window.show();

  // Every failed file has its box; the batch goes on and ends with the
  // summary.
  Select(window, {"a.png", "bad.jpg", "c.bmp", "worse.png"}, "a.png");
  QTest::mouseClick(window.CreateButton(), Qt::LeftButton);
  // The question, one box each for bad.jpg and worse.png, and the summary. c.bmp lies between the
  // two bad files in the list, so its output below shows that the batch went on after a failure.
  ASSERT_EQ(prompts.shown.size(), 4u);
  for (size_t i : {1u, 2u}) {
    const std::string name = i == 1 ? "bad.jpg" : "worse.png";
    const ShownMessage& box = prompts.shown[i];
    // rfind with position 0 can match only at the start of the text, so a result of 0 means that
    // the text begins with this line.
    EXPECT_EQ(box.text.rfind("Error loading file " + name + "!\n", 0), 0u) << box.text;
    // "Error loading file " has 19 characters and "!\n" adds 2, so the first line takes
    // name.size() + 21. For bad.jpg that is 28, and the text must be longer than 29, which needs
    // at least two characters of reason.
    EXPECT_GT(box.text.size(), name.size() + 22) << "a reason follows";
    EXPECT_EQ(box.caption, "Information");
    EXPECT_EQ(box.icon, MessageIcon::Error);
    EXPECT_EQ(box.buttons, MessageButtons::OkStopAsking);
  }
  const ShownMessage& summary = prompts.shown[3];
  EXPECT_EQ(summary.buttons, MessageButtons::OkCopy);
  EXPECT_EQ(summary.caption, "Information");
  // In the summary each reason stands on its own line below the file's line, indented by four
  // spaces.
  EXPECT_EQ(summary.text.rfind("2 written, 2 failed, 0 skipped.\n\nFailed:\n"
                               "Error loading file bad.jpg!\n    ", 0),
            0u)
      << summary.text;
  EXPECT_NE(summary.text.find("\nError loading file worse.png!\n    "), std::string::npos);
  // Each reason as the file's box gave it.
  EXPECT_NE(summary.text.find(prompts.shown[1].text.substr(prompts.shown[1].text.find('\n') + 1)),
            std::string::npos);
  EXPECT_TRUE(QFile::exists("a.zelk"));
  EXPECT_TRUE(QFile::exists("c.zelk"));

  // A batch without failures ends without a summary.
  prompts.shown.clear();
  // a.zelk exists from the batch before. Writing over it brings no extra question, so the count
  // stays at one.
  Select(window, {"a.png"}, "a.png");
  QTest::mouseClick(window.CreateButton(), Qt::LeftButton);
  ASSERT_EQ(prompts.shown.size(), 1u);

  // Files not attempted after an abort count as skipped; the file being
  // written when the abort came is skipped too.
  prompts.shown.clear();
  MakePicture("d.png", 64, 64, kKitFormatPng);
  // d.png was made after the list was filled. Without a refill Select would not find it.
  window.FillFileList();
  prompts.answers = {kResultYes, kResultOk, kResultYes};  // question, bad.jpg, abort
  // The files are taken in this order: bad.jpg fails, c.bmp is aborted while it is written, d.png
  // is never started. That gives 0 written, 1 failed and 2 skipped, which add up to the three
  // selected.
  Select(window, {"bad.jpg", "c.bmp", "d.png"}, "bad.jpg");
  {
    bool clicked = false;
    DuringBatch watch([&](CProgressDlg& dialog) {
      if (clicked || !dialog.FileLabel()->text().startsWith("c.bmp: Writing frames")) return;
      clicked = true;
      QTest::mouseClick(dialog.AbortButton(), Qt::LeftButton);
    });
    QTest::mouseClick(window.CreateButton(), Qt::LeftButton);
    // Without the click there is no abort question, and the positions in prompts.shown used below
    // would mean something else.
    ASSERT_TRUE(clicked);
  }
  ASSERT_EQ(prompts.shown.size(), 4u);
  EXPECT_EQ(prompts.shown[2].caption, "User abort");
  EXPECT_EQ(prompts.shown[3].text.rfind("0 written, 1 failed, 2 skipped.\n\nFailed:\n"
                                        "Error loading file bad.jpg!\n",
                                        0),
            0u)
      << prompts.shown[3].text;
}

TEST(Commands, StopAskingHoldsForTheRestOfTheBatchOnly) {
  ScopedWorkFolder work;
  for (const char* name : {"bad1.png", "bad2.png", "bad3.png"}) WriteJunk(name);
  MakePicture("good.bmp", 32, 32, kKitFormatBmp);
  ScriptedPrompts prompts;
  CConverterDlg window(nullptr, &prompts);
  window.show();
  const std::vector<std::string> all{"bad1.png", "bad2.png", "bad3.png", "good.bmp"};

  prompts.answers = {kResultYes, kResultStopAsking};
  Select(window, all, "good.bmp");
  QTest::mouseClick(window.CreateButton(), Qt::LeftButton);
  ASSERT_EQ(prompts.shown.size(), 3u);  // the question, bad1.png's box, the summary
  EXPECT_EQ(prompts.shown[1].text.rfind("Error loading file bad1.png!", 0), 0u);
  // This refers to a string inside prompts.shown and must not be used once that list is cleared
  // for the next batch.
  const std::string& summary = prompts.shown[2].text;
  EXPECT_EQ(summary.rfind("1 written, 3 failed, 0 skipped.", 0), 0u) << summary;
  // The boxes for bad2.png and bad3.png were held back, but their failures are still counted and
  // named in the summary.
  for (const char* name : {"bad1.png", "bad2.png", "bad3.png"})
    EXPECT_NE(summary.find(std::string("Error loading file ") + name + "!"), std::string::npos);
  EXPECT_TRUE(QFile::exists("good.zelk"));

  // The next batch asks again.
  prompts.shown.clear();
  Select(window, all, "good.bmp");
  QTest::mouseClick(window.CreateButton(), Qt::LeftButton);
  // The question, a box for each of the three bad files, and the summary: the earlier choice to
  // stop asking is gone.
  ASSERT_EQ(prompts.shown.size(), 5u);
  for (size_t i = 1; i <= 3; ++i) EXPECT_EQ(prompts.shown[i].buttons, MessageButtons::OkStopAsking);
  EXPECT_EQ(prompts.shown[4].buttons, MessageButtons::OkCopy);
}

TEST(Commands, APreviewTheBatchHasWrittenOverIsMadeAgain) {
  ScopedWorkFolder work;
  MakePicture("b.bmp", 40, 30, kKitFormatBmp);
  ScriptedPrompts prompts;
  CConverterDlg window(nullptr, &prompts);
  window.EnablePreviewBox()->setChecked(true);
  window.show();
  QSignalSpy loads(&window, &CConverterDlg::PreviewLoaded);
  // This also selects b.bmp, which is what the export below works on.
  window.ReselectFile("b.bmp");
  ASSERT_TRUE(QTest::qWaitFor([&]() { return loads.count() == 1; }, kWaitMs));

  // Exported as bmp next to itself, the question answered Yes: b.bmp is
  // written over (the old one kept as b.bmp.bak).
  WhenModalOpens([](QWidget* modal) {
    auto* dialog = qobject_cast<CExportDlg*>(modal);
    ASSERT_NE(dialog, nullptr);
    dialog->FormatCombo()->setCurrentIndex(3);
    QTest::mouseClick(dialog->YesButton(), Qt::LeftButton);
  });
  QTest::mouseClick(window.ExportButton(), Qt::LeftButton);
  ASSERT_EQ(prompts.shown.size(), 1u);
  EXPECT_EQ(prompts.shown[0].caption, kReplaceFilesCaption);
  EXPECT_TRUE(QFile::exists("b.bmp.bak"));
  EXPECT_EQ(FocusedName(window), "b.bmp");
  // The source of the preview has changed on disk, so a second load is needed here. In the Create
  // test the focused file was untouched and the count stayed at one.
  ASSERT_TRUE(QTest::qWaitFor([&]() { return loads.count() == 2; }, kWaitMs));
  EXPECT_EQ(loads.at(1).at(0).toString(), "b.bmp");
  EXPECT_EQ(window.PreviewShownName(), "b.bmp");
  EXPECT_FALSE(window.PreviewBox()->Picture().isNull());
}

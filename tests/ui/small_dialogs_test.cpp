// The progress window, the export question and the About box.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QPlainTextEdit>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

#include "UiTestSupport.h"
#include "ui/AboutDlg.h"
#include "ui/ExportDlg.h"
#include "ui/MessageBoxPrompts.h"
#include "ui/ProgressDlg.h"

namespace {

// Drives the progress window, the export question, the About box and the message boxes with
// simulated clicks and keys, then checks what the user sees and what the caller gets back. The
// progress window is shown without blocking, so its tests act on it directly and count calls in a
// stub handler. The other windows block in exec() or ShowMessage(), so the user's part is handed
// to WhenModalOpens beforehand and runs while the window is open. Results are compared after the
// blocking call returns.
class CountingAbortHandler : public AbortHandler {
 public:
  int OnAbortRequest() override {
    ++calls;
    return kResultNo;
  }
  int calls = 0;
};

// Searches nested widgets too. Callers use contains() on the returned list, which compares whole
// strings, so a label's trailing blank counts, as in "Total ".
QStringList LabelTexts(const QWidget& window) {
  QStringList texts;
  for (const QLabel* label : window.findChildren<QLabel*>()) texts << label->text();
  return texts;
}

}  // namespace

TEST(ProgressDlg, AbortButtonCallsTheHandlerAndNothingElseEndsTheWindow) {
  CountingAbortHandler handler;
  CProgressDlg dialog(nullptr, &handler);
  dialog.show();
  EXPECT_EQ(dialog.windowTitle(), "Converting images");
  EXPECT_TRUE(dialog.AbortButton()->isDefault());
  EXPECT_EQ(dialog.AbortButton()->text(), "&Abort operation");
  EXPECT_EQ(dialog.windowModality(), Qt::ApplicationModal);
  EXPECT_FALSE(dialog.windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_TRUE(LabelTexts(dialog).contains("Curent state"));
  EXPECT_TRUE(LabelTexts(dialog).contains("Total "));
  EXPECT_TRUE(LabelTexts(dialog).contains("File"));

  // Two clicks must give two calls: the button stays usable after the handler has answered
  // kResultNo.
  QTest::mouseClick(dialog.AbortButton(), Qt::LeftButton);
  QTest::mouseClick(dialog.AbortButton(), Qt::LeftButton);
  EXPECT_EQ(handler.calls, 2);

  // Escape leaves the window up; a close request (from a close box a window
  // manager adds all the same) asks what the button asks, and leaves the
  // window up too.
  QTest::keyClick(&dialog, Qt::Key_Escape);
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(handler.calls, 2);
  // The QWindow exists because show() has run. Closing it sends the widget a close event from the
  // window side, and the count goes from 2 to 3.
  dialog.windowHandle()->close();
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(handler.calls, 3);
}

TEST(ProgressDlg, WithoutHandlerTheButtonDoesNothing) {
  CProgressDlg dialog(nullptr, nullptr);
  dialog.show();
  QTest::mouseClick(dialog.AbortButton(), Qt::LeftButton);
  EXPECT_TRUE(dialog.isVisible());
}

TEST(ProgressDlg, ProgressViewDrivesLabelAndBars) {
  CProgressDlg dialog(nullptr, nullptr);
  // Setters go through the interface, results are read from the dialog's own widgets, so the test
  // covers the link between them.
  ProgressView& view = dialog;
  view.SetFileLabel("chart.kap: Loading image...");
  view.SetTotalRange(3);
  view.SetTotalPosition(2);
  view.SetStagePosition(40);
  view.PumpMessages();
  EXPECT_EQ(dialog.FileLabel()->text(), "chart.kap: Loading image...");
  EXPECT_EQ(dialog.TotalBar()->maximum(), 3);
  EXPECT_EQ(dialog.TotalBar()->value(), 2);
  EXPECT_EQ(view.GetStagePosition(), 40);
  EXPECT_EQ(dialog.StageBar()->maximum(), 100);
}

TEST(ExportDlg, OffersTheFiveFormatsWithTheCallersPreselection) {
  CExportDlg dialog;
  EXPECT_EQ(dialog.windowTitle(), "Export images");
  QStringList items;
  for (int i = 0; i < dialog.FormatCombo()->count(); ++i) items << dialog.FormatCombo()->itemText(i);
  // The order matters as much as the names, since the dialog reports its choice as an index: 0 is
  // gif, 2 is png.
  EXPECT_EQ(items, (QStringList{"gif", "jpeg", "png", "bmp", "tiff"}));
  // Until SetFormatPosition is called no format is selected, which reads as -1.
  EXPECT_EQ(dialog.GetFormatPosition(), -1);
  EXPECT_TRUE(LabelTexts(dialog).contains("Select images format"));

  dialog.SetQuestion("Would you like to convert 3 file(s) into selected format?\nIt can take some time!");
  dialog.SetFormatPosition(0);
  EXPECT_EQ(dialog.FormatCombo()->currentText(), "gif");
  EXPECT_EQ(dialog.YesButton()->text(), "&Yes");
  EXPECT_EQ(dialog.NoButton()->text(), "&No");
  EXPECT_TRUE(dialog.YesButton()->isDefault());
}

TEST(ExportDlg, YesAcceptsWithTheChosenFormatAndNoRejects) {
  {
    CExportDlg dialog;
    dialog.SetFormatPosition(0);
    WhenModalOpens([&](QWidget*) {
      // Moves away from the preselected 0, so the 2 read after exec() can only come from this
      // choice.
      dialog.FormatCombo()->setCurrentIndex(2);
      QTest::mouseClick(dialog.YesButton(), Qt::LeftButton);
    });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(dialog.GetFormatPosition(), 2);
  }
  {
    CExportDlg dialog;
    dialog.SetFormatPosition(0);
    WhenModalOpens([&](QWidget*) { QTest::mouseClick(dialog.NoButton(), Qt::LeftButton); });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
  }
}

TEST(AboutDlg, NamesTheProductAndClosesWithOk) {
  CAboutDlg dialog;
  EXPECT_EQ(dialog.windowTitle(), "About");
  bool named = false;
  bool versioned = false;  // the project's version, as zelk --version tells it
  // The flags are or-ed over all labels because the two texts may stand in different ones.
  for (const QString& text : LabelTexts(dialog)) {
    named |= text.contains("Veltrano ZELK Converter Tool");
    // ZELK_VERSION has to be a string literal to join its neighbours. The comma ends the number: a
    // label saying "Version 1.2.3," would not match a version of 1.2.
    versioned |= text.contains("Version " ZELK_VERSION ",");
  }
  EXPECT_TRUE(named);
  EXPECT_TRUE(versioned);
  WhenModalOpens([](QWidget* modal) {
    QTest::mouseClick(modal->findChild<QPushButton*>(), Qt::LeftButton);
  });
  EXPECT_EQ(dialog.exec(), QDialog::Accepted);
}

TEST(MessageBoxPrompts, AFailureBoxOffersToStopAsking) {
  CMessageBoxPrompts prompts;
  // Both passes click the same OK button; only the check mark decides between kResultOk and
  // kResultStopAsking.
  for (const bool stop : {false, true}) {
    QString boxText;
    WhenModalOpens([&](QWidget* modal) {
      auto* check = modal->findChild<QCheckBox*>();
      ASSERT_NE(check, nullptr);
      EXPECT_EQ(check->text(), CMessageBoxPrompts::kStopAskingText);
      EXPECT_FALSE(check->isChecked());
      check->setChecked(stop);
      // The text is copied out before the click below closes the box.
      for (QLabel* label : modal->findChildren<QLabel*>())
        if (label->text().startsWith("Error")) boxText = label->text();
      for (QPushButton* button : modal->findChildren<QPushButton*>())
        if (button->text().contains("OK")) QTest::mouseClick(button, Qt::LeftButton);
    });
    const int answer = prompts.ShowMessage("Error loading file x.png!\nPNG: bad", "Information",
                                           MessageButtons::OkStopAsking, MessageIcon::Error);
    EXPECT_EQ(answer, stop ? kResultStopAsking : kResultOk);
    EXPECT_EQ(boxText, "Error loading file x.png!\nPNG: bad");
  }
}

TEST(MessageBoxPrompts, ASummaryCanBeCopiedWhole) {
  CMessageBoxPrompts prompts;
  const std::string text = "1 written, 1 failed, 0 skipped.\n\nFailed:\nError loading file x.png!\n    PNG: bad";
  QString shown;
  WhenModalOpens([&](QWidget* modal) {
    EXPECT_EQ(modal->windowTitle(), "Information");
    auto* view = modal->findChild<QPlainTextEdit*>();
    ASSERT_NE(view, nullptr);
    shown = view->toPlainText();
    EXPECT_TRUE(view->isReadOnly());
    // Emptied first, so that the final comparison proves the Copy button filled the clipboard and
    // not an earlier test.
    QApplication::clipboard()->clear();
    QPushButton* copy = nullptr;
    QPushButton* ok = nullptr;
    // The conditional picks which pointer is assigned: "&Copy" goes to copy, any other button to
    // ok.
    for (QPushButton* button : modal->findChildren<QPushButton*>())
      (button->text() == "&Copy" ? copy : ok) = button;
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(ok, nullptr);
    QTest::mouseClick(copy, Qt::LeftButton);
    EXPECT_TRUE(modal->isVisible());  // copying does not close it
    QTest::mouseClick(ok, Qt::LeftButton);
  });
  EXPECT_EQ(prompts.ShowMessage(text, "Information", MessageButtons::OkCopy, MessageIcon::Information),
            kResultOk);
  // Line breaks, the blank line and the four-space indent must survive both in the view and on the
  // clipboard.
  EXPECT_EQ(shown.toStdString(), text);
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), text);
}

// The main window: file list, folder tracking, keys, settings at start and
// the preview.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QAction>
#include <QLineEdit>
#include <QUrl>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include "UiTestSupport.h"
#include "kit/KitImage.h"
#include "sources/ReadOptions.h"
#include "sources/SourcesTestUtil.h"
#include "ui/ConverterDlg.h"
#include "ui/EncoderSettingsDlg.h"

namespace {

// The position of a name in this list is its row, so indexOf on the result can be passed to
// topLevelItem. The rows hold only until the list is filled again.
QStringList EntryNames(const CConverterDlg& window) {
  QStringList names;
  for (int i = 0; i < window.GetEntryCount(); ++i)
    names << QString::fromStdString(window.GetEntryName(i));
  return names;
}

// Reads the text the widget shows, row by row, so the result lines up with EntryNames.
QStringList Column1(const CConverterDlg& window) {
  QStringList texts;
  for (int i = 0; i < window.GetEntryCount(); ++i)
    texts << window.FileListCtrl()->topLevelItem(i)->text(1);
  return texts;
}

// -1 means that nothing is focused. Tests check for that before they pass the result to
// GetEntryName.
int FocusedIndex(const CConverterDlg& window) {
  for (int i = 0; i < window.GetEntryCount(); ++i)
    if (window.IsFocused(i)) return i;
  return -1;
}

int SelectedCount(const CConverterDlg& window) {
  int count = 0;
  for (int i = 0; i < window.GetEntryCount(); ++i) count += window.IsSelected(i) ? 1 : 0;
  return count;
}


}  // namespace

TEST(ConverterDlg, FileListShowsTheParentThenFoldersThenFilesInNameOrder) {
  ScopedWorkFolder work;
  // "f.jpg" is a folder with a picture's extension. It has to be listed among the folders, by what
  // it is and not by its name.
  for (const char* folder : {"Sub", "f.jpg", "alpha", "Zeta", "sub10", "sub9"})
    work.MakeFolder(folder);
  // Thirteen files are made and eleven are expected: b.tar and c, which has no extension, are left
  // out. Extensions count in either case, as a.PNG and g.KAP show, and a leading dot does not hide
  // a picture.
  for (const char* name : {"a.PNG", "b.tar", "c", "d.jpeg", "e.zelk", ".hidden.gif", "g.KAP",
                           "map10.png", "map9.png", "Map1.png", "map01.png", "B.bmp", "_x.png"})
    work.MakeFile(name, 10);
  ScriptedPrompts prompts;
  CConverterDlg window(nullptr, &prompts);

  // Whatever order the folder is read in.
  const QStringList folders{"..", "alpha", "f.jpg", "Sub", "sub9", "sub10", "Zeta"};
  // Names starting with a dot or an underscore come before the letters. Map1 and map01 have the
  // same number, so the one without the extra zero goes first, and both stand before map9 and
  // map10.
  const QStringList files{".hidden.gif", "_x.png",   "a.PNG",    "B.bmp",    "d.jpeg",
                          "e.zelk",      "g.KAP",    "Map1.png", "map01.png", "map9.png",
                          "map10.png"};
  EXPECT_EQ(EntryNames(window), folders + files);
  // The seven folder rows include "..", which shows <DIR> like the others.
  EXPECT_EQ(Column1(window).mid(0, 7), QStringList(7, "<DIR>"));
  EXPECT_EQ(Column1(window).mid(7), QStringList(11, "10"));
  // After a refill nothing is selected or focused.
  EXPECT_EQ(SelectedCount(window), 0);
  EXPECT_EQ(FocusedIndex(window), -1);
  EXPECT_EQ(window.FileListCtrl()->headerItem()->text(0), "File");
  EXPECT_EQ(window.FileListCtrl()->headerItem()->text(1), "Size");
  // Extended selection lets the user mark several files with Ctrl and Shift, which the batch
  // commands work on.
  EXPECT_EQ(window.FileListCtrl()->selectionMode(), QAbstractItemView::ExtendedSelection);
}

TEST(ConverterDlg, NameOrderIgnoresCaseAndReadsNumbersByValue) {
  // Each first name sorts before its second.
  const std::pair<const char*, const char*> ordered[] = {
      {"map9.png", "map10.png"},
      {"a.png", "B.png"},
      {"B.png", "c.png"},
      {"x2y", "x10y"},
      {"chart 9.kap", "chart 10.kap"},
      {"a1b2", "a1b10"},
      {"img007", "img8"},
      {"file", "file1"},
      {"file.png", "file1.png"},
      {"n99999999999999999999", "n100000000000000000000"},  // beyond 64 bits
      // Names equal but for case or leading zeros keep a fixed order.
      {"IMG.png", "img.png"},
      {"img7", "img07"},
      {"a07b0", "a7b1"},  // the numbers decide before the zeros
  };
  for (const auto& [first, second] : ordered) {
    SCOPED_TRACE(std::string(first) + " < " + second);
    // Each pair is tried in both directions, and a name against itself. A sort needs a strict
    // order: if two names were each less than the other, or one less than itself, the result of
    // sorting would be undefined.
    EXPECT_TRUE(CFileListCtrl::EntryNameLess(first, second));
    EXPECT_FALSE(CFileListCtrl::EntryNameLess(second, first));
    EXPECT_FALSE(CFileListCtrl::EntryNameLess(first, first));
  }
}

TEST(ConverterDlg, SizeTexts) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0"},           {1023, "1023"},        {1024, "1.0 K"},
      {1536, "1.5 K"},    {1048575, "1024.0 K"}, {1048576, "1.0 M"},
      {5242880, "5.0 M"}, {5ull << 30, "5120.0 M"},  // 4 GiB and more: the full size
  };
  // The unit is chosen from the byte count, before rounding. 1048575 is one byte short of a
  // megabyte, so it is shown in K, and 1048575 / 1024 = 1023.999 rounds to 1024.0. 5 GiB is 5 *
  // 1024 = 5120.0 M, as M is the largest unit used.
  for (const auto& [bytes, text] : cases) EXPECT_EQ(CFileListCtrl::FormatSizeText(bytes), text);

  ScopedWorkFolder work;
  work.MakeFile("big.tif", 5242880);
  work.MakeFile("small.bmp", 1536);
  ScriptedPrompts prompts;
  CConverterDlg window(nullptr, &prompts);
  const QStringList names = EntryNames(window);
  const QStringList sizes = Column1(window);
  // Names and sizes come from the same filled list, so the row of a name is also the row of its
  // size.
  EXPECT_EQ(sizes[names.indexOf("big.tif")], "5.0 M");
  EXPECT_EQ(sizes[names.indexOf("small.bmp")], "1.5 K");
}

TEST(ConverterDlg, NewUserStartsInTheWorkingDirectoryWithAnEmptyEditBox) {
  ScopedWorkFolder work;
  work.MakeFile("only.png");
  ScriptedPrompts prompts;
  CConverterDlg window(nullptr, &prompts);
  // With no saved folder the box stays empty, although the list already shows the working
  // directory.
  EXPECT_EQ(window.FolderEdit()->text(), "");
  EXPECT_TRUE(EntryNames(window).contains("only.png"));
  EXPECT_FALSE(window.EnablePreviewBox()->isChecked());
  // Nothing is written at start when no folder was saved.
  EXPECT_FALSE(QFile::exists(work.SettingsFile()));

  // Leaving the empty edit box: "Invalid folder name", and it stays empty.
  window.OnFolderEditKillFocus();
  ASSERT_EQ(prompts.shown.size(), 1u);
  EXPECT_EQ(prompts.shown[0].text, "Invalid folder name");
  EXPECT_EQ(prompts.shown[0].caption, "Error");
  EXPECT_EQ(prompts.shown[0].icon, MessageIcon::Error);
  EXPECT_EQ(window.FolderEdit()->text(), "");
  // The rejected text must not move the program to another folder.
  EXPECT_EQ(Canonical(QDir::currentPath()), Canonical(work.Path()));
}

TEST(ConverterDlg, SavedFolderIsRestoredAndAMissingOneIsIgnored) {
  ScopedWorkFolder work;
  work.MakeFolder("maps/north");
  const QString maps = Canonical(work.Path() + "/maps");
  {
    // The block matters: QSettings writes its values to the file at the latest when it is
    // destroyed, which has to happen before the window reads them.
    QSettings store(work.SettingsFile(), QSettings::IniFormat);
    store.setValue("SrcFolder", maps);
    store.setValue("EnablePreview", 1);
  }
  {
    ScriptedPrompts prompts;
    CConverterDlg window(nullptr, &prompts);
    EXPECT_EQ(Canonical(QDir::currentPath()), maps);
    EXPECT_EQ(window.FolderEdit()->text(), maps);
    EXPECT_TRUE(EntryNames(window).contains("north"));
    EXPECT_EQ(SelectedCount(window), 0);
    EXPECT_TRUE(window.EnablePreviewBox()->isChecked());
    // The preview is on, but no entry is focused after the start, so there is nothing to schedule.
    EXPECT_FALSE(window.PreviewTimer().isActive());
  }
  // The first window moved the whole process into maps/north's parent. Going back makes the
  // working directory differ from the folder saved before, so the checks below can tell which one
  // is used.
  QDir::setCurrent(work.Path());
  {
    QSettings store(work.SettingsFile(), QSettings::IniFormat);
    // Only the folder is replaced. EnablePreview keeps its value from the first part.
    store.setValue("SrcFolder", work.Path() + "/removed");
  }
  ScriptedPrompts prompts;
  CConverterDlg window(nullptr, &prompts);
  EXPECT_EQ(Canonical(QDir::currentPath()), Canonical(work.Path()));
  // Unlike at a new user's start, the box is not empty here: it shows the folder really in use
  // instead of the missing one.
  EXPECT_EQ(Canonical(window.FolderEdit()->text()), Canonical(work.Path()));
  EXPECT_TRUE(prompts.shown.empty());
}

TEST(ConverterDlg, TypingARelativePathMovesStepByStep) {
  ScopedWorkFolder work;
  work.MakeFolder("top/mid/low");
  work.MakeFile("top/mid/a.png");
  // Starting three folders deep leaves room for two steps up inside the work folder.
  QDir::setCurrent(work.Path() + "/top/mid/low");
  ScriptedPrompts prompts;
  CConverterDlg window(nullptr, &prompts);
  QLineEdit* edit = window.FolderEdit();

  // "." re-reads the folder; ".." goes up and selects the folder left;
  // "../" goes up once more and selects the first entry.
  QTest::keyClicks(edit, ".");
  EXPECT_EQ(Canonical(QDir::currentPath()), Canonical(work.Path() + "/top/mid/low"));
  QTest::keyClicks(edit, ".");
  // Each keystroke evaluates the whole text against the folder that is current at that moment. "."
  // stays in low, ".." leads to mid, and "../" is then taken from mid and leads to top.
  EXPECT_EQ(Canonical(QDir::currentPath()), Canonical(work.Path() + "/top/mid"));
  ASSERT_GE(FocusedIndex(window), 0);
  EXPECT_EQ(window.GetEntryName(FocusedIndex(window)), "low");
  EXPECT_TRUE(window.IsSelected(FocusedIndex(window)));
  QTest::keyClicks(edit, "/");
  EXPECT_EQ(Canonical(QDir::currentPath()), Canonical(work.Path() + "/top"));
  EXPECT_EQ(FocusedIndex(window), 0);
  EXPECT_EQ(edit->text(), "../");  // the edit keeps what was typed

  // Every change of folder is saved at once.
  QSettings store(work.SettingsFile(), QSettings::IniFormat);
  // Read from the settings file while the window still exists, so the value cannot come from a
  // save at closing.
  EXPECT_EQ(Canonical(store.value("SrcFolder").toString()), Canonical(work.Path() + "/top"));

  // A text that is not (yet) a folder changes nothing; Enter does nothing.
  edit->setText(work.Path() + "/to");
  QTest::keyClick(edit, Qt::Key_Return);
  EXPECT_EQ(Canonical(QDir::currentPath()), Canonical(work.Path() + "/top"));
  // After "p" the text names top, the folder already open. The texts ending in "/m" and "/mi" are
  // no folders and are passed over, and the final "d" completes top/mid, which is entered.
  QTest::keyClicks(edit, "p/mid");
  EXPECT_EQ(Canonical(QDir::currentPath()), Canonical(work.Path() + "/top/mid"));
  EXPECT_TRUE(EntryNames(window).contains("a.png"));
  EXPECT_TRUE(prompts.shown.empty());
}

TEST(ConverterDlg, LeavingTheEditBoxWithABadFolderResetsIt) {
  ScopedWorkFolder work;
  work.MakeFolder("one");
  ScriptedPrompts prompts;
  CConverterDlg window(nullptr, &prompts);
  window.ChangeFolder("one");
  // The saved form of the folder is the text expected back in the box after the bad input is
  // rejected.
  const QString one = QString::fromStdString(window.Settings().SrcFolder);
  window.FolderEdit()->setText(one);

  window.show();
  // Focus events reach widgets only in an active window. Without this, moving the focus to the
  // list might not count as leaving the edit box.
  QApplication::setActiveWindow(&window);
  window.FolderEdit()->setFocus();
  QTest::keyClicks(window.FolderEdit(), "/nothing");
  window.FileListCtrl()->setFocus(Qt::MouseFocusReason);  // focus moves to the list
  // The unfinished texts typed on the way brought no message. Only leaving the box does, and it
  // does so once.
  ASSERT_EQ(prompts.shown.size(), 1u);
  EXPECT_EQ(prompts.shown[0].text, "Invalid folder name");
  EXPECT_EQ(window.FolderEdit()->text(), one);
  EXPECT_EQ(QDir::currentPath(), one);
}

TEST(ConverterDlg, KeysInTheListOpenEntriesGoUpAndEscapeIsIgnored) {
  ScopedWorkFolder work;
  work.MakeFolder("maps/north");
  work.MakeFolder("maps/south");
  ScriptedPrompts prompts;
  CConverterDlg window(nullptr, &prompts);
  window.show();
  window.ChangeFolder("maps");
  CFileListCtrl* list = window.FileListCtrl();

  // Enter on a focused folder enters it.
  window.ReselectFile("north");
  QTest::keyClick(list, Qt::Key_Return);
  EXPECT_EQ(Canonical(QDir::currentPath()), Canonical(work.Path() + "/maps/north"));
  // A folder entered through the list is also written to the edit box, in the same form in which
  // it is saved.
  EXPECT_EQ(window.FolderEdit()->text().toStdString(), window.Settings().SrcFolder);

  // Backspace goes up, selects and focuses the folder left.
  QTest::keyClick(list, Qt::Key_Backspace);
  EXPECT_EQ(Canonical(QDir::currentPath()), Canonical(work.Path() + "/maps"));
  ASSERT_GE(FocusedIndex(window), 0);
  EXPECT_EQ(window.GetEntryName(FocusedIndex(window)), "north");
  // The folder that was left is both focused and selected, and nothing else is selected.
  EXPECT_EQ(SelectedCount(window), 1);
  EXPECT_EQ(window.FolderEdit()->text().toStdString(), window.Settings().SrcFolder);

  // Opening ".." works the same way.
  window.ChangeFolder("south");
  // Only the way of going up differs from Backspace. south must be picked afterwards, which also
  // shows that north is not simply remembered from before.
  window.ReselectFile("..");
  window.OpenFocusedEntry();
  EXPECT_EQ(window.GetEntryName(FocusedIndex(window)), "south");

  // Escape closes a plain QDialog by default. Here the window has to stay open, whether the key is
  // pressed in the list or in the edit box.
  QTest::keyClick(list, Qt::Key_Escape);
  QTest::keyClick(window.FolderEdit(), Qt::Key_Escape);
  EXPECT_TRUE(window.isVisible());
}

TEST(ConverterDlg, RootFolderHasNoParentEntry) {
  ScriptedPrompts prompts;
  ScopedWorkFolder work;
  CConverterDlg window(nullptr, &prompts);
  // This moves the working directory of the whole process, not just the window's view.
  window.ChangeFolder("/");
  EXPECT_FALSE(EntryNames(window).contains(".."));
  EXPECT_FALSE(EntryNames(window).contains("."));
  // Going up at the root stays there and selects the first entry.
  window.ChangeFolder("..");
  EXPECT_EQ(QDir::currentPath(), "/");
  // No folder was left, so there is no entry to go back to, and the first row is taken instead.
  EXPECT_EQ(FocusedIndex(window), 0);
}

TEST(ConverterDlg, BrowseChangesToTheChosenFolderAndAnEmptyChoiceKeepsIt) {
  ScopedWorkFolder work;
  work.MakeFolder("chosen");
  ScriptedPrompts prompts;
  CConverterDlg window(nullptr, &prompts);
  // An empty optional stands for a cancelled dialog, and an empty string for a dialog that
  // returned no path. Both have to leave the folder as it is.
  std::optional<std::string> answer;
  // The answer is captured by reference, so each later assignment is what the next call to
  // OnBrowseFolder gets.
  window.SetFolderChooser([&](QWidget*) { return answer; });

  window.OnBrowseFolder();  // cancelled
  EXPECT_EQ(window.FolderEdit()->text(), "");
  answer = (work.Path() + "/chosen").toStdString();
  window.OnBrowseFolder();
  EXPECT_EQ(Canonical(QDir::currentPath()), Canonical(work.Path() + "/chosen"));
  EXPECT_EQ(window.FolderEdit()->text().toStdString(), window.Settings().SrcFolder);
  answer = "";
  window.OnBrowseFolder();
  EXPECT_EQ(Canonical(QDir::currentPath()), Canonical(work.Path() + "/chosen"));
}

TEST(ConverterDlg, EnablePreviewIsSaved) {
  ScopedWorkFolder work;
  ScriptedPrompts prompts;
  CConverterDlg window(nullptr, &prompts);
  window.show();
  QTest::mouseClick(window.EnablePreviewBox(), Qt::LeftButton);
  ASSERT_TRUE(window.EnablePreviewBox()->isChecked());
  QSettings store(work.SettingsFile(), QSettings::IniFormat);
  // The value is read back from the file while the window is open, so the click itself saved it.
  EXPECT_EQ(store.value("EnablePreview").toInt(), 1);
  // One changed option writes the whole set of settings, not just its own key. A setting added to
  // or removed from the saved set changes this number.
  EXPECT_EQ(store.allKeys().size(), 13);
}

// A chart's preview shows the palette chosen in the settings, and is made
// again when that choice changes.
TEST(ConverterDlg, PreviewOfAChartShowsTheChosenPalette) {
  ScopedWorkFolder work;
  // Red by day, green by night.
  std::vector<std::vector<uint8_t>> rows(40, sourcestest::EncodeBsbRuns(std::vector<uint8_t>(60, 1), 1));
  // All 40 rows are 60 pixels of colour 1, which the header defines as 200,0,0 under RGB and
  // 0,90,0 under NGT. With one colour throughout, scaling cannot mix in another.
  sourcestest::WriteBytes((work.Path() + "/harbour.kap").toStdString(),
                       sourcestest::BuildBsb("BSB/NA=Harbour,RA=60,40\nRGB/1,200,0,0\nNGT/1,0,90,0\nIFM/1\n", 1, rows));
  ScriptedPrompts prompts;
  CConverterDlg window(nullptr, &prompts);
  window.show();
  const QStringList names = EntryNames(window);
  window.EnablePreviewBox()->setChecked(true);
  window.FileListCtrl()->setCurrentItem(window.FileListCtrl()->topLevelItem(names.indexOf("harbour.kap")));
  // Called directly, the tick makes the preview without waiting for the delay, so the result can
  // be checked on the next line.
  window.OnPreviewTimer();
  ASSERT_EQ(window.PreviewShownName(), "harbour.kap");
  // The picture is centred in the box, so the middle pixel belongs to the picture and not to the
  // white border, whatever the shape of the box.
  const QPoint middle(window.PreviewBox()->PixelSize().width() / 2, window.PreviewBox()->PixelSize().height() / 2);
  EXPECT_EQ(window.PreviewBox()->Picture().pixelColor(middle), QColor(200, 0, 0));

  WhenModalOpens([](QWidget* modal) {
    auto* dialog = static_cast<CEncoderSettingsDlg*>(modal);
    // The enum value is used as the position in the combo box, so the entries have to keep the
    // order of ChartPalette.
    dialog->ChartPaletteCombo()->setCurrentIndex(int(ChartPalette::Ngt));
    QTest::mouseClick(dialog->OkButton(), Qt::LeftButton);
  });
  QTest::mouseClick(window.SettingsButton(), Qt::LeftButton);
  // The focus does not change here, so the new colour can only come from the window making the
  // preview again by itself.
  EXPECT_TRUE(QTest::qWaitFor(
      [&]() { return window.PreviewBox()->Picture().pixelColor(middle) == QColor(0, 90, 0); }, kWaitMs));
}

TEST(ConverterDlg, PreviewFollowsTheFocusAfterTheDelayAndFitsTheBox) {
  ScopedWorkFolder work;
  // Twice as wide as high, and of one colour, so that the border above and below can be told from
  // the picture by sampling single pixels.
  CKitImage wide;
  ASSERT_TRUE(wide.Create(200, 100, 24));
  for (uint32_t y = 0; y < 100; ++y)
    for (uint32_t x = 0; x < 200; ++x) wide.SetPixelColor(x, y, MakeRgb(200, 0, 0));
  ASSERT_TRUE(wide.Save((work.Path() + "/wide.bmp").toStdString(), kKitFormatBmp));
  ASSERT_TRUE(wide.Save((work.Path() + "/other.bmp").toStdString(), kKitFormatBmp));
  ScriptedPrompts prompts;
  CConverterDlg window(nullptr, &prompts);
  window.show();
  const QStringList names = EntryNames(window);

  // Focus changes restart the one-shot timer; only the last entry counts.
  window.EnablePreviewBox()->setChecked(true);
  window.FileListCtrl()->setCurrentItem(window.FileListCtrl()->topLevelItem(names.indexOf("other.bmp")));
  window.FileListCtrl()->setCurrentItem(window.FileListCtrl()->topLevelItem(names.indexOf("wide.bmp")));
  EXPECT_TRUE(window.PreviewTimer().isActive());
  EXPECT_TRUE(window.PreviewTimer().isSingleShot());
  EXPECT_EQ(window.PreviewTimer().interval(), CConverterDlg::kPreviewDelayMs);
  // The pending item is kept as a row number. The second focus change has replaced the row of
  // other.bmp.
  EXPECT_EQ(window.PendingPreviewItem(), names.indexOf("wide.bmp"));
  // Nothing is loaded while the timer is still running.
  EXPECT_FALSE(window.PreviewImage().IsValid());
  window.OnPreviewTimer();
  EXPECT_EQ(window.PreviewShownName(), "wide.bmp");

  // The picture fills the box's width and is centred on white.
  const QSize box = window.PreviewBox()->PixelSize();
  const CKitImage& preview = window.PreviewImage();
  ASSERT_TRUE(preview.IsValid());
  // The preview image has the size of the box, border included, not the size of the scaled
  // picture.
  ASSERT_EQ(preview.GetWidth(), uint32_t(box.width()));
  ASSERT_EQ(preview.GetHeight(), uint32_t(box.height()));
  const QImage shown = window.PreviewBox()->Picture();
  ASSERT_EQ(shown.size(), box);
  // For a box of 300 x 240 the picture is 100 * 300 / 200 = 150 high and starts at (240 - 150) / 2
  // = 45. The samples are then taken at y = 22, 120 and 217: white, red, white. This needs a box
  // higher than half its width, or there is no border to sample.
  const int pictureHeight = int(100.0 * box.width() / 200.0);
  const int top = (box.height() - pictureHeight) / 2;
  EXPECT_EQ(shown.pixelColor(box.width() / 2, top / 2), QColor(Qt::white));
  EXPECT_EQ(shown.pixelColor(box.width() / 2, box.height() / 2), QColor(200, 0, 0));
  EXPECT_EQ(shown.pixelColor(box.width() / 2, box.height() - 1 - top / 2), QColor(Qt::white));

  // Switching the preview off empties the box; focusing a folder shows white.
  QTest::mouseClick(window.EnablePreviewBox(), Qt::LeftButton);
  // The picture goes away with the click itself, without waiting for a timer tick.
  EXPECT_FALSE(window.PreviewImage().IsValid());
  EXPECT_TRUE(window.PreviewBox()->Picture().isNull());
  window.FileListCtrl()->setCurrentItem(window.FileListCtrl()->topLevelItem(names.indexOf("other.bmp")));
  window.OnPreviewTimer();  // preview off: the tick does nothing
  EXPECT_FALSE(window.IsPreviewLoading());
  EXPECT_TRUE(window.PreviewBox()->Picture().isNull());

  // A refill clears everything and stops the timer.
  window.EnablePreviewBox()->setChecked(true);
  window.FileListCtrl()->setCurrentItem(window.FileListCtrl()->topLevelItem(names.indexOf("wide.bmp")));
  window.OnPreviewTimer();
  ASSERT_EQ(window.PreviewShownName(), "wide.bmp");
  window.FillFileList();
  EXPECT_FALSE(window.PreviewTimer().isActive());
  EXPECT_EQ(window.PreviewShownName(), "");
  EXPECT_FALSE(window.PreviewImage().IsValid());
  EXPECT_TRUE(window.PreviewBox()->Picture().isNull());
}

TEST(ConverterDlg, PreviewIsMadeAgainOnceTheBoxSizeHasSettled) {
  ScopedWorkFolder work;
  CKitImage wide;
  // The pixels are not painted, because this test looks only at sizes.
  ASSERT_TRUE(wide.Create(200, 100, 24));
  ASSERT_TRUE(wide.Save((work.Path() + "/wide.bmp").toStdString(), kKitFormatBmp));
  ScriptedPrompts prompts;
  CConverterDlg window(nullptr, &prompts);
  window.EnablePreviewBox()->setChecked(true);
  window.show();
  window.ReselectFile("wide.bmp");
  window.OnPreviewTimer();
  ASSERT_EQ(window.PreviewShownName(), "wide.bmp");
  const QSize before = window.PreviewBox()->PixelSize();

  // Created after the first preview was made, so the count starts at 0 and a count of 1 means the
  // remake.
  QSignalSpy loads(&window, &CConverterDlg::PreviewLoaded);
  window.resize(window.width() + 120, window.height() + 60);
  // No entry is focused in between. The change of size alone has to bring the new load.
  ASSERT_TRUE(QTest::qWaitFor([&]() { return loads.count() == 1; }, kWaitMs));
  const QSize after = window.PreviewBox()->PixelSize();
  // If the resize did not reach the box, the size checks below would pass with the old picture, so
  // the test stops here.
  ASSERT_NE(after, before);
  EXPECT_EQ(window.PreviewBox()->Picture().size(), after);
  EXPECT_EQ(window.PreviewImage().GetWidth(), uint32_t(after.width()));
  // The file shown is only made again: no "Loading image..." meanwhile.
  EXPECT_FALSE(window.PreviewBox()->IsShowingLoading());
}

namespace {

// True when something other than white is drawn in `image`.
bool DrawsMoreThanWhite(const QImage& image) {
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixelColor(x, y) != QColor(Qt::white)) return true;
  // A null image has no pixels and ends here as well, so a false result alone does not show that
  // anything was rendered.
  return false;
}

}  // namespace

TEST(ConverterDlg, PreviewTellsWhyAFileCannotBeShown) {
  ScopedWorkFolder work;
  CKitImage picture;
  ASSERT_TRUE(picture.Create(60, 40, 24));
  for (uint32_t y = 0; y < 40; ++y)
    for (uint32_t x = 0; x < 60; ++x) picture.SetPixelColor(x, y, MakeRgb(200, 0, 0));
  ASSERT_TRUE(picture.Save((work.Path() + "/good.png").toStdString(), kKitFormatPng));
  {
    const QByteArray png = ReadAll(work.Path() + "/good.png");
    QFile cut(work.Path() + "/cut.png");
    ASSERT_TRUE(cut.open(QIODevice::WriteOnly));
    // Half of the bytes leave the start of the file intact, so it is still recognised as a PNG and
    // fails only while it is read. note.gif, in contrast, is no picture from its first byte.
    cut.write(png.left(png.size() / 2));
    QFile note(work.Path() + "/note.gif");
    ASSERT_TRUE(note.open(QIODevice::WriteOnly));
    note.write("Remember to bring the charts.\n");
  }
  ScriptedPrompts prompts;
  CConverterDlg window(nullptr, &prompts);
  window.EnablePreviewBox()->setChecked(true);
  window.show();
  CPreviewBox* box = window.PreviewBox();
  QSignalSpy loads(&window, &CConverterDlg::PreviewLoaded);
  // Focuses `name` and has its preview loaded: the first time as the timer
  // does it, with the result coming back through the event loop, then at
  // once.
  const auto focus = [&](const char* name) {
    // Counting from before the focus change matters, as OnPreviewTimer can finish the load before
    // the wait begins. The wait then sees the higher count at once.
    const qsizetype before = loads.count();
    window.ReselectFile(name);
    // Skipped on the first call, when the timer has to fire by itself. Later calls run the tick
    // directly and save the delay.
    if (before > 0) window.OnPreviewTimer();
    return QTest::qWaitFor([&]() { return loads.count() > before; }, kWaitMs);
  };

  for (const char* name : {"cut.png", "note.gif"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(focus(name));
    EXPECT_EQ(window.PreviewShownName(), name);
    EXPECT_FALSE(box->IsShowingLoading());
    EXPECT_TRUE(box->Picture().isNull());
    EXPECT_FALSE(box->Reason().isEmpty());
    EXPECT_FALSE(box->Reason().contains('\n')) << box->Reason().toStdString();
    // grab() renders the widget, so this shows that the reason is really painted and not just
    // stored.
    EXPECT_TRUE(DrawsMoreThanWhite(box->grab().toImage()));
    if (QString(name) == "cut.png") {
      // Only the wording for the PNG is pinned down. For the text file it is enough that there is
      // some reason, on one line.
      EXPECT_TRUE(box->Reason().startsWith("PNG: ")) << box->Reason().toStdString();
    }
  }
  EXPECT_TRUE(prompts.shown.empty());  // told in the box, not in a message

  // A good file shows its picture and no reason.
  ASSERT_TRUE(focus("good.png"));
  // The reason left by note.gif has to be gone, not just covered by the picture.
  EXPECT_TRUE(box->Reason().isEmpty());
  ASSERT_FALSE(box->Picture().isNull());
  EXPECT_EQ(box->Picture().pixelColor(box->PixelSize().width() / 2, box->PixelSize().height() / 2),
            QColor(200, 0, 0));

  // A folder entry empties the box, without a word.
  ASSERT_TRUE(focus("cut.png"));
  ASSERT_FALSE(box->Reason().isEmpty());
  // PreviewLoaded is also sent for a folder entry; the wait inside `focus` depends on it.
  ASSERT_TRUE(focus(".."));
  EXPECT_TRUE(box->Reason().isEmpty());
  EXPECT_TRUE(box->Picture().isNull());
  EXPECT_FALSE(DrawsMoreThanWhite(box->grab().toImage()));
}

TEST(ConverterDlg, ListKeysTooltipsRelativeFolderAndDrops) {
  ScopedWorkFolder work;
  work.MakeFolder("sub");
  // 124 characters with the extension.
  const QString longName = QString(120, QChar('m')) + ".png";
  work.MakeFile("sub/" + longName, 10);
  work.MakeFile("sub/b.png", 10);
  work.MakeFile("a.png", 10);
  ScriptedPrompts prompts;
  CConverterDlg window(nullptr, &prompts);
  window.show();
  window.activateWindow();
  CFileListCtrl* list = window.FileListCtrl();
  list->setFocus(Qt::TabFocusReason);

  // Right after start nothing is current: Enter opens nothing.
  EXPECT_EQ(FocusedIndex(window), -1);
  // The key goes to the list without a current item, and must neither change the folder nor ask to
  // convert anything.
  QTest::keyClick(list, Qt::Key_Return);
  EXPECT_EQ(Canonical(QDir::currentPath()), Canonical(work.Path()));
  EXPECT_TRUE(prompts.shown.empty());

  // A folder typed relative to the current one is kept on leaving the box.
  QTest::keyClicks(window.FolderEdit(), "sub");
  EXPECT_EQ(Canonical(QDir::currentPath()), Canonical(work.Path() + "/sub"));
  // The box still says "sub", but sub is now the current folder and contains no folder of that
  // name. Read afresh, the text would be rejected, so leaving the box must accept it as the folder
  // already entered.
  window.OnFolderEditKillFocus();
  EXPECT_TRUE(prompts.shown.empty());
  EXPECT_EQ(Canonical(QDir::currentPath()), Canonical(work.Path() + "/sub"));

  // Long names carry their whole text as a tooltip.
  const QStringList names = EntryNames(window);
  // indexOf gives -1 for a missing name, and topLevelItem(-1) is null, so the test has to stop
  // before the tooltip is read.
  ASSERT_TRUE(names.contains(longName));
  EXPECT_EQ(list->topLevelItem(names.indexOf(longName))->toolTip(0), longName);

  // F5 reads the folder again and keeps the focused and selected entries.
  list->clearSelection();
  window.ReselectFile("b.png");
  // Made after the list was filled, so it appears only if the folder is read again.
  work.MakeFile("sub/c.png", 10);
  QAction* refresh = nullptr;
  // The action is found by its shortcut and triggered directly, so the result does not depend on
  // which widget has the keyboard focus.
  for (QAction* action : window.actions())
    if (action->shortcut() == QKeySequence(Qt::Key_F5)) refresh = action;
  ASSERT_NE(refresh, nullptr);
  refresh->trigger();
  EXPECT_TRUE(EntryNames(window).contains("c.png"));
  ASSERT_GE(FocusedIndex(window), 0);
  EXPECT_EQ(window.GetEntryName(FocusedIndex(window)), "b.png");
  // A plain FillFileList leaves nothing selected. The refresh has to put both focus and selection
  // back on b.png, and must not add the new file.
  EXPECT_EQ(SelectedCount(window), 1);

  // Files dropped on the window: their folder, with them selected.
  EXPECT_TRUE(window.acceptDrops());
  // a.png lies one folder above the current one, so the drop has to change the folder before it
  // can select the file.
  window.OpenDroppedUrls({QUrl::fromLocalFile(work.Path() + "/a.png")});
  EXPECT_EQ(Canonical(QDir::currentPath()), Canonical(work.Path()));
  ASSERT_GE(FocusedIndex(window), 0);
  EXPECT_EQ(window.GetEntryName(FocusedIndex(window)), "a.png");
  EXPECT_EQ(SelectedCount(window), 1);
}

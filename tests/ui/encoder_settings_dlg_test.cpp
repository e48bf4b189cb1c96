// "ZELK encoder settings": mappings between stored values and controls,
// size validation, the destination folder controls and its check on OK,
// and the command around the dialog.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QComboBox>
#include <QFileDevice>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSlider>
#include <QTest>
#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "UiTestSupport.h"
#include "settings/ConversionSettings.h"
#include "ui/EncoderSettingsDlg.h"

namespace {

// Runs the dialog's OK on `settings` without changing any control.
ConversionSettings OkUnchanged(const ConversionSettings& stored) {
  // No answer is scripted and no message may appear, so callers must pass settings whose sizes are
  // in range and, when "Select" is stored, a destination folder that exists.
  ScriptedPrompts prompts;
  CEncoderSettingsDlg dialog(nullptr, prompts);
  dialog.LoadFrom(stored);
  dialog.accept();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_TRUE(prompts.shown.empty());
  // StoreTo writes into an existing object. Starting from a copy of the stored values means a
  // member it leaves alone comes back as it went in.
  ConversionSettings result = stored;
  dialog.StoreTo(result);
  return result;
}

}  // namespace

TEST(EncoderSettingsDlg, ZoomMaskShownAndStored) {
  struct Case {
    int32_t stored;
    const char* shown;
    int32_t afterOk;
  };
  // The masks 0, 255 and 253 come back as they were. 7 and -1 match no entry, so they are shown as
  // "From 25%" and OK replaces them with 253.
  for (const Case& c : {Case{0, "None", 0}, Case{255, "From 50%", 255}, Case{7, "From 25%", 253},
                        Case{253, "From 25%", 253}, Case{-1, "From 25%", 253}}) {
    ConversionSettings stored;
    stored.ZoomLevelsMask = c.stored;
    ScriptedPrompts prompts;
    CEncoderSettingsDlg dialog(nullptr, prompts);
    dialog.LoadFrom(stored);
    EXPECT_EQ(dialog.ZoomCombo()->currentText(), c.shown) << c.stored;
    // The first dialog only checks what is shown; the round trip runs in a second one that
    // OkUnchanged opens on the same stored values.
    EXPECT_EQ(OkUnchanged(stored).ZoomLevelsMask, c.afterOk) << c.stored;
  }
}

TEST(EncoderSettingsDlg, DefaultsShowAndComeBackUnchanged) {
  ConversionSettings defaults;
  ScriptedPrompts prompts;
  CEncoderSettingsDlg dialog(nullptr, prompts);
  dialog.LoadFrom(defaults);
  EXPECT_EQ(dialog.windowTitle(), "ZELK encoder settings");
  EXPECT_EQ(dialog.FrameWidthEdit()->text(), "160");
  EXPECT_EQ(dialog.PreviewHeightEdit()->text(), "640");
  EXPECT_EQ(dialog.EncoderCombo()->currentText(), "gif");
  EXPECT_EQ(dialog.DepthCombo()->currentText(), "24bpp");
  EXPECT_EQ(dialog.ChartPaletteCombo()->currentText(), "RGB (daylight)");
  EXPECT_EQ(dialog.QualitySlider()->value(), 80);
  EXPECT_TRUE(dialog.SameFolderRadio()->isChecked());
  EXPECT_EQ(dialog.FolderEdit()->text(), "");

  const ConversionSettings back = OkUnchanged(defaults);
  EXPECT_EQ(back.FrameSizeX, 160);
  EXPECT_EQ(back.FrameSizeY, 160);
  EXPECT_EQ(back.MiniFrameSizeX, 640);
  EXPECT_EQ(back.MiniFrameSizeY, 640);
  EXPECT_EQ(back.EncoderCode, 0);
  // The stored number is a code, not the bit count: the depth shown above as "24bpp" is stored as
  // 1, just as "gif" is stored as 0.
  EXPECT_EQ(back.ColorDepth, 1);
  EXPECT_EQ(back.JpegQuality, 80);
  EXPECT_EQ(back.DstFolderAsSame, 1);
  EXPECT_EQ(back.DstFolder, "");  // empty stays empty, no separator
  // The list shows "RGB (daylight)", but only the leading palette name is stored.
  EXPECT_EQ(back.ChartPalette, "RGB");
}

TEST(EncoderSettingsDlg, ChartPaletteShownAndStored) {
  ScriptedPrompts prompts;
  CEncoderSettingsDlg dialog(nullptr, prompts);
  ConversionSettings settings;
  settings.ChartPalette = "NGT";
  dialog.LoadFrom(settings);
  EXPECT_EQ(dialog.ChartPaletteCombo()->currentText(), "NGT (night)");
  // This stops the test on a wrong count, since the loop below would pass without checking
  // anything on an empty list. A palette added to or removed from the list needs this number
  // changed too.
  ASSERT_EQ(dialog.ChartPaletteCombo()->count(), 8);
  // Every entry stores the palette it names.
  for (int i = 0; i < dialog.ChartPaletteCombo()->count(); ++i) {
    dialog.ChartPaletteCombo()->setCurrentIndex(i);
    dialog.StoreTo(settings);
    // An entry starts with the name it stores, as "NGT (night)" does with "NGT", so the prefix
    // test works without repeating the list here.
    EXPECT_TRUE(dialog.ChartPaletteCombo()->currentText().startsWith(QString::fromStdString(settings.ChartPalette)))
        << settings.ChartPalette;
  }
  // A name the list lacks shows and stores the default.
  settings.ChartPalette = "XYZ";
  EXPECT_EQ(OkUnchanged(settings).ChartPalette, "RGB");
}

TEST(EncoderSettingsDlg, StoredValuesTheControlsCannotHoldAreCorrected) {
  ScopedWorkFolder work;
  // The folder has to exist: the settings below select it instead of the source folder, so OK
  // checks it, and a missing one would bring up a question that OkUnchanged does not expect.
  work.MakeFolder("maps/out");
  const std::string folder = (work.Path() + "/maps/out").toStdString();
  ConversionSettings stored;
  stored.JpegQuality = 0;
  stored.DstFolder = folder;
  stored.DstFolderAsSame = 0;
  stored.EncoderCode = 9;
  stored.ColorDepth = 0;
  const ConversionSettings back = OkUnchanged(stored);
  // 0 lies below the lowest quality the slider can hold, so it comes back as 1.
  EXPECT_EQ(back.JpegQuality, 1);
  EXPECT_EQ(back.DstFolder, folder + "/");
  EXPECT_EQ(back.DstFolderAsSame, 0);
  EXPECT_EQ(back.EncoderCode, 0);  // an unknown format shows and stores the default
  // 0 is a valid depth and differs from the default of 1, so getting 0 back shows that it was kept
  // and not replaced like the format above.
  EXPECT_EQ(back.ColorDepth, 0);
}

TEST(EncoderSettingsDlg, SizesOutsideTheirRangesAreRefused) {
  struct Case {
    // Points to the accessor, not to a widget, because each case builds its own dialog and the
    // field exists only once that dialog does.
    QLineEdit* (CEncoderSettingsDlg::*field)() const;
    const char* value;
    const char* message;  // "" when accepted
  };
  // Both limits belong to the range: 32 and 512 pass while 31 and 513 fail. Empty text gets the
  // message without a range, whereas 99999999999, too large for a 32-bit integer, still gets the
  // one with the range.
  const Case cases[] = {
      {&CEncoderSettingsDlg::FrameWidthEdit, "31", "Please enter an integer between 32 and 512."},
      {&CEncoderSettingsDlg::FrameWidthEdit, "513", "Please enter an integer between 32 and 512."},
      {&CEncoderSettingsDlg::FrameWidthEdit, "32", ""},
      {&CEncoderSettingsDlg::FrameWidthEdit, "512", ""},
      {&CEncoderSettingsDlg::FrameHeightEdit, "0", "Please enter an integer between 32 and 512."},
      {&CEncoderSettingsDlg::PreviewWidthEdit, "127", "Please enter an integer between 128 and 1024."},
      {&CEncoderSettingsDlg::PreviewHeightEdit, "1025", "Please enter an integer between 128 and 1024."},
      {&CEncoderSettingsDlg::PreviewWidthEdit, "128", ""},
      {&CEncoderSettingsDlg::PreviewHeightEdit, "1024", ""},
      {&CEncoderSettingsDlg::PreviewHeightEdit, "", "Please enter an integer."},
      {&CEncoderSettingsDlg::FrameHeightEdit, "99999999999", "Please enter an integer between 32 and 512."},
  };
  for (const Case& c : cases) {
    ScriptedPrompts prompts;
    CEncoderSettingsDlg dialog(nullptr, prompts);
    dialog.LoadFrom(ConversionSettings{});
    // A dialog that was never shown counts as hidden, so without this the check that a refused OK
    // leaves it open would fail.
    dialog.show();
    QLineEdit* edit = (dialog.*c.field)();
    edit->setText(c.value);
    QTest::mouseClick(dialog.OkButton(), Qt::LeftButton);
    if (*c.message == '\0') {
      EXPECT_EQ(dialog.result(), QDialog::Accepted) << c.value;
      EXPECT_TRUE(prompts.shown.empty()) << c.value;
      ConversionSettings back;
      dialog.StoreTo(back);
      // Reads back the member that belongs to the edited field. The last branch stands for the
      // preview height, because no accepted case edits the frame height; adding one would need a
      // branch for FrameSizeY.
      EXPECT_EQ(QString::number((edit == dialog.FrameWidthEdit()) ? back.FrameSizeX
                                : (edit == dialog.PreviewWidthEdit()) ? back.MiniFrameSizeX
                                                                       : back.MiniFrameSizeY),
                c.value);
    } else {
      EXPECT_FALSE(dialog.isHidden()) << c.value;
      EXPECT_NE(dialog.result(), QDialog::Accepted) << c.value;
      // Must stop the test on a mismatch, because the next line reads the first message.
      ASSERT_EQ(prompts.shown.size(), 1u) << c.value;
      EXPECT_EQ(prompts.shown[0].text, c.message);
      EXPECT_EQ(dialog.focusWidget(), edit) << c.value;
    }
  }
}

TEST(EncoderSettingsDlg, FirstFailingFieldInDialogOrderGetsTheMessage) {
  // Order: frame height, frame width, preview height, preview width.
  ScriptedPrompts prompts;
  CEncoderSettingsDlg dialog(nullptr, prompts);
  dialog.LoadFrom(ConversionSettings{});
  dialog.show();
  // Three fields are wrong at once. Frame height is still valid, so frame width (3) is reported
  // first; once that is 64, preview height (2) comes before preview width (1); a frame height of 8
  // then goes ahead of both.
  dialog.PreviewWidthEdit()->setText("1");
  dialog.PreviewHeightEdit()->setText("2");
  dialog.FrameWidthEdit()->setText("3");
  EXPECT_FALSE(dialog.ValidateSizes());
  EXPECT_EQ(dialog.focusWidget(), dialog.FrameWidthEdit());
  dialog.FrameWidthEdit()->setText("64");
  EXPECT_FALSE(dialog.ValidateSizes());
  EXPECT_EQ(dialog.focusWidget(), dialog.PreviewHeightEdit());
  dialog.FrameHeightEdit()->setText("8");
  EXPECT_FALSE(dialog.ValidateSizes());
  EXPECT_EQ(dialog.focusWidget(), dialog.FrameHeightEdit());
  // Three failed calls give three messages, so a call stops at its first bad field and does not
  // report the others.
  ASSERT_EQ(prompts.shown.size(), 3u);
  EXPECT_EQ(prompts.shown[1].text, "Please enter an integer between 128 and 1024.");
}

TEST(EncoderSettingsDlg, TypingOrBrowsingAFolderSelectsSelect) {
  ScriptedPrompts prompts;
  CEncoderSettingsDlg dialog(nullptr, prompts);
  dialog.LoadFrom(ConversionSettings{});
  dialog.show();
  ASSERT_TRUE(dialog.SameFolderRadio()->isChecked());
  QTest::keyClicks(dialog.FolderEdit(), "x");
  EXPECT_TRUE(dialog.SelectFolderRadio()->isChecked());

  // Browsing: a cancelled choice changes nothing, a made one selects "Select".
  dialog.SameFolderRadio()->setChecked(true);
  // The chooser captures this by reference, so assigning to it later changes what the next Browse
  // returns. Without a value it stands for a cancelled choice.
  std::optional<std::string> answer;
  dialog.SetFolderChooser([&](QWidget*) { return answer; });
  QTest::mouseClick(dialog.BrowseButton(), Qt::LeftButton);
  EXPECT_TRUE(dialog.SameFolderRadio()->isChecked());
  EXPECT_EQ(dialog.FolderEdit()->text(), "x");
  answer = "/data/maps";
  QTest::mouseClick(dialog.BrowseButton(), Qt::LeftButton);
  EXPECT_TRUE(dialog.SelectFolderRadio()->isChecked());
  EXPECT_EQ(dialog.FolderEdit()->text(), "/data/maps");
}

TEST(EncoderSettingsDlg, CommandSavesOnOkOnlyAndAllAtOnce) {
  ScopedWorkFolder work;
  ConversionSettings settings;
  settings.ZoomLevelsMask = 7;
  // This folder need not exist, since "Same as source folder" is stored with it. The missing
  // separator and the mask 7 are both values that OK would change, so they show whether the
  // settings were touched.
  settings.DstFolder = "/out";
  settings.DstFolderAsSame = 1;

  // Cancel after typing: nothing changes, nothing is written.
  ScriptedPrompts prompts;
  // Has to be set up before EditEncoderSettings is called, because that call returns only after
  // the dialog has been closed.
  WhenModalOpens([](QWidget* modal) {
    auto* dialog = static_cast<CEncoderSettingsDlg*>(modal);
    QTest::keyClicks(dialog->FolderEdit(), "/elsewhere");
    QTest::mouseClick(dialog->CancelButton(), Qt::LeftButton);
  });
  EXPECT_FALSE(EditEncoderSettings(nullptr, settings, prompts));
  EXPECT_EQ(settings.DstFolder, "/out");
  EXPECT_EQ(settings.DstFolderAsSame, 1);
  EXPECT_FALSE(QFile::exists(work.SettingsFile()));

  // OK without changes normalises and saves every value.
  WhenModalOpens([](QWidget* modal) {
    QTest::mouseClick(static_cast<CEncoderSettingsDlg*>(modal)->OkButton(), Qt::LeftButton);
  });
  EXPECT_TRUE(EditEncoderSettings(nullptr, settings, prompts));
  EXPECT_EQ(settings.ZoomLevelsMask, 253);
  EXPECT_EQ(settings.DstFolder, "/out/");
  QSettings store(work.SettingsFile(), QSettings::IniFormat);
  EXPECT_EQ(store.value("ZoomLevelsMask").toInt(), 253);
  EXPECT_EQ(store.value("DstFolder").toString(), "/out/");
  // The file did not exist before this OK, so all 13 keys come from this one save, although only
  // two values changed. A setting added to the file changes this count.
  EXPECT_EQ(store.allKeys().size(), 13);
}

TEST(EncoderSettingsDlg, JpegQualityShowsItsNumberAndOnlyJpegFramesCanChangeIt) {
  ConversionSettings stored;
  stored.JpegQuality = 72;
  stored.EncoderCode = 1;  // jpeg
  ScriptedPrompts prompts;
  CEncoderSettingsDlg dialog(nullptr, prompts);
  dialog.LoadFrom(stored);
  EXPECT_EQ(dialog.QualityValueLabel()->text(), "72");
  EXPECT_TRUE(dialog.QualitySlider()->isEnabled());
  dialog.QualitySlider()->setValue(55);
  EXPECT_EQ(dialog.QualityValueLabel()->text(), "55");

  // Only JPEG frames use it.
  const std::pair<const char*, bool> formats[] = {
      {"gif", false}, {"jpeg", true}, {"png", false}, {"bmp", false}, {"tiff", false}};
  // The order matters after the loop: it ends on tiff, so the slider is disabled when OK is
  // pressed and the format stored is 4.
  for (const auto& [format, uses] : formats) {
    dialog.EncoderCombo()->setCurrentText(format);
    EXPECT_EQ(dialog.QualitySlider()->isEnabled(), uses) << format;
    EXPECT_EQ(dialog.QualityValueLabel()->isEnabled(), uses) << format;
  }
  // Disabled, it keeps its value, which OK stores.
  dialog.accept();
  ConversionSettings result = stored;
  dialog.StoreTo(result);
  EXPECT_EQ(result.JpegQuality, 55);
  EXPECT_EQ(result.EncoderCode, 4);

  // Opened on a format without it, the slider starts disabled.
  stored.EncoderCode = 2;
  CEncoderSettingsDlg png(nullptr, prompts);
  png.LoadFrom(stored);
  EXPECT_FALSE(png.QualitySlider()->isEnabled());
  // The label shows 72 and not 55, because the changed quality was stored into `result` while
  // `stored` kept its own.
  EXPECT_EQ(png.QualityValueLabel()->text(), "72");
}

// OK with "Select" checks the destination folder: a missing one is offered
// to be made, one that cannot take files is refused with the reason, and a
// refused folder keeps the dialog open with the field focused. With "Same
// as source folder" the text is not looked at.
TEST(EncoderSettingsDlg, OkChecksTheDestinationFolderWithSelectOnly) {
  constexpr MessageButtons kOk = MessageButtons::Ok;
  constexpr MessageButtons kYesNo = MessageButtons::YesNo;
  constexpr MessageIcon kError = MessageIcon::Error;
  constexpr MessageIcon kQuestion = MessageIcon::Question;
  struct Message {
    std::string text;
    MessageButtons buttons;
    MessageIcon icon;
  };
  struct Case {
    const char* name;
    std::string folder;
    bool select;  // "Select" rather than "Same as source folder"
    // Replies handed to the prompts. The end of the loop also uses them to tell whether the case
    // expected a question at all.
    std::deque<int> answers;
    bool accepted;
    std::vector<Message> messages;
    bool rootOnlyDiffers = false;  // root writes into read-only folders
  };
  const std::string question = " does not exist.\nWould you like to create it?";
  // A Yes does not guarantee success: plain.txt is a regular file, so making plain.txt/inner fails
  // and an error follows the question. Text made only of blanks is treated like empty text.
  const std::vector<Case> cases = {
      {"usable folder", "out", true, {}, true, {}},
      {"missing, created", "made/deeper", true, {kResultYes}, true,
       {{"The folder made/deeper" + question, kYesNo, kQuestion}}},
      {"missing, declined", "made/deeper", true, {kResultNo}, false,
       {{"The folder made/deeper" + question, kYesNo, kQuestion}}},
      {"missing, cannot be created", "plain.txt/inner", true, {kResultYes}, false,
       {{"The folder plain.txt/inner" + question, kYesNo, kQuestion},
        {"The folder plain.txt/inner cannot be created:\nmkdir plain.txt/inner: not a directory", kOk, kError}}},
      {"a regular file", "plain.txt", true, {}, false, {{"plain.txt is not a folder.", kOk, kError}}},
      {"read-only folder", "locked", true, {}, false,
       {{"The folder locked cannot be written:\ncannot create a file in locked: permission denied", kOk, kError}},
       true},
      {"empty text", "", true, {}, false, {{"Please choose a destination folder.", kOk, kError}}},
      {"blank text", "  ", true, {}, false, {{"Please choose a destination folder.", kOk, kError}}},
      {"same as source, text names nothing", "nowhere/at/all", false, {}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.rootOnlyDiffers && ::geteuid() == 0) continue;
    // A new folder for each case, in which the relative names of the table are looked up. One case
    // creates made/deeper and the next needs it to be missing, so they cannot share a folder.
    ScopedWorkFolder work;
    work.MakeFolder("out");
    work.MakeFolder("locked");
    work.MakeFile("plain.txt");
    const QString locked = work.Path() + "/locked";
    // The owner can still list and enter the folder but cannot create a file in it, which is what
    // the "read-only folder" case needs.
    QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::ExeOwner);

    ScriptedPrompts prompts;
    prompts.answers = c.answers;
    // The dialog can no longer be asked once EditEncoderSettings has returned, so the callback
    // copies what the checks below need into these variables.
    bool stayedOpen = false, fieldFocused = false;
    QString selected;
    WhenModalOpens([&](QWidget* modal) {
      auto* dialog = static_cast<CEncoderSettingsDlg*>(modal);
      // Text first, then the radio button: editing the folder can itself select "Select", which
      // would undo the choice of "Same as source folder".
      dialog->FolderEdit()->setText(QString::fromStdString(c.folder));
      (c.select ? dialog->SelectFolderRadio() : dialog->SameFolderRadio())->setChecked(true);
      // Moves the focus elsewhere, so that finding it on the folder field afterwards proves the
      // refusal put it there.
      dialog->FrameWidthEdit()->setFocus();
      QTest::mouseClick(dialog->OkButton(), Qt::LeftButton);
      stayedOpen = dialog->isVisible();
      if (!stayedOpen) return;
      fieldFocused = dialog->focusWidget() == dialog->FolderEdit();
      selected = dialog->FolderEdit()->selectedText();
      // A refused OK leaves the dialog open, and EditEncoderSettings would not return until
      // something closes it.
      QTest::mouseClick(dialog->CancelButton(), Qt::LeftButton);
    });
    ConversionSettings settings;
    EXPECT_EQ(EditEncoderSettings(nullptr, settings, prompts), c.accepted);
    QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    EXPECT_EQ(prompts.shown.size(), c.messages.size());
    // The size check above does not stop the test, so the loop runs only to the end of the shorter
    // list.
    for (size_t i = 0; i < std::min(prompts.shown.size(), c.messages.size()); ++i) {
      EXPECT_EQ(prompts.shown[i].text, c.messages[i].text);
      EXPECT_EQ(prompts.shown[i].caption, "ZELK encoder settings");
      EXPECT_EQ(prompts.shown[i].buttons, c.messages[i].buttons);
      EXPECT_EQ(prompts.shown[i].icon, c.messages[i].icon);
    }
    EXPECT_EQ(stayedOpen, !c.accepted);
    if (c.accepted) {
      QSettings store(work.SettingsFile(), QSettings::IniFormat);
      // The text is saved with a separator even when it was not checked: "nowhere/at/all" is
      // stored as "nowhere/at/all/" with "Same as source folder" still selected.
      EXPECT_EQ(store.value("DstFolder").toString().toStdString(), c.folder + "/");
      EXPECT_EQ(store.value("DstFolderAsSame").toInt(), c.select ? 0 : 1);
    } else {
      EXPECT_FALSE(QFile::exists(work.SettingsFile()));
      EXPECT_TRUE(fieldFocused);
      // The whole text of the refused folder is selected, so typing replaces it. For the blank
      // case that means the two spaces.
      EXPECT_EQ(selected.toStdString(), c.folder);
    }
    // Only an accepted question makes the folder; nothing else is created.
    const bool made = !c.answers.empty() && c.accepted;
    // True only for the case answered Yes and accepted. The declined case has an answer but is not
    // accepted, and the usable folder is accepted without any question.
    EXPECT_EQ(QDir("made/deeper").exists(), made);
    EXPECT_FALSE(QDir("nowhere").exists());
  }
}

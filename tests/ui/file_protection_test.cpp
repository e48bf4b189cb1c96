// What the desktop program does before it loses a file: an export over its
// own source, a ZELK file selected with its source, two inputs with one
// output, a missing destination; and a damaged chart counted with warnings.
// The command-line tool reaches the same verdict for the same selection.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <filesystem>

#include "../bench/BenchInputs.h"  // the benchmarks' generated charts
#include "UiTestSupport.h"
#include "batch/BatchCommands.h"
#include "batch/DesktopSession.h"
#include "kit/KitImage.h"
#include "ui/ConverterDlg.h"
#include "ui/ExportDlg.h"

namespace {

// A picture with many colours, as `name` in `format` (a GIF with a palette
// of 256 of them).
void FpPicture(const std::string& name, int32_t format, uint32_t width = 60, uint32_t height = 40) {
  CKitImage picture;
  const bool palette = format == kKitFormatGif;
  ASSERT_TRUE(picture.Create(width, height, palette ? 8 : 24));
  for (uint32_t i = 0; palette && i < 256; ++i)
    picture.SetPaletteColor(i, MakeRgb(uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)));
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      if (palette)
        picture.SetPixelIndex(x, y, uint8_t(x * y + x));
      else
        picture.SetPixelColor(x, y, MakeRgb(uint8_t(x * 4), uint8_t(y * 6), uint8_t(x * y)));
    }
  ASSERT_TRUE(picture.Save(name, format));
}

// A front end that shows nothing, for making fixtures with the batch code.
class FpSilentFrontEnd : public FrontEnd {
 public:
  int ShowMessage(const std::string&, const std::string&, MessageButtons, MessageIcon) override {
    return kResultYes;
  }
  std::unique_ptr<ProgressView> OpenProgressView(AbortHandler*) override { return nullptr; }
};

// A ZELK file made from `source` (written next to it).
void FpZelkFrom(const std::string& source) {
  FpSilentFrontEnd silent;
  CConverterSession session(silent);
  ConversionSettings settings;
  settings.SetDefaults();
  settings.DstFolderAsSame = 1;
  ASSERT_EQ(ConvertFile(session, settings, source), FileOutcome::Written) << source;
}

// Selects exactly `names` in the window's list, the first one focused.
void FpSelect(CConverterDlg& window, const std::vector<std::string>& names) {
  CFileListCtrl* list = window.FileListCtrl();
  list->clearSelection();
  for (const std::string& name : names) {
    int index = -1;
    for (int i = 0; i < window.GetEntryCount(); ++i)
      if (window.GetEntryName(i) == name) index = i;
    ASSERT_GE(index, 0) << name;
    if (name == names.front())
      list->setCurrentItem(list->topLevelItem(index), 0, QItemSelectionModel::NoUpdate);
    list->topLevelItem(index)->setSelected(true);
  }
}

// Presses "&Export images" and chooses the format at `position` with Yes.
void FpExport(CConverterDlg& window, int position) {
  WhenModalOpens([position](QWidget* modal) {
    auto* dialog = qobject_cast<CExportDlg*>(modal);
    ASSERT_NE(dialog, nullptr);
    dialog->FormatCombo()->setCurrentIndex(position);
    QTest::mouseClick(dialog->YesButton(), Qt::LeftButton);
  });
  QTest::mouseClick(window.ExportButton(), Qt::LeftButton);
}

const ShownMessage* FpFind(const ScriptedPrompts& prompts, const std::string& caption) {
  for (const ShownMessage& shown : prompts.shown)
    if (shown.caption == caption) return &shown;
  return nullptr;
}

struct OwnFormatCase {
  const char* source;
  int32_t kitFormat;
  int position;  // in the export dialog
  bool replace;  // the answer to the question
};

class ExportOverSource : public ::testing::TestWithParam<OwnFormatCase> {};

TEST_P(ExportOverSource, AsksOnceAndKeepsTheOldFile) {
  const OwnFormatCase& c = GetParam();
  ScopedWorkFolder work;
  FpPicture(c.source, c.kitFormat);
  ASSERT_TRUE(bench::WriteChartFile("other.kap", 40, 30));
  const QByteArray before = ReadAll(c.source);
  ScriptedPrompts prompts;
  prompts.answers = {c.replace ? kResultYes : kResultNo};
  CConverterDlg window(nullptr, &prompts);
  window.Settings().DstFolderAsSame = 1;
  FpSelect(window, {c.source, "other.kap"});
  FpExport(window, c.position);

  // One question, naming the file, before anything is written.
  ASSERT_EQ(prompts.shown.size(), 1u);
  EXPECT_EQ(prompts.shown[0].caption, kReplaceFilesCaption);
  EXPECT_EQ(prompts.shown[0].buttons, MessageButtons::YesNo);
  EXPECT_NE(prompts.shown[0].text.find(std::string("\n") + c.source + "\n"), std::string::npos)
      << prompts.shown[0].text;
  const std::string backup = std::string(c.source) + ".bak";
  if (c.replace) {
    EXPECT_EQ(ReadAll(QString::fromStdString(backup)), before);
    CKitImage written;
    EXPECT_TRUE(written.Load(c.source, kKitFormatAny));
  } else {
    EXPECT_EQ(ReadAll(c.source), before);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(backup)));
  }
  // The other file is exported either way.
  const std::string extension(kExportFormats[size_t(c.position)].extension);
  EXPECT_TRUE(QFile::exists(QString::fromStdString("other." + extension)));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ExportOverSource,
    ::testing::Values(OwnFormatCase{"r.png", kKitFormatPng, 2, true}, OwnFormatCase{"r.png", kKitFormatPng, 2, false},
                      OwnFormatCase{"photo.jpeg", kKitFormatJpeg, 1, true},
                      OwnFormatCase{"photo.jpeg", kKitFormatJpeg, 1, false},
                      OwnFormatCase{"a.gif", kKitFormatGif, 0, true}, OwnFormatCase{"a.gif", kKitFormatGif, 0, false},
                      OwnFormatCase{"s.tiff", kKitFormatTiff, 4, true},
                      OwnFormatCase{"s.tiff", kKitFormatTiff, 4, false},
                      OwnFormatCase{"b.bmp", kKitFormatBmp, 3, true}, OwnFormatCase{"b.bmp", kKitFormatBmp, 3, false}),
    [](const auto& info) {
      std::string name = info.param.source;
      name = name.substr(name.find('.') + 1) + (info.param.replace ? "Yes" : "No");
      return name;
    });

// However many files a batch would replace, the question fits on the
// screen: the first names, then how many more.
TEST(FileProtection, AQuestionAboutManyFilesNamesTheFirstAndCountsTheRest) {
  ScopedWorkFolder work;
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) {
    names.push_back("p" + std::to_string(100 + i) + ".bmp");
    FpPicture(names.back(), kKitFormatBmp, 4, 4);
  }
  ScriptedPrompts prompts;
  prompts.answers = {kResultNo};
  CConverterDlg window(nullptr, &prompts);
  window.Settings().DstFolderAsSame = 1;
  FpSelect(window, names);
  FpExport(window, 3);
  ASSERT_EQ(prompts.shown.size(), 1u);
  const std::string& text = prompts.shown[0].text;
  EXPECT_NE(text.find("\np114.bmp\n... and 5 more\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("p115.bmp"), std::string::npos) << text;
}

// A ZELK file exported into the format of the picture it was made from,
// which is not selected: the question names that picture.
TEST(FileProtection, ExportOfAZelkFileAsksBeforeReplacingItsSource) {
  ScopedWorkFolder work;
  FpPicture("r.png", kKitFormatPng);
  FpZelkFrom("r.png");
  const QByteArray before = ReadAll("r.png");
  ScriptedPrompts prompts;
  prompts.answers = {kResultNo};
  CConverterDlg window(nullptr, &prompts);
  window.Settings().DstFolderAsSame = 1;
  FpSelect(window, {"r.zelk"});
  FpExport(window, 2);
  const ShownMessage* question = FpFind(prompts, kReplaceFilesCaption);
  ASSERT_NE(question, nullptr);
  EXPECT_NE(question->text.find("\nr.png\n"), std::string::npos) << question->text;
  EXPECT_EQ(ReadAll("r.png"), before);
}

// Ctrl+A in a converted folder selects a chart and its ZELK file: the chart
// is converted once, and the earlier ZELK file is kept as the backup.
TEST(FileProtection, ZelkFileSelectedWithItsSourceIsWrittenOnceFromTheSource) {
  ScopedWorkFolder work;
  ASSERT_TRUE(bench::WriteChartFile("a.kap", 200, 150));
  FpPicture("earlier.png", kKitFormatPng, 30, 20);
  FpZelkFrom("earlier.png");
  ASSERT_TRUE(QFile::rename("earlier.zelk", "a.zelk"));
  const QByteArray earlier = ReadAll("a.zelk");
  ScriptedPrompts prompts;
  CConverterDlg window(nullptr, &prompts);
  window.Settings().DstFolderAsSame = 1;
  FpSelect(window, {"a.kap", "a.zelk"});
  QTest::mouseClick(window.CreateButton(), Qt::LeftButton);

  // The question to convert, then one message naming the file written twice.
  ASSERT_GE(prompts.shown.size(), 2u);
  EXPECT_EQ(prompts.shown[1].caption, kInformationCaption);
  EXPECT_NE(prompts.shown[1].text.find("\na.zelk from a.kap, not from a.zelk"), std::string::npos)
      << prompts.shown[1].text;
  EXPECT_EQ(window.Desktop().LastPlanVerdict(), PlanVerdict::ReplacesInput);
  EXPECT_EQ(ReadAll("a.zelk.bak"), earlier);
  window.Session().LoadCurrentImage("a.zelk", false);
  EXPECT_EQ(window.Session().GetCurrentImage().GetWidth(), 200u);
}

TEST(FileProtection, TwoExportsToOneNameAreWrittenOnce) {
  ScopedWorkFolder work;
  ASSERT_TRUE(bench::WriteChartFile("11361_2.KAP", 120, 90));
  FpPicture("other.png", kKitFormatPng, 30, 20);
  FpZelkFrom("other.png");
  ASSERT_TRUE(QFile::rename("other.zelk", "11361_2.zelk"));
  ScriptedPrompts prompts;
  CConverterDlg window(nullptr, &prompts);
  window.Settings().DstFolderAsSame = 1;
  FpSelect(window, {"11361_2.KAP", "11361_2.zelk"});
  FpExport(window, 2);
  ASSERT_EQ(prompts.shown.size(), 1u);
  EXPECT_EQ(prompts.shown[0].text,
            "These files would be written more than once; each is written once only:\n"
            "11361_2.png from 11361_2.KAP, not from 11361_2.zelk");
  CKitImage written;
  ASSERT_TRUE(written.Load("11361_2.png", kKitFormatAny));
  EXPECT_EQ(written.GetWidth(), 120u);  // the chart's, not the ZELK file's
}

// A chart cut short converts with warnings: the summary counts it apart and
// gives its warnings.
TEST(FileProtection, DamagedChartIsCountedWrittenWithWarnings) {
  ScopedWorkFolder work;
  ASSERT_TRUE(bench::WriteChartFile("cut.kap", 300, 200));
  std::filesystem::resize_file("cut.kap", std::filesystem::file_size("cut.kap") * 54 / 100);
  ASSERT_TRUE(bench::WriteChartFile("whole.kap", 300, 200));
  ScriptedPrompts prompts;
  CConverterDlg window(nullptr, &prompts);
  window.Settings().DstFolderAsSame = 1;
  FpSelect(window, {"cut.kap", "whole.kap"});
  QTest::mouseClick(window.CreateButton(), Qt::LeftButton);
  ASSERT_EQ(prompts.shown.size(), 2u);
  const ShownMessage& summary = prompts.shown[1];
  EXPECT_EQ(summary.buttons, MessageButtons::OkCopy);
  EXPECT_EQ(summary.text.rfind("1 written, 1 written with warnings, 0 failed, 0 skipped.\n\nWarnings:\ncut.kap: ", 0),
            0u)
      << summary.text;
  EXPECT_EQ(summary.text.find("whole.kap"), std::string::npos) << summary.text;
  EXPECT_TRUE(QFile::exists("cut.zelk"));
}

// ---- One verdict for both front ends ----

// The verdict zelk's refusal names (Ok when it ran).
PlanVerdict FpCliVerdict(const QStringList& arguments, int* status) {
  QProcess zelk;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("ZELK_SETTINGS_FILE", QDir::current().filePath(".cli-settings.ini"));
  zelk.setProcessEnvironment(environment);
  zelk.start(ZELK_CLI_PATH, arguments);
  EXPECT_TRUE(zelk.waitForFinished(kWaitMs));
  *status = zelk.exitCode();
  const QString error = QString::fromUtf8(zelk.readAllStandardError());
  if (error.contains("would both be written to")) return PlanVerdict::WrittenTwice;
  if (error.contains("would replace the input")) return PlanVerdict::ReplacesInput;
  if (error.contains("not a folder")) return PlanVerdict::DestinationMissing;
  return PlanVerdict::Ok;
}

struct VerdictCase {
  const char* label;
  std::vector<std::string> selection;
  int format;        // export position, -1: convert
  bool missingDestination;
  PlanVerdict verdict;
  std::string told;  // what the desktop program's message before the batch names ("": none)
};

class SameVerdict : public ::testing::TestWithParam<VerdictCase> {};

void FpMakeFolderContents() {
  FpPicture("a.png", kKitFormatPng);
  FpPicture("p.png", kKitFormatPng);
  FpPicture("b.bmp", kKitFormatBmp);
  ASSERT_TRUE(bench::WriteChartFile("c.kap", 80, 60));
  FpPicture("c.png", kKitFormatPng, 30, 20);
  FpZelkFrom("c.png");
  ASSERT_TRUE(QFile::remove("c.png"));
}

TEST_P(SameVerdict, CommandLineAndDesktopAgree) {
  const VerdictCase& c = GetParam();
  int status = -1;
  PlanVerdict cli;
  {
    ScopedWorkFolder work;
    FpMakeFolderContents();
    QStringList arguments{c.format < 0 ? "convert" : "export", "-q"};
    if (c.format >= 0) arguments << "--format" << QString::fromStdString(std::string(kExportFormats[size_t(c.format)].item));
    if (c.missingDestination) arguments << "--out" << "missing";
    for (const std::string& name : c.selection) arguments << QString::fromStdString(name);
    cli = FpCliVerdict(arguments, &status);
  }
  EXPECT_EQ(cli, c.verdict);
  EXPECT_EQ(status, c.verdict == PlanVerdict::Ok ? 0 : 2);

  ScopedWorkFolder work;
  FpMakeFolderContents();
  ScriptedPrompts prompts;
  prompts.answers = {kResultYes, kResultNo};  // convert?; replace? No
  CConverterDlg window(nullptr, &prompts);
  window.Settings().DstFolderAsSame = c.missingDestination ? 0 : 1;
  window.Settings().DstFolder = "missing/";
  FpSelect(window, c.selection);
  if (c.format < 0)
    QTest::mouseClick(window.CreateButton(), Qt::LeftButton);
  else
    FpExport(window, c.format);
  EXPECT_EQ(window.Desktop().LastPlanVerdict(), c.verdict);
  // Its word before the batch, whatever the verdict called for.
  std::string told;
  for (const ShownMessage& shown : prompts.shown)
    if (shown.caption == kReplaceFilesCaption || shown.caption == kDestinationCaption ||
        shown.text.find("written more than once") != std::string::npos)
      told += shown.text + "\n";
  if (c.told.empty())
    EXPECT_EQ(told, "");
  else
    EXPECT_NE(told.find(c.told), std::string::npos) << told;
}

INSTANTIATE_TEST_SUITE_P(
    Selections, SameVerdict,
    ::testing::Values(
        VerdictCase{"Convert", {"a.png", "b.bmp"}, -1, false, PlanVerdict::Ok, ""},
        VerdictCase{"ConvertZelkWithItsSource", {"c.kap", "c.zelk"}, -1, false, PlanVerdict::ReplacesInput,
                    "c.zelk from c.kap, not from c.zelk"},
        VerdictCase{"ConvertZelkInPlace", {"c.zelk"}, -1, false, PlanVerdict::ReplacesInput, "\nc.zelk\n"},
        VerdictCase{"ExportOwnFormat", {"p.png", "b.bmp"}, 2, false, PlanVerdict::ReplacesInput, "\np.png\n"},
        VerdictCase{"ExportTwoToOneName", {"c.kap", "c.zelk"}, 2, false, PlanVerdict::WrittenTwice,
                    "c.png from c.kap, not from c.zelk"},
        VerdictCase{"Export", {"a.png", "c.kap"}, 3, false, PlanVerdict::Ok, ""},
        VerdictCase{"MissingDestination", {"a.png"}, -1, true, PlanVerdict::DestinationMissing, "missing/"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace

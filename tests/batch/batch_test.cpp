// The batch commands on a scripted file list and front end: selection rules,
// output naming, the "Total" count, error messages, abort points, and the
// export's formats and depth changes.
#include "batch/BatchCommands.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/test_util.h"
#include "kit/KitStatus.h"
#include "kit/abort_midway.h"
#include "sources/ImageFormatCode.h"
#include "sources/ZelkReader.h"

namespace {

using zelktest::FileExists;
using zelktest::ReadBytes;
using zelktest::WriteBytes;

struct Entry {
  std::string name;
  bool selected = true;
  bool focused = false;
};

class ScriptedList : public FileList {
 public:
  explicit ScriptedList(std::vector<Entry> entries) : entries(std::move(entries)) {}
  int GetEntryCount() const override { return int(entries.size()); }
  std::string GetEntryName(int index) const override { return entries[size_t(index)].name; }
  bool IsSelected(int index) const override { return entries[size_t(index)].selected; }
  bool IsFocused(int index) const override { return entries[size_t(index)].focused; }
  std::vector<Entry> entries;
};

struct ViewLog {
  int totalRange = -1;
  std::vector<int> totalPositions;
  std::vector<std::string> labels;
  int opened = 0;
  int closed = 0;
};

class ScriptedView : public ProgressView {
 public:
  ScriptedView(ViewLog& log, std::function<void()> onPump) : m_log(log), m_onPump(onPump) {
    ++m_log.opened;
  }
  ~ScriptedView() override { ++m_log.closed; }
  void SetFileLabel(const std::string& text) override { m_log.labels.push_back(text); }
  int GetStagePosition() const override { return m_position; }
  void SetStagePosition(int position) override { m_position = position; }
  void SetTotalRange(int maximum) override { m_log.totalRange = maximum; }
  void SetTotalPosition(int position) override { m_log.totalPositions.push_back(position); }
  void PumpMessages() override {
    if (m_onPump) m_onPump();
  }

 private:
  ViewLog& m_log;
  std::function<void()> m_onPump;
  int m_position = 0;
};

struct Message {
  std::string text;
  std::string caption;
  MessageButtons buttons;
  MessageIcon icon;
};

class ScriptedFrontEnd : public FrontEnd {
 public:
  int ShowMessage(const std::string& text, const std::string& caption, MessageButtons buttons,
                  MessageIcon icon) override {
    messages.push_back({text, caption, buttons, icon});
    return buttons == MessageButtons::YesNo ? answer : kResultOk;
  }
  std::unique_ptr<ProgressView> OpenProgressView(AbortHandler*) override {
    return std::make_unique<ScriptedView>(log, onPump);
  }
  void StopPreviewTimer() override { ++timerStops; }

  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const Message& m : messages) texts.push_back(m.text);
    return texts;
  }

  std::vector<Message> messages;
  int answer = kResultYes;
  ViewLog log;
  std::function<void()> onPump;
  int timerStops = 0;
};

// Each test runs in a fresh current folder, as the desktop list's names are
// relative to it.
class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_previous = std::filesystem::current_path();
    m_dir = zelktest::MakeTempDir();
    std::filesystem::current_path(m_dir);
  }
  void TearDown() override {
    std::filesystem::current_path(m_previous);
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }

  static void SavePicture(const std::string& name, const CKitImage& image, int32_t format) {
    ASSERT_TRUE(image.Save(name, format)) << name;
  }
  static void SaveMap(const std::string& name, uint32_t width = 200, uint32_t height = 150) {
    SavePicture(name, zelktest::MakeMapPicture(width, height), kImageFormatPng);
  }

  // Small, fast and lossless: PNG frames at 24 bits, full scale only.
  static ConversionSettings FastSettings() {
    ConversionSettings settings;
    settings.EncoderCode = 2;
    settings.ColorDepth = 1;
    settings.ZoomLevelsMask = 0;
    settings.MiniFrameSizeX = settings.MiniFrameSizeY = 128;
    return settings;
  }

  ScriptedFrontEnd m_frontEnd;
  CConverterSession m_session{m_frontEnd};

 private:
  std::filesystem::path m_previous;
  std::string m_dir;
};

TEST_F(BatchTest, SelectionCountSkipsFoldersAndVanishedFiles) {
  for (const char* name : {"a.png", "b.png", "c.png", "unselected.png"}) SaveMap(name);
  std::filesystem::create_directory("sub");
  ScriptedList list({{".."},
                     {"sub", true, true},
                     {"a.png"},
                     {"b.png", true},
                     {"gone.png"},  // deleted after the list was filled
                     {"unselected.png", false, false},
                     {"c.png"}});

  std::string focused = "stale";
  EXPECT_EQ(CountSelectedFiles(list, &focused), 3);
  EXPECT_EQ(focused, "");  // the focused entry is a folder

  list.entries[5].focused = true;  // an unselected file may hold the focus
  EXPECT_EQ(CountSelectedFiles(list, &focused), 3);
  EXPECT_EQ(focused, "unselected.png");

  EXPECT_TRUE(ConfirmCreateFiles(list, m_frontEnd, nullptr));
  ASSERT_EQ(m_frontEnd.messages.size(), 1u);
  const Message& question = m_frontEnd.messages[0];
  EXPECT_EQ(question.text,
            "Would you like to convert 3 file(s) into zelk format?\nIt can take some time!");
  EXPECT_EQ(question.caption, "Start to create maps");
  EXPECT_EQ(question.buttons, MessageButtons::YesNo);
  EXPECT_EQ(question.icon, MessageIcon::Question);

  m_frontEnd.answer = kResultNo;
  EXPECT_FALSE(ConfirmCreateFiles(list, m_frontEnd, nullptr));

  const BatchResult result = ConvertSelectedFiles(m_session, list, FastSettings());
  EXPECT_EQ(result.batchSize, 3);
  EXPECT_EQ(result.done, 3);
  EXPECT_EQ(m_frontEnd.log.totalRange, 3);
  EXPECT_EQ(m_frontEnd.log.totalPositions, (std::vector<int>{1, 2, 3}));
  for (const char* name : {"a.zelk", "b.zelk", "c.zelk"}) EXPECT_TRUE(FileExists(name)) << name;
  EXPECT_FALSE(FileExists("unselected.zelk"));
  EXPECT_FALSE(FileExists("sub.zelk"));
}

TEST_F(BatchTest, NothingSelectedIsReportedAndStartsNothing) {
  std::filesystem::create_directory("sub");
  ScriptedList list({{".."}, {"sub"}, {"missing.png"}});
  EXPECT_FALSE(ConfirmCreateFiles(list, m_frontEnd, nullptr));
  EXPECT_EQ(CountFilesForExport(list, m_frontEnd, nullptr), 0);
  ASSERT_EQ(m_frontEnd.messages.size(), 2u);
  for (const Message& m : m_frontEnd.messages) {
    EXPECT_EQ(m.text, "No files selected.\nPlease select at least one file!");
    EXPECT_EQ(m.caption, "Information");
    EXPECT_EQ(m.icon, MessageIcon::Information);
    EXPECT_EQ(m.buttons, MessageButtons::Ok);
  }
  EXPECT_EQ(ExportQuestionText(2),
            "Would you like to convert 2 file(s) into selected format?\nIt can take some time!");
}

TEST(OutputNaming, LastExtensionReplacedAndDestinationPrefixed) {
  struct Case {
    const char* name;
    const char* extension;
    const char* expected;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"map.old.png", "zelk", "map.old.zelk"},
           {"chart", "zelk", "chart.zelk"},
           {"chart.kap", "png", "chart.png"},
           {"photo.jpg", "jpeg", "photo.jpeg"},
           {"scan.tif", "tiff", "scan.tiff"},
           {"maps.v2/chart", "zelk", "maps.v2/chart.zelk"},
           {".hidden", "gif", ".gif"},
       }) {
    EXPECT_EQ(ReplaceExtension(c.name, c.extension), c.expected) << c.name;
  }

  ConversionSettings settings;
  EXPECT_EQ(DestinationPath(settings, "a.zelk"), "a.zelk");
  settings.DstFolderAsSame = 0;
  EXPECT_EQ(DestinationPath(settings, "a.zelk"), "a.zelk");  // empty folder: current folder
  settings.DstFolder = "out\\";
  EXPECT_EQ(DestinationPath(settings, "a.zelk"), "out\\a.zelk");  // verbatim
  settings.DstFolder = "/srv/maps/out/";
  EXPECT_EQ(DestinationPath(settings, "maps/a.zelk"), "/srv/maps/out/a.zelk");
}

TEST_F(BatchTest, FailedFilesAreReportedAndStillCounted) {
  SaveMap("good.png");
  WriteBytes("bad.png", zelktest::Text("not a picture at all"));
  ASSERT_EQ(::mkfifo("pipe.png", 0600), 0);  // never opened for reading: no writer comes
  SaveMap("last.bmp");
  ScriptedList list({{"good.png"}, {"bad.png"}, {"pipe.png"}, {"last.bmp"}});
  // The first line is the message; a reason, if recorded, follows.
  auto firstLine = [](const std::string& text) { return text.substr(0, text.find('\n')); };

  ConversionSettings settings = FastSettings();
  settings.DstFolderAsSame = 0;
  settings.DstFolder = "out/";
  std::filesystem::create_directory("out");
  BatchResult result = ConvertSelectedFiles(m_session, list, settings);
  EXPECT_EQ(result.done, 4);
  EXPECT_EQ(result.failed, 2);
  EXPECT_FALSE(result.aborted);
  EXPECT_TRUE(FileExists("out/good.zelk"));
  EXPECT_TRUE(FileExists("out/last.zelk"));
  EXPECT_FALSE(FileExists("good.zelk"));
  ASSERT_EQ(m_frontEnd.messages.size(), 2u);
  EXPECT_EQ(firstLine(m_frontEnd.messages[0].text), "Error loading file bad.png!");
  EXPECT_EQ(m_frontEnd.messages[1].text, "Error loading file pipe.png!\na FIFO, not a regular file");
  EXPECT_EQ(m_frontEnd.messages[0].caption, "Information");
  EXPECT_EQ(m_frontEnd.messages[0].icon, MessageIcon::Error);
  EXPECT_EQ(m_frontEnd.log.totalPositions, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(m_frontEnd.log.opened, 1);
  EXPECT_EQ(m_frontEnd.log.closed, 1);
  EXPECT_EQ(m_session.GetProgressView(), nullptr);

  // A destination that does not exist: every write fails, the batch goes on.
  m_frontEnd.messages.clear();
  m_frontEnd.log = ViewLog{};
  settings.DstFolder = "nowhere/";
  result = ExportSelectedFiles(m_session, list, settings, 2);
  EXPECT_EQ(result.done, 4);
  EXPECT_EQ(result.failed, 4);
  // Each message keeps its text and adds the reason on a second line; a
  // file's reason is its own, never the one of the file before.
  ASSERT_EQ(m_frontEnd.messages.size(), 4u);
  EXPECT_EQ(m_frontEnd.messages[0].text,
            "Error while creating/saving file nowhere/good.png!\n"
            "cannot create a file in nowhere: no such file or directory");
  EXPECT_EQ(firstLine(m_frontEnd.messages[1].text), "Error loading file bad.png!");
  EXPECT_EQ(m_frontEnd.messages[1].text.find("nowhere"), std::string::npos);
  EXPECT_EQ(m_frontEnd.messages[2].text, "Error loading file pipe.png!\na FIFO, not a regular file");
  EXPECT_EQ(m_frontEnd.messages[3].text,
            "Error while creating/saving file nowhere/last.png!\n"
            "cannot create a file in nowhere: no such file or directory");
  EXPECT_EQ(m_frontEnd.log.totalPositions, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(m_frontEnd.log.closed, 1);
}

// Memory that runs out fails that file alone: in a child process whose
// address space is limited, a picture far larger than the limit fails with
// the memory reason and the small one after it is written.
TEST_F(BatchTest, MemoryRunningOutFailsOnlyThatFile) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#endif
  // 12000 x 12000 at 1 bit: a small file that needs 144 MB at 8 bits (a
  // GIF, which is always read whole).
  CKitImage big;
  ASSERT_TRUE(big.Create(12000, 12000, 1));
  SavePicture("big.gif", big, kImageFormatGif);
  big.Destroy();
  SaveMap("small.png");
  ScriptedList list({{"big.gif"}, {"small.png"}});

  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::setenv("ZELK_ENCODE_THREADS", "2", 1);
    // What the process maps now, plus 96 MB.
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    if (pages == 0) ::_exit(3);
    const rlim_t limit = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (rlim_t(96) << 20);
    const struct rlimit rl = {limit, limit};
    if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(3);
    const BatchResult result = ConvertSelectedFiles(m_session, list, FastSettings());
    FILE* out = std::fopen("messages.txt", "w");
    for (const Message& m : m_frontEnd.messages) std::fprintf(out, "%s\n--\n", m.text.c_str());
    std::fclose(out);
    ::_exit(result.done == 2 && result.failed == 1 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::vector<uint8_t> bytes = ReadBytes("messages.txt");
  std::string messages(bytes.begin(), bytes.end());
  for (char& c : messages) c = char(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(messages.rfind("error loading file big.gif!\n", 0), 0u) << messages;
  EXPECT_NE(messages.find("not enough memory"), std::string::npos) << messages;
  EXPECT_EQ(messages.find("small"), std::string::npos) << messages;
  EXPECT_TRUE(FileExists("small.zelk"));
  EXPECT_FALSE(FileExists("big.zelk"));
}

TEST_F(BatchTest, SameNameTwiceIsEncodedFromTheFullPicture) {
  // The encoder scales the current image down in place; a second file step
  // of the same name must not encode that leftover.
  SaveMap("a.png", 300, 200);
  ConversionSettings settings = FastSettings();
  settings.ZoomLevelsMask = 255;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ConvertFile(m_session, settings, "a.png"), FileOutcome::Written);
  for (const char* name : {"a.zelk", "a.zelk.bak"}) {
    const zelktest::ZelkFile file = zelktest::ZelkFile::Load(name);
    EXPECT_EQ(file.header.imageWidth, 300u) << name;
    EXPECT_EQ(file.header.imageHeight, 200u) << name;
  }
  // A batch takes a name selected twice once: a second pass would only put
  // the first new file in place of the backup of the old one.
  ASSERT_TRUE(RemoveName("a.zelk.bak"));
  ScriptedList list({{"a.png"}, {"a.png"}});
  const BatchResult result = ConvertSelectedFiles(m_session, list, settings);
  EXPECT_EQ(result.done, 1);
  EXPECT_EQ(zelktest::ZelkFile::Load("a.zelk.bak").header.imageWidth, 300u);
}

// Where the scripted progress window's "&Abort operation" is clicked and
// answered Yes.
struct AbortCase {
  const char* label;
  bool exportGif;      // export as GIF instead of converting
  int32_t stage;       // the click happens in report `atReport` of this stage
  int expectedDone;    // files counted
  bool firstWritten;   // the first file's output exists afterwards
  // A conversion that learns a palette: the picture is read twice, its
  // preview made between the passes, its frames encoded on the worker pool.
  bool learnsPalette = false;
  // The work that saw the request failed with Aborted (rather than the
  // batch driver's own test finding the flag up between steps).
  bool abortedReason = false;
  bool fromZelk = false;  // the first file is a ZELK file (exported)
  int atReport = 1;
};

class AbortTest : public BatchTest, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(AbortTest, StopsAtTheNextAbortTest) {
  const AbortCase& c = GetParam();
  // Frames on two workers, whatever the machine: a task whose turn comes
  // after the request is skipped.
  ::setenv("ZELK_ENCODE_THREADS", "2", 1);
  // Seven rows of frames, seven bands of rows.
  SaveMap("first.png", 300, 1000);
  SaveMap("second.png");
  if (c.fromZelk) {
    ScriptedList picture({{"first.png"}});
    ASSERT_EQ(ConvertSelectedFiles(m_session, picture, FastSettings()).failed, 0);
    std::filesystem::remove("first.png");
    m_frontEnd.log = ViewLog{};
  }
  const std::string firstInput = c.fromZelk ? "first.zelk" : "first.png";
  const char* firstOutput = c.exportGif ? "first.gif" : "first.zelk";
  // An earlier output of the first file must survive an abort.
  WriteBytes(firstOutput, zelktest::Text("earlier output"));
  ScriptedList list({{firstInput}, {"second.png"}});

  int reports = 0, reportsAfter = 0;
  bool clicked = false;
  bool seenByReaders = false;
  m_frontEnd.onPump = [&] {
    if (clicked) {
      ++reportsAfter;
    } else if (m_session.GetLastStage() == c.stage && ++reports == c.atReport) {
      clicked = true;
      m_session.OnAbortRequest();
      // Readers and decoders running on this thread see the answer at once.
      seenByReaders = KitAbortRequested();
    }
  };
  ConversionSettings settings = FastSettings();
  if (c.learnsPalette) {
    settings.ColorDepth = 0;
    settings.EncoderCode = 3;  // BMP frames: the frame writer has no abort test of its own
  }
  const BatchResult result = c.exportGif ? ExportSelectedFiles(m_session, list, settings, 0)
                                         : ConvertSelectedFiles(m_session, list, settings);
  const KitError reason = KitTakeError();
  ::unsetenv("ZELK_ENCODE_THREADS");
  EXPECT_TRUE(clicked);
  EXPECT_TRUE(seenByReaders);
  EXPECT_EQ(KitCurrentAbortFlag(), nullptr);
  EXPECT_TRUE(result.aborted);
  EXPECT_EQ(result.done, c.expectedDone);
  EXPECT_EQ(result.failed, 0);
  if (c.abortedReason) {
    EXPECT_EQ(reason.code, KitErrorCode::Aborted) << reason.text;
  }
  // What was at work when the request came may still report (frames
  // already encoded are written), nothing after it.
  EXPECT_LE(reportsAfter, 4);
  // Only the abort question was asked: an abort is no error.
  EXPECT_EQ(m_frontEnd.Texts(),
            (std::vector<std::string>{"Would you like to abort current operation?"}));
  const bool untouched = ReadBytes(firstOutput) == zelktest::Text("earlier output");
  EXPECT_EQ(untouched, !c.firstWritten);
  EXPECT_TRUE(zelktest::TempFilesOf(firstOutput).empty());
  EXPECT_FALSE(FileExists(std::string(firstOutput) + ".bak"));
  EXPECT_FALSE(FileExists("second.zelk"));
  EXPECT_FALSE(FileExists("second.gif"));
  // The second file was never started.
  for (const std::string& label : m_frontEnd.log.labels)
    EXPECT_EQ(label.find("second"), std::string::npos) << label;
  EXPECT_EQ(m_frontEnd.log.closed, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Points, AbortTest,
    ::testing::Values(
        AbortCase{"ConvertAfterLoad", false, StageLoading, 0, false},
        AbortCase{"ConvertDuringFrames", false, StageWritingZoomBase, 1, false},
        AbortCase{"ConvertDuringPreview", false, StageCreatingPreview, 1, false, true, true},
        AbortCase{"ConvertDuringFramesOfAWholePicture", false, StageWritingZoomBase, 1, false, true, true},
        AbortCase{"ExportAfterLoad", true, StageLoading, 0, false},
        AbortCase{"ExportBeforeIndexing", true, StageIndexingColors, 0, false},
        AbortCase{"ExportBeforeSaving", true, StageSaving, 0, false},
        // A ZELK file is read a row of frames at a time while the export
        // writes: the request comes after the first rows are written.
        AbortCase{"ExportDuringAZelkRead", true, StageSaving, 0, false, false, true, true, 2}),
    [](const ::testing::TestParamInfo<AbortCase>& info) { return info.param.label; });

TEST_F(BatchTest, ExternalAbortDuringALoadReachesTheReaderAndWritesNothing) {
  // A signal arrives while the first file loads (another thread or a signal
  // handler calls RequestExternalAbort): the reader sees it through
  // KitAbortRequested, and the batch ends with no file written.
  SaveMap("first.png");
  SaveMap("second.png");
  ScriptedList list({{"first.png"}, {"second.png"}});
  for (const bool exporting : {false, true}) {
    CConverterSession session(m_frontEnd);
    bool seenByReaders = false;
    m_frontEnd.onPump = [&] {
      if (session.GetLastStage() == StageLoading && !seenByReaders) {
        session.RequestExternalAbort();
        seenByReaders = KitAbortRequested();
      }
    };
    BatchResult result = exporting ? ExportSelectedFiles(session, list, FastSettings(), 2)
                                   : ConvertSelectedFiles(session, list, FastSettings());
    EXPECT_TRUE(seenByReaders) << exporting;
    EXPECT_TRUE(result.aborted) << exporting;
    EXPECT_EQ(result.done, 0) << exporting;
    EXPECT_TRUE(m_frontEnd.messages.empty()) << exporting;
    // The request outlives the batch: the next one stops at once.
    result = ConvertSelectedFiles(session, list, FastSettings());
    EXPECT_TRUE(result.aborted) << exporting;
    EXPECT_EQ(result.done, 0) << exporting;
  }
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator("."))
    files.push_back(entry.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"first.png", "second.png"}));
}

TEST_F(BatchTest, AbortWhileTheDecoderReadsRowsWritesNothing) {
  // The request arrives while the first file's rows are a quarter read by
  // the row reader (while an export writes them, while a conversion makes
  // frames of them); it stops at that check, and no output, temporary or
  // backup is written.
  SaveMap("first.png", 200, 2000);
  SaveMap("second.png");
  for (const bool exporting : {false, true}) {
    SCOPED_TRACE(exporting ? "export" : "convert");
    const char* output = exporting ? "first.bmp" : "first.zelk";
    WriteBytes(output, zelktest::Text("earlier output"));
    ScriptedList list({{"first.png"}, {"second.png"}});
    CConverterSession session(m_frontEnd);
    uint64_t loadingChecks = 0, checksAfterRequest = 0;
    bool requested = false;
    AbortCheckCounter counter([&](uint64_t) {
      if (requested) ++checksAfterRequest;
      if ((exporting && session.GetLastStage() != StageSaving) || requested) return;
      if (++loadingChecks == 500) {
        requested = true;
        session.RequestExternalAbort();
      }
    });
    const BatchResult result = exporting ? ExportSelectedFiles(session, list, FastSettings(), 3)
                                         : ConvertSelectedFiles(session, list, FastSettings());
    EXPECT_TRUE(requested);
    EXPECT_LE(checksAfterRequest, 2u);
    EXPECT_TRUE(result.aborted);
    // A streamed conversion writes frames while it reads: the file counts as
    // attempted, as one stopped while writing frames does.
    EXPECT_EQ(result.done, exporting ? 0 : 1);
    EXPECT_EQ(result.failed, 0);
    EXPECT_TRUE(m_frontEnd.messages.empty());
    EXPECT_EQ(ReadBytes(output), zelktest::Text("earlier output"));
    std::filesystem::remove(output);
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator("."))
      files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"first.png", "second.png"}));
  }
}

TEST_F(BatchTest, AnsweringNoToTheAbortQuestionChangesNothing) {
  SaveMap("a.png");
  SaveMap("b.png");
  ScriptedList list({{"a.png"}, {"b.png"}});
  m_frontEnd.answer = kResultNo;
  int asked = 0;
  m_frontEnd.onPump = [&] {
    if (asked++ == 3) m_session.OnAbortRequest();
  };
  const BatchResult result = ConvertSelectedFiles(m_session, list, FastSettings());
  EXPECT_FALSE(result.aborted);
  EXPECT_EQ(result.done, 2);
  EXPECT_TRUE(FileExists("a.zelk"));
  EXPECT_TRUE(FileExists("b.zelk"));
}

TEST_F(BatchTest, ExportWritesEachFormatUnderItsOwnExtension) {
  SaveMap("photo.jpg");  // PNG bytes; the decoders fall back to the right one
  ScriptedList list({{"photo.jpg"}});
  const ConversionSettings settings = FastSettings();
  for (int position = 0; position < int(kExportFormats.size()); ++position) {
    const ExportFormat& format = kExportFormats[size_t(position)];
    m_session.ClearCurrentImage();
    const BatchResult result = ExportSelectedFiles(m_session, list, settings, position);
    EXPECT_EQ(result.failed, 0) << format.item;
    const std::string output = "photo." + std::string(format.extension);
    const std::vector<uint8_t> bytes = ReadBytes(output);
    EXPECT_EQ(DetectImageFormat(bytes.data(), bytes.size()), format.code) << output;
    // The picture passed by rows: none is held, and no name is taken for
    // a loaded one.
    EXPECT_FALSE(m_session.GetCurrentImage().IsValid());
    EXPECT_EQ(m_session.GetCurrentImageName(), "");
  }
  EXPECT_FALSE(FileExists("photo.jpg.jpeg"));
  EXPECT_EQ(kExportFormats[1].extension, "jpeg");
  EXPECT_TRUE(m_frontEnd.messages.empty());
}

TEST_F(BatchTest, ExportDepthChanges) {
  SaveMap("colour.png");
  SavePicture("paletted.png", zelktest::MakePalettePicture(120, 90), kImageFormatPng);
  struct Case {
    const char* source;
    int position;
    uint32_t savedBpp;
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases = {
      {"colour.png", 0, 8,
       {"colour.png: Loading image...", "colour.gif: Indexing colors...",
        "colour.gif: Saving image..."}},
      {"paletted.png", 0, 8, {"paletted.png: Loading image...", "paletted.gif: Saving image..."}},
      {"paletted.png", 1, 24,
       {"paletted.png: Loading image...", "paletted.jpeg: Saving image..."}},
      {"colour.png", 1, 24, {"colour.png: Loading image...", "colour.jpeg: Saving image..."}},
  };
  for (const Case& c : cases) {
    m_frontEnd.log = ViewLog{};
    m_session.ClearCurrentImage();
    ScriptedList list({{c.source}});
    ExportSelectedFiles(m_session, list, FastSettings(), c.position);
    EXPECT_EQ(m_frontEnd.log.labels, c.labels) << c.source << " " << c.position;
    const std::string output = ReplaceExtension(c.source, kExportFormats[size_t(c.position)].extension);
    CKitImage saved;
    ASSERT_TRUE(saved.Load(output, kExportFormats[size_t(c.position)].code)) << output;
    EXPECT_EQ(saved.GetBpp(), c.savedBpp) << output;
  }
  // The GIF written from the 24-bit picture is the reduced picture itself.
  CKitImage gif;
  ASSERT_TRUE(gif.Load("colour.gif", kImageFormatGif));
  EXPECT_EQ(gif.GetBpp(), 8u);
  EXPECT_EQ(gif.GetWidth(), 200u);
  EXPECT_TRUE(m_frontEnd.messages.empty());
}

TEST_F(BatchTest, ZelkFileExportsToTheReadersPicture) {
  const CKitImage original = zelktest::MakeMapPicture(333, 170);
  SavePicture("map.png", original, kImageFormatPng);
  ScriptedList sources({{"map.png"}});
  ASSERT_EQ(ConvertSelectedFiles(m_session, sources, FastSettings()).failed, 0);
  m_session.ClearCurrentImage();

  ScriptedList list({{"map.zelk"}});
  const BatchResult result = ExportSelectedFiles(m_session, list, FastSettings(), 3);
  EXPECT_EQ(result.failed, 0);
  CKitImage expected;
  ASSERT_TRUE(CZelkReader(nullptr).ReadImage(expected, "map.zelk"));
  CKitImage bmp;
  ASSERT_TRUE(bmp.Load("map.bmp", kImageFormatBmp));
  ASSERT_EQ(bmp.GetWidth(), 333u);
  ASSERT_EQ(bmp.GetHeight(), 170u);
  ASSERT_EQ(bmp.GetBpp(), expected.GetBpp());
  for (uint32_t y = 0; y < bmp.GetHeight(); ++y)
    for (uint32_t x = 0; x < bmp.GetWidth(); ++x)
      ASSERT_EQ(bmp.GetPixelColor(x, y), expected.GetPixelColor(x, y)) << x << "," << y;
  // PNG frames at 24 bits are lossless: the BMP is the original map.
  EXPECT_EQ(bmp.GetPixelColor(5, 7), original.GetPixelColor(5, 7));
  EXPECT_EQ(bmp.GetPixelColor(332, 169), original.GetPixelColor(332, 169));
}

}  // namespace

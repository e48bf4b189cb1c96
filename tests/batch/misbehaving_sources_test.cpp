// Sources that misbehave while a batch reads them: files that change while
// they are converted, files a reader refuses, charts whose damage the reader
// reads past with warnings. Nothing of the previous output may be lost.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../bench/BenchInputs.h"
#include "batch/BatchCommands.h"
#include "batch/ConverterSession.h"
#include "batch/EncoderOptions.h"
#include "core/ZelkEncoder.h"
#include "core/test_util.h"
#include "platform/Files.h"
#include "kit/KitStatus.h"
#include "sources/FileKinds.h"
#include "sources/ImageFormatCode.h"

namespace {

namespace fs = std::filesystem;

// Records what the batch tells, and runs `onStage` at every progress report
// (the place where a test damages the source while it is being read).
class OutcomeFrontEnd : public FrontEnd {
 public:
  int ShowMessage(const std::string& text, const std::string&, MessageButtons, MessageIcon) override {
    messages.push_back(text);
    return kResultYes;
  }
  void ShowFailure(const std::string& text, const std::string& reason, const std::string&) override {
    failures.push_back(text + "\n" + reason);
  }
  std::unique_ptr<ProgressView> OpenProgressView(AbortHandler*) override { return std::make_unique<View>(*this); }
  void FileWritten(const std::string&, const std::string& output) override { written.push_back(output); }
  void FileWrittenWithWarnings(const std::string&, const std::string& output, uint32_t count) override {
    warned.push_back(output);
    warnings += count;
  }

  std::function<void(int32_t stage, int32_t value)> onStage;
  std::vector<std::string> messages, failures, written, warned;
  uint32_t warnings = 0;

 private:
  class View : public ProgressView {
   public:
    explicit View(OutcomeFrontEnd& owner) : m_owner(owner) {}
    void SetFileLabel(const std::string&) override {}
    int GetStagePosition() const override { return 0; }
    void SetStagePosition(int) override {}
    void SetTotalRange(int) override {}
    void SetTotalPosition(int) override {}
    void SetStage(int32_t stage, int32_t value) override {
      if (m_owner.onStage) m_owner.onStage(stage, value);
    }
    void PumpMessages() override {}

   private:
    OutcomeFrontEnd& m_owner;
  };
};

ConversionSettings Settings(const std::string& outDir, bool palette) {
  ConversionSettings s;
  s.EncoderCode = palette ? 0 : 1;  // GIF frames learn a palette; JPEG frames do not
  s.ColorDepth = 1;
  s.FrameSizeX = s.FrameSizeY = 64;
  s.DstFolderAsSame = 0;
  s.DstFolder = outDir + "/";
  return s;
}

// The files of `dir` other than `except`, sorted.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Counts the files opened for reading (FileIOHooks) while it lives.
class OpenCounter {
 public:
  OpenCounter() {
    s_opened.clear();
    FileOpHooks hooks;
    hooks.opened = [](const char* path) { s_opened.push_back(path); };
    SetFileOpHooks(hooks);
  }
  ~OpenCounter() { SetFileOpHooks({}); }
  int Count(const std::string& path) const { return int(std::count(s_opened.begin(), s_opened.end(), path)); }

 private:
  static inline std::vector<std::string> s_opened;
};

}  // namespace

// A source that changes while it is converted (cut short, grown, touched,
// replaced or removed, during a pass or between the two passes of a palette
// conversion) fails the file with that reason; the previous output stays as
// it was, and no backup or temporary file appears.
TEST(MisbehavingSources, ChangedWhileReadFailsAndKeepsTheOldOutput) {
  const std::string dir = zelktest::MakeTempDir();
  const std::string out = dir + "/out";
  fs::create_directory(out);
  auto cutToHalf = [](const std::string& path) { fs::resize_file(path, fs::file_size(path) / 2); };
  auto grow = [](const std::string& path) {
    std::vector<uint8_t> bytes = zelktest::ReadBytes(path);
    bytes.resize(bytes.size() + 1000, 0);
    zelktest::WriteBytes(path, bytes);
  };
  auto touch = [](const std::string& path) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  auto replace = [](const std::string& path) {
    ASSERT_TRUE(zelktest::MakeMapPicture(300, 200, 9).Save(path + ".new", kImageFormatTiff));
    fs::rename(path + ".new", path);
  };
  auto remove = [](const std::string& path) { fs::remove(path); };
  struct Case {
    const char* name;
    bool palette;         // GIF frames: a 24-bit source is read twice
    int32_t stage;        // damaged at the first report of this stage...
    int32_t atValue;      // ...with at least this value
    std::function<void(const std::string&)> damage;
    const char* reason;
  };
  const std::string changed = "the file changed while it was being read";
  const std::string gone = "the file was removed or replaced while it was being read";
  const Case cases[] = {
      // The chart is read once; its reader carries on past missing rows.
      {"chart.kap", false, StageWritingZoomBase, 20, cutToHalf, changed.c_str()},
      {"grown.jpg", true, StageCreatingPreview, 0, grow, changed.c_str()},
      {"cut.png", true, StageCreatingPreview, 0, cutToHalf, changed.c_str()},
      {"touched.png", false, StageWritingZoomBase, 20, touch, changed.c_str()},
      {"replaced.tif", true, StageIndexingColors, 50, replace, gone.c_str()},
      {"removed.bmp", false, StageWritingZoomBase, 20, remove, gone.c_str()},
      {"cut.zelk", false, StageWritingZoomBase, 20, cutToHalf, changed.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    const std::string path = dir + "/" + name;
    const std::string stem = name.substr(0, name.find('.'));
    if (name.ends_with(".kap")) {
      ASSERT_TRUE(bench::WriteChartFile(path, 1600, 1200));
    } else if (name.ends_with(".zelk")) {
      ZelkEncoderOptions options;
      ASSERT_TRUE(EncoderOptionsFromSettings(Settings(out, false), options));
      CZelkEncoder encoder(options, nullptr);
      ASSERT_TRUE(encoder.Encode(zelktest::MakeMapPicture(800, 600, 3), path));
    } else {
      ASSERT_TRUE(zelktest::MakeMapPicture(800, 600, 2).Save(path, SourceKindForReading(name).format));
    }
    fs::remove_all(out);
    fs::create_directory(out);
    const std::string output = out + "/" + stem + ".zelk";
    zelktest::WriteBytes(output, zelktest::Text("the previous output"));

    OutcomeFrontEnd frontEnd;
    bool damaged = false;
    frontEnd.onStage = [&](int32_t stage, int32_t value) {
      if (!damaged && stage == c.stage && value >= c.atValue) {
        damaged = true;
        c.damage(path);
      }
    };
    CConverterSession session(frontEnd);
    const BatchResult result = ConvertSelectedFiles(session, CSelectedNames({path}), Settings(out, c.palette));
    EXPECT_TRUE(damaged);
    EXPECT_EQ(result.failed, 1);
    EXPECT_TRUE(frontEnd.written.empty());
    ASSERT_EQ(frontEnd.failures.size(), 1u);
    EXPECT_EQ(frontEnd.failures[0], "Error loading file " + path + "!\n" + c.reason);
    EXPECT_EQ(zelktest::ReadBytes(output), zelktest::Text("the previous output"));
    EXPECT_EQ(FilesIn(out), std::vector<std::string>{stem + ".zelk"});
    fs::remove(path);
  }
}

// A file that a reader by rows refuses for a reason of its own (cut short,
// damaged) fails with that reason after being opened once: it is not read a
// second time whole.
TEST(MisbehavingSources, RefusedFilesAreReadOnceAndGiveTheirReason) {
  const std::string dir = zelktest::MakeTempDir();
  const std::string out = dir + "/out";
  fs::create_directory(out);
  auto saved = [&](const char* name, int32_t format) {
    EXPECT_TRUE(zelktest::MakeMapPicture(400, 300, 4).Save(dir + "/" + name, format));
    return zelktest::ReadBytes(dir + "/" + name);
  };
  std::vector<uint8_t> bmp = saved("cut.bmp", kImageFormatBmp);
  bmp.resize(bmp.size() * 9 / 10);
  std::vector<uint8_t> png = saved("cut.png", kImageFormatPng);
  png.resize(png.size() / 2);
  std::vector<uint8_t> tif = saved("cut.tif", kImageFormatTiff);
  tif.resize(100);
  std::vector<uint8_t> jpg = saved("cut.jpg", kImageFormatJpeg);
  jpg.resize(40);
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* reasonStart;
  } cases[] = {
      {"cut.bmp", bmp, "BMP: 400 x 300 pixels need"},
      {"cut.png", png, "PNG: "},
      {"cut.tif", tif, "TIFF: "},
      {"cut.jpg", jpg, "JPEG: "},
      {"bad.kap", zelktest::Text("VER/3.0\nnothing here\n"), "chart: "},
      {"empty.zelk", {}, "ZELK: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name;
    zelktest::WriteBytes(path, c.bytes);
    OutcomeFrontEnd frontEnd;
    CConverterSession session(frontEnd);
    const OpenCounter opens;
    const BatchResult result = ConvertSelectedFiles(session, CSelectedNames({path}), Settings(out, true));
    EXPECT_EQ(result.failed, 1);
    ASSERT_EQ(frontEnd.failures.size(), 1u);
    const std::string head = "Error loading file " + path + "!\n";
    EXPECT_EQ(frontEnd.failures[0].rfind(head + c.reasonStart, 0), 0u) << frontEnd.failures[0];
    EXPECT_EQ(opens.Count(path), 1);
  }
}

// A chart whose rows the reader reads past with warnings: each warning names
// the chart, and the file counts as written with warnings; in strict mode it
// fails instead, and the previous output stays.
TEST(MisbehavingSources, ChartWarningsNameTheFileAndFailItInStrictMode) {
  const std::string dir = zelktest::MakeTempDir();
  const std::string out = dir + "/out";
  fs::create_directory(out);
  const std::string path = dir + "/cut.kap";
  ASSERT_TRUE(bench::WriteChartFile(path, 400, 300));
  fs::resize_file(path, fs::file_size(path) * 54 / 100);  // no row index, the last rows missing
  const std::string output = out + "/cut.zelk";

  static std::vector<std::string> lines;
  lines.clear();
  const KitDiagnosticHandler previous =
      KitSetDiagnosticHandler([](KitDiagnosticKind kind, const std::string& file, const std::string& text) {
        lines.push_back(file + (kind == KitDiagnosticKind::Warning ? ": Warning: " : ": Error: ") + text);
      });
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "tolerant");
    lines.clear();
    zelktest::WriteBytes(output, zelktest::Text("the previous output"));
    fs::remove(output + ".bak");
    OutcomeFrontEnd frontEnd;
    CConverterSession session(frontEnd);
    session.SetStrict(strict);
    const BatchResult result = ConvertSelectedFiles(session, CSelectedNames({path}), Settings(out, false));
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) EXPECT_EQ(line.rfind(path + ": Warning: ", 0), 0u) << line;
    if (!strict) {
      EXPECT_EQ(result.failed, 0);
      EXPECT_EQ(frontEnd.warned, std::vector<std::string>{output});
      EXPECT_GE(frontEnd.warnings, 2u);  // no row index, then the missing rows
      EXPECT_TRUE(frontEnd.written.empty());
      EXPECT_EQ(zelktest::ReadBytes(output + ".bak"), zelktest::Text("the previous output"));
    } else {
      EXPECT_EQ(result.failed, 1);
      ASSERT_EQ(frontEnd.failures.size(), 1u);
      EXPECT_NE(frontEnd.failures[0].find("in strict mode a warning fails the file"), std::string::npos)
          << frontEnd.failures[0];
      EXPECT_TRUE(frontEnd.warned.empty());
      EXPECT_EQ(zelktest::ReadBytes(output), zelktest::Text("the previous output"));
      EXPECT_FALSE(zelktest::FileExists(output + ".bak"));
    }
  }
  KitSetDiagnosticHandler(previous);
}

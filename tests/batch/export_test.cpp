// Exports pass the picture by rows into the format's row encoder. The file
// written is the one the whole picture gives (loaded whole, reduced to 256
// colours for GIF, raised to 24 bits for JPEG, saved whole), for every kind
// of source; a stop asked for in either pass leaves nothing behind, and so
// does a source that fails part way, which is told with its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../../bench/BenchInputs.h"
#include "batch/BatchCommands.h"
#include "batch/ConverterSession.h"
#include "core/ColorIndexer.h"
#include "core/ZelkEncoder.h"
#include "core/test_util.h"
#include "kit/ByteOrder.h"
#include "kit/row_source_fixtures.h"
#include "sources/PictureRows.h"

namespace {

using zelktest::ReadBytes;
using zelktest::WriteBytes;

// Records the progress reports and messages; `onReport` runs at each report.
class RecordingFrontEnd : public FrontEnd {
 public:
  // Reports go to the owner rather than the view, so a test can still read them once the export
  // has ended and the view is gone. The front end has to outlive its views.
  class View : public ProgressView {
   public:
    explicit View(RecordingFrontEnd& owner) : m_owner(owner) {}
    void SetFileLabel(const std::string&) override {}
    int GetStagePosition() const override { return m_position; }
    void SetStagePosition(int position) override { m_position = position; }
    void SetTotalRange(int) override {}
    void SetTotalPosition(int) override {}
    void SetStage(int32_t stage, int32_t value) override { m_owner.reports.emplace_back(stage, value); }
    void PumpMessages() override {
      // Passes on the pair SetStage added last. With a hook set, a SetStage has to come before the
      // first PumpMessages, because back() needs a non-empty list.
      if (m_owner.onReport) m_owner.onReport(m_owner.reports.back().first, m_owner.reports.back().second);
    }

   private:
    RecordingFrontEnd& m_owner;
    int m_position = 0;
  };

  // Answers Yes to whatever is asked, so the question about aborting is confirmed at once, and
  // keeps the text for the test to compare.
  int ShowMessage(const std::string& text, const std::string&, MessageButtons, MessageIcon) override {
    messages.push_back(text);
    return kResultYes;
  }
  std::unique_ptr<ProgressView> OpenProgressView(AbortHandler*) override { return std::make_unique<View>(*this); }

  std::vector<std::string> messages;
  std::vector<std::pair<int32_t, int32_t>> reports;
  // Read afresh at each PumpMessages, so a test may set it after the session has been built on
  // this front end.
  std::function<void(int32_t stage, int32_t value)> onReport;
};

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = zelktest::MakeTempDir();
    std::filesystem::create_directory(m_dir + "/out");
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::filesystem::remove_all(m_dir, ec);
  }
  std::string Path(const std::string& name) const { return m_dir + "/" + name; }

  // Exports `name` (in the test folder) into out/ in the format at
  // `position`.
  BatchResult Export(CConverterSession& session, const std::string& name, int position) {
    // What is not set here keeps its default. `position` is an index into kExportFormats, the same
    // one the tests use to look up the extension.
    ConversionSettings settings;
    settings.DstFolderAsSame = 0;
    settings.DstFolder = m_dir + "/out/";
    return ExportSelectedFiles(session, CSelectedNames({Path(name)}), settings, position);
  }

  // Every file in the test folder and out/, temporary files included.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_dir))
      if (entry.is_regular_file()) names.push_back(std::filesystem::relative(entry.path(), m_dir).string());
    // Directory iteration has no fixed order; sorting lets lists taken before and after an export
    // be compared directly.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string m_dir;
};

// What exporting `source` in the format at `position` wrote when the
// picture was loaded whole.
std::vector<uint8_t> WholePictureExport(const std::string& source, int position, const std::string& out) {
  CKitImage picture;
  EXPECT_TRUE(LoadPictureFile(picture, source));
  const ImageFormatCode code = kExportFormats[size_t(position)].code;
  // Only 24-bit pictures need reducing for GIF; one with a palette goes to Save as it was loaded.
  if (code == kImageFormatGif && picture.GetBpp() == 24) {
    CColorIndexer indexer(256);
    EXPECT_TRUE(indexer.QuantizeImage(picture, 0, nullptr, 10));
  } else if (code == kImageFormatJpeg && picture.GetBpp() != 24) {
    EXPECT_TRUE(picture.IncreaseBpp24());
  }
  EXPECT_TRUE(picture.Save(out, code));
  return ReadBytes(out);
}

// Builds one source of each kind, then exports each in every format and compares the bytes with
// those of WholePictureExport. Both sides are made in the same run, so no reference files are
// needed.
TEST_F(ExportTest, EveryKindOfSourceGivesTheWholePicturesFile) {
  const uint32_t w = 211, h = 157;
  std::vector<std::string> names;
  auto save = [&](const std::string& name, const CKitImage& image, int32_t format) {
    // A failed ASSERT leaves only this lambda: the source is not listed, the test is marked
    // failed, and the remaining sources are still tried.
    ASSERT_TRUE(image.Save(Path(name), format)) << name;
    names.push_back(name);
  };
  save("map.png", zelktest::MakeMapPicture(w, h), kImageFormatPng);
  save("map.jpg", zelktest::MakeMapPicture(w, h, 2), kImageFormatJpeg);
  save("palette.png", zelktest::MakePalettePicture(w, h), kImageFormatPng);
  CKitImage grey = zelktest::MakePalettePicture(w, h);
  // Index k becomes grey level k, which turns the palette picture into a grey one without touching
  // its pixels.
  for (uint32_t k = 0; k < 256; ++k) grey.SetPaletteColor(k, MakeRgb(uint8_t(k), uint8_t(k), uint8_t(k)));
  save("grey.jpg", grey, kImageFormatJpeg);
  CKitImage transparent = zelktest::MakePalettePicture(w, h);
  transparent.SetTransparentIndex(5);
  save("transparent.gif", transparent, kImageFormatGif);
  // 1-, 2- and 4-bit files keep their depth and palette.
  for (const rowfixtures::BmpKind& kind : rowfixtures::BmpKinds()) {
    // The count of names so far makes each name unique: five sources come before, so the first is
    // bmp5.bmp.
    const std::string name = "bmp" + std::to_string(names.size()) + ".bmp";
    WriteBytes(Path(name), rowfixtures::MakeBmpFile(kind, w, h));
    names.push_back(name);
  }
  for (const rowfixtures::TiffKind& kind : rowfixtures::TiffKinds()) {
    // Palette kinds are all kept; of the others, only those with `streams` false.
    if (kind.photometric != PHOTOMETRIC_PALETTE && kind.streams) continue;
    const std::string name = "tiff" + std::to_string(names.size()) + ".tif";
    WriteBytes(Path(name), rowfixtures::MakeTiffFile(kind, w, h, Path("scratch.tif")));
    names.push_back(name);
  }
  ASSERT_TRUE(bench::WriteChartFile(Path("chart.kap"), w, h));
  names.push_back("chart.kap");
  // ZELK files of GIF, 8-bit BMP and JPEG frames.
  const struct {
    const char* name;
    int32_t code, depth;
  } zelks[] = {{"gif.zelk", 0, 0}, {"bmp8.zelk", 3, 0}, {"jpeg.zelk", 1, 1}};
  for (const auto& z : zelks) {
    ZelkEncoderOptions s;
    s.frameFormat = FrameFormat(z.code);
    s.paletteColours = z.depth == 0;
    s.zoomMask = 0;
    // Frames that do not divide the picture evenly: 3 x 64 = 192 leaves 19 of 211 columns, and 3 x
    // 48 = 144 leaves 13 of 157 rows, so the edge frames are partial.
    s.frameWidth = 64;
    s.frameHeight = 48;
    CKitImage picture = zelktest::MakeMapPicture(w, h, 3);
    CZelkEncoder encoder(s, nullptr);
    ASSERT_TRUE(encoder.Encode(picture, Path(z.name)));
    names.push_back(z.name);
  }

  for (const std::string& name : names) {
    for (int position = 0; position < int(kExportFormats.size()); ++position) {
      const std::string extension(kExportFormats[size_t(position)].extension);
      SCOPED_TRACE(name + " as " + extension);
      RecordingFrontEnd frontEnd;
      CConverterSession session(frontEnd);
      const BatchResult result = Export(session, name, position);
      EXPECT_EQ(result.failed, 0);
      EXPECT_TRUE(frontEnd.messages.empty()) << frontEnd.messages.front();
      const std::string output = m_dir + "/out/" + ReplaceExtension(name, extension);
      // Read back before the next export, since sources such as map.png and map.jpg share an
      // output name.
      const std::vector<uint8_t> exported = ReadBytes(output);
      const std::vector<uint8_t> whole = WholePictureExport(Path(name), position, m_dir + "/whole");
      // Compared with == so that a mismatch prints the two sizes and not every byte.
      EXPECT_TRUE(exported == whole) << exported.size() << " vs " << whole.size() << " bytes";
      // The writing is reported from 0 up to 100 per cent.
      std::vector<int32_t> saving;
      for (const auto& [stage, value] : frontEnd.reports)
        if (stage == StageSaving) saving.push_back(value);
      // Has to stop the test here, as front() and back() below need at least one report.
      ASSERT_FALSE(saving.empty());
      EXPECT_EQ(saving.front(), 0);
      EXPECT_EQ(saving.back(), 100);
      // Equal neighbours pass, so a percentage may be reported twice, but it may not go back.
      EXPECT_TRUE(std::is_sorted(saving.begin(), saving.end()));
      EXPECT_FALSE(session.GetCurrentImage().IsValid());
      EXPECT_EQ(session.GetCurrentImageName(), "");
    }
  }
}

// Asks for a stop from inside a progress report, as a user would during the work, and checks that
// the output folder is just as it was before.
TEST_F(ExportTest, AStopInEitherPassLeavesNothing) {
  ASSERT_TRUE(zelktest::MakeMapPicture(300, 900).Save(Path("tall.png"), kImageFormatPng));
  const struct {
    const char* what;
    int position;
    int32_t stage;  // the stop is asked for once this stage reaches 50 %
  } cases[] = {
      {"GIF, gathering the palette's pixels", 0, StageIndexingColors},
      {"GIF, writing", 0, StageSaving},
      {"TIFF, writing", 4, StageSaving},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string output = m_dir + "/out/tall." + std::string(kExportFormats[size_t(c.position)].extension);
    // Stands under the very name the export would write, so replacing, cutting or deleting it too
    // early shows in its bytes.
    WriteBytes(output, zelktest::Text("earlier output"));
    const std::vector<std::string> before = Files();
    RecordingFrontEnd frontEnd;
    CConverterSession session(frontEnd);
    bool asked = false;
    frontEnd.onReport = [&](int32_t stage, int32_t value) {
      // Reports may step over 50, hence "at least". The flag keeps later reports from asking
      // again, which would add a second question to the messages.
      if (!asked && stage == c.stage && value >= 50) {
        asked = true;
        session.OnAbortRequest();
      }
    };
    const BatchResult result = Export(session, "tall.png", c.position);
    // Without this, a stage that never got to 50 would leave the stop untested.
    EXPECT_TRUE(asked);
    EXPECT_TRUE(result.aborted);
    // A stopped file counts neither as done nor as failed; only `aborted` tells of it.
    EXPECT_EQ(result.done, 0);
    EXPECT_EQ(result.failed, 0);
    EXPECT_EQ(frontEnd.messages, std::vector<std::string>{"Would you like to abort current operation?"});
    EXPECT_EQ(ReadBytes(output), zelktest::Text("earlier output"));
    EXPECT_EQ(Files(), before);
    // Stopped while gathering: the writing never began.
    if (c.stage == StageIndexingColors) {
      for (const auto& report : frontEnd.reports) EXPECT_NE(report.first, StageSaving);
    }
  }
}

TEST_F(ExportTest, ASourceFailingPartWayFailsTheFileWithItsReason) {
  // Small compressed chunks, one spoilt in the middle of the image data.
  std::vector<uint8_t> png = rowfixtures::MakePngFile({"RGB", PNG_COLOR_TYPE_RGB, 8}, 301, 403);
  std::vector<size_t> idats;
  // Walks the PNG chunks after the 8-byte signature. Each takes 12 bytes (length, type, checksum)
  // besides its data, so the 13-byte IHDR at 8 leads to 8 + 13 + 12 = 33. The bound keeps the
  // length and type reads inside the buffer.
  for (size_t pos = 8; pos + 12 <= png.size(); pos += size_t(ReadBe32(png.data() + pos)) + 12)
    if (std::memcmp(png.data() + pos + 4, "IDAT", 4) == 0) idats.push_back(pos);
  // With three or more chunks the middle one is neither first nor last: for three, 3 / 2 gives
  // index 1. Reading therefore starts well and fails later.
  ASSERT_GE(idats.size(), 3u);
  // Length and type fill the first 8 bytes, so offset 20 is data byte 12 in a chunk longer than
  // that. The stored checksum then no longer matches.
  png[idats[idats.size() / 2] + 20] ^= 0x5A;
  WriteBytes(Path("damaged.png"), png);
  const std::vector<std::string> before = Files();
  for (int position : {0, 3}) {  // GIF fails in its first pass, BMP while writing
    SCOPED_TRACE(position);
    RecordingFrontEnd frontEnd;
    CConverterSession session(frontEnd);
    const BatchResult result = Export(session, "damaged.png", position);
    EXPECT_EQ(result.failed, 1);
    ASSERT_EQ(frontEnd.messages.size(), 1u);
    const std::string expected = "Error loading file " + Path("damaged.png") + "!\nPNG: ";
    // rfind from position 0 tests for a prefix. The words after "PNG: " are left open; the file's
    // name and the kind of reader are what must be there.
    EXPECT_EQ(frontEnd.messages[0].rfind(expected, 0), 0u) << frontEnd.messages[0];
    // Holds for both formats: neither an output nor a temporary file remains, even when BMP
    // writing had already begun.
    EXPECT_EQ(Files(), before);
  }
}

}  // namespace

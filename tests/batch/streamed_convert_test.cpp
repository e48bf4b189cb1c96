// Conversions read JPEG, PNG, TIFF, BMP, ZELK files and charts by rows
// (twice when a palette is learned from a 24-bit picture); the files they
// write are those of the same writer given the whole decoded picture, which
// serves the layouts no row reader takes.
#include <gtest/gtest.h>

#include <cctype>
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
#include "kit/codecs/Codecs.h"
#include "kit/row_source_fixtures.h"
#include "sources/ChartReader.h"
#include "sources/FileKinds.h"
#include "sources/ImageFormatCode.h"
#include "sources/PictureRows.h"
#include "sources/ZelkReader.h"

namespace {

class QuietFrontEnd : public FrontEnd {
 public:
  int ShowMessage(const std::string& text, const std::string&, MessageButtons, MessageIcon) override {
    messages.push_back(text);
    return kResultYes;
  }
  std::unique_ptr<ProgressView> OpenProgressView(AbortHandler*) override { return nullptr; }
  void StopPreviewTimer() override {}
  std::vector<std::string> messages;
};

std::vector<uint8_t> WholePicturePath(const std::string& source, const ConversionSettings& s,
                                      const std::string& out) {
  CKitImage picture;
  EXPECT_TRUE(LoadPictureFile(picture, source));
  ZelkEncoderOptions options;
  EXPECT_TRUE(EncoderOptionsFromSettings(s, options));
  CZelkEncoder encoder(options, nullptr);
  EXPECT_TRUE(encoder.Encode(picture, out));
  return zelktest::ReadBytes(out);
}

using Setting = std::pair<int32_t, int32_t>;  // frame format, colour depth
// True colour (JPEG and TIFF frames) and palette modes (PNG and GIF frames).
const std::vector<Setting> kBothModes = {{1, 1}, {2, 0}, {0, 0}, {4, 1}};
// 24-bit sources in true colour and with a palette learned (JPEG frames at
// 8 bits, GIF frames).
const std::vector<Setting> kTrueColour = {{1, 1}, {3, 1}, {1, 0}, {0, 1}};

// Converts `dir/name` through the batch driver with each of `settings` and
// compares the file with the whole-picture path's.
void ExpectSameFilesBothWays(const std::string& dir, const std::string& name,
                             const std::vector<Setting>& settings = kBothModes) {
  for (const auto& [code, depth] : settings) {
    SCOPED_TRACE(name + " format " + std::to_string(code) + " depth " + std::to_string(depth));
    ConversionSettings s;
    s.EncoderCode = code;
    s.ColorDepth = depth;
    s.ZoomLevelsMask = 253;
    s.FrameSizeX = 64;
    s.FrameSizeY = 48;
    s.DstFolderAsSame = 0;
    s.DstFolder = dir + "/out/";
    std::filesystem::create_directories(dir + "/out");
    QuietFrontEnd frontEnd;
    CConverterSession session(frontEnd);
    const BatchResult result = ConvertSelectedFiles(session, CSelectedNames({dir + "/" + name}), s);
    EXPECT_EQ(result.failed, 0);
    EXPECT_TRUE(frontEnd.messages.empty());
    const std::string stem = name.substr(0, name.find('.'));
    const std::vector<uint8_t> converted = zelktest::ReadBytes(dir + "/out/" + stem + ".zelk");
    const std::vector<uint8_t> whole = WholePicturePath(dir + "/" + name, s, dir + "/whole.zelk");
    EXPECT_TRUE(converted == whole) << converted.size() << " vs " << whole.size();
  }
}

TEST(StreamedConvert, SameFilesAsTheWholePicturePath) {
  const std::string dir = zelktest::MakeTempDir();
  CKitImage map = zelktest::MakeMapPicture(413, 301);
  ASSERT_TRUE(map.Save(dir + "/map.jpg", kImageFormatJpeg));
  CKitImage grey;
  ASSERT_TRUE(grey.Create(229, 171, 8));
  for (uint32_t i = 0; i < 256; ++i) grey.SetPaletteColor(i, MakeRgb(uint8_t(i), uint8_t(i), uint8_t(i)));
  for (uint32_t y = 0; y < 171; ++y)
    for (uint32_t x = 0; x < 229; ++x) grey.GetRowFromTop(y)[x] = uint8_t(x + 3 * y);
  ASSERT_TRUE(grey.Save(dir + "/grey.jpg", kImageFormatJpeg));
  ASSERT_TRUE(bench::WriteChartFile(dir + "/chart.kap", 301, 207));

  for (const char* name : {"map.jpg", "grey.jpg", "chart.kap"}) ExpectSameFilesBothWays(dir, name);
}

// A test name from a fixture's description: its words run together.
template <typename Kind>
std::string KindTestName(const ::testing::TestParamInfo<Kind>& info) {
  std::string name;
  bool upper = true;
  for (const char* c = info.param.name; *c != 0; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c))) {
      name += upper ? char(std::toupper(static_cast<unsigned char>(*c))) : *c;
      upper = false;
    } else {
      upper = true;
    }
  }
  return name;
}

// Every PNG layout, 129 x 95 (two 64 x 48 frames plus one pixel across, less
// one down): non-interlaced files stream, interlaced ones are read whole.
// One layout per test, as for the TIFF and BMP layouts below.
std::vector<rowfixtures::PngKind> PngLayouts() {
  std::vector<rowfixtures::PngKind> kinds = rowfixtures::PngKinds();
  kinds.push_back({"RGBA 8 interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, true});
  return kinds;
}

class PngSourceTest : public ::testing::TestWithParam<rowfixtures::PngKind> {};

TEST_P(PngSourceTest, GivesTheWholePicturePathsFiles) {
  const rowfixtures::PngKind& kind = GetParam();
  const std::string dir = zelktest::MakeTempDir();
  const std::string name = "source.png";
  zelktest::WriteBytes(dir + "/" + name, rowfixtures::MakePngFile(kind, 129, 95));
  std::unique_ptr<CKitRowSource> rows = OpenPngRowSource(dir + "/" + name);
  EXPECT_EQ(rows != nullptr, !kind.interlace);
  const bool palette =
      kind.colorType == PNG_COLOR_TYPE_PALETTE || (kind.colorType == PNG_COLOR_TYPE_GRAY && kind.depth <= 8);
  if (rows) {
    EXPECT_EQ(rows->GetBpp(), palette ? 8u : 24u);
  }
  ExpectSameFilesBothWays(dir, name, palette ? kBothModes : kTrueColour);
}

INSTANTIATE_TEST_SUITE_P(StreamedConvert, PngSourceTest, ::testing::ValuesIn(PngLayouts()),
                         KindTestName<rowfixtures::PngKind>);

// TIFF layouts, 129 x 95: strips and tiles (partial at the edges), palette,
// grey, deep grey, RGB and CMYK, bottom-up, compressed or not. Alpha and
// transposed images are read whole.
class TiffSourceTest : public ::testing::TestWithParam<rowfixtures::TiffKind> {};

TEST_P(TiffSourceTest, GivesTheWholePicturePathsFiles) {
  const rowfixtures::TiffKind& kind = GetParam();
  const std::string dir = zelktest::MakeTempDir();
  const std::string name = "source.tif";
  const std::vector<uint8_t> file = rowfixtures::MakeTiffFile(kind, 129, 95, dir + "/scratch.tif");
  ASSERT_FALSE(file.empty());
  zelktest::WriteBytes(dir + "/" + name, file);
  std::unique_ptr<CKitRowSource> rows = OpenTiffRowSource(dir + "/" + name);
  EXPECT_EQ(rows != nullptr, kind.streams);
  const bool palette = kind.samples == 1 && kind.bits <= 8;
  if (rows) {
    EXPECT_EQ(rows->GetBpp(), palette ? 8u : 24u);
  }
  ExpectSameFilesBothWays(dir, name, palette ? kBothModes : kTrueColour);
}

INSTANTIATE_TEST_SUITE_P(StreamedConvert, TiffSourceTest, ::testing::ValuesIn(rowfixtures::TiffKinds()),
                         KindTestName<rowfixtures::TiffKind>);

// Bitmaps, 129 x 95, of every depth, bottom-up and top-down, plain and with
// bit fields and alpha; run-length bitmaps are read whole.
class BmpSourceTest : public ::testing::TestWithParam<rowfixtures::BmpKind> {};

TEST_P(BmpSourceTest, GivesTheWholePicturePathsFiles) {
  const rowfixtures::BmpKind& kind = GetParam();
  const std::string dir = zelktest::MakeTempDir();
  const std::string name = "source.bmp";
  zelktest::WriteBytes(dir + "/" + name, rowfixtures::MakeBmpFile(kind, 129, 95));
  std::unique_ptr<CKitRowSource> rows = OpenBmpRowSource(dir + "/" + name);
  EXPECT_EQ(rows != nullptr, kind.streams);
  const bool palette = kind.bpp <= 8;
  if (rows) {
    EXPECT_EQ(rows->GetBpp(), palette ? 8u : 24u);
  }
  ExpectSameFilesBothWays(dir, name, palette ? kBothModes : kTrueColour);
}

INSTANTIATE_TEST_SUITE_P(StreamedConvert, BmpSourceTest, ::testing::ValuesIn(rowfixtures::BmpKinds()),
                         KindTestName<rowfixtures::BmpKind>);

// A source damaged between the two passes of a palette conversion (cut
// short once the colours are learned): the second pass fails the file with
// the reader's reason, and neither the output nor a temporary or scratch
// file is left. (The PNG reader keeps the compressed file it has read, so
// its second pass reads what the first did.)
TEST(StreamedConvert, SourceDamagedBetweenThePassesFailsWithItsReason) {
  const std::string dir = zelktest::MakeTempDir();
  for (const char* name : {"map.jpg", "map.tif", "map.bmp"}) {
    SCOPED_TRACE(name);
    const std::string path = dir + "/" + name;
    const int32_t format = SourceKindForReading(name).format;
    ASSERT_TRUE(zelktest::MakeMapPicture(400, 300).Save(path, format));
    std::unique_ptr<CKitRowSource> rows = format == kImageFormatPng    ? OpenPngRowSource(path)
                                          : format == kImageFormatJpeg ? OpenJpegRowSource(path)
                                          : format == kImageFormatTiff ? OpenTiffRowSource(path)
                                                                       : OpenBmpRowSource(path);
    ASSERT_NE(rows, nullptr);
    ASSERT_TRUE(rows->Rewind()) << KitLastError().text;
    rows.reset();

    class CuttingFrontEnd : public QuietFrontEnd {
     public:
      std::unique_ptr<ProgressView> OpenProgressView(AbortHandler*) override {
        return std::make_unique<View>(*this);
      }
      void ShowFailure(const std::string& text, const std::string& reason, const std::string&) override {
        failures.push_back(text + "\n" + reason);
      }
      std::function<void()> onPump;
      std::vector<std::string> failures;

     private:
      class View : public ProgressView {
       public:
        explicit View(CuttingFrontEnd& owner) : m_owner(owner) {}
        void SetFileLabel(const std::string&) override {}
        int GetStagePosition() const override { return 0; }
        void SetStagePosition(int) override {}
        void SetTotalRange(int) override {}
        void SetTotalPosition(int) override {}
        void PumpMessages() override { m_owner.onPump(); }

       private:
        CuttingFrontEnd& m_owner;
      };
    } frontEnd;
    CConverterSession session(frontEnd);
    bool cut = false;
    frontEnd.onPump = [&] {
      if (!cut && session.GetLastStage() == StageCreatingPreview) {
        cut = true;
        std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
      }
    };
    ConversionSettings s;  // GIF frames, a palette learned
    s.FrameSizeX = s.FrameSizeY = 64;
    const BatchResult result = ConvertSelectedFiles(session, CSelectedNames({path}), s);
    EXPECT_TRUE(cut);
    EXPECT_EQ(result.failed, 1);
    ASSERT_EQ(frontEnd.failures.size(), 1u);
    const std::string& message = frontEnd.failures[0];
    EXPECT_EQ(message.rfind("Error loading file " + path + "!\n", 0), 0u) << message;
    EXPECT_GT(message.size(), message.find('\n') + 1) << "no reason given";
    const std::string output = dir + "/map.zelk";
    EXPECT_FALSE(zelktest::FileExists(output));
    EXPECT_TRUE(zelktest::TempFilesOf(output).empty());
    std::filesystem::remove(path);
  }
  size_t left = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) left += entry.path().empty() ? 0 : 1;
  EXPECT_EQ(left, 0u);
}

// ZELK files of true-colour and of palette frames, 129 x 95 in frames of
// 40 x 30 (partial at the edges), are read by rows too.
TEST(StreamedConvert, ZelkSourcesGiveTheWholePicturePathsFiles) {
  const std::string dir = zelktest::MakeTempDir();
  const struct {
    const char* name;
    int32_t code, depth;
  } kinds[] = {{"jpeg.zelk", 1, 1}, {"gif.zelk", 0, 0}, {"bmp8.zelk", 3, 0}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    ZelkEncoderOptions s;
    s.frameFormat = FrameFormat(kind.code);
    s.paletteColours = kind.depth == 0;
    s.zoomMask = 0;
    s.frameWidth = 40;
    s.frameHeight = 30;
    CKitImage picture = zelktest::MakeMapPicture(129, 95);
    CZelkEncoder encoder(s, nullptr);
    ASSERT_TRUE(encoder.Encode(picture, dir + "/" + kind.name));
    CZelkRowSource rows;
    ASSERT_TRUE(rows.Open(dir + "/" + kind.name));
    ExpectSameFilesBothWays(dir, kind.name, rows.GetBpp() == 8 ? kBothModes : kTrueColour);
  }
}

}  // namespace

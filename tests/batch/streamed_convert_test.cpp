// Conversions that learn no palette read JPEG files and charts by rows; the
// files they write are those of the whole-picture path, which still serves
// palette learning.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../../bench/BenchInputs.h"
#include "batch/BatchCommands.h"
#include "batch/ConverterSession.h"
#include "core/ZelkEncoder.h"
#include "core/test_util.h"
#include "sources/ChartReader.h"
#include "sources/ImageFormatCode.h"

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
  if (source.size() > 4 && source.substr(source.size() - 4) == ".kap") {
    EXPECT_TRUE(LoadChartImage(picture, source));
  } else {
    EXPECT_TRUE(picture.Load(source, ImageFormatFromFileName(source)));
  }
  CZelkEncoder encoder(s, nullptr);
  EXPECT_TRUE(encoder.Encode(picture, out));
  return zelktest::ReadBytes(out);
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

  for (const char* name : {"map.jpg", "grey.jpg", "chart.kap"}) {
    for (const auto& [code, depth] : std::vector<std::pair<int32_t, int32_t>>{{1, 1}, {2, 0}, {0, 0}, {4, 1}}) {
      SCOPED_TRACE(std::string(name) + " format " + std::to_string(code) + " depth " + std::to_string(depth));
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
      const std::string stem = std::string(name).substr(0, std::string(name).find('.'));
      const std::vector<uint8_t> converted = zelktest::ReadBytes(dir + "/out/" + stem + ".zelk");
      const std::vector<uint8_t> whole = WholePicturePath(dir + "/" + name, s, dir + "/whole.zelk");
      EXPECT_TRUE(converted == whole) << converted.size() << " vs " << whole.size();
    }
  }
}

}  // namespace

// The writer makes exactly the file of the plain whole-picture algorithm
// (reference_zelk.h) with any number of workers: every frame format, 24-bit
// and palette sources in both colour depths (24-bit sources in palette mode
// read twice), sizes one pixel beyond and short of whole frames, every zoom
// mask, previews that shrink, enlarge or keep the size. It refuses what it
// must refuse with the file untouched.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "core/ZelkEncoder.h"
#include "core/reference_zelk.h"
#include "core/test_util.h"
#include "kit/KitRowSource.h"
#include "kit/KitStatus.h"

using namespace zelktest;

namespace {

ZelkEncoderOptions StreamOptions(int32_t code, int32_t depth, uint32_t mask, int32_t preview) {
  ZelkEncoderOptions s;
  s.frameFormat = FrameFormat(code);
  s.paletteColours = depth == 0;
  s.zoomMask = uint32_t((int32_t(mask)));
  s.frameWidth = 16;
  s.frameHeight = 12;
  s.previewWidth = uint32_t(preview);
  s.previewHeight = uint32_t(preview);
  return s;
}

std::vector<uint8_t> WholePicture(const CKitImage& picture, const ZelkEncoderOptions& s,
                                  const std::string& = {}) {
  return ReferenceZelk(picture, s);
}

std::vector<uint8_t> Streamed(const CKitImage& picture, const ZelkEncoderOptions& s,
                              const std::string& path, uint32_t workers) {
  CKitImageRowSource rows(picture);
  CZelkEncoder encoder(s, nullptr);
  encoder.SetWorkerCount(workers);
  EXPECT_TRUE(encoder.EncodeRows(rows, path)) << KitLastError().text;
  return ReadBytes(path);
}

CKitImage FourBitPicture(uint32_t width, uint32_t height) {
  CKitImage image;
  EXPECT_TRUE(image.Create(width, height, 4));
  for (uint32_t i = 0; i < 16; ++i) image.SetPaletteColor(i, MakeRgb(uint8_t(i * 16), uint8_t(255 - i * 9), 77));
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) image.SetPixelIndex(x, y, uint8_t((x / 3 + y / 2) % 16));
  return image;
}

class EncoderStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir(); }
  std::string dir_;
};

// 16 x 12 frames: 5 columns and one pixel, 4 rows less one pixel, and the
// other way round; every mask on the first size, a few on the second.
struct WholePictureSource {
  const char* name;
  CKitImage (*make)(uint32_t width, uint32_t height);
  uint32_t width, height;
};
const WholePictureSource kWholePictureSources[] = {
    {"Map81x47", [](uint32_t w, uint32_t h) { return MakeMapPicture(w, h); }, 81, 47},
    {"Map95x37", [](uint32_t w, uint32_t h) { return MakeMapPicture(w, h); }, 95, 37},
    {"Palette81x47", MakePalettePicture, 81, 47},
    {"Palette95x37", MakePalettePicture, 95, 37},
};

// One source in one frame format per test, so that no test runs long.
class EncoderStreamFormatTest : public ::testing::TestWithParam<std::tuple<WholePictureSource, int32_t>> {
 protected:
  void SetUp() override { dir_ = MakeTempDir(); }
  std::string dir_;
};

// The reduced levels to try, as a mask of levels 1..6 (bit 0 for level 1):
// every one of the 64 choices, or, where a test program runs ten times
// slower under the sanitizers, choices in which every level stands alone,
// first and last, and every two levels follow each other with none or any
// run of the others left out between them.
std::vector<uint32_t> LevelChoices() {
#if defined(__SANITIZE_ADDRESS__)
  return {0, 63, 1, 2, 4, 8, 16, 32, 21, 42, 9, 18, 36, 17, 34, 33, 5, 10, 20, 40};
#else
  std::vector<uint32_t> all(64);
  for (uint32_t levels = 0; levels < 64; ++levels) all[levels] = levels;
  return all;
#endif
}

TEST_P(EncoderStreamFormatTest, SameFileAsTheWholePicture) {
  const auto& [source, code] = GetParam();
  const CKitImage picture = source.make(source.width, source.height);
  for (int32_t depth : {0, 1}) {
    for (uint32_t levels : LevelChoices()) {
      if (source.width == 95 && levels != 0 && levels != 1 && levels != 42 && levels != 63) continue;
      const uint32_t mask = (levels << 1) | 1;
      // Previews that enlarge (a 128 x 128 box) alternate with shrinking
      // ones (40 x 40).
      const int32_t box = levels % 2 == 0 ? 128 : 40;
      SCOPED_TRACE("depth " + std::to_string(depth) + ", mask " + std::to_string(mask));
      const ZelkEncoderOptions s = StreamOptions(code, depth, mask, box);
      const std::vector<uint8_t> whole = WholePicture(picture, s, dir_ + "/whole.zelk");
      ASSERT_GT(whole.size(), 1084u);
      const std::vector<uint8_t> streamed = Streamed(picture, s, dir_ + "/streamed.zelk", levels % 3 + 1);
      ASSERT_TRUE(whole == streamed) << whole.size() << " vs " << streamed.size() << " bytes";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EverySourceAndFormat, EncoderStreamFormatTest,
                         ::testing::Combine(::testing::ValuesIn(kWholePictureSources), ::testing::Range(0, 5)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_Format" +
                                  std::to_string(std::get<1>(info.param));
                         });

struct LargerCase {
  const char* name;
  CKitImage (*make)();
  int32_t code, depth;
};
const LargerCase kLargerCases[] = {
    // Larger than the preview box, several bands per worker.
    {"Map24BitJpeg", [] { return MakeMapPicture(701, 433); }, 1, 1},
    {"Map24BitPng", [] { return MakeMapPicture(433, 701); }, 2, 1},
    {"Palette8BitGif", [] { return MakePalettePicture(701, 433); }, 0, 0},
    // A palette learned from the picture, mapped through the cache in the
    // order of a single thread while the reduced levels wait.
    {"Map24BitGif", [] { return MakeMapPicture(701, 433); }, 0, 1},
    {"Map24BitAs8BitPng", [] { return MakeMapPicture(433, 701); }, 2, 0},
    {"Map24BitAs8BitJpeg", [] { return MakeMapPicture(517, 389); }, 1, 0},
    {"Palette8BitJpeg", [] { return MakePalettePicture(701, 433); }, 1, 1},
    // 4-bit pictures are raised to 8 bits.
    {"FourBitPngPalette", [] { return FourBitPicture(97, 61); }, 2, 0},
    {"FourBitTiff", [] { return FourBitPicture(97, 61); }, 4, 1},
    // A picture the size of the preview box: the preview is the picture.
    {"PreviewBoxSize", [] { return MakeMapPicture(128, 100); }, 3, 1},
    {"PreviewBoxSize8Bit", [] { return MakePalettePicture(128, 100); }, 0, 0},
    {"PreviewBoxSize8BitJpeg", [] { return MakePalettePicture(100, 128); }, 1, 1},
    // BMP frames of a band that take more than one write to the scratch
    // file (1 MiB): 2251 frames of 576 bytes after their shared prefix.
    {"BandsOfSeveralWrites", [] { return MakeMapPicture(36001, 25); }, 3, 1},
};

class EncoderStreamLargerTest : public ::testing::TestWithParam<LargerCase> {
 protected:
  void SetUp() override { dir_ = MakeTempDir(); }
  std::string dir_;
};

TEST_P(EncoderStreamLargerTest, LargerPicturesAndOtherDepths) {
  const LargerCase& c = GetParam();
  const CKitImage picture = c.make();
  const ZelkEncoderOptions s = StreamOptions(c.code, c.depth, 253, 128);
  const std::vector<uint8_t> whole = WholePicture(picture, s, dir_ + "/whole.zelk");
  for (uint32_t workers : {1u, 2u, 3u})
    EXPECT_TRUE(whole == Streamed(picture, s, dir_ + "/streamed.zelk", workers)) << workers;
}

INSTANTIATE_TEST_SUITE_P(Cases, EncoderStreamLargerTest, ::testing::ValuesIn(kLargerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A grey picture of any size, made row by row; counts the rows asked for.
class EndlessRows : public CKitRowSource {
 public:
  EndlessRows(uint32_t width, uint32_t height) : m_width(width), m_height(height) {}
  uint32_t GetWidth() const override { return m_width; }
  uint32_t GetHeight() const override { return m_height; }
  uint32_t GetBpp() const override { return 24; }
  bool ReadRow(uint8_t* row) override {
    std::memset(row, int(rowsRead++ & 0xFF), size_t(m_width) * 3);
    return true;
  }
  bool Rewind() override {
    return true;
  }
  uint32_t rowsRead = 0;

 private:
  uint32_t m_width, m_height;
};

// BMP frames are as large whatever their pixels: a file that would pass the
// format's 4 GiB limit is refused before a row is read or a frame written.
// Frames whose size depends on their pixels are stopped as soon as the
// running total passes the limit.
TEST_F(EncoderStreamTest, FilesPastTheSizeLimitAreRefusedAsEarlyAsTheirSizeIsKnown) {
  const std::string out = dir_ + "/big.zelk";
  WriteBytes(out, Text("previous output"));
  // 24-bit frames of 40000 x 40000 pixels: 4.8 GB; 8-bit ones of 60000 x
  // 75000: 4.5 GB.
  for (int32_t depth : {1, 0}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    EndlessRows rows(depth == 1 ? 40000 : 60000, depth == 1 ? 40000 : 75000);
    ZelkEncoderOptions s = StreamOptions(3, depth, 253, 128);
    s.frameWidth = s.frameHeight = 256;
    CZelkEncoder encoder(s, nullptr);
    KitClearError();
    EXPECT_FALSE(encoder.EncodeRows(rows, out));
    const KitError error = KitTakeError();
    EXPECT_EQ(error.code, KitErrorCode::TooLarge);
    EXPECT_NE(error.text.find("would exceed 4294967295 bytes"), std::string::npos) << error.text;
    EXPECT_EQ(rows.rowsRead, 0u);
    EXPECT_FALSE(encoder.SourceFailed());
  }
  // PNG frames: found out while the frames come, long before the end.
  {
    const CKitImage map = MakeMapPicture(300, 200);
    const std::vector<uint8_t> whole = WholePicture(map, StreamOptions(2, 1, 253, 128));
    CKitImageRowSource rows(map);
    CZelkEncoder encoder(StreamOptions(2, 1, 253, 128), nullptr);
    encoder.SetMaxFileSize(whole.size() / 2);
    KitClearError();
    EXPECT_FALSE(encoder.EncodeRows(rows, out));
    EXPECT_EQ(KitTakeError().code, KitErrorCode::TooLarge);
  }
  EXPECT_EQ(ReadBytes(out), Text("previous output"));
  EXPECT_TRUE(TempFilesOf(out).empty());
}

// Rows that cannot be read a second time.
class OnceOnly : public CKitImageRowSource {
 public:
  using CKitImageRowSource::CKitImageRowSource;
  bool Rewind() override { return CKitRowSource::Rewind(); }
};

// Rows that stop arriving part way (counted over both passes).
class BrokenRows : public CKitImageRowSource {
 public:
  BrokenRows(const CKitImage& image, uint32_t good) : CKitImageRowSource(image), m_good(good) {}
  bool ReadRow(uint8_t* row) override {
    if (m_good-- == 0) return KitFail(KitErrorCode::Corrupt, "test: row damaged");
    return CKitImageRowSource::ReadRow(row);
  }

 private:
  uint32_t m_good;
};

TEST_F(EncoderStreamTest, RefusalsLeaveTheOutputAlone) {
  const std::string out = dir_ + "/out.zelk";
  WriteBytes(out, Text("previous output"));
  const CKitImage map = MakeMapPicture(300, 200);

  // A 24-bit source in palette mode is read twice: one that cannot start
  // again is refused before anything is written.
  {
    OnceOnly rows(map);
    CZelkEncoder encoder(StreamOptions(0, 0, 253, 128), nullptr);
    KitClearError();
    EXPECT_FALSE(encoder.EncodeRows(rows, out));
    EXPECT_TRUE(encoder.SourceFailed());
    EXPECT_EQ(KitTakeError().code, KitErrorCode::Unsupported);
  }
  // A damaged row fails the file and says so, in either pass.
  for (uint32_t good : {150u, 250u}) {
    for (uint32_t workers : {1u, 2u}) {
      BrokenRows rows(map, good);
      CZelkEncoder encoder(StreamOptions(good == 150 ? 1 : 0, 1, 253, 128), nullptr);
      encoder.SetWorkerCount(workers);
      KitClearError();
      EXPECT_FALSE(encoder.EncodeRows(rows, out));
      EXPECT_TRUE(encoder.SourceFailed());
      EXPECT_EQ(KitTakeError().text, "test: row damaged");
    }
  }
  // The 32-bit offsets of the format are the only size limit; passing them
  // is refused with the reason (the limit lowered here).
  {
    const std::vector<uint8_t> whole = WholePicture(map, StreamOptions(2, 1, 253, 128), dir_ + "/whole.zelk");
    CKitImageRowSource rows(map);
    CZelkEncoder encoder(StreamOptions(2, 1, 253, 128), nullptr);
    encoder.SetMaxFileSize(whole.size() - 1);
    KitClearError();
    EXPECT_FALSE(encoder.EncodeRows(rows, out));
    const KitError error = KitTakeError();
    EXPECT_EQ(error.code, KitErrorCode::TooLarge);
    EXPECT_NE(error.text.find("would exceed"), std::string::npos) << error.text;
    CKitImageRowSource again(map);
    encoder.SetMaxFileSize(whole.size());
    EXPECT_TRUE(encoder.EncodeRows(again, dir_ + "/fits.zelk"));
    EXPECT_TRUE(ReadBytes(dir_ + "/fits.zelk") == whole);
  }
  EXPECT_TRUE(TempFilesOf(out).empty());
  EXPECT_EQ(ReadBytes(out), Text("previous output"));
}

// A picture whose bands of frame rows and their frames would outgrow
// kZelkMaxBandBytes is refused, with the widest picture these settings take,
// before a row is read or a file made; the bands grow with the width, the
// frame height and the stored levels, the frames also with a picture of few
// rows.
TEST_F(EncoderStreamTest, PicturesTooWideForTheirBandsAreRefused) {
  // Rows of zeros, counted.
  class BlankRows : public CKitRowSource {
   public:
    BlankRows(uint32_t width, uint32_t height, uint32_t bpp) : m_width(width), m_height(height), m_bpp(bpp) {}
    uint32_t GetWidth() const override { return m_width; }
    uint32_t GetHeight() const override { return m_height; }
    uint32_t GetBpp() const override { return m_bpp; }
    const RgbQuad* GetPalette() const override { return m_palette; }
    bool ReadRow(uint8_t* row) override {
      std::memset(row, 0, size_t(m_width) * m_bpp / 8);
      ++read;
      return true;
    }
    bool Rewind() override { return true; }
    uint32_t read = 0;

   private:
    uint32_t m_width, m_height, m_bpp;
    RgbQuad m_palette[256] = {};
  };
  const std::string out = dir_ + "/wide.zelk";
  WriteBytes(out, Text("previous output"));
  const struct Case {
    uint32_t width, height, bpp, frameHeight, mask;
    const char* limit;
  } cases[] = {
      // A 1-bit PNG of 1048576 x 1024 gives 8-bit rows.
      {1048576, 1024, 8, 160, 253, "(at most 256 MiB: 303616 pixels wide with frames of 16 x 160"},
      {1048576, 1024, 8, 512, 253, "(at most 256 MiB: 101555 pixels wide with frames of 16 x 512"},
      {200000, 1024, 8, 160, 0, ""},
      {250000, 300, 24, 160, 253, "(at most 256 MiB: 108724 pixels wide with frames of 16 x 160"},
      {50000, 3000, 24, 512, 255, "(at most 256 MiB: 23248 pixels wide with frames of 16 x 512"},
      // One row: its frames are still built 160 rows high, and kept.
      {1048576, 1, 24, 160, 253, "(at most 256 MiB: 194288 pixels wide with frames of 16 x 160"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " at " + std::to_string(c.bpp));
    if (c.mask == 0) {  // no reduced levels: fits...
      BlankRows rows(c.width, c.height, c.bpp);
      ZelkEncoderOptions s = StreamOptions(1, 1, c.mask, 128);
      s.frameHeight = uint32_t((int32_t(c.frameHeight)));
      EXPECT_LE(CZelkEncoder(s, nullptr).BandBytes(c.width, c.height, c.bpp), kZelkMaxBandBytes);
      s.zoomMask = 253;  // ...the reduced levels take it beyond
      EXPECT_GT(CZelkEncoder(s, nullptr).BandBytes(c.width, c.height, c.bpp), kZelkMaxBandBytes);
      continue;
    }
    BlankRows rows(c.width, c.height, c.bpp);
    ZelkEncoderOptions s = StreamOptions(0, 0, c.mask, 128);
    s.frameHeight = uint32_t((int32_t(c.frameHeight)));
    CZelkEncoder encoder(s, nullptr);
    KitClearError();
    EXPECT_FALSE(encoder.EncodeRows(rows, out));
    const KitError error = KitTakeError();
    EXPECT_EQ(error.code, KitErrorCode::TooLarge);
    EXPECT_EQ(error.text.rfind("ZELK: a picture " + std::to_string(c.width) + " pixels wide would hold ", 0), 0u)
        << error.text;
    EXPECT_NE(error.text.find(c.limit), std::string::npos) << error.text;
    EXPECT_EQ(rows.read, 0u);
    EXPECT_FALSE(encoder.SourceFailed());
  }
  EXPECT_TRUE(TempFilesOf(out).empty());
  EXPECT_EQ(ReadBytes(out), Text("previous output"));
}

TEST_F(EncoderStreamTest, AbortInEachPassLeavesNothing) {
  // The thread's abort flag raised at a report of each step: the gathering
  // pass, the preview, the full level's frames, a reduced level's frames
  // (palette mode); and in a single pass.
  const struct {
    int32_t code, depth, stage, atValue;
  } cases[] = {
      {0, 1, StageIndexingColors, 30}, {0, 1, StageCreatingPreview, 0},
      {0, 1, StageWritingZoomBase, 30}, {2, 0, StageWritingZoomBase + 2, 0},
      {1, 1, StageWritingZoomBase, 30},
  };
  const CKitImage map = MakeMapPicture(300, 200);
  for (const auto& c : cases) {
    for (uint32_t workers : {1u, 2u}) {
      SCOPED_TRACE(testing::Message() << "format " << c.code << ", stage " << c.stage << ", workers "
                                      << workers);
      const std::string out = dir_ + "/abort.zelk";
      WriteBytes(out, Text("previous output"));
      std::atomic<bool> flag{false};
      KitAbortScope scope(&flag);
      CKitImageRowSource rows(map);
      RecordingSink sink;
      CZelkEncoder encoder(StreamOptions(c.code, c.depth, 253, 128), &sink);
      encoder.SetWorkerCount(workers);
      bool raised = false;
      sink.onReport = [&](int32_t stage, int32_t value) {
        if (stage == c.stage && value >= c.atValue) raised = true, flag = true;
      };
      KitClearError();
      EXPECT_FALSE(encoder.EncodeRows(rows, out));
      EXPECT_TRUE(raised);
      EXPECT_EQ(KitTakeError().code, KitErrorCode::Aborted);
      EXPECT_FALSE(sink.calls.back().stage == StageWritingZoomBase && sink.calls.back().value == 100);
      EXPECT_TRUE(TempFilesOf(out).empty());
      EXPECT_FALSE(FileExists(out + ".bak"));
      EXPECT_EQ(ReadBytes(out), Text("previous output"));
    }
  }
}

}  // namespace

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "SourcesTestUtil.h"
#include "core/ColorIndexer.h"
#include "core/ZelkEncoder.h"
#include "core/ZelkFormat.h"
#include "kit/KitStatus.h"
#include "sources/ZelkReader.h"

using namespace sourcestest;

namespace {

// 64 colours on a 4-level grid: every colour has its own colour-cache key,
// and none shares the key of white (the fill of edge frames).
RgbQuad GridColor(uint32_t i) {
  static const uint8_t level[4] = {0, 84, 168, 240};
  return MakeRgb(level[i % 4], level[(i / 4) % 4], level[(i / 16) % 4]);
}

uint32_t PatternIndex(uint32_t x, uint32_t y) { return (x / 7 + (y / 5) * 3) % 64; }

CKitImage MakeGridPicture(uint32_t width, uint32_t height, uint32_t bpp) {
  CKitImage image;
  EXPECT_TRUE(image.Create(width, height, bpp));
  if (bpp == 8)
    for (uint32_t i = 0; i < 64; ++i) image.SetPaletteColor(i, GridColor(i));
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      if (bpp == 8)
        image.SetPixelIndex(x, height - 1 - y, uint8_t(PatternIndex(x, y)));
      else
        image.SetPixelColor(x, height - 1 - y, GridColor(PatternIndex(x, y)));
    }
  return image;
}

ZelkEncoderOptions Settings(int32_t encoderCode, int32_t colorDepth, int32_t frameX, int32_t frameY,
                            int32_t zoomMask = 0, int32_t previewX = 64, int32_t previewY = 64) {
  ZelkEncoderOptions s;
  s.frameWidth = uint32_t(frameX);
  s.frameHeight = uint32_t(frameY);
  s.zoomMask = uint32_t(zoomMask);
  s.previewWidth = uint32_t(previewX);
  s.previewHeight = uint32_t(previewY);
  s.frameFormat = FrameFormat(encoderCode);
  s.paletteColours = colorDepth == 0;
  return s;
}

// Expects equal size and equal colours at every pixel.
void ExpectSameColours(const CKitImage& actual, const CKitImage& expected) {
  ASSERT_EQ(actual.GetWidth(), expected.GetWidth());
  ASSERT_EQ(actual.GetHeight(), expected.GetHeight());
  for (uint32_t y = 0; y < expected.GetHeight(); ++y)
    for (uint32_t x = 0; x < expected.GetWidth(); ++x)
      ASSERT_EQ(actual.GetPixelColor(x, y), expected.GetPixelColor(x, y))
          << "x=" << x << " storage y=" << y;
}

// Reads rows until one fails; the number read.
uint32_t ReadRows(CKitRowSource& rows, std::vector<uint8_t>* all = nullptr) {
  std::vector<uint8_t> row(size_t(rows.GetWidth()) * rows.GetBpp() / 8);
  uint32_t y = 0;
  for (; y < rows.GetHeight() && rows.ReadRow(row.data()); ++y)
    if (all) all->insert(all->end(), row.begin(), row.end());
  return y;
}

struct Reports : ProgressSink {
  std::vector<std::pair<int32_t, int32_t>> calls;
  std::atomic<bool>* raiseOnFirst = nullptr;  // an abort flag raised at the first report
  void OnProgress(int32_t stage, int32_t value) override {
    if (calls.empty() && raiseOnFirst) raiseOnFirst->store(true);
    calls.emplace_back(stage, value);
  }
};

// A 1000 x 700 picture in 160 x 160 PNG true-colour frames (7 columns, 5
// rows), all zoom levels, written once for the tests below.
class ZelkReaderFile : public ::testing::Test {
 protected:
  void SetUp() override {
    m_source = MakeGridPicture(1000, 700, 24);
    CKitImage work = m_source;
    CZelkEncoder encoder(Settings(2, 1, 160, 160, 253), nullptr);
    ASSERT_TRUE(encoder.Encode(work, m_path));
    m_bytes = ReadBytes(m_path);
    ASSERT_GT(m_bytes.size(), kZelkPreviewOffset);
  }
  uint32_t Field(size_t offset) const { return ReadLe32(m_bytes.data() + offset); }
  void Patch(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
    WriteLe32(bytes.data() + offset, value);
  }
  // Offset of frame index entry `entry` of level 0.
  size_t EntryAt(uint32_t entry) const { return Field(20) + size_t(entry) * 8; }
  std::string WriteVariant(const std::vector<uint8_t>& bytes) {
    const std::string path = m_dir.File("variant.zelk");
    WriteBytes(path, bytes);
    return path;
  }

  ScratchDir m_dir;
  std::string m_path = m_dir.File("map.zelk");
  CKitImage m_source;
  std::vector<uint8_t> m_bytes;
};

TEST_F(ZelkReaderFile, FullReadRebuildsThePictureAndReportsEachFrame) {
  ASSERT_EQ(Field(40), 7u);
  ASSERT_EQ(Field(44), 5u);
  Reports reports;
  CZelkReader reader(&reports);
  CKitImage image;
  ASSERT_TRUE(reader.ReadImage(image, m_path));
  EXPECT_EQ(image.GetBpp(), 24u);
  ExpectSameColours(image, m_source);

  ASSERT_EQ(reports.calls.size(), 35u);
  for (uint32_t k = 0; k < 35; ++k) {
    EXPECT_EQ(reports.calls[k].first, StageLoading);
    EXPECT_EQ(reports.calls[k].second, int32_t(k * 100 / 35));
  }
  EXPECT_EQ(reports.calls[1].second, 2);
  EXPECT_EQ(reports.calls[2].second, 5);
  EXPECT_EQ(reports.calls[34].second, 97);
}

TEST_F(ZelkReaderFile, Version256UsesTheFrameGrid) {
  std::vector<uint8_t> bytes = m_bytes;
  Patch(bytes, 4, 256);
  CZelkReader reader(nullptr);
  CKitImage image;
  ASSERT_TRUE(reader.ReadImage(image, WriteVariant(bytes)));
  EXPECT_EQ(image.GetWidth(), 1120u);
  EXPECT_EQ(image.GetHeight(), 800u);
  // Inside the picture as written; in the white fill of the edge frames.
  EXPECT_EQ(image.GetPixelColor(999, 800 - 1 - 699), GridColor(PatternIndex(999, 699)));
  EXPECT_EQ(image.GetPixelColor(1000, 800 - 1 - 10), MakeRgb(255, 255, 255));
  EXPECT_EQ(image.GetPixelColor(10, 800 - 1 - 700), MakeRgb(255, 255, 255));
}

TEST_F(ZelkReaderFile, AbortRequestStopsAFullReadAtTheNextFrame) {
  // Raised before the read, and by the report of the first frame (as the
  // abort question answered Yes does).
  for (const bool duringTheRead : {false, true}) {
    SCOPED_TRACE(duringTheRead);
    std::atomic<bool> abort{!duringTheRead};
    KitAbortScope scope(&abort);
    Reports reports;
    if (duringTheRead) reports.raiseOnFirst = &abort;
    CZelkReader reader(&reports);
    CKitImage image = MakeGridPicture(3, 2, 24);
    KitClearError();
    EXPECT_FALSE(reader.ReadImage(image, m_path));
    EXPECT_EQ(KitTakeError().code, KitErrorCode::Aborted);
    EXPECT_EQ(reports.calls.size(), duringTheRead ? 1u : 0u);
    EXPECT_EQ(image.GetWidth(), 3u);
  }
}

TEST_F(ZelkReaderFile, PreviewReadDecodesOnlyThePreview) {
  CZelkReader reader(nullptr);
  CKitImage image;
  ASSERT_TRUE(reader.ReadPreview(image, m_path));
  EXPECT_EQ(image.GetWidth(), 64u);
  EXPECT_EQ(image.GetHeight(), 44u);

  // Every frame tail destroyed: the preview still reads, the full read fails.
  std::vector<uint8_t> bytes = m_bytes;
  for (uint32_t k = 0; k < 35; ++k) bytes[ReadLe32(bytes.data() + EntryAt(16 + k))] ^= 0xFF;
  const std::string path = WriteVariant(bytes);
  CKitImage preview;
  EXPECT_TRUE(reader.ReadPreview(preview, path));
  EXPECT_FALSE(reader.ReadImage(preview, path));
  EXPECT_EQ(preview.GetWidth(), 64u);

  // No preview stored: entry 0 of length 0.
  bytes = m_bytes;
  Patch(bytes, EntryAt(0) + 4, 0);
  CKitImage none;
  EXPECT_FALSE(reader.ReadPreview(none, WriteVariant(bytes)));
  EXPECT_FALSE(none.IsValid());
}

TEST_F(ZelkReaderFile, RefusedFilesLeaveTheTargetUnchanged) {
  struct Case {
    const char* what;
    size_t offset;  // SIZE_MAX: truncate the file to `value` bytes instead
    uint32_t value;
    bool full;     // the full read refuses it
    bool preview;  // the preview read refuses it
  } cases[] = {
      {"magic", 0, 0x4E4B4C5A /* "ZLKN" */, true, true},
      {"header size 47", 8, 47, true, true},
      {"entry count below columns x rows", 28, 34, true, true},
      {"frame entries beyond the entry count", 28, 35 + 15, true, false},
      {"index beyond the file", 20, 0xFFFFFFF0u, true, true},
      {"prefix beyond the file", 16, 0x7FFFFFFF, true, false},
      {"frame tail beyond the file", SIZE_MAX - 1, 0, true, false},
      {"preview beyond the file", SIZE_MAX - 2, 0, false, true},
      {"zero columns", 40, 0, true, false},
      {"canvas too large", 48, 0x7FFFFFFF, true, false},
      {"truncated to 47 bytes", SIZE_MAX, 47, true, true},
      {"truncated inside the index", SIZE_MAX, 1084 + 200, true, false},
  };
  CKitImage marker = MakeGridPicture(3, 2, 24);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = m_bytes;
    if (c.offset == SIZE_MAX) {
      bytes.resize(c.value);
    } else if (c.offset == SIZE_MAX - 1) {
      Patch(bytes, EntryAt(16 + 20) + 4, uint32_t(bytes.size()));
    } else if (c.offset == SIZE_MAX - 2) {
      Patch(bytes, EntryAt(0), uint32_t(bytes.size()) - 10);
    } else {
      Patch(bytes, c.offset, c.value);
    }
    const std::string path = WriteVariant(bytes);
    CZelkReader reader(nullptr);
    CKitImage image = marker;
    if (c.full) {
      EXPECT_FALSE(reader.ReadImage(image, path));
      ExpectSameColours(image, marker);
      CZelkRowSource rows;
      if (rows.Open(path)) {
        EXPECT_LT(ReadRows(rows), rows.GetHeight());
      }
    }
    if (c.preview) {
      EXPECT_FALSE(reader.ReadPreview(image, path));
      ExpectSameColours(image, marker);
    }
  }
  CZelkReader reader(nullptr);
  CKitImage image;
  EXPECT_FALSE(reader.ReadImage(image, m_dir.File("missing.zelk")));
  EXPECT_FALSE(reader.ReadPreview(image, m_dir.File("missing.zelk")));
}

TEST_F(ZelkReaderFile, OneUndecodableFrameFailsTheWholeRead) {
  std::vector<uint8_t> bytes = m_bytes;
  const uint32_t tail = ReadLe32(bytes.data() + EntryAt(16 + 23));
  std::memset(bytes.data() + tail, 0, 8);
  CZelkReader reader(nullptr);
  CKitImage image;
  EXPECT_FALSE(reader.ReadImage(image, WriteVariant(bytes)));
  EXPECT_FALSE(image.IsValid());
}

// Every lossless frame format and depth reads back as the level-0 picture
// the encoder wrote: same size, same colours (palette mode: the picture as
// mapped onto the learned palette). The preview box is the picture's size,
// so the preview (mapped first, through the same colour cache) holds the
// same colours as the frames and the cache maps each colour to its nearest
// palette entry.
TEST(ZelkReaderRoundTrip, LosslessFormatsAndDepths) {
  ScratchDir dir;
  const char* names[] = {"GIF", "JPEG", "PNG", "BMP", "TIFF"};
  for (int32_t code : {0, 2, 3, 4})
    for (int32_t depth : {0, 1})
      for (uint32_t bpp : {24u, 8u}) {
        SCOPED_TRACE(std::string(names[code]) + " ColorDepth " + std::to_string(depth) +
                     " source bpp " + std::to_string(bpp));
        const CKitImage source = MakeGridPicture(333, 250, bpp);
        CKitImage work = source;
        const std::string path = dir.File("rt.zelk");
        CZelkEncoder encoder(Settings(code, depth, 100, 90, 0, 333, 250), nullptr);
        ASSERT_TRUE(encoder.Encode(work, path));

        CKitImage expected = source;
        if (encoder.IsPaletteMode() && bpp == 24) {
          ASSERT_TRUE(MapToPalette(expected, encoder.GetPaletteEntryCount(), encoder.GetPalette(),
                                   nullptr));
        }
        CZelkReader reader(nullptr);
        CKitImage image;
        ASSERT_TRUE(reader.ReadImage(image, path));
        ExpectSameColours(image, expected);
      }
}

// Headers that claim more picture than their frames hold, frames that
// repeat, and failures that name their frame.
TEST_F(ZelkReaderFile, RefusesWhatTheFramesCannotJustify) {
  struct Case {
    const char* what;
    std::vector<std::pair<size_t, uint32_t>> patches;
    KitErrorCode code;
    std::string reason;
  };
  const uint32_t tail0 = ReadLe32(m_bytes.data() + EntryAt(16));
  const uint32_t length0 = ReadLe32(m_bytes.data() + EntryAt(16) + 4);
  const Case cases[] = {
      // A gigapixel image over a grid of 7 x 5 frames of 160.
      {"image far beyond the grid", {{48, 32768}, {52, 32768}}, KitErrorCode::Corrupt,
       "ZELK: 7 x 5 frames of 160 x 160 do not match the image size 32768 x 32768"},
      {"a column of frames wholly past the image", {{48, 960}}, KitErrorCode::Corrupt,
       "ZELK: 7 x 5 frames of 160 x 160 do not match the image size 960 x 700"},
      // One frame slot said to be 32768 x 32768: the first frame is far smaller.
      {"frame size beyond what the frames hold",
       {{32, 32768}, {36, 32768}, {40, 1}, {44, 1}, {48, 32768}, {52, 32768}},
       KitErrorCode::Corrupt,
       "ZELK: frame 1 is 160 x 160, its place 32768 x 32768 of frames of 32768 x 32768"},
      // Every frame entry naming the first frame's tail.
      {"frames sharing one tail", {{EntryAt(17), tail0}, {EntryAt(17) + 4, length0}},
       KitErrorCode::Corrupt, "ZELK: frame 2 shares its tail at byte " + std::to_string(tail0) +
                                  " with an earlier frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = m_bytes;
    for (const auto& [offset, value] : c.patches) Patch(bytes, offset, value);
    CZelkReader reader(nullptr);
    CKitImage image;
    KitClearError();
    const std::string path = WriteVariant(bytes);
    EXPECT_FALSE(reader.ReadImage(image, path));
    EXPECT_FALSE(image.IsValid());
    const KitError e = KitTakeError();
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.text, c.reason);
    // By rows, without the picture limits, for the same reason.
    CZelkRowSource rows;
    EXPECT_FALSE(rows.Open(path) && ReadRows(rows) == rows.GetHeight());
    const KitError byRows = KitTakeError();
    EXPECT_EQ(byRows.code, c.code);
    EXPECT_EQ(byRows.text, c.reason);
  }
}

TEST_F(ZelkReaderFile, FailuresNameTheFrameAndTheDecoder) {
  std::vector<uint8_t> bytes = m_bytes;
  const uint32_t tail = ReadLe32(bytes.data() + EntryAt(16 + 23));
  bytes[tail + 20] ^= 0xFF;  // inside the PNG header chunk: its checksum fails
  CZelkReader reader(nullptr);
  CKitImage image;
  KitClearError();
  EXPECT_FALSE(reader.ReadImage(image, WriteVariant(bytes)));
  const KitError e = KitTakeError();
  EXPECT_EQ(e.code, KitErrorCode::Corrupt);
  EXPECT_EQ(e.text.rfind("ZELK: frame 24: PNG: ", 0), 0u) << e.text;
}

TEST_F(ZelkReaderFile, AbortRequestStopsAFullRead) {
  std::atomic<bool> abort{true};
  KitAbortScope scope(&abort);
  CZelkReader reader(nullptr);
  CKitImage image = MakeGridPicture(3, 2, 24);
  KitClearError();
  EXPECT_FALSE(reader.ReadImage(image, m_path));
  EXPECT_EQ(image.GetWidth(), 3u);
  EXPECT_EQ(KitTakeError().code, KitErrorCode::Aborted);
}

// By rows only one row of frames is decoded at a time: a damaged frame in
// the fourth row of frames leaves the rows above it readable (the picture
// as written) and fails the first row that needs it, with its reason.
TEST_F(ZelkReaderFile, RowsDecodeOneRowOfFramesAtATime) {
  std::vector<uint8_t> bytes = m_bytes;
  const uint32_t tail = ReadLe32(bytes.data() + EntryAt(16 + 23));
  bytes[tail + 20] ^= 0xFF;  // frame 24: row 3, column 2
  Reports reports;
  CZelkRowSource rows(&reports);
  ASSERT_TRUE(rows.Open(WriteVariant(bytes)));
  EXPECT_EQ(rows.GetWidth(), 1000u);
  EXPECT_EQ(rows.GetHeight(), 700u);
  EXPECT_EQ(rows.GetPictureBpp(), 24u);
  EXPECT_EQ(reports.calls.size(), 7u);  // the first row of frames

  std::vector<uint8_t> all;
  KitClearError();
  EXPECT_EQ(ReadRows(rows, &all), 3u * 160);
  const KitError e = KitTakeError();
  EXPECT_EQ(e.text.rfind("ZELK: frame 24: PNG: ", 0), 0u) << e.text;
  EXPECT_EQ(reports.calls.size(), 21u + 2);  // three rows of frames, and two frames of the fourth
  for (uint32_t y = 0; y < 480; y += 37)
    for (uint32_t x = 0; x < 1000; x += 13) {
      const uint8_t* p = all.data() + (size_t(y) * 1000 + x) * 3;
      ASSERT_EQ(MakeRgb(p[2], p[1], p[0]), m_source.GetPixelColor(x, 699 - y)) << x << "," << y;
    }
  // Read again from the top, the rows above the damage come back.
  ASSERT_TRUE(rows.Rewind());
  std::vector<uint8_t> again;
  EXPECT_EQ(ReadRows(rows, &again), 480u);
  EXPECT_TRUE(again == all);
}

}  // namespace

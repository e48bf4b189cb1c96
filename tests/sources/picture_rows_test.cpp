// Reading a file by rows gives the picture that loading it whole gives (the
// same rows, depth, palette and transparent index), for every kind the
// opener reads by rows and for the kinds it loads whole; every source gives
// the same rows again after Rewind, also from part way.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SourcesTestUtil.h"
#include "core/ZelkEncoder.h"
#include "kit/ByteOrder.h"
#include "kit/KitStatus.h"
#include "kit/row_source_fixtures.h"
#include "sources/PictureRows.h"
#include "sources/ZelkReader.h"

using namespace sourcestest;

namespace {

struct SourceFile {
  std::string name;
  bool byRows;  // OpenRowSource takes it without loading it whole
};

CKitImage MakePicture(uint32_t width, uint32_t height, uint32_t bpp, bool greyRamp = false) {
  CKitImage image;
  EXPECT_TRUE(image.Create(width, height, bpp));
  for (uint32_t k = 0; k < image.GetPaletteSize(); ++k) {
    image.SetPaletteColor(k, greyRamp ? MakeRgb(uint8_t(k), uint8_t(k), uint8_t(k))
                                      : MakeRgb(uint8_t(k * 37), uint8_t(255 - k * 3), uint8_t(k * 11 + 5)));
  }
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t v = rowfixtures::Sample(x, y, 0, 24);
      if (bpp <= 8)
        image.SetPixelIndex(x, y, uint8_t(v % (1u << bpp)));
      else
        image.SetPixelColor(x, y, MakeRgb(uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)));
    }
  return image;
}

// A chart of palette indices 1..6 with its row index; with `brokenIndex`
// the index offset at the end points nowhere, so the rows are read in
// sequence.
std::vector<uint8_t> MakeChart(uint32_t width, uint32_t height, bool brokenIndex) {
  std::vector<std::vector<uint8_t>> rows;
  for (uint32_t y = 0; y < height; ++y) {
    std::vector<uint8_t> values(width);
    for (uint32_t x = 0; x < width; ++x) values[x] = uint8_t(1 + (x / 9 + y / 4) % 6);
    rows.push_back(EncodeBsbRuns(values, 3));
  }
  std::vector<uint8_t> chart = BuildBsb(BsbHeader(int(width), int(height), 3, 6), 3, rows);
  if (brokenIndex) WriteLe32(chart.data() + chart.size() - 4, 0xFFFFFF00u);
  return chart;
}

// Every kind of file the opener meets, 129 x 95 (partial strips, tiles and
// frames at the edges).
std::vector<SourceFile> WriteSources(const ScratchDir& dir) {
  const uint32_t w = 129, h = 95;
  std::vector<SourceFile> files;
  auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes, bool byRows) {
    WriteBytes(dir.File(name), bytes);
    files.push_back({name, byRows});
  };
  int n = 0;
  std::vector<rowfixtures::PngKind> pngs = {
      {"palette 4", PNG_COLOR_TYPE_PALETTE, 4},
      {"palette 8 tRNS", PNG_COLOR_TYPE_PALETTE, 8, true},
      {"grey 1", PNG_COLOR_TYPE_GRAY, 1},
      {"grey 4 key", PNG_COLOR_TYPE_GRAY, 4, true},
      {"RGBA 8", PNG_COLOR_TYPE_RGB_ALPHA, 8},
      {"RGB 16", PNG_COLOR_TYPE_RGB, 16},
      {"RGBA 8 interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, true},
  };
  for (const auto& kind : pngs) write("png" + std::to_string(n++) + ".png", rowfixtures::MakePngFile(kind, w, h), !kind.interlace);
  for (const auto& kind : rowfixtures::TiffKinds())
    write("tiff" + std::to_string(n++) + ".tif", rowfixtures::MakeTiffFile(kind, w, h, dir.File("scratch.tif")),
          kind.streams);
  for (const auto& kind : rowfixtures::BmpKinds())
    write("bmp" + std::to_string(n++) + ".bmp", rowfixtures::MakeBmpFile(kind, w, h), kind.streams);

  std::vector<uint8_t> bytes;
  EXPECT_TRUE(MakePicture(w, h, 24).Encode(bytes, kKitFormatJpeg));
  write("colour.jpg", bytes, true);
  EXPECT_TRUE(MakePicture(w, h, 8, true).Encode(bytes, kKitFormatJpeg));
  write("grey.jpeg", bytes, true);
  CKitImage transparent = MakePicture(w, h, 4);
  transparent.SetTransparentIndex(2);
  EXPECT_TRUE(transparent.Encode(bytes, kKitFormatGif));
  write("transparent.gif", bytes, false);
  // PNG bytes under a JPEG name: the JPEG reader refuses them, the whole
  // loader finds the PNG decoder.
  EXPECT_TRUE(MakePicture(w, h, 8).Encode(bytes, kKitFormatPng));
  write("misnamed.jpg", bytes, false);
  write("chart.kap", MakeChart(w, h, false), true);
  write("sequential.kap", MakeChart(w, h, true), true);

  // ZELK files of true-colour and of palette frames, several rows of frames.
  struct Zelk {
    const char* name;
    int32_t code, depth;
    uint32_t bpp;
  } zelks[] = {{"png24.zelk", 2, 1, 24}, {"gif.zelk", 0, 0, 24}, {"bmp8.zelk", 3, 0, 8}};
  for (const Zelk& z : zelks) {
    ZelkEncoderOptions s;
    s.frameFormat = FrameFormat(z.code);
    s.paletteColours = z.depth == 0;
    s.zoomMask = 0;
    s.frameWidth = 40;
    s.frameHeight = 30;
    CKitImage picture = MakePicture(w, h, z.bpp);
    CZelkEncoder encoder(s, nullptr);
    EXPECT_TRUE(encoder.Encode(picture, dir.File(z.name)));
    files.push_back({z.name, true});
  }
  return files;
}

std::vector<uint8_t> ReadAllRows(CKitRowSource& rows) {
  const size_t rowBytes = size_t(rows.GetWidth()) * rows.GetBpp() / 8;
  std::vector<uint8_t> all(rowBytes * rows.GetHeight());
  for (uint32_t y = 0; y < rows.GetHeight(); ++y) {
    if (!rows.ReadRow(all.data() + rowBytes * y)) {
      ADD_FAILURE() << "row " << y << ": " << KitTakeError().text;
      return {};
    }
  }
  return all;
}

// The rows of a whole picture as a row source gives them.
std::vector<uint8_t> RowsOf(const CKitImage& image) {
  std::vector<uint8_t> all;
  for (uint32_t y = 0; y < image.GetHeight(); ++y) {
    const uint32_t storage = image.GetHeight() - 1 - y;
    for (uint32_t x = 0; x < image.GetWidth(); ++x) {
      if (image.GetBpp() <= 8) {
        all.push_back(image.GetPixelIndex(x, storage));
      } else {
        const RgbQuad c = image.GetPixelColor(x, storage);
        all.insert(all.end(), {c.blue, c.green, c.red});
      }
    }
  }
  return all;
}

TEST(PictureRows, EveryKindGivesTheWholePictureAndItAgainAfterRewind) {
  ScratchDir dir;
  for (const SourceFile& file : WriteSources(dir)) {
    SCOPED_TRACE(file.name);
    const std::string path = dir.File(file.name);
    CKitImage whole;
    ASSERT_TRUE(LoadPictureFile(whole, path)) << KitTakeError().text;

    KitClearError();
    EXPECT_EQ(OpenRowSource(path) != nullptr, file.byRows);
    EXPECT_FALSE(KitLastError()) << KitLastError().text;
    std::unique_ptr<CKitRowSource> rows = OpenRowSource(path, WholePicture::Load);
    ASSERT_NE(rows, nullptr) << KitTakeError().text;
    ASSERT_EQ(rows->GetWidth(), whole.GetWidth());
    ASSERT_EQ(rows->GetHeight(), whole.GetHeight());
    EXPECT_EQ(rows->GetPictureBpp(), whole.GetBpp());
    EXPECT_EQ(rows->GetBpp(), whole.GetBpp() == 24 ? 24u : 8u);
    for (uint32_t k = 0; k < whole.GetPaletteSize(); ++k)
      EXPECT_EQ(rows->GetPalette()[k], whole.GetPaletteColor(k)) << "palette entry " << k;
    EXPECT_EQ(rows->GetTransparentIndex(), whole.GetTransparentIndex());

    const std::vector<uint8_t> expected = RowsOf(whole);
    EXPECT_TRUE(ReadAllRows(*rows) == expected);
    ASSERT_TRUE(rows->Rewind()) << KitTakeError().text;
    EXPECT_TRUE(ReadAllRows(*rows) == expected);
    // From part way down.
    ASSERT_TRUE(rows->Rewind());
    std::vector<uint8_t> row(size_t(rows->GetWidth()) * rows->GetBpp() / 8);
    for (uint32_t y = 0; y < rows->GetHeight() * 2 / 3; ++y) ASSERT_TRUE(rows->ReadRow(row.data()));
    ASSERT_TRUE(rows->Rewind());
    EXPECT_TRUE(ReadAllRows(*rows) == expected);
  }
}

// Files nothing reads are refused with the reason. Without the whole-picture
// loader, a file that is not what its name says is left to the caller
// (no reason), while one that cannot be read at all keeps its reason.
TEST(PictureRows, FilesNothingReadsAreRefusedWithTheReason) {
  ScratchDir dir;
  WriteBytes(dir.File("noise.png"), std::vector<uint8_t>(300, 0x5A));
  WriteBytes(dir.File("empty.zelk"), {});
  WriteBytes(dir.File("bad.kap"), std::vector<uint8_t>(100, 'x'));
  for (const char* name : {"noise.png", "empty.zelk", "bad.kap", "missing.tif"}) {
    SCOPED_TRACE(name);
    KitClearError();
    EXPECT_EQ(OpenRowSource(dir.File(name), WholePicture::Load), nullptr);
    EXPECT_TRUE(KitLastError()) << "no reason recorded";
    KitClearError();
    EXPECT_EQ(OpenRowSource(dir.File(name)), nullptr);
    EXPECT_EQ(bool(KitLastError()), std::string(name) != "noise.png") << KitLastError().text;
  }
}

}  // namespace

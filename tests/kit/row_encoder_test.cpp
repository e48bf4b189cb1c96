// The row encoders: a picture given one row at a time, into memory or into a
// file being replaced, gives the bytes of the whole picture encoded at once,
// for every format, depth and some odd sizes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec_test_support.h"
#include "core/test_util.h"
#include "kit/FileIO.h"
#include "kit/KitRowEncoder.h"
#include "kit/KitStatus.h"

namespace {

struct NamedPicture {
  std::string name;
  CKitImage image;
};

std::vector<NamedPicture> Pictures() {
  std::vector<NamedPicture> pictures;
  const uint32_t sizes[][2] = {{1, 1}, {7, 5}, {33, 300}, {161, 97}};
  for (const auto& size : sizes) {
    for (uint32_t bpp : {1u, 4u, 8u, 24u}) {
      pictures.push_back({std::to_string(size[0]) + "x" + std::to_string(size[1]) + " at " +
                              std::to_string(bpp) + " bits",
                          MakeTestPicture(size[0], size[1], bpp, size[0] + bpp)});
    }
  }
  // Larger than the file writer's buffer and the JPEG writer's pieces.
  pictures.push_back({"700x500 at 24 bits", MakeTestPicture(700, 500, 24, 3)});
  pictures.push_back({"900x700 at 8 bits", MakeTestPicture(900, 700, 8, 4)});
  // A grey ramp (JPEG: one channel) and a transparent index (GIF).
  CKitImage grey = MakeTestPicture(45, 31, 8, 5);
  for (uint32_t k = 0; k < 256; ++k) grey.SetPaletteColor(k, MakeRgb(uint8_t(k), uint8_t(k), uint8_t(k)));
  pictures.push_back({"grey ramp", grey});
  CKitImage transparent = MakeTestPicture(45, 31, 4, 6);
  transparent.SetTransparentIndex(3);
  transparent.SetJpegQuality(41);
  pictures.push_back({"transparent index, JPEG quality 41", transparent});
  // Bytes past the last pixel of each row: a bitmap keeps them.
  for (uint32_t bpp : {4u, 8u}) {
    CKitImage padded = MakeTestPicture(13, 9, bpp, 7);
    const uint32_t used = (13 * bpp + 7) / 8;
    for (uint32_t y = 0; y < padded.GetHeight(); ++y)
      for (uint32_t i = used; i < padded.GetStride(); ++i) padded.GetRow(y)[i] = uint8_t(0xA5 + i * 3 + y);
    pictures.push_back({"row padding at " + std::to_string(bpp) + " bits", padded});
  }
  return pictures;
}

// Gives `image` to `encoder` one row at a time.
bool EncodeByRows(CKitRowEncoder& encoder, const CKitImage& image, CKitByteSink& sink) {
  if (!encoder.Begin(sink)) return false;
  for (uint32_t y = 0; y < image.GetHeight(); ++y)
    if (!encoder.WriteRow(image.GetRowFromTop(y))) return false;
  return encoder.Finish();
}

TEST(RowEncoders, RowByRowIntoMemoryOrAFileGivesTheWholePicturesBytes) {
  const std::string dir = zelktest::MakeTempDir();
  const struct {
    const char* name;
    int32_t format;
  } formats[] = {{"BMP", kKitFormatBmp}, {"GIF", kKitFormatGif}, {"JPEG", kKitFormatJpeg},
                 {"PNG", kKitFormatPng}, {"TIFF", kKitFormatTiff}};
  for (const NamedPicture& picture : Pictures()) {
    const CKitImage& image = picture.image;
    for (const auto& format : formats) {
      SCOPED_TRACE(picture.name + " as " + format.name);
      std::vector<uint8_t> whole;
      if (!image.Encode(whole, format.format)) {
        EXPECT_TRUE(format.format == kKitFormatGif && image.GetBpp() == 24) << KitTakeError().text;
        EXPECT_EQ(CreateRowEncoder(format.format, KitShapeOf(image)), nullptr);
        continue;
      }

      std::unique_ptr<CKitRowEncoder> encoder = CreateRowEncoder(format.format, KitShapeOf(image));
      ASSERT_NE(encoder, nullptr);
      std::vector<uint8_t> memory;
      CKitByteSink memorySink(memory);
      ASSERT_TRUE(EncodeByRows(*encoder, image, memorySink)) << KitTakeError().text;
      EXPECT_TRUE(memory == whole) << memory.size() << " vs " << whole.size() << " bytes";

      const std::string path = dir + "/out";
      encoder = CreateRowEncoder(format.format, KitShapeOf(image));
      CReplacingFile file(path);
      ASSERT_TRUE(file.Create());
      CKitByteSink fileSink(file);
      ASSERT_TRUE(EncodeByRows(*encoder, image, fileSink) && KitCommitEncodedFile(fileSink, file))
          << KitTakeError().text;
      EXPECT_TRUE(zelktest::ReadBytes(path) == whole);
      EXPECT_TRUE(zelktest::TempFilesOf(path).empty());

      // A buffer reused from a larger picture: the new bytes lie at its
      // start, gaps the writer leaves are zeros again.
      std::vector<uint8_t> reused(whole.size() + 4096, 0xEE);
      CKitByteSink reusedSink(reused);
      ASSERT_TRUE(KitEncodeImage(image, format.format, reusedSink));
      ASSERT_EQ(reusedSink.Size(), whole.size());
      EXPECT_TRUE(std::equal(whole.begin(), whole.end(), reused.begin()));
    }
  }
}

// An encoder dropped part way (a stop, a failing source) writes nothing
// more: its sink may already be gone.
TEST(RowEncoders, AnUnfinishedEncoderWritesNothingWhenDropped) {
  const CKitImage image = MakeTestPicture(120, 80, 8, 11);
  for (int32_t format : {kKitFormatBmp, kKitFormatGif, kKitFormatJpeg, kKitFormatPng, kKitFormatTiff}) {
    SCOPED_TRACE(format);
    std::vector<uint8_t> memory;
    CKitByteSink sink(memory);
    std::unique_ptr<CKitRowEncoder> encoder = CreateRowEncoder(format, KitShapeOf(image));
    ASSERT_TRUE(encoder && encoder->Begin(sink));
    for (uint32_t y = 0; y < 40; ++y) ASSERT_TRUE(encoder->WriteRow(image.GetRowFromTop(y)));
    const std::vector<uint8_t> before = memory;
    encoder.reset();
    EXPECT_TRUE(memory == before);
  }
}

TEST(RowEncoders, PaletteRowsPackAndUnpack) {
  for (uint32_t bpp : {1u, 4u, 8u}) {
    const CKitImage image = MakeTestPicture(29, 3, bpp, 9);
    std::vector<uint8_t> indices(29), packed(image.GetStride());
    for (uint32_t y = 0; y < 3; ++y) {
      KitUnpackIndices(image.GetRowFromTop(y), 29, bpp, indices.data());
      for (uint32_t x = 0; x < 29; ++x)
        ASSERT_EQ(indices[x], image.GetPixelIndex(x, 2 - y)) << bpp << " bits, pixel " << x;
      KitPackIndices(indices.data(), 29, bpp, packed.data());
      EXPECT_EQ(0, std::memcmp(packed.data(), image.GetRowFromTop(y), (29 * bpp + 7) / 8)) << bpp << " bits";
    }
  }
}

}  // namespace

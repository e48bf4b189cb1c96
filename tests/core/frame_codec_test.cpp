#include "core/FrameCodec.h"

#include <gtest/gtest.h>

#include "core/test_util.h"

using namespace zelktest;

TEST(FrameCodec, FrameFormatsMapToKitFormats) {
  const std::pair<int, int32_t> table[] = {{0, kKitFormatGif}, {1, kKitFormatJpeg}, {2, kKitFormatPng},
                                           {3, kKitFormatBmp}, {4, kKitFormatTiff}, {5, kKitFormatAny},
                                           {255, kKitFormatAny}};
  for (const auto& [code, format] : table) EXPECT_EQ(FrameKitFormat(FrameFormat(code)), format) << code;
}

// Edge frames of a 1000 x 700 picture with 160 x 160 frames: the picture part
// sits at the top-left, the rest is white.
TEST(FrameCodec, CutFrameFillsEdgeFramesWithWhite) {
  const CKitImage level = MakeMapPicture(1000, 700);
  struct Case {
    uint32_t column, row, pictureWidth, pictureHeight;
  } cases[] = {{6, 0, 40, 160}, {0, 4, 160, 60}, {6, 4, 40, 60}, {3, 2, 160, 160}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.column) + "," + std::to_string(c.row));
    CKitImage frame;
    ASSERT_TRUE(CutFrame(level, c.column, c.row, 160, 160, frame));
    ASSERT_EQ(frame.GetWidth(), 160u);
    ASSERT_EQ(frame.GetHeight(), 160u);
    EXPECT_EQ(frame.GetBpp(), 24u);
    for (uint32_t y = 0; y < 160; ++y) {
      for (uint32_t x = 0; x < 160; ++x) {
        const RgbQuad got = ColorAt(frame, x, y);
        if (x < c.pictureWidth && y < c.pictureHeight) {
          ASSERT_EQ(got, ColorAt(level, c.column * 160 + x, c.row * 160 + y)) << x << "," << y;
        } else {
          ASSERT_TRUE(IsWhite(got)) << x << "," << y;
        }
      }
    }
  }
  EXPECT_EQ(level.GetWidth(), 1000u);
}

// A palette picture smaller than a frame: one frame, filled with the entry
// nearest to white (the palette holds no white), same palette as the level.
TEST(FrameCodec, CutFrameOfSmallPalettePictureUsesEntryNearestWhite) {
  const CKitImage level = MakePalettePicture(50, 30);
  const uint8_t nearest = level.GetNearestIndex(MakeRgb(255, 255, 255));
  CKitImage frame;
  ASSERT_TRUE(CutFrame(level, 0, 0, 64, 48, frame));
  ASSERT_EQ(frame.GetBpp(), 8u);
  ASSERT_EQ(frame.GetWidth(), 64u);
  ASSERT_EQ(frame.GetHeight(), 48u);
  for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(frame.GetPaletteColor(i), level.GetPaletteColor(i));
  for (uint32_t y = 0; y < 48; ++y) {
    for (uint32_t x = 0; x < 64; ++x) {
      const uint8_t expected = (x < 50 && y < 30) ? level.GetPixelIndex(x, 29 - y) : nearest;
      ASSERT_EQ(frame.GetPixelIndex(x, 47 - y), expected) << x << "," << y;
    }
  }
  // A frame beyond the picture does not exist.
  EXPECT_FALSE(CutFrame(level, 1, 0, 64, 48, frame));
  EXPECT_FALSE(CutFrame(level, 0, 1, 64, 48, frame));
}

// 512 x 512 at 24 bits as BMP is about 786,000 bytes: the working buffer
// grows to hold it, and the bytes decode to the picture.
TEST(FrameCodec, EncodeToMemoryGrowsBufferForLargeFrames) {
  const CKitImage frame = MakeMapPicture(512, 512);
  std::vector<uint8_t> buffer(kFrameBufferSize);
  const size_t length = EncodeToMemory(frame, FrameFormat::Bmp, buffer);
  ASSERT_GT(length, kFrameBufferSize);
  EXPECT_GE(buffer.size(), length);
  CKitImage decoded;
  ASSERT_TRUE(decoded.Decode(buffer.data(), length, kKitFormatBmp));
  ASSERT_EQ(decoded.GetWidth(), 512u);
  for (uint32_t y = 0; y < 512; y += 37) {
    for (uint32_t x = 0; x < 512; x += 41) ASSERT_EQ(ColorAt(decoded, x, y), ColorAt(frame, x, y));
  }
}

TEST(FrameCodec, EncodeToMemoryFailureGivesZero) {
  std::vector<uint8_t> buffer(kFrameBufferSize);
  const CKitImage trueColour = MakeMapPicture(32, 32);
  EXPECT_EQ(EncodeToMemory(trueColour, FrameFormat::Gif, buffer), 0u);  // GIF needs 8 bits
  EXPECT_EQ(EncodeToMemory(trueColour, FrameFormat(7), buffer), 0u);  // no such format
  EXPECT_EQ(EncodeToMemory(CKitImage(), FrameFormat::Png, buffer), 0u);
  EXPECT_EQ(buffer.size(), kFrameBufferSize);
}

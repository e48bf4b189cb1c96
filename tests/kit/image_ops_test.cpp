/*
 * Checks cropping, canvas growth and depth increases on small pictures whose pixels encode their
 * own position, so a misplaced pixel shows up as a wrong value. The image stores its rows
 * bottom-up while the operations count from the top; At and IndexAt do the flip for reading, and
 * the two picture builders do it for writing. Failing calls are followed by a check that the size
 * or depth of the picture has not changed.
 */
#include <gtest/gtest.h>

#include "kit/KitImage.h"

namespace {

// Colour at (x, y) with y counted from the top.
RgbQuad At(const CKitImage& image, uint32_t x, uint32_t y) {
  return image.GetPixelColor(x, image.GetHeight() - 1 - y);
}

// 24-bit picture whose pixel (x, y from the top) is red x, green y, blue 7.
CKitImage Coordinates(uint32_t width, uint32_t height) {
  CKitImage image;
  EXPECT_TRUE(image.Create(width, height, 24));
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) image.SetPixelColor(x, height - 1 - y, MakeRgb(uint8_t(x), uint8_t(y), 7));
  return image;
}

// 4-bit picture whose pixel index is (x + 3 * y) % 16, y from the top.
CKitImage FourBit(uint32_t width, uint32_t height) {
  // The factor 3 makes neighbouring rows differ, so a row slip is noticed as well as a column
  // slip: (4, 1) holds index 7. Entry i is red 16 * i and blue 255 - 16 * i, so all 16 colours are
  // distinct.
  CKitImage image;
  EXPECT_TRUE(image.Create(width, height, 4));
  for (uint32_t i = 0; i < 16; ++i) image.SetPaletteColor(i, MakeRgb(uint8_t(16 * i), 0, uint8_t(255 - 16 * i)));
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) image.SetPixelIndex(x, height - 1 - y, uint8_t((x + 3 * y) % 16));
  return image;
}

uint8_t IndexAt(const CKitImage& image, uint32_t x, uint32_t y) {
  return image.GetPixelIndex(x, image.GetHeight() - 1 - y);
}

}  // namespace

TEST(Crop, RectangleCountedFromTopLeft) {
  CKitImage image = Coordinates(10, 8), piece;
  image.SetJpegQuality(33);
  // Left, top, right, bottom, with right and bottom exclusive: 6 - 2 = 4 wide and 4 - 1 = 3 high.
  ASSERT_TRUE(image.Crop(2, 1, 6, 4, piece));
  ASSERT_EQ(piece.GetWidth(), 4u);
  ASSERT_EQ(piece.GetHeight(), 3u);
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(At(piece, x, y), MakeRgb(uint8_t(2 + x), uint8_t(1 + y), 7));
  EXPECT_EQ(piece.GetJpegQuality(), 33);
  // The whole picture is a valid rectangle.
  ASSERT_TRUE(image.Crop(0, 0, 10, 8, piece));
  EXPECT_EQ(At(piece, 9, 7), MakeRgb(9, 7, 7));
}

TEST(Crop, SubBytePixelsAtOddOffsetsKeepPaletteAndTransparency) {
  CKitImage image = FourBit(9, 5), piece;
  image.SetTransparentIndex(5);
  // Two 4-bit pixels share a byte, so column 3 begins in the middle of one and the pixels have to
  // be shifted, not copied as whole bytes. The first pixel of the piece is (3 + 3 * 2) % 16 = 9.
  ASSERT_TRUE(image.Crop(3, 2, 8, 5, piece));
  ASSERT_EQ(piece.GetBpp(), 4u);
  EXPECT_EQ(piece.GetTransparentIndex(), 5);
  EXPECT_EQ(piece.GetPaletteColor(15), image.GetPaletteColor(15));
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 5; ++x) EXPECT_EQ(IndexAt(piece, x, y), (3 + x + 3 * (2 + y)) % 16) << x << "," << y;
}

TEST(Crop, EmptyOrOutOfRangeRectangleRefused) {
  CKitImage image = Coordinates(10, 8), piece = Coordinates(1, 1);
  // In order: no width, no height, left beyond right, one column too many, one row too many.
  const uint32_t bad[][4] = {{3, 1, 3, 4}, {2, 4, 6, 4}, {6, 1, 2, 4}, {0, 0, 11, 8}, {0, 0, 10, 9}};
  for (const auto& r : bad) EXPECT_FALSE(image.Crop(r[0], r[1], r[2], r[3], piece)) << r[0] << r[1] << r[2] << r[3];
  EXPECT_EQ(piece.GetWidth(), 1u);  // untouched on failure
}

TEST(ExtendCanvas, PictureStaysTopLeftAndNewAreaIsFilled) {
  CKitImage image = Coordinates(3, 2);
  // The arguments are amounts to add on the right and at the bottom: 3 + 2 and 2 + 3 give 5 x 5.
  // With rows stored bottom-up, the old top row moves from stored row 1 to row 4.
  ASSERT_TRUE(image.ExtendCanvas(2, 3, MakeRgb(255, 255, 255)));
  ASSERT_EQ(image.GetWidth(), 5u);
  ASSERT_EQ(image.GetHeight(), 5u);
  for (uint32_t y = 0; y < 5; ++y)
    for (uint32_t x = 0; x < 5; ++x) {
      const RgbQuad expected = (x < 3 && y < 2) ? MakeRgb(uint8_t(x), uint8_t(y), 7) : MakeRgb(255, 255, 255);
      EXPECT_EQ(At(image, x, y), expected) << x << "," << y;
    }
  // Adding nothing succeeds and keeps the size. Adding kKitMaxSide to a width of 5 exceeds the
  // limit and must leave the picture as it was.
  ASSERT_TRUE(image.ExtendCanvas(0, 0, MakeRgb(0, 0, 0)));
  EXPECT_EQ(image.GetWidth(), 5u);
  EXPECT_FALSE(image.ExtendCanvas(kKitMaxSide, 0, MakeRgb(0, 0, 0)));
  EXPECT_EQ(image.GetWidth(), 5u);
}

TEST(ExtendCanvas, PaletteFillIsLowestNearestEntryToTheColour) {
  // No pure white in the palette: entries 6 and 9 are equally near.
  CKitImage image = FourBit(3, 3);
  // Against white both entries differ by 5, 5 and 15 in some channel order, so they tie and the
  // lower index must win. The other entries have no green and are far off.
  image.SetPaletteColor(6, MakeRgb(250, 250, 240));
  image.SetPaletteColor(9, MakeRgb(250, 240, 250));
  ASSERT_TRUE(image.ExtendCanvas(2, 1, MakeRgb(255, 255, 255)));
  EXPECT_EQ(image.GetBpp(), 4u);
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 5; ++x) {
      const uint8_t expected = (x < 3 && y < 3) ? uint8_t((x + 3 * y) % 16) : 6;
      EXPECT_EQ(IndexAt(image, x, y), expected) << x << "," << y;
    }
}

TEST(ExpandCentered, OddRemainderGoesRightAndBottom) {
  CKitImage image = Coordinates(2, 1);
  // Unlike ExtendCanvas, this takes the new total size, so a target below the current width is
  // refused.
  ASSERT_TRUE(image.ExpandCentered(5, 4, MakeRgb(255, 255, 255)));
  // Margins: left (5-2)/2 = 1, right 2; top (4-1)/2 = 1, bottom 2.
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 5; ++x) {
      const bool inside = y == 1 && (x == 1 || x == 2);
      EXPECT_EQ(At(image, x, y), inside ? MakeRgb(uint8_t(x - 1), 0, 7) : MakeRgb(255, 255, 255)) << x << "," << y;
    }
  EXPECT_FALSE(image.ExpandCentered(4, 4, MakeRgb(0, 0, 0)));  // narrower than the picture
  EXPECT_EQ(image.GetWidth(), 5u);

  CKitImage oneBit;
  ASSERT_TRUE(oneBit.Create(1, 1, 1));
  oneBit.SetPaletteColor(1, MakeRgb(255, 255, 255));
  // The pixel lands at (11 - 1) / 2 = 5 and (3 - 1) / 2 = 1, inside a byte shared with filled
  // pixels, so its bit must be set without disturbing them. The fill is not in the palette, and
  // white at index 1 is the nearest entry.
  ASSERT_TRUE(oneBit.ExpandCentered(11, 3, MakeRgb(250, 250, 250)));
  EXPECT_EQ(IndexAt(oneBit, 5, 1), 0);
  EXPECT_EQ(IndexAt(oneBit, 4, 1), 1);
  EXPECT_EQ(IndexAt(oneBit, 10, 2), 1);
}

TEST(IncreaseBpp, TwentyFourBitsTakeThePaletteColours) {
  CKitImage image = FourBit(5, 2);
  image.SetTransparentIndex(3);
  ASSERT_TRUE(image.IncreaseBpp24());
  EXPECT_EQ(image.GetBpp(), 24u);
  EXPECT_EQ(image.GetPaletteSize(), 0u);
  EXPECT_EQ(image.GetTransparentIndex(), -1);
  // Pixel (4, 1) had index 7, whose palette colour is red 112, blue 143.
  EXPECT_EQ(At(image, 4, 1), MakeRgb(16 * 7, 0, 255 - 16 * 7));
  ASSERT_TRUE(image.IncreaseBpp24());  // already 24 bits
}

TEST(IncreaseBpp, EightBitsKeepIndicesAndPadThePaletteWithBlack) {
  CKitImage image;
  ASSERT_TRUE(image.Create(11, 2, 1));
  image.SetPaletteColor(0, MakeRgb(9, 9, 9));
  image.SetPaletteColor(1, MakeRgb(200, 100, 50));
  // Pixel 10 lies in the second byte of a 1-bit row, so the conversion has to go on past the first
  // eight pixels.
  image.SetPixelIndex(10, 1, 1);
  image.SetTransparentIndex(1);
  ASSERT_TRUE(image.IncreaseBpp8());
  EXPECT_EQ(image.GetBpp(), 8u);
  ASSERT_EQ(image.GetPaletteSize(), 256u);
  EXPECT_EQ(image.GetPaletteColor(1), MakeRgb(200, 100, 50));
  EXPECT_EQ(image.GetPaletteColor(2), MakeRgb(0, 0, 0));
  EXPECT_EQ(image.GetPixelIndex(10, 1), 1);
  EXPECT_EQ(image.GetPixelIndex(9, 1), 0);
  EXPECT_EQ(image.GetTransparentIndex(), 1);

  CKitImage four = FourBit(3, 3);
  ASSERT_TRUE(four.IncreaseBpp8());
  EXPECT_EQ(IndexAt(four, 2, 2), 8);
  CKitImage trueColour = Coordinates(2, 2);
  // 24 bits cannot be increased to 8, so the call fails and the depth stays.
  EXPECT_FALSE(trueColour.IncreaseBpp8());
  EXPECT_EQ(trueColour.GetBpp(), 24u);
}

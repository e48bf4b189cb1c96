// Resampling with the rows split over threads gives exactly the picture of
// the one-thread computation, for every rule mix and both depths.
#include <gtest/gtest.h>

#include <cstring>

#include "kit/KitImage.h"
#include "kit/KitResample.h"

namespace {

CKitImage BandedSourcePicture(uint32_t bpp) {
  CKitImage image;
  EXPECT_TRUE(image.Create(301, 203, bpp));
  if (bpp == 8) {
    // Pixel bytes run over the whole 0 to 255 range, so every entry is set, and red alone keeps
    // them distinct: entry 2 is (2, 253, 74).
    for (uint32_t i = 0; i < 256; ++i)
      image.SetPaletteColor(i, MakeRgb(uint8_t(i), uint8_t(255 - i), uint8_t((i * 37) & 255)));
  }
  for (uint32_t y = 0; y < image.GetHeight(); ++y) {
    uint8_t* row = image.GetRow(y);
    // The k * y term keeps rows from being shifted copies of each other; byte 5 of row 2 is 35 +
    // 26 + 10 = 71.
    for (uint32_t k = 0; k < image.GetWidth() * (bpp / 8); ++k) row[k] = uint8_t((k * 7 + y * 13 + (k * y) % 11) & 255);
  }
  return image;
}

TEST(ResampleBanded, SameAsOneThread) {
  // From 301x203: both sides shrink, both grow, each mixed case, then an unchanged width.
  const struct {
    uint32_t width, height;
  } targets[] = {{75, 50}, {640, 480}, {100, 400}, {500, 60}, {301, 100}};
  for (uint32_t bpp : {24u, 8u}) {
    const CKitImage source = BandedSourcePicture(bpp);
    for (const auto& t : targets) {
      SCOPED_TRACE(std::to_string(bpp) + " bpp to " + std::to_string(t.width) + "x" + std::to_string(t.height));
      CKitImage expected;
      ASSERT_TRUE(source.ResampleTo(t.width, t.height, expected));
      // No target height divides by 7, so seven bands cannot all be equally tall (50 = 7 * 7 + 1).
      for (uint32_t threads : {2u, 3u, 7u}) {
        CKitImage got;
        ASSERT_TRUE(ResampleBanded(source, t.width, t.height, got, threads));
        // Must stop on a mismatch, since memcmp below reads this many bytes from both pictures.
        ASSERT_EQ(got.GetPixelBytes(), expected.GetPixelBytes());
        EXPECT_EQ(std::memcmp(got.GetBits(), expected.GetBits(), got.GetPixelBytes()), 0) << threads;
        EXPECT_EQ(got.GetBpp(), bpp);
      }
    }
  }
}

}  // namespace

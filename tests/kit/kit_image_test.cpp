/*
 * Checks the rules CKitImage keeps without any codec: which sizes and depths Create refuses, what
 * a new picture holds, what Transfer leaves behind and how GetNearestIndex settles ties.
 */
#include <gtest/gtest.h>

#include "kit/KitImage.h"

TEST(KitImage, CreateRefusesSizesBeyondTheLimits) {
  CKitImage image;
  EXPECT_FALSE(image.Create(0, 10, 24));
  EXPECT_FALSE(image.Create(10, 10, 16));
  EXPECT_FALSE(image.Create(kKitMaxSide + 1, 1, 8));
  // 65536 * 65536 wraps to 0 in 32 bits, so the size check can't rely on such a product.
  EXPECT_FALSE(image.Create(65536, 65536, 24));
  EXPECT_FALSE(image.IsValid());
}

TEST(KitImage, CreateGivesZeroedPixelsAndPalette) {
  CKitImage image;
  ASSERT_TRUE(image.Create(5, 3, 4));
  // Five pixels of 4 bits need 3 bytes, which the stride rounds up to 4.
  EXPECT_EQ(image.GetStride(), 4u);
  EXPECT_EQ(image.GetPaletteSize(), 16u);
  image.SetPixelIndex(4, 0, 9);
  EXPECT_EQ(image.GetPixelIndex(4, 0), 9);
  EXPECT_EQ(image.GetPixelIndex(3, 0), 0);
}

TEST(KitImage, TransferEmptiesTheSource) {
  CKitImage a, b;
  ASSERT_TRUE(a.Create(7, 2, 24));
  a.SetPixelColor(6, 1, MakeRgb(1, 2, 3));
  b.Transfer(a);
  EXPECT_FALSE(a.IsValid());
  ASSERT_TRUE(b.IsValid());
  EXPECT_EQ(b.GetPixelColor(6, 1), MakeRgb(1, 2, 3));
}

TEST(KitImage, NearestIndexTakesTheLowestAmongEquals) {
  CKitImage image;
  ASSERT_TRUE(image.Create(1, 1, 8));
  image.SetPaletteColor(3, MakeRgb(250, 250, 250));
  image.SetPaletteColor(7, MakeRgb(250, 250, 250));
  EXPECT_EQ(image.GetNearestIndex(MakeRgb(255, 255, 255)), 3);
  EXPECT_EQ(image.GetNearestIndex(MakeRgb(0, 0, 0)), 0);
}

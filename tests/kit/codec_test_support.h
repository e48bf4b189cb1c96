// Pictures and comparisons shared by the codec tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kit/KitImage.h"

// A picture whose pixels and palette depend on `seed`; palette entries are
// all different so that a lost or shifted entry shows.
inline CKitImage MakeTestPicture(uint32_t width, uint32_t height, uint32_t bpp, uint32_t seed = 1) {
  CKitImage image;
  EXPECT_TRUE(image.Create(width, height, bpp));
  for (uint32_t k = 0; k < image.GetPaletteSize(); ++k) {
    image.SetPaletteColor(k, MakeRgb(uint8_t(k * 7 + seed), uint8_t(255 - k), uint8_t(k * 13 + 5)));
  }
  uint32_t state = seed * 2654435761u + 12345;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      state = state * 1103515245u + 12345;
      uint32_t r = state >> 8;
      if (bpp == 24) {
        image.SetPixelColor(x, y, MakeRgb(uint8_t(r), uint8_t(r >> 8), uint8_t(x * 3 + y)));
      } else {
        image.SetPixelIndex(x, y, uint8_t(r % (1u << bpp)));
      }
    }
  }
  return image;
}

// Same size, depth, palette and pixels.
inline void ExpectSamePicture(const CKitImage& a, const CKitImage& b) {
  ASSERT_EQ(a.GetWidth(), b.GetWidth());
  ASSERT_EQ(a.GetHeight(), b.GetHeight());
  ASSERT_EQ(a.GetBpp(), b.GetBpp());
  ASSERT_EQ(a.GetPaletteSize(), b.GetPaletteSize());
  for (uint32_t k = 0; k < a.GetPaletteSize(); ++k) {
    ASSERT_EQ(a.GetPaletteColor(k), b.GetPaletteColor(k)) << "palette entry " << k;
  }
  const size_t rowBytes = (size_t(a.GetWidth()) * a.GetBpp() + 7) / 8;
  for (uint32_t y = 0; y < a.GetHeight(); ++y) {
    if (a.GetBpp() >= 8 || a.GetWidth() * a.GetBpp() % 8 == 0) {
      ASSERT_EQ(0, std::memcmp(a.GetRow(y), b.GetRow(y), rowBytes)) << "row " << y;
    } else {
      for (uint32_t x = 0; x < a.GetWidth(); ++x) {
        ASSERT_EQ(a.GetPixelIndex(x, y), b.GetPixelIndex(x, y)) << "pixel " << x << "," << y;
      }
    }
  }
}

// Same colour at every pixel, whatever the depths.
inline void ExpectSameColors(const CKitImage& a, const CKitImage& b) {
  ASSERT_EQ(a.GetWidth(), b.GetWidth());
  ASSERT_EQ(a.GetHeight(), b.GetHeight());
  for (uint32_t y = 0; y < a.GetHeight(); ++y) {
    for (uint32_t x = 0; x < a.GetWidth(); ++x) {
      ASSERT_EQ(a.GetPixelColor(x, y), b.GetPixelColor(x, y)) << "pixel " << x << "," << y;
    }
  }
}

// A decode that fails must leave the target exactly as it was.
inline void ExpectDecodeRefused(const std::vector<uint8_t>& bytes, int32_t format) {
  CKitImage target = MakeTestPicture(3, 2, 8, 99);
  const CKitImage before = target;
  EXPECT_FALSE(target.Decode(bytes.data(), bytes.size(), format));
  ExpectSamePicture(target, before);
}

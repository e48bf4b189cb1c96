// Resampling fed one source row at a time gives the picture of the
// whole-picture computation, also where a run's outer taps weigh nothing
// (171 -> 477 rows puts some destination rows exactly on a source row, so
// their run starts below the next run's start), and bands that start on
// such a row give the same rows as one band.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "kit/KitImage.h"
#include "kit/KitResample.h"

namespace {

CKitImage StreamSourcePicture(uint32_t width, uint32_t height) {
  CKitImage image;
  EXPECT_TRUE(image.Create(width, height, 24));
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = image.GetRowFromTop(y);
    for (uint32_t k = 0; k < width * 3; ++k) row[k] = uint8_t((k * 5 + y * 29 + (k ^ y) % 13) & 255);
  }
  return image;
}

TEST(ResampleStream, RowByRowAndBandsMatchTheWholePicture) {
  const struct {
    uint32_t width, height, newWidth, newHeight;
  } cases[] = {{229, 171, 639, 477}, {229, 171, 100, 477}, {640, 480, 320, 240},
               {640, 480, 97, 33}, {300, 200, 301, 120}, {33, 900, 20, 901}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " to " +
                 std::to_string(c.newWidth) + "x" + std::to_string(c.newHeight));
    const CKitImage source = StreamSourcePicture(c.width, c.height);
    CKitImage expected;
    ASSERT_TRUE(source.ResampleTo(c.newWidth, c.newHeight, expected));

    ResampleAxisRule ruleX, ruleY;
    ResampleRules(c.width, c.height, c.newWidth, c.newHeight, ruleX, ruleY);
    CResampleStream stream(c.width, c.height, c.newWidth, c.newHeight, ruleX, ruleY);
    std::vector<uint32_t> emitted;
    bool same = true;
    for (uint32_t j = 0; j < c.height; ++j) {
      stream.Push(j, source.GetRowFromTop(j), [&](uint32_t y, const uint8_t* bgr) {
        emitted.push_back(y);
        same = same && std::memcmp(bgr, expected.GetRowFromTop(y), size_t(c.newWidth) * 3) == 0;
      });
    }
    EXPECT_TRUE(stream.Finished());
    EXPECT_TRUE(same);
    ASSERT_EQ(emitted.size(), c.newHeight);
    for (uint32_t y = 0; y < c.newHeight; ++y) EXPECT_EQ(emitted[y], y);

    for (uint32_t threads : {2u, 3u, 5u}) {
      CKitImage banded;
      ASSERT_TRUE(ResampleBanded(source, c.newWidth, c.newHeight, banded, threads));
      EXPECT_EQ(std::memcmp(banded.GetBits(), expected.GetBits(), expected.GetPixelBytes()), 0) << threads;
    }
  }
}

// Area averaging from its definition: each destination pixel is the
// overlap-weighted mean of the source pixels it covers, truncated.
uint8_t AreaAverage(const CKitImage& source, uint32_t newWidth, uint32_t newHeight, uint32_t x,
                    uint32_t y, int channel) {
  const uint64_t w = source.GetWidth(), h = source.GetHeight();
  // Source pixel i spans [i * newSide, (i + 1) * newSide), destination pixel
  // d spans [d * side, (d + 1) * side), in units of 1 / (side * newSide).
  uint64_t sum = 0;
  for (uint64_t j = 0; j < h; ++j) {
    const uint64_t top = std::max(j * newHeight, uint64_t(y) * h);
    const uint64_t bottom = std::min((j + 1) * newHeight, uint64_t(y + 1) * h);
    if (bottom <= top) continue;
    for (uint64_t i = 0; i < w; ++i) {
      const uint64_t left = std::max(i * newWidth, uint64_t(x) * w);
      const uint64_t right = std::min((i + 1) * newWidth, uint64_t(x + 1) * w);
      if (right <= left) continue;
      sum += uint64_t(source.GetRowFromTop(uint32_t(j))[i * 3 + uint64_t(channel)]) * (right - left) *
             (bottom - top);
    }
  }
  return uint8_t(sum / (w * h));
}

// Shrinking on both axes against the definition, for ratios whose sums fit
// 16 bits and ratios that need 32 (a height of 479 from 600 has no common
// divisor), whole ratios across (2, 3, 4, 35; with 16- and 32-bit sums; odd
// widths), and for bands that start anywhere.
TEST(ResampleStream, ShrinkingIsTheExactAreaAverage) {
  const struct {
    uint32_t width, height, newWidth, newHeight;
  } cases[] = {{64, 48, 16, 12}, {100, 600, 39, 479}, {81, 77, 10, 9}, {50, 40, 49, 3},
               {66, 50, 33, 25}, {94, 31, 47, 15}, {90, 20, 30, 7},   {40, 600, 20, 1},
               {35, 9, 1, 1},   {200, 8, 100, 2}, {60, 1000, 7, 79}, {164, 8, 41, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " to " +
                 std::to_string(c.newWidth) + "x" + std::to_string(c.newHeight));
    const CKitImage source = StreamSourcePicture(c.width, c.height);
    CKitImage result;
    ASSERT_TRUE(source.ResampleTo(c.newWidth, c.newHeight, result));
    int wrong = 0;
    for (uint32_t y = 0; y < c.newHeight; ++y)
      for (uint32_t x = 0; x < c.newWidth; ++x)
        for (int k = 0; k < 3; ++k)
          wrong += result.GetRowFromTop(y)[x * 3 + uint32_t(k)] !=
                   AreaAverage(source, c.newWidth, c.newHeight, x, y, k);
    EXPECT_EQ(wrong, 0);
    for (uint32_t threads : {2u, 3u, 7u}) {
      CKitImage banded;
      ASSERT_TRUE(ResampleBanded(source, c.newWidth, c.newHeight, banded, threads));
      EXPECT_EQ(std::memcmp(banded.GetBits(), result.GetBits(), result.GetPixelBytes()), 0) << threads;
    }
  }
}

// Rows pushed two at a time give the rows of Push alone, byte for byte:
// shrinks whose whole rows go into the sums in pairs (ratios of 12.5 and
// 12.66, pairs that straddle two destination rows, a last row alone),
// enlargements, where a row of full weight serves several destination rows,
// and sizes whose sums stay 16 bits wide. Pairs start on even rows and on
// odd ones.
TEST(ResampleStream, RowsPushedInPairsGiveTheRowsOfSinglePushes) {
  const struct {
    uint32_t width, height, newWidth, newHeight;
  } cases[] = {{300, 2000, 24, 160}, {60, 1000, 7, 79}, {100, 600, 39, 479}, {40, 601, 20, 1},
               {229, 171, 639, 477}, {64, 48, 16, 12},  {33, 900, 20, 901}};
  for (const auto& c : cases) {
    for (uint32_t start : {0u, 1u}) {
      SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " to " +
                   std::to_string(c.newWidth) + "x" + std::to_string(c.newHeight) + ", pairs from row " +
                   std::to_string(start));
      const CKitImage source = StreamSourcePicture(c.width, c.height);
      ResampleAxisRule ruleX, ruleY;
      ResampleRules(c.width, c.height, c.newWidth, c.newHeight, ruleX, ruleY);
      std::vector<uint8_t> single, paired;
      const auto collect = [](std::vector<uint8_t>& into, uint32_t& next, uint32_t width) {
        return [&into, &next, width](uint32_t y, const uint8_t* bgr) {
          EXPECT_EQ(y, next++);
          into.insert(into.end(), bgr, bgr + size_t(width) * 3);
        };
      };
      uint32_t nextSingle = 0, nextPaired = 0;
      CResampleStream one(c.width, c.height, c.newWidth, c.newHeight, ruleX, ruleY);
      for (uint32_t j = 0; j < c.height; ++j)
        one.Push(j, source.GetRowFromTop(j), collect(single, nextSingle, c.newWidth));
      CResampleStream two(c.width, c.height, c.newWidth, c.newHeight, ruleX, ruleY);
      const auto emit = collect(paired, nextPaired, c.newWidth);
      uint32_t j = 0;
      if (start == 1) two.Push(j++, source.GetRowFromTop(0), emit);
      for (; j + 1 < c.height; j += 2) two.PushPair(j, source.GetRowFromTop(j), source.GetRowFromTop(j + 1), emit);
      if (j < c.height) two.Push(j, source.GetRowFromTop(j), emit);
      EXPECT_TRUE(two.Finished());
      EXPECT_EQ(nextPaired, c.newHeight);
      EXPECT_TRUE(single == paired);
    }
  }
}

}  // namespace

namespace {

// Palette rows become blue, green, red bytes, whatever their width, and no
// byte past the row is written (each pixel but the last is stored as four
// bytes).
TEST(ResampleStream, PaletteRowsExpandToTheirColoursAndNoFurther) {
  RgbQuad palette[256];
  for (uint32_t k = 0; k < 256; ++k) palette[k] = RgbQuad{uint8_t(k * 7), uint8_t(k * 13 + 1), uint8_t(255 - k), 0x5A};
  for (uint32_t width : {1u, 2u, 7u, 8u, 9u, 10u, 11u, 16u, 17u, 18u, 25u, 33u, 1000u, 1001u}) {
    SCOPED_TRACE("width " + std::to_string(width));
    std::vector<uint8_t> indices(width);
    for (uint32_t x = 0; x < width; ++x) indices[x] = uint8_t((x * 37 + 11) ^ (x >> 3));
    std::vector<uint8_t> bgr(size_t(width) * 3 + 16, 0xEE);
    ExpandPaletteRow(indices.data(), width, palette, bgr.data());
    for (uint32_t x = 0; x < width; ++x) {
      const RgbQuad& c = palette[indices[x]];
      ASSERT_EQ(bgr[3 * x], c.blue) << x;
      ASSERT_EQ(bgr[3 * x + 1], c.green) << x;
      ASSERT_EQ(bgr[3 * x + 2], c.red) << x;
    }
    for (size_t k = size_t(width) * 3; k < bgr.size(); ++k) ASSERT_EQ(bgr[k], 0xEE) << "byte " << k;
  }
}

}  // namespace

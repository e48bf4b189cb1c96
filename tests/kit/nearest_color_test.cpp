// The nearest-colour search finds exactly what a plain scan finds: the first
// candidate with the least sum of squared differences, for palettes of every
// size (lanes partly filled), with repeated entries, and with entry 0 left
// out or not.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kit/NearestColor.h"

namespace {

uint8_t PlainScan(const std::vector<RgbQuad>& palette, uint32_t count, uint32_t first, uint8_t red,
                  uint8_t green, uint8_t blue) {
  uint8_t best = 0;
  int64_t bestSum = INT64_MAX;
  for (uint32_t i = first; i < count; ++i) {
    const int64_t dr = palette[i].red - red, dg = palette[i].green - green, db = palette[i].blue - blue;
    const int64_t sum = dr * dr + dg * dg + db * db;
    if (sum < bestSum) {
      bestSum = sum;
      best = uint8_t(i);
    }
  }
  return best;
}

TEST(NearestColor, FindsWhatAPlainScanFinds) {
  std::mt19937 random(7);
  for (uint32_t count : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 16u, 100u, 255u, 256u}) {
    for (uint32_t first : {0u, 1u}) {
      SCOPED_TRACE("count " + std::to_string(count) + ", first " + std::to_string(first));
      // Few distinct values, so that ties are common; the corners of the
      // cube for the largest sums.
      std::vector<RgbQuad> palette(256);
      for (RgbQuad& c : palette) {
        c.red = uint8_t(random() % 4 * 85);
        c.green = uint8_t(random() % 4 * 85);
        c.blue = uint8_t(random() % 4 * 85);
      }
      const CNearestColor search(palette.data(), count, first);
      for (int n = 0; n < 2000; ++n) {
        const uint8_t r = uint8_t(random()), g = uint8_t(random()), b = uint8_t(random());
        ASSERT_EQ(search.Find(r, g, b), PlainScan(palette, count, first, r, g, b)) << int(r) << "," << int(g)
                                                                                   << "," << int(b);
      }
      for (uint8_t corner : {0, 255})
        EXPECT_EQ(search.Find(corner, 255 - corner, corner), PlainScan(palette, count, first, corner, 255 - corner, corner));
    }
  }
  // No palette: entry 0.
  EXPECT_EQ(CNearestColor(nullptr, 256).Find(1, 2, 3), 0);
}

}  // namespace

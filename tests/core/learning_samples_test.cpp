#include "core/LearningSamples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "core/ColorIndexer.h"

namespace {

// The colour of pixel x of storage row r (0 = bottom line) in a made-up
// picture: distinct enough that a pixel taken from the wrong place shows.
void PixelAt(uint64_t x, uint64_t storageRow, uint8_t* bgr) {
  const uint64_t h = (x * 0x9E3779B97F4A7C15ull) ^ (storageRow * 0xC2B2AE3D27D4EB4Full);
  bgr[0] = uint8_t(h >> 11);
  bgr[1] = uint8_t(h >> 29);
  bgr[2] = uint8_t(h >> 47);
}

// The learner's walk, as it reads a whole picture: p advances by the step
// through the pixel bytes in storage order, wrapping at the end.
std::vector<uint8_t> WalkedSamples(uint32_t width, uint32_t height, int32_t factor,
                                   std::vector<uint64_t>* rows = nullptr) {
  const int64_t length = int64_t(width) * height * 3;
  const int32_t f = CColorIndexer::EffectiveSamplingFactor(width, height, factor);
  const int64_t count = length / (3 * int64_t(f));
  const int64_t step = CColorIndexer::LearningStep(length);
  std::vector<uint8_t> samples(size_t(count) * 3);
  int64_t p = 0;
  for (int64_t i = 0; i < count; ++i) {
    const uint64_t row = uint64_t(p / (int64_t(width) * 3));
    PixelAt(uint64_t(p % (int64_t(width) * 3)) / 3, row, &samples[size_t(i) * 3]);
    if (rows) rows->push_back(row);
    p += step;
    while (p >= length) p -= length;
  }
  return samples;
}

std::vector<uint8_t> RowFromTop(uint32_t width, uint32_t height, uint32_t y) {
  std::vector<uint8_t> row(size_t(width) * 3);
  for (uint32_t x = 0; x < width; ++x) PixelAt(x, height - 1 - y, &row[size_t(x) * 3]);
  return row;
}

TEST(LearningSamples, RowsInAnyOrderGiveTheLearnersWalk) {
  struct Case {
    uint32_t width, height;
    int32_t factor;
  } cases[] = {
      {1, 1, 1},       {7, 3, 1},         {499, 2, 1},     {998, 3, 10},   {1000, 700, 1},
      {1000, 700, 3},  {491, 499, 10},    {160, 161, 1},   {3001, 17, 10}, {1200, 1000, 2},
      {99, 1, 1},      {4096, 4096, 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " / " << c.factor);
    CLearningSamples samples;
    ASSERT_TRUE(samples.Begin(c.width, c.height, c.factor));
    std::vector<uint32_t> order(c.height);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), std::mt19937(c.width * 31 + c.height));
    for (uint32_t y : order) samples.TakeRow(y, RowFromTop(c.width, c.height, y).data());
    const std::vector<uint8_t> expected = WalkedSamples(c.width, c.height, c.factor);
    ASSERT_EQ(samples.GetCount() * 3, expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), samples.GetPixels()));
  }
}

// 499 x 491 x 487 x 503 pixels: every prime of the step divides the pixel
// count, so only every 503rd pixel is sampled, each several times. Only a
// few rows are given; the samples that lie in them must be the walk's.
TEST(LearningSamples, StepPrimeDividingThePixelCount) {
  const uint32_t width = 499 * 491, height = 487 * 503;
  ASSERT_EQ(CColorIndexer::LearningStep(int64_t(width) * height * 3), 3 * 503);
  CLearningSamples samples;
  ASSERT_TRUE(samples.Begin(width, height, 3000));
  const uint32_t given[] = {0, 1, 2, height / 2, height - 2, height - 1};
  for (uint32_t y : given) samples.TakeRow(y, RowFromTop(width, height, y).data());
  std::vector<uint64_t> rows;
  const std::vector<uint8_t> expected = WalkedSamples(width, height, 3000, &rows);
  ASSERT_EQ(samples.GetCount() * 3, expected.size());
  size_t checked = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const uint32_t fromTop = uint32_t(height - 1 - rows[i]);
    if (std::find(std::begin(given), std::end(given), fromTop) == std::end(given)) continue;
    ASSERT_TRUE(std::equal(&expected[i * 3], &expected[i * 3] + 3, samples.GetPixels() + i * 3))
        << "sample " << i;
    ++checked;
  }
  EXPECT_GT(checked, 100u);
}

TEST(LearningSamples, RefusesEmptyPicturesAndTooManySamples) {
  CLearningSamples samples;
  EXPECT_FALSE(samples.Begin(0, 10, 1));
  // A million by a million pixels at factor 10: 10^11 samples.
  EXPECT_FALSE(samples.Begin(1u << 20, 1u << 20, 10));
  EXPECT_NE(KitLastError().text.find("colour indexing"), std::string::npos);
}

}  // namespace

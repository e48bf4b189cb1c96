#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "kit/KitImage.h"
#include "kit/KitResample.h"

namespace {

// 24-bit picture from grey values listed row by row from the top.
CKitImage Grey(uint32_t width, uint32_t height, const std::vector<int>& values) {
  CKitImage image;
  EXPECT_TRUE(image.Create(width, height, 24));
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t v = uint8_t(values[y * width + x]);
      image.SetPixelColor(x, height - 1 - y, MakeRgb(v, v, v));
    }
  return image;
}

// Red channel of every pixel, row by row from the top.
std::vector<int> Reds(const CKitImage& image) {
  std::vector<int> out;
  for (uint32_t y = 0; y < image.GetHeight(); ++y)
    for (uint32_t x = 0; x < image.GetWidth(); ++x)
      out.push_back(image.GetPixelColor(x, image.GetHeight() - 1 - y).red);
  return out;
}

}  // namespace

TEST(Resample, AreaAverageTruncates) {
  // 4x1 -> 2x1: (10 + 20) / 2 = 15, (30 + 41) / 2 = 35.5 -> 35.
  CKitImage row = Grey(4, 1, {10, 20, 30, 41});
  ASSERT_TRUE(row.Resample(2, 1));
  EXPECT_EQ(Reds(row), (std::vector<int>{15, 35}));
  // The same in both directions: 4x2 -> 2x1 averages 2x2 blocks.
  CKitImage block = Grey(4, 2, {10, 20, 30, 41, 11, 20, 30, 40});
  ASSERT_TRUE(block.Resample(2, 1));
  EXPECT_EQ(Reds(block), (std::vector<int>{15, 35}));  // 61/4 = 15.25, 141/4 = 35.25
}

TEST(Resample, AreaAverageWithFractionalCoverage) {
  // 3x3 -> 2x2: each destination pixel spans 1.5 source pixels each way, so
  // per axis the weights are 2/3 (whole pixel) and 1/3 (half pixel).
  // (0,0): (4*0 + 2*30 + 2*90 + 1*120) / 9 = 360 / 9 = 40
  // (1,0): (2*30 + 4*60 + 1*120 + 2*150) / 9 = 720 / 9 = 80
  // (0,1): (2*90 + 1*120 + 4*180 + 2*210) / 9 = 1440 / 9 = 160
  // (1,1): (1*120 + 2*150 + 2*210 + 4*240) / 9 = 1800 / 9 = 200
  // Results that are whole must not come out one lower through rounding
  // noise in thirds.
  CKitImage image = Grey(3, 3, {0, 30, 60, 90, 120, 150, 180, 210, 240});
  image.SetPixelColor(0, 2, RgbQuad{1, 0, 0, 0});  // blue 1 at the top-left
  ASSERT_TRUE(image.Resample(2, 2));
  EXPECT_EQ(Reds(image), (std::vector<int>{40, 80, 160, 200}));
  EXPECT_EQ(image.GetPixelColor(0, 1).blue, 40);  // 40 + 4/9 truncated
}

TEST(Resample, AreaAverageMatchesDirectTwoDimensionalSum) {
  // The separable tables against the plain definition: each destination
  // pixel spans [x*W, (x+1)*W) x [y*H, (y+1)*H) in units where a source pixel
  // is w x h; the result is the overlap-weighted sum divided by W*H,
  // truncated.
  std::mt19937 random(7);
  const uint32_t sizes[][4] = {{13, 11, 5, 4}, {7, 9, 3, 8}, {16, 5, 6, 2}, {10, 10, 9, 1}, {31, 17, 1, 16}};
  for (const auto& s : sizes) {
    const uint32_t W = s[0], H = s[1], w = s[2], h = s[3];
    std::vector<int> values(W * H);
    for (int& v : values) v = int(random() % 256);
    CKitImage image = Grey(W, H, values);
    ASSERT_TRUE(image.Resample(w, h));
    std::vector<int> expected;
    for (uint64_t y = 0; y < h; ++y)
      for (uint64_t x = 0; x < w; ++x) {
        uint64_t sum = 0;
        for (uint64_t j = 0; j < H; ++j)
          for (uint64_t i = 0; i < W; ++i) {
            const int64_t ox = int64_t(std::min((x + 1) * W, (i + 1) * w)) - int64_t(std::max(x * W, i * w));
            const int64_t oy = int64_t(std::min((y + 1) * H, (j + 1) * h)) - int64_t(std::max(y * H, j * h));
            if (ox > 0 && oy > 0) sum += uint64_t(ox * oy) * uint64_t(values[j * W + i]);
          }
        expected.push_back(int(sum / (uint64_t(W) * H)));
      }
    EXPECT_EQ(Reds(image), expected) << W << "x" << H << " -> " << w << "x" << h;
  }
}

TEST(Resample, CubicEnlargeUsesKeysWeightsWithBorderClamping) {
  // 2x1 -> 4x1 maps destination x to source positions -0.25, 0.25, 0.75,
  // 1.25. Keys weights (a = -0.5) for pixels i0-1..i0+2:
  //   t = 0.25: -0.0703125, 0.8671875, 0.2265625, -0.0234375
  //   t = 0.75: -0.0234375, 0.2265625, 0.8671875, -0.0703125
  // Pixels outside are clamped to the border, so with left L and right R:
  //   x0 (i0=-1, t=.75): L * 1.0703125 - R * 0.0703125
  //   x1 (i0=0,  t=.25): L * 0.796875 + R * 0.203125
  //   x2 (i0=0,  t=.75): L * 0.203125 + R * 0.796875
  //   x3 (i0=1,  t=.25): -L * 0.0703125 + R * 1.0703125
  // Red L=0, R=100: -7.03 -> 0, 20.3 -> 20, 79.7 -> 79, 107.03 -> 107.
  // Green L=250, R=0: 267.6 -> 255, 199.2 -> 199, 50.8 -> 50, -17.6 -> 0.
  CKitImage image;
  ASSERT_TRUE(image.Create(2, 1, 24));
  image.SetPixelColor(0, 0, MakeRgb(0, 250, 7));
  image.SetPixelColor(1, 0, MakeRgb(100, 0, 7));
  ASSERT_TRUE(image.Resample(4, 1));
  const int reds[] = {0, 20, 79, 107}, greens[] = {255, 199, 50, 0};
  for (uint32_t x = 0; x < 4; ++x) {
    EXPECT_EQ(image.GetPixelColor(x, 0).red, reds[x]) << x;
    EXPECT_EQ(image.GetPixelColor(x, 0).green, greens[x]) << x;
    EXPECT_EQ(image.GetPixelColor(x, 0).blue, 7) << x;
  }
}

TEST(Resample, ShrinkOneWayEnlargeTheOther) {
  // Height 3 -> 4 while the width halves. Destination rows span 0.75 source
  // rows; a row that straddles two source rows takes, from each, the cubic
  // value at the centre of its overlap weighted by the overlap:
  //   row 0: [0, .75) inside row 0, centre -0.125: top * 1.0478515625 -> 209
  //   row 1: [.75, 1.5): 1/3 at 0.375 and 2/3 at 0.75; the top row's weight
  //          is (1/3) * 0.654296875 + (2/3) * 0.203125 = 0.353515625 -> 70
  //          (plain cubic at 0.625 would give 0.345703125 -> 69)
  //   rows 2 and 3: the top row's weights are negative or 0 -> 0
  // The columns are averaged first: (150 + 250) / 2 = 200 on the top row.
  CKitImage tall = Grey(2, 3, {150, 250, 0, 0, 0, 0});
  ASSERT_TRUE(tall.Resample(1, 4));
  EXPECT_EQ(Reds(tall), (std::vector<int>{209, 70, 0, 0}));
  // Transposed: the same numbers along a row.
  CKitImage wide = Grey(3, 2, {150, 0, 0, 250, 0, 0});
  ASSERT_TRUE(wide.Resample(4, 1));
  EXPECT_EQ(Reds(wide), (std::vector<int>{209, 70, 0, 0}));
}

TEST(Resample, UniformPicturesStayUniformInEveryMode) {
  const uint32_t cases[][2] = {{3, 2}, {3, 9}, {11, 2}, {13, 11}, {2, 4}};
  for (int value : {1, 37, 255}) {
    for (const auto& c : cases) {
      CKitImage image = Grey(7, 5, std::vector<int>(35, value));
      ASSERT_TRUE(image.Resample(c[0], c[1]));
      EXPECT_EQ(Reds(image), std::vector<int>(c[0] * c[1], value)) << value << " -> " << c[0] << "x" << c[1];
    }
  }
}

TEST(Resample, PalettePictureKeepsDepthPaletteAndMapsToNearestEntry) {
  CKitImage image;
  ASSERT_TRUE(image.Create(4, 1, 4));
  image.SetPaletteColor(0, MakeRgb(0, 0, 0));
  image.SetPaletteColor(1, MakeRgb(255, 255, 255));
  image.SetPaletteColor(2, MakeRgb(120, 120, 120));
  image.SetPaletteColor(3, MakeRgb(128, 128, 128));
  image.SetPaletteColor(4, MakeRgb(255, 0, 0));
  image.SetTransparentIndex(4);
  const uint8_t indices[] = {0, 1, 4, 4};
  for (uint32_t x = 0; x < 4; ++x) image.SetPixelIndex(x, 0, indices[x]);
  ASSERT_TRUE(image.Resample(2, 1));
  EXPECT_EQ(image.GetBpp(), 4u);
  EXPECT_EQ(image.GetPaletteColor(3), MakeRgb(128, 128, 128));
  EXPECT_EQ(image.GetTransparentIndex(), 4);
  EXPECT_EQ(image.GetPixelIndex(0, 0), 3);  // (127, 127, 127): 128 grey is nearest
  EXPECT_EQ(image.GetPixelIndex(1, 0), 4);  // pure red stays red
}

TEST(Resample, EqualSizeUnchangedZeroSizeRefused) {
  CKitImage image = Grey(3, 2, {1, 2, 3, 4, 5, 6});
  image.SetJpegQuality(40);
  ASSERT_TRUE(image.Resample(3, 2));
  EXPECT_EQ(Reds(image), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_FALSE(image.Resample(0, 2));
  EXPECT_FALSE(image.Resample(3, 0));
  CKitImage out;
  EXPECT_FALSE(image.ResampleTo(0, 0, out));
  EXPECT_FALSE(out.IsValid());
  EXPECT_EQ(image.GetWidth(), 3u);
  EXPECT_EQ(Reds(image), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  // ResampleTo leaves the source alone and keeps the JPEG quality.
  ASSERT_TRUE(image.ResampleTo(6, 4, out));
  EXPECT_EQ(out.GetWidth(), 6u);
  EXPECT_EQ(out.GetJpegQuality(), 40);
  EXPECT_EQ(image.GetWidth(), 3u);
  CKitImage empty;
  EXPECT_FALSE(empty.Resample(2, 2));
}

TEST(ResamplePreview, AreaForTrueColourShrinkBilinearOtherwise) {
  // Columns 0, 0, 90, 0, 0, 90 down to two pixels: the area average gives
  // 30 each; bilinear sampling hits source pixels 1 and 4 exactly (0 each).
  const std::vector<int> row = {0, 0, 90, 0, 0, 90};
  std::vector<int> twoRows = row;
  twoRows.insert(twoRows.end(), row.begin(), row.end());
  CKitImage shrinkBoth = Grey(6, 2, twoRows), out;
  ASSERT_TRUE(shrinkBoth.ResamplePreview(2, 1, out));
  EXPECT_EQ(Reds(out), (std::vector<int>{30, 30}));

  CKitImage shrinkWidthOnly = Grey(6, 1, row);
  ASSERT_TRUE(shrinkWidthOnly.ResamplePreview(2, 1, out));
  EXPECT_EQ(Reds(out), (std::vector<int>{0, 0}));

  // A palette picture shrinking both ways is interpolated, and the result
  // is 24-bit.
  CKitImage palette;
  ASSERT_TRUE(palette.Create(6, 2, 8));
  palette.SetPaletteColor(1, MakeRgb(90, 90, 90));
  for (uint32_t r = 0; r < 2; ++r) {
    palette.SetPixelIndex(2, r, 1);
    palette.SetPixelIndex(5, r, 1);
  }
  ASSERT_TRUE(palette.ResamplePreview(2, 1, out));
  EXPECT_EQ(out.GetBpp(), 24u);
  EXPECT_EQ(Reds(out), (std::vector<int>{0, 0}));

  // Bilinear enlarging 2x1 -> 4x1: positions -0.25 (clamped), 0.25, 0.75,
  // 1.25 (clamped) give 0, 25, 75, 100.
  CKitImage pair = Grey(2, 1, {0, 100});
  ASSERT_TRUE(pair.ResamplePreview(4, 1, out));
  EXPECT_EQ(Reds(out), (std::vector<int>{0, 25, 75, 100}));

  EXPECT_FALSE(pair.ResamplePreview(0, 1, out));
}

TEST(Resample, RowBandsGiveTheSameResultAsOnePass) {
  // Destination rows can be computed in separate bands (one per thread);
  // each band starts with its own row cache and must match a single pass.
  std::mt19937 random(11);
  CKitImage source;
  ASSERT_TRUE(source.Create(37, 29, 24));
  for (size_t i = 0; i < source.GetPixelBytes(); ++i) source.GetBits()[i] = uint8_t(random());
  const struct {
    uint32_t width, height;
    ResampleAxisRule x, y;
  } cases[] = {{11, 9, ResampleAxisRule::kArea, ResampleAxisRule::kArea},
               {80, 61, ResampleAxisRule::kCubic, ResampleAxisRule::kCubic},
               {12, 50, ResampleAxisRule::kArea, ResampleAxisRule::kCubicOverArea}};
  for (const auto& c : cases) {
    CKitImage whole, banded;
    ASSERT_TRUE(whole.Create(c.width, c.height, 24));
    ASSERT_TRUE(banded.Create(c.width, c.height, 24));
    CResampler resampler(source, c.width, c.height, c.x, c.y);
    resampler.ComputeRows(0, c.height, whole);
    for (uint32_t y0 = 0; y0 < c.height; y0 += 7) resampler.ComputeRows(y0, std::min(y0 + 7, c.height), banded);
    EXPECT_TRUE(std::equal(whole.GetBits(), whole.GetBits() + whole.GetPixelBytes(), banded.GetBits()))
        << c.width << "x" << c.height;
  }
}

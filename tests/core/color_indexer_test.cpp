#include "core/ColorIndexer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "kit/KitStatus.h"

namespace {

const RgbQuad kMagenta = MakeRgb(255, 0, 255);
const RgbQuad kBlack = MakeRgb(0, 0, 0);
const RgbQuad kWhite = MakeRgb(255, 255, 255);

// A 24-bit picture whose pixels, in storage order (bottom row first, each
// row left to right), are `pixels`.
CKitImage MakeImage(uint32_t width, uint32_t height, const std::vector<RgbQuad>& pixels) {
  CKitImage image;
  EXPECT_TRUE(image.Create(width, height, 24));
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) image.SetPixelColor(x, y, pixels[y * width + x]);
  return image;
}

CKitImage MakeSolid(uint32_t width, uint32_t height, RgbQuad color) {
  return MakeImage(width, height, std::vector<RgbQuad>(size_t(width) * height, color));
}

// A smooth, map-like picture with many colours.
CKitImage MakeGradient(uint32_t width, uint32_t height) {
  std::vector<RgbQuad> pixels;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      pixels.push_back(MakeRgb(uint8_t(x * 255 / width), uint8_t(y * 255 / height),
                               uint8_t((x + y) * 97 % 256)));
  return MakeImage(width, height, pixels);
}

// The encoder's call: 256 neurons, magenta/black/white reserved in entries
// 0..2 of the palette that receives the result.
std::vector<RgbQuad> EncoderPalette(const CKitImage& image, int32_t factor) {
  std::vector<RgbQuad> palette(256);
  palette[0] = kMagenta;
  palette[1] = kBlack;
  palette[2] = kWhite;
  for (auto& e : palette) e.reserved = 0x5A;
  CColorIndexer indexer(256);
  EXPECT_TRUE(indexer.BuildPalette(image, 3, palette.data(), factor, palette.data()));
  return palette;
}

bool SameRgb(RgbQuad a, RgbQuad b) {
  return a.red == b.red && a.green == b.green && a.blue == b.blue;
}

TEST(ColorIndexer, EncoderCallEndsWithReservedColoursAndKeepsFourthBytes) {
  const CKitImage image = MakeGradient(120, 90);
  std::vector<RgbQuad> palette = EncoderPalette(image, 1);
  EXPECT_TRUE(SameRgb(palette[253], kMagenta));
  EXPECT_TRUE(SameRgb(palette[254], kBlack));
  EXPECT_TRUE(SameRgb(palette[255], kWhite));
  for (const RgbQuad& e : palette) EXPECT_EQ(e.reserved, 0x5A);
  // Learned entries follow the chain: entry 0 is no longer the reserved magenta
  // that was read from it.
  EXPECT_FALSE(SameRgb(palette[0], kMagenta));
}

TEST(ColorIndexer, SameInputGivesSamePalette) {
  const CKitImage image = MakeGradient(300, 200);
  EXPECT_EQ(EncoderPalette(image, 2), EncoderPalette(image, 2));
  // One indexer used twice learns afresh each time.
  CColorIndexer indexer(256);
  std::vector<RgbQuad> a(256), b(256);
  ASSERT_TRUE(indexer.BuildPalette(image, 0, nullptr, 3, a.data()));
  ASSERT_TRUE(indexer.BuildPalette(image, 0, nullptr, 3, b.data()));
  EXPECT_EQ(a, b);
}

// Two pixels, two neurons: every number below follows from the learning rules
// by hand.
//   start: neuron 0 = 0, neuron 1 = 2048 in every channel (fixed point x16),
//          frequency 32768, bias 0.
//   sample 1 (p = 0): pixel (b10, g20, r30) -> (160, 320, 480); neuron 0 is
//          nearest and wins; alpha 1024 moves it onto the pixel. Every
//          frequency loses 32 and every bias gains 32768; then neuron 0's
//          frequency gains 64 and its bias loses 65536 (-> -32768).
//          alpha -> 1024 - 1024/30 = 990. p = 1497 - 249 * 6 = 3.
//   sample 2 (p = 3): pixel (b204, g100, r50) -> (3264, 1600, 800); distances
//          4704 (+8 bias) and 2912 (-8 bias): neuron 1 wins and moves by
//          990 x diff / 1024 truncated toward zero: blue 2048 + 1175 = 3223,
//          green 2048 - 433 = 1615, red 2048 - 1206 = 842.
//   unbias: (v + 8) >> 4 -> neuron 0 (10, 20, 30), neuron 1 (201, 101, 53).
//          (Rounding the blue step down instead of toward zero would give 202.)
TEST(ColorIndexer, TwoPixelTwoNeuronLearning) {
  const CKitImage image = MakeImage(2, 1, {MakeRgb(30, 20, 10), MakeRgb(50, 100, 204)});
  CColorIndexer indexer(2);
  RgbQuad palette[2];
  ASSERT_TRUE(indexer.BuildPalette(image, 0, nullptr, 10, palette));
  EXPECT_TRUE(SameRgb(palette[0], MakeRgb(30, 20, 10)));
  EXPECT_TRUE(SameRgb(palette[1], MakeRgb(53, 101, 201)));

  CKitImage quantized = image;
  ASSERT_TRUE(indexer.QuantizeImage(quantized, 0, nullptr, 10));
  ASSERT_EQ(quantized.GetBpp(), 8u);
  EXPECT_TRUE(SameRgb(quantized.GetPaletteColor(0), MakeRgb(30, 20, 10)));
  EXPECT_TRUE(SameRgb(quantized.GetPaletteColor(1), MakeRgb(53, 101, 201)));
  EXPECT_EQ(quantized.GetPixelIndex(0, 0), 0);
  EXPECT_EQ(quantized.GetPixelIndex(1, 0), 1);
}

TEST(ColorIndexer, LearningStepSkipsPrimesThatDivideTheLength) {
  struct Case {
    int64_t length;
    int32_t step;
  };
  const Case cases[] = {
      {3, 1497},
      {3 * 499, 1473},
      {3 * 499 * 2, 1473},
      {3 * 491, 1497},
      {3 * 499 * 491, 1461},
      {3 * 499 * 487, 1473},
      {int64_t(3) * 499 * 491 * 487, 1509},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CColorIndexer::LearningStep(c.length), c.step) << "length " << c.length;
}

TEST(ColorIndexer, SamplingFactorFallsBackToOne) {
  struct Case {
    uint32_t width, height;
    int32_t factor, effective;
  };
  const Case cases[] = {
      {9, 11, 1, 1},        // 99 pixels
      {9, 11, 10, 1},
      {10, 10, 1, 1},       // factor >= 100 / 100
      {100, 100, 99, 99},   // 10000 / 100 = 100 > 99
      {100, 100, 100, 1},
      {100, 100, 0, 1},     // nonsense factors cannot divide by zero
      {100, 100, -5, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CColorIndexer::EffectiveSamplingFactor(c.width, c.height, c.factor), c.effective)
        << c.width << "x" << c.height << " factor " << c.factor;
}

TEST(ColorIndexer, TinyImageLearnsEveryPixel) {
  // 3 x 3 pixels with a factor far above the pixel count: learning still
  // visits pixels (factor 1) and places a neuron on each distinct colour.
  const std::vector<RgbQuad> colors = {MakeRgb(200, 10, 10), MakeRgb(10, 200, 10),
                                       MakeRgb(10, 10, 200)};
  std::vector<RgbQuad> pixels;
  for (int i = 0; i < 9; ++i) pixels.push_back(colors[i % 3]);
  const CKitImage image = MakeImage(3, 3, pixels);
  std::vector<RgbQuad> palette = EncoderPalette(image, 3000);
  for (const RgbQuad& c : colors) {
    bool found = false;
    for (int i = 0; i < 253; ++i) {
      const RgbQuad& e = palette[i];
      found |= std::abs(e.red - c.red) <= 2 && std::abs(e.green - c.green) <= 2 &&
               std::abs(e.blue - c.blue) <= 2;
    }
    EXPECT_TRUE(found) << int(c.red) << "," << int(c.green) << "," << int(c.blue);
  }
}

TEST(ColorIndexer, RefusesPicturesThatAreNot24Bit) {
  CKitImage gray;
  ASSERT_TRUE(gray.Create(16, 16, 8));
  gray.SetPixelIndex(3, 4, 7);
  const CKitImage before = gray;
  CColorIndexer indexer(256);
  std::vector<RgbQuad> palette(256, MakeRgb(1, 2, 3));
  EXPECT_FALSE(indexer.BuildPalette(gray, 0, nullptr, 1, palette.data()));
  EXPECT_EQ(palette, std::vector<RgbQuad>(256, MakeRgb(1, 2, 3)));

  CKitImage target = MakeSolid(2, 2, kWhite);
  EXPECT_FALSE(indexer.QuantizeImage(gray, 0, nullptr, 10, &target));
  EXPECT_FALSE(indexer.QuantizeImage(gray, 0, nullptr, 10));
  EXPECT_EQ(gray.GetBpp(), 8u);
  EXPECT_EQ(std::memcmp(gray.GetBits(), before.GetBits(), before.GetPixelBytes()), 0);
  EXPECT_EQ(target.GetBpp(), 24u);

  CKitImage empty;
  EXPECT_FALSE(indexer.BuildPalette(empty, 0, nullptr, 1, palette.data()));
  EXPECT_FALSE(MapToPalette(gray, 256, palette.data(), nullptr));
  EXPECT_EQ(gray.GetBpp(), 8u);
}

TEST(ColorIndexer, QuantizeKeepsFewColoursAndWritesTheTarget) {
  const std::vector<RgbQuad> colors = {MakeRgb(250, 20, 20), MakeRgb(20, 180, 40),
                                       MakeRgb(30, 30, 220), MakeRgb(240, 240, 230)};
  std::vector<RgbQuad> pixels;
  const uint32_t w = 37, h = 29;  // rows padded in storage
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) pixels.push_back(colors[(x / 9 + y / 7) % 4]);
  CKitImage image = MakeImage(w, h, pixels);

  CColorIndexer indexer(256);
  CKitImage target = MakeSolid(3, 3, kBlack);
  ASSERT_TRUE(indexer.QuantizeImage(image, 0, nullptr, 10, &target));
  EXPECT_EQ(image.GetBpp(), 24u);  // the source stays as it was
  ASSERT_EQ(target.GetBpp(), 8u);
  ASSERT_EQ(target.GetWidth(), w);
  ASSERT_EQ(target.GetHeight(), h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const RgbQuad want = pixels[y * w + x];
      const RgbQuad got = target.GetPaletteColor(target.GetPixelIndex(x, y));
      EXPECT_LE(std::abs(got.red - want.red) + std::abs(got.green - want.green) +
                    std::abs(got.blue - want.blue),
                6)
          << x << "," << y;
    }

  ASSERT_TRUE(indexer.QuantizeImage(image, 0, nullptr, 10));
  ASSERT_EQ(image.GetBpp(), 8u);
  EXPECT_EQ(std::memcmp(image.GetBits(), target.GetBits(), target.GetPixelBytes()), 0);
}

TEST(ColorIndexer, QuantizeUsesReservedColoursAtTheEnd) {
  const CKitImage image = MakeSolid(20, 20, MakeRgb(90, 90, 90));
  const RgbQuad reserved[2] = {kMagenta, MakeRgb(1, 2, 250)};
  CColorIndexer indexer(16);
  CKitImage out = image;
  ASSERT_TRUE(indexer.QuantizeImage(out, 2, reserved, 1));
  EXPECT_TRUE(SameRgb(out.GetPaletteColor(14), kMagenta));
  EXPECT_TRUE(SameRgb(out.GetPaletteColor(15), MakeRgb(1, 2, 250)));
  const RgbQuad got = out.GetPaletteColor(out.GetPixelIndex(5, 5));
  EXPECT_TRUE(SameRgb(got, MakeRgb(90, 90, 90)));
}

TEST(ColorIndexer, AllNeuronsReservedSkipsLearning) {
  const CKitImage image = MakeSolid(4, 4, MakeRgb(90, 90, 90));
  const RgbQuad reserved[4] = {kBlack, kWhite, kMagenta, MakeRgb(9, 8, 7)};
  CColorIndexer indexer(3);
  RgbQuad palette[3];
  ASSERT_TRUE(indexer.BuildPalette(image, 4, reserved, 1, palette));
  EXPECT_TRUE(SameRgb(palette[0], kBlack));
  EXPECT_TRUE(SameRgb(palette[1], kWhite));
  EXPECT_TRUE(SameRgb(palette[2], kMagenta));
}

TEST(ColorIndexer, SingleColourMapsToOneIndexThatIsNotZero) {
  for (const RgbQuad color : {MakeRgb(0, 0, 0), MakeRgb(128, 64, 32), kWhite}) {
    CKitImage image = MakeSolid(50, 40, color);
    const std::vector<RgbQuad> palette = EncoderPalette(image, 1);
    std::vector<uint8_t> cache(kColorCacheSize, 0);
    ASSERT_TRUE(MapToPalette(image, 256, palette.data(), cache.data()));
    ASSERT_EQ(image.GetBpp(), 8u);
    const uint8_t index = image.GetPixelIndex(0, 0);
    EXPECT_NE(index, 0);
    for (uint32_t y = 0; y < 40; ++y)
      for (uint32_t x = 0; x < 50; ++x) ASSERT_EQ(image.GetPixelIndex(x, y), index);
    EXPECT_TRUE(SameRgb(image.GetPaletteColor(index), color));
  }
}

TEST(NearestPaletteIndex, ExactMatchesAndEntryZero) {
  std::vector<RgbQuad> palette(256, MakeRgb(100, 100, 100));
  palette[0] = kWhite;  // never a result
  palette[7] = MakeRgb(250, 250, 250);
  palette[9] = kWhite;
  palette[12] = kBlack;
  palette[253] = kMagenta;
  palette[254] = kBlack;
  palette[255] = kWhite;
  struct Case {
    RgbQuad color;
    int count;
    uint8_t index;
  };
  const Case cases[] = {
      {kWhite, 256, 9},                  // first exact match from 1 up
      {kBlack, 256, 12},
      {kMagenta, 256, 253},
      {MakeRgb(252, 251, 250), 256, 7},  // nearest, not exact
      {MakeRgb(101, 99, 100), 256, 1},   // first of many equals
      {kWhite, 9, 7},                    // entries beyond the count are not searched
      {kWhite, 1, 0},
      {kWhite, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> cache(kColorCacheSize, 0);
    EXPECT_EQ(NearestPaletteIndex(c.color.red, c.color.green, c.color.blue, c.count,
                                  palette.data(), cache.data()),
              c.index)
        << int(c.color.red) << "," << int(c.color.green) << "," << int(c.color.blue)
        << " count " << c.count;
  }
}

TEST(NearestPaletteIndex, ReservedColoursOfTheEncoderPalette) {
  const std::vector<RgbQuad> palette = EncoderPalette(MakeGradient(64, 64), 1);
  auto firstExact = [&](RgbQuad c) {
    for (int i = 1; i < 256; ++i)
      if (SameRgb(palette[i], c)) return i;
    return -1;
  };
  for (const RgbQuad c : {kMagenta, kBlack, kWhite}) {
    std::vector<uint8_t> cache(kColorCacheSize, 0);
    const int want = firstExact(c);
    ASSERT_GE(want, 1);
    EXPECT_EQ(NearestPaletteIndex(c.red, c.green, c.blue, 256, palette.data(), cache.data()),
              want);
  }
  // No learned entry can be exactly magenta here: the picture has no magenta.
  std::vector<uint8_t> cache(kColorCacheSize, 0);
  EXPECT_EQ(NearestPaletteIndex(255, 0, 255, 256, palette.data(), cache.data()), 253);
}

TEST(NearestPaletteIndex, FirstLookupOfAKeyDecides) {
  std::vector<RgbQuad> palette(256, kBlack);
  palette[1] = MakeRgb(100, 100, 100);
  palette[2] = MakeRgb(103, 103, 103);
  std::vector<uint8_t> cache(kColorCacheSize, 0);
  EXPECT_EQ(NearestPaletteIndex(100, 100, 100, 3, palette.data(), cache.data()), 1);
  // Same top six bits in every channel: the cached answer wins over the exact
  // entry 2.
  EXPECT_EQ(NearestPaletteIndex(103, 103, 103, 3, palette.data(), cache.data()), 1);
  EXPECT_EQ(cache[ColorCacheKey(103, 103, 103)], 1);
  // The other order decides the other way.
  std::vector<uint8_t> cache2(kColorCacheSize, 0);
  EXPECT_EQ(NearestPaletteIndex(103, 103, 103, 3, palette.data(), cache2.data()), 2);
  EXPECT_EQ(NearestPaletteIndex(100, 100, 100, 3, palette.data(), cache2.data()), 2);
  // Without a cache every colour is searched.
  EXPECT_EQ(NearestPaletteIndex(103, 103, 103, 3, palette.data(), nullptr), 2);
  // A key differing in one high bit is looked up on its own.
  EXPECT_EQ(NearestPaletteIndex(104, 103, 103, 3, palette.data(), cache.data()), 2);
}

TEST(MapToPalette, MapsRowsInStorageOrderThroughTheCache) {
  std::vector<RgbQuad> palette(256);
  palette[1] = MakeRgb(200, 0, 0);
  palette[2] = MakeRgb(0, 200, 0);
  palette[3] = MakeRgb(0, 0, 200);
  palette[4] = MakeRgb(201, 0, 0);
  // Bottom row (storage row 0) first: its first pixel decides the key shared
  // by (200,0,0) and (201,0,0).
  CKitImage image = MakeImage(3, 2, {MakeRgb(201, 0, 0), MakeRgb(0, 190, 5), MakeRgb(0, 0, 255),
                                     MakeRgb(200, 0, 0), MakeRgb(0, 0, 200), MakeRgb(9, 9, 9)});
  image.SetTransparentIndex(-1);
  std::vector<uint8_t> cache(kColorCacheSize, 0);
  ASSERT_TRUE(MapToPalette(image, 5, palette.data(), cache.data()));
  ASSERT_EQ(image.GetBpp(), 8u);
  EXPECT_EQ(image.GetPixelIndex(0, 0), 4);
  EXPECT_EQ(image.GetPixelIndex(1, 0), 2);
  EXPECT_EQ(image.GetPixelIndex(2, 0), 3);
  EXPECT_EQ(image.GetPixelIndex(0, 1), 4);  // cached from (201,0,0)
  EXPECT_EQ(image.GetPixelIndex(1, 1), 3);
  EXPECT_EQ(image.GetPixelIndex(2, 1), 1);  // (9,9,9): nearest of 1..4 is entry 1
  for (int i = 0; i < 5; ++i) EXPECT_EQ(image.GetPaletteColor(i), palette[i]) << i;
  EXPECT_EQ(image.GetPaletteColor(5), RgbQuad{});

  // The same cache serves the next picture: (200,0,0) still gives 4.
  CKitImage next = MakeSolid(1, 1, MakeRgb(200, 0, 0));
  ASSERT_TRUE(MapToPalette(next, 5, palette.data(), cache.data()));
  EXPECT_EQ(next.GetPixelIndex(0, 0), 4);
}

TEST(ColorIndexer, ConstructorReportsMissingMemory) {
  try {
    CColorIndexer huge(INT32_MAX);
    GTEST_SKIP() << "this machine could reserve the memory";
  } catch (const char* text) {
    EXPECT_STREQ(text, "Not enough memory");
  }
}

}  // namespace

// The thread's abort flag stops learning and mapping with the Aborted code,
// leaving the picture as it was; with the flag installed but clear, the
// results are those of a run without it.
TEST(ColorIndexer, AbortFlagStopsLearningAndMappingWithoutChangingThePicture) {
  const CKitImage picture = MakeGradient(300, 200);  // 60000 samples at factor 1
  const std::vector<RgbQuad> unscoped = EncoderPalette(picture, 1);
  std::atomic<bool> abort{false};
  const KitAbortScope scope(&abort);
  {
    SCOPED_TRACE("flag clear");
    const std::vector<RgbQuad> scoped = EncoderPalette(picture, 1);
    EXPECT_EQ(std::memcmp(scoped.data(), unscoped.data(), scoped.size() * sizeof(RgbQuad)), 0);
  }

  abort = true;
  KitClearError();
  std::vector<RgbQuad> palette(256);
  CColorIndexer indexer(256);
  EXPECT_FALSE(indexer.BuildPalette(picture, 0, nullptr, 1, palette.data()));
  EXPECT_EQ(KitTakeError().code, KitErrorCode::Aborted);

  CKitImage quantized = picture;
  EXPECT_FALSE(indexer.QuantizeImage(quantized, 0, nullptr, 1));
  EXPECT_EQ(KitTakeError().code, KitErrorCode::Aborted);
  EXPECT_EQ(quantized.GetBpp(), 24u);

  CKitImage mapped = picture;
  std::vector<uint8_t> cache(kColorCacheSize, 0);
  EXPECT_FALSE(MapToPalette(mapped, 256, unscoped.data(), cache.data()));
  EXPECT_EQ(KitTakeError().code, KitErrorCode::Aborted);
  EXPECT_EQ(mapped.GetBpp(), 24u);
  EXPECT_EQ(std::memcmp(mapped.GetRow(0), picture.GetRow(0), 300 * 3), 0);
}

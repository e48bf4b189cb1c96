// Palette learning and palette mapping speed.
//   BM_BuildPalette: an 8000 x 6000 map-like picture with the encoder's
//     sampling factor (about 500,000 samples), 3 reserved colours.
//   BM_MapFrames*: 160 x 160 frames cut from that kind of picture, mapped
//     onto a learned palette with a warm cache (most pixels one cache read)
//     and with a fresh cache for every frame (every distinct key searched).
// Rates are megapixels of the picture (or frames) per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/ColorIndexer.h"

namespace {

// Smooth colour fields with contour lines, a grid and small dark glyph-like
// marks: deterministic and cheap to make.
void PaintMap(CKitImage& image, uint32_t originX, uint32_t originY) {
  const uint32_t w = image.GetWidth();
  const uint32_t h = image.GetHeight();
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = image.GetRowFromTop(y);
    const uint32_t gy = originY + y;
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t gx = originX + x;
      uint32_t height = (gx / 40 + gy / 55 + (gx ^ gy) / 700) % 64;
      uint8_t r = uint8_t(150 + height), g = uint8_t(190 + height / 2), b = uint8_t(120 + height);
      if ((gx + gy / 3) % 97 < 2) r = 90, g = 60, b = 30;                  // contour
      if (gx % 500 == 0 || gy % 500 == 0) r = 40, g = 40, b = 200;         // grid
      if ((gx / 7 * 31 + gy / 9 * 17) % 53 == 0 && (gx + gy) % 3) r = g = b = 20;  // text
      if ((gx / 300 + gy / 300) % 5 == 0) r = 170, g = 210, b = 240;       // water
      row[3 * x] = b;
      row[3 * x + 1] = g;
      row[3 * x + 2] = r;
    }
  }
}

const CKitImage& BigMap() {
  static CKitImage image = [] {
    CKitImage m;
    m.Create(8000, 6000, 24);
    PaintMap(m, 0, 0);
    return m;
  }();
  return image;
}

int32_t EncoderSamplingFactor(uint32_t width, uint32_t height) {
  uint32_t f = width * height / 500000u;
  if (f >= 3000) f = 3000;
  if (f == 0) f = 1;
  return int32_t(f);
}

std::vector<RgbQuad> LearnedPalette() {
  static std::vector<RgbQuad> palette = [] {
    std::vector<RgbQuad> p(256);
    p[0] = MakeRgb(255, 0, 255);
    p[1] = MakeRgb(0, 0, 0);
    p[2] = MakeRgb(255, 255, 255);
    CColorIndexer indexer(256);
    const CKitImage& map = BigMap();
    indexer.BuildPalette(map, 3, p.data(), EncoderSamplingFactor(8000, 6000), p.data());
    return p;
  }();
  return palette;
}

void BM_BuildPalette(benchmark::State& state) {
  const CKitImage& map = BigMap();
  const int32_t factor = EncoderSamplingFactor(map.GetWidth(), map.GetHeight());
  std::vector<RgbQuad> palette(256);
  CColorIndexer indexer(256);
  for (auto _ : state) {
    palette[0] = MakeRgb(255, 0, 255);
    palette[1] = MakeRgb(0, 0, 0);
    palette[2] = MakeRgb(255, 255, 255);
    benchmark::DoNotOptimize(indexer.BuildPalette(map, 3, palette.data(), factor, palette.data()));
  }
  const double mp = double(map.GetWidth()) * map.GetHeight() / 1e6;
  state.counters["Mpix/s"] = benchmark::Counter(mp * double(state.iterations()),
                                                benchmark::Counter::kIsRate);
  state.counters["factor"] = factor;
}
BENCHMARK(BM_BuildPalette)->Unit(benchmark::kMillisecond)->Iterations(3);

constexpr int kFrames = 64;

std::vector<CKitImage> SourceFrames() {
  std::vector<CKitImage> frames(kFrames);
  for (int i = 0; i < kFrames; ++i) {
    frames[i].Create(160, 160, 24);
    PaintMap(frames[i], uint32_t(i % 8) * 160 * 6, uint32_t(i / 8) * 160 * 4);
  }
  return frames;
}

void MapFrames(benchmark::State& state, bool freshCache) {
  const std::vector<RgbQuad> palette = LearnedPalette();
  const std::vector<CKitImage> sources = SourceFrames();
  std::vector<uint8_t> cache(kColorCacheSize, 0);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<CKitImage> frames = sources;
    state.ResumeTiming();
    for (CKitImage& frame : frames) {
      if (freshCache) std::fill(cache.begin(), cache.end(), 0);
      benchmark::DoNotOptimize(MapToPalette(frame, 256, palette.data(), cache.data()));
    }
  }
  state.counters["Mpix/s"] =
      benchmark::Counter(160.0 * 160.0 * kFrames / 1e6 * double(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_MapFramesWarmCache(benchmark::State& state) { MapFrames(state, false); }
void BM_MapFramesFreshCache(benchmark::State& state) { MapFrames(state, true); }
BENCHMARK(BM_MapFramesWarmCache)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapFramesFreshCache)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

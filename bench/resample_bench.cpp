// Resampling speed: a level step of a large 24-bit map (8000x6000 to a
// quarter each way) and a screen preview of a 1000x700 picture. The counter
// "source_MP/s" is source megapixels per second.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "kit/KitImage.h"

namespace {

CKitImage MakePicture(uint32_t width, uint32_t height) {
  CKitImage image;
  if (!image.Create(width, height, 24)) return image;
  uint32_t state = 12345;
  for (uint32_t r = 0; r < height; ++r) {
    uint8_t* row = image.GetRow(r);
    for (uint32_t i = 0; i < width * 3; ++i) {
      state = state * 1664525u + 1013904223u;
      // Smooth gradients with some noise, like a scanned map.
      row[i] = uint8_t(((i / 3) + r + (i % 3) * 40 + (state >> 29)) & 0xFF);
    }
  }
  return image;
}

void Run(benchmark::State& state, uint32_t width, uint32_t height, uint32_t newWidth, uint32_t newHeight,
         bool preview) {
  const CKitImage source = MakePicture(width, height);
  if (!source.IsValid()) {
    state.SkipWithError("cannot allocate the source picture");
    return;
  }
  CKitImage out;
  for (auto _ : state) {
    const bool ok = preview ? source.ResamplePreview(newWidth, newHeight, out)
                            : source.ResampleTo(newWidth, newHeight, out);
    if (!ok) state.SkipWithError("resampling failed");
    benchmark::DoNotOptimize(out.GetBits());
  }
  state.counters["source_MP/s"] = benchmark::Counter(double(width) * height / 1e6 * double(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}

void BM_ResampleLevel8000x6000(benchmark::State& state) { Run(state, 8000, 6000, 2000, 1500, false); }
void BM_ResampleLevel8000x6000To40Percent(benchmark::State& state) { Run(state, 8000, 6000, 3200, 2400, false); }
void BM_ResamplePreview1000x700(benchmark::State& state) { Run(state, 1000, 700, 639, 447, true); }
void BM_ResampleEnlarge300x200(benchmark::State& state) { Run(state, 300, 200, 640, 426, false); }

}  // namespace

BENCHMARK(BM_ResampleLevel8000x6000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ResampleLevel8000x6000To40Percent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResamplePreview1000x700)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResampleEnlarge300x200)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

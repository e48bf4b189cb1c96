// Encode speed of one 160 x 160 frame in every frame format: GIF and PNG from
// an 8-bit palette frame, JPEG, PNG, BMP and TIFF from a 24-bit frame. Both
// frames look like a map: flat areas, bands, grid lines and some specks; the
// 24-bit one also has the slight noise and shading of a scan. Reports
// megapixels per second and the encoded size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "kit/KitImage.h"

namespace {

constexpr uint32_t kFrame = 160;

CKitImage MapLikeFrame(uint32_t bpp) {
  CKitImage image;
  image.Create(kFrame, kFrame, 8);
  for (uint32_t k = 0; k < 256; ++k) {
    image.SetPaletteColor(k, MakeRgb(uint8_t(40 + (k * 53) % 216), uint8_t(60 + (k * 29) % 196),
                                     uint8_t(80 + (k * 17) % 176)));
  }
  uint32_t state = 12345;
  for (uint32_t y = 0; y < kFrame; ++y) {
    for (uint32_t x = 0; x < kFrame; ++x) {
      // Land and water areas, bands of depth, a grid and scattered soundings.
      uint32_t area = ((x / 40) * 3 + (y / 50) * 5 + ((x + 2 * y) / 64)) % 12;
      uint32_t index = area * 8 + ((x + y) / 23) % 4;
      if (x % 32 == 0 || y % 32 == 0) index = 200;
      state = state * 1103515245u + 12345;
      if ((state >> 16) % 97 == 0) index = 240 + (state >> 24) % 16;
      image.SetPixelIndex(x, y, uint8_t(index));
    }
  }
  if (bpp == 24) {
    image.IncreaseBpp24();
    for (uint32_t y = 0; y < kFrame; ++y) {
      uint8_t* row = image.GetRow(y);
      for (uint32_t i = 0; i < kFrame * 3; ++i) {
        state = state * 1103515245u + 12345;
        row[i] = uint8_t(row[i] + ((state >> 24) % 5) - 2 + (i / 3 + y) / 40);
      }
    }
  }
  return image;
}

void EncodeFrame(benchmark::State& state, int32_t format, uint32_t bpp) {
  const CKitImage frame = MapLikeFrame(bpp);
  std::vector<uint8_t> bytes;
  if (!frame.Encode(bytes, format)) {
    state.SkipWithError("encoder refused the frame");
    return;
  }
  for (auto _ : state) {
    frame.Encode(bytes, format);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["MPix/s"] = benchmark::Counter(double(kFrame) * kFrame * double(state.iterations()) / 1e6,
                                                benchmark::Counter::kIsRate);
  state.counters["bytes"] = double(bytes.size());
}

void BM_EncodeGif8(benchmark::State& s) { EncodeFrame(s, kKitFormatGif, 8); }
void BM_EncodePng8(benchmark::State& s) { EncodeFrame(s, kKitFormatPng, 8); }
void BM_EncodeJpeg24(benchmark::State& s) { EncodeFrame(s, kKitFormatJpeg, 24); }
void BM_EncodePng24(benchmark::State& s) { EncodeFrame(s, kKitFormatPng, 24); }
void BM_EncodeBmp24(benchmark::State& s) { EncodeFrame(s, kKitFormatBmp, 24); }
void BM_EncodeTiff24(benchmark::State& s) { EncodeFrame(s, kKitFormatTiff, 24); }

BENCHMARK(BM_EncodeGif8);
BENCHMARK(BM_EncodePng8);
BENCHMARK(BM_EncodeJpeg24);
BENCHMARK(BM_EncodePng24);
BENCHMARK(BM_EncodeBmp24);
BENCHMARK(BM_EncodeTiff24);

}  // namespace

BENCHMARK_MAIN();

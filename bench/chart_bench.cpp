// Decode speed of the chart reader on a generated 8000 x 8000 chart with 7
// bits per pixel and 127 colours (runs of 1..40 pixels). Reports megapixels
// per second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "sources/ChartReader.h"

namespace {

// Builds a run-length coded chart in memory, writes it to a temporary file and times
// LoadChartImage on it. The benchmark fetches the path before its timed loop, so generating the
// chart is not measured. main fetches the same path afterwards to delete the file.
constexpr int kSide = 8000;

void PutBe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

// Writes the chart once per process; returns its path.
const std::string& ChartPath() {
  static const std::string path = [] {
    std::string p = "/tmp/zelk_chart_bench_" + std::to_string(getpid()) + ".kap";
    std::string header = "VER/3.0\nBSB/NA=Bench,NU=1,RA=" + std::to_string(kSide) + "," +
                         std::to_string(kSide) + ",DU=254\n";
    for (int i = 1; i <= 127; ++i)
      header += "RGB/" + std::to_string(i) + "," + std::to_string(i * 2) + "," +
                std::to_string(255 - i) + "," + std::to_string((i * 7) & 255) + "\n";
    header += "IFM/7\n";
    std::vector<uint8_t> data(header.begin(), header.end());
    data.insert(data.end(), {0x1A, 0x00, 0x07});
    // The fixed seed gives the same runs, and so the same file bytes, in every process.
    std::mt19937 rng(1);
    std::vector<uint32_t> offsets;
    for (int y = 0; y < kSide; ++y) {
      offsets.push_back(uint32_t(data.size()));
      uint32_t row = uint32_t(y + 1);
      // Row numbers go out in 7-bit groups, high group first, with 0x80 marking that another byte
      // follows: row 300 becomes 0x82 0x2C. Two bytes suffice only while kSide stays below 16384.
      if (row >= 128) data.push_back(uint8_t(0x80 | (row >> 7)));
      data.push_back(uint8_t(row & 0x7F));
      for (int x = 0; x < kSide;) {
        int length = 1 + int(rng() % 40);
        if (x + length > kSide) length = kSide - x;
        // Values start at 1 because a zero byte here would read as the row terminator.
        const uint8_t value = uint8_t(1 + rng() % 127);
        if (length == 1) {
          data.push_back(value);
        } else {  // depth 7: the whole length sits in the following byte
          data.push_back(uint8_t(0x80 | value));
          // At most 39, so it fits 7 bits and needs no continuation byte: 40 pixels of value 5
          // become 0x85 0x27.
          data.push_back(uint8_t(length - 1));
        }
        x += length;
      }
      data.push_back(0x00);
    }
    // The last four bytes of the file tell where the row offset table starts.
    const uint32_t indexAt = uint32_t(data.size());
    for (uint32_t o : offsets) PutBe32(data, o);
    PutBe32(data, indexAt);
    FILE* f = std::fopen(p.c_str(), "wb");
    if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size()) std::abort();
    std::fclose(f);
    return p;
  }();
  return path;
}

void BM_LoadChart8000(benchmark::State& state) {
  const std::string& path = ChartPath();
  for (auto _ : state) {
    CKitImage image;
    if (!LoadChartImage(image, path)) state.SkipWithError("chart did not load");
    benchmark::DoNotOptimize(image.GetBits());
  }
  const double pixels = double(kSide) * kSide;
  state.counters["MP/s"] =
      benchmark::Counter(pixels / 1e6 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoadChart8000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // If a filter skipped the benchmark, this call first creates the file, then removes it.
  std::remove(ChartPath().c_str());
  return 0;
}

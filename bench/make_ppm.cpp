// Writes the map picture of make_inputs at any size as a binary PPM to
// standard output, row by row, so that pictures far larger than memory can
// be made (pipe it into cjpeg).
//
// Usage: make_ppm WIDTH HEIGHT > picture.ppm
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "BenchInputs.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_ppm WIDTH HEIGHT\n");
    return 2;
  }
  const uint32_t width = uint32_t(std::strtoul(argv[1], nullptr, 10));
  const uint32_t height = uint32_t(std::strtoul(argv[2], nullptr, 10));
  if (width == 0 || height == 0) return 2;
  std::printf("P6\n%u %u\n255\n", width, height);
  std::vector<uint8_t> row(size_t(width) * 3);
  for (uint32_t y = 0; y < height; ++y) {
    bench::MapRow(y, width, height, row.data());
    for (size_t x = 0; x < row.size(); x += 3) std::swap(row[x], row[x + 2]);  // to red, green, blue
    if (std::fwrite(row.data(), 1, row.size(), stdout) != row.size()) return 1;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

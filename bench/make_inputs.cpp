// Writes the inputs of bench/compare into a folder: relief.jpg, an 8000 x
// 6000 map picture as a quality-92 JPEG, and chart.kap, an 8000 x 8000
// depth-7 chart with 127 colours. Deterministic: every run writes the same
// bytes.
//
// Usage: make_inputs FOLDER [map-width map-height chart-side]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchInputs.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 5) {
    std::fprintf(stderr, "usage: make_inputs FOLDER [map-width map-height chart-side]\n");
    return 2;
  }
  const std::string folder = argv[1];
  uint32_t width = 8000, height = 6000, side = 8000;
  if (argc == 5) {
    width = uint32_t(std::strtoul(argv[2], nullptr, 10));
    height = uint32_t(std::strtoul(argv[3], nullptr, 10));
    side = uint32_t(std::strtoul(argv[4], nullptr, 10));
  }
  CKitImage map;
  map.SetJpegQuality(92);
  if (!bench::MakeMapPicture(width, height, map) || !map.Save(folder + "/relief.jpg", kKitFormatJpeg)) {
    std::fprintf(stderr, "make_inputs: cannot write %s/relief.jpg\n", folder.c_str());
    return 1;
  }
  if (!bench::WriteChartFile(folder + "/chart.kap", side, side)) {
    std::fprintf(stderr, "make_inputs: cannot write %s/chart.kap\n", folder.c_str());
    return 1;
  }
  return 0;
}

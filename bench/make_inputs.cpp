// Writes the inputs of bench/compare into a folder: relief.jpg, an 8000 x
// 6000 map picture as a quality-92 JPEG, and chart.kap, an 8000 x 8000
// depth-7 chart with 127 colours. Deterministic: every run writes the same
// bytes.
//
// With --palettes it writes instead the palette pictures scripts/compare-outputs
// also exports: bmp1.bmp, bmp4.bmp, tiff1.tif and tiff4.tif (a map
// picture reduced to 2 and 16 colours, at that depth), transparent.gif (256
// colours, one of them the transparent index) and grey.jpg (a grey-ramp
// picture, written as one grey channel).
//
// Usage: make_inputs FOLDER [map-width map-height chart-side]
//        make_inputs --palettes FOLDER width height
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BenchInputs.h"

namespace {

// The map picture of `width` x `height` at `bpp` (1, 4 or 8) bits: each
// pixel the index of its colour's brightness among 2^bpp levels, the
// palette a ramp of map-like tints (grey with `grey`).
bool MakePalettePicture(uint32_t width, uint32_t height, uint32_t bpp, bool grey, CKitImage& image) {
  CKitImage map;
  if (!bench::MakeMapPicture(width, height, map) || !image.Create(width, height, bpp)) return false;
  const uint32_t levels = 1u << bpp;
  for (uint32_t k = 0; k < levels; ++k) {
    const uint32_t v = k * 255 / (levels - 1);
    image.SetPaletteColor(k, grey ? MakeRgb(uint8_t(v), uint8_t(v), uint8_t(v))
                                  : MakeRgb(uint8_t(v), uint8_t(40 + v * 3 / 4), uint8_t(255 - v / 2)));
  }
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const RgbQuad c = map.GetPixelColor(x, y);
      const uint32_t brightness = (uint32_t(c.red) * 2 + c.green * 5 + c.blue) / 8;
      image.SetPixelIndex(x, y, uint8_t(brightness * levels / 256));
    }
  return true;
}

int WritePalettes(const std::string& folder, uint32_t width, uint32_t height) {
  struct {
    const char* name;
    uint32_t bpp;
    bool grey;
    int32_t transparent;
    KitFormat format;
  } files[] = {
      {"bmp1.bmp", 1, false, -1, kKitFormatBmp},         {"bmp4.bmp", 4, false, -1, kKitFormatBmp},
      {"tiff1.tif", 1, false, -1, kKitFormatTiff},       {"tiff4.tif", 4, false, -1, kKitFormatTiff},
      {"transparent.gif", 8, false, 200, kKitFormatGif}, {"grey.jpg", 8, true, -1, kKitFormatJpeg},
  };
  for (const auto& f : files) {
    CKitImage image;
    image.SetJpegQuality(92);
    if (!MakePalettePicture(width, height, f.bpp, f.grey, image)) return 1;
    image.SetTransparentIndex(f.transparent);
    if (!image.Save(folder + "/" + f.name, f.format)) {
      std::fprintf(stderr, "make_inputs: cannot write %s/%s\n", folder.c_str(), f.name);
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--palettes") == 0) {
    const uint32_t width = uint32_t(std::strtoul(argv[3], nullptr, 10));
    const uint32_t height = uint32_t(std::strtoul(argv[4], nullptr, 10));
    if (width == 0 || height == 0) return 2;
    return WritePalettes(argv[2], width, height);
  }
  if (argc != 2 && argc != 5) {
    std::fprintf(stderr,
                 "usage: make_inputs FOLDER [map-width map-height chart-side]\n"
                 "       make_inputs --palettes FOLDER width height\n");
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

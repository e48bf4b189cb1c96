// Chart reader on arbitrary files, with each of the palettes a chart may
// carry.
#include <cstdint>

#include "FuzzTempFile.h"
#include "sources/ChartReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = FuzzWriteInput(".kap", data, size);
  // Every palette a chart may carry, by the input's size.
  const ChartPalette palette = ChartPalette(size % kChartPaletteNames.size());
  CKitImage image;
  if (LoadChartImage(image, path, nullptr, palette)) {
    // The picture has the size the header declared and 8 bits per pixel.
    if (image.GetBpp() != 8 || !image.IsValid()) __builtin_trap();
  }
  return 0;
}

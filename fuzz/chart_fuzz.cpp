// Chart reader on arbitrary files.
#include <cstdint>

#include "FuzzTempFile.h"
#include "sources/ChartReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = FuzzWriteInput(".kap", data, size);
  CKitImage image;
  if (LoadChartImage(image, path)) {
    // The picture has the size the header declared and 8 bits per pixel.
    if (image.GetBpp() != 8 || !image.IsValid()) __builtin_trap();
  }
  return 0;
}

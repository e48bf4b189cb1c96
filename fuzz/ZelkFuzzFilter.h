// Skips ZELK fuzz inputs whose canvas would exceed 16 megapixels: such
// pictures are within the readers' limits but only exhaust the fuzzer's
// memory limit.
#pragma once

#include <cstdint>

#include "core/ZelkLayout.h"

inline bool ZelkFuzzCanvasTooLarge(const uint8_t* data, size_t size) {
  ZelkLayout layout;
  if (ParseZelkHeader(data, size, size, layout) != ZelkLayoutError::Ok) return false;
  const ZelkFileHeader& h = layout.header;
  return layout.imageWidth * layout.imageHeight > (16u << 20) ||
         uint64_t(h.frameWidth) * h.frameHeight > (16u << 20);
}

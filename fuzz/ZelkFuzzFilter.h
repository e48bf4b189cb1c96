// Skips ZELK fuzz inputs whose canvas would exceed 16 megapixels: such
// pictures are within the readers' limits but only exhaust the fuzzer's
// memory limit.
#pragma once

#include <cstdint>

#include "core/ZelkFormat.h"

inline bool ZelkFuzzCanvasTooLarge(const uint8_t* data, size_t size) {
  const ZelkFileHeader h = ZelkFileHeader::Parse(data, size < 444 ? size : 444);
  const uint64_t width = h.version > 256 ? h.imageWidth : uint64_t(h.columns) * h.frameWidth;
  const uint64_t height = h.version > 256 ? h.imageHeight : uint64_t(h.rows) * h.frameHeight;
  return width * height > (16u << 20) || uint64_t(h.frameWidth) * h.frameHeight > (16u << 20);
}

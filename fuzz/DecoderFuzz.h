// One decoder on arbitrary bytes, with the checks every decoder owes:
// a refused input leaves the picture empty; an accepted one is a valid
// picture of a supported depth; a small accepted picture that the same
// format can write comes back from its own encoding with the same size.
#pragma once

#include <cstdint>
#include <vector>

#include "kit/KitImage.h"

inline int FuzzOneDecoder(int32_t format, const uint8_t* data, size_t size) {
  CKitImage image;
  if (!image.Decode(data, size, format)) {
    if (image.IsValid()) __builtin_trap();
    return 0;
  }
  const uint32_t bpp = image.GetBpp();
  if (!image.IsValid() || (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24)) __builtin_trap();
  if (image.GetPaletteSize() != (bpp == 24 ? 0u : 1u << bpp)) __builtin_trap();
  if (uint64_t(image.GetWidth()) * image.GetHeight() > 256 * 256) return 0;
  std::vector<uint8_t> bytes;
  if (!image.Encode(bytes, format)) return 0;
  CKitImage again;
  if (!again.Decode(bytes.data(), bytes.size(), format)) __builtin_trap();
  if (again.GetWidth() != image.GetWidth() || again.GetHeight() != image.GetHeight()) {
    __builtin_trap();
  }
  return 0;
}

// Small helpers shared by the codecs: little-endian access and the
// device-independent bitmap reader used by both the BMP and the ICO decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kit/ByteOrder.h"
#include "kit/ByteRange.h"
#include "kit/KitImage.h"

// Colour channel `c` of coverage `alpha` laid over white, rounded.
inline uint8_t OverWhite(uint8_t c, uint8_t alpha) {
  return uint8_t((uint32_t(c) * alpha + 255u * (255u - alpha) + 127) / 255);
}

// Decodes a bitmap whose info header starts at `headerPos` of `data`.
// `pixelPos` is the offset of the pixel data, or kDibPixelsFollow when the
// pixels come right after the header, masks and colour table (icons).
// With `icon` set the header's height counts the colour bitmap and the AND
// mask below it; 32-bit alpha and the mask are then composited over white
// for true-colour entries. On failure `out` is unchanged.
constexpr uint64_t kDibPixelsFollow = UINT64_MAX;
bool DecodeDib(const uint8_t* data, size_t size, size_t headerPos, uint64_t pixelPos, bool icon,
               CKitImage& out);

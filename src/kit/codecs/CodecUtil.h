// Small helpers shared by the codecs: little-endian access and the
// device-independent bitmap reader used by both the BMP and the ICO decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kit/KitImage.h"

inline uint16_t ReadLe16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t ReadLe32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint32_t ReadBe32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void AppendLe16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
inline void AppendLe32(std::vector<uint8_t>& out, uint32_t v) {
  AppendLe16(out, v & 0xFFFF);
  AppendLe16(out, v >> 16);
}

// True when [offset, offset + length) lies inside a buffer of `size` bytes.
inline bool RangeInside(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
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

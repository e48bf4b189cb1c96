// Small helpers shared by the codecs: little-endian access and the
// device-independent bitmap reader used by both the BMP and the ICO decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kit/ByteOrder.h"
#include "kit/ByteRange.h"
#include "kit/KitImage.h"
#include "kit/KitStatus.h"
#include <string>

// The bytes of a row of `width` pixels of `bpp` bits, without padding.
inline uint64_t PackedRowBytes(uint32_t width, uint32_t bpp) { return (uint64_t(width) * bpp + 7) / 8; }

// `count` pixels of three bytes with the first and third swapped: blue,
// green, red as red, green, blue, and back. `dst` may be `src`.
void SwapRedAndBlue(const uint8_t* src, uint32_t count, uint8_t* dst);
// SwapRedAndBlue of the byte-wise differences a - b (modulo 256) of `count`
// pixels, into `dst` (which overlaps neither).
void SwapRedAndBlueOfDifference(const uint8_t* a, const uint8_t* b, uint32_t count, uint8_t* dst);

// Over n bytes, each difference taken as a signed byte and counted by its
// magnitude: `sub` the sum of row[k] - row[k - 3] (row[k] itself for the
// first three), `up` the sum of row[k] - above[k]. The sums of PNG's Sub and
// Up filters over a row of three-byte pixels, in either channel order.
void SumsOfSubAndUp(const uint8_t* row, const uint8_t* above, size_t n, uint64_t& sub, uint64_t& up);

// Colour channel `c` of coverage `alpha` laid over white, rounded.
inline uint8_t OverWhite(uint8_t c, uint8_t alpha) {
  return uint8_t((uint32_t(c) * alpha + 255u * (255u - alpha) + 127) / 255);
}

// Refuses a picture beyond the CKitImage limits, recording why under the
// format's name ("PNG: ...").
inline bool CheckPictureSize(const char* format, uint64_t width, uint64_t height, uint32_t bpp) {
  if (width == 0 || height == 0) {
    return KitFailf(KitErrorCode::Corrupt, "%s: picture size %llu x %llu", format,
                    (unsigned long long)width, (unsigned long long)height);
  }
  if (!CKitImage::SizeAllowed(width, height, bpp)) {
    return KitFailf(KitErrorCode::TooLarge, "%s: picture size %llu x %llu is beyond the limits",
                    format, (unsigned long long)width, (unsigned long long)height);
  }
  return true;
}

// CKitImage::Create for a size already checked: a failure is a lack of memory.
inline bool CreatePicture(const char* format, CKitImage& image, uint32_t width, uint32_t height,
                          uint32_t bpp) {
  if (image.Create(width, height, bpp)) return true;
  return KitFailf(KitErrorCode::NoMemory, "%s: not enough memory for a %u x %u picture", format,
                  width, height);
}

// The abort check of a decoder's long loops: true (and the failure recorded)
// when the installed abort flag is set.
inline bool DecodeAborted(const char* format) {
  if (!KitAbortRequested()) return false;
  KitFailf(KitErrorCode::Aborted, "%s: aborted", format);
  return true;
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

// Damage a decoder reads past because the picture is complete without what
// is missing (a cut chunk after the image data, a missing end marker): one
// more warning, told about `file` when the data comes from one (not when
// it is "").
inline void TellDamageReadPast(const std::string& file, uint32_t& warnings, const std::string& text) {
  ++warnings;
  if (!file.empty()) KitDiagnostic(KitDiagnosticKind::Warning, file, text);
}

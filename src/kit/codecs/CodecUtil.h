// Small helpers shared by the codecs: little-endian access and the
// device-independent bitmap reader used by both the BMP and the ICO decoder.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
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

// ---- What a declared canvas may cost ----
//
// A header declares a canvas (a GIF screen, a TIFF page, an icon entry); the
// canvas is reserved only when the image data behind it can fill it. Only
// the bytes of the image data count: padding, comments and extension blocks
// buy no pixels. A canvas passes when
//   drawn pixels  <= pixelsPerByte x image data bytes + slackPixels, and
//   canvas pixels <= drawn pixels + marginPixels,
// the drawn pixels being those the data itself paints (a GIF's image
// rectangle; the whole canvas for the other formats). `pixelsPerByte` is the
// most one byte of the format's data can decode to, `slackPixels` allows for
// tiny pictures and a cut last row, `marginPixels` for the background a GIF
// screen shows around its image.
struct DeclaredCanvasRule {
  const char* format;  // the refusal's prefix: "GIF"
  const char* canvas;  // what the header declares: "screen", "page"
  uint64_t pixelsPerByte;
  uint64_t slackPixels;
  uint64_t marginPixels;
};

// One rule per picture format, indexed by KitFormat.
//  BMP: run-length data, 4096 pixels per byte at most (uncompressed: 8).
//  GIF: LZW codes are at least 3 bits and stand for strings of at most 4096
//       pixels, so no byte becomes more than 4096 x 8 / 3 pixels; the screen
//       may reach past the image by a 4096 x 4096 background, no further.
//  JPEG: 1024 pixels per byte of the file.
//  PNG: deflate packs at most 1032 bytes into one, 8 pixels a byte at 1 bit.
//  ICO: an entry is a bitmap or a PNG: the larger of their two rules.
//  TIFF: 2048 bytes of rows per byte of strips or tiles, 8 pixels a byte.
inline constexpr DeclaredCanvasRule kDeclaredCanvasRules[] = {
    {"", "picture", 0, 0, 0},  // kKitFormatAny: no format, no pixels
    {"BMP", "picture", 4096, 1u << 16, 0},
    {"GIF", "screen", 11000, 1u << 16, 1u << 24},
    {"JPEG", "picture", 1024, 0, 0},
    {"PNG", "picture", 1032 * 8, 1u << 19, 0},
    {"ICO", "entry", 1032 * 8, 1u << 19, 0},
    {"TIFF", "page", 2048 * 8, 0, 0},
};
inline const DeclaredCanvasRule& DeclaredCanvasRuleFor(KitFormat format) {
  const auto k = size_t(format);
  return k < std::size(kDeclaredCanvasRules) ? kDeclaredCanvasRules[k] : kDeclaredCanvasRules[0];
}

// True when a canvas of `canvasPixels`, of which the data paints
// `drawnPixels`, passes `rule` with `dataBytes` bytes of image data.
inline bool DeclaredCanvasFits(const DeclaredCanvasRule& rule, uint64_t canvasPixels, uint64_t drawnPixels,
                               uint64_t dataBytes) {
  const uint64_t perByte = rule.pixelsPerByte;
  const uint64_t most = perByte != 0 && dataBytes > (UINT64_MAX - rule.slackPixels) / perByte
                            ? UINT64_MAX
                            : perByte * dataBytes + rule.slackPixels;
  return drawnPixels <= most && (canvasPixels <= drawnPixels || canvasPixels - drawnPixels <= rule.marginPixels);
}

// Records the refusal of a declared canvas, always in this form:
// "GIF: screen 32768 x 32767 is more than its image data can fill (97 bytes
// of image data)"; `detail` replaces the count in parentheses when given.
// Returns false.
bool RefuseDeclaredCanvas(const char* format, const char* canvas, uint64_t width, uint64_t height,
                          uint64_t dataBytes, const char* detail = nullptr);

// DeclaredCanvasFits for a canvas of `width` x `height`, or its refusal.
inline bool CheckDeclaredCanvas(const DeclaredCanvasRule& rule, uint64_t width, uint64_t height, uint64_t drawnPixels,
                                uint64_t dataBytes) {
  if (DeclaredCanvasFits(rule, width * height, drawnPixels, dataBytes)) return true;
  return RefuseDeclaredCanvas(rule.format, rule.canvas, width, height, dataBytes);
}

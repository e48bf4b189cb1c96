// Windows and OS/2 bitmaps: info headers of 12 (OS/2 core), 40, 52, 56, 64,
// 108 and 124 bytes; 1, 4, 8, 16, 24 and 32 bits; uncompressed, bit fields,
// RLE8 and RLE4; bottom-up and top-down rows. 16- and 32-bit bitmaps become
// 24-bit pictures; palette bitmaps keep their depth and colour table.
// Uncompressed bitmap files can also be read row by row from the file (by
// seeking; the same header reading and row conversion serve both).
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "kit/codecs/CodecInput.h"
#include "kit/codecs/CodecUtil.h"
#include "kit/codecs/Codecs.h"

namespace {

enum : uint32_t { kBiRgb = 0, kBiRle8 = 1, kBiRle4 = 2, kBiBitfields = 3, kBiAlphaBitfields = 6 };

// One colour channel of a 16- or 32-bit pixel, scaled to 0..255.
struct Channel {
  uint32_t mask = 0;
  uint32_t shift = 0;
  uint32_t bits = 0;

  explicit Channel(uint32_t m = 0) : mask(m) {
    if (m == 0) return;
    shift = uint32_t(std::countr_zero(m));
    bits = 32 - uint32_t(std::countl_zero(m >> shift));
  }
  uint8_t Extract(uint32_t pixel) const {
    if (bits == 0) return 0;
    uint32_t v = (pixel & mask) >> shift;
    if (bits >= 8) return uint8_t(v >> (bits - 8));
    uint32_t max = (1u << bits) - 1;
    return uint8_t((v * 255 + max / 2) / max);
  }
};

// A run code fills at most 255 pixels from two bytes; only the delta and
// end-of-bitmap codes skip more. Over a whole picture no bitmap writer comes
// near 4096 pixels per byte of run-length data, so a header that declares
// more than that (a 120-byte file claiming a gigapixel) is refused before
// the picture is reserved.
constexpr uint64_t kMaxRlePixelsPerByte = 4096;

// Run-length decoding of RLE8 (`bpp` 8) or RLE4 (`bpp` 4) data into a
// bottom-up picture. Pixels the stream skips stay index 0. False when the
// stream ends before the end-of-bitmap code and before the last line.
bool DecodeRle(const uint8_t* p, size_t n, uint32_t bpp, CKitImage& image) {
  const uint32_t width = image.GetWidth();
  const uint32_t height = image.GetHeight();
  uint64_t x = 0, y = 0;
  size_t i = 0;
  auto put = [&](uint8_t index) {
    if (x < width && y < height) image.SetPixelIndex(uint32_t(x), uint32_t(y), index);
    ++x;
  };
  const char* name = bpp == 8 ? "BMP (RLE8)" : "BMP (RLE4)";
  uint32_t codes = 0;
  while (y < height) {
    if (n - i < 2) return KitFailf(KitErrorCode::Truncated, "%s: data ends at line %llu", name, (unsigned long long)y);
    if ((++codes & 0xFFFF) == 0 && DecodeAborted(name)) return false;
    uint8_t count = p[i], value = p[i + 1];
    i += 2;
    if (count > 0) {
      for (uint32_t k = 0; k < count; ++k) {
        if (bpp == 8) put(value);
        else put((k & 1) ? (value & 0x0F) : (value >> 4));
      }
      continue;
    }
    if (value == 0) {  // end of line
      x = 0;
      ++y;
      if (DecodeAborted(name)) return false;
    } else if (value == 1) {  // end of bitmap
      return true;
    } else if (value == 2) {  // delta
      if (n - i < 2) return KitFailf(KitErrorCode::Truncated, "%s: data ends in a delta code", name);
      x += p[i];
      y += p[i + 1];
      i += 2;
    } else {  // absolute run of `value` pixels, padded to a 16-bit boundary
      size_t bytes = bpp == 8 ? value : (size_t(value) + 1) / 2;
      size_t padded = (bytes + 1) & ~size_t(1);
      if (n - i < padded) return KitFailf(KitErrorCode::Truncated, "%s: data ends in an absolute run", name);
      for (uint32_t k = 0; k < value; ++k) {
        if (bpp == 8) put(p[i + k]);
        else put((k & 1) ? (p[i + k / 2] & 0x0F) : (p[i + k / 2] >> 4));
      }
      i += padded;
    }
  }
  return true;
}

// What a bitmap header says, checked against the data: everything both the
// whole-picture decoder and the row reader need.
struct DibLayout {
  const char* name = "BMP";
  uint32_t width = 0, height = 0;
  uint32_t bpp = 0;  // as stored
  uint32_t compression = kBiRgb;
  bool topDown = false;
  bool icon = false;
  bool bitfields = false;
  uint32_t masks[4] = {0, 0, 0, 0};
  uint64_t pixelPos = 0;
  uint64_t srcStride = 0;  // bytes of one stored row
  uint32_t paletteUsed = 0;
  RgbQuad palette[256] = {};

  bool Rle() const { return compression == kBiRle8 || compression == kBiRle4; }
  uint32_t OutBpp() const { return bpp <= 8 ? bpp : 24; }
};

// Reads and checks the info header at `headerPos`, the masks and the colour
// table. `pixelPos` is the offset of the pixel data, or kDibPixelsFollow.
// With `wholePicture` the picture limits apply; else only the sides must
// fit. The pixel data must be in the input (run-length data must be able
// to hold the picture).
bool ReadDibLayout(CCodecInput& in, uint64_t headerPos, uint64_t pixelPos, bool icon, bool wholePicture,
                   DibLayout& d) {
  const char* name = icon ? "ICO" : "BMP";
  d.name = name;
  d.icon = icon;
  const uint64_t size = in.Size();
  uint8_t h[124] = {};
  if (!in.ReadAt(headerPos, h, 4)) {
    return KitFailf(KitErrorCode::Truncated, "%s: no room for a bitmap header", name);
  }
  const uint32_t headerSize = ReadLe32(h);
  const bool core = headerSize == 12;
  if (!core && headerSize != 40 && headerSize != 52 && headerSize != 56 && headerSize != 64 &&
      headerSize != 108 && headerSize != 124) {
    return KitFailf(KitErrorCode::Unsupported, "%s: bitmap header of %u bytes", name, headerSize);
  }
  if (!in.ReadAt(headerPos, h, headerSize)) {
    return KitFailf(KitErrorCode::Truncated, "%s: bitmap header reaches past the end of the data", name);
  }

  int64_t width, height;
  uint32_t bpp, compression = kBiRgb, colorsUsed = 0;
  uint32_t* masks = d.masks;
  if (core) {
    width = ReadLe16(h + 4);
    height = ReadLe16(h + 6);
    bpp = ReadLe16(h + 10);
  } else {
    width = int32_t(ReadLe32(h + 4));
    height = int32_t(ReadLe32(h + 8));
    bpp = ReadLe16(h + 14);
    compression = ReadLe32(h + 16);
    colorsUsed = ReadLe32(h + 32);
    if (headerSize >= 52 && headerSize != 64) {
      for (int k = 0; k < 3; ++k) masks[k] = ReadLe32(h + 40 + 4 * k);
      if (headerSize >= 56) masks[3] = ReadLe32(h + 52);
    }
  }
  uint64_t tablePos = headerPos + headerSize;
  const bool bitfields = compression == kBiBitfields || compression == kBiAlphaBitfields;
  if (bitfields && headerSize == 40) {
    uint32_t count = compression == kBiAlphaBitfields ? 4 : 3;
    uint8_t m[16] = {};
    if (!in.ReadAt(tablePos, m, 4ull * count)) {
      return KitFailf(KitErrorCode::Truncated, "%s: colour masks reach past the end of the data", name);
    }
    for (uint32_t k = 0; k < count; ++k) masks[k] = ReadLe32(m + 4 * k);
    tablePos += 4ull * count;
  }

  // Depth and compression must go together; RLE has no top-down form.
  const bool topDown = height < 0;
  const int64_t absHeight = topDown ? -height : height;
  bool combination = false;
  switch (compression) {
    case kBiRgb:
      combination = bpp == 1 || bpp == 4 || bpp == 8 || bpp == 24 || (!core && (bpp == 16 || bpp == 32));
      break;
    case kBiRle8: combination = bpp == 8 && !topDown && !icon; break;
    case kBiRle4: combination = bpp == 4 && !topDown && !icon; break;
    case kBiBitfields:
    case kBiAlphaBitfields: combination = (bpp == 16 || bpp == 32) && headerSize != 64; break;
    default: combination = false; break;
  }
  if (!combination || (icon && topDown)) {
    return KitFailf(KitErrorCode::Unsupported, "%s: %u bits per pixel with compression %u%s", name, bpp,
                    compression, topDown ? " top-down" : "");
  }
  const int64_t pictureHeight = icon ? absHeight / 2 : absHeight;
  const uint32_t outBpp = bpp <= 8 ? bpp : 24;
  if (width <= 0 || pictureHeight <= 0) {
    return KitFailf(KitErrorCode::Corrupt, "%s: picture size %lld x %lld", name, (long long)width,
                    (long long)pictureHeight);
  }
  if (wholePicture) {
    if (!CheckPictureSize(name, uint64_t(width), uint64_t(pictureHeight), outBpp)) return false;
  } else if (uint64_t(width) > kKitMaxSide || uint64_t(pictureHeight) > kKitMaxSide) {
    return KitFailf(KitErrorCode::TooLarge, "%s: picture size %lld x %lld is beyond the limits", name,
                    (long long)width, (long long)pictureHeight);
  }
  const uint32_t w = uint32_t(width), ht = uint32_t(pictureHeight);

  // Colour table: 3-byte entries for the OS/2 header, 4-byte otherwise.
  const uint32_t entrySize = core ? 3 : 4;
  uint64_t tableEntries = colorsUsed != 0 ? colorsUsed : (bpp <= 8 ? (1u << bpp) : 0);
  if (core && bpp <= 8) {
    tableEntries = 1u << bpp;
    // Some OS/2 writers store fewer entries than the depth allows: the table
    // then ends where the pixels begin, and the missing entries stay black.
    if (pixelPos != kDibPixelsFollow && pixelPos >= tablePos) {
      tableEntries = std::min<uint64_t>(tableEntries, (pixelPos - tablePos) / entrySize);
    }
  }
  if (!RangeInside(tablePos, tableEntries * entrySize, size)) {
    return KitFailf(KitErrorCode::Truncated, "%s: colour table of %llu entries reaches past the end of the data",
                    name, (unsigned long long)tableEntries);
  }
  const uint64_t tableEnd = tablePos + tableEntries * entrySize;
  if (pixelPos == kDibPixelsFollow) pixelPos = tableEnd;
  if (pixelPos < tableEnd || pixelPos >= size) {
    return KitFailf(KitErrorCode::Corrupt, "%s: pixel data offset %llu lies outside the data", name,
                    (unsigned long long)pixelPos);
  }

  const uint64_t srcStride = ((uint64_t(w) * bpp + 31) / 32) * 4;
  const bool rle = compression == kBiRle8 || compression == kBiRle4;
  if (!rle && !RangeInside(pixelPos, srcStride * ht, size)) {
    return KitFailf(KitErrorCode::Truncated, "%s: %u x %u pixels need %llu bytes of pixel data, %llu present",
                    name, w, ht, (unsigned long long)(srcStride * ht), (unsigned long long)(size - pixelPos));
  }
  if (rle && uint64_t(w) * ht > kMaxRlePixelsPerByte * (size - pixelPos)) {
    return KitFailf(KitErrorCode::TooLarge, "%s: %u x %u pixels cannot come from %llu bytes of run-length data",
                    name, w, ht, (unsigned long long)(size - pixelPos));
  }
  if (bpp <= 8) {
    d.paletteUsed = uint32_t(std::min<uint64_t>(tableEntries, 1u << bpp));
    uint8_t table[256 * 4];
    if (!in.ReadAt(tablePos, table, size_t(d.paletteUsed) * entrySize)) {
      return KitFailf(KitErrorCode::ReadFailed, "%s: the colour table cannot be read", name);
    }
    for (uint32_t k = 0; k < d.paletteUsed; ++k) {
      const uint8_t* e = table + size_t(k) * entrySize;
      d.palette[k] = RgbQuad{e[0], e[1], e[2], 0};
    }
  }
  if (bpp == 16 || bpp == 32) {
    if (!bitfields) {
      masks[0] = bpp == 16 ? 0x7C00 : 0xFF0000;
      masks[1] = bpp == 16 ? 0x03E0 : 0x00FF00;
      masks[2] = bpp == 16 ? 0x001F : 0x0000FF;
      masks[3] = bpp == 32 && icon ? 0xFF000000 : 0;
    }
    // Alpha counts for icons and for bit fields that declare an alpha mask
    // (kept above); the fourth byte of a plain 32-bit bitmap is often
    // garbage and ignored.
  }
  d.width = w;
  d.height = ht;
  d.bpp = bpp;
  d.compression = compression;
  d.topDown = topDown;
  d.bitfields = bitfields;
  d.pixelPos = pixelPos;
  d.srcStride = srcStride;
  return true;
}

// The channels of 16- and 32-bit pixels.
struct DibChannels {
  Channel red, green, blue, alpha;
  explicit DibChannels(const DibLayout& d)
      : red(d.masks[0]), green(d.masks[1]), blue(d.masks[2]), alpha(d.masks[3]) {}
};

// Whether any pixel of a stored 16- or 32-bit row has alpha other than zero.
bool RowHasAlpha(const uint8_t* s, const DibLayout& d, const DibChannels& c) {
  for (uint32_t x = 0; x < d.width; ++x) {
    const uint32_t v = d.bpp == 16 ? ReadLe16(s + 2 * x) : ReadLe32(s + 4 * x);
    if (c.alpha.Extract(v) != 0) return true;
  }
  return false;
}

// A stored 16- or 32-bit row as blue, green, red; with `useAlpha` laid over
// white.
void MaskedRowToBgr(const uint8_t* s, const DibLayout& d, const DibChannels& c, bool useAlpha, uint8_t* out) {
  for (uint32_t x = 0; x < d.width; ++x, out += 3) {
    const uint32_t v = d.bpp == 16 ? ReadLe16(s + 2 * x) : ReadLe32(s + 4 * x);
    uint8_t b = c.blue.Extract(v), g = c.green.Extract(v), r = c.red.Extract(v);
    if (useAlpha) {
      const uint8_t a = c.alpha.Extract(v);
      b = OverWhite(b, a);
      g = OverWhite(g, a);
      r = OverWhite(r, a);
    }
    out[0] = b;
    out[1] = g;
    out[2] = r;
  }
}

}  // namespace

// An uncompressed bitmap file read row by row from the file, from the top
// (bottom-up files from the end of their pixel data): palette bitmaps as
// 8-bit indices, the others as blue, green, red.
class CBmpRowReader final : public CKitRowSource {
 public:
  CBmpRowReader() : m_channels(m_layout) {}

  bool Open(const std::string& path) {
    if (!m_input.OpenFile(path, "BMP")) return false;
    uint8_t head[14] = {};
    if (m_input.Size() < 14 + 12 || !m_input.ReadAt(0, head, 14) || head[0] != 'B' || head[1] != 'M') {
      return KitFail(KitErrorCode::NotRecognised, "BMP: no BM signature");
    }
    if (!ReadDibLayout(m_input, 14, ReadLe32(head + 10), false, false, m_layout)) return false;
    if (m_layout.Rle()) return KitFail(KitErrorCode::Unsupported, "BMP: run-length data is read whole");
    m_channels = DibChannels(m_layout);
    try {
      m_raw.resize(size_t(m_layout.srcStride));
    } catch (const std::bad_alloc&) {
      return KitFail(KitErrorCode::NoMemory, "BMP: not enough memory");
    }
    // An alpha channel that is zero everywhere means the writer left it
    // unset: the picture is opaque. Finding out takes a pass over the rows.
    if (m_channels.alpha.bits != 0) {
      for (uint32_t y = 0; y < m_layout.height && !m_useAlpha; ++y) {
        if ((y & 63) == 0 && DecodeAborted("BMP")) return false;
        if (!ReadStoredRow(y)) return false;
        m_useAlpha = RowHasAlpha(m_raw.data(), m_layout, m_channels);
      }
    }
    return true;
  }

  uint32_t GetWidth() const override { return m_layout.width; }
  uint32_t GetHeight() const override { return m_layout.height; }
  uint32_t GetBpp() const override { return m_layout.bpp <= 8 ? 8 : 24; }
  uint32_t GetPictureBpp() const override { return m_layout.OutBpp(); }
  const RgbQuad* GetPalette() const override { return m_layout.bpp <= 8 ? m_layout.palette : nullptr; }
  // Every row is read at its own place in the file.
  bool Rewind() override {
    m_next = 0;
    m_failed = false;
    return true;
  }

  bool ReadRow(uint8_t* row) override {
    const uint32_t height = m_layout.height;
    if (m_failed || m_next >= height) return false;
    if ((m_next & 63) == 0 && DecodeAborted("BMP")) return Failed();
    // Stored rows run from the bottom unless the bitmap is top-down.
    if (!ReadStoredRow(m_layout.topDown ? m_next : height - 1 - m_next)) return Failed();
    const uint8_t* s = m_raw.data();
    const uint32_t width = m_layout.width, bpp = m_layout.bpp;
    if (bpp == 8) {
      std::memcpy(row, s, width);
    } else if (bpp < 8) {
      const uint32_t mask = (1u << bpp) - 1;
      for (uint32_t x = 0; x < width; ++x) {
        const uint32_t bit = x * bpp;
        row[x] = uint8_t((s[bit / 8] >> (8 - bpp - bit % 8)) & mask);
      }
    } else if (bpp == 24) {
      std::memcpy(row, s, size_t(width) * 3);
    } else {
      MaskedRowToBgr(s, m_layout, m_channels, m_useAlpha, row);
    }
    ++m_next;
    return true;
  }

 private:
  // Stored row `index` (0 is the first in the file) into m_raw.
  bool ReadStoredRow(uint32_t index) {
    if (m_input.ReadAt(m_layout.pixelPos + m_layout.srcStride * index, m_raw.data(), m_raw.size())) return true;
    return KitFailf(KitErrorCode::ReadFailed, "BMP: row %u cannot be read (the file has changed?)",
                    m_layout.topDown ? index : m_layout.height - 1 - index);
  }
  bool Failed() {
    m_failed = true;
    return false;
  }

  CCodecInput m_input;
  DibLayout m_layout;
  DibChannels m_channels;
  bool m_useAlpha = false, m_failed = false;
  std::vector<uint8_t> m_raw;
  uint32_t m_next = 0;
};

std::unique_ptr<CKitRowSource> OpenBmpRowSource(const std::string& path) {
  auto reader = std::make_unique<CBmpRowReader>();
  if (!reader->Open(path)) return nullptr;
  return reader;
}

namespace {

// Whether an icon's AND mask (1 = transparent; rows of `stride` bytes, as
// many as the picture has, bottom first) clears any of the `width` x
// `height` pixels.
bool MaskClearsAPixel(const uint8_t* mask, uint64_t stride, uint32_t width, uint32_t height) {
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* m = mask + stride * y;
    for (uint32_t x = 0; x < width; ++x)
      if (m[x >> 3] & (0x80 >> (x & 7))) return true;
  }
  return false;
}

// Makes the pixels an icon's AND mask clears white in its 24-bit picture.
void WhitenMasked(const uint8_t* mask, uint64_t stride, CKitImage& image) {
  for (uint32_t y = 0; y < image.GetHeight(); ++y) {
    const uint8_t* m = mask + stride * y;
    uint8_t* dst = image.GetRow(y);
    for (uint32_t x = 0; x < image.GetWidth(); ++x) {
      if (m[x >> 3] & (0x80 >> (x & 7))) std::memset(dst + 3 * x, 255, 3);
    }
  }
}

}  // namespace

bool DecodeDib(const uint8_t* data, size_t size, size_t headerPos, uint64_t pixelPos, bool icon,
               CKitImage& out) {
  const char* name = icon ? "ICO" : "BMP";
  if (data == nullptr) return KitFailf(KitErrorCode::Truncated, "%s: no room for a bitmap header", name);
  CCodecInput in;
  in.SetMemory(data, size);
  DibLayout d;
  if (!ReadDibLayout(in, headerPos, pixelPos, icon, true, d)) return false;
  const uint32_t w = d.width, ht = d.height, bpp = d.bpp;
  const bool topDown = d.topDown;

  CKitImage image;
  if (!CreatePicture(name, image, w, ht, d.OutBpp())) return false;
  for (uint32_t k = 0; k < d.paletteUsed; ++k) image.SetPaletteColor(k, d.palette[k]);
  const uint8_t* pixels = data + d.pixelPos;
  const uint64_t srcStride = d.srcStride;
  if (d.Rle()) {
    if (!DecodeRle(pixels, size_t(size - d.pixelPos), bpp, image)) return false;
    out.Transfer(image);
    return true;
  }

  // Icons carry a 1-bit AND mask under the colour bitmap (1 = transparent).
  const uint64_t maskStride = ((uint64_t(w) + 31) / 32) * 4;
  const uint64_t maskPos = d.pixelPos + srcStride * ht;
  const bool hasMask = icon && RangeInside(maskPos, maskStride * ht, size);

  if (bpp == 16 || bpp == 32) {
    const DibChannels channels(d);
    // An alpha channel that is zero everywhere means the writer left it
    // unset: the picture is opaque (icons then use their AND mask).
    bool useAlpha = false;
    for (uint32_t y = 0; channels.alpha.bits != 0 && y < ht && !useAlpha; ++y) {
      useAlpha = RowHasAlpha(pixels + srcStride * y, d, channels);
    }
    for (uint32_t y = 0; y < ht; ++y) {
      if (DecodeAborted(name)) return false;
      MaskedRowToBgr(pixels + srcStride * y, d, channels, useAlpha, image.GetRow(topDown ? ht - 1 - y : y));
    }
    if (hasMask && !useAlpha) WhitenMasked(data + maskPos, maskStride, image);
  } else {
    // 1, 4, 8 and 24 bits: rows are stored exactly as the picture keeps them.
    const size_t rowBytes = bpp == 24 ? size_t(w) * 3 : size_t(srcStride);
    for (uint32_t y = 0; y < ht; ++y) {
      if ((y & 63) == 0 && DecodeAborted(name)) return false;
      std::memcpy(image.GetRow(topDown ? ht - 1 - y : y), pixels + srcStride * y, rowBytes);
    }
    // A palette icon whose mask clears some pixel becomes a true-colour
    // picture, so that those pixels can be white whatever its palette holds.
    if (hasMask && bpp <= 8 && MaskClearsAPixel(data + maskPos, maskStride, w, ht) && !image.IncreaseBpp24())
      return false;
    if (hasMask && image.GetBpp() == 24) WhitenMasked(data + maskPos, maskStride, image);
  }
  out.Transfer(image);
  return true;
}

bool DecodeBmp(const uint8_t* data, size_t size, CKitImage& out) {
  if (data == nullptr || size < 14 + 12 || data[0] != 'B' || data[1] != 'M') {
    return KitFail(KitErrorCode::NotRecognised, "BMP: no BM signature");
  }
  return DecodeDib(data, size, 14, ReadLe32(data + 10), false, out);
}

// A bitmap file written row by row: the header and colour table first, then
// each row at its place (the file keeps the bottom line first).
class CBmpRowEncoder final : public CKitRowEncoder {
 public:
  static std::unique_ptr<CKitRowEncoder> Create(const KitPictureShape& shape) {
    const uint32_t bpp = shape.bpp;
    if ((bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24) || (bpp <= 8 && shape.palette == nullptr) ||
        shape.width == 0 || shape.height == 0) {
      KitFailf(KitErrorCode::Unsupported, "BMP: cannot write a picture of %u bits per pixel", bpp);
      return nullptr;
    }
    const uint64_t colors = bpp <= 8 ? (1u << bpp) : 0;
    const uint64_t pixelBytes = ((uint64_t(shape.width) * bpp + 31) / 32) * 4 * shape.height;
    if (14 + 40 + colors * 4 + pixelBytes > UINT32_MAX || shape.width > INT32_MAX || shape.height > INT32_MAX) {
      KitFail(KitErrorCode::TooLarge, "BMP: a bitmap file holds at most 4 GiB");
      return nullptr;
    }
    return std::unique_ptr<CKitRowEncoder>(new CBmpRowEncoder(shape));
  }

  bool Begin(CKitByteSink& sink) override {
    m_sink = &sink;
    const uint32_t colors = m_shape.bpp <= 8 ? (1u << m_shape.bpp) : 0;
    const uint32_t pixelBytes = m_stride * m_shape.height;
    const uint32_t fileSize = m_pixelOffset + pixelBytes;
    sink.Reserve(fileSize);
    uint8_t header[14 + 40 + 256 * 4];
    uint8_t* h = header;
    *h++ = 'B';
    *h++ = 'M';
    const auto put32 = [&h](uint32_t v) {
      WriteLe32(h, v);
      h += 4;
    };
    const auto put16 = [&h](uint32_t v) {
      WriteLe16(h, uint16_t(v));
      h += 2;
    };
    put32(fileSize);
    put32(0);
    put32(m_pixelOffset);
    put32(40);
    put32(m_shape.width);
    put32(m_shape.height);  // positive: bottom-up
    put16(1);
    put16(m_shape.bpp);
    put32(kBiRgb);
    put32(pixelBytes);
    put32(3780);  // 96 dots per inch
    put32(3780);
    put32(colors);
    put32(0);
    for (uint32_t k = 0; k < colors; ++k) {
      const RgbQuad c = m_shape.palette[k];
      *h++ = c.blue;
      *h++ = c.green;
      *h++ = c.red;
      *h++ = 0;
    }
    return sink.Append(header, size_t(h - header));
  }

  bool WriteRows(const uint8_t* top, uint32_t count, ptrdiff_t step) override {
    if (count > m_shape.height - m_next) return KitFail(KitErrorCode::Internal, "BMP: more rows than the picture has");
    if (count == 0) return true;
    // Rows that already lie bottom line first, one stride apart, are the
    // file's layout: they go in one piece.
    if (step == -ptrdiff_t(m_stride)) {
      const uint8_t* lowest = top + ptrdiff_t(count - 1) * step;
      if (!m_sink->WriteAt(RowPosition(m_next + count - 1), lowest, size_t(m_stride) * count)) return false;
      m_next += count;
      return true;
    }
    for (uint32_t i = 0; i < count; ++i, top += step) {
      if (!m_sink->WriteAt(RowPosition(m_next), top, m_stride)) return false;
      ++m_next;
    }
    return true;
  }

  bool Finish() override {
    if (m_next != m_shape.height) return KitFail(KitErrorCode::Internal, "BMP: fewer rows than the picture has");
    return true;
  }

 private:
  explicit CBmpRowEncoder(const KitPictureShape& shape)
      : m_shape(shape),
        m_stride(CKitImage::StrideFor(shape.width, shape.bpp)),
        m_pixelOffset(14 + 40 + (shape.bpp <= 8 ? (4u << shape.bpp) : 0)) {}

  // Where row `y` (from the top) lies in the file.
  uint64_t RowPosition(uint32_t y) const {
    return m_pixelOffset + uint64_t(m_shape.height - 1 - y) * m_stride;
  }

  KitPictureShape m_shape;
  uint32_t m_stride;
  uint32_t m_pixelOffset;
  CKitByteSink* m_sink = nullptr;
  uint32_t m_next = 0;
};

std::unique_ptr<CKitRowEncoder> CreateBmpRowEncoder(const KitPictureShape& shape) { return CBmpRowEncoder::Create(shape); }

bool EncodeBmp(const CKitImage& image, std::vector<uint8_t>& out) { return image.Encode(out, kKitFormatBmp); }

/*
 * Recognises encoded pictures by their leading bytes, reads their size from the header without
 * decoding, judges whether their data can fill that size, and decodes and pastes them. Format
 * detection comes first: the size reader, the fill test and the decoder each branch on its answer.
 * The header parsers work on raw bytes that may be cut short or damaged, so each checks the bytes
 * left before it reads a field. Pasting is separate and works on decoded pictures only.
 */
#include "sources/ImageFormatCode.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "kit/ByteOrder.h"
#include "kit/KitStatus.h"
#include "kit/PngSignature.h"
#include "kit/codecs/CodecUtil.h"
#include "kit/codecs/Codecs.h"

namespace {


// True when `size` bytes hold `pattern` at `offset`.
bool HasBytes(const uint8_t* data, size_t size, size_t offset, const char* pattern, size_t length) {
  // The offset is compared with the size first, so the subtraction cannot wrap below zero.
  if (data == nullptr || offset > size || size - offset < length) return false;
  return std::memcmp(data + offset, pattern, length) == 0;
}

}  // namespace

ImageFormatCode DetectImageFormat(const uint8_t* data, size_t size) {
  if (HasBytes(data, size, 0, "GIF87", 5) || HasBytes(data, size, 0, "GIF89", 5)) return kImageFormatGif;
  if (HasBytes(data, size, 0, "BM", 2)) return kImageFormatBmp;
  // The first five bytes of the PNG signature, up to the carriage return.
  if (HasBytes(data, size, 0, reinterpret_cast<const char*>(kPngSignature), 5))
    return kImageFormatPng;
  // The marker text sits at offset 6, after the segment's two length bytes, so a JPEG needs at
  // least 10 bytes to match. One that opens with another segment is reported as unknown.
  if (HasBytes(data, size, 0, "\xFF\xD8\xFF\xE0", 4) && HasBytes(data, size, 6, "JFIF", 4)) return kImageFormatJpeg;
  if (HasBytes(data, size, 0, "\xFF\xD8\xFF\xE1", 4) && HasBytes(data, size, 6, "Exif", 4)) return kImageFormatJpeg;
  // The lengths are given explicitly because these patterns contain zero bytes.
  if (HasBytes(data, size, 0, "MM\x00\x2A", 4) || HasBytes(data, size, 0, "II\x2A\x00", 4)) return kImageFormatTiff;
  return kImageFormatUnknown;
}

namespace {

bool GifSize(const uint8_t* p, size_t n, uint32_t& width, uint32_t& height) {
  GifCanvas canvas;
  if (!ReadGifCanvas(p, n, canvas)) return false;
  width = uint32_t(canvas.width);
  height = uint32_t(canvas.height);
  return true;
}

// The bytes of a PNG's IDAT chunks, as far as the data holds them.
uint64_t PngImageDataBytes(const uint8_t* p, size_t n) {
  uint64_t bytes = 0;
  // Starts after the 8-byte signature and needs at least 8 bytes of data, or the subtraction would
  // wrap; the caller ensures this by reading the PNG size first, which demands 24.
  for (size_t pos = 8; n - pos >= 8;) {
    const uint64_t length = ReadBe32(p + pos);
    // A chunk cut off by the end of the data counts only for what is there: a length of 100 with
    // 58 bytes left from the chunk's start adds 50, and the next test then ends the walk.
    if (std::memcmp(p + pos + 4, "IDAT", 4) == 0) bytes += std::min<uint64_t>(length, n - pos - 8);
    if (std::memcmp(p + pos + 4, "IEND", 4) == 0 || length + 12 > n - pos) break;
    pos += size_t(length) + 12;
  }
  return bytes;
}

bool JpegSize(const uint8_t* p, size_t n, uint32_t& width, uint32_t& height) {
  size_t pos = 2;
  while (pos + 4 <= n) {
    if (p[pos] != 0xFF) return false;
    const uint8_t marker = p[pos + 1];
    if (marker == 0xFF) {
      ++pos;
      continue;
    }
    const size_t length = ReadBe16(p + pos + 2);
    // C4, C8 and CC lie in the range of the frame markers but do not start a frame, so they are
    // skipped like other segments.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                       marker != 0xCC;
    if (frame) {
      // The length includes its own two bytes, so 7 is the least that holds length, precision,
      // height and width. The last width byte is at pos + 8.
      if (length < 7 || pos + 9 > n) return false;
      height = ReadBe16(p + pos + 5);
      width = ReadBe16(p + pos + 7);
      return true;
    }
    // After a scan header comes compressed data that cannot be walked by segment lengths, so a
    // frame header must have appeared by then.
    if (marker == 0xD9 || marker == 0xDA) return false;
    // The marker's two bytes are not part of the length: a segment at 2 with length 16 leads to
    // 20. Even a length of zero moves forward, so the loop ends.
    pos += 2 + length;
  }
  return false;
}

bool TiffSize(const uint8_t* p, size_t n, uint32_t& width, uint32_t& height) {
  if (n < 8) return false;
  const bool little = p[0] == 'I';
  auto u16 = [&](size_t at) { return little ? uint32_t(ReadLe16(p + at)) : uint32_t(ReadBe16(p + at)); };
  auto u32 = [&](size_t at) { return little ? ReadLe32(p + at) : ReadBe32(p + at); };
  const uint64_t ifd = u32(4);
  if (ifd > n || n - ifd < 2) return false;
  const uint32_t count = u16(size_t(ifd));
  // Checking the whole table once keeps each entry read below inside the data. With 100 bytes and
  // a directory at 8, 90 / 12 lets at most 7 entries pass.
  if ((n - ifd - 2) / 12 < count) return false;
  bool haveWidth = false, haveHeight = false;
  for (uint32_t k = 0; k < count; ++k) {
    const size_t e = size_t(ifd) + 2 + 12 * size_t(k);
    const uint32_t tag = u16(e), type = u16(e + 2);
    if (tag != 256 && tag != 257) continue;
    // A 16-bit value fills the first half of the 4-byte field. Reading all four bytes in a
    // big-endian file would turn 640 into 41943040. Other types give 0 but still count as found.
    const uint32_t value = type == 3 ? u16(e + 8) : (type == 4 ? u32(e + 8) : 0);
    if (tag == 256) width = value, haveWidth = true;
    else height = value, haveHeight = true;
  }
  return haveWidth && haveHeight;
}

}  // namespace

bool ReadImageSize(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height) {
  switch (DetectImageFormat(data, size)) {
    case kImageFormatPng:
      if (size < 24) return false;
      width = ReadBe32(data + 16);
      height = ReadBe32(data + 20);
      return true;
    case kImageFormatGif: return GifSize(data, size, width, height);
    case kImageFormatBmp: {
      // The longer of the two layouts ends its height at byte 26, so this one check covers both.
      if (size < 26) return false;
      if (ReadLe32(data + 14) == 12) {
        width = ReadLe16(data + 18);
        height = ReadLe16(data + 20);
      } else {
        const int32_t w = int32_t(ReadLe32(data + 18)), h = int32_t(ReadLe32(data + 22));
        width = w < 0 ? 0u : uint32_t(w);
        // A negative height marks rows stored from the top, so -200 means 200 rows. Negating in 64
        // bits keeps the lowest 32-bit value from overflowing.
        height = h < 0 ? uint32_t(-int64_t(h)) : uint32_t(h);
      }
      return true;
    }
    case kImageFormatJpeg: return JpegSize(data, size, width, height);
    case kImageFormatTiff: return TiffSize(data, size, width, height);
    default: return false;
  }
}

bool ImageDataCanFill(const uint8_t* data, size_t size) {
  const ImageFormatCode format = DetectImageFormat(data, size);
  if (format == kImageFormatUnknown) return false;
  const DeclaredCanvasRule& rule = DeclaredCanvasRuleFor(KitFormat(format));
  if (format == kImageFormatGif) {
    GifCanvas canvas;
    // A GIF passes its drawn area separately from its whole canvas; the formats below pass the
    // same pixel count for both.
    return ReadGifCanvas(data, size, canvas) &&
           DeclaredCanvasFits(rule, canvas.width * canvas.height, canvas.drawn, canvas.dataBytes);
  }
  uint32_t width = 0, height = 0;
  if (!ReadImageSize(data, size, width, height)) return false;
  const uint64_t pixels = uint64_t(width) * height;
  const uint64_t dataBytes = format == kImageFormatPng ? PngImageDataBytes(data, size) : size;
  return DeclaredCanvasFits(rule, pixels, pixels, dataBytes);
}

ImageFormatCode ImageFormatFromListPosition(int32_t position) {
  // Rejecting negative positions first keeps the cast to an unsigned index in range.
  if (position < 0 || position >= int32_t(kImageFormatList.size())) return kImageFormatUnknown;
  return kImageFormatList[size_t(position)].code;
}

bool DecodeImageBytes(CKitImage& image, const uint8_t* data, size_t size) {
  ImageFormatCode format = DetectImageFormat(data, size);
  if (format == kImageFormatUnknown) {
    return KitFail(KitErrorCode::NotRecognised, "not a recognised image (GIF, BMP, PNG, JPEG or TIFF)");
  }
  return image.Decode(data, size, format);
}

namespace {

// Copies `count` pixels of a palette row (any depth up to 8 bits) starting at
// source column 0 into a 24-bit row at column x0, through the palette.
void CopyPaletteRowAs24(const CKitImage& source, uint32_t sourceStorageRow, uint8_t* canvasRow,
                        uint32_t x0, uint32_t count) {
  const RgbQuad* palette = source.GetPalette();
  uint32_t paletteSize = source.GetPaletteSize();
  uint8_t* out = canvasRow + size_t(x0) * 3;
  for (uint32_t i = 0; i < count; ++i, out += 3) {
    uint8_t index = source.GetPixelIndex(i, sourceStorageRow);
    // An index past the end of the palette becomes black instead of reading beyond the table.
    RgbQuad c = index < paletteSize ? palette[index] : RgbQuad{};
    out[0] = c.blue;
    out[1] = c.green;
    out[2] = c.red;
  }
}

}  // namespace

bool PasteImage(const CKitImage& source, CKitImage& canvas, uint32_t x, uint32_t y) {
  if (!source.IsValid() || !canvas.IsValid()) return false;
  const uint32_t sourceBpp = source.GetBpp();
  const uint32_t canvasBpp = canvas.GetBpp();
  const bool throughPalette = sourceBpp <= 8 && canvasBpp == 24;
  if (sourceBpp != canvasBpp && !throughPalette) return false;

  const uint64_t wd = canvas.GetWidth(), hd = canvas.GetHeight();
  // The sums are made in 64 bits so that a large corner cannot wrap round into the canvas. On a
  // canvas 100 wide, a source 40 wide at 80 gives 80 to 100, so 20 columns; at 120 both ends clamp
  // to 100 and nothing is pasted.
  const uint64_t x0 = std::min<uint64_t>(x, wd), x1 = std::min<uint64_t>(uint64_t(x) + source.GetWidth(), wd);
  const uint64_t y0 = std::min<uint64_t>(y, hd), y1 = std::min<uint64_t>(uint64_t(y) + source.GetHeight(), hd);
  if (x0 == x1 || y0 == y1) return false;
  const uint32_t count = uint32_t(x1 - x0);

  for (uint32_t t = 0; y0 + t < y1; ++t) {
    const uint32_t canvasTopRow = uint32_t(y0 + t);
    uint8_t* canvasRow = canvas.GetRowFromTop(canvasTopRow);
    // Storage rows count from the bottom: for a source 10 rows high, the top row is storage row 9.
    // Clipping cuts only the right and bottom, so copying starts at the source's top-left pixel.
    const uint32_t sourceStorageRow = source.GetHeight() - 1 - t;
    if (throughPalette) {
      CopyPaletteRowAs24(source, sourceStorageRow, canvasRow, uint32_t(x0), count);
    } else if (sourceBpp >= 8) {
      const size_t bytesPerPixel = sourceBpp / 8;
      std::memcpy(canvasRow + size_t(x0) * bytesPerPixel, source.GetRow(sourceStorageRow),
                  size_t(count) * bytesPerPixel);
    } else {
      const uint32_t canvasStorageRow = canvas.GetHeight() - 1 - canvasTopRow;
      // Below 8 bits several pixels share a byte and the two rows may start at different bit
      // positions, so pixels go one by one. Indices are copied as they are, and the canvas keeps
      // its own palette.
      for (uint32_t i = 0; i < count; ++i)
        canvas.SetPixelIndex(uint32_t(x0) + i, canvasStorageRow, source.GetPixelIndex(i, sourceStorageRow));
    }
  }
  return true;
}

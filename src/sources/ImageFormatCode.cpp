#include "sources/ImageFormatCode.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "kit/PngSignature.h"

namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char ca = a[i], cb = b[i];
    if (ca >= 'A' && ca <= 'Z') ca = char(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = char(cb - 'A' + 'a');
    if (ca != cb) return false;
  }
  return true;
}

// True when `size` bytes hold `pattern` at `offset`.
bool HasBytes(const uint8_t* data, size_t size, size_t offset, const char* pattern, size_t length) {
  if (data == nullptr || offset > size || size - offset < length) return false;
  return std::memcmp(data + offset, pattern, length) == 0;
}

}  // namespace

ImageFormatCode ImageFormatFromFileName(std::string_view fileName) {
  size_t dot = fileName.rfind('.');
  std::string_view word = dot == std::string_view::npos ? fileName : fileName.substr(dot + 1);
  if (EqualsIgnoringCase(word, "gif")) return kImageFormatGif;
  if (EqualsIgnoringCase(word, "jpg") || EqualsIgnoringCase(word, "jpeg")) return kImageFormatJpeg;
  if (EqualsIgnoringCase(word, "tif") || EqualsIgnoringCase(word, "tiff")) return kImageFormatTiff;
  if (EqualsIgnoringCase(word, "png")) return kImageFormatPng;
  if (EqualsIgnoringCase(word, "ico")) return kImageFormatIco;
  return kImageFormatBmp;
}

ImageFormatCode DetectImageFormat(const uint8_t* data, size_t size) {
  if (HasBytes(data, size, 0, "GIF87", 5) || HasBytes(data, size, 0, "GIF89", 5)) return kImageFormatGif;
  if (HasBytes(data, size, 0, "BM", 2)) return kImageFormatBmp;
  // The first five bytes of the PNG signature, up to the carriage return.
  if (HasBytes(data, size, 0, reinterpret_cast<const char*>(kPngSignature), 5))
    return kImageFormatPng;
  if (HasBytes(data, size, 0, "\xFF\xD8\xFF\xE0", 4) && HasBytes(data, size, 6, "JFIF", 4)) return kImageFormatJpeg;
  if (HasBytes(data, size, 0, "\xFF\xD8\xFF\xE1", 4) && HasBytes(data, size, 6, "Exif", 4)) return kImageFormatJpeg;
  if (HasBytes(data, size, 0, "MM\x00\x2A", 4) || HasBytes(data, size, 0, "II\x2A\x00", 4)) return kImageFormatTiff;
  return kImageFormatUnknown;
}

ImageFormatCode ImageFormatFromListPosition(int32_t position) {
  if (position < 0 || position >= int32_t(kImageFormatList.size())) return kImageFormatUnknown;
  return kImageFormatList[size_t(position)].code;
}

bool DecodeImageBytes(CKitImage& image, const uint8_t* data, size_t size) {
  ImageFormatCode format = DetectImageFormat(data, size);
  if (format == kImageFormatUnknown) return false;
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
  const uint64_t x0 = std::min<uint64_t>(x, wd), x1 = std::min<uint64_t>(uint64_t(x) + source.GetWidth(), wd);
  const uint64_t y0 = std::min<uint64_t>(y, hd), y1 = std::min<uint64_t>(uint64_t(y) + source.GetHeight(), hd);
  if (x0 == x1 || y0 == y1) return false;
  const uint32_t count = uint32_t(x1 - x0);

  for (uint32_t t = 0; y0 + t < y1; ++t) {
    const uint32_t canvasTopRow = uint32_t(y0 + t);
    uint8_t* canvasRow = canvas.GetRowFromTop(canvasTopRow);
    const uint32_t sourceStorageRow = source.GetHeight() - 1 - t;
    if (throughPalette) {
      CopyPaletteRowAs24(source, sourceStorageRow, canvasRow, uint32_t(x0), count);
    } else if (sourceBpp >= 8) {
      const size_t bytesPerPixel = sourceBpp / 8;
      std::memcpy(canvasRow + size_t(x0) * bytesPerPixel, source.GetRow(sourceStorageRow),
                  size_t(count) * bytesPerPixel);
    } else {
      const uint32_t canvasStorageRow = canvas.GetHeight() - 1 - canvasTopRow;
      for (uint32_t i = 0; i < count; ++i)
        canvas.SetPixelIndex(uint32_t(x0) + i, canvasStorageRow, source.GetPixelIndex(i, sourceStorageRow));
    }
  }
  return true;
}

// Crop, canvas growth and depth changes of CKitImage.
#include <algorithm>
#include <cstring>

#include "kit/KitImage.h"

namespace {

// Fills every pixel of `image` with `fill`: the colour itself at 24 bits, the
// nearest palette entry otherwise.
void FillImage(CKitImage& image, RgbQuad fill) {
  const uint32_t stride = image.GetStride();
  if (image.GetBpp() == 24) {
    uint8_t* first = image.GetRow(0);
    for (uint32_t x = 0; x < image.GetWidth(); ++x) {
      first[3 * size_t(x)] = fill.blue;
      first[3 * size_t(x) + 1] = fill.green;
      first[3 * size_t(x) + 2] = fill.red;
    }
    for (uint32_t r = 1; r < image.GetHeight(); ++r) std::memcpy(image.GetRow(r), first, stride);
    return;
  }
  const uint8_t index = image.GetNearestIndex(fill);
  uint8_t pattern = index;
  if (image.GetBpp() == 4) pattern = uint8_t((index << 4) | (index & 0x0F));
  if (image.GetBpp() == 1) pattern = (index & 1) ? 0xFF : 0x00;
  std::memset(image.GetBits(), pattern, image.GetPixelBytes());
}

// Copies `count` pixels of `source`'s storage row `sourceRow` starting at
// column `sourceX` into `target`'s storage row `targetRow` at column
// `targetX`. Both pictures have the same depth.
void CopyRowPart(const CKitImage& source, uint32_t sourceRow, uint32_t sourceX, CKitImage& target,
                 uint32_t targetRow, uint32_t targetX, uint32_t count) {
  const uint32_t bpp = source.GetBpp();
  if (bpp >= 8) {
    const size_t bytes = bpp / 8;
    std::memcpy(target.GetRow(targetRow) + targetX * bytes, source.GetRow(sourceRow) + sourceX * bytes,
                count * bytes);
    return;
  }
  const uint32_t perByte = 8 / bpp;
  if (sourceX % perByte == 0 && targetX % perByte == 0 && count % perByte == 0) {
    std::memcpy(target.GetRow(targetRow) + targetX / perByte, source.GetRow(sourceRow) + sourceX / perByte,
                count / perByte);
    return;
  }
  for (uint32_t i = 0; i < count; ++i)
    target.SetPixelIndex(targetX + i, targetRow, source.GetPixelIndex(sourceX + i, sourceRow));
}

// Takes over palette, transparent index and JPEG quality of `from`.
void CopyAttributes(const CKitImage& from, CKitImage& to) {
  to.SetPalette(from.GetPalette(), from.GetPaletteSize());
  to.SetTransparentIndex(from.GetTransparentIndex());
  to.SetJpegQuality(from.GetJpegQuality());
}

// Places this picture on a canvas of newWidth x newHeight filled with `fill`,
// its top-left corner at (left, top) counted from the canvas's top-left.
bool PlaceOnCanvas(CKitImage& image, uint32_t newWidth, uint32_t newHeight, uint32_t left, uint32_t top,
                   RgbQuad fill) {
  CKitImage canvas;
  if (!canvas.Create(newWidth, newHeight, image.GetBpp())) return false;
  CopyAttributes(image, canvas);
  FillImage(canvas, fill);
  for (uint32_t y = 0; y < image.GetHeight(); ++y) {
    const uint32_t sourceRow = image.GetHeight() - 1 - y;
    const uint32_t targetRow = newHeight - 1 - (top + y);
    CopyRowPart(image, sourceRow, 0, canvas, targetRow, left, image.GetWidth());
  }
  image.Transfer(canvas);
  return true;
}

}  // namespace

bool CKitImage::Crop(uint32_t left, uint32_t top, uint32_t right, uint32_t bottom, CKitImage& out) const {
  if (!IsValid() || left >= right || top >= bottom || right > m_width || bottom > m_height) return false;
  CKitImage piece;
  if (!piece.Create(right - left, bottom - top, m_bpp)) return false;
  CopyAttributes(*this, piece);
  for (uint32_t y = top; y < bottom; ++y)
    CopyRowPart(*this, m_height - 1 - y, left, piece, bottom - 1 - y, 0, right - left);
  out.Transfer(piece);
  return true;
}

bool CKitImage::ExtendCanvas(uint32_t addRight, uint32_t addBottom, RgbQuad fill) {
  if (!IsValid()) return false;
  if (addRight == 0 && addBottom == 0) return true;
  const uint64_t newWidth = uint64_t(m_width) + addRight, newHeight = uint64_t(m_height) + addBottom;
  if (!SizeAllowed(newWidth, newHeight, m_bpp)) return false;
  return PlaceOnCanvas(*this, uint32_t(newWidth), uint32_t(newHeight), 0, 0, fill);
}

bool CKitImage::ExpandCentered(uint32_t newWidth, uint32_t newHeight, RgbQuad fill) {
  if (!IsValid() || newWidth < m_width || newHeight < m_height) return false;
  if (newWidth == m_width && newHeight == m_height) return true;
  return PlaceOnCanvas(*this, newWidth, newHeight, (newWidth - m_width) / 2, (newHeight - m_height) / 2, fill);
}

bool CKitImage::IncreaseBpp24() {
  if (!IsValid()) return false;
  if (m_bpp == 24) return true;
  CKitImage result;
  if (!result.Create(m_width, m_height, 24)) return false;
  for (uint32_t r = 0; r < m_height; ++r) {
    uint8_t* out = result.GetRow(r);
    for (uint32_t x = 0; x < m_width; ++x, out += 3) {
      const RgbQuad c = GetPaletteColor(GetPixelIndex(x, r));
      out[0] = c.blue;
      out[1] = c.green;
      out[2] = c.red;
    }
  }
  // A transparent palette index means nothing without a palette.
  result.SetJpegQuality(m_jpegQuality);
  Transfer(result);
  return true;
}

bool CKitImage::IncreaseBpp8() {
  if (!IsValid() || m_bpp == 24) return false;
  if (m_bpp == 8) return true;
  CKitImage result;
  if (!result.Create(m_width, m_height, 8)) return false;
  CopyAttributes(*this, result);  // entries beyond the old palette stay black
  for (uint32_t r = 0; r < m_height; ++r) {
    uint8_t* out = result.GetRow(r);
    for (uint32_t x = 0; x < m_width; ++x) out[x] = GetPixelIndex(x, r);
  }
  Transfer(result);
  return true;
}

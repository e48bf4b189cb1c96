#include "kit/KitImage.h"

#include "kit/KitStatus.h"
#include "kit/NearestColor.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "platform/Process.h"

namespace {

// Smaller blocks come from the heap, which keeps what is freed for the next
// request: a frame of the largest size, 512 x 512 at 24 bits, takes 768 KiB
// and is made and dropped by the thousand. Larger ones come straight from
// the system, which gives them zeroed without writing them: their pages are
// first touched by whoever fills the picture (the band of a level), not all
// at once by the thread that makes them, as calloc does with memory the
// heap had before.
constexpr size_t kLargeBlock = size_t(1) << 20;

}  // namespace

void* KitAllocatePixels(size_t bytes) {
  if (bytes < kLargeBlock) {
    // calloc leaves memory it knows to be fresh from the system as it is
    // (zero already) and clears the rest.
    void* block = std::calloc(1, bytes == 0 ? 1 : bytes);
    if (block == nullptr) throw std::bad_alloc();
    return block;
  }
  void* block = MapZeroedMemory(bytes);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void KitFreePixels(void* block, size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes < kLargeBlock) {
    std::free(block);
    return;
  }
  UnmapMemory(block, bytes);
}

CKitImage::CKitImage(CKitImage&& other) noexcept { Transfer(other); }

CKitImage& CKitImage::operator=(CKitImage&& other) noexcept {
  if (this != &other) Transfer(other);
  return *this;
}

bool CKitImage::SizeAllowed(uint64_t width, uint64_t height, uint32_t bpp) {
  if (width == 0 || height == 0) return false;
  if (width > kKitMaxSide || height > kKitMaxSide) return false;
  if (width * height > kKitMaxPixels) return false;
  uint64_t stride = ((width * bpp + 31) / 32) * 4;
  return stride * height <= kKitMaxPixelBytes;
}

bool CKitImage::Create(uint32_t width, uint32_t height, uint32_t bpp) {
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24) return false;
  if (!SizeAllowed(width, height, bpp)) return false;
  uint32_t stride = StrideFor(width, bpp);
  std::vector<uint8_t, KitPixelAllocator<uint8_t>> pixels;
  std::vector<RgbQuad> palette;
  try {
    // Zero without being written (KitPixelAllocator).
    pixels.resize(size_t(stride) * height);
    if (bpp <= 8) palette.assign(size_t(1) << bpp, RgbQuad{});
  } catch (const std::bad_alloc&) {
    return KitFail(KitErrorCode::NoMemory, kNotEnoughMemoryText);
  } catch (const std::length_error&) {
    return KitFail(KitErrorCode::NoMemory, kNotEnoughMemoryText);
  }
  m_width = width;
  m_height = height;
  m_bpp = bpp;
  m_stride = stride;
  m_pixels = std::move(pixels);
  m_palette = std::move(palette);
  m_transparentIndex = -1;
  return true;
}

void CKitImage::Destroy() {
  m_width = m_height = m_bpp = m_stride = 0;
  decltype(m_pixels)().swap(m_pixels);
  std::vector<RgbQuad>().swap(m_palette);
  m_transparentIndex = -1;
}

void CKitImage::Transfer(CKitImage& from) {
  if (&from == this) return;
  m_width = std::exchange(from.m_width, 0);
  m_height = std::exchange(from.m_height, 0);
  m_bpp = std::exchange(from.m_bpp, 0);
  m_stride = std::exchange(from.m_stride, 0);
  m_pixels = std::move(from.m_pixels);
  from.m_pixels.clear();
  m_palette = std::move(from.m_palette);
  from.m_palette.clear();
  m_transparentIndex = std::exchange(from.m_transparentIndex, -1);
  m_jpegQuality = from.m_jpegQuality;
}

RgbQuad CKitImage::GetPaletteColor(uint32_t index) const {
  return index < m_palette.size() ? m_palette[index] : RgbQuad{};
}

void CKitImage::SetPaletteColor(uint32_t index, RgbQuad color) {
  if (index < m_palette.size()) m_palette[index] = color;
}

void CKitImage::SetPalette(const RgbQuad* entries, uint32_t count) {
  for (uint32_t i = 0; i < count && i < m_palette.size(); ++i) m_palette[i] = entries[i];
}

uint8_t CKitImage::GetNearestIndex(RgbQuad color) const {
  return CNearestColor(m_palette.data(), uint32_t(m_palette.size())).Find(color.red, color.green, color.blue);
}

uint8_t CKitImage::GetPixelIndex(uint32_t x, uint32_t storageY) const {
  if (x >= m_width || storageY >= m_height || m_bpp > 8) return 0;
  const uint8_t* row = GetRow(storageY);
  switch (m_bpp) {
    case 8: return row[x];
    case 4: return (x & 1) ? (row[x >> 1] & 0x0F) : (row[x >> 1] >> 4);
    case 1: return (row[x >> 3] >> (7 - (x & 7))) & 1;
    default: return 0;
  }
}

void CKitImage::SetPixelIndex(uint32_t x, uint32_t storageY, uint8_t index) {
  if (x >= m_width || storageY >= m_height || m_bpp > 8) return;
  uint8_t* row = GetRow(storageY);
  switch (m_bpp) {
    case 8: row[x] = index; break;
    case 4: {
      uint8_t& b = row[x >> 1];
      if (x & 1) b = uint8_t((b & 0xF0) | (index & 0x0F));
      else b = uint8_t((b & 0x0F) | ((index & 0x0F) << 4));
      break;
    }
    case 1: {
      uint8_t mask = uint8_t(0x80 >> (x & 7));
      if (index & 1) row[x >> 3] |= mask;
      else row[x >> 3] &= uint8_t(~mask);
      break;
    }
    default: break;
  }
}

RgbQuad CKitImage::GetPixelColor(uint32_t x, uint32_t storageY) const {
  if (x >= m_width || storageY >= m_height) return RgbQuad{};
  if (m_bpp == 24) {
    const uint8_t* p = GetRow(storageY) + size_t(x) * 3;
    return RgbQuad{p[0], p[1], p[2], 0};
  }
  return GetPaletteColor(GetPixelIndex(x, storageY));
}

void CKitImage::SetPixelColor(uint32_t x, uint32_t storageY, RgbQuad color) {
  if (x >= m_width || storageY >= m_height) return;
  if (m_bpp == 24) {
    uint8_t* p = GetRow(storageY) + size_t(x) * 3;
    p[0] = color.blue;
    p[1] = color.green;
    p[2] = color.red;
    return;
  }
  SetPixelIndex(x, storageY, GetNearestIndex(color));
}

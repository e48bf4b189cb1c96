#include "kit/KitRowSource.h"

#include <algorithm>
#include <cstring>

CKitImageRowSource::CKitImageRowSource(const CKitImage& image) : m_image(image) {
  const uint32_t entries = std::min<uint32_t>(image.GetPaletteSize(), 256);
  for (uint32_t i = 0; i < entries; ++i) m_palette[i] = image.GetPaletteColor(i);
}

bool CKitImageRowSource::ReadRow(uint8_t* row) {
  if (!m_image.IsValid() || m_next >= m_image.GetHeight()) return false;
  const uint32_t y = m_next++;
  const uint32_t width = m_image.GetWidth();
  if (m_image.GetBpp() >= 8) {
    std::memcpy(row, m_image.GetRowFromTop(y), size_t(width) * (m_image.GetBpp() / 8));
    return true;
  }
  const uint32_t storageRow = m_image.GetHeight() - 1 - y;
  for (uint32_t x = 0; x < width; ++x) row[x] = m_image.GetPixelIndex(x, storageRow);
  return true;
}

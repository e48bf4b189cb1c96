// A picture read one row at a time from the top, for work that never needs
// the whole picture at once.
#pragma once

#include <cstdint>

#include "kit/KitImage.h"

class CKitRowSource {
 public:
  virtual ~CKitRowSource() = default;

  virtual uint32_t GetWidth() const = 0;
  virtual uint32_t GetHeight() const = 0;
  // 8 (one palette index per pixel, GetPalette() has 256 entries) or 24
  // (blue, green, red).
  virtual uint32_t GetBpp() const = 0;
  virtual const RgbQuad* GetPalette() const { return nullptr; }
  virtual int32_t GetTransparentIndex() const { return -1; }

  // Reads the next row into `row` (GetWidth() * GetBpp() / 8 bytes). False
  // when it cannot be read or decoded (the reason is recorded with KitFail)
  // or after the last row.
  virtual bool ReadRow(uint8_t* row) = 0;
};

// The rows of a picture in memory, as 8-bit rows for pictures of 8 bits and
// fewer (the palette extended to 256 entries with black, as IncreaseBpp8
// does) and as they are for 24-bit pictures.
class CKitImageRowSource : public CKitRowSource {
 public:
  explicit CKitImageRowSource(const CKitImage& image);

  uint32_t GetWidth() const override { return m_image.GetWidth(); }
  uint32_t GetHeight() const override { return m_image.GetHeight(); }
  uint32_t GetBpp() const override { return m_image.GetBpp() == 24 ? 24 : 8; }
  const RgbQuad* GetPalette() const override { return m_palette; }
  int32_t GetTransparentIndex() const override { return m_image.GetTransparentIndex(); }
  bool ReadRow(uint8_t* row) override;

 private:
  const CKitImage& m_image;
  RgbQuad m_palette[256] = {};
  uint32_t m_next = 0;
};

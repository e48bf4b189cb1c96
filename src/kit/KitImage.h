// In-memory raster picture: the one image type that every decoder, encoder,
// scaler and container step works on.
//
// Layout: width x height pixels at 1, 4, 8 or 24 bits per pixel. Rows are
// stored bottom line first (row 0 of the storage is the lowest line of the
// picture), each row padded to a multiple of 4 bytes. 24-bit pixels are
// stored blue, green, red. Pictures of 8 bits and fewer carry a palette of
// 2^bpp entries (blue, green, red, reserved).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

// Format numbers the codecs are addressed with (the same numbers as
// ImageFormatCode in sources/).
enum KitFormat : int32_t {
  kKitFormatAny = 0,
  kKitFormatBmp = 1,
  kKitFormatGif = 2,
  kKitFormatJpeg = 3,
  kKitFormatPng = 4,
  kKitFormatIco = 5,
  kKitFormatTiff = 6,
};

// Largest picture any operation creates: checked before allocating, so a
// hostile header cannot make us reserve absurd amounts of memory.
constexpr uint64_t kKitMaxPixels = 1ull << 30;        // 1 gigapixel
constexpr uint64_t kKitMaxPixelBytes = 4ull << 30;    // 4 GiB of pixel data
constexpr uint32_t kKitMaxSide = 1u << 20;            // 1,048,576 pixels each way

// JPEG quality of a picture nobody has set one for.
constexpr uint8_t kKitDefaultJpegQuality = 90;

struct RgbQuad {
  uint8_t blue = 0;
  uint8_t green = 0;
  uint8_t red = 0;
  uint8_t reserved = 0;
  friend bool operator==(const RgbQuad&, const RgbQuad&) = default;
};

// Memory for pixel data, all zero. Blocks of 4 MiB and more are mapped
// straight from the system, aligned to 2 MiB and marked for transparent
// huge pages where the system offers them: a fresh picture of a hundred
// megabytes is otherwise faulted in 4 KiB page by page, which can take
// longer than all the work done on it. Such blocks come zero from the
// system and are not written here, so that reserving even a gigapixel
// picture costs no time (its pages are only touched by the work that fills
// them, which tests the abort flag as it goes); smaller ones are cleared.
// Throws std::bad_alloc when memory cannot be had.
void* KitAllocatePixels(size_t bytes);
void KitFreePixels(void* block, size_t bytes) noexcept;

// The allocator of picture rows. Elements made without a value are left as
// the block holds them, zero from KitAllocatePixels: a vector of pixels
// that is only ever made to its size once (never shrunk and grown again)
// starts zero without being written.
template <typename T>
struct KitPixelAllocator {
  using value_type = T;
  KitPixelAllocator() = default;
  template <typename U>
  KitPixelAllocator(const KitPixelAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(KitAllocatePixels(n * sizeof(T)));
  }
  void deallocate(T* block, size_t n) noexcept { KitFreePixels(block, n * sizeof(T)); }
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(static_cast<Args&&>(args)...);
  }
  template <typename U>
  friend bool operator==(const KitPixelAllocator&, const KitPixelAllocator<U>&) noexcept {
    return true;
  }
};

inline RgbQuad MakeRgb(uint8_t red, uint8_t green, uint8_t blue) {
  return RgbQuad{blue, green, red, 0};
}

class CKitImage {
 public:
  CKitImage() = default;
  CKitImage(const CKitImage&) = default;
  CKitImage& operator=(const CKitImage&) = default;
  CKitImage(CKitImage&& other) noexcept;
  CKitImage& operator=(CKitImage&& other) noexcept;

  // Creates a picture of the given size and depth (1, 4, 8 or 24) with all
  // pixels and palette entries zero. False (and nothing changed) for a depth
  // that is not supported, a zero side, a size beyond the limits above, or
  // memory that cannot be had.
  bool Create(uint32_t width, uint32_t height, uint32_t bpp);
  void Destroy();
  bool IsValid() const { return !m_pixels.empty(); }

  // Moves the content of `from` into this picture; `from` becomes empty.
  void Transfer(CKitImage& from);

  uint32_t GetWidth() const { return m_width; }
  uint32_t GetHeight() const { return m_height; }
  uint32_t GetBpp() const { return m_bpp; }
  // Bytes per stored row (4-byte aligned).
  uint32_t GetStride() const { return m_stride; }
  size_t GetPixelBytes() const { return m_pixels.size(); }
  static uint32_t StrideFor(uint32_t width, uint32_t bpp) {
    return static_cast<uint32_t>(((static_cast<uint64_t>(width) * bpp + 31) / 32) * 4);
  }
  // True when a picture of this size and depth is within the limits.
  static bool SizeAllowed(uint64_t width, uint64_t height, uint32_t bpp);

  // Row access in storage order: row 0 is the bottom line.
  uint8_t* GetRow(uint32_t storageRow) { return m_pixels.data() + size_t(storageRow) * m_stride; }
  const uint8_t* GetRow(uint32_t storageRow) const {
    return m_pixels.data() + size_t(storageRow) * m_stride;
  }
  // Row access counted from the top of the picture.
  uint8_t* GetRowFromTop(uint32_t y) { return GetRow(m_height - 1 - y); }
  const uint8_t* GetRowFromTop(uint32_t y) const { return GetRow(m_height - 1 - y); }
  uint8_t* GetBits() { return m_pixels.data(); }
  const uint8_t* GetBits() const { return m_pixels.data(); }

  // Palette (empty for 24-bit pictures; 2^bpp entries otherwise).
  uint32_t GetPaletteSize() const { return static_cast<uint32_t>(m_palette.size()); }
  RgbQuad* GetPalette() { return m_palette.data(); }
  const RgbQuad* GetPalette() const { return m_palette.data(); }
  RgbQuad GetPaletteColor(uint32_t index) const;
  void SetPaletteColor(uint32_t index, RgbQuad color);
  // Copies up to GetPaletteSize() entries.
  void SetPalette(const RgbQuad* entries, uint32_t count);
  // Palette index nearest to the colour: smallest sum of squared channel
  // differences, the lowest index among equals. 0 for a picture without palette.
  uint8_t GetNearestIndex(RgbQuad color) const;

  // Pixel access; y counted in storage order (0 = bottom line).
  uint8_t GetPixelIndex(uint32_t x, uint32_t storageY) const;
  void SetPixelIndex(uint32_t x, uint32_t storageY, uint8_t index);
  RgbQuad GetPixelColor(uint32_t x, uint32_t storageY) const;
  void SetPixelColor(uint32_t x, uint32_t storageY, RgbQuad color);

  // Transparent palette index, -1 for none.
  int32_t GetTransparentIndex() const { return m_transparentIndex; }
  void SetTransparentIndex(int32_t index) { m_transparentIndex = index; }
  // JPEG quality used by the JPEG encoder, 1..100 (kKitDefaultJpegQuality).
  uint8_t GetJpegQuality() const { return m_jpegQuality; }
  void SetJpegQuality(uint8_t quality) { m_jpegQuality = quality < 1 ? 1 : (quality > 100 ? 100 : quality); }

  // ---- Operations (KitImageOps.cpp) ----

  // Copies the rectangle [left, right) x [top, bottom), counted from the
  // top-left corner, into `out` with this picture's depth, palette and
  // transparent index. False for an empty or out-of-range rectangle.
  bool Crop(uint32_t left, uint32_t top, uint32_t right, uint32_t bottom, CKitImage& out) const;
  // Adds columns on the right and rows at the bottom; the picture stays at the
  // top-left; the new area gets `fill` (palette pictures: the nearest entry).
  bool ExtendCanvas(uint32_t addRight, uint32_t addBottom, RgbQuad fill);
  // Grows the canvas to newWidth x newHeight (each at least the current size)
  // with the picture centred and the rest filled with `fill`.
  bool ExpandCentered(uint32_t newWidth, uint32_t newHeight, RgbQuad fill);
  // Raises the depth to 24 bits: each pixel takes its palette colour.
  bool IncreaseBpp24();
  // Raises a 1- or 4-bit picture to 8 bits, keeping the palette (extended to
  // 256 entries with black). An 8-bit picture is left as it is.
  bool IncreaseBpp8();

  // Resamples in place to newWidth x newHeight: area average when shrinking,
  // Keys cubic convolution (a = -0.5) when enlarging, border clamping, palette
  // results mapped to the nearest entry. Equal size leaves the picture as it
  // is. False (picture unchanged) for a zero size.
  bool Resample(uint32_t newWidth, uint32_t newHeight);
  // The same rule, result into `out`; this picture is not changed.
  bool ResampleTo(uint32_t newWidth, uint32_t newHeight, CKitImage& out) const;
  // Screen-preview scaling into `out`: area averaging when a 24-bit picture
  // shrinks in both directions, bilinear interpolation otherwise. The result
  // is always 24 bits.
  bool ResamplePreview(uint32_t newWidth, uint32_t newHeight, CKitImage& out) const;

  // ---- Codecs (KitImageIO.cpp) ----

  // Loads a file: the decoder of `format` first (1..6), then, if that fails,
  // every decoder in the order BMP, JPEG, ICO, GIF, PNG, TIFF. Format 0 tries
  // them all. On failure this picture is unchanged.
  bool Load(const std::string& path, int32_t format);
  // Decodes an encoded picture held in memory with exactly the decoder of
  // `format` (1..6; 0 tries all). On failure this picture is unchanged.
  bool Decode(const uint8_t* data, size_t size, int32_t format);
  // Encodes into `out` (replaced). False for an unsupported format or depth.
  bool Encode(std::vector<uint8_t>& out, int32_t format) const;
  // Encodes and writes a file; the file is replaced only when completely
  // written.
  bool Save(const std::string& path, int32_t format) const;

 private:
  uint32_t m_width = 0;
  uint32_t m_height = 0;
  uint32_t m_bpp = 0;
  uint32_t m_stride = 0;
  std::vector<uint8_t, KitPixelAllocator<uint8_t>> m_pixels;
  std::vector<RgbQuad> m_palette;
  int32_t m_transparentIndex = -1;
  uint8_t m_jpegQuality = kKitDefaultJpegQuality;
};

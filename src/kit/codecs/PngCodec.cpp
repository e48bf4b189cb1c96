// PNG through libpng, entirely in memory.
//
// Decoding: palette and grey images of up to 8 bits become 8-bit palette
// pictures (grey images get a grey ramp as palette); all other images become
// 24-bit pictures. An alpha channel is composited over white, so transparent
// areas come out white; a tRNS colour of an RGB or 16-bit grey image is
// ignored. The palette entries of a palette image with tRNS are laid over
// white, its indices kept. A palette image whose tRNS makes exactly one entry
// fully transparent (and no entry partly transparent) gets that entry as its
// transparent index, as does an 8-bit-or-less grey image with a tRNS grey.
//
// Encoding: 8-bit pictures as colour type 3 with exactly IHDR, PLTE (256
// entries), bKGD (index 0) and pHYs before the image data; 1- and 4-bit
// pictures as palette images of their depth; 24-bit pictures as RGB.
//
// libpng reports errors by longjmp: every function that calls setjmp keeps
// only plain pointers and integers; the objects it fills are owned by its
// caller.
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "kit/KitStatus.h"
#include "kit/PngSignature.h"
#include "kit/codecs/CodecUtil.h"
#include "kit/codecs/Codecs.h"

namespace {

// Metadata chunks (text, ICC profiles and the like) are not needed: cap how
// many and how large libpng keeps.
constexpr png_uint_32 kChunkCacheMax = 256;
constexpr png_alloc_size_t kChunkMallocMax = 16u << 20;

// libpng's own message becomes the failure's reason ("PNG: IDAT: CRC error").
[[noreturn]] void OnPngError(png_structp png, png_const_charp message) {
  KitFail(KitErrorCode::Corrupt, std::string("PNG: ") + (message ? message : "decoding failed"));
  png_longjmp(png, 1);
}
void OnPngWarning(png_structp, png_const_charp) {}

// Memory for libpng and zlib. Encoding one small frame after another would
// otherwise allocate and release the same few hundred kilobytes of deflate
// state each time, and the C library hands that back to the system and
// faults it in again for every frame. Released blocks are kept per thread
// (up to a bound) and given again to requests of the same size.
class PngBlockCache {
 public:
  ~PngBlockCache() {
    for (void* block : m_blocks) std::free(block);
  }
  void* Get(size_t size) {
    for (size_t k = 0; k < m_blocks.size(); ++k) {
      auto* header = static_cast<size_t*>(m_blocks[k]);
      if (*header == size) {
        m_blocks[k] = m_blocks.back();
        m_blocks.pop_back();
        m_bytes -= size;
        return header + 2;
      }
    }
    if (size > SIZE_MAX - 2 * sizeof(size_t)) return nullptr;
    auto* header = static_cast<size_t*>(std::malloc(size + 2 * sizeof(size_t)));  // keeps 16-byte alignment
    if (header == nullptr) return nullptr;
    *header = size;
    return header + 2;
  }
  void Put(void* p) {
    size_t* header = static_cast<size_t*>(p) - 2;
    if (m_blocks.size() < kMaxBlocks && *header <= kMaxBytes - m_bytes) {
      try {
        m_blocks.push_back(header);
        m_bytes += *header;
        return;
      } catch (...) {
      }
    }
    std::free(header);
  }

 private:
  static constexpr size_t kMaxBlocks = 32;
  static constexpr size_t kMaxBytes = 2u << 20;
  std::vector<void*> m_blocks;
  size_t m_bytes = 0;
};

thread_local PngBlockCache t_pngBlocks;

png_voidp PngMalloc(png_structp, png_alloc_size_t size) { return t_pngBlocks.Get(size); }
void PngFree(png_structp, png_voidp p) {
  if (p != nullptr) t_pngBlocks.Put(p);
}

struct PngSource {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

void ReadFromMemory(png_structp png, png_bytep buffer, size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (length > source->size - source->pos) {
    KitFail(KitErrorCode::Truncated, "PNG: the data ends early");
    png_longjmp(png, 1);
  }
  std::memcpy(buffer, source->data + source->pos, length);
  source->pos += length;
}

// What the reader fills; owned by DecodePng.
struct PngReadTarget {
  CKitImage* image;
  std::vector<uint8_t>* scratch;      // RGBA image rows for alpha images
  std::vector<png_bytep>* rows;
};

enum class PngLayout { kIndexed, kGreyIndexed, kBgr, kBgra };

// Reads the image; true on success. Only plain data lives in this frame.
bool ReadPng(png_structp png, png_infop info, PngReadTarget* target) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, colorType = 0, interlace = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &colorType, &interlace, nullptr, nullptr);

  PngLayout layout;
  if (colorType == PNG_COLOR_TYPE_PALETTE) {
    layout = PngLayout::kIndexed;
  } else if (colorType == PNG_COLOR_TYPE_GRAY && depth <= 8) {
    layout = PngLayout::kGreyIndexed;
  } else if (colorType & PNG_COLOR_MASK_ALPHA) {
    layout = PngLayout::kBgra;
  } else {
    layout = PngLayout::kBgr;
  }
  const uint32_t bpp = layout == PngLayout::kIndexed || layout == PngLayout::kGreyIndexed ? 8 : 24;
  if (!CheckPictureSize("PNG", width, height, layout == PngLayout::kBgra ? 32 : bpp)) return false;

  if (depth == 16) png_set_strip_16(png);
  if (depth < 8) png_set_packing(png);
  if (layout == PngLayout::kBgr || layout == PngLayout::kBgra) {
    if (!(colorType & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(png);
    png_set_bgr(png);
  }
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const size_t pixelBytes = layout == PngLayout::kBgra ? 4 : (bpp / 8);
  if (png_get_rowbytes(png, info) != size_t(width) * pixelBytes) {
    return KitFail(KitErrorCode::Unsupported, "PNG: unexpected row layout");
  }

  CKitImage& image = *target->image;
  if (!CreatePicture("PNG", image, width, height, bpp)) return false;

  int32_t transparent = -1;
  if (layout == PngLayout::kIndexed) {
    png_colorp palette = nullptr;
    int count = 0;
    if (png_get_PLTE(png, info, &palette, &count) == 0) {
      return KitFail(KitErrorCode::Corrupt, "PNG: palette image without PLTE");
    }
    for (int k = 0; k < count && k < 256; ++k) {
      image.SetPaletteColor(uint32_t(k), MakeRgb(palette[k].red, palette[k].green, palette[k].blue));
    }
    png_bytep alpha = nullptr;
    int alphaCount = 0;
    if (png_get_tRNS(png, info, &alpha, &alphaCount, nullptr) != 0 && alpha != nullptr) {
      int clear = 0, partial = 0;
      for (int k = 0; k < alphaCount; ++k) {
        if (alpha[k] == 0) {
          ++clear;
          transparent = k;
        } else if (alpha[k] != 255) {
          ++partial;
        }
      }
      if (clear != 1 || partial != 0) transparent = -1;
      // Entries with alpha are laid over white; the indices stay as stored.
      for (int k = 0; k < alphaCount && k < count && k < 256; ++k) {
        const RgbQuad c = image.GetPaletteColor(uint32_t(k));
        image.SetPaletteColor(uint32_t(k), MakeRgb(OverWhite(c.red, alpha[k]), OverWhite(c.green, alpha[k]),
                                                   OverWhite(c.blue, alpha[k])));
      }
    }
  } else if (layout == PngLayout::kGreyIndexed) {
    const uint32_t levels = 1u << depth;
    for (uint32_t k = 0; k < levels; ++k) {
      uint8_t v = uint8_t(k * 255 / (levels - 1));
      image.SetPaletteColor(k, MakeRgb(v, v, v));
    }
    png_color_16p grey = nullptr;
    if (png_get_tRNS(png, info, nullptr, nullptr, &grey) != 0 && grey != nullptr && grey->gray < levels) {
      transparent = grey->gray;
    }
  }

  // Rows are read one at a time (each pass of an interlaced image once more),
  // so that an abort request is seen within a row.
  std::vector<png_bytep>& rows = *target->rows;
  rows.resize(height);
  auto readRow = [&](png_bytep row) {
    if (DecodeAborted("PNG")) png_longjmp(png, 1);
    png_read_row(png, row, nullptr);
  };
  if (layout != PngLayout::kBgra) {
    for (uint32_t y = 0; y < height; ++y) rows[y] = image.GetRowFromTop(y);
    for (int pass = 0; pass < passes; ++pass) {
      for (uint32_t y = 0; y < height; ++y) readRow(rows[y]);
    }
  } else {
    // Interlaced images need every row at once; others go row by row
    // through one buffer.
    std::vector<uint8_t>& scratch = *target->scratch;
    const size_t rowBytes = size_t(width) * 4;
    const bool whole = passes > 1;
    scratch.resize(whole ? rowBytes * height : rowBytes);
    for (uint32_t y = 0; y < height; ++y) rows[y] = scratch.data() + (whole ? rowBytes * y : 0);
    if (whole) {
      for (int pass = 0; pass < passes; ++pass) {
        for (uint32_t y = 0; y < height; ++y) readRow(rows[y]);
      }
    }
    for (uint32_t y = 0; y < height; ++y) {
      if (!whole) readRow(rows[y]);
      const uint8_t* s = rows[y];
      uint8_t* d = image.GetRowFromTop(y);
      for (uint32_t x = 0; x < width; ++x, s += 4, d += 3) {
        const uint32_t a = s[3], back = 255u * (255u - a) + 127;
        d[0] = uint8_t((s[0] * a + back) / 255);
        d[1] = uint8_t((s[1] * a + back) / 255);
        d[2] = uint8_t((s[2] * a + back) / 255);
      }
    }
  }
  png_read_end(png, nullptr);
  image.SetTransparentIndex(transparent);
  return true;
}

void WriteToMemory(png_structp png, png_bytep data, size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  bool ok = true;
  try {
    out->insert(out->end(), data, data + length);
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    KitFail(KitErrorCode::NoMemory, "PNG: not enough memory for the encoded data");
    png_longjmp(png, 1);
  }
}
void FlushMemory(png_structp) {}

// Writes `image`; rows and palette are prepared by the caller.
// Called by libpng after every row it has written: stops the writing when the
// thread's abort flag is set.
void StopWhenAborted(png_structp png, png_uint_32 row, int) {
  if (row % 32 != 0 || !KitAbortRequested()) return;
  KitFail(KitErrorCode::Aborted, "PNG: writing aborted");
  png_error(png, "aborted");
}

bool WritePng(png_structp png, png_infop info, const CKitImage* image, png_bytepp rows, png_colorp palette) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_status_fn(png, StopWhenAborted);
  const uint32_t bpp = image->GetBpp();
  const bool indexed = bpp <= 8;
  png_set_IHDR(png, info, image->GetWidth(), image->GetHeight(), indexed ? int(bpp) : 8,
               indexed ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (indexed) {
    png_set_PLTE(png, info, palette, int(image->GetPaletteSize()));
    png_color_16 background{};
    background.index = 0;
    png_set_bKGD(png, info, &background);
  }
  png_set_pHYs(png, info, 3780, 3780, PNG_RESOLUTION_METER);  // 96 dots per inch
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, indexed ? PNG_FILTER_NONE : PNG_FILTER_SUB | PNG_FILTER_UP);
  png_write_info(png, info);
  if (!indexed) png_set_bgr(png);
  png_write_image(png, rows);
  png_write_end(png, info);
  return true;
}

// Deflate cannot pack more than 1032 bytes into one (a 258-byte match coded
// in two bits), so the image data of a PNG holds at most that many bytes of
// rows per byte of IDAT; the slack covers tiny pictures.
constexpr uint64_t kMaxInflateRatio = 1032;
constexpr uint64_t kInflateSlack = 64u << 10;

// Walks the chunk headers up to IEND: every chunk must lie inside the data
// and declare at most 2^31 - 1 bytes. libpng reserves (and clears) a chunk's
// declared length for some ancillary chunks before reading it, so a tiny file
// that declares a gigabyte-long chunk must be refused here. The IDAT chunks
// must also be able to hold the picture the IHDR declares, before the
// picture is reserved.
bool CheckChunks(const uint8_t* data, size_t size) {
  size_t pos = 8;
  uint64_t width = 0, height = 0, bitsPerPixel = 0, idatBytes = 0;
  while (pos + 8 <= size) {
    const uint32_t length = ReadBe32(data + pos);
    if (length > 0x7FFFFFFFu || uint64_t(length) + 12 > size - pos) {
      return KitFailf(KitErrorCode::Truncated, "PNG: chunk at byte %zu reaches past the end of the data",
                      pos);
    }
    const uint8_t* type = data + pos + 4;
    if (std::memcmp(type, "IHDR", 4) == 0 && length >= 13 && width == 0) {
      static constexpr uint32_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
      const uint8_t* h = type + 4;
      width = ReadBe32(h);
      height = ReadBe32(h + 4);
      bitsPerPixel = uint64_t(h[8]) * (h[9] < 7 ? kChannels[h[9]] : 0);
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      idatBytes += length;
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      break;
    }
    pos += size_t(length) + 12;
  }
  // Ends without IEND: libpng decides whether the image data is complete.
  const uint64_t rowBytes = (width * bitsPerPixel + 7) / 8;
  if (rowBytes != 0 && height != 0 && width <= kKitMaxSide && height <= kKitMaxSide &&
      rowBytes * height > kMaxInflateRatio * idatBytes + kInflateSlack) {
    return KitFailf(KitErrorCode::TooLarge,
                    "PNG: %llu x %llu pixels cannot come from %llu bytes of image data",
                    (unsigned long long)width, (unsigned long long)height,
                    (unsigned long long)idatBytes);
  }
  return true;
}

}  // namespace

bool DecodePng(const uint8_t* data, size_t size, CKitImage& out) {
  if (data == nullptr || size < 8 || std::memcmp(data, kPngSignature, 8) != 0) {
    return KitFail(KitErrorCode::NotRecognised, "PNG: no PNG signature");
  }
  if (!CheckChunks(data, size)) return false;
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, OnPngError, OnPngWarning,
                                               nullptr, PngMalloc, PngFree);
  if (png == nullptr) return KitFail(KitErrorCode::NoMemory, "PNG: not enough memory");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return KitFail(KitErrorCode::NoMemory, "PNG: not enough memory");
  }
  png_set_user_limits(png, kKitMaxSide, kKitMaxSide);
  png_set_chunk_cache_max(png, kChunkCacheMax);
  png_set_chunk_malloc_max(png, kChunkMallocMax);
  PngSource source{data, size, 0};
  png_set_read_fn(png, &source, ReadFromMemory);

  CKitImage image;
  std::vector<uint8_t> scratch;
  std::vector<png_bytep> rows;
  PngReadTarget target{&image, &scratch, &rows};
  bool ok = ReadPng(png, info, &target);
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) return false;
  out.Transfer(image);
  return true;
}

bool EncodePng(const CKitImage& image, std::vector<uint8_t>& out) {
  const uint32_t bpp = image.GetBpp();
  if (!image.IsValid() || (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24)) {
    return KitFailf(KitErrorCode::Unsupported, "PNG: cannot write a picture of %u bits per pixel", bpp);
  }

  std::vector<png_bytep> rows(image.GetHeight());
  for (uint32_t y = 0; y < image.GetHeight(); ++y) rows[y] = const_cast<png_bytep>(image.GetRowFromTop(y));
  std::vector<png_color> palette(image.GetPaletteSize());
  for (uint32_t k = 0; k < palette.size(); ++k) {
    RgbQuad c = image.GetPaletteColor(k);
    palette[k] = png_color{c.red, c.green, c.blue};
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(1024 + image.GetPixelBytes() / 2);

  png_structp png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, nullptr, OnPngError, OnPngWarning,
                                                nullptr, PngMalloc, PngFree);
  if (png == nullptr) return KitFail(KitErrorCode::NoMemory, "PNG: not enough memory");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return KitFail(KitErrorCode::NoMemory, "PNG: not enough memory");
  }
  // libpng refuses pictures wider or higher than a million pixels unless told
  // otherwise; every picture we can hold is a valid PNG.
  png_set_user_limits(png, kKitMaxSide, kKitMaxSide);
  png_set_write_fn(png, &bytes, WriteToMemory, FlushMemory);
  bool ok = WritePng(png, info, &image, rows.data(), palette.data());
  png_destroy_write_struct(&png, &info);
  if (!ok) return false;
  out.swap(bytes);
  return true;
}

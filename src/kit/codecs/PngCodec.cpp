// PNG through libpng. One reader serves whole pictures (from memory) and
// conversions that read a file row by row without holding it.
//
// Decoding: palette and grey images of up to 8 bits become 8-bit palette
// pictures (grey images get a grey ramp as palette); all other images become
// 24-bit pictures. An alpha channel is composited over white, so transparent
// areas come out white; so do the pixels of an RGB or 16-bit grey image
// that match its tRNS colour (libpng turns the colour key into an alpha
// channel). The palette entries of a palette image with tRNS are laid over
// white, its indices kept. A palette image whose tRNS makes exactly one entry
// fully transparent (and no entry partly transparent) gets that entry as its
// transparent index, as does an 8-bit-or-less grey image with a tRNS grey,
// whose entry for that grey becomes white.
//
// Encoding: 8-bit pictures as colour type 3 with exactly IHDR, PLTE (256
// entries), bKGD (index 0) and pHYs before the image data; 1- and 4-bit
// pictures as palette images of their depth; 24-bit pictures as RGB.
//
// libpng reports errors by longjmp: every function that calls setjmp keeps
// only plain pointers and integers; the objects it fills are owned by its
// caller or its object.
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "kit/ByteOrder.h"
#include "kit/KitStatus.h"
#include "kit/PngSignature.h"
#include "kit/codecs/CodecInput.h"
#include "kit/codecs/CodecUtil.h"
#include "kit/codecs/Codecs.h"
#include "kit/codecs/ZlibBuffer.h"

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
// faults it in again for every frame. Released blocks are kept (up to a
// bound) and given again to requests of the same size. One pool serves all
// threads: a thread_local with a destructor would be registered, by an
// allocation, the first time a thread used it, and a thread whose first PNG
// work came after memory ran out would end the process instead of failing
// that file. The pool is never destroyed (threads may still use it while
// the process exits); what it keeps stays reachable.
class PngBlockPool {
 public:
  void* Get(size_t size) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (size_t k = 0; k < m_count; ++k) {
        auto* header = static_cast<size_t*>(m_blocks[k]);
        if (*header == size) {
          m_blocks[k] = m_blocks[--m_count];
          m_bytes -= size;
          return header + 2;
        }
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
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_count < kMaxBlocks && *header <= kMaxBytes - m_bytes) {
        m_blocks[m_count++] = header;
        m_bytes += *header;
        return;
      }
    }
    std::free(header);
  }

 private:
  // Room for the deflate state of a few encoders working at once.
  static constexpr size_t kMaxBlocks = 64;
  static constexpr size_t kMaxBytes = 8u << 20;
  std::mutex m_mutex;
  void* m_blocks[kMaxBlocks] = {};
  size_t m_count = 0;
  size_t m_bytes = 0;
};
static_assert(std::is_trivially_destructible_v<PngBlockPool>);

PngBlockPool g_pngBlocks;

png_voidp PngMalloc(png_structp, png_alloc_size_t size) { return g_pngBlocks.Get(size); }
void PngFree(png_structp, png_voidp p) {
  if (p != nullptr) g_pngBlocks.Put(p);
}

void ReadFromInput(png_structp png, png_bytep buffer, size_t length) {
  auto* input = static_cast<CCodecInput*>(png_get_io_ptr(png));
  if (!input->ReadNext(buffer, length)) {
    KitFail(KitErrorCode::Truncated, "PNG: the data ends early");
    png_longjmp(png, 1);
  }
}

enum class PngLayout { kIndexed, kGreyIndexed, kBgr, kBgra };

// Blue, green, red and alpha laid over white as blue, green, red.
void CompositeOverWhite(const uint8_t* s, uint8_t* d, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x, s += 4, d += 3) {
    const uint32_t a = s[3], back = 255u * (255u - a) + 127;
    d[0] = uint8_t((s[0] * a + back) / 255);
    d[1] = uint8_t((s[1] * a + back) / 255);
    d[2] = uint8_t((s[2] * a + back) / 255);
  }
}

// Deflate cannot pack more than 1032 bytes into one (a 258-byte match coded
// in two bits), so the image data of a PNG holds at most that many bytes of
// rows per byte of IDAT; the slack covers tiny pictures.
constexpr uint64_t kMaxInflateRatio = 1032;
constexpr uint64_t kInflateSlack = 64u << 10;

}  // namespace

// A PNG read row by row: the one reader behind both DecodePng and the
// streamed conversions. Every libpng call is made from a member function
// that has set the jump point first, with nothing that has a destructor in
// its frame.
class CPngReader final : public CKitRowSource {
 public:
  CPngReader() = default;
  ~CPngReader() override {
    if (m_png != nullptr) png_destroy_read_struct(&m_png, &m_info, nullptr);
  }
  CPngReader(const CPngReader&) = delete;
  CPngReader& operator=(const CPngReader&) = delete;

  CCodecInput& Input() { return m_input; }

  // Checks the signature and the chunks, reads the header and sets up the
  // transformations. With `wholePicture` the picture limits apply and
  // interlaced images are taken (their rows come from ReadInterlaced); else
  // only the sides are limited and interlaced images are refused.
  bool Open(bool wholePicture) {
    m_wholePicture = wholePicture;
    uint8_t signature[8] = {};
    if (!m_input.ReadAt(0, signature, 8) || std::memcmp(signature, kPngSignature, 8) != 0) {
      return KitFail(KitErrorCode::NotRecognised, "PNG: no PNG signature");
    }
    if (!CheckChunks()) return false;
    m_png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, OnPngError, OnPngWarning, nullptr,
                                     PngMalloc, PngFree);
    if (m_png == nullptr) return KitFail(KitErrorCode::NoMemory, "PNG: not enough memory");
    m_info = png_create_info_struct(m_png);
    if (m_info == nullptr) return KitFail(KitErrorCode::NoMemory, "PNG: not enough memory");
    png_set_user_limits(m_png, kKitMaxSide, kKitMaxSide);
    png_set_chunk_cache_max(m_png, kChunkCacheMax);
    png_set_chunk_malloc_max(m_png, kChunkMallocMax);
    m_input.SetPosition(0);
    png_set_read_fn(m_png, &m_input, ReadFromInput);
    if (!Start(wholePicture)) return false;
    if (m_layout == PngLayout::kBgra) {
      try {
        m_scratch.resize(size_t(m_width) * 4);
      } catch (const std::bad_alloc&) {
        return KitFail(KitErrorCode::NoMemory, "PNG: not enough memory");
      }
    }
    return true;
  }

  uint32_t GetWidth() const override { return m_width; }
  uint32_t GetHeight() const override { return m_height; }
  uint32_t GetBpp() const override { return m_bpp; }
  const RgbQuad* GetPalette() const override { return m_bpp == 8 ? m_palette : nullptr; }
  int32_t GetTransparentIndex() const override { return m_transparent; }
  bool IsInterlaced() const { return m_passes > 1; }

  // libpng reads on from where it is: starting again takes a fresh reader
  // over the same input.
  bool Rewind() override {
    if (m_png != nullptr) png_destroy_read_struct(&m_png, &m_info, nullptr);
    m_png = nullptr;
    m_info = nullptr;
    m_next = 0;
    m_failed = false;
    m_passes = 1;
    m_transparent = -1;
    return Open(m_wholePicture);
  }

  uint32_t GetWarningCount() const override { return m_warnings; }

  // The next row of a non-interlaced image; the end of the file is read
  // after the last.
  bool ReadRow(uint8_t* row) override {
    if (m_failed || m_passes != 1 || m_next >= m_height) return false;
    const bool alpha = m_layout == PngLayout::kBgra;
    if (!ReadRawRow(alpha ? m_scratch.data() : row)) return false;
    if (alpha) CompositeOverWhite(m_scratch.data(), row, m_width);
    if (++m_next == m_height) return ReadEnd();
    return true;
  }

  // Every pass of an interlaced image into `image` (already made to the
  // reader's size and depth).
  bool ReadInterlaced(CKitImage& image) {
    if (m_failed) return false;
    const bool alpha = m_layout == PngLayout::kBgra;
    const size_t rowBytes = size_t(m_width) * 4;
    // The whole picture with alpha: reserved, not written, before the passes.
    std::vector<uint8_t, KitPixelAllocator<uint8_t>> whole;
    if (alpha) whole.resize(rowBytes * m_height);
    for (int pass = 0; pass < m_passes; ++pass) {
      for (uint32_t y = 0; y < m_height; ++y) {
        if (!ReadRawRow(alpha ? whole.data() + rowBytes * y : image.GetRowFromTop(y))) return false;
      }
    }
    if (alpha) {
      for (uint32_t y = 0; y < m_height; ++y) {
        CompositeOverWhite(whole.data() + rowBytes * y, image.GetRowFromTop(y), m_width);
      }
    }
    return ReadEnd();
  }

 private:
  bool Start(bool wholePicture) {
    if (setjmp(png_jmpbuf(m_png))) return Failed();
    png_read_info(m_png, m_info);
    int depth = 0, colorType = 0, interlace = 0;
    png_get_IHDR(m_png, m_info, &m_width, &m_height, &depth, &colorType, &interlace, nullptr, nullptr);
    if (!wholePicture && interlace != PNG_INTERLACE_NONE) {
      m_failed = true;
      return KitFail(KitErrorCode::Unsupported, "PNG: an interlaced image is read whole");
    }
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
      m_layout = PngLayout::kIndexed;
    } else if (colorType == PNG_COLOR_TYPE_GRAY && depth <= 8) {
      m_layout = PngLayout::kGreyIndexed;
    } else if ((colorType & PNG_COLOR_MASK_ALPHA) || png_get_valid(m_png, m_info, PNG_INFO_tRNS) != 0) {
      m_layout = PngLayout::kBgra;
    } else {
      m_layout = PngLayout::kBgr;
    }
    const bool indexed = m_layout == PngLayout::kIndexed || m_layout == PngLayout::kGreyIndexed;
    m_bpp = indexed ? 8 : 24;
    // Read whole, the picture must fit the picture limits (an alpha image
    // also needs its alpha rows); read by rows only its sides must, and
    // libpng's user limits see to those.
    if (wholePicture &&
        !CheckPictureSize("PNG", m_width, m_height, m_layout == PngLayout::kBgra ? 32 : m_bpp)) {
      return Failed();
    }

    // A colour key becomes alpha, compared with the samples as stored.
    if (m_layout == PngLayout::kBgra && !(colorType & PNG_COLOR_MASK_ALPHA)) png_set_tRNS_to_alpha(m_png);
    if (depth == 16) png_set_strip_16(m_png);
    if (depth < 8) png_set_packing(m_png);
    if (!indexed) {
      if (!(colorType & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(m_png);
      png_set_bgr(m_png);
    }
    m_passes = png_set_interlace_handling(m_png);
    png_read_update_info(m_png, m_info);
    const size_t pixelBytes = m_layout == PngLayout::kBgra ? 4 : (m_bpp / 8);
    if (png_get_rowbytes(m_png, m_info) != size_t(m_width) * pixelBytes) {
      m_failed = true;
      return KitFail(KitErrorCode::Unsupported, "PNG: unexpected row layout");
    }

    if (m_layout == PngLayout::kIndexed) {
      png_colorp palette = nullptr;
      int count = 0;
      if (png_get_PLTE(m_png, m_info, &palette, &count) == 0) {
        m_failed = true;
        return KitFail(KitErrorCode::Corrupt, "PNG: palette image without PLTE");
      }
      for (int k = 0; k < count && k < 256; ++k) {
        m_palette[k] = MakeRgb(palette[k].red, palette[k].green, palette[k].blue);
      }
      png_bytep alpha = nullptr;
      int alphaCount = 0;
      if (png_get_tRNS(m_png, m_info, &alpha, &alphaCount, nullptr) != 0 && alpha != nullptr) {
        int clear = 0, partial = 0;
        for (int k = 0; k < alphaCount; ++k) {
          if (alpha[k] == 0) {
            ++clear;
            m_transparent = k;
          } else if (alpha[k] != 255) {
            ++partial;
          }
        }
        if (clear != 1 || partial != 0) m_transparent = -1;
        // Entries with alpha are laid over white; the indices stay as stored.
        for (int k = 0; k < alphaCount && k < count && k < 256; ++k) {
          const RgbQuad c = m_palette[k];
          m_palette[k] = MakeRgb(OverWhite(c.red, alpha[k]), OverWhite(c.green, alpha[k]),
                                 OverWhite(c.blue, alpha[k]));
        }
      }
    } else if (m_layout == PngLayout::kGreyIndexed) {
      const uint32_t levels = 1u << depth;
      for (uint32_t k = 0; k < levels; ++k) {
        const uint8_t v = uint8_t(k * 255 / (levels - 1));
        m_palette[k] = MakeRgb(v, v, v);
      }
      png_color_16p grey = nullptr;
      if (png_get_tRNS(m_png, m_info, nullptr, nullptr, &grey) != 0 && grey != nullptr &&
          grey->gray < levels) {
        m_transparent = grey->gray;
        m_palette[grey->gray] = MakeRgb(255, 255, 255);
      }
    }
    return true;
  }

  // One row as libpng gives it (a row of one pass for interlaced images);
  // an abort request is seen before each.
  bool ReadRawRow(png_bytep row) {
    if (m_failed) return false;
    if (DecodeAborted("PNG")) return Failed();
    if (setjmp(png_jmpbuf(m_png))) return Failed();
    png_read_row(m_png, row, nullptr);
    return true;
  }

  // After the last row: the chunks that follow the image data. The picture
  // is complete by then, so what is wrong there (a chunk cut short, no IEND
  // chunk) is a warning, not a failure.
  // (Told once, however often the file is read again.)
  bool ReadEnd() {
    if (m_trailingCut != 0) {
      if (m_warnings == 0)
        TellDamageReadPast(m_input.Name(), m_warnings,
                           "PNG: the chunk at byte " + std::to_string(m_trailingCut) +
                               " is cut short; the picture before it is complete");
      return true;
    }
    if (setjmp(png_jmpbuf(m_png))) {
      if (KitLastErrorCode() == KitErrorCode::Aborted) return Failed();
      if (m_warnings == 0)
        TellDamageReadPast(m_input.Name(), m_warnings,
                           std::string(KitLastErrorText()) + " after the image data; the picture is complete");
      KitClearError();
      return true;
    }
    png_read_end(m_png, nullptr);
    return true;
  }

  bool Failed() {
    m_failed = true;
    return false;
  }

  // Walks the chunk headers up to IEND: every chunk must lie inside the data
  // and declare at most 2^31 - 1 bytes. libpng reserves (and clears) a
  // chunk's declared length for some ancillary chunks before reading it, so
  // a tiny file that declares a gigabyte-long chunk must be refused here.
  // The IDAT chunks must also be able to hold the picture the IHDR
  // declares, before anything is reserved for it.
  bool CheckChunks() {
    const uint64_t size = m_input.Size();
    uint64_t pos = 8;
    uint64_t width = 0, height = 0, bitsPerPixel = 0, idatBytes = 0;
    uint8_t head[8 + 13];
    while (pos + 8 <= size) {
      if (!m_input.ReadAt(pos, head, 8)) return KitFail(KitErrorCode::ReadFailed, "PNG: the file cannot be read");
      const uint32_t length = ReadBe32(head);
      const uint8_t* type = head + 4;
      if (length > 0x7FFFFFFFu || uint64_t(length) + 12 > size - pos) {
        // A chunk cut short after the image data takes nothing from the
        // picture: it is left unread, and a warning says so.
        if (idatBytes != 0 && std::memcmp(type, "IDAT", 4) != 0) {
          m_trailingCut = pos;
          break;
        }
        return KitFailf(KitErrorCode::Truncated, "PNG: chunk at byte %llu reaches past the end of the data",
                        (unsigned long long)pos);
      }
      if (std::memcmp(type, "IHDR", 4) == 0 && length >= 13 && width == 0) {
        static constexpr uint32_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
        if (!m_input.ReadAt(pos + 8, head + 8, 13)) return KitFail(KitErrorCode::ReadFailed, "PNG: the file cannot be read");
        const uint8_t* h = head + 8;
        width = ReadBe32(h);
        height = ReadBe32(h + 4);
        bitsPerPixel = uint64_t(h[8]) * (h[9] < 7 ? kChannels[h[9]] : 0);
      } else if (std::memcmp(type, "IDAT", 4) == 0) {
        idatBytes += length;
      } else if (std::memcmp(type, "IEND", 4) == 0) {
        break;
      }
      pos += uint64_t(length) + 12;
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

  CCodecInput m_input;
  uint64_t m_trailingCut = 0;  // where a chunk after the image data is cut short
  uint32_t m_warnings = 0;
  png_structp m_png = nullptr;
  png_infop m_info = nullptr;
  png_uint_32 m_width = 0, m_height = 0;
  uint32_t m_bpp = 0;
  PngLayout m_layout = PngLayout::kBgr;
  int m_passes = 1;
  uint32_t m_next = 0;
  bool m_failed = false;
  bool m_wholePicture = false;
  RgbQuad m_palette[256] = {};
  int32_t m_transparent = -1;
  std::vector<uint8_t> m_scratch;  // one row with alpha
};

std::unique_ptr<CKitRowSource> OpenPngRowSource(const std::string& path) {
  auto reader = std::make_unique<CPngReader>();
  if (!reader->Input().OpenFile(path, "PNG") || !reader->Open(false)) return nullptr;
  return reader;
}

namespace {

// libpng's output goes to the encoder's sink; a sink that fails has recorded
// its reason.
void WriteToSink(png_structp png, png_bytep data, size_t length) {
  auto* sink = static_cast<CKitByteSink*>(png_get_io_ptr(png));
  if (!sink->Append(data, length)) png_longjmp(png, 1);
}
void FlushNothing(png_structp) {}

// Called by libpng after every row it has written: stops the writing when the
// thread's abort flag is set.
void StopWhenAborted(png_structp png, png_uint_32 row, int) {
  if (row % 32 != 0 || !KitAbortRequested()) return;
  KitFail(KitErrorCode::Aborted, "PNG: writing aborted");
  png_longjmp(png, 1);
}

}  // namespace

bool DecodePng(const uint8_t* data, size_t size, CKitImage& out) {
  CKitImage image;
  try {
    CPngReader reader;
    reader.Input().SetMemory(data, size);
    if (!reader.Open(true)) return false;
    if (!CreatePicture("PNG", image, reader.GetWidth(), reader.GetHeight(), reader.GetBpp())) return false;
    if (reader.GetBpp() == 8) image.SetPalette(reader.GetPalette(), 256);
    if (reader.IsInterlaced()) {
      if (!reader.ReadInterlaced(image)) return false;
    } else {
      for (uint32_t y = 0; y < image.GetHeight(); ++y) {
        if (!reader.ReadRow(image.GetRowFromTop(y))) return false;
      }
    }
    image.SetTransparentIndex(reader.GetTransparentIndex());
  } catch (const std::bad_alloc&) {
    return KitFail(KitErrorCode::NoMemory, "PNG: not enough memory");
  }
  out.Transfer(image);
  return true;
}

// A PNG written row by row through libpng. Every libpng call is made from a
// member function that has set the jump point first, with nothing that has
// a destructor in its frame.
class CPngRowEncoder final : public CKitRowEncoder {
 public:
  static std::unique_ptr<CKitRowEncoder> Create(const KitPictureShape& shape) {
    const uint32_t bpp = shape.bpp;
    if ((bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24) || (bpp <= 8 && shape.palette == nullptr) ||
        shape.width == 0 || shape.height == 0) {
      KitFailf(KitErrorCode::Unsupported, "PNG: cannot write a picture of %u bits per pixel", bpp);
      return nullptr;
    }
    return std::unique_ptr<CKitRowEncoder>(new CPngRowEncoder(shape));
  }
  ~CPngRowEncoder() override {
    if (m_png != nullptr) png_destroy_write_struct(&m_png, &m_info);
  }
  CPngRowEncoder(const CPngRowEncoder&) = delete;
  CPngRowEncoder& operator=(const CPngRowEncoder&) = delete;

  bool Begin(CKitByteSink& sink) override {
    m_png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, nullptr, OnPngError, OnPngWarning, nullptr,
                                      PngMalloc, PngFree);
    if (m_png == nullptr) return KitFail(KitErrorCode::NoMemory, "PNG: not enough memory");
    m_info = png_create_info_struct(m_png);
    if (m_info == nullptr) return KitFail(KitErrorCode::NoMemory, "PNG: not enough memory");
    // libpng refuses pictures wider or higher than a million pixels unless
    // told otherwise; every picture we can hold is a valid PNG.
    png_set_user_limits(m_png, kKitMaxSide, kKitMaxSide);
    sink.Reserve(size_t(1024 + uint64_t(CKitImage::StrideFor(m_shape.width, m_shape.bpp)) * m_shape.height / 2));
    png_set_write_fn(m_png, &sink, WriteToSink, FlushNothing);
    m_sink = &sink;
    if (m_whole) {
      try {
        m_filtered.reset(new uint8_t[size_t(m_filteredRowBytes * m_shape.height)]);
        m_previous.assign(size_t(m_filteredRowBytes - 1), 0);
        m_above = m_previous.data();
      } catch (const std::bad_alloc&) {
        KitFail(KitErrorCode::NoMemory, "PNG: not enough memory");
        return Failed();
      }
    }
    return WriteInfo();
  }

  bool WriteRows(const uint8_t* top, uint32_t count, ptrdiff_t step) override {
    if (m_failed) return false;
    if (m_whole) {
      if (count > m_shape.height - m_rowsFiltered) {
        KitFail(KitErrorCode::Internal, "PNG: more rows than the picture has");
        return Failed();
      }
      if (count == 0) return true;
      for (uint32_t i = 0; i < count; ++i, top += step) FilterRow(top);
      // The caller's rows may change once this call is over: the row above
      // the next one is kept here.
      if (m_shape.bpp == 24) {
        std::memcpy(m_previous.data(), m_above, m_previous.size());
        m_above = m_previous.data();
      }
      return true;
    }
    m_next = top;
    m_step = step;
    m_left = count;
    return WritePendingRows();
  }

  bool Finish() override {
    if (m_failed) return false;
    if (m_whole) {
      if (m_filteredFill != m_filteredRowBytes * m_shape.height) {
        KitFail(KitErrorCode::Internal, "PNG: rows missing");
        return Failed();
      }
      try {
        m_compressed.reset(new uint8_t[KitZlibBound(size_t(m_filteredFill))]);
      } catch (const std::bad_alloc&) {
        KitFail(KitErrorCode::NoMemory, "PNG: not enough memory");
        return Failed();
      }
      m_compressedSize = KitZlibCompress(m_filtered.get(), size_t(m_filteredFill), m_compressed.get());
      if (m_compressedSize == 0) return Failed();
      return WriteWholeData();
    }
    if (setjmp(png_jmpbuf(m_png))) return Failed();
    png_write_end(m_png, m_info);
    return true;
  }

 private:
  explicit CPngRowEncoder(const KitPictureShape& shape)
      : m_shape(shape),
        m_filteredRowBytes(1 + PackedRowBytes(shape.width, shape.bpp)),
        m_whole(m_filteredRowBytes * shape.height <= kWholeDataBytes) {
    const uint32_t entries = shape.bpp <= 8 ? 1u << shape.bpp : 0;
    for (uint32_t k = 0; k < entries; ++k) {
      const RgbQuad c = shape.palette[k];
      m_palette[k] = png_color{c.red, c.green, c.blue};
    }
  }

  // Appends the next row, with its filter byte, to the image data. Palette
  // rows go unfiltered; RGB rows take the filter of Sub and Up (None for the
  // first row, which has zeros above it) whose bytes sum to the least, taken
  // as signed values: a common rule for rows that compress well. The sums
  // are the same in the rows' blue, green, red order as in PNG's red,
  // green, blue (the bytes of each pixel only change places), so they are
  // taken from the rows as given; the chosen differences are put in PNG's
  // order as they are stored.
  void FilterRow(const uint8_t* row) {
    const bool first = m_rowsFiltered++ == 0;
    const size_t n = size_t(m_filteredRowBytes - 1);
    uint8_t* out = m_filtered.get() + m_filteredFill;
    m_filteredFill += 1 + n;
    if (m_shape.bpp != 24) {
      out[0] = 0;
      std::memcpy(out + 1, row, n);
      return;
    }
    uint64_t sumSub = 0, sumUp = 0;
    SumsOfSubAndUp(row, m_above, n, sumSub, sumUp);
    uint8_t* filtered = out + 1;
    if (sumUp <= sumSub) {
      out[0] = first ? 0 : 2;
      SwapRedAndBlueOfDifference(row, m_above, m_shape.width, filtered);
    } else {
      out[0] = 1;
      SwapRedAndBlue(row, 1, filtered);
      SwapRedAndBlueOfDifference(row + 3, row, m_shape.width - 1, filtered + 3);
    }
    m_above = row;
  }

  // The compressed image data as one IDAT chunk, then IEND: written here
  // rather than by libpng, whose chunk checksum (zlib's crc32) took longer
  // than the copy of the bytes.
  bool WriteWholeData() {
    // Image data compressed whole stay far within a chunk's 2^31 - 1 bytes.
    static_assert(kWholeDataBytes <= (uint64_t(1) << 30));
    return WriteChunk("IDAT", m_compressed.get(), m_compressedSize) && WriteChunk("IEND", nullptr, 0);
  }

  // Length (big-endian), type, data, CRC of type and data.
  bool WriteChunk(const char (&type)[5], const uint8_t* data, size_t size) {
    uint8_t head[8];
    WriteBe32(head, uint32_t(size));
    std::memcpy(head + 4, type, 4);
    uint8_t tail[4];
    WriteBe32(tail, KitCrc32(KitCrc32(0, head + 4, 4), data, size));
    if (!m_sink->Append(head, sizeof(head)) || (size != 0 && !m_sink->Append(data, size)) ||
        !m_sink->Append(tail, sizeof(tail)))
      return Failed();
    return true;
  }

  bool WriteInfo() {
    if (setjmp(png_jmpbuf(m_png))) return Failed();
    png_set_write_status_fn(m_png, StopWhenAborted);
    const uint32_t bpp = m_shape.bpp;
    const bool indexed = bpp <= 8;
    png_set_IHDR(m_png, m_info, m_shape.width, m_shape.height, indexed ? int(bpp) : 8,
                 indexed ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (indexed) {
      png_set_PLTE(m_png, m_info, m_palette, int(1u << bpp));
      png_color_16 background{};
      background.index = 0;
      png_set_bKGD(m_png, m_info, &background);
    }
    png_set_pHYs(m_png, m_info, 3780, 3780, PNG_RESOLUTION_METER);  // 96 dots per inch
    png_set_compression_level(m_png, Z_BEST_SPEED);
    png_set_filter(m_png, PNG_FILTER_TYPE_BASE, indexed ? PNG_FILTER_NONE : PNG_FILTER_SUB | PNG_FILTER_UP);
    png_write_info(m_png, m_info);
    if (!indexed) png_set_bgr(m_png);
    return true;
  }

  // The rows WriteRows was given (kept in the object, which a longjmp
  // leaves alone).
  bool WritePendingRows() {
    if (setjmp(png_jmpbuf(m_png))) return Failed();
    for (; m_left > 0; --m_left, m_next += m_step) png_write_row(m_png, m_next);
    return true;
  }

  bool Failed() {
    m_failed = true;
    return false;
  }

  // Pictures whose filtered rows take at most this much are compressed
  // whole (frames and previews); larger ones stream through libpng.
  static constexpr uint64_t kWholeDataBytes = uint64_t(8) << 20;

  KitPictureShape m_shape;
  uint64_t m_filteredRowBytes;
  bool m_whole;
  uint32_t m_rowsFiltered = 0;
  std::unique_ptr<uint8_t[]> m_filtered;  // filter byte and row, row after row
  uint64_t m_filteredFill = 0;
  std::vector<uint8_t> m_previous;    // the last row of the last WriteRows, zeros before the first
  const uint8_t* m_above = nullptr;  // the row above the next one: the caller's or m_previous
  std::unique_ptr<uint8_t[]> m_compressed;
  size_t m_compressedSize = 0;
  CKitByteSink* m_sink = nullptr;  // where Begin sent the bytes
  const uint8_t* m_next = nullptr;
  ptrdiff_t m_step = 0;
  uint32_t m_left = 0;
  png_color m_palette[256] = {};
  png_structp m_png = nullptr;
  png_infop m_info = nullptr;
  bool m_failed = false;
};

std::unique_ptr<CKitRowEncoder> CreatePngRowEncoder(const KitPictureShape& shape) { return CPngRowEncoder::Create(shape); }

bool EncodePng(const CKitImage& image, std::vector<uint8_t>& out) { return image.Encode(out, kKitFormatPng); }

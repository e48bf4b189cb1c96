// GIF: decoding of the first image of a file through giflib; encoding of
// 1-, 4- and 8-bit pictures with our own LZW compressor, each with a colour
// table of its own depth.
#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "kit/KitStatus.h"
#include "kit/codecs/CodecUtil.h"
#include "kit/codecs/Codecs.h"

namespace {

struct MemoryReader {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

int ReadFromMemory(GifFileType* gif, GifByteType* buffer, int length) {
  auto* reader = static_cast<MemoryReader*>(gif->UserData);
  if (length <= 0) return 0;
  size_t n = std::min(size_t(length), reader->size - reader->pos);
  std::memcpy(buffer, reader->data + reader->pos, n);
  reader->pos += n;
  return int(n);
}

// Records giflib's reason for the failed call.
bool GifFailed(int error) {
  const char* text = GifErrorString(error);
  const KitErrorCode code = error == D_GIF_ERR_READ_FAILED || error == D_GIF_ERR_EOF_TOO_SOON
                                ? KitErrorCode::Truncated
                                : (error == D_GIF_ERR_NOT_ENOUGH_MEM ? KitErrorCode::NoMemory
                                                                     : KitErrorCode::Corrupt);
  return KitFailf(code, "GIF: %s", text != nullptr ? text : "decoding failed");
}
bool GifFailed(GifFileType* gif) { return GifFailed(gif->Error); }

struct GifCloser {
  GifFileType* gif;
  ~GifCloser() {
    int error = 0;
    if (gif != nullptr) DGifCloseFile(gif, &error);
  }
};

// Reads the pixels of the current image into `image` at its position,
// rows in the interlaced order when the image says so.
bool ReadFrame(GifFileType* gif, CKitImage& image) {
  const GifImageDesc& desc = gif->Image;
  const uint32_t width = uint32_t(desc.Width), height = uint32_t(desc.Height);
  std::vector<GifPixelType> line(width);
  uint32_t rowsLeft = height;
  auto readRow = [&](uint32_t y) {
    if (DecodeAborted("GIF")) return false;
    // After the last row giflib reads on to the end of the image's data;
    // a file that ends there (no end block, no trailer) still holds the
    // whole image.
    const bool last = --rowsLeft == 0;
    if (DGifGetLine(gif, line.data(), int(width)) != GIF_OK &&
        !(last && (gif->Error == D_GIF_ERR_READ_FAILED || gif->Error == D_GIF_ERR_EOF_TOO_SOON))) {
      return GifFailed(gif);
    }
    uint8_t* row = image.GetRowFromTop(uint32_t(desc.Top) + y) + desc.Left;
    std::memcpy(row, line.data(), width);
    return true;
  };
  if (desc.Interlace) {
    static constexpr uint32_t kStart[] = {0, 4, 2, 1};
    static constexpr uint32_t kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (uint32_t y = kStart[pass]; y < height; y += kStep[pass]) {
        if (!readRow(y)) return false;
      }
    }
  } else {
    for (uint32_t y = 0; y < height; ++y) {
      if (!readRow(y)) return false;
    }
  }
  return true;
}

// ---- LZW compression with 8-bit roots ----

// Compresses the rows it is given, one after another, into GIF data
// sub-blocks appended to `out`.
class GifLzwWriter {
 public:
  // `rootBits`: 2 (for 1-bit pictures; GIF allows no smaller), 4 or 8.
  GifLzwWriter(std::vector<uint8_t>& out, uint32_t rootBits)
      : m_out(out), m_rootBits(rootBits), m_clearCode(1u << rootBits), m_endCode(m_clearCode + 1) {}

  void Begin() {
    m_out.push_back(uint8_t(m_rootBits));
    ResetTable();
    ResetRuns();
    m_runLength = 0;
    PutCode(m_clearCode);
  }

  void Compress(const uint8_t* row, uint32_t width) {
    int32_t prefix = m_prefix;
    uint32_t x = 0;
    if (prefix < 0 && width > 0) {
      prefix = row[x++];
      m_runByte = uint8_t(prefix);
      m_runLength = 1;
    }
    while (x < width) {
      const uint8_t c = row[x];
      if (m_runLength > 0 && c == m_runByte) {
        // The string so far is c repeated and so are the next bytes: the
        // table holds c repeated up to some length, so the longest match
        // is known without a lookup per byte.
        const uint32_t same = RunLength(row + x, width - x, c);
        const std::vector<uint16_t>& runs = m_runs[c];
        const uint32_t known = uint32_t(runs.size()) + 1;  // c once is its root code
        const uint32_t taken = std::min(same, known - m_runLength);
        if (taken > 0) {
          m_runLength += taken;
          x += taken;
          prefix = runs[m_runLength - 2];
          if (taken == same) continue;
        }
        // c once more is a string the table lacks.
        PutCode(uint32_t(prefix));
        m_runs[c].push_back(uint16_t(m_nextCode));
        if (!AddedCode()) ResetRuns();
        prefix = c;
        m_runLength = 1;
        ++x;
        continue;
      }
      // An entry holds the string's prefix code and last byte above its own
      // code: one load tells whether the string is known and gives its code.
      // (Strings of one byte repeated are kept apart, above.)
      const uint32_t key = (uint32_t(prefix) << 8) | c;
      uint32_t slot = Hash(key);
      uint32_t entry;
      while ((entry = m_table[slot]) != kEmpty && (entry >> 12) != key) slot = (slot + 1) & (kTableSize - 1);
      ++x;
      if (entry != kEmpty) {
        prefix = int32_t(entry & 0xFFF);
        m_runLength = 0;
        continue;
      }
      PutCode(uint32_t(prefix));
      m_table[slot] = (key << 12) | m_nextCode;
      if (!AddedCode()) ResetRuns();
      prefix = c;
      m_runByte = c;
      m_runLength = 1;
    }
    m_prefix = prefix;
  }

  void End() {
    if (m_prefix >= 0) {
      PutCode(uint32_t(m_prefix));
      AdvanceCode();
    }
    PutCode(m_endCode);
    if (m_bitCount > 0) PutByte(uint8_t(m_bits));
    FlushBlock();
    m_out.push_back(0);  // block terminator
  }

 private:
  static constexpr uint32_t kMaxCodes = 4096;
  static constexpr uint32_t kTableSize = 8192;
  // No entry is zero: its code is at least that of the first string.
  static constexpr uint32_t kEmpty = 0;

  static uint32_t Hash(uint32_t key) { return (key * 2654435761u) >> 19; }

  // How many of the `n` bytes at `p` are `c`, before the first that is not
  // (eight at a time where the words are little-endian).
  static uint32_t RunLength(const uint8_t* p, uint32_t n, uint8_t c) {
    uint32_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
      const uint64_t pattern = 0x0101010101010101ull * c;
      for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (const uint64_t differ = word ^ pattern; differ != 0) return i + uint32_t(std::countr_zero(differ) / 8);
      }
    }
    while (i < n && p[i] == c) ++i;
    return i;
  }

  // The code just given to a new string is taken: true, or false when that
  // was the last one and the table started afresh (after a clear code).
  bool AddedCode() {
    AdvanceCode();
    if (m_nextCode < kMaxCodes) return true;
    PutCode(m_clearCode);
    ResetTable();
    return false;
  }
  void ResetRuns() {
    for (std::vector<uint16_t>& runs : m_runs) runs.clear();
  }
  void ResetTable() {
    m_table.fill(kEmpty);
    m_nextCode = m_endCode + 1;
    m_codeBits = m_rootBits + 1;
  }
  // Every code written after a clear moves the reader's next free code on by
  // one; the code width grows once that passes the current width's range.
  void AdvanceCode() {
    if (m_nextCode < kMaxCodes) ++m_nextCode;
    if (m_nextCode > (1u << m_codeBits) && m_codeBits < 12) ++m_codeBits;
  }
  void PutCode(uint32_t code) {
    m_bits |= uint64_t(code) << m_bitCount;
    m_bitCount += m_codeBits;
    while (m_bitCount >= 8) {
      PutByte(uint8_t(m_bits));
      m_bits >>= 8;
      m_bitCount -= 8;
    }
  }
  void PutByte(uint8_t b) {
    m_block[m_blockFill++] = b;
    if (m_blockFill == 255) FlushBlock();
  }
  void FlushBlock() {
    if (m_blockFill == 0) return;
    m_out.push_back(uint8_t(m_blockFill));
    m_out.insert(m_out.end(), m_block.begin(), m_block.begin() + m_blockFill);
    m_blockFill = 0;
  }

  std::vector<uint8_t>& m_out;
  const uint32_t m_rootBits;
  const uint32_t m_clearCode;
  const uint32_t m_endCode;
  std::array<uint32_t, kTableSize> m_table{};  // (prefix << 20) | (byte << 12) | code
  uint32_t m_nextCode = 0;
  uint32_t m_codeBits = 0;
  uint64_t m_bits = 0;
  uint32_t m_bitCount = 0;
  std::array<uint8_t, 255> m_block{};
  uint32_t m_blockFill = 0;
  int32_t m_prefix = -1;  // the string matched so far, -1 before the first pixel
  // When m_runLength > 0, the string matched so far is m_runByte repeated
  // that many times.
  uint8_t m_runByte = 0;
  uint32_t m_runLength = 0;
  // The codes of each byte repeated 2, 3, ... times: the table holds a
  // byte's repetitions up to some length and none longer, since each is
  // added only once the one shorter by one has been matched.
  std::array<std::vector<uint16_t>, 256> m_runs;
};

}  // namespace

uint64_t GifSubBlockBytes(const uint8_t* data, size_t size, size_t pos) {
  uint64_t bytes = 0;
  while (pos < size && data[pos] != 0) {
    const size_t length = data[pos];
    bytes += std::min(length, size - pos - 1);
    pos += length + 1;
  }
  return bytes;
}

bool ReadGifCanvas(const uint8_t* data, size_t size, GifCanvas& canvas) {
  if (data == nullptr || size < 13) return false;
  const uint64_t screenWidth = ReadLe16(data + 6), screenHeight = ReadLe16(data + 8);
  size_t pos = 13 + ((data[10] & 0x80) ? 3u << ((data[10] & 7) + 1) : 0);
  while (pos < size) {
    if (data[pos] == 0x21) {  // extension: label, then sub-blocks
      pos += 2;
      while (pos < size && data[pos] != 0) pos += size_t(data[pos]) + 1;
      ++pos;
    } else if (data[pos] == 0x2C) {
      if (size - pos < 9) return false;
      const uint8_t* d = data + pos;
      const uint64_t left = ReadLe16(d + 1), top = ReadLe16(d + 3), width = ReadLe16(d + 5),
                     height = ReadLe16(d + 7);
      canvas.width = std::max(screenWidth, left + width);
      canvas.height = std::max(screenHeight, top + height);
      canvas.drawn = width * height;
      // The local colour table and the LZW code size come before the data.
      const size_t table = size - pos > 9 && (d[9] & 0x80) ? 3u << ((d[9] & 7) + 1) : 0;
      canvas.dataBytes = GifSubBlockBytes(data, size, pos + 10 + table + 1);
      return true;
    } else {
      return false;
    }
  }
  return false;
}

bool DecodeGif(const uint8_t* data, size_t size, CKitImage& out) {
  if (data == nullptr || size < 13 ||
      (std::memcmp(data, "GIF87a", 6) != 0 && std::memcmp(data, "GIF89a", 6) != 0)) {
    return KitFail(KitErrorCode::NotRecognised, "GIF: no GIF87a or GIF89a signature");
  }
  MemoryReader reader{data, size, 0};
  int error = 0;
  GifCloser closer{DGifOpen(&reader, ReadFromMemory, &error)};
  GifFileType* gif = closer.gif;
  if (gif == nullptr) return GifFailed(error);

  int32_t transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) != GIF_OK) return GifFailed(gif);
    if (type == TERMINATE_RECORD_TYPE) return KitFail(KitErrorCode::Corrupt, "GIF: no image in the file");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) != GIF_OK) return GifFailed(gif);
      // Extension blocks come with their length in the first byte.
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
        transparent = (block[1] & 0x01) ? int32_t(block[4]) : -1;
      }
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif, &block) != GIF_OK) return GifFailed(gif);
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) return KitFail(KitErrorCode::Corrupt, "GIF: unknown record type");
    if (DGifGetImageDesc(gif) != GIF_OK) return GifFailed(gif);
    break;
  }

  const GifImageDesc& desc = gif->Image;
  if (desc.Width <= 0 || desc.Height <= 0 || desc.Left < 0 || desc.Top < 0) {
    return KitFailf(KitErrorCode::Corrupt, "GIF: image of %d x %d at %d,%d", desc.Width, desc.Height,
                    desc.Left, desc.Top);
  }
  // The canvas is the logical screen, grown if the image reaches past it.
  const uint64_t width = std::max<uint64_t>(uint64_t(gif->SWidth), uint64_t(desc.Left) + uint64_t(desc.Width));
  const uint64_t height =
      std::max<uint64_t>(uint64_t(gif->SHeight), uint64_t(desc.Top) + uint64_t(desc.Height));
  if (!CheckPictureSize("GIF", width, height, 8)) return false;
  // The screen beyond the image is background: the image data must fill
  // the image, and the screen may reach only a fixed margin past it
  // (kDeclaredCanvasRules). Refused before the canvas is reserved.
  const uint64_t dataBytes = GifSubBlockBytes(data, size, reader.pos);
  if (!CheckDeclaredCanvas(DeclaredCanvasRuleFor(kKitFormatGif), width, height,
                           uint64_t(desc.Width) * uint64_t(desc.Height), dataBytes)) {
    return false;
  }

  CKitImage image;
  if (!CreatePicture("GIF", image, uint32_t(width), uint32_t(height), 8)) return false;
  const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
  if (map != nullptr && map->Colors != nullptr) {
    for (int k = 0; k < map->ColorCount && k < 256; ++k) {
      image.SetPaletteColor(uint32_t(k), MakeRgb(map->Colors[k].Red, map->Colors[k].Green, map->Colors[k].Blue));
    }
  } else {
    for (uint32_t k = 0; k < 256; ++k) image.SetPaletteColor(k, MakeRgb(uint8_t(k), uint8_t(k), uint8_t(k)));
  }
  const uint8_t background = uint8_t(gif->SBackGroundColor);
  if (background != 0 && (uint64_t(desc.Width) < width || uint64_t(desc.Height) < height)) {
    std::memset(image.GetBits(), background, image.GetPixelBytes());
  }
  if (!ReadFrame(gif, image)) return false;
  if (transparent >= 0) {
    // The transparent entry shows white; the index stays, so that a GIF
    // written from this picture is transparent in the same places.
    image.SetPaletteColor(uint32_t(transparent), MakeRgb(255, 255, 255));
    image.SetTransparentIndex(transparent);
  }
  out.Transfer(image);
  return true;
}

// A GIF of one image written row by row: the header, colour table, graphic
// control extension and image descriptor first, then the LZW data of the
// rows as they come, then the trailer.
class CGifRowEncoder final : public CKitRowEncoder {
 public:
  static std::unique_ptr<CKitRowEncoder> Create(const KitPictureShape& shape) {
    const uint32_t bpp = shape.bpp;
    if ((bpp != 1 && bpp != 4 && bpp != 8) || shape.palette == nullptr || shape.width == 0 || shape.height == 0) {
      KitFailf(KitErrorCode::Unsupported, "GIF: cannot write a picture of %u bits per pixel", bpp);
      return nullptr;
    }
    if (shape.width > 0xFFFF || shape.height > 0xFFFF) {
      KitFailf(KitErrorCode::TooLarge, "GIF: %u x %u is beyond the 65535 pixels a GIF side holds", shape.width,
               shape.height);
      return nullptr;
    }
    return std::unique_ptr<CKitRowEncoder>(new CGifRowEncoder(shape));
  }

  bool Begin(CKitByteSink& sink) override {
    m_sink = &sink;
    const uint32_t bpp = m_shape.bpp, width = m_shape.width, height = m_shape.height;
    const uint32_t colors = 1u << bpp;
    const int32_t transparent = m_shape.transparentIndex;
    const bool hasTransparent = transparent >= 0 && uint32_t(transparent) < colors;
    try {
      const uint64_t estimate = 800 + uint64_t(width) * height * bpp / 16;
      m_out.reserve(size_t(std::min<uint64_t>(estimate, kChunkBytes + 1024)));
      sink.Reserve(size_t(estimate));
      const char* signature = "GIF89a";
      m_out.insert(m_out.end(), signature, signature + 6);
      AppendLe16(m_out, width);
      AppendLe16(m_out, height);
      // Global table of 2^bpp entries, background 0, aspect 0.
      m_out.insert(m_out.end(), {uint8_t(0xE0 | (bpp - 1)), 0x00, 0x00});
      for (uint32_t k = 0; k < colors; ++k) {
        const RgbQuad c = m_shape.palette[k];
        m_out.insert(m_out.end(), {c.red, c.green, c.blue});
      }
      // Graphic control extension: no disposal, no delay, optional transparency.
      m_out.insert(m_out.end(), {0x21, 0xF9, 0x04, uint8_t(hasTransparent ? 0x01 : 0x00), 0x00, 0x00,
                                 uint8_t(hasTransparent ? transparent : 0), 0x00});
      // Image descriptor: whole screen, no local table, not interlaced.
      m_out.insert(m_out.end(), {0x2C, 0x00, 0x00, 0x00, 0x00});
      AppendLe16(m_out, width);
      AppendLe16(m_out, height);
      m_out.push_back(0x00);
      if (bpp < 8) m_indices.resize(width);
      m_lzw.Begin();
    } catch (const std::bad_alloc&) {
      return NoMemory();
    }
    return true;
  }

  bool WriteRows(const uint8_t* top, uint32_t count, ptrdiff_t step) override {
    try {
      for (uint32_t i = 0; i < count; ++i, top += step, ++m_next) {
        if (m_next % 32 == 0 && KitAbortRequested()) return KitFail(KitErrorCode::Aborted, "GIF: writing aborted");
        const uint8_t* row = top;
        if (m_shape.bpp < 8) {
          KitUnpackIndices(top, m_shape.width, m_shape.bpp, m_indices.data());
          row = m_indices.data();
        }
        m_lzw.Compress(row, m_shape.width);
        if (m_out.size() >= kChunkBytes && !Pass()) return false;
      }
    } catch (const std::bad_alloc&) {
      return NoMemory();
    }
    return true;
  }

  bool Finish() override {
    try {
      m_lzw.End();
      m_out.push_back(0x3B);
    } catch (const std::bad_alloc&) {
      return NoMemory();
    }
    return Pass();
  }

 private:
  // Data is handed to the sink in pieces of about this size.
  static constexpr size_t kChunkBytes = size_t(64) << 10;

  explicit CGifRowEncoder(const KitPictureShape& shape)
      : m_shape(shape), m_lzw(m_out, shape.bpp == 1 ? 2 : shape.bpp) {}

  // Hands the data compressed so far to the sink.
  bool Pass() {
    const bool ok = m_sink->Append(m_out.data(), m_out.size());
    m_out.clear();
    return ok;
  }
  static bool NoMemory() { return KitFail(KitErrorCode::NoMemory, "GIF: not enough memory for the encoded data"); }

  KitPictureShape m_shape;
  std::vector<uint8_t> m_out;
  GifLzwWriter m_lzw;
  std::vector<uint8_t> m_indices;
  CKitByteSink* m_sink = nullptr;
  uint32_t m_next = 0;
};

std::unique_ptr<CKitRowEncoder> CreateGifRowEncoder(const KitPictureShape& shape) { return CGifRowEncoder::Create(shape); }

bool EncodeGif(const CKitImage& image, std::vector<uint8_t>& out) { return image.Encode(out, kKitFormatGif); }

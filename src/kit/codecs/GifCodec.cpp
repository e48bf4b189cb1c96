// GIF: decoding of the first image of a file through giflib; encoding of
// 8-bit pictures with our own LZW compressor.
#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstring>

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
  auto readRow = [&](uint32_t y) {
    if (DGifGetLine(gif, line.data(), int(width)) != GIF_OK) return false;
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

class GifLzwWriter {
 public:
  // Thrown out of Compress when the thread's abort flag is set.
  struct Aborted {};

  explicit GifLzwWriter(std::vector<uint8_t>& out) : m_out(out) {}

  void Compress(const CKitImage& image) {
    m_out.push_back(kRootBits);
    ResetTable();
    PutCode(kClearCode);
    int32_t prefix = -1;
    for (uint32_t y = 0; y < image.GetHeight(); ++y) {
      if (y % 32 == 0 && KitAbortRequested()) throw Aborted{};
      const uint8_t* row = image.GetRowFromTop(y);
      for (uint32_t x = 0; x < image.GetWidth(); ++x) {
        const uint8_t c = row[x];
        if (prefix < 0) {
          prefix = c;
          continue;
        }
        const uint32_t key = (uint32_t(prefix) << 8) | c;
        uint32_t slot = Hash(key);
        while (m_keys[slot] != kEmpty) {
          if (m_keys[slot] == key) break;
          slot = (slot + 1) & (kTableSize - 1);
        }
        if (m_keys[slot] == key) {
          prefix = m_codes[slot];
          continue;
        }
        PutCode(uint32_t(prefix));
        if (m_nextCode < kMaxCodes) {
          m_keys[slot] = key;
          m_codes[slot] = uint16_t(m_nextCode);
        }
        AdvanceCode();
        if (m_nextCode >= kMaxCodes) {
          PutCode(kClearCode);
          ResetTable();
        }
        prefix = c;
      }
    }
    if (prefix >= 0) {
      PutCode(uint32_t(prefix));
      AdvanceCode();
    }
    PutCode(kEndCode);
    if (m_bitCount > 0) PutByte(uint8_t(m_bits));
    FlushBlock();
    m_out.push_back(0);  // block terminator
  }

 private:
  static constexpr uint8_t kRootBits = 8;
  static constexpr uint32_t kClearCode = 256;
  static constexpr uint32_t kEndCode = 257;
  static constexpr uint32_t kMaxCodes = 4096;
  static constexpr uint32_t kTableSize = 8192;
  static constexpr uint32_t kEmpty = UINT32_MAX;

  static uint32_t Hash(uint32_t key) { return (key * 2654435761u) >> 19; }

  void ResetTable() {
    m_keys.fill(kEmpty);
    m_nextCode = kEndCode + 1;
    m_codeBits = kRootBits + 1;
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
  std::array<uint32_t, kTableSize> m_keys{};
  std::array<uint16_t, kTableSize> m_codes{};
  uint32_t m_nextCode = 0;
  uint32_t m_codeBits = 0;
  uint64_t m_bits = 0;
  uint32_t m_bitCount = 0;
  std::array<uint8_t, 255> m_block{};
  uint32_t m_blockFill = 0;
};

}  // namespace

bool DecodeGif(const uint8_t* data, size_t size, CKitImage& out) {
  if (data == nullptr || size < 13) return false;
  if (std::memcmp(data, "GIF87a", 6) != 0 && std::memcmp(data, "GIF89a", 6) != 0) return false;
  MemoryReader reader{data, size, 0};
  int error = 0;
  GifCloser closer{DGifOpen(&reader, ReadFromMemory, &error)};
  GifFileType* gif = closer.gif;
  if (gif == nullptr) return false;

  int32_t transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) != GIF_OK) return false;
    if (type == TERMINATE_RECORD_TYPE) return false;  // no image at all
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) != GIF_OK) return false;
      // Extension blocks come with their length in the first byte.
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
        transparent = (block[1] & 0x01) ? int32_t(block[4]) : -1;
      }
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif, &block) != GIF_OK) return false;
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) return false;
    if (DGifGetImageDesc(gif) != GIF_OK) return false;
    break;
  }

  const GifImageDesc& desc = gif->Image;
  if (desc.Width <= 0 || desc.Height <= 0 || desc.Left < 0 || desc.Top < 0) return false;
  // The canvas is the logical screen, grown if the image reaches past it.
  const uint64_t width = std::max<uint64_t>(uint64_t(gif->SWidth), uint64_t(desc.Left) + uint64_t(desc.Width));
  const uint64_t height =
      std::max<uint64_t>(uint64_t(gif->SHeight), uint64_t(desc.Top) + uint64_t(desc.Height));
  if (!CKitImage::SizeAllowed(width, height, 8)) return false;
  // LZW codes are at least 3 bits and stand for strings of at most 4096
  // pixels, so the data cannot hold more than 4096 x 8 / 3 pixels per byte.
  // A picture (or screen) far beyond that is a damaged or hostile header:
  // refuse it before reserving its canvas.
  constexpr uint64_t kMaxPixelsPerByte = 11000;
  constexpr uint64_t kScreenSlack = uint64_t(1) << 22;
  if (uint64_t(desc.Width) * uint64_t(desc.Height) > kMaxPixelsPerByte * size ||
      width * height > kMaxPixelsPerByte * size + kScreenSlack) {
    return false;
  }

  CKitImage image;
  if (!image.Create(uint32_t(width), uint32_t(height), 8)) return false;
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

bool EncodeGif(const CKitImage& image, std::vector<uint8_t>& out) {
  if (!image.IsValid() || image.GetBpp() != 8) return false;
  const uint32_t width = image.GetWidth(), height = image.GetHeight();
  if (width > 0xFFFF || height > 0xFFFF) return false;
  const int32_t transparent = image.GetTransparentIndex();
  const bool hasTransparent = transparent >= 0 && transparent < 256;

  std::vector<uint8_t> bytes;
  try {
    bytes.reserve(800 + size_t(width) * height / 2);
    const char* signature = "GIF89a";
    bytes.insert(bytes.end(), signature, signature + 6);
    AppendLe16(bytes, width);
    AppendLe16(bytes, height);
    bytes.insert(bytes.end(), {0xE7, 0x00, 0x00});  // 256-entry global table, background 0, aspect 0
    for (uint32_t k = 0; k < 256; ++k) {
      RgbQuad c = image.GetPaletteColor(k);
      bytes.insert(bytes.end(), {c.red, c.green, c.blue});
    }
    // Graphic control extension: no disposal, no delay, optional transparency.
    bytes.insert(bytes.end(), {0x21, 0xF9, 0x04, uint8_t(hasTransparent ? 0x01 : 0x00), 0x00, 0x00,
                               uint8_t(hasTransparent ? transparent : 0), 0x00});
    // Image descriptor: whole screen, no local table, not interlaced.
    bytes.insert(bytes.end(), {0x2C, 0x00, 0x00, 0x00, 0x00});
    AppendLe16(bytes, width);
    AppendLe16(bytes, height);
    bytes.push_back(0x00);
    GifLzwWriter(bytes).Compress(image);
    bytes.push_back(0x3B);
  } catch (const GifLzwWriter::Aborted&) {
    return KitFail(KitErrorCode::Aborted, "GIF: writing aborted");
  } catch (...) {
    return false;
  }
  out.swap(bytes);
  return true;
}

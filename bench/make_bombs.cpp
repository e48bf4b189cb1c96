// Writes small hostile files into a folder: each declares far more picture
// than its bytes can hold, or makes a reader decode the same data over and
// over. Used to measure how much memory and time the readers spend before
// refusing them (run `zelk export --format bmp` on each under
// /usr/bin/time -v).
//
//   kap_huge.kap     120-byte chart with RA=32768,32768 and no row data
//   mjp_huge.mjp     28-byte .mjp: 32768 x 32768 canvas, no tiles
//   zelk_huge.zelk   ZELK file declaring 32768 x 32768 with a 1 x 1 grid
//   rle_huge.bmp     120-byte RLE8 bitmap of 32768 x 32768: end-of-bitmap
//   png_huge.png     73-byte PNG whose IHDR says 32768 x 32768
//   ico_repeat.ico   2,000 directory entries all pointing at one valid,
//                    blank 8192 x 8192 PNG
//   ico_repeat_bad.ico the same, but the PNG's last IDAT chunk carries a
//                    wrong CRC: a reader that falls back on the other entries
//                    when one fails decodes almost the whole picture 2,000
//                    times
//   zelk_repeat.zelk 20,000 index entries (200 x 100 frames of 128) pointing at
//                    one 2048 x 2048 frame
//   mjp_repeat.mjp   20,000 tile records placing one 2048 x 2048 tile
//
// Usage: make_bombs FOLDER
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/ZelkFormat.h"
#include "kit/ByteOrder.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void Le16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Be32(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
void Text(Bytes& b, const char* s) { b.insert(b.end(), s, s + std::strlen(s)); }

void Chunk(Bytes& png, const char* type, const Bytes& body, bool badCrc = false) {
  Be32(png, uint32_t(body.size()));
  const size_t start = png.size();
  Text(png, type);
  png.insert(png.end(), body.begin(), body.end());
  uint32_t crc = uint32_t(crc32(0, png.data() + start, uInt(png.size() - start)));
  Be32(png, badCrc ? ~crc : crc);
}

Bytes Ihdr(uint32_t width, uint32_t height, uint8_t depth, uint8_t colorType) {
  Bytes b;
  Be32(b, width);
  Be32(b, height);
  b.insert(b.end(), {depth, colorType, 0, 0, 0});
  return b;
}

// A blank grey PNG of the given depth, compressed as far as zlib goes.
// With `badLastCrc` the last of its two IDAT chunks carries a wrong CRC, so
// a decoder works through almost the whole picture before failing.
Bytes BlankPng(uint32_t width, uint32_t height, uint8_t depth, bool badLastCrc) {
  const size_t rowBytes = 1 + (size_t(width) * depth + 7) / 8;
  Bytes raw(rowBytes * height, 0);
  uLongf packedSize = compressBound(uLong(raw.size()));
  Bytes packed(packedSize);
  compress2(packed.data(), &packedSize, raw.data(), uLong(raw.size()), 9);
  packed.resize(packedSize);
  Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Chunk(png, "IHDR", Ihdr(width, height, depth, 0));
  const size_t half = packed.size() - 16;
  Chunk(png, "IDAT", Bytes(packed.begin(), packed.begin() + long(half)));
  Chunk(png, "IDAT", Bytes(packed.begin() + long(half), packed.end()), badLastCrc);
  Chunk(png, "IEND", {});
  return png;
}

Bytes HugeKap() {
  Bytes b;
  Text(b, "! test chart\r\nVER/3.0\r\nBSB/NA=HUGE,NU=1\r\n    RA=32768,32768,DU=254\r\n");
  Text(b, "RGB/1,0,0,0\r\nRGB/2,255,255,255\r\nIFM/1\r\n");
  b.push_back(0x1A);
  b.push_back(0x00);
  b.push_back(0x01);
  while (b.size() < 120) b.push_back(0x00);
  return b;
}

Bytes HugeMjp() {
  Bytes b(8, 0);
  Le32(b, 28);  // data base
  Le32(b, 0);
  Le32(b, 32768);
  Le32(b, 32768);
  Le32(b, 0);  // no tiles
  return b;
}

Bytes HugeRleBmp() {
  Bytes b = {'B', 'M'};
  Le32(b, 120);
  Le32(b, 0);
  Le32(b, 14 + 40 + 64);
  Le32(b, 40);
  Le32(b, 32768);
  Le32(b, 32768);
  Le16(b, 1);
  Le16(b, 8);
  Le32(b, 1);  // RLE8
  Le32(b, 2);
  Le32(b, 3780);
  Le32(b, 3780);
  Le32(b, 16);
  Le32(b, 0);
  for (int k = 0; k < 16; ++k) Le32(b, uint32_t(k * 0x111111));
  b.push_back(0);
  b.push_back(1);  // end of bitmap
  return b;
}

Bytes HugePng() {
  Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Chunk(png, "IHDR", Ihdr(32768, 32768, 8, 2));
  Bytes idat = {0x78, 0x9C, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0};
  Chunk(png, "IDAT", idat);
  Chunk(png, "IEND", {});
  return png;
}

Bytes RepeatIco(bool badLastCrc) {
  const uint32_t count = 2000;
  const Bytes png = BlankPng(8192, 8192, 1, badLastCrc);
  Bytes b;
  Le16(b, 0);
  Le16(b, 1);
  Le16(b, uint16_t(count));
  const uint32_t at = 6 + 16 * count;
  for (uint32_t k = 0; k < count; ++k) {
    b.insert(b.end(), {0, 0, 0, 0});
    Le16(b, 1);
    Le16(b, 1);
    Le32(b, uint32_t(png.size()));
    Le32(b, at);
  }
  b.insert(b.end(), png.begin(), png.end());
  return b;
}

// ZELK file with a `columns` x `rows` grid of `frameSide` frames over an
// image of `width` x `height`, every index entry naming the same `frame`.
Bytes Zelk(uint32_t columns, uint32_t rows, uint32_t frameSide, uint32_t width, uint32_t height,
           const Bytes& frame) {
  const uint32_t entries = kZelkFirstFrameEntry + columns * rows;
  const uint32_t indexOffset = kZelkPreviewOffset;
  const uint32_t frameAt = indexOffset + entries * kZelkIndexEntrySize;
  ZelkFileHeader h;
  std::memcpy(h.magic, kZelkMagic, 4);
  h.version = kZelkVersion;
  h.headerSize = kZelkHeaderSize;
  h.prefixOffset = frameAt;
  h.prefixLength = 0;
  h.indexOffset = indexOffset;
  h.firstFrameEntry = kZelkFirstFrameEntry;
  h.entryCount = entries;
  h.frameWidth = frameSide;
  h.frameHeight = frameSide;
  h.columns = columns;
  h.rows = rows;
  h.imageWidth = width;
  h.imageHeight = height;
  h.levelTableOffset = kZelkLevelTableOffset;
  h.levelTableSlots = kZelkLevelSlots;
  Bytes b(kZelkPreviewOffset, 0);
  h.Store(b.data());
  ZelkLevelRecord level{kZelkZoomTable[0], h.prefixOffset, 0, indexOffset, h.firstFrameEntry,
                        entries, frameSide, frameSide, columns, rows};
  level.Store(b.data() + kZelkLevelTableOffset);
  for (uint32_t k = 0; k < entries; ++k) {
    Le32(b, frameAt);
    Le32(b, uint32_t(frame.size()));
  }
  b.insert(b.end(), frame.begin(), frame.end());
  return b;
}

Bytes RepeatMjp() {
  const uint32_t count = 20000;
  const Bytes tile = BlankPng(2048, 2048, 8, false);
  Bytes b(8, 0);
  Le32(b, 0);  // data base
  Le32(b, 0);
  Le32(b, 2048);
  Le32(b, 2048);
  Le32(b, count);
  const uint32_t at = 28 + 24 * count;
  for (uint32_t k = 0; k < count; ++k) {
    Le32(b, 0);
    Le32(b, 0);
    Le32(b, 0);
    Le32(b, 0);
    Le32(b, at);
    Le32(b, uint32_t(tile.size()));
  }
  b.insert(b.end(), tile.begin(), tile.end());
  return b;
}

bool Write(const std::string& path, const Bytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_bombs FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  const Bytes smallFrame = BlankPng(256, 256, 8, false);
  const struct {
    const char* name;
    Bytes bytes;
  } files[] = {
      {"kap_huge.kap", HugeKap()},
      {"mjp_huge.mjp", HugeMjp()},
      {"zelk_huge.zelk", Zelk(1, 1, 256, 32768, 32768, smallFrame)},
      {"rle_huge.bmp", HugeRleBmp()},
      {"png_huge.png", HugePng()},
      {"ico_repeat.ico", RepeatIco(false)},
      {"ico_repeat_bad.ico", RepeatIco(true)},
      {"zelk_repeat.zelk", Zelk(200, 100, 128, 200 * 128, 100 * 128,
                                BlankPng(2048, 2048, 8, false))},
      {"mjp_repeat.mjp", RepeatMjp()},
  };
  for (const auto& f : files) {
    if (!Write(folder + "/" + f.name, f.bytes)) {
      std::fprintf(stderr, "make_bombs: cannot write %s/%s\n", folder.c_str(), f.name);
      return 1;
    }
    std::printf("%-19s %zu bytes\n", f.name, f.bytes.size());
  }
  return 0;
}

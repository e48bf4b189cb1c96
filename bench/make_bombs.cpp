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
//   tiff_padded.tif  610 KiB TIFF of 100000 x 100000 at 1 bit: 6,250 strips
//                    all pointing at one deflate block, then zeros
//   tiff_padded_huge.tif the same at 1048576 x 1048576, 64 MiB of padding
//   kap_padded.kap   32768 x 32768 chart whose rows all share one record,
//                    300 KiB of zeros before the row index
//   png_wide.png     1-bit grey PNG of 1048576 x 1024 (about 130 KB)
//   png_row.png      8-bit grey PNG of 1048576 x 1: one row, whose frames
//                    are still built at the full frame size
//   kap_row.kap      chart of RA=1048576,1, its one row of one colour (with
//                    4 KiB of padding: as much row data as the reader asks)
//
// With --large, instead, two big files for stopping work part way:
//   huge_file.gif    2 GiB of zeros (sparse): read whole before decoding
//   gigapixel.png    interlaced 8-bit grey PNG of 32768 x 32768 (about
//                    1 MB): loaded whole, a gigapixel
//
// Usage: make_bombs [--large] FOLDER
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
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

// A little-endian 1-bit deflate TIFF of `side` x `side` pixels in strips of
// 16 rows, every strip pointing at the same compressed block of zeros, the
// file padded with zeros to `padTo` bytes.
Bytes PaddedTiff(uint32_t side, size_t padTo) {
  const uint32_t rows = 16;
  const uint32_t strips = (side + rows - 1) / rows;
  Bytes raw(size_t(side + 7) / 8 * rows, 0);
  uLongf packedSize = compressBound(uLong(raw.size()));
  Bytes packed(packedSize);
  compress2(packed.data(), &packedSize, raw.data(), uLong(raw.size()), 9);
  packed.resize(packedSize);
  const uint32_t entries = 10;
  const uint32_t offsetsAt = 8 + 2 + entries * 12 + 4;
  const uint32_t countsAt = offsetsAt + 4 * strips;
  const uint32_t dataAt = countsAt + 4 * strips;
  Bytes b = {'I', 'I', 42, 0};
  Le32(b, 8);
  Le16(b, uint16_t(entries));
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    Le16(b, tag);
    Le16(b, type);
    Le32(b, count);
    Le32(b, value);
  };
  entry(256, 4, 1, side);             // width
  entry(257, 4, 1, side);             // length
  entry(258, 3, 1, 1);                // 1 bit
  entry(259, 3, 1, 8);                // deflate
  entry(262, 3, 1, 1);                // black is zero
  entry(273, 4, strips, offsetsAt);   // strip offsets
  entry(277, 3, 1, 1);                // one sample
  entry(278, 4, 1, rows);             // rows per strip
  entry(279, 4, strips, countsAt);    // strip byte counts
  entry(284, 3, 1, 1);                // contiguous
  Le32(b, 0);
  for (uint32_t k = 0; k < strips; ++k) Le32(b, dataAt);
  for (uint32_t k = 0; k < strips; ++k) Le32(b, uint32_t(packed.size()));
  b.insert(b.end(), packed.begin(), packed.end());
  if (b.size() < padTo) b.resize(padTo, 0);
  return b;
}

// A chart of `side` x `side` at depth 1 whose rows all point at one record,
// with `padding` zeros between the record and the row index.
// A chart of width x height whose rows all share one record: a run of the
// whole width in colour 1, `padding` zeros before the row index.
Bytes OneRunKap(const char* name, uint32_t width, uint32_t height, size_t padding) {
  Bytes b;
  Text(b, "! one-run chart\r\nVER/3.0\r\nBSB/NA=");
  Text(b, name);
  Text(b, ",NU=1\r\n    RA=");
  Text(b, (std::to_string(width) + "," + std::to_string(height) + ",DU=254\r\n").c_str());
  Text(b, "RGB/1,0,0,0\r\nIFM/1\r\n");
  b.insert(b.end(), {0x1A, 0x00, 0x01});
  const uint32_t record = uint32_t(b.size());
  b.push_back(0x01);  // row number 1
  // One run of `width` pixels of value 1: 6 length bits in the first byte.
  const uint32_t length = width - 1;
  int more = 0;
  while ((length >> (6 + 7 * more)) != 0) ++more;
  b.push_back(uint8_t(0x40 | (length >> (7 * more)) | (more ? 0x80 : 0)));
  for (int k = more - 1; k >= 0; --k) b.push_back(uint8_t(((length >> (7 * k)) & 0x7F) | (k ? 0x80 : 0)));
  b.push_back(0x00);
  b.resize(b.size() + padding, 0);
  const uint32_t indexAt = uint32_t(b.size());
  for (uint32_t y = 0; y < height; ++y) Be32(b, record);
  Be32(b, indexAt);
  return b;
}

Bytes PaddedKap(uint32_t side, size_t padding) { return OneRunKap("PADDED", side, side, padding); }
Bytes RowKap(uint32_t width) { return OneRunKap("ROW", width, 1, 4096); }

// An interlaced 8-bit grey PNG of `side` x `side` zeros, compressed as the
// raw passes stream through zlib (the gigabyte of raw data is never held).
Bytes InterlacedPng(uint32_t side) {
  static const uint32_t kPass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                       {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  z_stream z{};
  deflateInit(&z, 9);
  Bytes packed;
  Bytes zeros(size_t(side) + 1, 0), out(1 << 20);
  auto feed = [&](int flush) {
    do {
      z.next_out = out.data();
      z.avail_out = uInt(out.size());
      deflate(&z, flush);
      packed.insert(packed.end(), out.data(), out.data() + (out.size() - z.avail_out));
    } while (z.avail_out == 0);
  };
  for (const auto& p : kPass) {
    const uint32_t width = (side - p[0] + p[2] - 1) / p[2];
    const uint32_t rows = (side - p[1] + p[3] - 1) / p[3];
    for (uint32_t y = 0; y < rows; ++y) {
      z.next_in = zeros.data();
      z.avail_in = uInt(width + 1);  // filter byte and the row
      feed(Z_NO_FLUSH);
    }
  }
  feed(Z_FINISH);
  deflateEnd(&z);
  Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr = Ihdr(side, side, 8, 0);
  ihdr[12] = 1;  // Adam7
  Chunk(png, "IHDR", ihdr);
  for (size_t at = 0; at < packed.size(); at += 1 << 20)
    Chunk(png, "IDAT", Bytes(packed.begin() + long(at), packed.begin() + long(std::min(packed.size(), at + (1 << 20)))));
  Chunk(png, "IEND", {});
  return png;
}

bool Write(const std::string& path, const Bytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  const bool large = argc == 3 && std::string(argv[1]) == "--large";
  if (argc != 2 && !large) {
    std::fprintf(stderr, "usage: make_bombs [--large] FOLDER\n");
    return 2;
  }
  const std::string folder = argv[argc - 1];
  if (large) {
    const std::string sparse = folder + "/huge_file.gif";
    FILE* f = std::fopen(sparse.c_str(), "wb");
    if (!f || ::ftruncate(::fileno(f), off_t(2) << 30) != 0 || std::fclose(f) != 0) {
      std::fprintf(stderr, "make_bombs: cannot write %s\n", sparse.c_str());
      return 1;
    }
    std::printf("%-19s %llu bytes\n", "huge_file.gif", 2ull << 30);
    const Bytes png = InterlacedPng(32768);
    if (!Write(folder + "/gigapixel.png", png)) {
      std::fprintf(stderr, "make_bombs: cannot write %s/gigapixel.png\n", folder.c_str());
      return 1;
    }
    std::printf("%-19s %zu bytes\n", "gigapixel.png", png.size());
    return 0;
  }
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
      {"tiff_padded.tif", PaddedTiff(100000, 610 << 10)},
      {"tiff_padded_huge.tif", PaddedTiff(1048576, 64 << 20)},
      {"kap_padded.kap", PaddedKap(32768, 300 << 10)},
      {"png_wide.png", BlankPng(1048576, 1024, 1, false)},
      {"png_row.png", BlankPng(1048576, 1, 8, false)},
      {"kap_row.kap", RowKap(1048576)},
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

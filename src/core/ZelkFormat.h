// ZELK container layout: file header, level table records, frame index
// entries and the zoom table. All integers in the file are unsigned 32-bit
// little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "kit/ByteOrder.h"

constexpr char kZelkMagic[4] = {'Z', 'L', 'K', 'M'};
constexpr uint32_t kZelkVersion = 257;
constexpr uint32_t kZelkHeaderSize = 444;
constexpr uint32_t kZelkLevelRecordSize = 40;
constexpr uint32_t kZelkLevelSlots = 16;
constexpr uint32_t kZelkLevelTableOffset = 444;
constexpr uint32_t kZelkLevelTableSize = kZelkLevelRecordSize * kZelkLevelSlots;  // 640
constexpr uint32_t kZelkPreviewOffset = kZelkHeaderSize + kZelkLevelTableSize;   // 1084
constexpr uint32_t kZelkFirstFrameEntry = 16;
constexpr uint32_t kZelkIndexEntrySize = 8;
// Smallest header a reader accepts.
constexpr uint32_t kZelkMinHeaderSize = 48;

// Shared prefix lengths of palette-mode frames.
constexpr uint32_t kZelkGifPrefixLength = 784;
constexpr uint32_t kZelkPngPrefixLength = 832;

// Zoom table in hundredths of a percent; the index is also the level table
// slot, the ZoomLevelsMask bit and the offset of the frame progress stage.
constexpr int kZelkZoomCount = 7;
constexpr std::array<uint32_t, kZelkZoomCount> kZelkZoomTable = {10000, 5000, 2500, 1000,
                                                                 500,   200,  100};


// One slot of the level table (40 bytes on disk).
struct ZelkLevelRecord {
  uint32_t zoom = 0;
  uint32_t prefixOffset = 0;
  uint32_t prefixLength = 0;
  uint32_t indexOffset = 0;
  uint32_t firstFrameEntry = 0;
  uint32_t entryCount = 0;
  uint32_t frameWidth = 0;
  uint32_t frameHeight = 0;
  uint32_t columns = 0;
  uint32_t rows = 0;

  void Store(uint8_t* out) const {
    const uint32_t v[10] = {zoom,       prefixOffset, prefixLength, indexOffset, firstFrameEntry,
                            entryCount, frameWidth,   frameHeight,  columns,     rows};
    for (int i = 0; i < 10; ++i) WriteLe32(out + 4 * i, v[i]);
  }
  static ZelkLevelRecord Parse(const uint8_t* in) {
    ZelkLevelRecord r;
    uint32_t* f[10] = {&r.zoom,       &r.prefixOffset, &r.prefixLength, &r.indexOffset,
                       &r.firstFrameEntry, &r.entryCount, &r.frameWidth, &r.frameHeight,
                       &r.columns,    &r.rows};
    for (int i = 0; i < 10; ++i) *f[i] = ReadLe32(in + 4 * i);
    return r;
  }
};

// The file header (444 bytes on disk); bytes 12..47 mirror bytes 4..39 of
// level table slot 0.
struct ZelkFileHeader {
  char magic[4] = {0, 0, 0, 0};
  uint32_t version = 0;
  uint32_t headerSize = 0;
  uint32_t prefixOffset = 0;
  uint32_t prefixLength = 0;
  uint32_t indexOffset = 0;
  uint32_t firstFrameEntry = 0;
  uint32_t entryCount = 0;
  uint32_t frameWidth = 0;
  uint32_t frameHeight = 0;
  uint32_t columns = 0;
  uint32_t rows = 0;
  uint32_t imageWidth = 0;
  uint32_t imageHeight = 0;
  uint32_t levelTableOffset = 0;
  uint32_t levelTableSlots = 0;

  // Writes the 444 bytes (reserved part zero).
  void Store(uint8_t* out) const {
    std::memset(out, 0, kZelkHeaderSize);
    std::memcpy(out, magic, 4);
    const uint32_t v[15] = {version,    headerSize, prefixOffset, prefixLength, indexOffset,
                            firstFrameEntry, entryCount, frameWidth, frameHeight, columns,
                            rows,       imageWidth, imageHeight, levelTableOffset, levelTableSlots};
    for (int i = 0; i < 15; ++i) WriteLe32(out + 4 + 4 * i, v[i]);
  }
  // Parses the first `size` bytes (at least 64 are needed for every field;
  // fields beyond `size` stay zero).
  static ZelkFileHeader Parse(const uint8_t* in, size_t size) {
    ZelkFileHeader h;
    if (size >= 4) std::memcpy(h.magic, in, 4);
    uint32_t* f[15] = {&h.version,   &h.headerSize, &h.prefixOffset, &h.prefixLength,
                       &h.indexOffset, &h.firstFrameEntry, &h.entryCount, &h.frameWidth,
                       &h.frameHeight, &h.columns,  &h.rows,        &h.imageWidth,
                       &h.imageHeight, &h.levelTableOffset, &h.levelTableSlots};
    for (int i = 0; i < 15; ++i) {
      size_t at = 4 + 4 * size_t(i);
      if (at + 4 <= size) *f[i] = ReadLe32(in + at);
    }
    return h;
  }
  bool HasMagic() const { return std::memcmp(magic, kZelkMagic, 4) == 0; }
};

struct ZelkIndexEntry {
  uint32_t offset = 0;
  uint32_t length = 0;
};

// Reading the ZELK layout back: the one place where the offsets, lengths and
// counts a file declares are checked, in 64-bit arithmetic, against the
// file's real size. The container reader, zelk info and extract and the fuzz
// targets take a file's structure only through these functions and do no
// arithmetic of their own on its fields.
//
// Acceptance rules: the file holds at least the 48 header bytes up to the
// row count (56, up to the image size, when the version is above 256); the
// magic is "ZLKM"; the header size field is at least 48; a level has at
// least one frame, and its frame entries (first frame entry on, columns x
// rows of them) lie within its entry count; its whole frame index and its
// shared prefix lie inside the file. Level 0's grid of frames covers the
// image and no column or row of frames lies wholly outside it, so a header
// cannot declare a picture its frames do not fill; no two of its frames
// share one tail (CheckZelkFrameTails), so a few bytes cannot stand for
// thousands of frames. The level table, a frame's tail and the
// preview are checked by the functions that hand them out, so that a reader
// refuses exactly what it would use.
//
// Every function that refuses returns a named error and records the reason
// with KitFail ("ZELK: the frame index lies outside the file").
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/ZelkFormat.h"

enum class ZelkLayoutError : int32_t {
  Ok = 0,
  ShortHeader,        // fewer header bytes than the fields need
  Signature,          // the magic is not "ZLKM"
  HeaderSize,         // the header size field is below 48
  EmptyGrid,          // a level of 0 columns or 0 rows
  IndexTooShort,      // the entry count is below first frame entry + columns x rows
  IndexOutside,       // the frame index runs past the end of the file
  PrefixOutside,      // the shared prefix runs past the end of the file
  LevelTableOutside,  // the level table runs past the end of the file
  FrameOutside,       // a frame tail runs past the end of the file
  PreviewOutside,     // the preview runs past the end of the file
  GridMismatch,       // level 0's frames do not cover the image, or reach wholly past it
  RepeatedFrame,      // two frames of a level name the same tail
};

// "the frame index lies outside the file", ...
const char* ZelkLayoutErrorText(ZelkLayoutError error);

// Header bytes needed for the fields up to the row count, and up to the image
// size of a version above 256.
constexpr uint64_t kZelkGridFieldsEnd = kZelkMinHeaderSize;  // 48
constexpr uint64_t kZelkImageFieldsEnd = 56;
// Header bytes holding the level table's position and slot count.
constexpr uint64_t kZelkTableFieldsEnd = 64;

struct ZelkByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// One stored zoom level: its level table slot and record.
struct ZelkLevel {
  int slot = 0;
  ZelkLevelRecord record;
  uint64_t Frames() const { return uint64_t(record.columns) * record.rows; }
  // Index entry of frame `k` (row by row from the top left): first frame
  // entry + k.
  uint64_t FrameEntry(uint64_t k) const { return uint64_t(record.firstFrameEntry) + k; }
  // Where index entry `entry` lies in the file (inside the checked index for
  // entry < entry count).
  ZelkByteRange EntryRange(uint64_t entry) const {
    return {uint64_t(record.indexOffset) + entry * kZelkIndexEntrySize, kZelkIndexEntrySize};
  }
  ZelkByteRange IndexRange() const {
    return {record.indexOffset, uint64_t(record.entryCount) * kZelkIndexEntrySize};
  }
};

// The checked header with level 0 taken from it.
struct ZelkLayout {
  uint64_t fileSize = 0;
  ZelkFileHeader header;
  ZelkLevel level0;
  // The full-resolution picture: the header's image size for a version above
  // 256, else columns x frame width by rows x frame height.
  uint64_t imageWidth = 0;
  uint64_t imageHeight = 0;
};

// Parses and checks the header from the file's first `available` bytes
// (looks at no more than the 444 header bytes) for a file of `fileSize`
// bytes, including level 0's grid, frame index and shared prefix ranges.
ZelkLayoutError ParseZelkHeader(const uint8_t* head, size_t available, uint64_t fileSize,
                                ZelkLayout& layout);

// Where the level table's stored slots lie (slots 1 to 6 hold the reduced
// levels; length 0 when the header names no table or only slot 0).
// LevelTableOutside when the range does not lie inside the file.
ZelkLayoutError ZelkLevelTableRange(const ZelkLayout& layout, ZelkByteRange& range);
// The stored levels: level 0 from the header, then every slot of `table`
// (the bytes of ZelkLevelTableRange) with a non-zero zoom, each checked like
// level 0.
ZelkLayoutError ParseZelkLevels(const ZelkLayout& layout, const uint8_t* table,
                                std::vector<ZelkLevel>& levels);

// Checks one level's grid, frame index and prefix against the file size.
ZelkLayoutError CheckZelkLevel(const ZelkLevelRecord& record, uint64_t fileSize);

// The 8 bytes of an index entry.
inline ZelkIndexEntry ZelkEntryAt(const uint8_t* bytes) {
  return ZelkIndexEntry{ReadLe32(bytes), ReadLe32(bytes + 4)};
}
// Every frame tail of `level` (already checked) from its frame entries:
// `entries` holds the 8-byte index entries of frames 0 to Frames() - 1 as
// the file has them. Each tail lies inside the file of `fileSize` bytes and
// no two frames share a tail.
ZelkLayoutError CheckZelkFrameTails(const ZelkLevel& level, const uint8_t* entries, uint64_t fileSize);
// A frame tail from its index entry, checked against the file size.
ZelkLayoutError CheckZelkFrame(const ZelkIndexEntry& entry, uint64_t fileSize);
// The preview (index entry 0), checked against the file size.
ZelkLayoutError CheckZelkPreview(const ZelkIndexEntry& entry, uint64_t fileSize);

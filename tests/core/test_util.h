// Helpers for the container tests: temporary folders, pictures made to
// measure, a recording progress sink and a reader that parses written ZELK
// files back and checks their layout.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/ProgressSink.h"
#include "core/ZelkFormat.h"
#include "kit/KitImage.h"

namespace zelktest {

// A fresh folder under the test temporary directory.
inline std::string MakeTempDir() {
  std::string pattern = ::testing::TempDir() + "zelkcoreXXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const char* made = ::mkdtemp(buffer.data());
  EXPECT_NE(made, nullptr);
  return made ? std::string(made) : std::string();
}

inline bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Names in the folder of `path` that are temporary files of its writers
// ("<name>.tmp..." and the older "<name>.part-..."), sorted.
inline std::vector<std::string> TempFilesOf(const std::string& path) {
  const std::filesystem::path target(path);
  const std::filesystem::path folder =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const std::string base = target.filename().string();
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(base + ".tmp", 0) == 0 || name.rfind(base + ".part-", 0) == 0)
      found.push_back(name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string ReadText(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::vector<uint8_t> Text(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// A map-like 24-bit picture: smooth gradients crossed by dark lines and small
// blocks. It holds no colour brighter than 220 in any channel, so white in a
// frame can only come from the fill beyond the picture's edge.
inline CKitImage MakeMapPicture(uint32_t width, uint32_t height, uint32_t seed = 1) {
  CKitImage image;
  EXPECT_TRUE(image.Create(width, height, 24));
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = image.GetRowFromTop(y);
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t r = 40 + (x * 150) / (width + 1);
      uint32_t g = 60 + (y * 140) / (height + 1);
      uint32_t b = 90 + ((x + y + seed * 37) % 97);
      if ((x + seed) % 53 == 0 || (y + 2 * seed) % 41 == 0) r = g = b = 30;
      if (((x / 7) * 13 + (y / 5) * 7 + seed) % 29 == 0) {
        r = 200;
        g = 30;
        b = 30;
      }
      row[3 * x] = uint8_t(b);
      row[3 * x + 1] = uint8_t(g);
      row[3 * x + 2] = uint8_t(r);
    }
  }
  return image;
}

// An 8-bit picture of bands and blocks over a 256-entry palette that holds
// no white (the brightest entry is (230, 230, 230)).
inline CKitImage MakePalettePicture(uint32_t width, uint32_t height) {
  CKitImage image;
  EXPECT_TRUE(image.Create(width, height, 8));
  for (uint32_t i = 0; i < 256; ++i) {
    image.SetPaletteColor(i, MakeRgb(uint8_t(i * 230 / 255), uint8_t((i * 97) % 200),
                                     uint8_t(230 - i * 230 / 255)));
  }
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = image.GetRowFromTop(y);
    for (uint32_t x = 0; x < width; ++x) row[x] = uint8_t(((x / 9) * 5 + (y / 11) * 3) % 256);
  }
  return image;
}

// The colour of the pixel at (x, y) counted from the top-left.
inline RgbQuad ColorAt(const CKitImage& image, uint32_t x, uint32_t y) {
  return image.GetPixelColor(x, image.GetHeight() - 1 - y);
}

inline bool IsWhite(RgbQuad c) { return c.red == 255 && c.green == 255 && c.blue == 255; }

struct ProgressCall {
  int32_t stage;
  int32_t value;
  friend bool operator==(const ProgressCall&, const ProgressCall&) = default;
};

inline void PrintTo(const ProgressCall& call, std::ostream* os) {
  *os << "(" << call.stage << "," << call.value << ")";
}

// Records every report; `onReport` (if set) runs inside each report, as the
// desktop window's abort button would.
class RecordingSink : public ProgressSink {
 public:
  void OnProgress(int32_t stage, int32_t value) override {
    calls.push_back({stage, value});
    if (onReport) onReport(stage, value);
  }
  std::vector<ProgressCall> calls;
  std::function<void(int32_t, int32_t)> onReport;
};

// A written ZELK file parsed back from its bytes.
struct ZelkFile {
  std::vector<uint8_t> bytes;
  ZelkFileHeader header;
  ZelkLevelRecord slots[kZelkLevelSlots];

  static ZelkFile Load(const std::string& path) {
    ZelkFile file;
    file.bytes = ReadBytes(path);
    if (file.bytes.size() >= kZelkPreviewOffset) {
      file.header = ZelkFileHeader::Parse(file.bytes.data(), file.bytes.size());
      for (uint32_t i = 0; i < kZelkLevelSlots; ++i) {
        file.slots[i] = ZelkLevelRecord::Parse(file.bytes.data() + kZelkLevelTableOffset +
                                               i * kZelkLevelRecordSize);
      }
    }
    return file;
  }

  uint32_t U32(uint64_t at) const { return at + 4 <= bytes.size() ? ReadLe32(&bytes[at]) : 0; }

  ZelkIndexEntry Entry(int slot, uint32_t entry) const {
    const uint64_t at = uint64_t(slots[slot].indexOffset) + uint64_t(entry) * kZelkIndexEntrySize;
    return {U32(at), U32(at + 4)};
  }

  std::vector<uint8_t> Range(uint64_t offset, uint64_t length) const {
    if (offset + length > bytes.size()) return {};
    return std::vector<uint8_t>(bytes.begin() + offset, bytes.begin() + offset + length);
  }

  // Prefix and tail of frame (column, row) of a level, joined.
  std::vector<uint8_t> FrameBytes(int slot, uint32_t column, uint32_t row) const {
    const ZelkLevelRecord& level = slots[slot];
    const ZelkIndexEntry e = Entry(slot, level.firstFrameEntry + row * level.columns + column);
    std::vector<uint8_t> out = Range(level.prefixOffset, level.prefixLength);
    const std::vector<uint8_t> tail = Range(e.offset, e.length);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  }

  bool DecodeFrame(int slot, uint32_t column, uint32_t row, int32_t format, CKitImage& out) const {
    const std::vector<uint8_t> data = FrameBytes(slot, column, row);
    return !data.empty() && out.Decode(data.data(), data.size(), format);
  }

  bool DecodePreview(int32_t format, CKitImage& out) const {
    const ZelkIndexEntry e = Entry(0, 0);
    const std::vector<uint8_t> data = Range(e.offset, e.length);
    return !data.empty() && out.Decode(data.data(), data.size(), format);
  }

  // Slots that hold a level, in slot order.
  std::vector<int> StoredSlots() const {
    std::vector<int> out;
    for (uint32_t i = 0; i < kZelkLevelSlots; ++i) {
      if (slots[i].zoom != 0) out.push_back(int(i));
    }
    return out;
  }
};

// Checks every layout rule a written file must follow: header fields and its
// copy of slot 0, zero reserved bytes, unused slots all zero, and regions
// that follow one another without gaps up to the end of the file (preview,
// then per level: index, prefix, tails in frame order), entry 0 of every
// index naming the preview and entries 1..15 zero.
inline void ExpectValidLayout(const ZelkFile& file, uint32_t imageWidth, uint32_t imageHeight) {
  const std::vector<uint8_t>& b = file.bytes;
  ASSERT_GE(b.size(), kZelkPreviewOffset);
  EXPECT_TRUE(file.header.HasMagic());
  EXPECT_EQ(file.header.version, 257u);
  EXPECT_EQ(file.header.headerSize, 444u);
  EXPECT_EQ(file.header.imageWidth, imageWidth);
  EXPECT_EQ(file.header.imageHeight, imageHeight);
  EXPECT_EQ(file.header.levelTableOffset, 444u);
  EXPECT_EQ(file.header.levelTableSlots, 16u);
  EXPECT_TRUE(std::equal(b.begin() + 12, b.begin() + 48, b.begin() + 444 + 4))
      << "header bytes 12..47 differ from slot 0";
  for (uint32_t i = 64; i < 444; ++i) ASSERT_EQ(b[i], 0) << "reserved header byte " << i;

  const ZelkIndexEntry preview = file.Entry(0, 0);
  EXPECT_EQ(preview.offset, kZelkPreviewOffset);
  uint64_t position = uint64_t(kZelkPreviewOffset) + preview.length;

  ASSERT_EQ(file.slots[0].zoom, 10000u);
  for (uint32_t slot = 0; slot < kZelkLevelSlots; ++slot) {
    const ZelkLevelRecord& level = file.slots[slot];
    const uint8_t* raw = b.data() + 444 + slot * 40;
    if (level.zoom == 0) {
      for (int k = 0; k < 40; ++k) ASSERT_EQ(raw[k], 0) << "unused slot " << slot;
      continue;
    }
    SCOPED_TRACE("slot " + std::to_string(slot));
    ASSERT_LT(slot, uint32_t(kZelkZoomCount));
    EXPECT_EQ(level.zoom, kZelkZoomTable[slot]);
    EXPECT_EQ(level.firstFrameEntry, 16u);
    EXPECT_EQ(level.frameWidth, file.header.frameWidth);
    EXPECT_EQ(level.frameHeight, file.header.frameHeight);
    ASSERT_EQ(level.entryCount, 16u + level.columns * level.rows);
    ASSERT_EQ(level.indexOffset, position);
    position += uint64_t(level.entryCount) * 8;
    ASSERT_EQ(level.prefixOffset, position);
    position += level.prefixLength;
    ASSERT_LE(position, b.size());
    const ZelkIndexEntry entry0 = file.Entry(int(slot), 0);
    EXPECT_EQ(entry0.offset, preview.offset);
    EXPECT_EQ(entry0.length, preview.length);
    for (uint32_t e = 1; e < 16; ++e) {
      const ZelkIndexEntry reserved = file.Entry(int(slot), e);
      ASSERT_EQ(reserved.offset, 0u);
      ASSERT_EQ(reserved.length, 0u);
    }
    for (uint32_t e = 16; e < level.entryCount; ++e) {
      const ZelkIndexEntry tail = file.Entry(int(slot), e);
      ASSERT_EQ(tail.offset, position) << "entry " << e;
      ASSERT_GT(tail.length, 0u) << "entry " << e;
      position += tail.length;
    }
  }
  EXPECT_EQ(position, b.size()) << "file does not end with the last tail";
}

}  // namespace zelktest

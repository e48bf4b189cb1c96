// Windows icons (and cursors, which share the layout): the directory is
// checked whole, then the largest entry (the deepest among equals) is
// decoded, and only that one: when it fails the icon fails, so a directory
// of thousands of entries naming one costly picture costs one decode. Entries hold either a bitmap without file header whose
// height counts the AND mask too, or a complete PNG file.
#include <algorithm>
#include <cstring>

#include "kit/PngSignature.h"
#include "kit/codecs/CodecUtil.h"
#include "kit/codecs/Codecs.h"

namespace {

struct IconEntry {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t area = 0;
  uint32_t depth = 0;
  bool png = false;
};

// Fills area and depth from the entry's own header, which is more reliable
// than the directory's byte-sized fields. False when there is no usable
// header.
bool ReadEntryHeader(const uint8_t* data, IconEntry& entry) {
  const uint8_t* p = data + entry.offset;
  if (entry.size >= 8 && std::memcmp(p, kPngSignature, 8) == 0) {
    if (entry.size < 33 || std::memcmp(p + 12, "IHDR", 4) != 0) return false;
    static constexpr uint32_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
    const uint8_t colorType = p[25];
    entry.png = true;
    entry.width = ReadBe32(p + 16);
    entry.height = ReadBe32(p + 20);
    entry.area = entry.width * entry.height;
    entry.depth = uint32_t(p[24]) * (colorType < 7 ? kChannels[colorType] : 0);
    return true;
  }
  if (entry.size < 16) return false;
  const uint32_t headerSize = ReadLe32(p);
  if (headerSize < 16) return false;
  const int64_t width = int32_t(ReadLe32(p + 4)), height = int32_t(ReadLe32(p + 8));
  if (width <= 0 || height <= 1) return false;
  entry.width = uint64_t(width);
  entry.height = uint64_t(height / 2);
  entry.area = entry.width * entry.height;
  entry.depth = ReadLe16(p + 14);
  return true;
}

}  // namespace

bool DecodeIco(const uint8_t* data, size_t size, CKitImage& out) {
  if (data == nullptr || size < 6) return KitFail(KitErrorCode::NotRecognised, "ICO: too short for an icon");
  const uint16_t reserved = ReadLe16(data), type = ReadLe16(data + 2), count = ReadLe16(data + 4);
  if (reserved != 0 || (type != 1 && type != 2) || count == 0) {
    return KitFail(KitErrorCode::NotRecognised, "ICO: no icon directory");
  }
  const uint64_t directoryEnd = 6 + 16ull * count;
  if (directoryEnd > size) {
    return KitFailf(KitErrorCode::Truncated, "ICO: directory of %u entries reaches past the end of the data",
                    unsigned(count));
  }

  std::vector<IconEntry> entries;
  entries.reserve(count);
  for (uint32_t k = 0; k < count; ++k) {
    const uint8_t* d = data + 6 + 16 * k;
    IconEntry entry;
    entry.size = ReadLe32(d + 8);
    entry.offset = ReadLe32(d + 12);
    if (entry.size == 0 || entry.offset < directoryEnd || !RangeInside(entry.offset, entry.size, size)) {
      return KitFailf(KitErrorCode::Corrupt, "ICO: entry %u lies outside the data", k + 1);
    }
    if (!ReadEntryHeader(data, entry)) continue;
    // The largest entry is the one decoded: one whose bytes cannot fill
    // the size it declares refuses the icon before any canvas is reserved.
    if (!CheckDeclaredCanvas(DeclaredCanvasRuleFor(kKitFormatIco), entry.width, entry.height, entry.area,
                             entry.size)) {
      return false;
    }
    entries.push_back(entry);
  }
  if (entries.empty()) return KitFail(KitErrorCode::Corrupt, "ICO: no entry holds a picture");
  // The first of the largest, deepest entries.
  const IconEntry& chosen =
      *std::min_element(entries.begin(), entries.end(), [](const IconEntry& a, const IconEntry& b) {
        return a.area != b.area ? a.area > b.area : a.depth > b.depth;
      });
  const uint8_t* p = data + chosen.offset;
  const size_t n = size_t(chosen.size);
  CKitImage image;
  if (!(chosen.png ? DecodePng(p, n, image) : DecodeDib(p, n, 0, kDibPixelsFollow, true, image))) {
    return false;
  }
  out.Transfer(image);
  return true;
}

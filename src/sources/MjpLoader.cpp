#include "sources/MjpLoader.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/ZelkFormat.h"
#include "kit/FileIO.h"
#include "kit/KitStatus.h"
#include "kit/codecs/CodecUtil.h"
#include "sources/ImageFormatCode.h"

namespace {

constexpr uint64_t kMjpHeaderSize = 28;
constexpr uint64_t kMjpTileRecordSize = 24;

// The canvas is reserved only when the tiles can justify it: their sizes
// (read from their headers, each counted only where its image data can fill
// it: ImageDataCanFill), clipped to the canvas, must add up to at least
// half of it. Small canvases (up to a megapixel) are always allowed, tiles
// or not.
constexpr uint64_t kFreeCanvasPixels = 1u << 20;
// Decoding work stays in proportion to the canvas: the tiles together may
// decode to at most this many times its pixels (plus the free allowance).
constexpr uint64_t kMaxDecodedPerCanvasPixel = 4;

struct TileRecord {
  uint32_t x = 0;
  uint32_t y = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
};

}  // namespace

bool LoadMjpImage(CKitImage& image, const std::string& path) {
  std::vector<uint8_t> data;
  KitClearError();
  if (!ReadWholeFile(path, data)) return KitPrefixError("mjp: ", KitErrorCode::ReadFailed, "cannot read the file");
  const uint64_t size = data.size();
  if (size < kMjpHeaderSize) {
    return KitFailf(KitErrorCode::Truncated, "mjp: %llu bytes are too few for a header",
                    (unsigned long long)size);
  }
  const uint8_t* p = data.data();

  const uint64_t base = ReadLe32(p + 8);
  const uint32_t width = ReadLe32(p + 16);
  const uint32_t height = ReadLe32(p + 20);
  const int32_t tileCount = int32_t(ReadLe32(p + 24));
  const uint64_t tiles = tileCount > 0 ? uint64_t(tileCount) : 0;
  if (size < kMjpHeaderSize + kMjpTileRecordSize * tiles) {
    return KitFailf(KitErrorCode::Truncated, "mjp: %llu tile records reach past the end of the file",
                    (unsigned long long)tiles);
  }
  if (width == 0 || height == 0 || !CKitImage::SizeAllowed(width, height, 24)) {
    return KitFailf(width == 0 || height == 0 ? KitErrorCode::Corrupt : KitErrorCode::TooLarge,
                    "mjp: canvas size %u x %u is not supported", width, height);
  }
  const uint64_t canvasPixels = uint64_t(width) * height;

  // Every tile record is checked before the canvas is reserved: its data
  // must lie inside the file, its corner inside the canvas, and no two
  // tiles may share a corner.
  std::vector<TileRecord> records;
  std::unordered_set<uint64_t> corners;
  uint64_t covered = 0;
  try {
    records.reserve(size_t(tiles));
    corners.reserve(size_t(tiles));
  } catch (const std::bad_alloc&) {
    return KitFail(KitErrorCode::NoMemory, "mjp: not enough memory for the tile table");
  }
  for (uint64_t i = 0; i < tiles; ++i) {
    const uint8_t* r = p + kMjpHeaderSize + i * kMjpTileRecordSize;
    TileRecord t{ReadLe32(r), ReadLe32(r + 4), base + ReadLe32(r + 16), ReadLe32(r + 20)};
    if (t.offset > size || t.length > size - t.offset) {
      return KitFailf(KitErrorCode::Corrupt, "mjp: data of tile %llu lies outside the file",
                      (unsigned long long)i + 1);
    }
    if (t.x >= width || t.y >= height) {
      return KitFailf(KitErrorCode::Corrupt, "mjp: tile %llu at %u,%u lies outside the %u x %u canvas",
                      (unsigned long long)i + 1, t.x, t.y, width, height);
    }
    if (!corners.insert((uint64_t(t.x) << 32) | t.y).second) {
      return KitFailf(KitErrorCode::Corrupt, "mjp: tile %llu repeats the position %u,%u",
                      (unsigned long long)i + 1, t.x, t.y);
    }
    // A tile covers what its header declares only when its image data can
    // fill that (padding and comments in it buy no pixels).
    uint32_t w = 0, h = 0;
    const uint8_t* tileData = p + t.offset;
    if (ReadImageSize(tileData, size_t(t.length), w, h) && ImageDataCanFill(tileData, size_t(t.length))) {
      covered += std::min<uint64_t>(w, width - t.x) * std::min<uint64_t>(h, height - t.y);
    }
    records.push_back(t);
  }
  std::unordered_set<uint64_t>().swap(corners);
  if (canvasPixels > kFreeCanvasPixels && covered < canvasPixels / 2) {
    const std::string detail = std::to_string(tiles) + (tiles == 1 ? " tile covers " : " tiles cover ") +
                               std::to_string(covered) + " of its " + std::to_string(canvasPixels) + " pixels";
    return RefuseDeclaredCanvas("mjp", "canvas", width, height, 0, detail.c_str());
  }

  CKitImage canvas;  // created black
  if (!canvas.Create(width, height, 24)) {
    return KitFailf(KitErrorCode::NoMemory, "mjp: not enough memory for a %u x %u canvas", width, height);
  }
  const uint64_t budget = kMaxDecodedPerCanvasPixel * canvasPixels + kFreeCanvasPixels;
  uint64_t decoded = 0;
  CKitImage tile;
  for (size_t i = 0; i < records.size(); ++i) {
    if (KitAbortRequested()) return KitFail(KitErrorCode::Aborted, "mjp: aborted");
    const TileRecord& t = records[i];
    KitClearError();
    if (!DecodeImageBytes(tile, p + t.offset, size_t(t.length))) {
      return KitPrefixError("mjp: tile " + std::to_string(i + 1) + ": ", KitErrorCode::NotRecognised,
                            "not a recognised image");
    }
    decoded += uint64_t(tile.GetWidth()) * tile.GetHeight();
    if (decoded > budget) {
      return KitFailf(KitErrorCode::TooLarge,
                      "mjp: tiles decode to more than %llu times the canvas's pixels",
                      (unsigned long long)kMaxDecodedPerCanvasPixel);
    }
    if (tile.GetBpp() != 24 && !tile.IncreaseBpp24()) {
      return KitFailf(KitErrorCode::NoMemory, "mjp: not enough memory for tile %zu", i + 1);
    }
    PasteImage(tile, canvas, t.x, t.y);
  }
  image.Transfer(canvas);
  return true;
}

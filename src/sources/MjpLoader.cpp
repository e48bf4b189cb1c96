#include "sources/MjpLoader.h"

#include <cstdint>
#include <vector>

#include "core/ZelkFormat.h"
#include "kit/FileIO.h"
#include "sources/ImageFormatCode.h"

namespace {

constexpr uint64_t kMjpHeaderSize = 28;
constexpr uint64_t kMjpTileRecordSize = 24;

}  // namespace

bool LoadMjpImage(CKitImage& image, const std::string& path) {
  std::vector<uint8_t> data;
  if (!ReadWholeFile(path, data)) return false;
  const uint64_t size = data.size();
  if (size < kMjpHeaderSize) return false;
  const uint8_t* p = data.data();

  const uint64_t base = ReadLe32(p + 8);
  const uint32_t width = ReadLe32(p + 16);
  const uint32_t height = ReadLe32(p + 20);
  const int32_t tileCount = int32_t(ReadLe32(p + 24));
  const uint64_t tiles = tileCount > 0 ? uint64_t(tileCount) : 0;
  if (size < kMjpHeaderSize + kMjpTileRecordSize * tiles) return false;
  if (!CKitImage::SizeAllowed(width, height, 24)) return false;

  CKitImage canvas;  // created black
  if (!canvas.Create(width, height, 24)) return false;
  CKitImage tile;
  for (uint64_t i = 0; i < tiles; ++i) {
    const uint8_t* record = p + kMjpHeaderSize + i * kMjpTileRecordSize;
    const uint32_t x = ReadLe32(record);
    const uint32_t y = ReadLe32(record + 4);
    const uint64_t offset = base + ReadLe32(record + 16);
    const uint64_t length = ReadLe32(record + 20);
    if (offset > size || length > size - offset) return false;
    if (!DecodeImageBytes(tile, p + offset, size_t(length))) return false;
    if (tile.GetBpp() != 24 && !tile.IncreaseBpp24()) return false;
    PasteImage(tile, canvas, x, y);  // a tile wholly outside changes nothing
  }
  image.Transfer(canvas);
  return true;
}

#include "sources/ZelkReader.h"

#include <sys/stat.h>

#include <cstdio>
#include <limits>
#include <new>
#include <vector>

#include "core/ZelkFormat.h"
#include "kit/FileIO.h"
#include "sources/ImageFormatCode.h"

namespace {

// Bytes of the header that hold fields the readers use: up to the image
// height at offset 52.
constexpr uint64_t kHeaderFieldsEnd = 56;

bool RangeInside(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

// The acceptance rules both reads share. `available` is the number of
// header bytes the file holds (at most the full header).
bool AcceptHeader(const ZelkFileHeader& header, uint64_t available) {
  if (available < kZelkMinHeaderSize) return false;
  if (!header.HasMagic()) return false;
  if (header.headerSize < kZelkMinHeaderSize) return false;
  if (header.entryCount < uint32_t(header.columns * header.rows)) return false;
  // The image size of version 257 files sits at offsets 48 and 52.
  if (header.version > 256 && available < kHeaderFieldsEnd) return false;
  return true;
}

ZelkIndexEntry EntryAt(const uint8_t* p) { return ZelkIndexEntry{ReadLe32(p), ReadLe32(p + 4)}; }

uint32_t ClampPosition(uint64_t v) {
  return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                   : uint32_t(v);
}

}  // namespace

bool CZelkReader::ReadImage(CKitImage& image, const std::string& path) {
  std::vector<uint8_t> data;
  if (!ReadWholeFile(path, data)) return false;
  const uint64_t size = data.size();
  const ZelkFileHeader header = ZelkFileHeader::Parse(data.data(), data.size());
  if (!AcceptHeader(header, size < kZelkHeaderSize ? size : kZelkHeaderSize)) return false;

  const uint64_t frames = uint64_t(header.columns) * header.rows;
  if (frames == 0) return false;
  // The frame entries used must lie within the entry count and the file.
  if (uint64_t(header.firstFrameEntry) + frames > header.entryCount) return false;
  const uint64_t firstEntryAt =
      uint64_t(header.indexOffset) + uint64_t(header.firstFrameEntry) * kZelkIndexEntrySize;
  if (!RangeInside(firstEntryAt, frames * kZelkIndexEntrySize, size)) return false;
  if (!RangeInside(header.prefixOffset, header.prefixLength, size)) return false;

  uint64_t canvasWidth, canvasHeight;
  if (header.version > 256) {
    canvasWidth = header.imageWidth;
    canvasHeight = header.imageHeight;
  } else {
    canvasWidth = uint64_t(header.columns) * header.frameWidth;
    canvasHeight = uint64_t(header.rows) * header.frameHeight;
  }
  if (!CKitImage::SizeAllowed(canvasWidth, canvasHeight, 1)) return false;

  const uint8_t* prefix = data.data() + header.prefixOffset;
  const uint64_t progressBase = uint64_t(header.entryCount) - header.firstFrameEntry;
  CKitImage frame;
  CKitImage canvas;
  std::vector<uint8_t> joined;
  for (uint64_t k = 0; k < frames; ++k) {
    const ZelkIndexEntry entry = EntryAt(data.data() + firstEntryAt + k * kZelkIndexEntrySize);
    if (!RangeInside(entry.offset, entry.length, size)) return false;
    try {
      joined.assign(prefix, prefix + header.prefixLength);
      joined.insert(joined.end(), data.data() + entry.offset,
                    data.data() + entry.offset + entry.length);
    } catch (const std::bad_alloc&) {
      return false;
    }
    const bool decoded = DecodeImageBytes(frame, joined.data(), joined.size());
    std::vector<uint8_t>().swap(joined);
    if (!decoded) return false;

    if (k == 0) {
      if (!CKitImage::SizeAllowed(canvasWidth, canvasHeight, frame.GetBpp()) ||
          !canvas.Create(uint32_t(canvasWidth), uint32_t(canvasHeight), frame.GetBpp()))
        return false;
      canvas.SetPalette(frame.GetPalette(), frame.GetPaletteSize());
    } else if (frame.GetBpp() != canvas.GetBpp() &&
               !(canvas.GetBpp() == 24 && frame.GetBpp() <= 8)) {
      return false;  // frames of one file share their depth
    }
    const uint64_t column = k % header.columns;
    const uint64_t row = k / header.columns;
    PasteImage(frame, canvas, ClampPosition(column * header.frameWidth),
               ClampPosition(row * header.frameHeight));
    if (m_sink) m_sink->OnProgress(StageLoading, int32_t(k * 100 / progressBase));
  }

  image.Transfer(canvas);
  return true;
}

bool CZelkReader::ReadPreview(CKitImage& image, const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  struct Closer {
    FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{file};

  struct stat st;
  if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const uint64_t size = uint64_t(st.st_size);

  uint8_t head[kZelkHeaderSize];
  const size_t got = std::fread(head, 1, sizeof head, file);
  const ZelkFileHeader header = ZelkFileHeader::Parse(head, got);
  if (!AcceptHeader(header, got)) return false;

  uint8_t entryBytes[kZelkIndexEntrySize];
  if (!RangeInside(header.indexOffset, kZelkIndexEntrySize, size)) return false;
  if (fseeko(file, off_t(header.indexOffset), SEEK_SET) != 0 ||
      std::fread(entryBytes, 1, sizeof entryBytes, file) != sizeof entryBytes)
    return false;
  const ZelkIndexEntry preview = EntryAt(entryBytes);
  if (preview.length == 0 || !RangeInside(preview.offset, preview.length, size)) return false;

  std::vector<uint8_t> bytes;
  try {
    bytes.resize(preview.length);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (fseeko(file, off_t(preview.offset), SEEK_SET) != 0 ||
      std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size())
    return false;
  return DecodeImageBytes(image, bytes.data(), bytes.size());
}

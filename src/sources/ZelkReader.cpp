#include "sources/ZelkReader.h"

#include <sys/stat.h>

#include <cstdio>
#include <limits>
#include <new>
#include <vector>

#include "core/ZelkLayout.h"
#include "kit/FileIO.h"
#include "sources/ImageFormatCode.h"

namespace {

uint32_t ClampPosition(uint64_t v) {
  return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                   : uint32_t(v);
}

}  // namespace

bool CZelkReader::ReadImage(CKitImage& image, const std::string& path) {
  std::vector<uint8_t> data;
  if (!ReadWholeFile(path, data)) return false;
  const uint64_t size = data.size();
  ZelkLayout layout;
  if (ParseZelkHeader(data.data(), data.size(), size, layout) != ZelkLayoutError::Ok) return false;
  const ZelkFileHeader& header = layout.header;
  const ZelkLevel& level = layout.level0;
  const uint64_t frames = level.Frames();
  const uint64_t canvasWidth = layout.imageWidth;
  const uint64_t canvasHeight = layout.imageHeight;
  if (!CKitImage::SizeAllowed(canvasWidth, canvasHeight, 1)) return false;

  const uint8_t* prefix = data.data() + header.prefixOffset;
  const uint64_t progressBase = uint64_t(header.entryCount) - header.firstFrameEntry;
  CKitImage frame;
  CKitImage canvas;
  std::vector<uint8_t> joined;
  for (uint64_t k = 0; k < frames; ++k) {
    const ZelkByteRange at = level.EntryRange(level.FrameEntry(k));
    const ZelkIndexEntry entry = ZelkEntryAt(data.data() + at.offset);
    if (CheckZelkFrame(entry, size) != ZelkLayoutError::Ok) return false;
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
  ZelkLayout layout;
  if (ParseZelkHeader(head, got, size, layout) != ZelkLayoutError::Ok) return false;

  // Entry 0 of the checked index: the preview.
  uint8_t entryBytes[kZelkIndexEntrySize];
  const ZelkByteRange entryRange = layout.level0.EntryRange(0);
  if (fseeko(file, off_t(entryRange.offset), SEEK_SET) != 0 ||
      std::fread(entryBytes, 1, sizeof entryBytes, file) != sizeof entryBytes)
    return false;
  const ZelkIndexEntry preview = ZelkEntryAt(entryBytes);
  if (preview.length == 0 || CheckZelkPreview(preview, size) != ZelkLayoutError::Ok) return false;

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

#include "sources/ZelkReader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <new>
#include <vector>

#include "core/ZelkLayout.h"
#include "kit/FileIO.h"
#include "kit/KitStatus.h"
#include "sources/ImageFormatCode.h"

namespace {

uint32_t ClampPosition(uint64_t v) {
  return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                   : uint32_t(v);
}

}  // namespace

bool CZelkReader::ReadImage(CKitImage& image, const std::string& path) {
  std::vector<uint8_t> data;
  KitClearError();
  if (!ReadWholeFile(path, data)) return KitPrefixError("ZELK: ", KitErrorCode::ReadFailed, "cannot read the file");
  const uint64_t size = data.size();
  ZelkLayout layout;
  if (ParseZelkHeader(data.data(), data.size(), size, layout) != ZelkLayoutError::Ok) return false;
  const ZelkFileHeader& header = layout.header;
  const ZelkLevel& level = layout.level0;
  const uint64_t frames = level.Frames();
  const uint64_t canvasWidth = layout.imageWidth;
  const uint64_t canvasHeight = layout.imageHeight;
  if (!CKitImage::SizeAllowed(canvasWidth, canvasHeight, 1)) {
    return KitFailf(KitErrorCode::TooLarge, "ZELK: image size %llu x %llu is beyond the limits",
                    (unsigned long long)canvasWidth, (unsigned long long)canvasHeight);
  }
  if (CheckZelkFrameTails(level, data.data(), size) != ZelkLayoutError::Ok) return false;

  const uint8_t* prefix = data.data() + header.prefixOffset;
  const uint64_t progressBase = uint64_t(header.entryCount) - header.firstFrameEntry;
  CKitImage frame;
  CKitImage canvas;
  std::vector<uint8_t> joined;
  for (uint64_t k = 0; k < frames; ++k) {
    if (KitAbortRequested()) return KitFail(KitErrorCode::Aborted, "ZELK: aborted");
    const ZelkByteRange at = level.EntryRange(level.FrameEntry(k));
    const ZelkIndexEntry entry = ZelkEntryAt(data.data() + at.offset);
    try {
      joined.assign(prefix, prefix + header.prefixLength);
      joined.insert(joined.end(), data.data() + entry.offset,
                    data.data() + entry.offset + entry.length);
    } catch (const std::bad_alloc&) {
      return KitFail(KitErrorCode::NoMemory, "ZELK: not enough memory for a frame");
    }
    KitClearError();
    const bool decoded = DecodeImageBytes(frame, joined.data(), joined.size());
    std::vector<uint8_t>().swap(joined);
    const std::string name = "ZELK: frame " + std::to_string(k + 1);
    if (!decoded) return KitPrefixError(name + ": ", KitErrorCode::NotRecognised, "not a recognised image");

    // A frame fills its place on the canvas and is no larger than the
    // frame size: the decoded pixels stay within the canvas and its last
    // row and column of frames, and the canvas is reserved only once the
    // first frame has shown that it is real.
    const uint64_t column = k % header.columns;
    const uint64_t row = k / header.columns;
    const uint64_t x = column * header.frameWidth, y = row * header.frameHeight;
    const uint64_t needWidth = std::min<uint64_t>(header.frameWidth, canvasWidth - x);
    const uint64_t needHeight = std::min<uint64_t>(header.frameHeight, canvasHeight - y);
    if (frame.GetWidth() < needWidth || frame.GetHeight() < needHeight ||
        frame.GetWidth() > header.frameWidth || frame.GetHeight() > header.frameHeight) {
      return KitFailf(KitErrorCode::Corrupt, "%s is %u x %u, its place %llu x %llu of frames of %u x %u",
                      name.c_str(), frame.GetWidth(), frame.GetHeight(), (unsigned long long)needWidth,
                      (unsigned long long)needHeight, header.frameWidth, header.frameHeight);
    }
    if (k == 0) {
      if (!CKitImage::SizeAllowed(canvasWidth, canvasHeight, frame.GetBpp())) {
        return KitFailf(KitErrorCode::TooLarge, "ZELK: image size %llu x %llu is beyond the limits",
                        (unsigned long long)canvasWidth, (unsigned long long)canvasHeight);
      }
      if (!canvas.Create(uint32_t(canvasWidth), uint32_t(canvasHeight), frame.GetBpp())) {
        return KitFailf(KitErrorCode::NoMemory, "ZELK: not enough memory for a %llu x %llu picture",
                        (unsigned long long)canvasWidth, (unsigned long long)canvasHeight);
      }
      canvas.SetPalette(frame.GetPalette(), frame.GetPaletteSize());
    } else if (frame.GetBpp() != canvas.GetBpp() &&
               !(canvas.GetBpp() == 24 && frame.GetBpp() <= 8)) {
      // frames of one file share their depth
      return KitFailf(KitErrorCode::Corrupt, "%s has %u bits per pixel, the first %u", name.c_str(),
                      frame.GetBpp(), canvas.GetBpp());
    }
    PasteImage(frame, canvas, ClampPosition(x), ClampPosition(y));
    if (m_sink) m_sink->OnProgress(StageLoading, int32_t(k * 100 / progressBase));
  }

  image.Transfer(canvas);
  return true;
}

bool CZelkReader::ReadPreview(CKitImage& image, const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return KitFailf(KitErrorCode::ReadFailed, "ZELK: cannot open: %s", ErrnoText(errno).c_str());
  struct Closer {
    FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{file};

  struct stat st;
  if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
    return KitFail(KitErrorCode::ReadFailed, "ZELK: not a regular file");
  }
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
    return KitFail(KitErrorCode::ReadFailed, "ZELK: cannot read the preview's index entry");
  const ZelkIndexEntry preview = ZelkEntryAt(entryBytes);
  if (preview.length == 0) return KitFail(KitErrorCode::Unsupported, "ZELK: the file holds no preview");
  if (CheckZelkPreview(preview, size) != ZelkLayoutError::Ok) return false;

  std::vector<uint8_t> bytes;
  try {
    bytes.resize(preview.length);
  } catch (const std::bad_alloc&) {
    return KitFail(KitErrorCode::NoMemory, "ZELK: not enough memory for the preview");
  }
  if (fseeko(file, off_t(preview.offset), SEEK_SET) != 0 ||
      std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size())
    return KitFail(KitErrorCode::ReadFailed, "ZELK: cannot read the preview");
  KitClearError();
  if (!DecodeImageBytes(image, bytes.data(), bytes.size())) {
    return KitPrefixError("ZELK: preview: ", KitErrorCode::NotRecognised, "not a recognised image");
  }
  return true;
}

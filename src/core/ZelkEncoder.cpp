#include "core/ZelkEncoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "core/FrameCodec.h"
#include "kit/FileIO.h"
#include "kit/KitResample.h"
#include "kit/KitStatus.h"
#include "kit/WorkerPool.h"

namespace {

constexpr int32_t kEncoderGif = 0;
constexpr int32_t kEncoderJpeg = 1;
constexpr int32_t kEncoderPng = 2;

// Palette entries 253..255 of a learned palette; given to the learner in
// entries 0..2.
constexpr RgbQuad kReservedColors[3] = {{255, 0, 255, 0}, {0, 0, 0, 0}, {255, 255, 255, 0}};

// The learner looks at about 500,000 pixels of a large picture.
uint32_t SamplingFactor(uint32_t width, uint32_t height) {
  uint64_t factor = uint64_t(width) * height / 500000;
  if (factor >= 3000) return 3000;
  if (factor == 0) return 1;
  return uint32_t(factor);
}

}  // namespace

uint32_t ScaledSide(uint32_t side, uint32_t zoom, uint32_t previousZoom) {
  uint64_t scaled = uint64_t(side) * zoom / previousZoom;
  return scaled == 0 ? 1 : uint32_t(scaled);
}

CZelkEncoder::CZelkEncoder(const ConversionSettings& settings, ProgressSink* sink)
    : m_frameWidth(uint32_t(settings.FrameSizeX)),
      m_frameHeight(uint32_t(settings.FrameSizeY)),
      m_zoomMask(uint32_t(settings.ZoomLevelsMask)),
      m_previewWidth(uint32_t(settings.MiniFrameSizeX)),
      m_previewHeight(uint32_t(settings.MiniFrameSizeY)),
      m_frameFormat(settings.EncoderCode),
      m_colorDepth(settings.ColorDepth),
      m_jpegQuality(uint8_t(settings.JpegQuality & 0xFF)),
      m_sink(sink),
      m_cache(new (std::nothrow) uint8_t[kColorCacheSize]()),
      m_workers(KitDefaultWorkerCount()) {}

void CZelkEncoder::SetWorkerCount(uint32_t count) {
  m_workers = count == 0 ? KitDefaultWorkerCount() : std::min(count, kKitMaxWorkers);
}

CZelkEncoder::~CZelkEncoder() = default;

void CZelkEncoder::Cancel() { m_abort = true; }

bool CZelkEncoder::IsPaletteMode() const { return m_frameFormat == kEncoderGif || m_colorDepth == 0; }

void CZelkEncoder::Report(int32_t stage, int32_t value) {
  if (m_sink != nullptr) m_sink->OnProgress(stage, value);
}

bool CZelkEncoder::Encode(CKitImage& image, const std::string& path) {
  m_abort = false;
  m_previewOffset = kZelkPreviewOffset;
  m_previewLength = 0;
  std::memset(m_levelTable, 0, sizeof(m_levelTable));
  if (!image.IsValid() || FrameKitFormat(m_frameFormat) == kKitFormatAny) return false;
  if (m_frameWidth == 0 || m_frameHeight == 0 || m_frameWidth > kKitMaxSide ||
      m_frameHeight > kKitMaxSide) {
    return false;
  }
  const uint32_t fullWidth = image.GetWidth();
  const uint32_t fullHeight = image.GetHeight();

  if (IsPaletteMode() && image.GetBpp() == 24) {
    if (!m_cache) return false;
    for (int i = 0; i < 3; ++i) m_palette[i] = kReservedColors[i];
    const int32_t factor = int32_t(SamplingFactor(fullWidth, fullHeight));
    Report(StageIndexingColors, 0);
    try {
      CColorIndexer indexer(256);
      // Stopped by an abort: nothing is written and that is no failure.
      if (!indexer.BuildPalette(image, 3, m_palette, factor, m_palette))
        return m_abort || KitAbortRequested();
    } catch (const char*) {
      return KitFail(KitErrorCode::NoMemory, kNotEnoughMemoryText);
    } catch (const std::bad_alloc&) {
      return KitFail(KitErrorCode::NoMemory, kNotEnoughMemoryText);
    }
    Report(StageIndexingColors, 0);
    if (m_abort) return true;
    m_paletteCount = 256;
  }
  if (image.GetBpp() < 8 && !image.IncreaseBpp8()) return false;

  // Written under a temporary name next to the output (leftovers of earlier
  // runs of this output are cleared first) and renamed into place at the end.
  m_file = std::make_unique<CReplacingFile>(path);
  if (!m_file->Create()) return false;
  m_position = kZelkPreviewOffset;

  bool ok = true;
  try {
    CKitWorkerPool pool(m_workers);
    m_pool = &pool;
    struct PoolRelease {
      CKitWorkerPool*& pool;
      ~PoolRelease() { pool = nullptr; }
    } poolRelease{m_pool};
    Report(StageCreatingPreview, 0);
    ok = WritePreview(image);
    if (ok) Report(StageCreatingPreview, 0);

    uint32_t previousZoom = 0;
    for (int i = 0; ok && i < kZelkZoomCount; ++i) {
      if (m_abort) break;
      if (i != 0 && ((m_zoomMask >> i) & 1u) == 0) continue;
      const uint32_t zoom = kZelkZoomTable[i];
      if (previousZoom != 0) {
        const uint32_t width = ScaledSide(image.GetWidth(), zoom, previousZoom);
        const uint32_t height = ScaledSide(image.GetHeight(), zoom, previousZoom);
        Report(StageScalingToNextZoom, 0);
        if (width != image.GetWidth() || height != image.GetHeight()) {
          CKitImage scaled;
          if (!ResampleBanded(image, width, height, scaled, m_pool)) {
            ok = false;
            break;
          }
          image.Transfer(scaled);
        }
      }
      m_frameStage = StageWritingZoomBase + i;
      if (!WriteLevel(image, i)) {
        ok = false;
        break;
      }
      previousZoom = zoom;
    }

    if (ok && !m_abort) ok = WriteHeader(fullWidth, fullHeight);
  } catch (const std::bad_alloc&) {
    ok = KitFail(KitErrorCode::NoMemory, kNotEnoughMemoryText);
  } catch (const std::exception& error) {
    ok = KitFail(KitErrorCode::WriteFailed, std::string("ZELK: ") + error.what());
  } catch (const char*) {
    ok = KitFail(KitErrorCode::NoMemory, kNotEnoughMemoryText);  // the colour indexer's
  }

  return FinishFile(ok);
}

bool CZelkEncoder::FinishFile(bool ok) {
  // The previous output becomes the backup; on any failure the output and
  // its backup stay as they were. A step that failed because of an abort is
  // the abort, not an error.
  std::unique_ptr<CReplacingFile> file = std::move(m_file);
  const bool aborted = m_abort || KitAbortRequested();
  if (!ok || aborted) {
    file->Discard();
    return ok || aborted;
  }
  return file->Commit(true);
}

bool CZelkEncoder::WriteHeader(uint32_t fullWidth, uint32_t fullHeight) {
  ZelkFileHeader header;
  std::memcpy(header.magic, kZelkMagic, 4);
  header.version = kZelkVersion;
  header.headerSize = kZelkHeaderSize;
  header.imageWidth = fullWidth;
  header.imageHeight = fullHeight;
  header.levelTableOffset = kZelkLevelTableOffset;
  header.levelTableSlots = kZelkLevelSlots;
  uint8_t headerBytes[kZelkHeaderSize];
  header.Store(headerBytes);
  std::memcpy(headerBytes + 12, m_levelTable + 4, 36);
  return WriteAt(0, headerBytes, sizeof(headerBytes)) &&
         WriteAt(kZelkLevelTableOffset, m_levelTable, sizeof(m_levelTable));
}

uint32_t CZelkEncoder::PrefixLength() const {
  if (m_frameFormat == kEncoderGif) return kZelkGifPrefixLength;
  if (m_frameFormat == kEncoderPng && IsPaletteMode()) return kZelkPngPrefixLength;
  return 0;
}

bool CZelkEncoder::PreviewSize(uint32_t width, uint32_t height, uint32_t& previewWidth,
                               uint32_t& previewHeight) const {
  // The scale is single precision; the sizes are taken from its product with
  // the picture's sides without further rounding (1000 x 700 into 640 x 640
  // gives 639 x 447, since 0.64f lies just below 0.64).
  const float sx = float(m_previewWidth) / float(width);
  const float sy = float(m_previewHeight) / float(height);
  const float s = sy < sx ? sy : sx;
  const double w = double(width) * double(s);
  const double h = double(height) * double(s);
  if (!(w >= 1.0 && h >= 1.0) || w >= double(kKitMaxSide) + 1.0 || h >= double(kKitMaxSide) + 1.0)
    return false;
  previewWidth = uint32_t(w);
  previewHeight = uint32_t(h);
  return true;
}

bool CZelkEncoder::WriteEncodedPreview(CKitImage& preview) {
  if (!PrepareForEncoding(preview)) return true;
  std::vector<uint8_t> buffer(kFrameBufferSize);
  const size_t length = EncodeToMemory(preview, m_frameFormat, buffer);
  if (length == 0) return true;
  const uint64_t offset = m_position;
  if (!Reserve(length) || !WriteAt(offset, buffer.data(), length)) return false;
  m_previewLength = uint32_t(length);
  return true;
}

bool CZelkEncoder::WriteAt(uint64_t position, const uint8_t* data, size_t size) {
  return m_file->WriteAt(position, data, size);
}

bool CZelkEncoder::Reserve(uint64_t bytes) {
  if (bytes > m_maxFileSize || m_position > m_maxFileSize - bytes)
    return KitFail(KitErrorCode::TooLarge, "ZELK: the file would exceed " +
                                               std::to_string(m_maxFileSize) + " bytes");
  m_position += bytes;
  return true;
}

bool CZelkEncoder::MapsFrames(const CKitImage& level) const {
  return IsPaletteMode() && level.GetBpp() == 24;
}

bool CZelkEncoder::PrepareForEncoding(CKitImage& image, bool cacheFilled) {
  if (MapsFrames(image)) {
    if (m_paletteCount == 0 || !m_cache) return false;
    const bool mapped = cacheFilled ? MapToPaletteFilled(image, m_paletteCount, m_palette, m_cache.get())
                                    : MapToPalette(image, m_paletteCount, m_palette, m_cache.get());
    if (!mapped) return false;
    image.SetTransparentIndex(-1);
  }
  if (m_frameFormat == kEncoderJpeg && image.GetBpp() != 24 && !image.IncreaseBpp24()) return false;
  image.SetJpegQuality(m_jpegQuality);
  return true;
}

bool CZelkEncoder::WritePreview(const CKitImage& image) {
  m_previewOffset = uint32_t(m_position);
  m_previewLength = 0;
  uint32_t width, height;
  if (!PreviewSize(image.GetWidth(), image.GetHeight(), width, height)) return true;  // no preview
  // A preview too large for a picture is left out; one that cannot be
  // made for want of memory fails the file like any other part of it.
  if (!CKitImage::SizeAllowed(width, height, image.GetBpp())) return true;
  CKitImage preview;
  KitClearError();
  if (!ResampleBanded(image, width, height, preview, m_pool))
    return KitFailIfUnset(KitErrorCode::NoMemory, kNotEnoughMemoryText);
  return WriteEncodedPreview(preview);
}

bool CZelkEncoder::EncodeFrame(const CKitImage& level, uint32_t column, uint32_t row,
                               std::vector<uint8_t>& buffer, size_t& length) {
  length = 0;
  CKitImage frame;
  if (!CutFrame(level, column, row, m_frameWidth, m_frameHeight, frame)) return false;
  return EncodeCutFrame(frame, buffer, length, false);
}

bool CZelkEncoder::EncodeCutFrame(CKitImage& frame, std::vector<uint8_t>& buffer, size_t& length,
                                  bool cacheFilled) {
  length = 0;
  if (!PrepareForEncoding(frame, cacheFilled)) return false;
  frame.SetTransparentIndex(-1);
  length = EncodeToMemory(frame, m_frameFormat, buffer);
  return length != 0;
}

bool CZelkEncoder::WriteLevel(const CKitImage& image, int slot) {
  const uint32_t columns = (image.GetWidth() - 1) / m_frameWidth + 1;
  const uint32_t rows = (image.GetHeight() - 1) / m_frameHeight + 1;
  const uint64_t frames = uint64_t(columns) * rows;
  const uint64_t entryCount = kZelkFirstFrameEntry + frames;
  if (entryCount > m_maxFileSize / kZelkIndexEntrySize) return false;

  ZelkLevelRecord record;
  record.zoom = kZelkZoomTable[slot];
  record.firstFrameEntry = kZelkFirstFrameEntry;
  record.entryCount = uint32_t(entryCount);
  record.frameWidth = m_frameWidth;
  record.frameHeight = m_frameHeight;
  record.columns = columns;
  record.rows = rows;

  record.indexOffset = uint32_t(m_position);
  if (!Reserve(entryCount * kZelkIndexEntrySize)) return false;
  const uint32_t prefixLength = PrefixLength();
  record.prefixOffset = uint32_t(m_position);
  record.prefixLength = prefixLength;
  if (!Reserve(prefixLength)) return false;
  record.Store(m_levelTable + size_t(slot) * kZelkLevelRecordSize);

  std::vector<uint8_t> index(size_t(entryCount) * kZelkIndexEntrySize, 0);
  std::vector<uint8_t> prefix;
  uint64_t done = 0;
  // Writes one encoded frame: shared prefix checked, the rest appended, the
  // index entry filled, progress reported.
  auto writeFrame = [&](uint32_t r, uint32_t c, const uint8_t* bytes, size_t length) {
    if (prefixLength != 0) {
      if (length < prefixLength) return false;
      if (done == 0) {
        if (!WriteAt(record.prefixOffset, bytes, prefixLength)) return false;
        prefix.assign(bytes, bytes + prefixLength);
      } else if (std::memcmp(prefix.data(), bytes, prefixLength) != 0) {
        return false;
      }
    }
    const uint64_t offset = m_position;
    const size_t tailLength = length - prefixLength;
    if (!Reserve(tailLength)) return false;
    if (!WriteAt(offset, bytes + prefixLength, tailLength)) return false;
    uint8_t* entry =
        index.data() + (kZelkFirstFrameEntry + uint64_t(r) * columns + c) * kZelkIndexEntrySize;
    WriteLe32(entry, uint32_t(offset));
    WriteLe32(entry + 4, uint32_t(tailLength));
    ++done;
    Report(m_frameStage, int32_t(done * 100 / frames));
    return true;
  };

  if (m_pool != nullptr && m_pool->GetThreadCount() > 0 && frames > 1) {
    if (!WriteFramesThreaded(image, columns, rows, writeFrame)) return false;
  } else {
    std::vector<uint8_t> buffer(kFrameBufferSize);
    for (uint32_t r = 0; r < rows && !m_abort; ++r) {
      for (uint32_t c = 0; c < columns; ++c) {
        if (m_abort) break;
        size_t length = 0;
        if (!EncodeFrame(image, c, r, buffer, length)) return false;
        if (!writeFrame(r, c, buffer.data(), length)) return false;
      }
    }
  }
  WriteLe32(index.data(), m_previewOffset);
  WriteLe32(index.data() + 4, m_previewLength);
  return WriteAt(record.indexOffset, index.data(), index.size());
}

bool CZelkEncoder::WriteFramesThreaded(
    const CKitImage& image, uint32_t columns, uint32_t rows,
    const std::function<bool(uint32_t, uint32_t, const uint8_t*, size_t)>& writeFrame) {
  // The frames of two rows are in flight at most: row r + 1 is handed out
  // before row r is written, so the workers have a row to encode while this
  // thread writes. Their slots form a ring of two rows.
  struct Slot {
    CKitImage frame;
    std::vector<uint8_t> bytes;
    size_t length = 0;
    bool ok = false;
    KitError error;  // why the worker failed (its own thread's record)
    uint64_t ticket = 0;
  };
  std::vector<Slot> slots(size_t(columns) * 2);
  // Leaving early (a failure, an abort, an exception) skips the frames still
  // queued and waits for the running ones: they use `slots`.
  struct DrainOnExit {
    CKitWorkerPool& pool;
    ~DrainOnExit() { pool.Drain(); }
  } drain{*m_pool};

  const bool mapsFrames = MapsFrames(image);
  auto submitRow = [&](uint32_t r) {
    for (uint32_t c = 0; c < columns; ++c) {
      Slot& slot = slots[size_t(r % 2) * columns + c];
      slot.ok = false;
      slot.error = KitError{};
      slot.length = 0;
      if (mapsFrames) {
        // The colour lookup cache is filled here, frame by frame in writing
        // order, from the very frame the worker maps, so the workers only
        // read it and find what a single thread would have stored.
        if (!CutFrame(image, c, r, m_frameWidth, m_frameHeight, slot.frame)) return false;
        FillColorCache(slot.frame, m_paletteCount, m_palette, m_cache.get());
      }
      slot.ticket = m_pool->Submit([this, &image, &slot, c, r, mapsFrames] {
        KitClearError();
        slot.ok = (mapsFrames || CutFrame(image, c, r, m_frameWidth, m_frameHeight, slot.frame)) &&
                  EncodeCutFrame(slot.frame, slot.bytes, slot.length, true);
        slot.frame.Destroy();
        if (!slot.ok) slot.error = KitTakeError();
      });
    }
    return true;
  };

  uint32_t submitted = 0;
  for (uint32_t r = 0; r < rows && !m_abort; ++r) {
    for (; submitted < rows && submitted <= r + 1; ++submitted) {
      if (!submitRow(submitted)) return false;
    }
    for (uint32_t c = 0; c < columns; ++c) {
      if (m_abort) break;
      Slot& slot = slots[size_t(r % 2) * columns + c];
      m_pool->WaitFor(slot.ticket);
      if (!slot.ok) {
        // The worker's reason becomes this thread's.
        if (slot.error) return KitFail(slot.error.code, std::move(slot.error.text));
        return KitFailIfUnset(KitErrorCode::Unsupported, "ZELK: frame " + std::to_string(c) + ", " +
                                                         std::to_string(r) + " could not be encoded");
      }
      if (!writeFrame(r, c, slot.bytes.data(), slot.length)) return false;
    }
  }
  return true;
}

#include "core/ZelkEncoder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <new>

#include "core/FrameCodec.h"
#include "core/LearningSamples.h"
#include "kit/ByteOrder.h"
#include "kit/FileIO.h"
#include "kit/KitResample.h"
#include "kit/KitRowSource.h"
#include "kit/KitStatus.h"
#include "kit/WorkerPool.h"

namespace {

// Palette entries 253..255 of a learned palette; given to the learner in
// entries 0..2.
constexpr RgbQuad kReservedColors[3] = {{255, 0, 255, 0}, {0, 0, 0, 0}, {255, 255, 255, 0}};

// Frame data gathered for one write to a level's scratch file, at most (and
// one frame more).
constexpr size_t kGatheredBytes = size_t(1) << 20;

// The learner looks at about 500,000 pixels of a large picture.
uint32_t SamplingFactor(uint32_t width, uint32_t height) {
  uint64_t factor = uint64_t(width) * height / 500000;
  if (factor >= 3000) return 3000;
  if (factor == 0) return 1;
  return uint32_t(factor);
}

std::string NoMemory() { return kNotEnoughMemoryText; }


std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string FrameName(uint32_t column, uint32_t row) {
  return "frame " + std::to_string(column) + ", " + std::to_string(row);
}

}  // namespace

uint32_t ScaledSide(uint32_t side, uint32_t zoom, uint32_t previousZoom) {
  uint64_t scaled = uint64_t(side) * zoom / previousZoom;
  return scaled == 0 ? 1 : uint32_t(scaled);
}

// One stored level while the picture passes.
struct CZelkEncoder::StreamLevel {
  struct Slot {
    CKitImage frame;  // cut and looked up on the writing thread (palette mode)
    std::vector<uint8_t> bytes;
    size_t length = 0;
    bool ok = false;
    uint64_t ticket = 0;
    KitError error;  // why the worker failed (its own thread's record)
  };

  int slot = 0;
  uint32_t width = 0, height = 0, bpp = 0;
  uint32_t columns = 0, rows = 0;
  CKitImage bands[2];
  bool pending[2] = {false, false};  // frames of the band submitted, not yet written
  uint32_t received = 0;              // rows of this level so far
  std::vector<Slot> slots;            // columns per band
  std::vector<uint8_t> expanded;      // a palette row as blue, green, red
  std::unique_ptr<CResampleStream> toNext;  // null: the next level has this size (or none)
  std::unique_ptr<CResampleRowWriter> writer;
  CScratchFile scratch;
  // The frames of a band as they are taken, appended to the scratch file
  // in one write (a write for each frame was 2000 system calls for an
  // 8000 x 6000 picture).
  std::vector<uint8_t> gathered;
  std::vector<uint8_t> index;  // frame entries; offsets relative to the scratch file
  std::vector<uint8_t> prefix;
  uint64_t framesWritten = 0;
  CKitWorkerPool* pool = nullptr;  // where its frames are encoded
  // Palette mode: the level's 24-bit rows wait here, unmapped, until the
  // level before it has filled the colour lookup cache.
  bool spooled = false;
  bool replayed = false;  // its frames were made from the spool, with their reports
  CScratchFile spool;
  std::vector<uint8_t> spoolRow;

  size_t RowBytes() const { return size_t(width) * bpp / 8; }
};

// The preview while the picture passes.
struct CZelkEncoder::PreviewStream {
  CKitImage image;
  std::unique_ptr<CResampleStream> stream;  // null: the preview is the picture itself
  std::unique_ptr<CResampleRowWriter> writer;
  std::vector<uint8_t> expanded;  // a palette row as blue, green, red
  bool onLane = false;            // made from the full level's bands on a lane of its own
  // Encoded (on its lane, once made, when the colour cache plays no part).
  bool encoded = false;
  std::vector<uint8_t> bytes;
  size_t length = 0;

  // A row of a band held back until the next one comes, the two then
  // summed in one pass (null when none is).
  const uint8_t* held = nullptr;
  uint32_t heldY = 0;

  bool Wanted() const { return image.IsValid(); }
  // Row `y` of the full picture (`row` in its depth, `bgr` its colours).
  // `kept`: `bgr` stays as it is until the next row has been pushed (a row
  // of a band), so the preview may hold it back. Finish() after the last.
  void Push(uint32_t y, const uint8_t* row, const uint8_t* bgr, size_t rowBytes, bool kept = false) {
    if (!stream) {
      std::memcpy(image.GetRowFromTop(y), row, rowBytes);
      return;
    }
    if (held != nullptr) {
      stream->PushPair(heldY, held, bgr, Emit());
      held = nullptr;
    } else if (kept) {
      held = bgr;
      heldY = y;
    } else {
      stream->Push(y, bgr, Emit());
    }
  }
  void Finish() {
    if (held == nullptr) return;
    stream->Push(heldY, held, Emit());
    held = nullptr;
  }
  // Stores the preview's rows as the stream completes them.
  CResampleStream::Emit Emit() {
    return [this](uint32_t py, const uint8_t* result) { writer->Write(result, py, image); };
  }
};

CZelkEncoder::CZelkEncoder(const ZelkEncoderOptions& options, ProgressSink* sink)
    : m_frameWidth(options.frameWidth),
      m_frameHeight(options.frameHeight),
      m_zoomMask(options.zoomMask),
      m_previewWidth(options.previewWidth),
      m_previewHeight(options.previewHeight),
      m_frameFormat(options.frameFormat),
      m_paletteMode(options.PaletteMode()),
      m_jpegQuality(options.jpegQuality),
      m_keepBackup(options.keepBackup),
      m_sink(sink),
      m_workers(KitDefaultWorkerCount()) {}

void CZelkEncoder::SetWorkerCount(uint32_t count) {
  m_workers = count == 0 ? KitDefaultWorkerCount() : std::min(count, kKitMaxWorkers);
}

CZelkEncoder::~CZelkEncoder() = default;

bool CZelkEncoder::IsPaletteMode() const { return m_paletteMode; }

void CZelkEncoder::Report(int32_t stage, int32_t value) {
  if (m_sink != nullptr) m_sink->OnProgress(stage, value);
}

bool CZelkEncoder::Aborted() {
  if (!m_aborted && KitAbortRequested()) m_aborted = true;
  return m_aborted;
}

bool CZelkEncoder::Encode(const CKitImage& image, const std::string& path) {
  if (!image.IsValid()) return KitFail(KitErrorCode::Unsupported, "ZELK: no picture to write");
  CKitImageRowSource rows(image);
  return EncodeRows(rows, path);
}

bool CZelkEncoder::CheckInput(uint32_t width, uint32_t height, uint32_t bpp) const {
  if (FrameKitFormat(m_frameFormat) == kKitFormatAny)
    return KitFail(KitErrorCode::Unsupported,
                   "ZELK: frame format " + std::to_string(int(m_frameFormat)) + " is not one of 0 to 4");
  if (m_frameWidth == 0 || m_frameHeight == 0 || m_frameWidth > kKitMaxSide || m_frameHeight > kKitMaxSide)
    return KitFail(KitErrorCode::Unsupported, "ZELK: frames of " + std::to_string(m_frameWidth) + " x " +
                                                  std::to_string(m_frameHeight) + " pixels");
  if (width == 0 || height == 0)
    return KitFail(KitErrorCode::Unsupported, "ZELK: the picture is empty");
  if (bpp != 8 && bpp != 24)
    return KitFail(KitErrorCode::Unsupported,
                   "ZELK: rows of " + std::to_string(bpp) + " bits per pixel");
  if (width > kKitMaxSide || height > kKitMaxSide)
    return KitFail(KitErrorCode::TooLarge, "ZELK: a side of " + std::to_string(std::max(width, height)) +
                                               " pixels is beyond " + std::to_string(kKitMaxSide));
  const uint64_t bandBytes = BandBytes(width, height, bpp);
  if (bandBytes > kZelkMaxBandBytes) {
    constexpr uint64_t kMiB = 1u << 20;
    return KitFailf(KitErrorCode::TooLarge,
                    "ZELK: a picture %u pixels wide would hold %llu MiB of rows and frames while its frames "
                    "are cut (at most %llu MiB: %u pixels wide with frames of %u x %u and these zoom levels)",
                    width, (unsigned long long)((bandBytes + kMiB - 1) / kMiB),
                    (unsigned long long)(kZelkMaxBandBytes / kMiB), MaxBandWidth(height, bpp), m_frameWidth,
                    m_frameHeight);
  }
  return true;
}

std::vector<CZelkEncoder::LevelSize> CZelkEncoder::StoredLevels(uint32_t width, uint32_t height) const {
  std::vector<LevelSize> levels;
  uint32_t previousZoom = 0;
  for (int i = 0; i < kZelkZoomCount; ++i) {
    if (i != 0 && ((m_zoomMask >> i) & 1u) == 0) continue;
    const uint32_t zoom = kZelkZoomTable[size_t(i)];
    if (previousZoom != 0) {
      width = ScaledSide(width, zoom, previousZoom);
      height = ScaledSide(height, zoom, previousZoom);
    }
    previousZoom = zoom;
    levels.push_back({i, width, height});
  }
  return levels;
}

uint64_t CZelkEncoder::BandBytes(uint32_t width, uint32_t height, uint32_t bpp) const {
  // Two bands a level: their rows, and the frames cut from them, which are
  // built at the full frame size however few rows the band has, and kept
  // encoded until written (a BMP frame as large as its pixels: a byte each
  // in palette mode, three otherwise, and while a palette is looked up the
  // cut frames wait at the rows' depth).
  uint64_t total = 0;
  const uint64_t frameBytes = uint64_t(m_frameWidth) * m_frameHeight * std::max(bpp / 8, m_paletteMode ? 1u : 3u);
  for (const LevelSize& level : StoredLevels(width, height)) {
    const uint64_t columns = (uint64_t(level.width) + m_frameWidth - 1) / m_frameWidth;
    total += 2 * (uint64_t(CKitImage::StrideFor(level.width, bpp)) * std::min(m_frameHeight, level.height) +
                  columns * frameBytes);
  }
  return total;
}

uint64_t CZelkEncoder::SpooledRowBytes(uint32_t width, uint32_t height, uint32_t bpp) const {
  if (!MapsFrames(bpp)) return 0;
  uint64_t total = 0;
  const std::vector<LevelSize> levels = StoredLevels(width, height);
  for (size_t i = 1; i < levels.size(); ++i) total += uint64_t(levels[i].width) * 3 * levels[i].height;
  return total;
}

uint32_t CZelkEncoder::MaxBandWidth(uint32_t height, uint32_t bpp) const {
  // The bands grow with the width: the last width that fits.
  uint32_t fits = 0, beyond = kKitMaxSide + 1;
  while (beyond - fits > 1) {
    const uint32_t middle = fits + (beyond - fits) / 2;
    if (BandBytes(middle, height, bpp) <= kZelkMaxBandBytes)
      fits = middle;
    else
      beyond = middle;
  }
  return fits;
}

bool CZelkEncoder::PlanLevels(uint32_t fullWidth, uint32_t fullHeight, uint32_t bpp,
                              const RgbQuad* palette, int32_t transparent, const std::string& folder,
                              std::vector<std::unique_ptr<StreamLevel>>& levels,
                              PreviewStream& preview) {
  // The stored levels and their sizes: each made from the one before it.
  for (const LevelSize& size : StoredLevels(fullWidth, fullHeight)) {
    const uint32_t width = size.width, height = size.height;
    auto level = std::make_unique<StreamLevel>();
    level->slot = size.slot;
    level->width = width;
    level->height = height;
    level->bpp = bpp;
    level->columns = (width - 1) / m_frameWidth + 1;
    level->rows = (height - 1) / m_frameHeight + 1;
    const uint64_t entryCount = kZelkFirstFrameEntry + FrameCount(size);
    if (entryCount > m_maxFileSize / kZelkIndexEntrySize)
      return KitFail(KitErrorCode::TooLarge, "ZELK: the file would exceed " +
                                                 std::to_string(m_maxFileSize) + " bytes");
    for (CKitImage& band : level->bands) {
      if (!band.Create(width, std::min(m_frameHeight, height), bpp))
        return KitFailIfUnset(KitErrorCode::NoMemory, NoMemory());
      band.SetPalette(palette, 256);
      band.SetTransparentIndex(transparent);
    }
    level->slots.resize(size_t(level->columns) * 2);
    if (bpp == 8) level->expanded.resize(size_t(width) * 3);
    level->writer = std::make_unique<CResampleRowWriter>(level->bands[0]);
    level->index.assign(size_t(entryCount) * kZelkIndexEntrySize, 0);
    if (!level->scratch.Open(folder)) return false;
    // Palette mode: the reduced levels wait for the full one.
    if (MapsFrames(bpp) && !levels.empty()) {
      level->spooled = true;
      level->spoolRow.resize(level->RowBytes());
      if (!level->spool.Open(folder)) return false;
    }
    if (!levels.empty()) {
      StreamLevel& above = *levels.back();
      if (above.width != width || above.height != height) {
        ResampleAxisRule ruleX, ruleY;
        ResampleRules(above.width, above.height, width, height, ruleX, ruleY);
        above.toNext =
            std::make_unique<CResampleStream>(above.width, above.height, width, height, ruleX, ruleY);
      }
    }
    levels.push_back(std::move(level));
  }

  uint32_t previewWidth = 0, previewHeight = 0;
  if (PreviewSize(fullWidth, fullHeight, previewWidth, previewHeight) &&
      CKitImage::SizeAllowed(previewWidth, previewHeight, bpp)) {
    if (!preview.image.Create(previewWidth, previewHeight, bpp))
      return KitFailIfUnset(KitErrorCode::NoMemory, NoMemory());
    preview.image.SetPalette(palette, 256);
    preview.image.SetTransparentIndex(transparent);
    if (previewWidth != fullWidth || previewHeight != fullHeight) {
      ResampleAxisRule ruleX, ruleY;
      ResampleRules(fullWidth, fullHeight, previewWidth, previewHeight, ruleX, ruleY);
      preview.stream = std::make_unique<CResampleStream>(fullWidth, fullHeight, previewWidth,
                                                         previewHeight, ruleX, ruleY);
      preview.writer = std::make_unique<CResampleRowWriter>(preview.image);
      if (bpp == 8) preview.expanded.resize(size_t(fullWidth) * 3);
    }
  }
  return true;
}

bool CZelkEncoder::EncodeRows(CKitRowSource& source, const std::string& path) {
  m_aborted = false;
  m_sourceFailed = false;
  m_paletteCount = 0;
  m_previewOffset = kZelkPreviewOffset;
  m_previewLength = 0;
  std::memset(m_levelTable, 0, sizeof(m_levelTable));
  const uint32_t fullWidth = source.GetWidth(), fullHeight = source.GetHeight();
  const uint32_t bpp = source.GetBpp();
  if (!CheckInput(fullWidth, fullHeight, bpp)) return false;
  // The colour lookup cache (256 KiB) serves palette mode alone.
  if (IsPaletteMode() && !m_cache) {
    m_cache.reset(new (std::nothrow) uint8_t[kColorCacheSize]());
    if (!m_cache) return KitFail(KitErrorCode::NoMemory, NoMemory());
  }
  // A palette is learned from a first pass over the picture: the source has
  // to be able to start again.
  if (MapsFrames(bpp) && !source.Rewind()) {
    m_sourceFailed = true;
    return false;
  }

  RgbQuad palette[256] = {};
  if (bpp == 8 && source.GetPalette() != nullptr) std::memcpy(palette, source.GetPalette(), sizeof(palette));
  const int32_t transparent = bpp == 8 ? source.GetTransparentIndex() : -1;

  // Every level's index and prefix, counted against the size limit while the
  // frames arrive; frames of a fixed size are counted now, before a row is
  // read.
  const std::vector<LevelSize> sizes = StoredLevels(fullWidth, fullHeight);
  m_streamBytes = kZelkPreviewOffset;
  for (const LevelSize& size : sizes) m_streamBytes += IndexBytes(size) + PrefixLength();
  if (!FitsWithFixedSizeFrames(sizes, MapsFrames(bpp) ? 8 : bpp, palette)) return false;

  // With workers to spare, the rows are decoded on a thread of their own,
  // starting at once: the first chunks come while the levels are planned.
  // (In palette mode each pass reads ahead from its start.)
  std::unique_ptr<CKitReadAheadRowSource> ahead;
  std::vector<std::unique_ptr<StreamLevel>> levels;
  PreviewStream preview;
  try {
    if (m_workers > 1 && !MapsFrames(bpp)) {
      ahead = std::make_unique<CKitReadAheadRowSource>(source);
      ahead->Begin();
    }
    if (!PlanLevels(fullWidth, fullHeight, bpp, palette, transparent, FolderOf(path), levels, preview))
      return false;
  } catch (const std::bad_alloc&) {
    return KitFail(KitErrorCode::NoMemory, NoMemory());
  }

  m_file = std::make_unique<CReplacingFile>(path);
  if (!m_file->Create()) return false;
  m_position = kZelkPreviewOffset;

  bool ok = true;
  try {
    CKitWorkerPool pool(m_workers);
    m_pool = &pool;
    for (auto& level : levels) level->pool = m_pool;
    struct PoolRelease {
      CKitWorkerPool*& pool;
      ~PoolRelease() {
        pool->Drain();  // frames in flight refer to the levels' bands
        pool = nullptr;
      }
    } poolRelease{m_pool};
    m_frameStage = StageWritingZoomBase;

    const bool learning = MapsFrames(bpp);
    if (learning) {
      // The palette and the preview come first: the preview is the first
      // picture mapped through the colour lookup cache.
      ok = LearnPalette(source, *levels.front(), preview);
      if (ok && preview.Wanted()) {
        Report(StageCreatingPreview, 0);
        ok = WriteEncodedPreview(preview);
        if (ok) Report(StageCreatingPreview, 0);
      }
      if (ok && !Aborted() && !source.Rewind()) {
        m_sourceFailed = true;
        ok = false;
      }
    }
    if (ok && !Aborted()) {
      // The second pass of palette mode reads ahead too.
      if (learning && m_workers > 1) ahead = std::make_unique<CKitReadAheadRowSource>(source);
      ok = PassRows(ahead ? static_cast<CKitRowSource&>(*ahead) : source, levels, learning ? nullptr : &preview,
                    palette);
    }
    for (size_t k = 0; ok && !Aborted() && k < levels.size(); ++k) {
      StreamLevel& level = *levels[k];
      if (level.spooled) {
        Report(StageScalingToNextZoom, 0);
        m_frameStage = StageWritingZoomBase + level.slot;
        ok = ReplaySpool(level);
      }
      if (ok && level.received != level.height)
        ok = KitFailIfUnset(KitErrorCode::Internal, "ZELK: a level did not receive all its rows");
      if (ok) ok = FinishLevel(level);
    }

    if (ok && !Aborted() && !learning) {
      m_previewOffset = kZelkPreviewOffset;
      if (preview.Wanted()) {
        Report(StageCreatingPreview, 0);
        ok = WriteEncodedPreview(preview);
        if (ok) Report(StageCreatingPreview, 0);
      }
    }
    // The reduced levels were made while the full one passed; their frames
    // go into the file now, and each says so (progress shown for the whole
    // file counts the levels in turn).
    for (size_t k = 0; ok && !Aborted() && k < levels.size(); ++k) {
      const int32_t stage = StageWritingZoomBase + levels[k]->slot;
      const bool reported = k != 0 && !levels[k]->replayed;
      if (reported) Report(stage, 0);
      ok = WriteStreamedLevel(*levels[k]);
      if (ok && reported) Report(stage, 100);
    }
    if (ok && !Aborted()) ok = WriteHeader(fullWidth, fullHeight);
  } catch (const std::bad_alloc&) {
    ok = KitFail(KitErrorCode::NoMemory, NoMemory());
  } catch (const std::exception& error) {
    ok = KitFail(KitErrorCode::WriteFailed, std::string("ZELK: ") + error.what());
  } catch (const char*) {  // the colour indexer's
    ok = KitFail(KitErrorCode::NoMemory, NoMemory());
  }
  // What the rows came from must still be as it was read: rows read ahead
  // may have been read long before the file was done.
  if (ok && !Aborted() && !source.CheckUnchanged()) {
    m_sourceFailed = true;
    ok = false;
  }

  return FinishFile(ok);
}

bool CZelkEncoder::LearnPalette(CKitRowSource& source, StreamLevel& top, PreviewStream& preview) {
  const uint32_t width = source.GetWidth(), height = source.GetHeight();
  for (int i = 0; i < 3; ++i) m_palette[i] = kReservedColors[i];
  Report(StageIndexingColors, 0);
  CLearningSamples samples;
  if (!samples.Begin(width, height, int32_t(SamplingFactor(width, height)))) return false;

  // The preview is resampled from the full level's bands on a lane of its
  // own while this thread reads and gathers.
  CKitSerialLane lane([&](uint32_t band) {
    const uint32_t end = std::min(height, (band + 1) * m_frameHeight);
    for (uint32_t y = band * m_frameHeight; y < end; ++y) {
      const uint8_t* row = top.bands[band % 2].GetRowFromTop(y % m_frameHeight);
      preview.Push(y, row, row, top.RowBytes());
    }
    return true;
  });
  const bool onLane = m_workers > 1 && preview.Wanted();
  CKitReadAheadRowSource ahead(source);
  CKitRowSource& rows = m_workers > 1 ? static_cast<CKitRowSource&>(ahead) : source;
  for (uint32_t y = 0; y < height; ++y) {
    if (Aborted()) return false;
    const uint32_t band = y / m_frameHeight;
    // The band's buffer is taken again once the preview is done with it.
    if (onLane && y % m_frameHeight == 0 && band >= 2 && !lane.WaitDone(band - 2)) return false;
    uint8_t* row = RowSlot(top, y);
    if (row == nullptr) return false;
    if (!rows.ReadRow(row)) {
      m_sourceFailed = true;
      return KitFailIfUnset(KitErrorCode::ReadFailed, "ZELK: a row of the picture could not be read");
    }
    samples.TakeRow(y, row);
    if (preview.Wanted() && !onLane) preview.Push(y, row, row, top.RowBytes());
    if ((y + 1) % m_frameHeight == 0 || y + 1 == height) {
      if (onLane) lane.Post(band);
      Report(StageIndexingColors, int32_t(uint64_t(y + 1) * 100 / height));
    }
  }
  if (onLane && !lane.WaitDone((height - 1) / m_frameHeight)) return false;

  CColorIndexer indexer(256);
  if (!indexer.BuildPalette(samples, 3, m_palette, m_palette)) {
    if (Aborted()) return false;
    return KitFailIfUnset(KitErrorCode::Internal, "ZELK: the palette could not be learned");
  }
  Report(StageIndexingColors, 100);
  if (Aborted()) return false;
  m_paletteCount = 256;
  return true;
}

bool CZelkEncoder::PassRows(CKitRowSource& rows, std::vector<std::unique_ptr<StreamLevel>>& levels,
                            PreviewStream* preview, const RgbQuad* palette) {
  StreamLevel& top = *levels.front();
  const uint32_t height = top.height;
  for (auto& level : levels) level->received = 0;
  if (preview != nullptr && !preview->Wanted()) preview = nullptr;

  // With workers to spare, the rows come decoded from a thread of their own
  // (read ahead) while this one makes the reduced levels and hands out
  // frames, and the preview of 8-bit rows is made from the bands of the
  // full level on a lane of its own.
  CKitSerialLane lane([&](uint32_t band) {
    const uint32_t end = std::min(height, (band + 1) * m_frameHeight);
    for (uint32_t y = band * m_frameHeight; y < end; ++y) {
      const uint8_t* row = top.bands[band % 2].GetRowFromTop(y % m_frameHeight);
      const uint8_t* bgr = row;
      if (top.bpp == 8 && preview->stream) {
        ExpandPaletteRow(row, top.width, palette, preview->expanded.data());
        bgr = preview->expanded.data();
      }
      preview->Push(y, row, bgr, top.RowBytes());
    }
    // Complete: encoded here while the last frames are made (no colour
    // cache is filled in this pass).
    if (end == height && !MapsFrames(top.bpp)) {
      if (!EncodePreview(*preview)) return false;
      KitClearError();  // a preview the encoder refused is no failure
    }
    return true;
  });
  // 24-bit rows go into the preview's sums here, while this core's cache
  // still holds them: read again from the band on the lane, every row came
  // from memory (20 ms more CPU for an 8000 x 6000 picture). 8-bit rows,
  // which the preview has to expand first, go on the lane. The reduced
  // levels are made here for the same reason (made on a lane a band later:
  // 8 ms more).
  if (preview != nullptr) preview->onLane = m_workers > 1 && top.bpp == 8;
  for (uint32_t y = 0; y < height; ++y) {
    if (Aborted()) return false;
    const uint32_t band = y / m_frameHeight;
    // A band's buffer is taken again once the preview's lane is done with it.
    if (y % m_frameHeight == 0 && band >= 2 && preview != nullptr && preview->onLane &&
        !lane.WaitDone(band - 2))
      return false;
    uint8_t* row = RowSlot(top, y);
    if (row == nullptr) return false;
    if (!rows.ReadRow(row)) {
      m_sourceFailed = true;
      return KitFailIfUnset(KitErrorCode::ReadFailed, "ZELK: a row of the picture could not be read");
    }
    if (!AcceptRow(levels, 0, y, preview, palette)) return false;
    if ((y + 1) % m_frameHeight == 0 || y + 1 == height) {
      if (preview != nullptr && preview->onLane) lane.Post(band);
      Report(m_frameStage, int32_t(uint64_t(y + 1) * 100 / height));
    }
  }
  const uint32_t lastBand = (height - 1) / m_frameHeight;
  // A preview made here is complete: encoded now, while the workers make
  // the last frames.
  if (preview != nullptr && !preview->onLane && !MapsFrames(top.bpp)) {
    preview->Finish();
    if (!EncodePreview(*preview)) return false;
    KitClearError();  // a preview the encoder refused is no failure
  }
  if (preview != nullptr && preview->onLane && !lane.WaitDone(lastBand)) return false;
  return true;
}

bool CZelkEncoder::AcceptRow(std::vector<std::unique_ptr<StreamLevel>>& levels, size_t k, uint32_t y,
                             PreviewStream* preview, const RgbQuad* palette) {
  StreamLevel& level = *levels[k];
  const uint8_t* row = LevelRow(level, y);
  if (level.spooled && !level.spool.Append(row, level.RowBytes())) return false;
  const bool toPreview = k == 0 && preview != nullptr && !preview->onLane;
  const bool below = k + 1 < levels.size();
  const uint8_t* bgr = row;
  // (The preview lane expands the full level's rows itself: keeping them
  // here for it would cost two bands of 24-bit rows.)
  if (level.bpp == 8 && ((toPreview && preview->stream) || (below && level.toNext))) {
    ExpandPaletteRow(row, level.width, palette, level.expanded.data());
    bgr = level.expanded.data();
  }
  // A row of a band stays where it is while the next one is stored.
  if (toPreview) preview->Push(y, row, bgr, level.RowBytes(), bgr == row && !level.spooled);
  if (below && !PassToNextLevel(levels, k, y, row, bgr, palette)) return false;
  if (level.spooled) {
    ++level.received;
    return true;
  }
  return BandRowStored(level);
}

const uint8_t* CZelkEncoder::LevelRow(StreamLevel& level, uint32_t y) const {
  return level.spooled ? level.spoolRow.data()
                       : level.bands[(y / m_frameHeight) % 2].GetRowFromTop(y % m_frameHeight);
}

bool CZelkEncoder::PassToNextLevel(std::vector<std::unique_ptr<StreamLevel>>& levels, size_t k, uint32_t y,
                                   const uint8_t* row, const uint8_t* bgr, const RgbQuad* palette) {
  StreamLevel& level = *levels[k];
  StreamLevel& next = *levels[k + 1];
  if (!level.toNext) {
    uint8_t* slot = RowSlot(next, y);
    if (slot == nullptr) return false;
    std::memcpy(slot, row, level.RowBytes());
    return AcceptRow(levels, k + 1, y, nullptr, palette);
  }
  bool fine = true;
  level.toNext->Push(y, bgr, [&](uint32_t ny, const uint8_t* result) {
    if (!fine) return;
    uint8_t* slot = RowSlot(next, ny);
    if (slot == nullptr) {
      fine = false;
      return;
    }
    if (next.spooled)
      std::memcpy(slot, result, next.RowBytes());
    else
      next.writer->Write(result, ny % m_frameHeight, next.bands[(ny / m_frameHeight) % 2]);
    fine = AcceptRow(levels, k + 1, ny, nullptr, palette);
  });
  return fine;
}

bool CZelkEncoder::ReplaySpool(StreamLevel& level) {
  level.spooled = false;
  level.replayed = true;
  level.received = 0;
  const size_t rowBytes = level.RowBytes();
  for (uint32_t y = 0; y < level.height; ++y) {
    if (Aborted()) return false;
    uint8_t* row = RowSlot(level, y);
    if (row == nullptr || !level.spool.ReadAt(uint64_t(y) * rowBytes, row, rowBytes)) return false;
    if (!BandRowStored(level)) return false;
    if ((y + 1) % m_frameHeight == 0 || y + 1 == level.height)
      Report(m_frameStage, int32_t(uint64_t(y + 1) * 100 / level.height));
  }
  return true;
}

uint8_t* CZelkEncoder::RowSlot(StreamLevel& level, uint32_t y) {
  if (level.spooled) return level.spoolRow.data();
  const uint32_t band = y / m_frameHeight;
  CKitImage& buffer = level.bands[band % 2];
  if (y % m_frameHeight == 0) {
    // The first row of band b reuses the buffer of band b - 2, whose frames
    // must be written first.
    if (band >= 2 && !FinishBand(level, band - 2)) return nullptr;
    // The last band may be shorter: its buffer gets its height.
    const uint32_t rows = std::min(m_frameHeight, level.height - y);
    if (buffer.GetHeight() != rows) {
      CKitImage shorter;
      if (!shorter.Create(level.width, rows, level.bpp)) {
        KitFailIfUnset(KitErrorCode::NoMemory, NoMemory());
        return nullptr;
      }
      shorter.SetPalette(buffer.GetPalette(), buffer.GetPaletteSize());
      shorter.SetTransparentIndex(buffer.GetTransparentIndex());
      buffer.Transfer(shorter);
    }
  }
  return buffer.GetRowFromTop(y % m_frameHeight);
}

bool CZelkEncoder::BandRowStored(StreamLevel& level) {
  ++level.received;
  if (level.received % m_frameHeight == 0 || level.received == level.height)
    return CompleteBand(level, (level.received - 1) / m_frameHeight);
  return true;
}

bool CZelkEncoder::CompleteBand(StreamLevel& level, uint32_t band) {
  CKitImage& image = level.bands[band % 2];
  level.pending[band % 2] = true;
  const bool mapped = MapsFrames(level.bpp);
  for (uint32_t c = 0; c < level.columns; ++c) {
    StreamLevel::Slot& slot = level.slots[size_t(band % 2) * level.columns + c];
    slot.ok = false;
    slot.length = 0;
    slot.error = KitError{};
    if (mapped) {
      // The colour lookup cache is filled here, frame by frame in writing
      // order, from the very frame the worker maps, so the workers only read
      // it and find what a single thread would have stored.
      if (!CutFrame(image, c, 0, m_frameWidth, m_frameHeight, slot.frame))
        return KitFailIfUnset(KitErrorCode::NoMemory, "ZELK: " + FrameName(c, band) + " could not be cut");
      FillColorCache(slot.frame, m_paletteCount, m_palette, m_cache.get());
    }
    slot.ticket = level.pool->Submit([this, &image, &slot, c, mapped] {
      KitClearError();
      slot.ok = (mapped || CutFrame(image, c, 0, m_frameWidth, m_frameHeight, slot.frame)) &&
                EncodeCutFrame(slot.frame, slot.bytes, slot.length);
      slot.frame.Destroy();
      if (!slot.ok) slot.error = KitTakeError();
    });
  }
  return true;
}

bool CZelkEncoder::FinishBand(StreamLevel& level, uint32_t band) {
  if (!level.pending[band % 2]) return true;
  level.pending[band % 2] = false;
  const uint32_t prefixLength = PrefixLength();
  for (uint32_t c = 0; c < level.columns; ++c) {
    StreamLevel::Slot& slot = level.slots[size_t(band % 2) * level.columns + c];
    if (!level.pool->WaitFor(slot.ticket)) return false;
    if (!slot.ok) {
      // The worker's reason becomes this thread's.
      if (slot.error) return KitFail(slot.error.code, std::move(slot.error.text));
      return KitFailIfUnset(KitErrorCode::Unsupported, "ZELK: " + FrameName(c, band) + " could not be encoded");
    }
    const uint8_t* bytes = slot.bytes.data();
    const size_t length = slot.length;
    if (prefixLength != 0) {
      if (length < prefixLength)
        return KitFail(KitErrorCode::Internal, "ZELK: " + FrameName(c, band) + " is shorter than the prefix its level shares");
      if (level.framesWritten == 0) {
        level.prefix.assign(bytes, bytes + prefixLength);
      } else if (std::memcmp(level.prefix.data(), bytes, prefixLength) != 0) {
        return KitFail(KitErrorCode::Internal, "ZELK: " + FrameName(c, band) +
                                                   " does not begin with the prefix its level shares");
      }
    }
    const size_t tailLength = length - prefixLength;
    m_streamBytes += tailLength;
    if (TooLarge()) return false;
    uint8_t* entry = level.index.data() +
                     (kZelkFirstFrameEntry + uint64_t(band) * level.columns + c) * kZelkIndexEntrySize;
    WriteLe32(entry, uint32_t(level.scratch.Size() + level.gathered.size()));
    WriteLe32(entry + 4, uint32_t(tailLength));
    level.gathered.insert(level.gathered.end(), bytes + prefixLength, bytes + length);
    ++level.framesWritten;
    if ((level.gathered.size() >= kGatheredBytes || c + 1 == level.columns) && !AppendGathered(level)) return false;
  }
  return true;
}

bool CZelkEncoder::AppendGathered(StreamLevel& level) {
  const bool written = level.scratch.Append(level.gathered.data(), level.gathered.size());
  level.gathered.clear();
  return written;
}

bool CZelkEncoder::FinishLevel(StreamLevel& level) {
  for (uint32_t band = level.rows >= 2 ? level.rows - 2 : 0; band < level.rows; ++band)
    if (!FinishBand(level, band)) return false;
  return true;
}

bool CZelkEncoder::WriteStreamedLevel(StreamLevel& level) {
  const uint32_t prefixLength = PrefixLength();
  ZelkLevelRecord record;
  record.zoom = kZelkZoomTable[size_t(level.slot)];
  record.firstFrameEntry = kZelkFirstFrameEntry;
  record.entryCount = uint32_t(level.index.size() / kZelkIndexEntrySize);
  record.frameWidth = m_frameWidth;
  record.frameHeight = m_frameHeight;
  record.columns = level.columns;
  record.rows = level.rows;
  record.indexOffset = uint32_t(m_position);
  if (!Reserve(level.index.size())) return false;
  record.prefixOffset = uint32_t(m_position);
  record.prefixLength = prefixLength;
  if (!Reserve(prefixLength)) return false;
  record.Store(m_levelTable + size_t(level.slot) * kZelkLevelRecordSize);
  if (prefixLength != 0 && !WriteAt(record.prefixOffset, level.prefix.data(), prefixLength)) return false;

  const uint64_t tails = m_position;
  if (!Reserve(level.scratch.Size())) return false;
  constexpr uint64_t kPiece = uint64_t(4) << 20;
  for (uint64_t done = 0; done < level.scratch.Size();) {
    if (Aborted()) return false;
    const uint64_t piece = std::min(kPiece, level.scratch.Size() - done);
    if (!m_file->CopyFrom(level.scratch, done, tails + done, piece)) return false;
    done += piece;
  }
  const size_t frames = size_t(level.columns) * level.rows;
  for (size_t f = 0; f < frames; ++f) {
    uint8_t* entry = level.index.data() + (kZelkFirstFrameEntry + f) * kZelkIndexEntrySize;
    WriteLe32(entry, uint32_t(tails + ReadLe32(entry)));
  }
  WriteLe32(level.index.data(), m_previewOffset);
  WriteLe32(level.index.data() + 4, m_previewLength);
  return WriteAt(record.indexOffset, level.index.data(), level.index.size());
}

bool CZelkEncoder::FinishFile(bool ok) {
  // The previous output becomes the backup; on any failure the output and
  // its backup stay as they were. A step that failed because of an abort
  // reports the abort.
  std::unique_ptr<CReplacingFile> file = std::move(m_file);
  if (!ok || Aborted()) {
    file->Discard();
    if (Aborted()) return KitFail(KitErrorCode::Aborted, "ZELK: aborted");
    return false;
  }
  return file->Commit(m_keepBackup);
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

uint64_t CZelkEncoder::FrameCount(const LevelSize& size) const {
  return uint64_t((size.width - 1) / m_frameWidth + 1) * ((size.height - 1) / m_frameHeight + 1);
}

uint64_t CZelkEncoder::IndexBytes(const LevelSize& size) const {
  return (kZelkFirstFrameEntry + FrameCount(size)) * kZelkIndexEntrySize;
}

bool CZelkEncoder::FitsWithFixedSizeFrames(const std::vector<LevelSize>& levels, uint32_t frameBpp,
                                           const RgbQuad* palette) const {
  // BMP frames are as large whatever their pixels: one blank frame gives the
  // size of all of them.
  if (m_frameFormat != FrameFormat::Bmp) return true;
  std::vector<uint8_t> buffer;
  size_t frameBytes = 0;
  try {
    CKitImage blank;
    if (!blank.Create(m_frameWidth, m_frameHeight, frameBpp)) return KitFailIfUnset(KitErrorCode::NoMemory, NoMemory());
    if (frameBpp == 8) blank.SetPalette(palette, 256);
    frameBytes = EncodeToMemory(blank, m_frameFormat, buffer);
  } catch (const std::bad_alloc&) {
    return KitFail(KitErrorCode::NoMemory, NoMemory());
  }
  if (frameBytes <= PrefixLength()) return true;  // the frames themselves will say what is wrong
  uint64_t total = m_streamBytes;
  for (const LevelSize& level : levels) {
    total += FrameCount(level) * (frameBytes - PrefixLength());
    if (total > m_maxFileSize)
      return KitFail(KitErrorCode::TooLarge, "ZELK: the file would exceed " + std::to_string(m_maxFileSize) +
                                                 " bytes (" + std::to_string(frameBytes) + "-byte frames)");
  }
  return true;
}

uint32_t CZelkEncoder::PrefixLength() const {
  if (m_frameFormat == FrameFormat::Gif) return kZelkGifPrefixLength;
  if (m_frameFormat == FrameFormat::Png && IsPaletteMode()) return kZelkPngPrefixLength;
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

bool CZelkEncoder::EncodePreview(PreviewStream& preview) {
  // A preview that cannot be mapped (no memory, an abort) fails the file
  // like any other part of it.
  if (!PrepareForEncoding(preview.image, false)) return false;
  preview.bytes.resize(kFrameBufferSize);
  preview.length = EncodeToMemory(preview.image, m_frameFormat, preview.bytes);
  preview.encoded = true;
  return true;
}

bool CZelkEncoder::WriteEncodedPreview(PreviewStream& preview) {
  if (!preview.encoded && !EncodePreview(preview)) return false;
  const size_t length = preview.length;
  if (length == 0) return true;  // the frame encoder refused it: stored with length 0
  const uint64_t offset = m_position;
  if (!Reserve(length) || !WriteAt(offset, preview.bytes.data(), length)) return false;
  m_previewLength = uint32_t(length);
  return true;
}

bool CZelkEncoder::WriteAt(uint64_t position, const uint8_t* data, size_t size) {
  return m_file->WriteAt(position, data, size);
}

bool CZelkEncoder::TooLarge() const {
  if (m_streamBytes <= m_maxFileSize) return false;
  return !KitFail(KitErrorCode::TooLarge,
                  "ZELK: the file would exceed " + std::to_string(m_maxFileSize) + " bytes");
}

bool CZelkEncoder::Reserve(uint64_t bytes) {
  if (bytes > m_maxFileSize || m_position > m_maxFileSize - bytes)
    return KitFail(KitErrorCode::TooLarge, "ZELK: the file would exceed " +
                                               std::to_string(m_maxFileSize) + " bytes");
  m_position += bytes;
  return true;
}

bool CZelkEncoder::PrepareForEncoding(CKitImage& image, bool cacheFilled) {
  if (MapsFrames(image.GetBpp())) {
    if (m_paletteCount == 0 || !m_cache)
      return KitFail(KitErrorCode::Internal, "ZELK: no palette to map the colours onto");
    const bool mapped = cacheFilled ? MapToPaletteFilled(image, m_paletteCount, m_palette, m_cache.get())
                                    : MapToPalette(image, m_paletteCount, m_palette, m_cache.get());
    if (!mapped) return KitFailIfUnset(KitErrorCode::NoMemory, NoMemory());
    image.SetTransparentIndex(-1);
  }
  if (m_frameFormat == FrameFormat::Jpeg && image.GetBpp() != 24 && !image.IncreaseBpp24())
    return KitFailIfUnset(KitErrorCode::NoMemory, NoMemory());
  image.SetJpegQuality(m_jpegQuality);
  return true;
}

bool CZelkEncoder::EncodeCutFrame(CKitImage& frame, std::vector<uint8_t>& buffer, size_t& length) {
  length = 0;
  if (!PrepareForEncoding(frame, true)) return false;
  frame.SetTransparentIndex(-1);
  length = EncodeToMemory(frame, m_frameFormat, buffer);
  return length != 0;
}

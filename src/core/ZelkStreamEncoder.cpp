// CZelkEncoder::EncodeRows: the picture passes once, band by band.
//
// Every stored level keeps two bands of frame-height rows: one being filled
// while the frames of the other are encoded on the worker pool. A level's
// rows come from the source (level 0) or from the resample stream of the
// stored level above it, which consumes that level's rows as they pass;
// level 0's rows also feed the preview's stream. Encoded frames go to one
// scratch file per level in file order; at the end the preview is encoded,
// which fixes where the levels start, and the file is put together in the
// layout Encode writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/FrameCodec.h"
#include "core/ZelkEncoder.h"
#include "kit/ByteOrder.h"
#include "kit/FileIO.h"
#include "kit/KitResample.h"
#include "kit/KitRowSource.h"
#include "kit/KitStatus.h"
#include "kit/WorkerPool.h"

namespace {

// An unnamed file for encoded frames, in the output's folder when the
// system allows (so the data stays on the output's disk), else in the
// temporary folder. It vanishes when closed.
class CScratchFile {
 public:
  CScratchFile() = default;
  ~CScratchFile() {
    if (m_fd >= 0) ::close(m_fd);
  }
  CScratchFile(const CScratchFile&) = delete;
  CScratchFile& operator=(const CScratchFile&) = delete;

  bool Open(const std::string& folder) {
#ifdef O_TMPFILE
    m_fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
#endif
    if (m_fd < 0) {
      std::FILE* file = std::tmpfile();
      if (file != nullptr) {
        m_fd = ::dup(::fileno(file));
        std::fclose(file);
      }
    }
    if (m_fd < 0)
      return KitFail(KitErrorCode::WriteFailed, "ZELK: cannot create a scratch file: " +
                                                    std::string(std::strerror(errno)));
    return true;
  }
  bool Append(const uint8_t* data, size_t size) {
    while (size > 0) {
      const ssize_t written = ::pwrite(m_fd, data, size, off_t(m_size));
      if (written < 0 && errno == EINTR) continue;
      // The reason alone, as for the output file itself ("file too large").
      if (written < 0) return KitFail(KitErrorCode::WriteFailed, ErrnoText(errno));
      if (written == 0) return KitFail(KitErrorCode::WriteFailed, "ZELK: nothing written to a scratch file");
      data += written;
      size -= size_t(written);
      m_size += uint64_t(written);
    }
    return true;
  }
  bool ReadAt(uint64_t position, uint8_t* data, size_t size) const {
    while (size > 0) {
      const ssize_t got = ::pread(m_fd, data, size, off_t(position));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return KitFail(KitErrorCode::ReadFailed, "ZELK: cannot read back a scratch file");
      data += got;
      size -= size_t(got);
      position += uint64_t(got);
    }
    return true;
  }
  uint64_t Size() const { return m_size; }

 private:
  int m_fd = -1;
  uint64_t m_size = 0;
};

// Numbered pieces of work (0, 1, 2, ... in order) done one after another on
// a thread of its own, for a stream that must see its rows in order while
// the posting thread goes on. A piece that throws ends the lane; the next
// wait reports it.
class CSerialLane {
 public:
  explicit CSerialLane(std::function<void(uint32_t)> work) : m_work(std::move(work)) {}
  ~CSerialLane() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }
  CSerialLane(const CSerialLane&) = delete;
  CSerialLane& operator=(const CSerialLane&) = delete;

  bool Start() {
    try {
      m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }
  // Piece `piece` may start (pieces are posted in order).
  void Post(uint32_t piece) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_posted = piece + 1;
    }
    m_changed.notify_all();
  }
  // Waits until pieces 0 .. `piece` are done. False when one failed; its
  // reason is then recorded on this thread.
  bool WaitDone(uint32_t piece) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return m_done > piece || m_failed; });
    if (m_failed) return KitFail(m_error.code, m_error.text);
    return true;
  }

 private:
  void Run() {
    for (;;) {
      uint32_t piece;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_stop || m_done < m_posted; });
        if (m_stop) return;
        piece = m_done;
      }
      KitError error;
      try {
        m_work(piece);
      } catch (const std::bad_alloc&) {
        error = KitError{KitErrorCode::NoMemory, kNotEnoughMemoryText};
      } catch (const std::exception& e) {
        error = KitError{KitErrorCode::WriteFailed, std::string("ZELK: ") + e.what()};
      }
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (error) {
          m_failed = true;
          m_error = std::move(error);
        } else {
          ++m_done;
        }
      }
      m_changed.notify_all();
      if (m_failed) return;
    }
  }

  std::function<void(uint32_t)> m_work;
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  uint32_t m_posted = 0, m_done = 0;
  bool m_stop = false, m_failed = false;
  KitError m_error;
};

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// One stored level while the picture passes.
struct CZelkEncoder::StreamLevel {
  struct Slot {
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
  std::vector<uint8_t> index;  // frame entries; offsets relative to the scratch file
  std::vector<uint8_t> prefix;
  uint64_t framesWritten = 0;
};

bool CZelkEncoder::EncodeRows(CKitRowSource& source, const std::string& path) {
  m_abort = false;
  m_sourceFailed = false;
  m_previewOffset = kZelkPreviewOffset;
  m_previewLength = 0;
  std::memset(m_levelTable, 0, sizeof(m_levelTable));
  const uint32_t fullWidth = source.GetWidth(), fullHeight = source.GetHeight();
  const uint32_t bpp = source.GetBpp();
  if (fullWidth == 0 || fullHeight == 0 || (bpp != 8 && bpp != 24) ||
      FrameKitFormat(m_frameFormat) == kKitFormatAny)
    return false;
  if (m_frameWidth == 0 || m_frameHeight == 0 || m_frameWidth > kKitMaxSide ||
      m_frameHeight > kKitMaxSide)
    return false;
  if (!CanStream(bpp))
    return KitFail(KitErrorCode::Unsupported, "ZELK: a palette is learned from the whole picture");
  if (fullWidth > kKitMaxSide || fullHeight > kKitMaxSide)
    return KitFail(KitErrorCode::TooLarge, "ZELK: a side of " +
                                               std::to_string(std::max(fullWidth, fullHeight)) +
                                               " pixels is beyond " + std::to_string(kKitMaxSide));

  RgbQuad palette[256] = {};
  if (bpp == 8 && source.GetPalette() != nullptr) std::memcpy(palette, source.GetPalette(), sizeof(palette));
  const int32_t transparent = bpp == 8 ? source.GetTransparentIndex() : -1;

  bool ok = true;
  std::vector<std::unique_ptr<StreamLevel>> levels;
  CKitImage preview;
  std::unique_ptr<CResampleStream> previewStream;
  std::unique_ptr<CResampleRowWriter> previewWriter;
  try {
    // The stored levels and their sizes, as Encode scales them.
    uint32_t previousZoom = 0, width = fullWidth, height = fullHeight;
    for (int i = 0; i < kZelkZoomCount; ++i) {
      if (i != 0 && ((m_zoomMask >> i) & 1u) == 0) continue;
      const uint32_t zoom = kZelkZoomTable[i];
      if (previousZoom != 0) {
        width = ScaledSide(width, zoom, previousZoom);
        height = ScaledSide(height, zoom, previousZoom);
      }
      previousZoom = zoom;
      auto level = std::make_unique<StreamLevel>();
      level->slot = i;
      level->width = width;
      level->height = height;
      level->bpp = bpp;
      level->columns = (width - 1) / m_frameWidth + 1;
      level->rows = (height - 1) / m_frameHeight + 1;
      const uint64_t entryCount = kZelkFirstFrameEntry + uint64_t(level->columns) * level->rows;
      if (entryCount > m_maxFileSize / kZelkIndexEntrySize)
        return KitFail(KitErrorCode::TooLarge, "ZELK: the file would exceed " +
                                                   std::to_string(m_maxFileSize) + " bytes");
      for (CKitImage& band : level->bands) {
        if (!band.Create(width, std::min(m_frameHeight, height), bpp))
          return KitFailIfUnset(KitErrorCode::NoMemory, kNotEnoughMemoryText);
        band.SetPalette(palette, 256);
        band.SetTransparentIndex(transparent);
      }
      level->slots.resize(size_t(level->columns) * 2);
      if (bpp == 8) level->expanded.resize(size_t(width) * 3);
      level->writer = std::make_unique<CResampleRowWriter>(level->bands[0]);
      level->index.assign(size_t(entryCount) * kZelkIndexEntrySize, 0);
      if (!level->scratch.Open(FolderOf(path))) return false;
      if (!levels.empty()) {
        StreamLevel& above = *levels.back();
        if (above.width != width || above.height != height) {
          ResampleAxisRule ruleX, ruleY;
          ResampleRules(above.width, above.height, width, height, ruleX, ruleY);
          above.toNext = std::make_unique<CResampleStream>(above.width, above.height, width, height,
                                                           ruleX, ruleY);
        }
      }
      levels.push_back(std::move(level));
    }
    uint32_t previewWidth = 0, previewHeight = 0;
    if (PreviewSize(fullWidth, fullHeight, previewWidth, previewHeight) &&
        CKitImage::SizeAllowed(previewWidth, previewHeight, bpp)) {
      if (!preview.Create(previewWidth, previewHeight, bpp))
        return KitFailIfUnset(KitErrorCode::NoMemory, kNotEnoughMemoryText);
      preview.SetPalette(palette, 256);
      preview.SetTransparentIndex(transparent);
      if (previewWidth != fullWidth || previewHeight != fullHeight) {
        ResampleAxisRule ruleX, ruleY;
        ResampleRules(fullWidth, fullHeight, previewWidth, previewHeight, ruleX, ruleY);
        previewStream = std::make_unique<CResampleStream>(fullWidth, fullHeight, previewWidth,
                                                          previewHeight, ruleX, ruleY);
        previewWriter = std::make_unique<CResampleRowWriter>(preview);
      }
    }
  } catch (const std::bad_alloc&) {
    return KitFail(KitErrorCode::NoMemory, kNotEnoughMemoryText);
  }

  m_file = std::make_unique<CReplacingFile>(path);
  if (!m_file->Create()) return false;
  m_position = kZelkPreviewOffset;
  // Every level's index and prefix, counted against the size limit while the
  // frames arrive.
  m_streamBytes = kZelkPreviewOffset;
  for (const auto& level : levels) m_streamBytes += level->index.size() + PrefixLength();

  try {
    CKitWorkerPool pool(m_workers);
    m_pool = &pool;
    struct PoolRelease {
      CKitWorkerPool*& pool;
      ~PoolRelease() {
        pool->Drain();  // frames in flight refer to the levels' bands
        pool = nullptr;
      }
    } poolRelease{m_pool};
    m_frameStage = StageWritingZoomBase;

    bool previewLane = false;  // the preview is made on a lane of its own
    // Passes row `y` of level `k`, already in its band, on to the preview,
    // the next level and the frame encoder.
    std::function<bool(size_t, uint32_t)> accept = [&](size_t k, uint32_t y) -> bool {
      StreamLevel& level = *levels[k];
      CKitImage& band = level.bands[(y / m_frameHeight) % 2];
      const uint8_t* row = band.GetRowFromTop(y % m_frameHeight);
      const uint8_t* bgr = row;
      // (The preview lane expands the full level's rows itself: keeping
      // them here for it would cost two bands of 24-bit rows.)
      const bool needColours = (k == 0 && previewStream && !previewLane) || level.toNext;
      if (level.bpp == 8 && needColours) {
        ExpandPaletteRow(row, level.width, palette, level.expanded.data());
        bgr = level.expanded.data();
      }
      if (k == 0 && preview.IsValid() && !previewLane) {
        if (previewStream) {
          previewStream->Push(y, bgr, [&](uint32_t py, const uint8_t* result) {
            previewWriter->Write(result, py, preview);
          });
        } else {
          std::memcpy(preview.GetRowFromTop(y), row, size_t(level.width) * level.bpp / 8);
        }
      }
      bool fine = true;
      if (k + 1 < levels.size()) {
        StreamLevel& next = *levels[k + 1];
        if (!level.toNext) {
          if (!BeginBandRow(next, y)) return false;
          std::memcpy(next.bands[(y / m_frameHeight) % 2].GetRowFromTop(y % m_frameHeight), row,
                      size_t(level.width) * level.bpp / 8);
          fine = accept(k + 1, y);
        } else {
          level.toNext->Push(y, bgr, [&](uint32_t ny, const uint8_t* result) {
            if (!fine || !BeginBandRow(next, ny)) {
              fine = false;
              return;
            }
            next.writer->Write(result, ny % m_frameHeight, next.bands[(ny / m_frameHeight) % 2]);
            fine = accept(k + 1, ny);
          });
        }
      }
      if (!fine) return false;
      ++level.received;
      if (level.received % m_frameHeight == 0 || level.received == level.height)
        return CompleteBand(level, (level.received - 1) / m_frameHeight);
      return true;
    };

    // With workers to spare, the source decodes on a thread of its own
    // while this one resamples and hands out frames, and the preview is
    // made from the bands of the full level on a third.
    CKitReadAheadRowSource ahead(source);
    CKitRowSource& rows = m_workers > 1 ? static_cast<CKitRowSource&>(ahead) : source;
    StreamLevel& top = *levels.front();
    std::vector<uint8_t> laneRow;  // a palette row of the full level as blue, green, red
    CSerialLane lane([&](uint32_t band) {
      const uint32_t end = std::min(fullHeight, (band + 1) * m_frameHeight);
      const CKitImage& rowsOfBand = top.bands[band % 2];
      for (uint32_t y = band * m_frameHeight; y < end; ++y) {
        const uint8_t* row = rowsOfBand.GetRowFromTop(y % m_frameHeight);
        if (!previewStream) {
          std::memcpy(preview.GetRowFromTop(y), row, size_t(top.width) * top.bpp / 8);
          continue;
        }
        const uint8_t* bgr = row;
        if (top.bpp == 8) {
          laneRow.resize(size_t(top.width) * 3);
          ExpandPaletteRow(row, top.width, palette, laneRow.data());
          bgr = laneRow.data();
        }
        previewStream->Push(y, bgr, [&](uint32_t py, const uint8_t* result) {
          previewWriter->Write(result, py, preview);
        });
      }
    });
    if (m_workers > 1 && preview.IsValid()) previewLane = lane.Start();
    for (uint32_t y = 0; ok && y < fullHeight; ++y) {
      if (m_abort || KitAbortRequested()) {
        m_abort = true;
        break;
      }
      // The band's buffer is taken again once the preview is done with it.
      if (previewLane && y % m_frameHeight == 0 && y / m_frameHeight >= 2 &&
          !lane.WaitDone(y / m_frameHeight - 2)) {
        ok = false;
        break;
      }
      if (!BeginBandRow(top, y)) {
        ok = false;
        break;
      }
      if (!rows.ReadRow(top.bands[(y / m_frameHeight) % 2].GetRowFromTop(y % m_frameHeight))) {
        KitFailIfUnset(KitErrorCode::ReadFailed, "ZELK: a row of the picture could not be read");
        m_sourceFailed = true;
        ok = false;
        break;
      }
      ok = accept(0, y);
      if ((y + 1) % m_frameHeight == 0 || y + 1 == fullHeight) {
        if (previewLane) lane.Post(y / m_frameHeight);
        Report(m_frameStage, int32_t(uint64_t(y + 1) * 100 / fullHeight));
      }
    }
    if (ok && !m_abort && previewLane) ok = lane.WaitDone((fullHeight - 1) / m_frameHeight);
    for (size_t k = 0; ok && !m_abort && k < levels.size(); ++k) {
      StreamLevel& level = *levels[k];
      if (level.received != level.height) ok = false;
      for (uint32_t band = level.rows >= 2 ? level.rows - 2 : 0; ok && band < level.rows; ++band)
        ok = FinishBand(level, band);
    }

    if (ok && !m_abort) {
      m_previewOffset = kZelkPreviewOffset;
      if (preview.IsValid()) ok = WriteEncodedPreview(preview);
    }
    // The reduced levels were made while the full one passed; their frames
    // go into the file now, and each says so (progress shown for the whole
    // file counts the levels in turn).
    for (size_t k = 0; ok && !m_abort && k < levels.size(); ++k) {
      const int32_t stage = StageWritingZoomBase + levels[k]->slot;
      if (k != 0) Report(stage, 0);
      ok = WriteStreamedLevel(*levels[k]);
      if (ok && k != 0) Report(stage, 100);
    }
    if (ok && !m_abort) ok = WriteHeader(fullWidth, fullHeight);
  } catch (const std::bad_alloc&) {
    ok = KitFail(KitErrorCode::NoMemory, kNotEnoughMemoryText);
  } catch (const std::exception& error) {
    ok = KitFail(KitErrorCode::WriteFailed, std::string("ZELK: ") + error.what());
  }

  return FinishFile(ok);
}

bool CZelkEncoder::BeginBandRow(StreamLevel& level, uint32_t y) {
  // The first row of band b reuses the buffer of band b - 2, whose frames
  // must be written first.
  if (y % m_frameHeight != 0) return true;
  const uint32_t band = y / m_frameHeight;
  if (band >= 2 && !FinishBand(level, band - 2)) return false;
  // The last band may be shorter: its buffer gets its height.
  const uint32_t rows = std::min(m_frameHeight, level.height - y);
  CKitImage& buffer = level.bands[band % 2];
  if (buffer.GetHeight() != rows) {
    CKitImage shorter;
    if (!shorter.Create(level.width, rows, level.bpp))
      return KitFailIfUnset(KitErrorCode::NoMemory, kNotEnoughMemoryText);
    shorter.SetPalette(buffer.GetPalette(), buffer.GetPaletteSize());
    shorter.SetTransparentIndex(buffer.GetTransparentIndex());
    buffer.Transfer(shorter);
  }
  return true;
}

bool CZelkEncoder::CompleteBand(StreamLevel& level, uint32_t band) {
  CKitImage& image = level.bands[band % 2];
  level.pending[band % 2] = true;
  for (uint32_t c = 0; c < level.columns; ++c) {
    StreamLevel::Slot& slot = level.slots[size_t(band % 2) * level.columns + c];
    slot.ok = false;
    slot.length = 0;
    slot.error = KitError{};
    slot.ticket = m_pool->Submit([this, &image, &slot, c] {
      KitClearError();
      CKitImage frame;
      slot.ok = CutFrame(image, c, 0, m_frameWidth, m_frameHeight, frame) &&
                EncodeCutFrame(frame, slot.bytes, slot.length, false);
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
    m_pool->WaitFor(slot.ticket);
    if (!slot.ok) {
      // The worker's reason becomes this thread's.
      if (slot.error) return KitFail(slot.error.code, std::move(slot.error.text));
      return KitFailIfUnset(KitErrorCode::Unsupported, "ZELK: frame " + std::to_string(c) + ", " +
                                                           std::to_string(band) + " could not be encoded");
    }
    const uint8_t* bytes = slot.bytes.data();
    const size_t length = slot.length;
    if (prefixLength != 0) {
      if (length < prefixLength) return false;
      if (level.framesWritten == 0) {
        level.prefix.assign(bytes, bytes + prefixLength);
      } else if (std::memcmp(level.prefix.data(), bytes, prefixLength) != 0) {
        return false;
      }
    }
    const size_t tailLength = length - prefixLength;
    m_streamBytes += tailLength;
    if (m_streamBytes > m_maxFileSize)
      return KitFail(KitErrorCode::TooLarge,
                     "ZELK: the file would exceed " + std::to_string(m_maxFileSize) + " bytes");
    uint8_t* entry = level.index.data() +
                     (kZelkFirstFrameEntry + uint64_t(band) * level.columns + c) * kZelkIndexEntrySize;
    WriteLe32(entry, uint32_t(level.scratch.Size()));
    WriteLe32(entry + 4, uint32_t(tailLength));
    if (!level.scratch.Append(bytes + prefixLength, tailLength)) return false;
    ++level.framesWritten;
  }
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
  std::vector<uint8_t> buffer(size_t(1) << 20);
  for (uint64_t done = 0; done < level.scratch.Size();) {
    const size_t chunk = size_t(std::min<uint64_t>(buffer.size(), level.scratch.Size() - done));
    if (!level.scratch.ReadAt(done, buffer.data(), chunk) || !WriteAt(tails + done, buffer.data(), chunk))
      return false;
    done += chunk;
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

// CZelkEncoder: writes one picture as one ZELK file (preview, full-resolution
// level and the reduced zoom levels chosen by the zoom mask), reporting
// progress through a ProgressSink and stopping early on Cancel().
//
// The output is written under a temporary name next to `path` (see
// CReplacingFile) and takes the output name only when completely written;
// the previous output then becomes `path` + ".bak".
// No static state: encoders on different threads are independent.
//
// One Encode uses several threads: the frames of a frame row are cut, mapped
// and encoded by worker threads while the calling thread writes them in
// order, reports progress and checks for an abort; resampling between
// levels is split by rows. The file is byte for byte the one a single
// thread writes: the colour lookup cache is filled on the calling thread in
// the single-threaded lookup order (preview, then the frames level by level,
// row by row), from the frames as they are cut, before the workers map a row.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/ColorIndexer.h"
#include "core/ProgressSink.h"
#include "core/ZelkFormat.h"
#include "kit/KitImage.h"

class CReplacingFile;
#include "settings/ConversionSettings.h"

// Largest file position the 32-bit offsets and lengths of the format can
// describe.
constexpr uint64_t kZelkMaxFileSize = 0xFFFFFFFFull;

class CKitWorkerPool;
class CKitRowSource;

// One side of the next stored level: the previous level's side scaled by
// the ratio of the zoom values, truncated, at least one pixel.
uint32_t ScaledSide(uint32_t side, uint32_t zoom, uint32_t previousZoom);

class CZelkEncoder {
 public:
  // Copies the encoder fields of `settings`; `sink` is not owned and must
  // outlive the encoder (it may be null: nothing is reported then).
  CZelkEncoder(const ConversionSettings& settings, ProgressSink* sink);
  ~CZelkEncoder();
  CZelkEncoder(const CZelkEncoder&) = delete;
  CZelkEncoder& operator=(const CZelkEncoder&) = delete;

  // Writes `image` as the ZELK file `path`. The image is changed in place
  // (raised to 8 bits when it had fewer, scaled down to the last stored
  // level). True when the file was written, and also after an abort (then no
  // new file exists and nothing on disk was touched); false when it was not
  // written (a failed write, an encoding that failed, memory that could not
  // be had, a file too large for 32-bit offsets). On false the temporary
  // file is gone and the output and its backup are as they were.
  bool Encode(CKitImage& image, const std::string& path);

  // Writes the picture that `rows` delivers as the ZELK file `path`,
  // reading it once from the top without ever holding it whole: the frames
  // of each band of frame-height rows are encoded on the worker threads
  // while the next band is read, the smaller levels and the preview are
  // resampled from the rows as they pass, and the encoded frames wait in
  // scratch files next to the output until the preview's length fixes their
  // offsets. The file is byte for byte the one Encode writes for the same
  // picture. Only for conversions that learn no palette (CanStream); no
  // limit on the picture's size but the 32-bit offsets of the file. Returns
  // as Encode does; a row that cannot be read fails the file (the reader
  // has recorded why).
  bool EncodeRows(CKitRowSource& rows, const std::string& path);
  // Whether EncodeRows takes a source of `bpp` bits per pixel: always but
  // for 24-bit sources in palette mode, whose palette has to be learned from
  // the whole picture.
  bool CanStream(uint32_t bpp) const { return !(IsPaletteMode() && bpp == 24); }
  // After EncodeRows failed: whether a row of the source could not be read
  // (rather than the file not written).
  bool SourceFailed() const { return m_sourceFailed; }

  // Sets the abort flag; safe to call from inside a progress report.
  void Cancel();

  // True when all frames share one 256-entry palette: GIF frames, or a
  // colour depth of 8 bits.
  bool IsPaletteMode() const;

  // The learned palette (256 entries) and its entry count (0 until a palette
  // was learned from a 24-bit picture).
  const RgbQuad* GetPalette() const { return m_palette; }
  int GetPaletteEntryCount() const { return m_paletteCount; }

  // Worker threads per Encode; 0 restores the default: the machine's
  // hardware threads, or the number in the environment variable
  // ZELK_ENCODE_THREADS (1..64; for benchmarks). 1 does everything on the
  // calling thread.
  void SetWorkerCount(uint32_t count);
  uint32_t GetWorkerCount() const { return m_workers; }

  // Lowers the largest file size accepted (kZelkMaxFileSize by default), so
  // that the refusal of oversized files can be exercised without writing
  // gigabytes.
  void SetMaxFileSize(uint64_t bytes) { m_maxFileSize = bytes; }

 private:
  // Resamples, maps and encodes the preview of `image` and writes it at the
  // running position. False only when writing failed; a preview that cannot
  // be made is stored with length 0.
  bool WritePreview(const CKitImage& image);
  // Cuts, maps, encodes and writes every frame of the level image `image`
  // and its frame index; fills level table slot `slot`. False when a frame
  // could not be encoded, the frames of the level do not share their prefix,
  // the file would grow beyond the 32-bit limit, or a write failed.
  bool WriteLevel(const CKitImage& image, int slot);
  // One frame from cut to encoded bytes in `buffer` (`length` bytes). Touches
  // nothing but the colour lookup cache.
  bool EncodeFrame(const CKitImage& level, uint32_t column, uint32_t row,
                   std::vector<uint8_t>& buffer, size_t& length);
  // A frame already cut, mapped and encoded (the frame is changed). With
  // `cacheFilled` the colour lookup cache is only read (the caller has filled
  // it for this frame), so frames can be encoded concurrently.
  bool EncodeCutFrame(CKitImage& frame, std::vector<uint8_t>& buffer, size_t& length,
                      bool cacheFilled);
  // Makes `image` ready for the frame encoder: mapped onto the learned
  // palette in palette mode, raised to 24 bits for JPEG, JPEG quality set.
  bool PrepareForEncoding(CKitImage& image, bool cacheFilled = false);
  // Encodes the frames of `image` on the worker pool and passes them to
  // `writeFrame(row, column, bytes, length)` in file order. In palette mode
  // each frame is cut here and the colour lookup cache filled from it before
  // the frame is handed to a worker.
  bool WriteFramesThreaded(const CKitImage& image, uint32_t columns, uint32_t rows,
                           const std::function<bool(uint32_t, uint32_t, const uint8_t*, size_t)>& writeFrame);
  // Whether frames of `level` are mapped through the colour lookup cache.
  bool MapsFrames(const CKitImage& level) const;

  // EncodeRows' steps (ZelkStreamEncoder.cpp).
  struct StreamLevel;
  // Before row `y` of a level is stored: at the start of a band, waits for
  // and writes the frames of the band whose buffer it takes over.
  bool BeginBandRow(StreamLevel& level, uint32_t y);
  // Hands the frames of a filled band to the workers.
  bool CompleteBand(StreamLevel& level, uint32_t band);
  // Waits for the frames of a band and appends them to the level's scratch
  // file (nothing when they were written already).
  bool FinishBand(StreamLevel& level, uint32_t band);
  // Writes a level's index, prefix and frames at the running position.
  bool WriteStreamedLevel(StreamLevel& level);

  // Header and level table at the start of the file.
  bool WriteHeader(uint32_t fullWidth, uint32_t fullHeight);
  // Ends the output file of Encode or EncodeRows: renamed into place when
  // `ok` and not aborted, removed otherwise. Returns the call's result.
  bool FinishFile(bool ok);
  // Length of the prefix the frames of a level share (0: none).
  uint32_t PrefixLength() const;
  // The preview size for a picture; false when it gets no preview.
  bool PreviewSize(uint32_t width, uint32_t height, uint32_t& previewWidth,
                   uint32_t& previewHeight) const;
  // Maps and encodes the resampled preview and writes it at the running
  // position; false only when writing failed.
  bool WriteEncodedPreview(CKitImage& preview);

  bool WriteAt(uint64_t position, const uint8_t* data, size_t size);
  bool Reserve(uint64_t bytes);
  void Report(int32_t stage, int32_t value);

  // Settings copied at construction.
  uint32_t m_frameWidth;
  uint32_t m_frameHeight;
  uint32_t m_zoomMask;
  uint32_t m_previewWidth;
  uint32_t m_previewHeight;
  int32_t m_frameFormat;
  int32_t m_colorDepth;
  uint8_t m_jpegQuality;

  ProgressSink* m_sink;
  std::atomic<bool> m_abort{false};
  int32_t m_frameStage = StageWritingZoomBase;

  RgbQuad m_palette[256] = {};
  int m_paletteCount = 0;
  std::unique_ptr<uint8_t[]> m_cache;

  // State of the file being written.
  std::unique_ptr<CReplacingFile> m_file;
  uint64_t m_position = 0;
  uint32_t m_previewOffset = kZelkPreviewOffset;
  uint32_t m_previewLength = 0;
  uint8_t m_levelTable[kZelkLevelTableSize] = {};
  uint64_t m_maxFileSize = kZelkMaxFileSize;
  uint32_t m_workers = 1;
  // The worker pool of the running Encode (null outside it).
  CKitWorkerPool* m_pool = nullptr;
  // Bytes the streamed file will have at least, from what has passed.
  uint64_t m_streamBytes = 0;
  bool m_sourceFailed = false;
};

// CZelkEncoder: writes one picture as one ZELK file (preview, full-resolution
// level and the reduced zoom levels chosen by the zoom mask), reporting
// progress through a ProgressSink and stopping at the thread's abort flag
// (KitAbortScope), which it reports as an Aborted failure.
//
// One writer for every picture: the rows come from a CKitRowSource, read
// from the top without the picture ever being held whole (a picture in
// memory is one more row source). Each stored level keeps two bands of
// frame-height rows, one being filled while the worker threads encode the
// frames of the other; the reduced levels and the preview are resampled
// from the rows as they pass, and the encoded frames wait in scratch files
// until the preview's length fixes their offsets. With worker threads, the
// rows are decoded ahead on one of them, and each band of the full level
// goes to two serial lanes once filled: one makes the preview (and encodes
// it after the last band), the other the reduced levels and their frames,
// while the workers encode the full level's frames.
//
// Palette mode with a 24-bit picture reads the source twice. The first pass
// gathers the pixels the palette learner looks at and makes the preview;
// the second cuts the frames. The colour lookup cache depends on the order
// of lookups (preview, then the frames level by level, row by row), so the
// full level's frames are mapped as they pass while the reduced levels'
// rows wait, unmapped, in scratch files until the level before them is
// done. The file is byte for byte the one of a single thread working on the
// whole picture.
//
// The output is written under a temporary name next to `path` (see
// CReplacingFile) and takes the output name only when completely written;
// the previous output then becomes `path` + ".bak" (unless the options say
// not to keep it).
// No static state: encoders on different threads are independent.
#pragma once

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

#include "core/ZelkEncoderOptions.h"

class CReplacingFile;

// Largest file position the 32-bit offsets and lengths of the format can
// describe.
constexpr uint64_t kZelkMaxFileSize = 0xFFFFFFFFull;

// Most memory the bands of frame rows of one picture may take: every stored
// level holds two bands of rows as high as a frame (one filling, one cut
// into frames) and the frames of both, at the full frame size, until they
// are written. It grows with the picture's width alone; wider pictures are
// refused.
constexpr uint64_t kZelkMaxBandBytes = 256ull << 20;

class CKitWorkerPool;
class CKitRowSource;

// One side of the next stored level: the previous level's side scaled by
// the ratio of the zoom values, truncated, at least one pixel.
uint32_t ScaledSide(uint32_t side, uint32_t zoom, uint32_t previousZoom);

class CZelkEncoder {
 public:
  // Copies `options`; `sink` is not owned and must outlive the encoder (it
  // may be null: nothing is reported then).
  CZelkEncoder(const ZelkEncoderOptions& options, ProgressSink* sink);
  ~CZelkEncoder();
  CZelkEncoder(const CZelkEncoder&) = delete;
  CZelkEncoder& operator=(const CZelkEncoder&) = delete;

  // Writes `image` as the ZELK file `path` (the picture is not changed).
  // Returns as EncodeRows does.
  bool Encode(const CKitImage& image, const std::string& path);

  // Writes the picture that `rows` delivers as the ZELK file `path`. In
  // palette mode a 24-bit source is read twice (Rewind), so it must be able
  // to start again. True when the file was written. False, with the reason
  // recorded (KitFail), when it was not: the settings or the source cannot
  // be written, a row could not be read (SourceFailed), memory could not be
  // had, the file would pass the 32-bit offsets, a write failed, or the
  // thread's abort flag stopped the work (KitErrorCode::Aborted). On false
  // the temporary and scratch files are gone and the output and its backup
  // are as they were.
  bool EncodeRows(CKitRowSource& rows, const std::string& path);
  // After EncodeRows failed: whether a row of the source could not be read
  // (rather than the file not written).
  bool SourceFailed() const { return m_sourceFailed; }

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

  // The memory the bands of frame rows and their frames take for a picture
  // of that size whose rows have `bpp` bits (8 or 24), with these settings;
  // and the widest picture of that height and depth whose bands fit
  // kZelkMaxBandBytes (0 when none does).
  uint64_t BandBytes(uint32_t width, uint32_t height, uint32_t bpp) const;
  // The disk space the rows of the reduced levels take while they wait in
  // scratch files for the full level (palette mode with true-colour rows;
  // 0 otherwise), beside the frames' scratch files and the output.
  uint64_t SpooledRowBytes(uint32_t width, uint32_t height, uint32_t bpp) const;
  uint32_t MaxBandWidth(uint32_t height, uint32_t bpp) const;

  // Lowers the largest file size accepted (kZelkMaxFileSize by default), so
  // that the refusal of oversized files can be exercised without writing
  // gigabytes.
  void SetMaxFileSize(uint64_t bytes) { m_maxFileSize = bytes; }

 private:
  struct StreamLevel;
  struct PreviewStream;
  // A stored level: its slot in the zoom table and its size.
  struct LevelSize {
    int slot;
    uint32_t width, height;
  };
  // The stored levels of a width x height picture with these settings,
  // each scaled from the one before it.
  std::vector<LevelSize> StoredLevels(uint32_t width, uint32_t height) const;
  // The settings and the source's size and depth can be written, and its
  // bands of frame rows held; false with the reason otherwise.
  bool CheckInput(uint32_t width, uint32_t height, uint32_t bpp) const;
  // Plans the stored levels and the preview of a width x height picture.
  bool PlanLevels(uint32_t width, uint32_t height, uint32_t bpp, const RgbQuad* palette,
                  int32_t transparent, const std::string& folder,
                  std::vector<std::unique_ptr<StreamLevel>>& levels, PreviewStream& preview);
  // False with the reason when frames of a size known before any is encoded
  // (BMP) would take the file past the size limit.
  bool FitsWithFixedSizeFrames(const std::vector<LevelSize>& levels, uint32_t frameBpp,
                               const RgbQuad* palette) const;
  // A level's frames, and the bytes of its index.
  uint64_t FrameCount(const LevelSize& size) const;
  uint64_t IndexBytes(const LevelSize& size) const;
  // The first pass of palette mode: gathers the learner's samples and makes
  // the preview, then learns the palette.
  bool LearnPalette(CKitRowSource& source, StreamLevel& top, PreviewStream& preview);
  // Reads every row of `rows` (the source, or the source read ahead) into
  // the full level and passes it on.
  bool PassRows(CKitRowSource& rows, std::vector<std::unique_ptr<StreamLevel>>& levels,
                PreviewStream* preview, const RgbQuad* palette);
  // Row `y` of level `k`, now in its storage, goes on to the preview, the
  // next level and the frames.
  bool AcceptRow(std::vector<std::unique_ptr<StreamLevel>>& levels, size_t k, uint32_t y,
                 PreviewStream* preview, const RgbQuad* palette);
  // Row `y` of a level where it is stored (its band or its spool row).
  const uint8_t* LevelRow(StreamLevel& level, uint32_t y) const;
  // Row `y` of level `k` (`row`, its colours `bgr`) goes on to level k + 1.
  bool PassToNextLevel(std::vector<std::unique_ptr<StreamLevel>>& levels, size_t k, uint32_t y,
                       const uint8_t* row, const uint8_t* bgr, const RgbQuad* palette);
  // A level whose rows waited in its spool: its frames, now that the level
  // before it is done.
  bool ReplaySpool(StreamLevel& level);
  // Where row `y` of a level is stored (its band, or the one row of a
  // spooled level); at the start of a band, first writes the frames of the
  // band whose buffer it takes over.
  uint8_t* RowSlot(StreamLevel& level, uint32_t y);
  // One more row of a level is in its band; a full band goes to the workers.
  bool BandRowStored(StreamLevel& level);
  // Hands the frames of a filled band to the workers (in palette mode the
  // frames are cut here and the colour lookup cache filled from them, in
  // writing order).
  bool CompleteBand(StreamLevel& level, uint32_t band);
  // Waits for the frames of a band and appends them to the level's scratch
  // file (nothing when they were written already).
  bool FinishBand(StreamLevel& level, uint32_t band);
  // Appends the frame data gathered so far to the level's scratch file.
  bool AppendGathered(StreamLevel& level);
  // The level's last bands, after its last row.
  bool FinishLevel(StreamLevel& level);
  // Writes a level's index, prefix and frames at the running position.
  bool WriteStreamedLevel(StreamLevel& level);

  // Header and level table at the start of the file.
  bool WriteHeader(uint32_t fullWidth, uint32_t fullHeight);
  // Ends the output file: renamed into place when `ok` and not aborted,
  // removed otherwise. An abort becomes an Aborted failure.
  bool FinishFile(bool ok);
  bool Aborted();
  // Length of the prefix the frames of a level share (0: none).
  uint32_t PrefixLength() const;
  // The preview size for a picture; false when it gets no preview.
  bool PreviewSize(uint32_t width, uint32_t height, uint32_t& previewWidth,
                   uint32_t& previewHeight) const;
  // Writes the preview at the running position, mapped and encoded first
  // unless that was done already; false when it cannot be mapped or written
  // (a preview the frame encoder refuses is stored with length 0).
  bool WriteEncodedPreview(PreviewStream& preview);
  // Maps and encodes the preview into its own buffer; false when it cannot
  // be mapped.
  bool EncodePreview(PreviewStream& preview);
  // A frame already cut: mapped (through the filled cache), raised to 24
  // bits for JPEG, encoded into `buffer` (`length` bytes).
  bool EncodeCutFrame(CKitImage& frame, std::vector<uint8_t>& buffer, size_t& length);
  // Makes `image` ready for the frame encoder: mapped onto the learned
  // palette in palette mode, raised to 24 bits for JPEG, JPEG quality set.
  // With `cacheFilled` the colour lookup cache is only read.
  bool PrepareForEncoding(CKitImage& image, bool cacheFilled);
  // Whether frames of a level of `bpp` bits are mapped through the cache.
  bool MapsFrames(uint32_t bpp) const { return IsPaletteMode() && bpp == 24; }

  bool WriteAt(uint64_t position, const uint8_t* data, size_t size);
  bool Reserve(uint64_t bytes);
  bool TooLarge() const;
  void Report(int32_t stage, int32_t value);

  // Options copied at construction.
  uint32_t m_frameWidth;
  uint32_t m_frameHeight;
  uint32_t m_zoomMask;
  uint32_t m_previewWidth;
  uint32_t m_previewHeight;
  FrameFormat m_frameFormat;
  bool m_paletteMode;
  uint8_t m_jpegQuality;
  bool m_keepBackup;

  ProgressSink* m_sink;
  bool m_aborted = false;  // the thread's abort flag was seen raised
  int32_t m_frameStage = StageWritingZoomBase;

  RgbQuad m_palette[256] = {};
  int m_paletteCount = 0;
  std::unique_ptr<uint8_t[]> m_cache;  // colour lookup cache, made for palette mode

  // State of the file being written.
  std::unique_ptr<CReplacingFile> m_file;
  uint64_t m_position = 0;
  uint32_t m_previewOffset = kZelkPreviewOffset;
  uint32_t m_previewLength = 0;
  uint8_t m_levelTable[kZelkLevelTableSize] = {};
  uint64_t m_maxFileSize = kZelkMaxFileSize;
  uint32_t m_workers = 1;
  // The worker pool of the running EncodeRows (null outside it).
  CKitWorkerPool* m_pool = nullptr;
  // Bytes the streamed file will have at least, from what has passed.
  uint64_t m_streamBytes = 0;
  bool m_sourceFailed = false;
};

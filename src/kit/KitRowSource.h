// A picture read one row at a time from the top, for work that never needs
// the whole picture at once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kit/KitImage.h"
#include "kit/KitStatus.h"
#include "kit/WorkerPool.h"

class CKitRowSource {
 public:
  virtual ~CKitRowSource() = default;

  virtual uint32_t GetWidth() const = 0;
  virtual uint32_t GetHeight() const = 0;
  // 8 (one palette index per pixel, GetPalette() has 256 entries) or 24
  // (blue, green, red).
  virtual uint32_t GetBpp() const = 0;
  // The depth of the picture that decoding the same file whole gives: 1, 4
  // or 8 for palette pictures (their rows still come as 8-bit indices, and
  // the picture's palette is the first 2^depth entries of GetPalette()), 24
  // otherwise. Sources whose rows are deeper than their picture override it.
  virtual uint32_t GetPictureBpp() const { return GetBpp(); }
  virtual const RgbQuad* GetPalette() const { return nullptr; }
  virtual int32_t GetTransparentIndex() const { return -1; }

  // Reads the next row into `row` (GetWidth() * GetBpp() / 8 bytes). False
  // when it cannot be read or decoded (the reason is recorded with KitFail)
  // or after the last row.
  virtual bool ReadRow(uint8_t* row) = 0;

  // Starts again at the first row, for work that reads the picture twice
  // (palette learning, then the frames). False, with the reason recorded,
  // when the source cannot be read again; that is the default.
  virtual bool Rewind();

  // Warnings the reader has given so far about damage it read past (a
  // chart's short or missing rows), each told with the file's name
  // (KitDiagnostic). Read it on the thread that reads the rows, or after
  // the reading is done.
  virtual uint32_t GetWarningCount() const { return 0; }

  // Asked once the work with the rows is done, before its result is kept:
  // false, with the reason recorded, when what the rows came from has
  // changed since they were read (a file cut short, replaced or touched).
  virtual bool CheckUnchanged() { return true; }
};

// The rows of a picture in memory, as 8-bit rows for pictures of 8 bits and
// fewer (the palette extended to 256 entries with black, as IncreaseBpp8
// does) and as they are for 24-bit pictures.
class CKitImageRowSource : public CKitRowSource {
 public:
  explicit CKitImageRowSource(const CKitImage& image);

  uint32_t GetWidth() const override { return m_image.GetWidth(); }
  uint32_t GetHeight() const override { return m_image.GetHeight(); }
  uint32_t GetBpp() const override { return m_image.GetBpp() == 24 ? 24 : 8; }
  uint32_t GetPictureBpp() const override { return m_image.GetBpp(); }
  const RgbQuad* GetPalette() const override { return m_palette; }
  int32_t GetTransparentIndex() const override { return m_image.GetTransparentIndex(); }
  bool ReadRow(uint8_t* row) override;
  bool Rewind() override {
    m_next = 0;
    return true;
  }

 private:
  const CKitImage& m_image;
  RgbQuad m_palette[256] = {};
  uint32_t m_next = 0;
};

// The rows of another source, decoded a few chunks of rows ahead of the
// reader as pieces of a serial lane on the process's worker threads
// (WorkerPool.h), so that decoding runs while the reader works on the rows
// it has. The other source is called by one piece at a time, in order, from
// the first ReadRow on, with the abort flag of the thread that made this
// object installed; a row the other source cannot give fails ReadRow with
// the other source's reason when the reader reaches it, and an abort that
// stops the lane fails it with KitErrorCode::Aborted. The other source must
// outlive this object. Where the chunks cannot be had, the rows are read on
// the calling thread.
class CKitReadAheadRowSource : public CKitRowSource {
 public:
  explicit CKitReadAheadRowSource(CKitRowSource& source);
  ~CKitReadAheadRowSource() override;
  CKitReadAheadRowSource(const CKitReadAheadRowSource&) = delete;
  CKitReadAheadRowSource& operator=(const CKitReadAheadRowSource&) = delete;

  uint32_t GetWidth() const override { return m_source.GetWidth(); }
  uint32_t GetHeight() const override { return m_source.GetHeight(); }
  uint32_t GetBpp() const override { return m_source.GetBpp(); }
  uint32_t GetPictureBpp() const override { return m_source.GetPictureBpp(); }
  const RgbQuad* GetPalette() const override { return m_source.GetPalette(); }
  int32_t GetTransparentIndex() const override { return m_source.GetTransparentIndex(); }
  bool ReadRow(uint8_t* row) override;
  // Starts decoding the first chunks now rather than at the first ReadRow,
  // so that they are decoded while the reader gets ready.
  void Begin() {
    if (!m_started) Start();
  }
  // The other source's count; only while no piece is reading ahead (before
  // the first row, or once ReadRow has failed or given the last row).
  uint32_t GetWarningCount() const override { return m_source.GetWarningCount(); }
  bool CheckUnchanged() override { return m_source.CheckUnchanged(); }

 private:
  struct Chunk {
    uint8_t* rows = nullptr;  // in m_storage
    uint32_t count = 0;     // rows held
    bool failed = false;    // the row after the held ones could not be read
    KitError error;
  };
  // Lane piece `piece`: fills chunk `piece` of the picture.
  bool DecodeChunk(uint32_t piece);
  void Start();

  CKitRowSource& m_source;
  size_t m_rowBytes;
  uint32_t m_rowsPerChunk;
  uint32_t m_chunkCount;  // chunks of the whole picture
  std::vector<Chunk> m_chunks;  // a ring, used by chunk number
  // Every chunk's rows, in one pixel block: a block this large comes from
  // the system, and its pages are first touched by the lane that decodes
  // into them.
  std::vector<uint8_t, KitPixelAllocator<uint8_t>> m_storage;
  bool m_started = false;
  bool m_direct = false;  // no chunks: rows are read on the calling thread
  // The lane's side: rows given by the other source, and whether it failed.
  uint32_t m_rowsRead = 0;
  bool m_sourceFailed = false;
  // The reader's side.
  uint32_t m_consumed = 0;    // chunks the reader has finished with
  bool m_ready = false;       // chunk m_consumed is filled
  uint32_t m_rowInChunk = 0;  // the reader's next row in chunk m_consumed
  // Last, so that it ends (waiting for the piece at work) before the chunks go.
  std::unique_ptr<CKitSerialLane> m_lane;
};

// Reads the remaining rows of `source` into `image`, a picture of the
// source's width, height and picture depth (the indices of 1- and 4-bit
// pictures packed as the picture keeps them). False, with the source's
// reason, at the first row it cannot give.
bool KitReadRows(CKitRowSource& source, CKitImage& image);

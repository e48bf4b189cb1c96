// Writing a picture one row at a time, from the top, in one file format.
//
// Every encoder (BMP, GIF, JPEG, PNG, TIFF) takes the picture's rows as it
// is given them and writes its bytes into a CKitByteSink: a block of memory
// (the frames and previews of a conversion, CKitImage::Encode) or a file
// being replaced (exports, CKitImage::Save). A whole picture in memory is
// written by the same encoders (KitEncodeImage), so both give the same
// bytes.
//
// Rows are laid out as CKitImage keeps them: 1- and 4-bit indices packed
// from the most significant bit, 8-bit indices one byte each, 24-bit pixels
// blue, green, red; each row holds CKitImage::StrideFor(width, bpp) bytes
// (the bytes past the last pixel go into the padding of a bitmap file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit/KitImage.h"

class CReplacingFile;

// What an encoder is told before the first row.
struct KitPictureShape {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bpp = 24;                 // 1, 4, 8 or 24
  const RgbQuad* palette = nullptr;  // 2^bpp entries when bpp <= 8; read only until Begin
  int32_t transparentIndex = -1;     // GIF: the transparent palette index, -1 for none
  uint8_t jpegQuality = kKitDefaultJpegQuality;
};

// The size, depth, palette, transparent index and JPEG quality of `image`.
KitPictureShape KitShapeOf(const CKitImage& image);

// Where an encoder's bytes go: memory or a file being replaced. Every
// failure records its reason (KitFail) and returns false.
class CKitByteSink {
 public:
  // Bytes go to `memory` from its start. It grows to hold them and is never
  // shrunk: the bytes written are its first Size() bytes (a fresh vector
  // ends up exactly that long).
  explicit CKitByteSink(std::vector<uint8_t>& memory);
  // Bytes go to `file` (created, not yet committed), appended ones through a
  // buffer: Flush() before the file is committed.
  explicit CKitByteSink(CReplacingFile& file);
  ~CKitByteSink();
  CKitByteSink(const CKitByteSink&) = delete;
  CKitByteSink& operator=(const CKitByteSink&) = delete;

  // For memory: makes room for about `bytes` in all (a hint; files ignore it).
  void Reserve(size_t bytes);
  // `size` bytes after the last byte written so far (at Size()).
  bool Append(const void* data, size_t size) {
    if (m_memory != nullptr && m_end == m_memory->size()) return AppendToMemory(data, size);
    return WriteAt(m_end, data, size);
  }
  // `size` bytes at `position`; a gap before it reads as zero bytes.
  bool WriteAt(uint64_t position, const void* data, size_t size);
  // Bytes written before (for writers that read back what they wrote).
  bool ReadAt(uint64_t position, void* data, size_t size);
  // One past the last byte written.
  uint64_t Size() const { return m_end; }
  // Writes what is held in the buffer to the file.
  bool Flush();

 private:
  bool AppendToMemory(const void* data, size_t size);

  std::vector<uint8_t>* m_memory = nullptr;
  CReplacingFile* m_file = nullptr;
  uint64_t m_end = 0;
  // File: bytes appended but not yet written, which belong at m_bufferStart.
  std::vector<uint8_t> m_buffer;
  uint64_t m_bufferStart = 0;
};

class CKitRowEncoder {
 public:
  virtual ~CKitRowEncoder() = default;

  // Writes what comes before the rows into `sink`, which must outlive the
  // encoder's work.
  virtual bool Begin(CKitByteSink& sink) = 0;
  // The next `count` rows from the top: the first at `top`, each further one
  // `step` bytes after the one before (negative for a CKitImage's rows,
  // which are stored bottom line first).
  virtual bool WriteRows(const uint8_t* top, uint32_t count, ptrdiff_t step) = 0;
  bool WriteRow(const uint8_t* row) { return WriteRows(row, 1, 0); }
  // Writes what follows the rows, once all of them have been given.
  virtual bool Finish() = 0;
};

// The encoder of `format` (kKitFormatBmp, Gif, Jpeg, Png or Tiff) for a
// picture of `shape`. Null, with the reason recorded, when the format cannot
// hold such a picture (a depth it does not write, a size beyond its limits)
// or there is no encoder for the format. Nothing is written yet.
std::unique_ptr<CKitRowEncoder> CreateRowEncoder(int32_t format, const KitPictureShape& shape);

// Encodes the whole of `image` into `sink` in `format`.
bool KitEncodeImage(const CKitImage& image, int32_t format, CKitByteSink& sink);

// Ends an encoded file: flushes `sink`, then commits `file` (with
// `keepBackup`, a file it replaces is kept as NAME.bak) unless the installed
// abort flag was raised meanwhile (Aborted; the temporary file is removed).
bool KitCommitEncodedFile(CKitByteSink& sink, CReplacingFile& file, bool keepBackup = false);

// ---- Rows of palette pictures ----

// `width` indices of `bpp` (1, 4 or 8) bits packed as a CKitImage row keeps
// them, into ceil(width x bpp / 8) bytes (the bits past the last pixel zero).
void KitPackIndices(const uint8_t* indices, uint32_t width, uint32_t bpp, uint8_t* packed);
// The reverse: one byte per pixel.
void KitUnpackIndices(const uint8_t* packed, uint32_t width, uint32_t bpp, uint8_t* indices);
// `width` 8-bit indices as blue, green, red through `palette` (256 entries).
void KitExpandIndices(const uint8_t* indices, uint32_t width, const RgbQuad* palette, uint8_t* bgr);

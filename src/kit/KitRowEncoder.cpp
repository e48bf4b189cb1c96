/*
 * Collects the bytes that picture encoders produce, in a vector or a buffered file, and runs whole
 * images through those encoders. An encoder is created for a format and a KitPictureShape, then
 * driven through Begin, WriteRows and Finish, with its bytes passing into a CKitByteSink. The sink
 * tracks one end position, m_end, for both targets; for files, small appends wait in a buffer
 * until a flush. A file is therefore committed only after Flush has succeeded. The index helpers
 * at the end convert between packed palette rows, single bytes and colours.
 */
#include "kit/KitRowEncoder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "kit/FileIO.h"
#include "kit/KitStatus.h"
#include "kit/codecs/Codecs.h"

namespace {

// Appended bytes held before they go to the file: large enough that a
// deflate or LZW writer's small pieces cost few system calls.
constexpr size_t kFileBufferBytes = size_t(256) << 10;

bool NoMemoryForOutput() {
  return KitFail(KitErrorCode::NoMemory, "not enough memory for the encoded data");
}

}  // namespace

KitPictureShape KitShapeOf(const CKitImage& image) {
  KitPictureShape shape;
  shape.width = image.GetWidth();
  shape.height = image.GetHeight();
  shape.bpp = image.GetBpp();
  // The palette is borrowed, not copied, so the shape must not be used after the image's palette
  // has gone or changed.
  shape.palette = image.GetPaletteSize() != 0 ? image.GetPalette() : nullptr;
  shape.transparentIndex = image.GetTransparentIndex();
  shape.jpegQuality = image.GetJpegQuality();
  return shape;
}

// ---- CKitByteSink ----

CKitByteSink::CKitByteSink(std::vector<uint8_t>& memory) : m_memory(&memory) {}

CKitByteSink::CKitByteSink(CReplacingFile& file) : m_file(&file) {}

// Does not flush: bytes still in the file buffer are dropped here unless Flush ran before.
CKitByteSink::~CKitByteSink() = default;

void CKitByteSink::Reserve(size_t bytes) {
  if (m_memory == nullptr || bytes <= m_memory->capacity()) return;
  try {
    m_memory->reserve(bytes);
  } catch (const std::exception&) {
    // Only a hint: the writes themselves report a lack of memory.
  }
}

bool CKitByteSink::AppendToMemory(const void* data, size_t size) {
  if (size == 0) return true;
  const auto* bytes = static_cast<const uint8_t*>(data);
  try {
    m_memory->insert(m_memory->end(), bytes, bytes + size);
  } catch (const std::exception&) {
    return NoMemoryForOutput();
  }
  // Append comes here only when m_end equals the vector's size, and this restores that equality,
  // so a run of appends stays on this path.
  m_end = m_memory->size();
  return true;
}

bool CKitByteSink::WriteAt(uint64_t position, const void* data, size_t size) {
  if (size == 0) return true;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (m_memory != nullptr) {
    std::vector<uint8_t>& memory = *m_memory;
    // Guards the conversion to size_t and the sum at + size below against wrapping.
    if (position > SIZE_MAX - size) return NoMemoryForOutput();
    const size_t at = size_t(position);
    // A gap left before `position` reads as zeros, also in a reused vector.
    if (position > m_end && m_end < memory.size())
      std::memset(memory.data() + m_end, 0, std::min<size_t>(at, memory.size()) - size_t(m_end));
    try {
      if (at + size <= memory.size()) {
        std::memcpy(memory.data() + at, bytes, size);
      } else if (at >= memory.size()) {
        // The write starts at or past the end of the vector: resize fills the gap with zeros. With
        // 100 old bytes, m_end 10 and position 150, the memset above clears 10 to 99 and this adds
        // 100 to 149.
        memory.resize(at);
        memory.insert(memory.end(), bytes, bytes + size);
      } else {
        // The write straddles the end of the vector: the part that fits overwrites old bytes and
        // the rest is appended.
        const size_t inside = memory.size() - at;
        std::memcpy(memory.data() + at, bytes, inside);
        memory.insert(memory.end(), bytes + inside, bytes + size);
      }
    } catch (const std::exception&) {
      return NoMemoryForOutput();
    }
  } else {
    if (m_file == nullptr) return KitFail(KitErrorCode::Internal, "no output");
    if (position == m_end && size < kFileBufferBytes) {
      // An append: into the buffer, which always ends at m_end.
      if (m_buffer.size() + size > kFileBufferBytes && !Flush()) return false;
      // After the size check above, the buffer and the new bytes together never exceed
      // kFileBufferBytes. Reserving that much once means the insert below cannot reallocate, which
      // is why it can stand outside the try block.
      try {
        if (m_buffer.capacity() < kFileBufferBytes) m_buffer.reserve(kFileBufferBytes);
      } catch (const std::exception&) {
        return NoMemoryForOutput();
      }
      if (m_buffer.empty()) m_bufferStart = position;
      m_buffer.insert(m_buffer.end(), bytes, bytes + size);
    } else if (!Flush() || !m_file->WriteAt(position, bytes, size)) {
      return false;
    }
  }
  // Overwriting earlier bytes, such as a header patched afterwards, must not move the end back.
  m_end = std::max(m_end, position + size);
  return true;
}

bool CKitByteSink::ReadAt(uint64_t position, void* data, size_t size) {
  // Comparing size with the remainder, rather than adding it to position, keeps a huge value from
  // wrapping past the check.
  if (position > m_end || size > m_end - position)
    return KitFail(KitErrorCode::Internal, "reading back beyond the bytes written");
  if (size == 0) return true;
  auto* bytes = static_cast<uint8_t*>(data);
  if (m_memory != nullptr) {
    std::memcpy(bytes, m_memory->data() + position, size);
    return true;
  }
  // Bytes still in the buffer are not yet in the file, so they must be written before reading.
  if (!Flush()) return false;
  return m_file->ReadAt(position, bytes, size);
}

bool CKitByteSink::Flush() {
  if (m_file == nullptr || m_buffer.empty()) return true;
  const bool written = m_file->WriteAt(m_bufferStart, m_buffer.data(), m_buffer.size());
  m_buffer.clear();
  return written;
}

// ---- Encoders ----

std::unique_ptr<CKitRowEncoder> CreateRowEncoder(int32_t format, const KitPictureShape& shape) {
  try {
    switch (format) {
      case kKitFormatBmp: return CreateBmpRowEncoder(shape);
      case kKitFormatGif: return CreateGifRowEncoder(shape);
      case kKitFormatJpeg: return CreateJpegRowEncoder(shape);
      case kKitFormatPng: return CreatePngRowEncoder(shape);
      case kKitFormatTiff: return CreateTiffRowEncoder(shape);
      default: break;
    }
  } catch (const std::bad_alloc&) {
    KitFail(KitErrorCode::NoMemory, kNotEnoughMemoryText);
    return nullptr;
  }
  KitFailf(KitErrorCode::Unsupported, "no encoder for format %d", int(format));
  return nullptr;
}

namespace {

// Rows are stored bottom line first, so the walk starts at the top row and steps backwards through
// memory. The stride is made signed before it is negated, as negating an unsigned value would give
// a large positive step. The first step that fails ends the chain.
bool WriteImageRows(CKitRowEncoder& encoder, const CKitImage& image, CKitByteSink& sink) {
  return encoder.Begin(sink) &&
         encoder.WriteRows(image.GetRowFromTop(0), image.GetHeight(), -ptrdiff_t(image.GetStride())) &&
         encoder.Finish();
}

}  // namespace

bool KitEncodeImage(const CKitImage& image, int32_t format, CKitByteSink& sink) {
  if (!image.IsValid()) return KitFail(KitErrorCode::Unsupported, "no picture to encode");
  const std::unique_ptr<CKitRowEncoder> encoder = CreateRowEncoder(format, KitShapeOf(image));
  return encoder && WriteImageRows(*encoder, image, sink);
}

bool KitCommitEncodedFile(CKitByteSink& sink, CReplacingFile& file, bool keepBackup) {
  // The buffered tail must reach the file before Commit, which knows nothing of the sink.
  if (!sink.Flush()) return false;
  // An abort that came while encoding leaves the output as it was.
  if (KitAbortRequested()) {
    file.Discard();
    return KitFailIfUnset(KitErrorCode::Aborted, "saving aborted");
  }
  return file.Commit(keepBackup);
}

bool CKitImage::Encode(std::vector<uint8_t>& out, int32_t format) const {
  // Encoding into a local vector leaves `out` untouched on any failure; the swap happens only at
  // the end.
  std::vector<uint8_t> bytes;
  CKitByteSink sink(bytes);
  if (!KitEncodeImage(*this, format, sink)) return false;
  if (bytes.empty()) return KitFail(KitErrorCode::WriteFailed, "the encoder wrote nothing");
  out.swap(bytes);
  return true;
}

bool CKitImage::Save(const std::string& path, int32_t format) const {
  if (!IsValid()) return KitFail(KitErrorCode::Unsupported, "no picture to encode");
  // The encoder is made before the file, so an unsupported format or depth fails without creating
  // anything on disk.
  const std::unique_ptr<CKitRowEncoder> encoder = CreateRowEncoder(format, KitShapeOf(*this));
  if (!encoder) return false;
  CReplacingFile file(path);
  if (!file.Create()) return false;
  CKitByteSink sink(file);
  return WriteImageRows(*encoder, *this, sink) && KitCommitEncodedFile(sink, file);
}

// ---- Rows of palette pictures ----

void KitPackIndices(const uint8_t* indices, uint32_t width, uint32_t bpp, uint8_t* packed) {
  if (bpp == 8) {
    std::memcpy(packed, indices, width);
    return;
  }
  const uint32_t perByte = 8 / bpp;
  const uint32_t mask = (1u << bpp) - 1;
  // The first pixel lands in the highest bits, and missing pixels in the last byte shift in zeros.
  // At 4 bits, indices 1, 2, 3 give 0x12, 0x30.
  for (uint32_t x = 0; x < width; x += perByte) {
    uint32_t byte = 0;
    for (uint32_t i = 0; i < perByte; ++i) {
      byte <<= bpp;
      if (x + i < width) byte |= indices[x + i] & mask;
    }
    packed[x / perByte] = uint8_t(byte);
  }
}

void KitUnpackIndices(const uint8_t* packed, uint32_t width, uint32_t bpp, uint8_t* indices) {
  if (bpp == 8) {
    std::memcpy(indices, packed, width);
    return;
  }
  const uint32_t mask = (1u << bpp) - 1;
  for (uint32_t x = 0; x < width; ++x) {
    const uint32_t bit = x * bpp;
    // The shift brings the pixel's bits down to the lowest place: at 4 bits, x = 1 has bit = 4, so
    // byte 0 is shifted by 0, while x = 2 takes byte 1 shifted by 4.
    indices[x] = uint8_t((packed[bit / 8] >> (8 - bpp - bit % 8)) & mask);
  }
}

void KitExpandIndices(const uint8_t* indices, uint32_t width, const RgbQuad* palette, uint8_t* bgr) {
  for (uint32_t x = 0; x < width; ++x, bgr += 3) {
    const RgbQuad c = palette[indices[x]];
    bgr[0] = c.blue;
    bgr[1] = c.green;
    bgr[2] = c.red;
  }
}

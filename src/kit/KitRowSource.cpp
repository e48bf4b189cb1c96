/*
 * Supplies the default for sources that cannot rewind, rows from a picture in memory, a loop that
 * fills a picture from a source, and a wrapper that decodes ahead on a serial lane. The wrapper
 * splits the picture into numbered chunks held in a ring of buffers. The lane fills a chunk, the
 * reader waits for its piece and copies rows out, and only then is the buffer posted again for a
 * later chunk. Each chunk's contents therefore belong to one side at a time, and pieces are posted
 * in rising order without gaps.
 */
#include "kit/KitRowSource.h"

#include "kit/KitRowEncoder.h"

#include <algorithm>
#include <cstring>
#include <new>

bool CKitRowSource::Rewind() {
  return KitFail(KitErrorCode::Unsupported, "this picture can be read only once");
}

CKitImageRowSource::CKitImageRowSource(const CKitImage& image) : m_image(image) {
  // Entries past the picture's own palette keep the zeros m_palette starts with, which makes them
  // black.
  const uint32_t entries = std::min<uint32_t>(image.GetPaletteSize(), 256);
  for (uint32_t i = 0; i < entries; ++i) m_palette[i] = image.GetPaletteColor(i);
}

bool CKitImageRowSource::ReadRow(uint8_t* row) {
  if (!m_image.IsValid() || m_next >= m_image.GetHeight()) return false;
  const uint32_t y = m_next++;
  const uint32_t width = m_image.GetWidth();
  if (m_image.GetBpp() >= 8) {
    std::memcpy(row, m_image.GetRowFromTop(y), size_t(width) * (m_image.GetBpp() / 8));
    return true;
  }
  // GetPixelIndex is given the row counted from the bottom: in a picture 10 rows high, y 0 becomes
  // row 9.
  const uint32_t storageRow = m_image.GetHeight() - 1 - y;
  for (uint32_t x = 0; x < width; ++x) row[x] = m_image.GetPixelIndex(x, storageRow);
  return true;
}

bool KitReadRows(CKitRowSource& source, CKitImage& image) {
  const uint32_t bpp = image.GetBpp();
  const uint32_t width = image.GetWidth();
  // Below 8 bits the source still gives one byte per pixel, so a row is read here first and then
  // packed.
  std::vector<uint8_t> indices(bpp < 8 ? width : 0);
  for (uint32_t y = 0; y < image.GetHeight(); ++y) {
    uint8_t* row = image.GetRowFromTop(y);
    if (bpp >= 8) {
      if (!source.ReadRow(row)) return false;
      continue;
    }
    if (!source.ReadRow(indices.data())) return false;
    KitPackIndices(indices.data(), width, bpp, row);
  }
  return true;
}

namespace {

// Eight chunks of 1 MiB: with four, the decoding lane waited more often for
// the reader, who waits in turn for a band's frames before it takes rows.
constexpr size_t kReadAheadChunkBytes = size_t(1) << 20;
constexpr size_t kReadAheadChunks = 8;

}  // namespace

// For 1000 x 1000 pixels at 24 bits a row takes 3000 bytes, so a chunk holds 349 rows and the
// picture needs 3 chunks. A row longer than a chunk's target size still gets a chunk of one row.
CKitReadAheadRowSource::CKitReadAheadRowSource(CKitRowSource& source)
    : m_source(source),
      m_rowBytes(size_t(source.GetWidth()) * source.GetBpp() / 8),
      m_rowsPerChunk(uint32_t(std::clamp<size_t>(kReadAheadChunkBytes / std::max<size_t>(1, m_rowBytes), 1,
                                                 std::max<uint32_t>(1, source.GetHeight())))),
      m_chunkCount(uint32_t((uint64_t(source.GetHeight()) + m_rowsPerChunk - 1) / m_rowsPerChunk)),
      // Made here, so that the pieces carry this thread's abort flag.
      m_lane(std::make_unique<CKitSerialLane>([this](uint32_t piece) { return DecodeChunk(piece); })) {}

CKitReadAheadRowSource::~CKitReadAheadRowSource() = default;

void CKitReadAheadRowSource::Start() {
  m_started = true;
  try {
    m_chunks.resize(std::min<size_t>(kReadAheadChunks, m_chunkCount));
    const size_t chunkBytes = m_rowBytes * m_rowsPerChunk;
    m_storage.resize(chunkBytes * m_chunks.size());
    for (size_t k = 0; k < m_chunks.size(); ++k) m_chunks[k].rows = m_storage.data() + k * chunkBytes;
  } catch (const std::bad_alloc&) {
    std::vector<Chunk>().swap(m_chunks);
    decltype(m_storage)().swap(m_storage);
    m_direct = true;
    return;
  }
  for (uint32_t piece = 0; piece < m_chunks.size(); ++piece) m_lane->Post(piece);
}

bool CKitReadAheadRowSource::DecodeChunk(uint32_t piece) {
  // The chunk is the lane's until the reader has waited for this piece.
  Chunk& chunk = m_chunks[piece % m_chunks.size()];
  chunk.count = 0;
  chunk.failed = m_sourceFailed;
  chunk.error = KitError{};
  const uint32_t wanted = std::min(m_rowsPerChunk, m_source.GetHeight() - m_rowsRead);
  while (!m_sourceFailed && chunk.count < wanted) {
    // Without this, a source that fails without a reason would pass on an older one.
    KitClearError();
    if (!m_source.ReadRow(chunk.rows + size_t(chunk.count) * m_rowBytes)) {
      m_sourceFailed = chunk.failed = true;
      // The error slot belongs to the thread, so the reason travels to the reader in the chunk.
      chunk.error = KitTakeError();
      break;
    }
    ++chunk.count;
  }
  m_rowsRead += chunk.count;
  // True even after a failure: false would end the lane, whereas the reader must first get the
  // rows held before the failed one.
  return true;
}

bool CKitReadAheadRowSource::ReadRow(uint8_t* row) {
  try {
    if (!m_started) Start();
    if (m_direct) return m_source.ReadRow(row);
    for (;;) {
      if (m_consumed >= m_chunkCount) return false;
      if (!m_ready) {
        if (!m_lane->WaitDone(m_consumed)) return false;
        m_ready = true;
      }
      Chunk& chunk = m_chunks[m_consumed % m_chunks.size()];
      if (m_rowInChunk < chunk.count) {
        std::memcpy(row, chunk.rows + size_t(m_rowInChunk) * m_rowBytes, m_rowBytes);
        ++m_rowInChunk;
        return true;
      }
      // m_consumed stays here, so further calls fail again with the same reason.
      if (chunk.failed) {
        if (chunk.error) return KitFail(chunk.error.code, chunk.error.text);
        return false;
      }
      // The chunk is used up: it takes the chunk that many places on.
      const uint64_t next = uint64_t(m_consumed) + m_chunks.size();
      // With 8 chunks, finishing chunk 0 posts piece 8, which reuses slot 0.
      if (next < m_chunkCount) m_lane->Post(uint32_t(next));
      ++m_consumed;
      m_rowInChunk = 0;
      m_ready = false;
    }
  } catch (const std::bad_alloc&) {
    // A piece could not be posted: the rows after it cannot come.
    m_consumed = m_chunkCount;
    return KitFail(KitErrorCode::NoMemory, kNotEnoughMemoryText);
  }
}

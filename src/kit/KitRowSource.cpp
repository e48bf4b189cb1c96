#include "kit/KitRowSource.h"

#include "kit/KitRowEncoder.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

bool CKitRowSource::Rewind() {
  return KitFail(KitErrorCode::Unsupported, "this picture can be read only once");
}

CKitImageRowSource::CKitImageRowSource(const CKitImage& image) : m_image(image) {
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
  const uint32_t storageRow = m_image.GetHeight() - 1 - y;
  for (uint32_t x = 0; x < width; ++x) row[x] = m_image.GetPixelIndex(x, storageRow);
  return true;
}

bool KitReadRows(CKitRowSource& source, CKitImage& image) {
  const uint32_t bpp = image.GetBpp();
  const uint32_t width = image.GetWidth();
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

constexpr size_t kReadAheadChunkBytes = size_t(256) << 10;
constexpr size_t kReadAheadChunks = 4;

}  // namespace

CKitReadAheadRowSource::CKitReadAheadRowSource(CKitRowSource& source)
    : m_source(source),
      m_abortFlag(KitCurrentAbortFlag()),
      m_rowBytes(size_t(source.GetWidth()) * source.GetBpp() / 8),
      m_rowsPerChunk(uint32_t(std::clamp<size_t>(kReadAheadChunkBytes / std::max<size_t>(1, m_rowBytes), 1,
                                                 std::max<uint32_t>(1, source.GetHeight())))) {}

CKitReadAheadRowSource::~CKitReadAheadRowSource() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_changed.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

bool CKitReadAheadRowSource::Start() {
  m_started = true;
  try {
    m_chunks.resize(kReadAheadChunks);
    for (Chunk& chunk : m_chunks) chunk.rows.resize(m_rowBytes * m_rowsPerChunk);
    m_thread = std::thread([this] { Decode(); });
  } catch (const std::system_error&) {
    m_direct = true;
  } catch (const std::bad_alloc&) {
    m_direct = true;
  }
  if (m_direct) std::vector<Chunk>().swap(m_chunks);
  return true;
}

void CKitReadAheadRowSource::Decode() {
  KitAbortScope scope(m_abortFlag);
  struct DoneOnExit {
    CKitReadAheadRowSource& self;
    ~DoneOnExit() {
      {
        std::lock_guard<std::mutex> lock(self.m_mutex);
        self.m_done = true;
      }
      self.m_changed.notify_all();
    }
  } done{*this};
  const uint32_t height = m_source.GetHeight();
  uint32_t rowsRead = 0;
  for (uint64_t next = 0; rowsRead < height; ++next) {
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_changed.wait(lock, [&] { return m_stop || next - m_consumed < m_chunks.size(); });
      if (m_stop) return;
    }
    // The chunk is the decoding thread's until it is counted as filled.
    Chunk& chunk = m_chunks[size_t(next % m_chunks.size())];
    chunk.count = 0;
    chunk.failed = false;
    chunk.error = KitError{};
    const uint32_t wanted = std::min(m_rowsPerChunk, height - rowsRead);
    while (chunk.count < wanted) {
      KitClearError();
      if (!m_source.ReadRow(chunk.rows.data() + size_t(chunk.count) * m_rowBytes)) {
        chunk.failed = true;
        chunk.error = KitTakeError();
        break;
      }
      ++chunk.count;
    }
    rowsRead += chunk.count;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_filled = next + 1;
    }
    m_changed.notify_all();
    if (chunk.failed) return;
  }
}

bool CKitReadAheadRowSource::ReadRow(uint8_t* row) {
  if (!m_started) Start();
  if (m_direct) return m_source.ReadRow(row);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_changed.wait(lock, [&] { return m_filled > m_consumed || m_done; });
      if (m_filled <= m_consumed) return false;
    }
    Chunk& chunk = m_chunks[size_t(m_consumed % m_chunks.size())];
    if (m_rowInChunk < chunk.count) {
      std::memcpy(row, chunk.rows.data() + size_t(m_rowInChunk) * m_rowBytes, m_rowBytes);
      ++m_rowInChunk;
      return true;
    }
    if (chunk.failed) {
      if (chunk.error) return KitFail(chunk.error.code, chunk.error.text);
      return false;
    }
    // The chunk is used up: hand it back.
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_consumed;
      m_rowInChunk = 0;
    }
    m_changed.notify_all();
  }
}

#include "kit/codecs/ZlibBuffer.h"

#include <libdeflate.h>

#include <mutex>
#include <type_traits>

#include "kit/KitStatus.h"

namespace {

// Compressors kept for the next buffer: making one costs more than
// compressing a small frame. One pool serves all threads (see the PNG
// codec's block pool for why there is no thread_local with a destructor);
// it is never destroyed, and what it keeps stays reachable.
class CompressorPool {
 public:
  libdeflate_compressor* Get() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_count > 0) return m_kept[--m_count];
    }
    return libdeflate_alloc_compressor(kKitZlibLevel);
  }
  void Put(libdeflate_compressor* compressor) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_count < kMaxKept) {
        m_kept[m_count++] = compressor;
        return;
      }
    }
    libdeflate_free_compressor(compressor);
  }

 private:
  static constexpr size_t kMaxKept = 16;
  std::mutex m_mutex;
  libdeflate_compressor* m_kept[kMaxKept] = {};
  size_t m_count = 0;
};
static_assert(std::is_trivially_destructible_v<CompressorPool>);

CompressorPool g_compressors;

}  // namespace

uint32_t KitCrc32(uint32_t crc, const void* data, size_t size) {
  // libdeflate, like zlib, answers a null buffer with the start value.
  return size == 0 ? crc : libdeflate_crc32(crc, data, size);
}

size_t KitZlibBound(size_t size) { return libdeflate_zlib_compress_bound(nullptr, size); }

size_t KitZlibCompress(const uint8_t* data, size_t size, uint8_t* out) {
  libdeflate_compressor* compressor = g_compressors.Get();
  if (compressor == nullptr) {
    KitFail(KitErrorCode::NoMemory, "deflate: not enough memory");
    return 0;
  }
  // The bound is what the worst input takes: the data always fits.
  const size_t written = libdeflate_zlib_compress(compressor, data, size, out, KitZlibBound(size));
  g_compressors.Put(compressor);
  if (written == 0) KitFail(KitErrorCode::Internal, "deflate: the compressed data did not fit its bound");
  return written;
}

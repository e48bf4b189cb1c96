/*
 * Serves reads of an exact length from a memory block when one is set, otherwise from an open
 * file. Small file reads are copied out of a cached window, which is refilled from the requested
 * offset on a miss. Sequential reads take the same path and keep their own position.
 */
#include "kit/codecs/CodecInput.h"

#include <algorithm>
#include <cstring>

#include "kit/ByteRange.h"
#include "kit/FileIO.h"
#include "kit/KitStatus.h"

namespace {

constexpr size_t kWindowBytes = 64 * 1024;

bool ReadFully(CReadableFile& file, uint64_t offset, uint8_t* out, size_t length) {
  size_t got = 0;
  return file.ReadAt(offset, out, length, got) && got == length;
}

}  // namespace

CCodecInput::CCodecInput() = default;
CCodecInput::~CCodecInput() = default;

void CCodecInput::SetMemory(const uint8_t* data, size_t size) {
  m_data = data;
  m_size = data == nullptr ? 0 : size;
  m_position = 0;
}

bool CCodecInput::OpenFile(const std::string& path, const char* format) {
  // Only a regular file is opened: a FIFO or device is refused first.
  if (!m_file->Open(path, format)) return false;
  m_name = path;
  m_size = m_file->Size();
  m_position = 0;
  return true;
}

bool CCodecInput::ReadAt(uint64_t offset, void* out, size_t length) {
  if (!RangeInside(offset, length, m_size)) return false;
  if (length == 0) return true;
  auto* bytes = static_cast<uint8_t*>(out);
  if (m_data != nullptr) {
    std::memcpy(bytes, m_data + offset, length);
    return true;
  }
  if (!m_file->IsOpen()) return false;
  // Reads of 16384 bytes or more bypass the window, so a shorter one is sure to fit in a single
  // refill.
  if (length >= kWindowBytes / 4) return ReadFully(*m_file, offset, bytes, length);
  if (offset < m_windowStart || offset + length > m_windowStart + m_windowLength) {
    try {
      m_window.resize(kWindowBytes);
    } catch (...) {
      return ReadFully(*m_file, offset, bytes, length);
    }
    const size_t fill = size_t(std::min<uint64_t>(kWindowBytes, m_size - offset));
    // Marked empty first, because a failed read may have overwritten part of the buffer; the next
    // small read then refills it.
    m_windowLength = 0;
    if (!ReadFully(*m_file, offset, m_window.data(), fill)) return false;
    m_windowStart = offset;
    m_windowLength = fill;
  }
  std::memcpy(bytes, m_window.data() + (offset - m_windowStart), length);
  return true;
}

bool CCodecInput::ReadNext(void* out, size_t length) {
  if (!ReadAt(m_position, out, length)) return false;
  // Moved only on success, so a failed read can be repeated from the same place.
  m_position += length;
  return true;
}

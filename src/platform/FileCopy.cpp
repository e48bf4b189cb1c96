/*
 * Copies a range of a scratch file into the replacing file in pieces, through one heap buffer of
 * at most 1 MiB.
 */
#include <algorithm>
#include <memory>
#include <new>

#include "kit/KitStatus.h"
#include "platform/Files.h"

bool CReplacingFile::CopyThroughMemory(const CScratchFile& from, uint64_t fromPosition, uint64_t position,
                                       uint64_t size) {
  const size_t capacity = size_t(std::min<uint64_t>(size, uint64_t(1) << 20));
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[capacity == 0 ? 1 : capacity]);
  if (!buffer) return KitFail(KitErrorCode::NoMemory, kNotEnoughMemoryText);
  for (uint64_t done = 0; done < size;) {
    // A range of 2.5 MiB goes as pieces of 1, 1 and 0.5 MiB.
    const size_t piece = size_t(std::min<uint64_t>(capacity, size - done));
    if (!from.ReadAt(fromPosition + done, buffer.get(), piece) || !WriteAt(position + done, buffer.get(), piece))
      return false;
    done += piece;
  }
  return true;
}

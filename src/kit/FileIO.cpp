/*
 * Reads a whole file into memory piece by piece, and writes one by creating, filling and
 * committing a replacing file. A read collects into a local vector that is swapped into the
 * caller's only after the last check, so a failed read leaves the caller's buffer as it was.
 */
#include "kit/FileIO.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "kit/KitStatus.h"

namespace {

// The piece of a whole-file read between two abort checks.
constexpr size_t kReadPieceBytes = size_t(8) << 20;

}  // namespace

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out, uint64_t maxBytes) {
  CReadableFile file;
  if (!file.Open(path)) return false;
  const uint64_t size = file.Size();
  if (size > maxBytes) return KitFail(KitErrorCode::ReadFailed, "the file is too large to be read");
  std::vector<uint8_t> data;
  try {
    // Reserved (address space only), then filled a piece at a time.
    data.reserve(size_t(size));
    size_t done = 0;
    while (done < size) {
      if (KitAbortRequested()) return KitFail(KitErrorCode::Aborted, "reading aborted");
      // A 20 MiB file is read as 8, 8 and 4 MiB.
      const size_t piece = std::min<size_t>(size_t(size) - done, kReadPieceBytes);
      // Stays within the reserved capacity, so growing never moves the bytes already read.
      data.resize(done + piece);
      size_t got = 0;
      if (!file.ReadAt(done, data.data() + done, piece, got)) return false;
      if (got != piece) return KitFail(KitErrorCode::Truncated, "the file became shorter while read");
      done += piece;
    }
  } catch (const std::bad_alloc&) {
    return KitFail(KitErrorCode::NoMemory, kNotEnoughMemoryText);
  } catch (const std::length_error&) {
    return KitFail(KitErrorCode::NoMemory, kNotEnoughMemoryText);
  }
  if (!file.Unchanged()) return false;
  out.swap(data);
  return true;
}

bool WriteFileReplacing(const std::string& path, const uint8_t* data, size_t size) {
  CReplacingFile file(path);
  // Stops at the first failure: Commit is reached only once all the data has been appended.
  return file.Create() && file.Append(data, size) && file.Commit(false);
}

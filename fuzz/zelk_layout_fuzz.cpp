// The ZELK layout checks on arbitrary bytes held in memory: header, level
// table, every level's frame index, frame tails and preview. Whatever the
// checks accept must be readable without leaving the buffer.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/ZelkLayout.h"
#include "kit/ByteRange.h"

namespace {

// Keeps the reads of the checked ranges from being optimised away.
volatile uint64_t g_sink;

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZelkLayout layout;
  if (ParseZelkHeader(data, size, size, layout) != ZelkLayoutError::Ok) return 0;
  ZelkByteRange table;
  if (ZelkLevelTableRange(layout, table) != ZelkLayoutError::Ok) return 0;
  Require(RangeInside(table.offset, table.length, size));
  std::vector<ZelkLevel> levels;
  if (ParseZelkLevels(layout, data + table.offset, levels) != ZelkLayoutError::Ok) return 0;
  uint64_t sum = 0;
  for (const ZelkLevel& level : levels) {
    const ZelkByteRange index = level.IndexRange();
    Require(RangeInside(index.offset, index.length, size));
    Require(RangeInside(level.record.prefixOffset, level.record.prefixLength, size));
    const ZelkIndexEntry preview = ZelkEntryAt(data + level.EntryRange(0).offset);
    if (CheckZelkPreview(preview, size) == ZelkLayoutError::Ok && preview.length > 0)
      sum += data[preview.offset + preview.length - 1];
    // The frames, bounded so that a huge declared grid cannot stall a run.
    const uint64_t frames = level.Frames() < 4096 ? level.Frames() : 4096;
    for (uint64_t k = 0; k < frames; ++k) {
      const ZelkByteRange at = level.EntryRange(level.FrameEntry(k));
      Require(RangeInside(at.offset, at.length, size));
      const ZelkIndexEntry entry = ZelkEntryAt(data + at.offset);
      if (CheckZelkFrame(entry, size) == ZelkLayoutError::Ok && entry.length > 0)
        sum += data[entry.offset + entry.length - 1];
    }
  }
  g_sink = sum;
  return 0;
}

/*
 * Turns the raw header, level table and index entries of a ZELK file into checked structures,
 * refusing values that point past the file or contradict each other. ParseZelkHeader comes first,
 * because the level table functions work from the ZelkLayout it fills; ParseZelkLevels then adds
 * the reduced levels, and the index entries of a checked level go through the frame and preview
 * checks. Nothing here reads the file: callers pass in the bytes and the real file size. No state
 * is kept between calls except the reason recorded through KitFail.
 */
#include "core/ZelkLayout.h"

#include <string>
#include <unordered_set>

#include "kit/ByteRange.h"
#include "kit/KitStatus.h"

namespace {

// Ranges past the end read as a cut-off file; bad values as corrupt data.
KitErrorCode KitCodeOf(ZelkLayoutError error) {
  switch (error) {
    case ZelkLayoutError::Signature: return KitErrorCode::NotRecognised;
    case ZelkLayoutError::HeaderSize:
    case ZelkLayoutError::EmptyGrid:
    case ZelkLayoutError::IndexTooShort:
    case ZelkLayoutError::GridMismatch:
    case ZelkLayoutError::RepeatedFrame: return KitErrorCode::Corrupt;
    // ShortHeader and the errors for ranges outside the file land here, as would a new enumerator
    // that gets no case above.
    default: return KitErrorCode::Truncated;
  }
}

// Hands the error back so that a check can record its reason and return in one statement.
ZelkLayoutError Fail(ZelkLayoutError error) {
  KitFail(KitCodeOf(error), std::string("ZELK: ") + ZelkLayoutErrorText(error));
  return error;
}

}  // namespace

const char* ZelkLayoutErrorText(ZelkLayoutError error) {
  switch (error) {
    case ZelkLayoutError::Ok: return "no error";
    case ZelkLayoutError::ShortHeader: return "too short for a ZELK file";
    case ZelkLayoutError::Signature: return "not a ZELK file";
    case ZelkLayoutError::HeaderSize: return "the header size is too small";
    case ZelkLayoutError::EmptyGrid: return "a level has no frames";
    case ZelkLayoutError::IndexTooShort: return "the frame index is too short for the grid";
    case ZelkLayoutError::IndexOutside: return "the frame index lies outside the file";
    case ZelkLayoutError::PrefixOutside: return "the shared prefix lies outside the file";
    case ZelkLayoutError::LevelTableOutside: return "the level table lies outside the file";
    case ZelkLayoutError::FrameOutside: return "a frame lies outside the file";
    case ZelkLayoutError::PreviewOutside: return "the preview lies outside the file";
    case ZelkLayoutError::GridMismatch: return "the frame grid does not match the image size";
    case ZelkLayoutError::RepeatedFrame: return "two frames share one tail";
  }
  // Reached only by a number that is no named enumerator. The switch has no default, so compilers
  // can warn when a new error lacks its text.
  return "unknown error";
}

ZelkLayoutError CheckZelkLevel(const ZelkLevelRecord& record, uint64_t fileSize) {
  const ZelkLevel level{0, record};
  const uint64_t frames = level.Frames();  // at most (2^32 - 1)^2: no wrap
  if (frames == 0) return Fail(ZelkLayoutError::EmptyGrid);
  // The first test keeps the subtraction in the second from wrapping below zero. With 20 entries
  // and a 2 x 2 grid, a first frame entry of 16 passes (20 - 4 = 16) and 17 is refused.
  if (frames > record.entryCount || record.firstFrameEntry > record.entryCount - frames)
    return Fail(ZelkLayoutError::IndexTooShort);
  // Covers all declared entries, not just those of the frames, since entry 0 (the preview) lies
  // ahead of them.
  const ZelkByteRange index = level.IndexRange();
  if (!RangeInside(index.offset, index.length, fileSize))
    return Fail(ZelkLayoutError::IndexOutside);
  if (!RangeInside(record.prefixOffset, record.prefixLength, fileSize))
    return Fail(ZelkLayoutError::PrefixOutside);
  return ZelkLayoutError::Ok;
}

ZelkLayoutError ParseZelkHeader(const uint8_t* head, size_t available, uint64_t fileSize,
                                ZelkLayout& layout) {
  if (available > kZelkHeaderSize) available = kZelkHeaderSize;
  // Parse leaves fields beyond `available` at zero, so the size tests below must come before those
  // fields are relied on.
  if (available > fileSize) available = size_t(fileSize);
  if (available < kZelkGridFieldsEnd) return Fail(ZelkLayoutError::ShortHeader);
  const ZelkFileHeader header = ZelkFileHeader::Parse(head, available);
  if (!header.HasMagic()) return Fail(ZelkLayoutError::Signature);
  if (header.headerSize < kZelkMinHeaderSize) return Fail(ZelkLayoutError::HeaderSize);
  const bool imageSizeStored = header.version > 256;
  if (imageSizeStored && available < kZelkImageFieldsEnd)
    return Fail(ZelkLayoutError::ShortHeader);

  ZelkLevel level0;
  level0.slot = 0;
  // The header has no zoom field; level 0 is the full size by definition.
  level0.record.zoom = kZelkZoomTable[0];
  level0.record.prefixOffset = header.prefixOffset;
  level0.record.prefixLength = header.prefixLength;
  level0.record.indexOffset = header.indexOffset;
  level0.record.firstFrameEntry = header.firstFrameEntry;
  level0.record.entryCount = header.entryCount;
  level0.record.frameWidth = header.frameWidth;
  level0.record.frameHeight = header.frameHeight;
  level0.record.columns = header.columns;
  level0.record.rows = header.rows;
  if (const ZelkLayoutError error = CheckZelkLevel(level0.record, fileSize);
      error != ZelkLayoutError::Ok)
    return error;

  // Earlier refusals leave the caller's layout untouched; from here on it is overwritten, and a
  // grid mismatch empties it again.
  layout = ZelkLayout{};
  layout.fileSize = fileSize;
  layout.header = header;
  layout.level0 = level0;
  if (imageSizeStored) {
    layout.imageWidth = header.imageWidth;
    layout.imageHeight = header.imageHeight;
  } else {
    // This size matches the grid by construction, so the check below can then fail only for a
    // frame side of 0.
    layout.imageWidth = uint64_t(header.columns) * header.frameWidth;
    layout.imageHeight = uint64_t(header.rows) * header.frameHeight;
  }
  // The frames fill the image: columns x frame width reaches its right edge
  // and the last column starts inside it (the same for rows).
  const auto covers = [](uint64_t count, uint64_t frame, uint64_t image) {
    // `count` is at least 1 here because CheckZelkLevel refused an empty grid, so count - 1 cannot
    // wrap. For an image 1000 wide and frames of 160, 7 columns pass (1120 >= 1000, 960 < 1000), 6
    // fall short at 960, and the eighth of 8 would start at 1120.
    return image > 0 && frame > 0 && count * frame >= image && (count - 1) * frame < image;
  };
  if (!covers(header.columns, header.frameWidth, layout.imageWidth) ||
      !covers(header.rows, header.frameHeight, layout.imageHeight)) {
    KitFailf(KitErrorCode::Corrupt,
             "ZELK: %u x %u frames of %u x %u do not match the image size %llu x %llu",
             header.columns, header.rows, header.frameWidth, header.frameHeight,
             (unsigned long long)layout.imageWidth, (unsigned long long)layout.imageHeight);
    layout = ZelkLayout{};
    return ZelkLayoutError::GridMismatch;
  }
  return ZelkLayoutError::Ok;
}

ZelkLayoutError ZelkLevelTableRange(const ZelkLayout& layout, ZelkByteRange& range) {
  // Fields a shorter header does not hold read as zero: no table.
  const uint64_t slots = layout.header.levelTableSlots < uint32_t(kZelkZoomCount)
                             ? layout.header.levelTableSlots
                             : uint32_t(kZelkZoomCount);
  range = ZelkByteRange{};
  if (layout.header.levelTableOffset == 0 || slots <= 1) return ZelkLayoutError::Ok;
  // The range starts at slot 0, although the header supplies that level, so a slot number indexes
  // the table directly. A header naming 16 slots is cut to 7, giving 7 x 40 = 280 bytes.
  range = {layout.header.levelTableOffset, slots * kZelkLevelRecordSize};
  if (!RangeInside(range.offset, range.length, layout.fileSize)) {
    range = ZelkByteRange{};
    return Fail(ZelkLayoutError::LevelTableOutside);
  }
  return ZelkLayoutError::Ok;
}

ZelkLayoutError ParseZelkLevels(const ZelkLayout& layout, const uint8_t* table,
                                std::vector<ZelkLevel>& levels) {
  ZelkByteRange range;
  // `table` must hold as many bytes as this same range reports.
  if (const ZelkLayoutError error = ZelkLevelTableRange(layout, range);
      error != ZelkLayoutError::Ok)
    return error;
  levels.clear();
  levels.push_back(layout.level0);
  // Without a table this is 0, the loop does not run and `table` is never read.
  const uint64_t slots = range.length / kZelkLevelRecordSize;
  for (uint64_t slot = 1; slot < slots; ++slot) {
    ZelkLevel level;
    level.slot = int(slot);
    level.record = ZelkLevelRecord::Parse(table + slot * kZelkLevelRecordSize);
    // A zero zoom marks a level that was not stored, so slot numbers may have gaps: zoom mask 253
    // has bit 1 clear and leaves slot 1 empty.
    if (level.record.zoom == 0) continue;
    // A refused slot ends the parse with the earlier levels still in `levels`, so the list counts
    // only when Ok is returned.
    if (const ZelkLayoutError error = CheckZelkLevel(level.record, layout.fileSize);
        error != ZelkLayoutError::Ok)
      return error;
    levels.push_back(level);
  }
  return ZelkLayoutError::Ok;
}

ZelkLayoutError CheckZelkFrameTails(const ZelkLevel& level, const uint8_t* entries, uint64_t fileSize) {
  const uint64_t frames = level.Frames();
  std::unordered_set<uint64_t> tails;
  try {
    // The level's index was checked to fit in the file, which bounds this count by the file size /
    // 8.
    tails.reserve(size_t(frames));
  } catch (const std::exception&) {
    KitFail(KitErrorCode::NoMemory, "ZELK: not enough memory to check the frame index");
    return ZelkLayoutError::RepeatedFrame;
  }
  for (uint64_t k = 0; k < frames; ++k) {
    const ZelkIndexEntry entry = ZelkEntryAt(entries + k * kZelkIndexEntrySize);
    if (const ZelkLayoutError error = CheckZelkFrame(entry, fileSize); error != ZelkLayoutError::Ok)
      return error;
    // Only the offset is compared, so two entries with one offset but different lengths are
    // refused too.
    if (!tails.insert(entry.offset).second) {
      KitFailf(KitErrorCode::Corrupt, "ZELK: frame %llu shares its tail at byte %u with an earlier frame",
               (unsigned long long)k + 1, entry.offset);
      return ZelkLayoutError::RepeatedFrame;
    }
  }
  return ZelkLayoutError::Ok;
}

// The entry's offset counts from the start of the file. The prefix shared by the frames is not
// part of this range; CheckZelkLevel covers it.
ZelkLayoutError CheckZelkFrame(const ZelkIndexEntry& entry, uint64_t fileSize) {
  if (!RangeInside(entry.offset, entry.length, fileSize))
    return Fail(ZelkLayoutError::FrameOutside);
  return ZelkLayoutError::Ok;
}

// EncodeRows leaves offset 1084 and length 0 in the entry when it makes no preview, so Ok does not
// prove that one exists.
ZelkLayoutError CheckZelkPreview(const ZelkIndexEntry& entry, uint64_t fileSize) {
  if (!RangeInside(entry.offset, entry.length, fileSize))
    return Fail(ZelkLayoutError::PreviewOutside);
  return ZelkLayoutError::Ok;
}

/*
 * Describes a ZELK file and joins single frames out of it. Both entry points open the file, parse
 * header and level table through ReadLevels, then load a level's frame index with ReadIndex, which
 * checks each frame tail before the entries are used. The layout rules come from core/ZelkLayout;
 * the code here fetches the bytes those rules need and puts the path before their error texts. A
 * damaged structure ends the call with false, while a preview that cannot be decoded only leaves
 * its size at 0.
 */
#include "cli/ZelkInspect.h"

#include <cstring>

#include "core/ZelkLayout.h"
#include "kit/ByteRange.h"
#include "kit/FileIO.h"
#include "kit/KitStatus.h"

namespace {

// An open file with its size; every read is checked against the size.
class ZelkFile {
 public:
  bool Open(const std::string& path, std::string& error) {
    // A FIFO or device is refused before it is opened.
    if (!m_file.Open(path)) {
      error = path + ": " + KitTakeError().text;
      return false;
    }
    return true;
  }
  uint64_t Size() const { return m_file.Size(); }
  // Reads a range the layout checks have placed inside the file.
  bool Read(uint64_t offset, uint64_t length, std::vector<uint8_t>& out) {
    // Checked before the resize, so a length taken from a damaged file cannot ask for a huge
    // buffer.
    if (!RangeInside(offset, length, Size())) return false;
    out.resize(size_t(length));
    size_t got = 0;
    // A short read counts as a failure. The buffer already has its full size by then, so its
    // content means nothing after false.
    return m_file.ReadAt(offset, out.data(), size_t(length), got) && got == length;
  }

 private:
  CReadableFile m_file;
};

// Takes an entry number, not a byte offset, and does not check it against the index size. For
// frames the number must come from ZelkLevel::FrameEntry, because the level in slot 0 has the
// preview entry in front.
ZelkIndexEntry EntryAt(const std::vector<uint8_t>& index, uint64_t entry) {
  return ZelkEntryAt(index.data() + entry * kZelkIndexEntrySize);
}

// The zoom is in hundredths of a percent, so 2500 gives "level 25%"; the integer division drops a
// fraction.
std::string LevelName(const ZelkLevel& level) {
  return "level " + std::to_string(level.record.zoom / 100) + "%";
}

// The checked header and the stored levels.
bool ReadLevels(ZelkFile& file, const std::string& path, ZelkLayout& layout,
                std::vector<ZelkLevel>& levels, std::string& error) {
  std::vector<uint8_t> head;
  // A file shorter than the header is read as far as it goes, and ParseZelkHeader gets the real
  // byte count to judge.
  const uint64_t headBytes = file.Size() < kZelkHeaderSize ? file.Size() : kZelkHeaderSize;
  if (!file.Read(0, headBytes, head)) {
    error = path + ": " + ZelkLayoutErrorText(ZelkLayoutError::ShortHeader);
    return false;
  }
  // Each step runs only while the result is still Ok, since the table's range is derived from the
  // header and the levels from the table. The first failure is the one reported.
  ZelkLayoutError failure = ParseZelkHeader(head.data(), head.size(), file.Size(), layout);
  ZelkByteRange tableRange;
  std::vector<uint8_t> table;
  if (failure == ZelkLayoutError::Ok) failure = ZelkLevelTableRange(layout, tableRange);
  if (failure == ZelkLayoutError::Ok && !file.Read(tableRange.offset, tableRange.length, table))
    failure = ZelkLayoutError::LevelTableOutside;
  if (failure == ZelkLayoutError::Ok) failure = ParseZelkLevels(layout, table.data(), levels);
  if (failure != ZelkLayoutError::Ok) {
    error = path + ": " + ZelkLayoutErrorText(failure);
    return false;
  }
  return true;
}

// Reads a level's checked frame index and checks every frame tail it names.
bool ReadIndex(ZelkFile& file, const std::string& path, const ZelkLevel& level,
               std::vector<uint8_t>& index, std::string& error) {
  const ZelkByteRange range = level.IndexRange();
  if (!file.Read(range.offset, range.length, index)) {
    error = path + ": " + LevelName(level) + ": " +
            ZelkLayoutErrorText(ZelkLayoutError::IndexOutside);
    return false;
  }
  // Checks the whole level, so one bad tail fails the call even if the caller wants another frame.
  // Frames count row by row: with 4 columns, frame 6 is row 1, column 2.
  for (uint64_t k = 0; k < level.Frames(); ++k) {
    const ZelkIndexEntry entry = EntryAt(index, level.FrameEntry(k));
    if (CheckZelkFrame(entry, file.Size()) != ZelkLayoutError::Ok) {
      error = path + ": " + LevelName(level) + ": frame " + std::to_string(k) +
              " lies outside the file";
      return false;
    }
  }
  return true;
}

}  // namespace

// Searches by code rather than indexing the list, so a code that the list lacks gives "". The
// caller must not free the result.
const char* FormatExtension(ImageFormatCode code) {
  // The list's texts are string literals: their data is terminated.
  for (const ImageFormatListEntry& format : kImageFormatList)
    if (format.code == code) return format.extension.data();
  return "";
}

bool InspectZelkFile(const std::string& path, ZelkInfo& info, std::string& error) {
  ZelkFile file;
  if (!file.Open(path, error)) return false;
  ZelkLayout layout;
  std::vector<ZelkLevel> levels;
  if (!ReadLevels(file, path, layout, levels, error)) return false;
  const ZelkFileHeader& header = layout.header;
  // Reset only once the header and levels are accepted: an earlier failure leaves the caller's
  // struct alone, a later one leaves it partly filled.
  info = ZelkInfo{};
  info.fileSize = file.Size();
  info.version = header.version;
  info.frameWidth = header.frameWidth;
  info.frameHeight = header.frameHeight;
  info.imageWidth = uint32_t(layout.imageWidth);
  info.imageHeight = uint32_t(layout.imageHeight);
  for (const ZelkLevel& level : levels) {
    std::vector<uint8_t> index;
    if (!ReadIndex(file, path, level, index, error)) return false;
    ZelkLevelInfo out;
    out.slot = level.slot;
    out.zoom = level.record.zoom;
    out.columns = level.record.columns;
    out.rows = level.record.rows;
    out.entryCount = level.record.entryCount;
    out.indexBytes = index.size();
    out.prefixBytes = level.record.prefixLength;
    for (uint64_t k = 0; k < level.Frames(); ++k)
      out.tailBytes += EntryAt(index, level.FrameEntry(k)).length;
    // Only slot 0 carries the preview, as entry 0 of its index. Without a level in that slot the
    // preview fields and the frame format keep their defaults.
    if (level.slot == 0) {
      const ZelkIndexEntry preview = EntryAt(index, 0);
      if (CheckZelkPreview(preview, file.Size()) != ZelkLayoutError::Ok) {
        error = path + ": " + ZelkLayoutErrorText(ZelkLayoutError::PreviewOutside);
        return false;
      }
      info.previewOffset = preview.offset;
      info.previewLength = preview.length;
      // The frame format, from the leading bytes of the first frame.
      std::vector<uint8_t> head, tail;
      // A frame starts with the shared prefix, which may be shorter than the bytes needed, so up
      // to 16 bytes of each part are joined. A 10-byte prefix gives 10 + 16 = 26 bytes; a 600-byte
      // one gives 32, of which the first 16 are the frame's true start.
      const ZelkIndexEntry first = EntryAt(index, level.FrameEntry(0));
      const uint32_t need = 16;
      if (file.Read(level.record.prefixOffset,
                    level.record.prefixLength < need ? level.record.prefixLength : need, head) &&
          file.Read(first.offset, first.length < need ? first.length : need, tail)) {
        head.insert(head.end(), tail.begin(), tail.end());
        info.frameFormat = DetectImageFormat(head.data(), head.size());
      }
      std::vector<uint8_t> bytes;
      CKitImage picture;
      // A preview of length 0 is skipped, and a failed read or decode is no error: width and
      // height stay 0.
      if (preview.length > 0 && file.Read(preview.offset, preview.length, bytes) &&
          DecodeImageBytes(picture, bytes.data(), bytes.size())) {
        info.previewWidth = picture.GetWidth();
        info.previewHeight = picture.GetHeight();
      }
    }
    info.levels.push_back(out);
  }
  return true;
}

bool ExtractZelkFrame(const std::string& path, int zoomPercent, uint32_t row, uint32_t column,
                      std::vector<uint8_t>& frame, std::string& error) {
  ZelkFile file;
  if (!file.Open(path, error)) return false;
  ZelkLayout layout;
  std::vector<ZelkLevel> levels;
  if (!ReadLevels(file, path, layout, levels, error)) return false;
  const ZelkLevel* level = nullptr;
  // Compared in 64 bits so that the multiplication cannot overflow an int; 100 percent looks for
  // 10000. If two levels share a zoom, the later one is taken. The pointer refers into `levels`,
  // which must stay unchanged while it is used.
  for (const ZelkLevel& l : levels)
    if (int64_t(l.record.zoom) == int64_t(zoomPercent) * 100) level = &l;
  if (level == nullptr) {
    error = path + ": no level with zoom " + std::to_string(zoomPercent) + "%";
    return false;
  }
  const ZelkLevelRecord& r = level->record;
  if (row >= r.rows || column >= r.columns) {
    error = path + ": level " + std::to_string(zoomPercent) + "% has " + std::to_string(r.rows) +
            " rows and " + std::to_string(r.columns) + " columns";
    return false;
  }
  std::vector<uint8_t> index;
  if (!ReadIndex(file, path, *level, index, error)) return false;
  // The cast keeps the product from wrapping at 32 bits. Row 2, column 3 of a level with 10
  // columns is frame 23.
  const ZelkIndexEntry tailEntry =
      EntryAt(index, level->FrameEntry(uint64_t(row) * r.columns + column));
  std::vector<uint8_t> prefix, tail;
  if (!file.Read(r.prefixOffset, r.prefixLength, prefix) ||
      !file.Read(tailEntry.offset, tailEntry.length, tail)) {
    error = path + ": the frame could not be read";
    return false;
  }
  // The output is replaced only here, so a failed call leaves the caller's frame as it was.
  frame = std::move(prefix);
  frame.insert(frame.end(), tail.begin(), tail.end());
  return true;
}

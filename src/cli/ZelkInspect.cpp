#include "cli/ZelkInspect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/ZelkFormat.h"

namespace {

// An open file with its size; every read is checked against the size.
class ZelkFile {
 public:
  ~ZelkFile() {
    if (m_fd >= 0) ::close(m_fd);
  }
  bool Open(const std::string& path, std::string& error) {
    m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (m_fd < 0 || ::fstat(m_fd, &info) != 0) {
      error = path + ": " + std::strerror(errno);
      return false;
    }
    if (S_ISDIR(info.st_mode)) {
      error = path + ": is a folder";
      return false;
    }
    m_size = uint64_t(info.st_size);
    return true;
  }
  uint64_t Size() const { return m_size; }
  bool Holds(uint64_t offset, uint64_t length) const {
    return offset <= m_size && length <= m_size - offset;
  }
  bool Read(uint64_t offset, uint64_t length, std::vector<uint8_t>& out) const {
    if (!Holds(offset, length)) return false;
    out.resize(size_t(length));
    size_t done = 0;
    while (done < length) {
      const ssize_t n = ::pread(m_fd, out.data() + done, size_t(length) - done,
                                off_t(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }

 private:
  int m_fd = -1;
  uint64_t m_size = 0;
};

struct Level {
  int slot = 0;
  ZelkLevelRecord record;
};

// Header checks and the stored levels (level 0 taken from the header).
bool ReadLevels(const ZelkFile& file, const std::string& path, ZelkFileHeader& header,
                std::vector<Level>& levels, std::string& error) {
  std::vector<uint8_t> bytes;
  const uint64_t headerBytes = file.Size() < kZelkPreviewOffset ? file.Size() : kZelkPreviewOffset;
  if (!file.Read(0, headerBytes, bytes) || bytes.size() < 64) {
    error = path + ": too short for a ZELK file";
    return false;
  }
  header = ZelkFileHeader::Parse(bytes.data(), bytes.size());
  if (!header.HasMagic()) {
    error = path + ": not a ZELK file";
    return false;
  }
  if (header.headerSize < kZelkMinHeaderSize) {
    error = path + ": header size " + std::to_string(header.headerSize) + " is too small";
    return false;
  }
  Level first;
  first.slot = 0;
  first.record.zoom = kZelkZoomTable[0];
  first.record.prefixOffset = header.prefixOffset;
  first.record.prefixLength = header.prefixLength;
  first.record.indexOffset = header.indexOffset;
  first.record.firstFrameEntry = header.firstFrameEntry;
  first.record.entryCount = header.entryCount;
  first.record.frameWidth = header.frameWidth;
  first.record.frameHeight = header.frameHeight;
  first.record.columns = header.columns;
  first.record.rows = header.rows;
  levels.push_back(first);
  // The level table of the other levels, when the file carries one.
  const uint64_t tableOffset = header.levelTableOffset;
  const uint64_t slots = header.levelTableSlots < uint32_t(kZelkZoomCount)
                             ? header.levelTableSlots
                             : uint32_t(kZelkZoomCount);
  if (tableOffset != 0 && slots > 1) {
    std::vector<uint8_t> table;
    if (!file.Read(tableOffset, slots * kZelkLevelRecordSize, table)) {
      error = path + ": the level table lies outside the file";
      return false;
    }
    for (uint64_t slot = 1; slot < slots; ++slot) {
      Level level;
      level.slot = int(slot);
      level.record = ZelkLevelRecord::Parse(table.data() + slot * kZelkLevelRecordSize);
      if (level.record.zoom != 0) levels.push_back(level);
    }
  }
  return true;
}

// Checks a level's grid and frame index against the file; reads the index.
bool ReadIndex(const ZelkFile& file, const std::string& path, const Level& level,
               std::vector<uint8_t>& index, std::string& error) {
  const ZelkLevelRecord& r = level.record;
  const uint64_t frames = uint64_t(r.columns) * r.rows;
  const std::string where =
      path + ": level " + std::to_string(r.zoom / 100) + "%: ";
  if (frames == 0 || uint64_t(r.entryCount) < kZelkFirstFrameEntry + frames) {
    error = where + "the frame index is too short for the grid";
    return false;
  }
  if (!file.Holds(r.prefixOffset, r.prefixLength)) {
    error = where + "the shared prefix lies outside the file";
    return false;
  }
  if (!file.Read(r.indexOffset, uint64_t(r.entryCount) * kZelkIndexEntrySize, index)) {
    error = where + "the frame index lies outside the file";
    return false;
  }
  return true;
}

ZelkIndexEntry EntryAt(const std::vector<uint8_t>& index, uint64_t entry) {
  const uint8_t* p = index.data() + entry * kZelkIndexEntrySize;
  return ZelkIndexEntry{ReadLe32(p), ReadLe32(p + 4)};
}

}  // namespace

const char* FormatExtension(ImageFormatCode code) {
  switch (code) {
    case kImageFormatGif:
      return "gif";
    case kImageFormatJpeg:
      return "jpeg";
    case kImageFormatPng:
      return "png";
    case kImageFormatBmp:
      return "bmp";
    case kImageFormatTiff:
      return "tiff";
    default:
      return "";
  }
}

bool InspectZelkFile(const std::string& path, ZelkInfo& info, std::string& error) {
  ZelkFile file;
  if (!file.Open(path, error)) return false;
  ZelkFileHeader header;
  std::vector<Level> levels;
  if (!ReadLevels(file, path, header, levels, error)) return false;
  info = ZelkInfo{};
  info.fileSize = file.Size();
  info.version = header.version;
  info.frameWidth = header.frameWidth;
  info.frameHeight = header.frameHeight;
  if (header.version > 256) {
    info.imageWidth = header.imageWidth;
    info.imageHeight = header.imageHeight;
  } else {
    info.imageWidth = uint32_t(uint64_t(header.columns) * header.frameWidth);
    info.imageHeight = uint32_t(uint64_t(header.rows) * header.frameHeight);
  }
  for (const Level& level : levels) {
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
    const uint64_t frames = uint64_t(out.columns) * out.rows;
    for (uint64_t f = 0; f < frames; ++f) {
      const ZelkIndexEntry entry = EntryAt(index, kZelkFirstFrameEntry + f);
      if (!file.Holds(entry.offset, entry.length)) {
        error = path + ": level " + std::to_string(out.zoom / 100) + "%: frame " +
                std::to_string(f) + " lies outside the file";
        return false;
      }
      out.tailBytes += entry.length;
    }
    if (level.slot == 0) {
      const ZelkIndexEntry preview = EntryAt(index, 0);
      info.previewOffset = preview.offset;
      info.previewLength = preview.length;
      // The frame format, from the leading bytes of the first frame.
      std::vector<uint8_t> head, tail;
      const ZelkIndexEntry first = EntryAt(index, kZelkFirstFrameEntry);
      const uint32_t need = 16;
      if (file.Read(level.record.prefixOffset,
                    level.record.prefixLength < need ? level.record.prefixLength : need, head) &&
          file.Read(first.offset, first.length < need ? first.length : need, tail)) {
        head.insert(head.end(), tail.begin(), tail.end());
        info.frameFormat = DetectImageFormat(head.data(), head.size());
      }
      std::vector<uint8_t> bytes;
      CKitImage picture;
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
  ZelkFileHeader header;
  std::vector<Level> levels;
  if (!ReadLevels(file, path, header, levels, error)) return false;
  const Level* level = nullptr;
  for (const Level& l : levels)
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
  const uint64_t entry = kZelkFirstFrameEntry + uint64_t(row) * r.columns + column;
  if (entry >= r.entryCount) {
    error = path + ": the frame index is too short for the grid";
    return false;
  }
  std::vector<uint8_t> bytes;
  if (!file.Read(uint64_t(r.indexOffset) + entry * kZelkIndexEntrySize, kZelkIndexEntrySize,
                 bytes)) {
    error = path + ": the frame index lies outside the file";
    return false;
  }
  const ZelkIndexEntry tailEntry{ReadLe32(bytes.data()), ReadLe32(bytes.data() + 4)};
  std::vector<uint8_t> prefix, tail;
  if (!file.Read(r.prefixOffset, r.prefixLength, prefix)) {
    error = path + ": the shared prefix lies outside the file";
    return false;
  }
  if (!file.Read(tailEntry.offset, tailEntry.length, tail)) {
    error = path + ": the frame lies outside the file";
    return false;
  }
  frame = std::move(prefix);
  frame.insert(frame.end(), tail.begin(), tail.end());
  return true;
}

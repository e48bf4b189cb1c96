#include "sources/ChartReader.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kit/ByteOrder.h"
#include "kit/FileIO.h"
#include "kit/KitStatus.h"

namespace {

constexpr size_t kReadWindow = 256 * 1024;
// Longest header line examined; a longer line ends the header scan.
constexpr size_t kMaxLineLength = 1024;
// Largest header text we are prepared to hold. Real headers are a few
// kilobytes; a file without a 0x1A byte for this long is not a chart.
constexpr uint64_t kMaxHeaderBytes = 64ull << 20;
constexpr uint8_t kHeaderEnd = 0x1A;
constexpr uint8_t kRunMask[8] = {0x00, 0x3F, 0x1F, 0x0F, 0x07, 0x03, 0x01, 0x00};
// What the row data must hold before the picture is reserved: every row
// record takes at least one byte (its row number; really two or more), and
// no chart encoder packs more than 4096 pixels into a byte over a whole
// chart (a blank row of 10,000 pixels still takes about seven bytes).
constexpr uint64_t kMaxChartPixelsPerByte = 4096;
// Rows may share records: what the distinct records can hold, plus a free
// allowance (small charts of few distinct rows are read whatever they
// share), bounds the picture before it is reserved. While the rows are
// read, the pixels read so far may be at most kMaxReadPixelsPerByte times
// the distinct bytes they came from, plus the allowance (looser than the
// whole chart's ratio, so that a blank stretch of a real chart never
// reaches it; rows that share records or read padding soon do).
constexpr uint64_t kFreeReadPixels = 64ull << 20;
constexpr uint64_t kMaxReadPixelsPerByte = 4 * kMaxChartPixelsPerByte;

// The most bytes a row record of `width` pixels can usefully take: its row
// number, one run of at least one pixel for each pixel (a first byte and at
// most three length bytes for any width a picture can have) and the end.
uint64_t MaxRecordBytes(uint32_t width) { return 4 * uint64_t(width) + 16; }

// ---- Diagnostics ----

// Tells one warning or error about the chart.
void Diagnose(const BsbImage& bsb, KitDiagnosticKind kind, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void Diagnose(const BsbImage& bsb, KitDiagnosticKind kind, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  KitDiagnostic(kind, bsb.name, text);
}

// ---- Buffered file access ----

uint64_t Position(const BsbImage& bsb) { return bsb.bufferStart + bsb.bufferPos; }

void SeekTo(BsbImage& bsb, uint64_t pos) {
  if (pos >= bsb.bufferStart && pos - bsb.bufferStart <= bsb.bufferLength) {
    bsb.bufferPos = size_t(pos - bsb.bufferStart);
    return;
  }
  bsb.bufferStart = pos;
  bsb.bufferLength = 0;
  bsb.bufferPos = 0;
}

// Up to `count` bytes from position `pos` (of the bytes read: without the
// CRs a text-mode transfer put in); how many there were.
size_t ReadBytes(BsbImage& bsb, uint64_t pos, uint8_t* out, size_t count) {
  const std::vector<uint64_t>& cr = bsb.textModeCr;
  // The CRs left out before `pos` shift it in the file.
  size_t next = size_t(std::upper_bound(cr.begin(), cr.end(), pos) - cr.begin());
  uint64_t at = pos + next;
  size_t got = 0;
  while (got < count) {
    // File bytes up to the next CR left out (it stands at cr[next] + next).
    const uint64_t skip = next < cr.size() ? cr[next] + next : UINT64_MAX;
    const size_t take = size_t(std::min<uint64_t>(count - got, skip - at));
    if (take > 0) {
      if (at > uint64_t(LLONG_MAX) || fseeko(bsb.file, off_t(at), SEEK_SET) != 0) break;
      const size_t n = fread(out + got, 1, take, bsb.file);
      got += n;
      at += n;
      if (n < take) break;
    }
    if (at == skip) {
      ++at;
      ++next;
    }
  }
  return got;
}

// Refills the window at the current position; false at the end of the file
// or on a read error.
bool Refill(BsbImage& bsb) {
  uint64_t pos = Position(bsb);
  bsb.bufferStart = pos;
  bsb.bufferLength = 0;
  bsb.bufferPos = 0;
  if (pos >= bsb.fileSize) return false;
  if (bsb.buffer.size() < kReadWindow) bsb.buffer.resize(kReadWindow);
  const size_t want = size_t(std::min<uint64_t>(bsb.buffer.size(), bsb.fileSize - pos));
  const size_t got = ReadBytes(bsb, pos, bsb.buffer.data(), want);
  bsb.bufferLength = got;
  return got > 0;
}

// Next byte of the file, or -1 at its end.
inline int NextByte(BsbImage& bsb) {
  if (bsb.bufferPos >= bsb.bufferLength && !Refill(bsb)) return -1;
  return bsb.buffer[bsb.bufferPos++];
}

// Reads `count` bytes at `pos` without moving the read position.
bool ReadAt(BsbImage& bsb, uint64_t pos, uint8_t* out, size_t count) {
  if (pos > bsb.fileSize || count > bsb.fileSize - pos) return false;
  if (pos >= bsb.bufferStart && pos + count <= bsb.bufferStart + bsb.bufferLength) {
    std::memcpy(out, bsb.buffer.data() + (pos - bsb.bufferStart), count);
    return true;
  }
  return ReadBytes(bsb, pos, out, count) == count;
}

// ---- Header text scanning ----

// Scans a decimal integer the way "%d" does (leading white space, optional
// sign); values beyond the int range saturate. Advances `p` past it.
bool ScanInt(const char*& p, int& out) {
  const char* s = p;
  while (std::isspace(static_cast<unsigned char>(*s))) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
  int64_t value = 0;
  while (std::isdigit(static_cast<unsigned char>(*s))) {
    if (value <= int64_t(INT_MAX) + 1) value = value * 10 + (*s - '0');
    ++s;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  out = int(value);
  p = s;
  return true;
}

bool ScanLiteral(const char*& p, const char* literal) {
  size_t n = std::strlen(literal);
  if (std::strncmp(p, literal, n) != 0) return false;
  p += n;
  return true;
}

// Scans `prefix` followed by up to `count` integers separated by commas;
// returns how many integers were read (like the count sscanf returns).
int ScanInts(const char* p, const char* prefix, int* values, int count) {
  if (!ScanLiteral(p, prefix)) return 0;
  int got = 0;
  while (got < count) {
    if (got > 0 && !ScanLiteral(p, ",")) break;
    if (!ScanInt(p, values[got])) break;
    ++got;
  }
  return got;
}

bool ScanDouble(const char* p, double& out) {
  char* end = nullptr;
  double v = std::strtod(p, &end);
  if (end == p) return false;
  out = v;
  return true;
}

// Applies one header line; false when the line makes the header invalid.
// A palette line "NAME/index,red,green,blue" with 1 <= index <= 255 sets
// slot index - 1 to the low 8 bits of the colour and counts one more entry
// (also when the slot was set before). False for other lines.
bool TakePaletteLine(const char* line, const char* prefix, uint8_t* red, uint8_t* green, uint8_t* blue,
                     int& count) {
  int v[4];
  if (ScanInts(line, prefix, v, 4) != 4 || v[0] < 1 || v[0] > 255) return false;
  red[v[0] - 1] = uint8_t(v[1]);
  green[v[0] - 1] = uint8_t(v[2]);
  blue[v[0] - 1] = uint8_t(v[3]);
  if (count < 255) ++count;
  return true;
}

bool ParseHeaderLine(const char* line, BsbImage& bsb, bool& haveDepth) {
  int v[4];
  if (bsb.palette == ChartPalette::Rgb) {
    TakePaletteLine(line, "RGB/", bsb.red, bsb.green, bsb.blue, bsb.paletteCount);
  } else {
    // The palette asked for, and RGB/ aside in case the chart lacks it.
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "%.3s/", ChartPaletteName(bsb.palette).data());
    TakePaletteLine(line, prefix, bsb.red, bsb.green, bsb.blue, bsb.paletteCount);
    TakePaletteLine(line, "RGB/", bsb.rgb[0], bsb.rgb[1], bsb.rgb[2], bsb.rgbCount);
  }
  if (const char* ra = std::strstr(line, "RA=")) {
    if (ScanInts(ra, "RA=", v, 4) == 4) {
      bsb.width = v[2];
      bsb.height = v[3];
    } else if (ScanInts(ra, "RA=", v, 2) == 2) {
      bsb.width = v[0];
      bsb.height = v[1];
    } else {
      Diagnose(bsb, KitDiagnosticKind::Error, "failed to read width,height from RA=");
      return KitFail(KitErrorCode::Corrupt, "chart: failed to read width,height from RA=");
    }
  }
  if (const char* dx = std::strstr(line, "DX=")) {
    if (!ScanDouble(dx + 3, bsb.xResolution)) {
      Diagnose(bsb, KitDiagnosticKind::Error, "failed to read xresolution");
      return KitFail(KitErrorCode::Corrupt, "chart: failed to read xresolution from DX=");
    }
  }
  if (const char* dy = std::strstr(line, "DY=")) {
    if (!ScanDouble(dy + 3, bsb.yResolution)) {
      return KitFail(KitErrorCode::Corrupt, "chart: failed to read yresolution from DY=");
    }
  }
  if (ScanInts(line, "IFM/", v, 1) == 1) {
    bsb.depth = uint8_t(v[0]);
    haveDepth = true;
  }
  return true;
}

// Walks the header text line by line; false when a line is refused.
bool ParseHeaderText(const std::vector<char>& text, BsbImage& bsb, bool& haveDepth) {
  char line[kMaxLineLength + 1];
  size_t length = 0;
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') {
      line[length] = '\0';
      if (!ParseHeaderLine(line, bsb, haveDepth)) return false;
      length = 0;
      continue;
    }
    if (length == kMaxLineLength) return true;  // overlong line: stop scanning
    line[length++] = c;
  }
  return true;  // a last piece without a line feed is not examined
}

// Reads the header text (everything before the first 0x1A byte). Leaves the
// read position at the 0x1A byte (or the end of the file).
bool ReadHeaderText(BsbImage& bsb, std::vector<char>& text) {
  uint64_t count = 0;
  while (true) {
    if (bsb.bufferPos >= bsb.bufferLength && !Refill(bsb)) break;
    const uint8_t* start = bsb.buffer.data() + bsb.bufferPos;
    size_t avail = bsb.bufferLength - bsb.bufferPos;
    const void* hit = std::memchr(start, kHeaderEnd, avail);
    size_t take = hit ? size_t(static_cast<const uint8_t*>(hit) - start) : avail;
    if (count + take > kMaxHeaderBytes) {
      Diagnose(bsb, KitDiagnosticKind::Error, "malloc(%lld) failed for text header - BSB file possibly corrupt",
               static_cast<long long>(count + take + 1));
      return KitFailf(KitErrorCode::Corrupt, "chart: no end of the text header in the first %llu bytes",
                      static_cast<unsigned long long>(kMaxHeaderBytes));
    }
    try {
      text.insert(text.end(), start, start + take);
    } catch (const std::bad_alloc&) {
      Diagnose(bsb, KitDiagnosticKind::Error, "malloc(%lld) failed for text header - BSB file possibly corrupt",
               static_cast<long long>(count + take + 1));
      return KitFail(KitErrorCode::NoMemory, "chart: not enough memory for the text header");
    }
    count += take;
    bsb.bufferPos += take;
    if (hit) break;
  }
  if (count == 0) return KitFail(KitErrorCode::Corrupt, "chart: no text header");
  return true;
}

// True when the row index is usable: the trailing word points to a table of
// one entry per row that lies between the row data and the trailing word,
// and every entry points into the row data before the table.
// The records' offsets, in row order, go to `records`.
bool RowIndexUsable(BsbImage& bsb, std::vector<uint32_t>& records) {
  if (bsb.fileSize < 4 || bsb.height <= 0) return false;
  const uint64_t trailer = bsb.fileSize - 4;
  uint8_t word[4];
  if (bsb.dataStart > trailer || !ReadAt(bsb, trailer, word, 4)) return false;
  const uint64_t indexAt = ReadBe32(word);
  const uint64_t rows = uint64_t(bsb.height);
  if (indexAt < bsb.dataStart || indexAt > trailer || rows > (trailer - indexAt) / 4) return false;
  records.resize(size_t(rows));
  constexpr uint64_t kEntriesPerRead = 4096;
  uint8_t entries[4 * kEntriesPerRead];
  for (uint64_t first = 0; first < rows; first += kEntriesPerRead) {
    const uint64_t count = std::min(kEntriesPerRead, rows - first);
    if (!ReadAt(bsb, indexAt + 4 * first, entries, size_t(4 * count))) return false;
    for (uint64_t k = 0; k < count; ++k) {
      const uint64_t record = ReadBe32(entries + 4 * k);
      if (record < bsb.dataStart || record >= indexAt) return false;
      records[size_t(first + k)] = uint32_t(record);
    }
  }
  bsb.indexAt = indexAt;
  return true;
}

// Most CRs a file may be read without (their positions take 8 bytes each).
constexpr size_t kMaxTextModeCr = size_t(8) << 20;
// In a chart as written any byte may stand before an LF: so many LFs in the
// row data, every one with a CR before it, tell a text-mode transfer even
// without a row index to confirm it.
constexpr size_t kTextModeEvidence = 16;

enum class TextModeRepair { kNone, kIndexed, kInSequence };

// A chart that went through a text-mode transfer has a CR before every LF
// (in its header, its rows and its row index), and its row index no longer
// fits. When every LF of the file has a CR before it and, read without
// those CRs, the index fits (its records' offsets then go to `records` as
// RowIndexUsable gives them), or there are many such LFs in the row data,
// the file is read that way from then on: the bytes of the chart as it was
// written. Otherwise nothing changes.
TextModeRepair UndoTextModeTransfer(BsbImage& bsb, std::vector<uint32_t>& records) {
  constexpr TextModeRepair kNone = TextModeRepair::kNone;
  std::vector<uint64_t> cr;
  std::vector<uint8_t> chunk(kReadWindow);
  if (fseeko(bsb.file, 0, SEEK_SET) != 0) return kNone;
  int previous = -1;
  for (uint64_t at = 0; at < bsb.fileSize;) {
    if (KitAbortRequested()) return kNone;
    const size_t n = fread(chunk.data(), 1, size_t(std::min<uint64_t>(chunk.size(), bsb.fileSize - at)), bsb.file);
    if (n == 0) return kNone;
    for (size_t k = 0; k < n; ++k) {
      if (chunk[k] == '\n') {
        if (previous != '\r' || cr.size() == kMaxTextModeCr) return kNone;
        // The CR at at + k - 1 stands, without the CRs before it, there.
        cr.push_back(at + k - 1 - cr.size());
      }
      previous = chunk[k];
    }
    at += n;
  }
  if (cr.empty()) return kNone;
  const uint64_t fileSize = bsb.fileSize, dataStart = bsb.dataStart;
  size_t beforeData = 0;
  while (beforeData < cr.size() && cr[beforeData] + beforeData < dataStart) ++beforeData;
  bsb.textModeCr.swap(cr);
  bsb.fileSize = fileSize - bsb.textModeCr.size();
  bsb.dataStart = dataStart - beforeData;
  bsb.bufferStart = bsb.bufferLength = bsb.bufferPos = 0;  // the window held file bytes
  if (RowIndexUsable(bsb, records)) return TextModeRepair::kIndexed;
  if (bsb.textModeCr.size() - beforeData >= kTextModeEvidence) return TextModeRepair::kInSequence;
  std::vector<uint64_t>().swap(bsb.textModeCr);
  bsb.fileSize = fileSize;
  bsb.dataStart = dataStart;
  bsb.bufferStart = bsb.bufferLength = bsb.bufferPos = 0;
  return kNone;
}

// The bytes of row data the indexed rows really come from: each record
// counted once however many rows point at it, and at most as long as a
// row record can usefully be (padding between records is not data).
uint64_t DistinctRowBytes(const BsbImage& bsb, std::vector<uint32_t>& records) {
  std::sort(records.begin(), records.end());
  records.erase(std::unique(records.begin(), records.end()), records.end());
  uint64_t total = 0;
  for (size_t k = 0; k < records.size(); ++k) {
    const uint64_t end = k + 1 < records.size() ? records[k + 1] : bsb.indexAt;
    total += std::min<uint64_t>(end - records[k], bsb.maxRecordBytes);
  }
  return total;
}

void CloseFile(BsbImage& bsb) {
  if (bsb.file) std::fclose(bsb.file);
  bsb.file = nullptr;
  std::vector<uint64_t>().swap(bsb.textModeCr);
  std::vector<uint8_t>().swap(bsb.buffer);
  bsb.bufferStart = 0;
  bsb.bufferLength = 0;
  bsb.bufferPos = 0;
}

}  // namespace

bool OpenBsbHeader(const std::string& name, BsbImage& bsb, ChartPalette palette) {
  bsb.name = name;
  bsb.warnings = 0;
  bsb.palette = palette;
  // Only a regular file is opened: a FIFO or device is refused first.
  CReadableFile file;
  const bool opened = file.Open(name, "chart");
  const uint64_t size = file.Size();
  if (!opened || (bsb.file = file.ReleaseToStdio()) == nullptr) {
    Diagnose(bsb, KitDiagnosticKind::Error, "%s", KitLastErrorText() + 7);  // without "chart: "
    return false;
  }
  // Our own window does the buffering; the stream itself stays unbuffered.
  std::setvbuf(bsb.file, nullptr, _IONBF, 0);
  bsb.fileSize = size;
  bsb.bufferStart = bsb.bufferLength = bsb.bufferPos = 0;

  std::vector<char> text;
  if (!ReadHeaderText(bsb, text)) {
    CloseFile(bsb);
    return false;
  }

  bsb.paletteCount = 0;
  bsb.rgbCount = 0;
  std::memset(bsb.red, 0, sizeof bsb.red);
  std::memset(bsb.green, 0, sizeof bsb.green);
  std::memset(bsb.blue, 0, sizeof bsb.blue);
  std::memset(bsb.rgb, 0, sizeof bsb.rgb);
  bsb.width = -1;
  bsb.height = -1;
  bool haveDepth = false;
  if (!ParseHeaderText(text, bsb, haveDepth)) {
    CloseFile(bsb);
    return false;
  }
  std::vector<char>().swap(text);
  if (bsb.palette != ChartPalette::Rgb && bsb.paletteCount == 0) {
    ++bsb.warnings;
    Diagnose(bsb, KitDiagnosticKind::Warning, "no %.3s palette, the RGB palette is used",
             ChartPaletteName(bsb.palette).data());
    std::memcpy(bsb.red, bsb.rgb[0], sizeof bsb.red);
    std::memcpy(bsb.green, bsb.rgb[1], sizeof bsb.green);
    std::memcpy(bsb.blue, bsb.rgb[2], sizeof bsb.blue);
    bsb.paletteCount = bsb.rgbCount;
  }

  if (bsb.width == -1 || bsb.height == -1) {
    Diagnose(bsb, KitDiagnosticKind::Error, "Could not read RA=<width>,<height>");
    CloseFile(bsb);
    return KitFail(KitErrorCode::Corrupt, "chart: could not read RA=<width>,<height>");
  }
  if (bsb.width <= 0 || bsb.height <= 0 ||
      !CKitImage::SizeAllowed(uint64_t(bsb.width), uint64_t(bsb.height), 8)) {
    Diagnose(bsb, KitDiagnosticKind::Error, "chart size %d x %d from RA= is not supported", bsb.width, bsb.height);
    CloseFile(bsb);
    return KitFailf(KitErrorCode::TooLarge, "chart: size %d x %d from RA= is not supported",
                    bsb.width, bsb.height);
  }

  NextByte(bsb);  // the 0x1A
  NextByte(bsb);  // the byte after it
  int bitstreamDepth = NextByte(bsb);
  bsb.dataStart = Position(bsb);
  if (!haveDepth) {
    bsb.depth = uint8_t(bitstreamDepth < 0 ? 0 : bitstreamDepth);
  } else if (bitstreamDepth != bsb.depth) {
    ++bsb.warnings;
    Diagnose(bsb, KitDiagnosticKind::Warning, "depth from IFM tag (%d) != depth from bitstream (%d)", bsb.depth, bitstreamDepth);
  }
  if (bsb.depth < 1 || bsb.depth > 7) {
    Diagnose(bsb, KitDiagnosticKind::Error, "unsupported depth %d", bsb.depth);
    CloseFile(bsb);
    return KitFailf(KitErrorCode::Unsupported, "chart: unsupported depth %d", bsb.depth);
  }
  // The row data (everything after the depth byte) must be able to hold the
  // picture the header declares.
  const uint64_t rowData = bsb.fileSize - std::min(bsb.fileSize, bsb.dataStart);
  if (rowData < uint64_t(bsb.height)) {
    KitFailf(KitErrorCode::TooLarge, "chart: size %d x %d from RA= needs at least %d rows of data",
             bsb.width, bsb.height, bsb.height);
    Diagnose(bsb, KitDiagnosticKind::Error, "%s", KitLastErrorText() + 7);  // without "chart: "
    CloseFile(bsb);
    return false;
  }
  const uint64_t pixels = uint64_t(bsb.width) * uint64_t(bsb.height);
  if (pixels > kMaxChartPixelsPerByte * rowData) {
    KitFailf(KitErrorCode::TooLarge,
             "chart: size %d x %d from RA= needs more than %llu bytes of row data", bsb.width,
             bsb.height, static_cast<unsigned long long>(rowData));
    Diagnose(bsb, KitDiagnosticKind::Error, "%s", KitLastErrorText() + 7);  // without "chart: "
    CloseFile(bsb);
    return false;
  }
  return true;
}

bool SeekBsbRow(BsbImage& bsb, int32_t row) {
  if (!bsb.file || row < 0 || bsb.fileSize < 4) return false;
  uint8_t word[4];
  if (!ReadAt(bsb, bsb.fileSize - 4, word, 4)) return false;
  uint64_t entry = uint64_t(ReadBe32(word)) + 4 * uint64_t(row);
  if (!ReadAt(bsb, entry, word, 4)) return false;
  uint64_t record = ReadBe32(word);
  if (record >= bsb.fileSize) return false;
  SeekTo(bsb, record);
  return true;
}

bool ReadBsbRow(BsbImage& bsb, uint8_t* out) {
  const uint32_t width = bsb.width > 0 ? uint32_t(bsb.width) : 0;
  const int depth = bsb.depth;
  if (!bsb.file || depth < 1 || depth > 7) return false;
  const uint8_t mask = kRunMask[depth];
  const int shift = 7 - depth;

  // A record shared by many rows is read for each of them: reading stops
  // where no record of the width could still go on.
  const uint64_t limit = bsb.maxRecordBytes != 0 ? Position(bsb) + bsb.maxRecordBytes : UINT64_MAX;
  uint32_t rowNumber = 0;
  int c;
  do {
    c = NextByte(bsb);
    if (c < 0) {
      ++bsb.warnings;
      Diagnose(bsb, KitDiagnosticKind::Warning, "EOF reading row %d", int(rowNumber));
      return false;
    }
    rowNumber = (rowNumber << 7) | uint32_t(c & 0x7F);
  } while (c & 0x80);

  uint32_t written = 0;
  uint8_t last = 0;
  while (true) {
    c = NextByte(bsb);
    if (c == 0) break;
    if (c < 0) {
      ++bsb.warnings;
      Diagnose(bsb, KitDiagnosticKind::Warning, "EOF reading row %d", int(rowNumber));
      return false;
    }
    if (Position(bsb) > limit) {
      ++bsb.warnings;
      Diagnose(bsb, KitDiagnosticKind::Warning, "row %d is longer than %llu bytes", int(rowNumber),
               static_cast<unsigned long long>(bsb.maxRecordBytes));
      return false;
    }
    const uint8_t value = uint8_t(((c & 0x7F) >> shift) - 1);
    uint64_t length = uint64_t(c & mask);
    while (c & 0x80) {
      if (Position(bsb) > limit) break;
      c = NextByte(bsb);
      if (c < 0) {
        ++bsb.warnings;
      Diagnose(bsb, KitDiagnosticKind::Warning, "EOF reading row %d", int(rowNumber));
        return false;
      }
      if (length <= width) length = (length << 7) + uint64_t(c & 0x7F);
    }
    uint64_t run = length + 1;
    if (run > width - written) run = width - written;
    std::memset(out + written, value, size_t(run));
    written += uint32_t(run);
    last = value;
  }

  if (written < width) {
    if (width - written >= 8) {
      ++bsb.warnings;
      Diagnose(bsb, KitDiagnosticKind::Warning, "Short row for row %d written=%d width=%d", int(rowNumber), int(written), int(width));
      return false;
    }
    std::memset(out + written, last, width - written);
  }
  return true;
}

void CloseBsb(BsbImage& bsb) { CloseFile(bsb); }

CChartRowSource::~CChartRowSource() { CloseBsb(m_bsb); }

bool CChartRowSource::Open(const std::string& name, ChartPalette palette) {
  if (!OpenBsbHeader(name, m_bsb, palette)) return false;
  try {
    m_row.assign(size_t(m_bsb.width), 0);
  } catch (const std::bad_alloc&) {
    CloseBsb(m_bsb);
    return KitFailf(KitErrorCode::NoMemory, "chart: not enough memory for a row of %d pixels", m_bsb.width);
  }
  for (int i = 0; i < m_bsb.paletteCount && i < 256; ++i)
    m_palette[i] = MakeRgb(m_bsb.red[i], m_bsb.green[i], m_bsb.blue[i]);
  // Without a usable index the records are read one after the other from
  // the start of the row data; each one ends with its 0x00 byte. With one,
  // rows may share records: the picture must be one that the distinct
  // records can hold, and no row may read more than a record can usefully
  // hold.
  std::vector<uint32_t> records;
  TextModeRepair repair = TextModeRepair::kNone;
  try {
    m_indexed = RowIndexUsable(m_bsb, records);
    if (!m_indexed) {
      repair = UndoTextModeTransfer(m_bsb, records);
      m_indexed = repair == TextModeRepair::kIndexed;
    }
  } catch (const std::bad_alloc&) {
    CloseBsb(m_bsb);
    return KitFail(KitErrorCode::NoMemory, "chart: not enough memory for the row index");
  }
  if (repair != TextModeRepair::kNone) {
    ++m_bsb.warnings;
    Diagnose(m_bsb, KitDiagnosticKind::Warning,
             "a CR stands before every LF (a text-mode transfer), the chart is read without them");
  }
  if (m_indexed) {
    m_bsb.maxRecordBytes = MaxRecordBytes(uint32_t(m_bsb.width));
    const uint64_t distinct = DistinctRowBytes(m_bsb, records);
    const uint64_t pixels = uint64_t(m_bsb.width) * uint64_t(m_bsb.height);
    if (pixels > kMaxChartPixelsPerByte * distinct + kFreeReadPixels) {
      KitFailf(KitErrorCode::TooLarge, "chart: size %d x %d from RA= cannot come from %llu bytes of distinct rows",
               m_bsb.width, m_bsb.height, static_cast<unsigned long long>(distinct));
      Diagnose(m_bsb, KitDiagnosticKind::Error, "%s", KitLastErrorText() + 7);  // without "chart: "
      CloseBsb(m_bsb);
      return false;
    }
  }
  m_records.swap(records);
  std::vector<uint32_t>().swap(records);
  m_recordRead.assign(m_records.size(), false);
  m_distinctBytes = m_pixelsRead = 0;
  if (!m_indexed) {
    ++m_bsb.warnings;
    Diagnose(m_bsb, KitDiagnosticKind::Warning, "no usable row index, reading the rows in sequence");
    SeekTo(m_bsb, m_bsb.dataStart);
  }
  m_next = 0;
  return true;
}

bool CChartRowSource::ReadRow(uint8_t* row) {
  if (m_bsb.file == nullptr || m_next >= m_bsb.height) return false;
  if (KitAbortRequested()) return KitFail(KitErrorCode::Aborted, "chart: aborted");
  // One buffer serves every row: a row that cannot be located keeps what the
  // previous row left in it (zero before the first).
  const int32_t i = m_next++;
  if (m_indexed ? SeekBsbRow(m_bsb, i) : Position(m_bsb) < m_bsb.fileSize) {
    const uint64_t start = Position(m_bsb);
    ReadBsbRow(m_bsb, m_row.data());
    // A record counts once: in sequence every record is new.
    bool fresh = true;
    if (m_indexed) {
      const auto at = std::lower_bound(m_records.begin(), m_records.end(), uint32_t(start));
      if (at != m_records.end() && *at == start) {
        const size_t k = size_t(at - m_records.begin());
        fresh = !m_recordRead[k];
        m_recordRead[k] = true;
      }
    }
    if (fresh) m_distinctBytes += Position(m_bsb) - start;
  } else if (!m_toldMissing) {
    // Once: the rows after the end of the data are all missing.
    m_toldMissing = true;
    ++m_bsb.warnings;
    Diagnose(m_bsb, KitDiagnosticKind::Warning, "no data for row %d%s", int(i), m_indexed ? "" : " and the rows after it");
  }
  std::memcpy(row, m_row.data(), m_row.size());
  m_pixelsRead += m_row.size();
  if (m_pixelsRead > kMaxReadPixelsPerByte * m_distinctBytes + kFreeReadPixels) {
    KitFailf(KitErrorCode::TooLarge, "chart: %d rows of %d pixels cannot come from %llu bytes of distinct row data",
             int(m_next), m_bsb.width, static_cast<unsigned long long>(m_distinctBytes));
    Diagnose(m_bsb, KitDiagnosticKind::Error, "%s", KitLastErrorText() + 7);  // without "chart: "
    CloseBsb(m_bsb);
    return false;
  }
  return true;
}

bool CChartRowSource::Rewind() {
  if (m_bsb.file == nullptr) return KitFail(KitErrorCode::ReadFailed, "chart: the file is not open");
  m_next = 0;
  m_toldMissing = false;
  m_pixelsRead = 0;  // the records read stay counted
  std::fill(m_row.begin(), m_row.end(), uint8_t(0));
  if (!m_indexed) SeekTo(m_bsb, m_bsb.dataStart);
  return true;
}

bool LoadChartImage(CKitImage& image, const std::string& name, uint32_t* warnings, ChartPalette palette) {
  CChartRowSource rows;
  if (warnings != nullptr) *warnings = 0;
  if (!rows.Open(name, palette)) return false;
  CKitImage picture;
  if (!picture.Create(rows.GetWidth(), rows.GetHeight(), 8)) {
    return KitFailf(KitErrorCode::NoMemory, "chart: not enough memory for a %u x %u picture", rows.GetWidth(),
                    rows.GetHeight());
  }
  picture.SetPalette(rows.GetPalette(), 256);
  for (uint32_t y = 0; y < rows.GetHeight(); ++y) {
    if (!rows.ReadRow(picture.GetRowFromTop(y))) return false;
  }
  if (warnings != nullptr) *warnings = rows.GetWarningCount();
  image.Transfer(picture);
  return true;
}

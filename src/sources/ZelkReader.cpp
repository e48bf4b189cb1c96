/*
 * Rebuilds a picture from separately encoded frames that share one common prefix, and can also
 * fetch the small stored preview alone. Opening a row source reads the header, frame index and
 * prefix, then decodes the first row of frames, which settles the depth. Rows are then cut out of
 * the decoded frames, and a new row of frames is decoded only when the next row needs it. The full
 * read drives that same row source into a canvas of its own and hands the canvas over once it is
 * complete. Open must succeed before any row is asked for.
 */
#include "sources/ZelkReader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <vector>

#include "core/ZelkLayout.h"
#include "kit/FileIO.h"
#include "kit/KitRowEncoder.h"
#include "kit/KitStatus.h"
#include "sources/ImageFormatCode.h"

// Each step relies on the checks before it: the parsed header gives the size of the index, and the
// frame tails are checked before DecodeFrame uses any entry.
bool CZelkRowSource::Open(const std::string& path, bool wholePicture) {
  m_wholePicture = wholePicture;
  if (!m_input.OpenFile(path, "ZELK")) return false;
  const uint64_t size = m_input.Size();
  if (size > kMaxWholeFileBytes) return KitFail(KitErrorCode::ReadFailed, "ZELK: the file is too large to be read");
  uint8_t head[kZelkHeaderSize];
  // A file shorter than the header is read only as far as it goes, and the parser is told how many
  // bytes there are.
  const size_t available = size_t(std::min<uint64_t>(size, kZelkHeaderSize));
  if (!m_input.ReadAt(0, head, available)) return KitFail(KitErrorCode::ReadFailed, "ZELK: cannot read the header");
  if (ParseZelkHeader(head, available, size, m_layout) != ZelkLayoutError::Ok) return false;
  const uint64_t width = m_layout.imageWidth, height = m_layout.imageHeight;
  // The depth is unknown until a frame is decoded, so the whole picture is weighed here at 1 bit
  // per pixel; DecodeFrame repeats the check with the real depth at frame 0.
  const bool allowed = wholePicture ? CKitImage::SizeAllowed(width, height, 1)
                                    : width <= kKitMaxSide && height <= kKitMaxSide;
  if (!allowed) {
    return KitFailf(KitErrorCode::TooLarge, "ZELK: image size %llu x %llu is beyond the limits",
                    (unsigned long long)width, (unsigned long long)height);
  }
  const ZelkLevel& level = m_layout.level0;
  const ZelkFileHeader& header = m_layout.header;
  // Inside the checked index: its frame entries and the shared prefix.
  const uint64_t entriesAt = level.EntryRange(level.FrameEntry(0)).offset;
  try {
    // Starts at frame 0 and not at index entry 0, which is the preview, so frame k lies at k *
    // kZelkIndexEntrySize.
    m_entries.resize(size_t(level.Frames() * kZelkIndexEntrySize));
    m_prefix.resize(header.prefixLength);
    m_frames.resize(header.columns);
  } catch (const std::exception&) {
    return KitFail(KitErrorCode::NoMemory, "ZELK: not enough memory for the frame index");
  }
  // A few megabytes at a time, with an abort check between.
  constexpr size_t kPiece = size_t(8) << 20;
  // An index of 20 MiB, for instance, is read in pieces of 8, 8 and 4 MiB.
  for (size_t done = 0; done < m_entries.size(); done += kPiece) {
    if (KitAbortRequested()) return KitFail(KitErrorCode::Aborted, "ZELK: aborted");
    const size_t piece = std::min(kPiece, m_entries.size() - done);
    if (!m_input.ReadAt(entriesAt + done, m_entries.data() + done, piece))
      return KitFail(KitErrorCode::ReadFailed, "ZELK: cannot read the frame index");
  }
  // DecodeFrame takes offsets and lengths from the entries without checking them again, so this
  // has to come before the first decode.
  if (CheckZelkFrameTails(level, m_entries.data(), size) != ZelkLayoutError::Ok) return false;
  if (!m_input.ReadAt(header.prefixOffset, m_prefix.data(), m_prefix.size()))
    return KitFail(KitErrorCode::ReadFailed, "ZELK: cannot read the shared prefix");
  // Besides setting m_bpp and the palette, this leaves frame row 0 held, so the first ReadRow has
  // nothing to decode.
  return DecodeFrameRow(0);
}

// Frames are numbered from 0, left to right and then down, while error messages count them from 1.
// The stored tail is no image by itself: it is decoded only after being joined behind the shared
// prefix.
bool CZelkRowSource::DecodeFrame(uint64_t k, CKitImage& frame) {
  if (KitAbortRequested()) return KitFail(KitErrorCode::Aborted, "ZELK: aborted");
  const ZelkFileHeader& header = m_layout.header;
  const ZelkIndexEntry entry = ZelkEntryAt(m_entries.data() + k * kZelkIndexEntrySize);
  const size_t prefixLength = m_prefix.size();
  try {
    m_joined.resize(prefixLength + entry.length);
  } catch (const std::exception&) {
    return KitFail(KitErrorCode::NoMemory, "ZELK: not enough memory for a frame");
  }
  // An empty vector may give a null pointer, which memcpy must not receive even for a length of 0.
  if (prefixLength != 0) std::memcpy(m_joined.data(), m_prefix.data(), prefixLength);
  const std::string name = "ZELK: frame " + std::to_string(k + 1);
  if (!m_input.ReadAt(entry.offset, m_joined.data() + prefixLength, entry.length))
    return KitFail(KitErrorCode::ReadFailed, name + " cannot be read (the file has changed?)");
  // The frame's decoder weighs the canvas its header declares against its
  // image data before reserving it (kDeclaredCanvasRules): a frame
  // declaring more than its data holds costs nothing.
  KitClearError();
  if (!DecodeImageBytes(frame, m_joined.data(), m_joined.size()))
    return KitPrefixError(name + ": ", KitErrorCode::NotRecognised, "not a recognised image");

  // A frame fills its place in the picture and is no larger than the frame
  // size: its pixels stay within the picture's last row and column of
  // frames.
  const uint64_t column = k % header.columns;
  // With 3 columns, frame 7 is in column 1 of row 2.
  const uint64_t row = k / header.columns;
  const uint64_t x = column * header.frameWidth, y = row * header.frameHeight;
  // At the right and bottom edges less is needed: for a picture 1000 wide and frames of 256,
  // column 3 starts at 768 and needs 232 pixels. A frame there may be 232 to 256 wide.
  const uint64_t needWidth = std::min<uint64_t>(header.frameWidth, m_layout.imageWidth - x);
  const uint64_t needHeight = std::min<uint64_t>(header.frameHeight, m_layout.imageHeight - y);
  if (frame.GetWidth() < needWidth || frame.GetHeight() < needHeight || frame.GetWidth() > header.frameWidth ||
      frame.GetHeight() > header.frameHeight) {
    return KitFailf(KitErrorCode::Corrupt, "%s is %u x %u, its place %llu x %llu of frames of %u x %u",
                    name.c_str(), frame.GetWidth(), frame.GetHeight(), (unsigned long long)needWidth,
                    (unsigned long long)needHeight, header.frameWidth, header.frameHeight);
  }
  if (k == 0) {
    // The first frame sets the picture's depth and palette.
    if (m_wholePicture && !CKitImage::SizeAllowed(m_layout.imageWidth, m_layout.imageHeight, frame.GetBpp())) {
      return KitFailf(KitErrorCode::TooLarge, "ZELK: image size %llu x %llu is beyond the limits",
                      (unsigned long long)m_layout.imageWidth, (unsigned long long)m_layout.imageHeight);
    }
    // Later frames must have this depth too, except that frames of up to 8 bits are accepted in a
    // 24-bit picture; ReadRow relies on this when it picks a conversion.
    m_bpp = frame.GetBpp();
    std::fill(std::begin(m_palette), std::end(m_palette), RgbQuad{});
    for (uint32_t i = 0; i < frame.GetPaletteSize() && i < 256; ++i) m_palette[i] = frame.GetPaletteColor(i);
  } else if (frame.GetBpp() != m_bpp && !(m_bpp == 24 && frame.GetBpp() <= 8)) {
    // frames of one file share their depth
    return KitFailf(KitErrorCode::Corrupt, "%s has %u bits per pixel, the first %u", name.c_str(), frame.GetBpp(),
                    m_bpp);
  }
  if (m_sink) {
    const uint64_t progressBase = uint64_t(header.entryCount) - header.firstFrameEntry;
    m_sink->OnProgress(StageLoading, int32_t(k * 100 / progressBase));
  }
  return true;
}

bool CZelkRowSource::DecodeFrameRow(uint32_t frameRow) {
  // Nothing counts as loaded while frames are being replaced; otherwise a failure half way would
  // leave a mix of two rows that ReadRow takes for a complete one.
  m_loadedRow = UINT32_MAX;
  const uint32_t columns = m_layout.header.columns;
  for (uint32_t c = 0; c < columns; ++c) {
    if (!DecodeFrame(uint64_t(frameRow) * columns + c, m_frames[c])) return false;
  }
  m_loadedRow = frameRow;
  return true;
}

// `row` must hold one byte per pixel for a palette picture and three for a 24-bit one. A failure
// sticks until Rewind; asking past the last row also gives false, but records no reason here.
bool CZelkRowSource::ReadRow(uint8_t* row) {
  const uint32_t height = GetHeight(), width = GetWidth();
  if (m_failed || m_next >= height) return false;
  const ZelkFileHeader& header = m_layout.header;
  // With frames 256 high, picture row 600 is in frame row 2, at row 88 of its frames (600 - 512).
  const uint32_t frameRow = m_next / header.frameHeight;
  if (frameRow != m_loadedRow && !DecodeFrameRow(frameRow)) {
    m_failed = true;
    return false;
  }
  const uint32_t t = m_next - frameRow * header.frameHeight;  // the row within the frames
  for (uint32_t c = 0; c < header.columns; ++c) {
    const CKitImage& frame = m_frames[c];
    const uint32_t x = c * header.frameWidth;
    // The last column stops at the picture's edge, so surplus pixels of a wider frame are not
    // written past the end of `row`.
    const uint32_t count = std::min(header.frameWidth, width - x);
    const uint8_t* source = frame.GetRowFromTop(t);
    const uint32_t frameBpp = frame.GetBpp();
    // Equal depths of whole bytes need no conversion; at 24 bits a frame at x = 256 is copied to
    // byte 768.
    if (frameBpp == m_bpp && m_bpp >= 8) {
      std::memcpy(row + size_t(x) * (m_bpp / 8), source, size_t(count) * (m_bpp / 8));
    } else if (m_bpp <= 8) {
      // The frame has the picture's own depth of less than 8 bits here; its indices are spread to
      // one per byte because GetBpp promises 8-bit rows.
      KitUnpackIndices(source, count, frameBpp, row + x);
    } else {
      // Palette frames on a true-colour picture, through their own palette.
      const uint8_t* indices = source;
      // An 8-bit frame already has one index per byte and is used in place.
      if (frameBpp < 8) {
        try {
          m_indices.resize(count);
        } catch (const std::exception&) {
          m_failed = true;
          return KitFail(KitErrorCode::NoMemory, "ZELK: not enough memory for a frame");
        }
        KitUnpackIndices(source, count, frameBpp, m_indices.data());
        indices = m_indices.data();
      }
      KitExpandIndices(indices, count, frame.GetPalette(), row + size_t(x) * 3);
    }
  }
  ++m_next;
  return true;
}

bool CZelkRowSource::Rewind() {
  // m_bpp stays 0 until Open has accepted the first frame, so it tells whether there is anything
  // to rewind.
  if (m_bpp == 0) return KitFail(KitErrorCode::ReadFailed, "ZELK: the file is not open");
  // The frames held stay valid: they are decoded again only when a row of
  // another frame row is asked for.
  m_next = 0;
  // A failed decode left m_loadedRow at UINT32_MAX, so the frames are read afresh and not taken
  // from the failed attempt.
  m_failed = false;
  return true;
}

bool CZelkReader::ReadImage(CKitImage& image, const std::string& path) {
  KitClearError();
  CZelkRowSource rows(m_sink);
  if (!rows.Open(path, true)) return false;
  CKitImage canvas;
  // The canvas takes the depth of the frames, not that of the rows: 1-bit frames give a 1-bit
  // canvas although ReadRow delivers 8-bit indices.
  if (!canvas.Create(rows.GetWidth(), rows.GetHeight(), rows.GetPictureBpp())) {
    return KitFailf(KitErrorCode::NoMemory, "ZELK: not enough memory for a %u x %u picture", rows.GetWidth(),
                    rows.GetHeight());
  }
  if (canvas.GetPaletteSize() != 0) canvas.SetPalette(rows.GetPalette(), canvas.GetPaletteSize());
  if (!KitReadRows(rows, canvas)) return false;
  image.Transfer(canvas);
  return true;
}

// Needs neither the frame index nor the shared prefix: the preview's bytes are decoded as they are
// stored.
bool CZelkReader::ReadPreview(CKitImage& image, const std::string& path) {
  CCodecInput input;
  if (!input.OpenFile(path, "ZELK")) return false;
  const uint64_t size = input.Size();

  uint8_t head[kZelkHeaderSize];
  const size_t got = size_t(std::min<uint64_t>(size, kZelkHeaderSize));
  if (!input.ReadAt(0, head, got)) return KitFail(KitErrorCode::ReadFailed, "ZELK: cannot read the header");
  ZelkLayout layout;
  if (ParseZelkHeader(head, got, size, layout) != ZelkLayoutError::Ok) return false;

  // Entry 0 of the checked index: the preview.
  uint8_t entryBytes[kZelkIndexEntrySize];
  const ZelkByteRange entryRange = layout.level0.EntryRange(0);
  if (!input.ReadAt(entryRange.offset, entryBytes, sizeof entryBytes))
    return KitFail(KitErrorCode::ReadFailed, "ZELK: cannot read the preview's index entry");
  const ZelkIndexEntry preview = ZelkEntryAt(entryBytes);
  // Tested before the layout check, so that a file without a preview is reported as Unsupported.
  if (preview.length == 0) return KitFail(KitErrorCode::Unsupported, "ZELK: the file holds no preview");
  // The length comes from the file and sizes the buffer below, so it is checked against the file
  // size first.
  if (CheckZelkPreview(preview, size) != ZelkLayoutError::Ok) return false;

  std::vector<uint8_t> bytes;
  try {
    bytes.resize(preview.length);
  } catch (const std::bad_alloc&) {
    return KitFail(KitErrorCode::NoMemory, "ZELK: not enough memory for the preview");
  }
  if (!input.ReadAt(preview.offset, bytes.data(), bytes.size()))
    return KitFail(KitErrorCode::ReadFailed, "ZELK: cannot read the preview");
  // Cleared so that a reason recorded earlier is not taken for the decoder's when the prefix is
  // added.
  KitClearError();
  if (!DecodeImageBytes(image, bytes.data(), bytes.size())) {
    return KitPrefixError("ZELK: preview: ", KitErrorCode::NotRecognised, "not a recognised image");
  }
  return true;
}

// CZelkReader: reads a ZELK container back into one picture, either the
// full-resolution image rebuilt from the frames of level 0 or the small
// preview picture stored in the file. CZelkRowSource gives the
// full-resolution image row by row without holding it or the file.
#pragma once

#include <string>
#include <vector>

#include "core/ProgressSink.h"
#include "core/ZelkLayout.h"
#include "kit/KitImage.h"
#include "kit/KitRowSource.h"
#include "kit/codecs/CodecInput.h"

// The full-resolution picture of a ZELK file, one row at a time from the
// top. The header and level 0's frame entries are read and checked once;
// then one row of frames at a time is read by positioned reads (the shared
// prefix joined to each frame's tail) and decoded, so only the frame index
// and one row of decoded frames are held. The picture has the depth and
// palette of the first frame: palette frames give 8-bit rows of indices,
// true-colour frames (and palette frames on a true-colour picture, through
// their own palette) rows of blue, green, red.
class CZelkRowSource : public CKitRowSource {
 public:
  // `sink` (not owned, may be null) receives (StageLoading, percentage)
  // after each frame decoded.
  explicit CZelkRowSource(ProgressSink* sink = nullptr) : m_sink(sink) {}

  // Opens `path`, checks its layout and frame tails and decodes the first
  // row of frames, which tells the picture's depth and palette. With
  // `wholePicture` the picture limits apply (the caller is to hold the
  // whole picture); otherwise only its sides must fit kKitMaxSide. False,
  // with the reason recorded, for the files CZelkReader::ReadImage refuses.
  bool Open(const std::string& path, bool wholePicture = false);

  uint32_t GetWidth() const override { return uint32_t(m_layout.imageWidth); }
  uint32_t GetHeight() const override { return uint32_t(m_layout.imageHeight); }
  uint32_t GetBpp() const override { return m_bpp == 24 ? 24 : 8; }
  uint32_t GetPictureBpp() const override { return m_bpp; }
  const RgbQuad* GetPalette() const override { return m_bpp <= 8 ? m_palette : nullptr; }
  // A frame that cannot be read or decoded, or does not fit its place,
  // fails the row that needs it (and every later one).
  bool ReadRow(uint8_t* row) override;
  bool Rewind() override;

 private:
  bool DecodeFrameRow(uint32_t frameRow);
  bool DecodeFrame(uint64_t k, CKitImage& frame);

  ProgressSink* m_sink;
  bool m_wholePicture = false;
  CCodecInput m_input;
  ZelkLayout m_layout;
  // Index entries of frames 0, 1, ... (reserved unwritten, then read).
  std::vector<uint8_t, KitPixelAllocator<uint8_t>> m_entries;
  std::vector<uint8_t> m_prefix;   // the shared prefix
  std::vector<uint8_t> m_joined;   // one frame's bytes
  std::vector<CKitImage> m_frames;  // the decoded frames of one row, left to right
  std::vector<uint8_t> m_indices;   // one frame row of a 1- or 4-bit frame
  uint32_t m_loadedRow = UINT32_MAX;
  uint32_t m_bpp = 0;
  RgbQuad m_palette[256] = {};
  uint32_t m_next = 0;
  bool m_failed = false;
};

class CZelkReader {
 public:
  // `sink` (not owned, may be null) receives (StageLoading, percentage)
  // after each frame of a full read.
  explicit CZelkReader(ProgressSink* sink) : m_sink(sink) {}

  // Rebuilds the full-resolution picture into `image` from the rows of a
  // CZelkRowSource. False, with `image` unchanged and the reason recorded
  // (KitStatus.h), when the file is missing or refused (ZelkLayout.h), a
  // byte range lies outside it, two frames share a tail, a frame does not
  // decode or does not have the frame size, the picture cannot be held, or
  // the installed abort flag is set.
  bool ReadImage(CKitImage& image, const std::string& path);
  // Decodes only the stored preview picture into `image` (reads the header,
  // index entry 0 and the preview bytes). False, with `image` unchanged, on
  // any failure, and for a file without a preview.
  bool ReadPreview(CKitImage& image, const std::string& path);

 private:
  ProgressSink* m_sink;
};

/*
 * Cuts one fixed-size frame out of a level image and encodes pictures into a caller's byte vector.
 * CutFrame crops what the level covers and pads the rest; EncodeToMemory turns the format into the
 * kit's number through FrameKitFormat, then encodes.
 */
#include "core/FrameCodec.h"

#include <algorithm>
#include <cstring>

#include "kit/KitRowEncoder.h"

int32_t FrameKitFormat(FrameFormat format) {
  static constexpr int32_t kFormats[kFrameFormatCount] = {kKitFormatGif, kKitFormatJpeg, kKitFormatPng,
                                                          kKitFormatBmp, kKitFormatTiff};
  // A negative value becomes a huge size_t, so the one comparison below rejects both ends. The
  // table must keep the order of FrameFormat's values.
  const size_t position = size_t(format);
  return position < size_t(kFrameFormatCount) ? kFormats[position] : kKitFormatAny;
}

bool CutFrame(const CKitImage& level, uint32_t column, uint32_t row, uint32_t frameWidth,
              uint32_t frameHeight, CKitImage& frame) {
  if (!level.IsValid() || frameWidth == 0 || frameHeight == 0) return false;
  // Multiplied in 64 bits: a large column or row cannot wrap round to a position inside the level.
  const uint64_t left = uint64_t(column) * frameWidth;
  const uint64_t top = uint64_t(row) * frameHeight;
  if (left >= level.GetWidth() || top >= level.GetHeight()) return false;
  const uint64_t right = std::min<uint64_t>(left + frameWidth, level.GetWidth());
  const uint64_t bottom = std::min<uint64_t>(top + frameHeight, level.GetHeight());
  if (!level.Crop(uint32_t(left), uint32_t(top), uint32_t(right), uint32_t(bottom), frame)) {
    return false;
  }
  // With a level 1000 pixels wide and frames of 512, column 1 covers 512 to 1000, 488 pixels, so
  // 24 are added.
  const uint32_t addRight = frameWidth - uint32_t(right - left);
  const uint32_t addBottom = frameHeight - uint32_t(bottom - top);
  if (addRight != 0 || addBottom != 0) {
    if (!frame.ExtendCanvas(addRight, addBottom, MakeRgb(255, 255, 255))) return false;
  }
  return frame.GetWidth() == frameWidth && frame.GetHeight() == frameHeight;
}

size_t EncodeToMemory(const CKitImage& image, FrameFormat frameFormat, std::vector<uint8_t>& buffer) {
  const int32_t format = FrameKitFormat(frameFormat);
  if (format == kKitFormatAny || !image.IsValid()) return 0;
  // Straight into the caller's buffer: no copy of the encoded bytes.
  CKitByteSink sink(buffer);
  if (!KitEncodeImage(image, format, sink)) return 0;
  return size_t(sink.Size());
}

// Cutting one frame out of a level image and encoding a frame or preview
// into memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/ZelkEncoderOptions.h"
#include "kit/KitImage.h"

// Size of the working buffer encoded frames are copied into. An encoding that
// does not fit (a 512 x 512 24-bit BMP frame, for one) grows the buffer.
constexpr size_t kFrameBufferSize = 524288;

// Kit format number of a frame format; kKitFormatAny for a value outside
// the enumeration.
int32_t FrameKitFormat(FrameFormat format);

// Cuts the frame in `column` and `row` (counted from the top-left) out of
// `level` into `frame`: exactly frameWidth x frameHeight pixels with the
// level's depth and palette. Where the level image ends the frame is filled
// with white (palette images: the entry nearest to white). `level` is not
// changed. False (frame unspecified) when the frame lies outside the image or
// the kit refuses an operation.
bool CutFrame(const CKitImage& level, uint32_t column, uint32_t row, uint32_t frameWidth,
              uint32_t frameHeight, CKitImage& frame);

// Encodes `image` in the frame format `format` into the start of
// `buffer`, growing it when the encoding is larger than it. Returns the
// number of bytes; 0 when the encoder fails (buffer content then
// unspecified; its size is unchanged for a picture the format refuses
// outright).
size_t EncodeToMemory(const CKitImage& image, FrameFormat format, std::vector<uint8_t>& buffer);

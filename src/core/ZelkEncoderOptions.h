// How a ZELK file is written: the frame format and colours, the frame and
// preview sizes, and the zoom levels stored. The batch layer builds them
// once from the user's settings (EncoderOptionsFromSettings); the writer
// and the frame codec take nothing else.
#pragma once

#include <cstdint>

// The formats frames and previews are encoded in, in the order of the
// dialogs' format list.
enum class FrameFormat : uint8_t { Gif, Jpeg, Png, Bmp, Tiff };
inline constexpr int kFrameFormatCount = 5;

struct ZelkEncoderOptions {
  uint32_t frameWidth = 160;
  uint32_t frameHeight = 160;
  // Bit i set: zoom level i is stored (the full level, bit 0, always is).
  uint32_t zoomMask = 253;
  // The box the preview is fitted into.
  uint32_t previewWidth = 640;
  uint32_t previewHeight = 640;
  FrameFormat frameFormat = FrameFormat::Gif;
  // Frames of a true-colour format written with one learned palette of 256
  // colours (GIF frames always are).
  bool paletteColours = false;
  uint8_t jpegQuality = 80;
  // The output the new file replaces is kept as NAME.bak.
  bool keepBackup = true;

  // All frames share one 256-entry palette.
  bool PaletteMode() const { return frameFormat == FrameFormat::Gif || paletteColours; }
};

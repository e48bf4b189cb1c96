/*
 * Turns stored settings into writer options and a chart palette; only a bad frame format fails,
 * while an unknown palette name falls back.
 */
#include "batch/EncoderOptions.h"

#include <string>

#include "kit/KitStatus.h"

bool EncoderOptionsFromSettings(const ConversionSettings& settings, ZelkEncoderOptions& options) {
  // Must come before the cast to FrameFormat below, which checks no range itself.
  if (settings.EncoderCode < 0 || settings.EncoderCode >= kFrameFormatCount)
    return KitFail(KitErrorCode::Unsupported,
                   "ZELK: frame format " + std::to_string(settings.EncoderCode) + " is not one of 0 to 4");
  // Starts from the defaults, so nothing the caller had in `options` survives a success.
  ZelkEncoderOptions made;
  made.frameWidth = uint32_t(settings.FrameSizeX);
  made.frameHeight = uint32_t(settings.FrameSizeY);
  made.zoomMask = uint32_t(settings.ZoomLevelsMask);
  made.previewWidth = uint32_t(settings.MiniFrameSizeX);
  made.previewHeight = uint32_t(settings.MiniFrameSizeY);
  made.frameFormat = FrameFormat(settings.EncoderCode);
  // Depth 8 on the command line is stored as 0, 24 as 1.
  made.paletteColours = settings.ColorDepth == 0;
  made.jpegQuality = uint8_t(settings.JpegQuality & 0xFF);
  options = made;
  return true;
}

ChartPalette ChartPaletteFromSettings(const ConversionSettings& settings) {
  return ChartPaletteFromName(settings.ChartPalette).value_or(ChartPalette::Rgb);
}

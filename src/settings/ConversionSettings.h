// The user's conversion settings: thirteen values with their defaults. Plain
// data; SettingsLimits.h holds their valid ranges, SettingsStore.h their
// persistence.
#pragma once

#include <cstdint>
#include <string>

struct ConversionSettings {
  int32_t FrameSizeX = 160;
  int32_t FrameSizeY = 160;
  int32_t ZoomLevelsMask = 253;
  int32_t MiniFrameSizeX = 640;
  int32_t MiniFrameSizeY = 640;
  int32_t EncoderCode = 0;
  int32_t ColorDepth = 1;
  int32_t JpegQuality = 80;
  std::string DstFolder;
  std::string SrcFolder;
  int32_t DstFolderAsSame = 1;
  int32_t EnablePreview = 0;
  // The palette charts are read with: RGB, DAY, DSK, NGT, NGR, GRY, PRC or
  // PRG (kChartPaletteNames).
  std::string ChartPalette = "RGB";

  void SetDefaults() { *this = ConversionSettings{}; }
};

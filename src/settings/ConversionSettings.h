// The user's conversion settings, persisted per user (QSettings,
// organisation "Norvane", application "zelkconv"; value names are the field
// names).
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

  void SetDefaults();
  // False when the store holds no settings at all (nothing changed).
  bool LoadFromRegistry();
  // False when nothing could be written.
  bool SaveToRegistry() const;

  // Redirects every load and save to the INI file at `path` instead of the
  // user's store (used by the tests and by the command-line tool's option
  // for a settings file). An empty path goes back to the user's store.
  static void SetStoreFileForTesting(const std::string& path);
};

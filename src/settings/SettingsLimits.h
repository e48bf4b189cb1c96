// Valid ranges of the conversion settings and the mappings between the
// settings dialog's controls and the stored values. Shared by the settings
// dialog, the command-line tool and the settings load.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "settings/ConversionSettings.h"

// An inclusive range of integer values.
struct SettingRange {
  int32_t min;
  int32_t max;
  bool Contains(int32_t value) const { return value >= min && value <= max; }
  // "between 32 and 512"
  std::string Text() const;
  // "Please enter an integer between 32 and 512."
  std::string Message() const;
};

inline constexpr SettingRange kFrameSizeRange{32, 512};      // FrameSizeX, FrameSizeY
inline constexpr SettingRange kPreviewSizeRange{128, 1024};  // MiniFrameSizeX, MiniFrameSizeY
inline constexpr SettingRange kEncoderCodeRange{0, 4};       // "gif" .. "tiff"
inline constexpr SettingRange kColorDepthRange{0, 1};        // "8bpp", "24bpp"
inline constexpr SettingRange kJpegQualityRange{1, 100};
inline constexpr SettingRange kFlagRange{0, 1};              // DstFolderAsSame, EnablePreview

// Zoom masks produced by the zoom combobox.
inline constexpr int32_t kZoomMaskNone = 0;
inline constexpr int32_t kZoomMaskFrom25 = 253;
inline constexpr int32_t kZoomMaskFrom50 = 255;

// Zoom combobox position for a stored mask: 0 "None" for 0, 2 "From 50%" for
// 255, 1 "From 25%" for every other mask.
int32_t ZoomPositionFromMask(int32_t mask);
// Stored mask for a combobox position: 0 for "None", 255 for "From 50%", 253
// for "From 25%" and for anything else (including no selection, -1).
int32_t ZoomMaskFromPosition(int32_t position);

// Destination folders are used as a plain prefix of output names, so a
// non-empty folder must end with a separator: appends '/' unless the text is
// empty or already ends with '/' or '\' (a backslash is accepted as a
// separator so that folders written on Windows keep working unchanged).
std::string WithTrailingSeparator(const std::string& folder);

// The first setting outside its valid range.
struct SettingProblem {
  std::string field;  // the field's name, e.g. "FrameSizeY"
  SettingRange range;
  int32_t value;
};

// Checks the numeric fields in the order of the settings dialog (FrameSizeY,
// FrameSizeX, MiniFrameSizeY, MiniFrameSizeX), then EncoderCode, ColorDepth,
// JpegQuality, DstFolderAsSame, EnablePreview. ZoomLevelsMask takes any value.
// Nothing when every field is valid.
std::optional<SettingProblem> FindInvalidSetting(const ConversionSettings& settings);

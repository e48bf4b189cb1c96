/*
 * Checks settings against their ranges, words the messages for them, and maps zoom masks to list
 * positions and back.
 */
#include "settings/SettingsLimits.h"

std::string SettingRange::Text() const {
  return "between " + std::to_string(min) + " and " + std::to_string(max);
}

std::string SettingRange::Message() const { return "Please enter an integer " + Text() + "."; }

int32_t ZoomPositionFromMask(int32_t mask) {
  if (mask == kZoomMaskNone) return 0;
  if (mask == kZoomMaskFrom50) return 2;
  // Any other mask lands here, so a round trip through ZoomMaskFromPosition turns it into
  // kZoomMaskFrom25.
  return 1;
}

int32_t ZoomMaskFromPosition(int32_t position) {
  if (position == 0) return kZoomMaskNone;
  if (position == 2) return kZoomMaskFrom50;
  return kZoomMaskFrom25;
}

std::string WithTrailingSeparator(const std::string& folder) {
  // An empty folder stays empty, since adding a separator would make it the root; "out" becomes
  // "out/".
  if (folder.empty() || folder.back() == '/' || folder.back() == '\\') return folder;
  return folder + '/';
}

std::optional<SettingProblem> FindInvalidSetting(const ConversionSettings& s) {
  // The order matters: only the first value out of range is reported, so FrameSizeY comes before
  // FrameSizeX. Text settings are not checked.
  const struct {
    const char* field;
    int32_t value;
    SettingRange range;
  } checks[] = {
      {"FrameSizeY", s.FrameSizeY, kFrameSizeRange},
      {"FrameSizeX", s.FrameSizeX, kFrameSizeRange},
      {"MiniFrameSizeY", s.MiniFrameSizeY, kPreviewSizeRange},
      {"MiniFrameSizeX", s.MiniFrameSizeX, kPreviewSizeRange},
      {"EncoderCode", s.EncoderCode, kEncoderCodeRange},
      {"ColorDepth", s.ColorDepth, kColorDepthRange},
      {"JpegQuality", s.JpegQuality, kJpegQualityRange},
      {"DstFolderAsSame", s.DstFolderAsSame, kFlagRange},
      {"EnablePreview", s.EnablePreview, kFlagRange},
  };
  for (const auto& c : checks)
    if (!c.range.Contains(c.value)) return SettingProblem{c.field, c.range, c.value};
  return std::nullopt;
}

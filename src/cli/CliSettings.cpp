// zelk settings [set NAME=VALUE...]: shows or changes the saved settings,
// with the settings dialog's ranges and mappings.
#include <cstdio>
#include <optional>
#include <string>

#include "cli/CliCommon.h"
#include "settings/ConversionSettings.h"
#include "settings/SettingsLimits.h"
#include "settings/SettingsStore.h"

namespace {

const char* const kSettingsHelp =
    "Usage: zelk settings [set NAME=VALUE...]\n"
    "Shows the saved conversion settings, one NAME=VALUE a line, or changes and\n"
    "saves them. The desktop program zelkconv uses the same settings; they are\n"
    "kept in ~/.config/Norvane/zelkconv.conf, or in the INI file named by the\n"
    "environment variable ZELK_SETTINGS_FILE.\n"
    "\n"
    "  FrameSizeX, FrameSizeY          32..512\n"
    "  MiniFrameSizeX, MiniFrameSizeY  128..1024\n"
    "  ZoomLevelsMask                  none|from25|from50 (or 0, 253, 255)\n"
    "  EncoderCode                     gif|jpeg|png|bmp|tiff (or 0..4)\n"
    "  ColorDepth                      8|24 (frames' colour depth)\n"
    "  JpegQuality                     1..100\n"
    "  DstFolder                       folder (a separator is appended)\n"
    "  DstFolderAsSame                 0 or 1\n"
    "  SrcFolder                       folder\n"
    "  EnablePreview                   0 or 1\n"
    "  -h, --help                      show this help and exit\n"
    "\n"
    "Exit status: 0 shown or saved, 1 the settings could not be saved, 2 bad\n"
    "command line or value.\n";

const char* const kEncoderNames[] = {"gif", "jpeg", "png", "bmp", "tiff"};

void Show(const ConversionSettings& s) {
  const int32_t zoomPosition = ZoomPositionFromMask(s.ZoomLevelsMask);
  const char* zoomNames[] = {"none", "from25", "from50"};
  const char* encoder =
      kEncoderCodeRange.Contains(s.EncoderCode) ? kEncoderNames[s.EncoderCode] : "?";
  std::printf("FrameSizeX=%d\nFrameSizeY=%d\n", s.FrameSizeX, s.FrameSizeY);
  std::printf("ZoomLevelsMask=%d (%s)\n", s.ZoomLevelsMask, zoomNames[zoomPosition]);
  std::printf("MiniFrameSizeX=%d\nMiniFrameSizeY=%d\n", s.MiniFrameSizeX, s.MiniFrameSizeY);
  std::printf("EncoderCode=%d (%s)\n", s.EncoderCode, encoder);
  std::printf("ColorDepth=%d (%s)\n", s.ColorDepth, s.ColorDepth == 0 ? "8bpp" : "24bpp");
  std::printf("JpegQuality=%d\n", s.JpegQuality);
  std::printf("DstFolder=%s\nSrcFolder=%s\n", s.DstFolder.c_str(), s.SrcFolder.c_str());
  std::printf("DstFolderAsSame=%d\nEnablePreview=%d\n", s.DstFolderAsSame, s.EnablePreview);
}

int32_t Number(const std::string& name, const std::string& value) {
  const std::optional<int32_t> n = ParseInt(value);
  if (!n) throw UsageError{name + ": expected a number, not '" + value + "'"};
  return *n;
}

void Assign(ConversionSettings& s, const std::string& name, const std::string& value) {
  if (name == "FrameSizeX") {
    s.FrameSizeX = Number(name, value);
  } else if (name == "FrameSizeY") {
    s.FrameSizeY = Number(name, value);
  } else if (name == "MiniFrameSizeX") {
    s.MiniFrameSizeX = Number(name, value);
  } else if (name == "MiniFrameSizeY") {
    s.MiniFrameSizeY = Number(name, value);
  } else if (name == "ZoomLevelsMask") {
    if (value == "none")
      s.ZoomLevelsMask = kZoomMaskNone;
    else if (value == "from25")
      s.ZoomLevelsMask = kZoomMaskFrom25;
    else if (value == "from50")
      s.ZoomLevelsMask = kZoomMaskFrom50;
    else  // the dialog keeps only its three choices
      s.ZoomLevelsMask = ZoomMaskFromPosition(ZoomPositionFromMask(Number(name, value)));
  } else if (name == "EncoderCode") {
    int32_t code = -1;
    for (int32_t i = 0; i < 5; ++i)
      if (value == kEncoderNames[i]) code = i;
    s.EncoderCode = code >= 0 ? code : Number(name, value);
  } else if (name == "ColorDepth") {
    if (value == "8" || value == "8bpp")
      s.ColorDepth = 0;
    else if (value == "24" || value == "24bpp")
      s.ColorDepth = 1;
    else
      throw UsageError{"ColorDepth: expected 8 or 24, not '" + value + "'"};
  } else if (name == "JpegQuality") {
    s.JpegQuality = Number(name, value);
  } else if (name == "DstFolder") {
    s.DstFolder = WithTrailingSeparator(value);
  } else if (name == "SrcFolder") {
    s.SrcFolder = value;
  } else if (name == "DstFolderAsSame") {
    s.DstFolderAsSame = Number(name, value);
  } else if (name == "EnablePreview") {
    s.EnablePreview = Number(name, value);
  } else {
    throw UsageError{"unknown setting '" + name + "'"};
  }
}

}  // namespace

int RunSettings(int argc, char** argv, int first) {
  ConversionSettings settings;
  settings.SetDefaults();
  LoadSettings(settings);
  if (first >= argc) {
    Show(settings);
    return kExitOk;
  }
  const std::string verb = argv[first];
  if (verb == "--help" || verb == "-h") {
    std::fputs(kSettingsHelp, stdout);
    return kExitOk;
  }
  if (verb != "set") throw UsageError{"unknown action '" + verb + "'"};
  if (first + 1 >= argc) throw UsageError{"no NAME=VALUE given after 'set'"};
  for (int i = first + 1; i < argc; ++i) {
    const std::string pair = argv[i];
    const size_t equals = pair.find('=');
    if (equals == std::string::npos || equals == 0)
      throw UsageError{"expected NAME=VALUE, not '" + pair + "'"};
    Assign(settings, pair.substr(0, equals), pair.substr(equals + 1));
  }
  if (const std::optional<SettingProblem> problem = FindInvalidSetting(settings))
    throw UsageError{problem->field + ": the value must be " + problem->range.Text()};
  if (!SaveSettings(settings)) {
    PrintError("the settings could not be saved");
    return kExitFailed;
  }
  return kExitOk;
}

const char* SettingsHelp() { return kSettingsHelp; }

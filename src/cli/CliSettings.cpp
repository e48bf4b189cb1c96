// zelk settings [set NAME=VALUE...]: shows or changes the saved settings,
// with the settings dialog's ranges and mappings.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "cli/CliCommon.h"
#include "settings/ConversionSettings.h"
#include "settings/SettingsLimits.h"
#include "settings/SettingsStore.h"
#include "sources/ImageFormatCode.h"
#include "sources/ReadOptions.h"

namespace {

const char* const kSettingsHelp =
    "Usage: zelk settings [set NAME=VALUE...]\n"
    "Shows the saved conversion settings, one NAME=VALUE a line in the form\n"
    "'set' takes back unchanged (a folder with blanks, quotes or backslashes in\n"
    "quotes, so that \"zelk settings | xargs zelk settings set\" keeps it), or\n"
    "changes and saves them (words in either case). A value that is adjusted,\n"
    "or that has no effect with the other\n"
    "settings, is told on standard error. The desktop program zelkconv uses the\n"
    "same settings; they are kept in ~/.config/Norvane/zelkconv.conf, or in the\n"
    "INI file named by the environment variable ZELK_SETTINGS_FILE. zelk\n"
    "convert takes them as its defaults, but writes next to the sources unless\n"
    "--out is given.\n"
    "\n"
    "  FrameSizeX, FrameSizeY          32..512 (default 160)\n"
    "  MiniFrameSizeX, MiniFrameSizeY  128..1024 (default 640)\n"
    "  ZoomLevelsMask                  none|from25|from50 (default from25; or\n"
    "                                  0, 253, 255; other masks become 253)\n"
    "  EncoderCode                     gif|jpeg|png|bmp|tiff (default gif; or 0..4)\n"
    "  ColorDepth                      8|24 (default 24)\n"
    "  JpegQuality                     1..100 (default 80)\n"
    "  DstFolder                       folder (a separator is appended)\n"
    "  DstFolderAsSame                 0|1 (default 1)\n"
    "  SrcFolder                       folder\n"
    "  EnablePreview                   0|1 (default 0)\n"
    "  ChartPalette                    rgb|day|dsk|ngt|ngr|gry|prc|prg: the palette\n"
    "                                  charts are read with (default rgb)\n"
    "  -h, --help                      show this help and exit\n"
    "\n"
    "Exit status: 0 shown or saved, 1 the settings could not be saved, 2 bad\n"
    "command line or value.\n";

const char* const kZoomNames[] = {"none", "from25", "from50"};
const int32_t kZoomMasks[] = {kZoomMaskNone, kZoomMaskFrom25, kZoomMaskFrom50};

// The shown value of each setting, in the form "set" takes back unchanged:
// the words of the convert options where there are words.
std::string ZoomText(int32_t mask) {
  for (int i = 0; i < 3; ++i)
    if (mask == kZoomMasks[i]) return kZoomNames[i];
  return std::to_string(mask);  // a mask the dialog does not make
}

// A folder as shown: quoted the way xargs reads words when it holds a
// blank, a quote or a backslash ("/srv/my charts/"), so that "zelk settings
// | xargs zelk settings set" gives it back; control characters escaped.
std::string ShownFolder(const std::string& folder) {
  const std::string text = EscapeControls(folder);
  if (text.find_first_of(" \t\"'\\") == std::string::npos) return text;
  if (text.find('"') == std::string::npos) return '"' + text + '"';
  if (text.find('\'') == std::string::npos) return '\'' + text + '\'';
  std::string escaped;  // both quotes: each special character escaped
  for (const char c : text) {
    if (std::strchr(" \t\"'\\", c) != nullptr) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// A folder as given to "set": a value in one pair of quotes, as shown, loses
// them (a line of "zelk settings" given whole as one argument).
std::string GivenFolder(const std::string& value) {
  if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0] &&
      value.find(value[0], 1) == value.size() - 1)
    return value.substr(1, value.size() - 2);
  return value;
}

void Show(const ConversionSettings& s) {
  std::printf("FrameSizeX=%d\nFrameSizeY=%d\n", s.FrameSizeX, s.FrameSizeY);
  std::printf("MiniFrameSizeX=%d\nMiniFrameSizeY=%d\n", s.MiniFrameSizeX, s.MiniFrameSizeY);
  std::printf("ZoomLevelsMask=%s\n", ZoomText(s.ZoomLevelsMask).c_str());
  const std::string encoder = kEncoderCodeRange.Contains(s.EncoderCode)
                                  ? std::string(kImageFormatList[size_t(s.EncoderCode)].item)
                                  : std::to_string(s.EncoderCode);
  std::printf("EncoderCode=%s\n", encoder.c_str());
  std::printf("ColorDepth=%s\n", s.ColorDepth == 0 ? "8" : "24");
  std::printf("JpegQuality=%d\n", s.JpegQuality);
  std::printf("DstFolder=%s\n", ShownFolder(s.DstFolder).c_str());
  std::printf("DstFolderAsSame=%d\n", s.DstFolderAsSame);
  std::printf("SrcFolder=%s\n", ShownFolder(s.SrcFolder).c_str());
  std::printf("EnablePreview=%d\n", s.EnablePreview);
  std::printf("ChartPalette=%s\n", s.ChartPalette.c_str());
}

int32_t Number(const std::string& name, const std::string& value) {
  const std::optional<int32_t> n = ParseInt(value);
  if (!n) throw UsageError{name + ": expected a number, not '" + value + "'"};
  return *n;
}

// Tells on standard error what became of a value the user gave.
void Note(const std::string& text) { std::fprintf(stderr, "zelk: %s\n", EscapeControls(text).c_str()); }

void Assign(ConversionSettings& s, const std::string& name, const std::string& value) {
  const std::string word = LowerCase(value);
  if (name == "FrameSizeX") {
    s.FrameSizeX = Number(name, value);
  } else if (name == "FrameSizeY") {
    s.FrameSizeY = Number(name, value);
  } else if (name == "MiniFrameSizeX") {
    s.MiniFrameSizeX = Number(name, value);
  } else if (name == "MiniFrameSizeY") {
    s.MiniFrameSizeY = Number(name, value);
  } else if (name == "ZoomLevelsMask") {
    int position = -1;
    for (int i = 0; i < 3; ++i)
      if (word == kZoomNames[i]) position = i;
    if (position < 0) {
      // The dialog keeps only its three choices; any other mask is stored
      // as the one the dialog would show and save.
      const int32_t mask = Number(name, value);
      position = ZoomPositionFromMask(mask);
      if (mask != kZoomMasks[position])
        Note("ZoomLevelsMask=" + value + " becomes " + std::to_string(kZoomMasks[position]) +
             " (" + kZoomNames[position] + "): the masks are none (0), from25 (253) and from50 (255)");
    }
    s.ZoomLevelsMask = kZoomMasks[position];
  } else if (name == "EncoderCode") {
    int32_t code = -1;
    for (size_t i = 0; i < kImageFormatList.size(); ++i)
      if (word == kImageFormatList[i].item) code = int32_t(i);
    s.EncoderCode = code >= 0 ? code : Number(name, value);
  } else if (name == "ColorDepth") {
    if (word == "8" || word == "8bpp" || word == "0")
      s.ColorDepth = 0;
    else if (word == "24" || word == "24bpp" || word == "1")
      s.ColorDepth = 1;
    else
      throw UsageError{"ColorDepth: expected 8 or 24, not '" + value + "'"};
  } else if (name == "JpegQuality") {
    s.JpegQuality = Number(name, value);
  } else if (name == "DstFolder") {
    const std::string folder = GivenFolder(value);
    s.DstFolder = WithTrailingSeparator(folder);
    if (s.DstFolder != folder)
      Note("DstFolder=" + folder + " becomes " + s.DstFolder + " (a folder ends with a separator)");
  } else if (name == "SrcFolder") {
    s.SrcFolder = GivenFolder(value);
  } else if (name == "DstFolderAsSame") {
    s.DstFolderAsSame = Number(name, value);
  } else if (name == "EnablePreview") {
    s.EnablePreview = Number(name, value);
  } else if (name == "ChartPalette") {
    s.ChartPalette = std::string(ChartPaletteName(ChartPaletteArgument(name, value)));
  } else {
    throw UsageError{"unknown setting '" + name + "'"};
  }
}

// Tells about changed values that the other settings make ineffective.
void NoteIneffective(const ConversionSettings& before, const ConversionSettings& after) {
  if (after.DstFolder != before.DstFolder && !after.DstFolder.empty() && after.DstFolderAsSame != 0)
    Note("DstFolder has no effect while DstFolderAsSame=1 (files are written next to their "
         "sources)");
  if (after.JpegQuality != before.JpegQuality && after.EncoderCode != 1)
    Note("JpegQuality has no effect unless EncoderCode=jpeg");
  if (after.ColorDepth != before.ColorDepth && after.EncoderCode == 0)
    Note("ColorDepth has no effect while EncoderCode=gif (GIF frames always have 256 colours)");
}

}  // namespace

int RunSettings(int argc, char** argv, int first) {
  ConversionSettings settings;
  settings.SetDefaults();
  const std::string settingsProblem = LoadCommandSettings(settings);
  const std::string verb = first < argc ? argv[first] : "";
  if (verb == "--help" || verb == "-h") {
    std::fputs(kSettingsHelp, stdout);
    return kExitOk;
  }
  // A settings file that cannot be read as one (a FIFO, a folder) is told,
  // never shown as the defaults nor written over.
  if (!settingsProblem.empty()) {
    PrintError(settingsProblem);
    return kExitUsage;
  }
  const ConversionSettings stored = settings;
  if (first >= argc) {
    Show(settings);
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
  NoteIneffective(stored, settings);
  if (!SaveSettings(settings)) {
    PrintError("the settings could not be saved");
    return kExitFailed;
  }
  return kExitOk;
}

const char* SettingsHelp() { return kSettingsHelp; }

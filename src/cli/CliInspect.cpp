// zelk info / zelk extract.
#include <cinttypes>
#include <optional>
#include <cstdio>
#include <string>
#include <vector>

#include "batch/BatchCommands.h"
#include "batch/BatchPlan.h"
#include "cli/CliCommon.h"
#include "cli/ZelkInspect.h"
#include "core/ZelkFormat.h"
#include "kit/FileIO.h"
#include "kit/KitStatus.h"

namespace {

const char* const kInfoHelp =
    "Usage: zelk info [--json] FILE.zelk...\n"
    "Describes ZELK files: frame format and size, image size, every stored level\n"
    "with its zoom, grid and bytes (index + prefix + tails), and the preview.\n"
    "\n"
    "  --json        one JSON array with an object per file\n"
    "  -h, --help    show this help and exit\n"
    "\n"
    "Exit status: 0 every file was described, 1 at least one file could not be\n"
    "read, 2 bad command line.\n";

const char* const kExtractHelp =
    "Usage: zelk extract FILE.zelk [--zoom PERCENT] --row R --col C [-o OUT]\n"
    "Writes one frame of a ZELK file as an ordinary image file: the level's shared\n"
    "prefix joined to the frame's tail, and prints the name written. Rows count\n"
    "from the top, columns from the left, both from 0.\n"
    "\n"
    "  --zoom PERCENT    the level: 100, 50, 25, 10, 5, 2 or 1 (default 100)\n"
    "  --row R           the frame's row\n"
    "  --col C           the frame's column\n"
    "  -o, --out OUT     the file to write (default FILE_zPERCENT_rR_cC with the\n"
    "                    frame format's extension)\n"
    "  -h, --help        show this help and exit\n"
    "\n"
    "An OUT that is FILE itself, by any path or link, is refused.\n"
    "\n"
    "Exit status: 0 the frame was written, 1 the file could not be read, has no\n"
    "such frame or the frame could not be written, 2 bad command line or an OUT\n"
    "that would replace FILE.\n";

// The length of the well-formed UTF-8 sequence at `p` (at most `n` bytes
// there): 1 to 4, or 0 when the bytes are not one (a stray continuation
// byte, a sequence cut short, an overlong form, a surrogate, a code point
// past U+10FFFF).
size_t Utf8SequenceLength(const unsigned char* p, size_t n) {
  // Reads the first byte without looking at `n`, so the caller must have at least one byte left,
  // as the loop in JsonString ensures.
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  // C0 and C1 are left out because they could start nothing but overlong forms of ASCII
  // characters.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    // After E0, a second byte below A0 would spell a code point under U+0800, which has a shorter
    // form; after ED, one above 9F would spell a surrogate.
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    // After F0, a second byte below 90 would spell a code point under U+10000; after F4, one above
    // 8F would go past U+10FFFF.
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The length is tested first, so a sequence cut short at the end of the text is refused before
  // its second byte is read.
  if (n < length || p[1] < low || p[1] > high) return 0;
  for (size_t k = 2; k < length; ++k)
    if (p[k] < 0x80 || p[k] > 0xBF) return 0;
  return length;
}

// `text` as a JSON string. A file name need not be UTF-8: each byte that is
// not part of a well-formed sequence is written as the code point of its
// value ("\u00e9" for a Latin-1 e acute), so the output stays valid JSON.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = bytes[i];
    const size_t length = Utf8SequenceLength(bytes + i, text.size() - i);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || length == 0) {
      // Backslash, "u", four hex digits and the terminator need 7 bytes; a single byte never needs
      // more than four digits.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(c));
      out += escaped;
    } else {
      out.append(text, i, length);
      i += length;
      continue;
    }
    ++i;
  }
  return out + "\"";
}

void PrintText(const std::string& path, const ZelkInfo& info) {
  const char* format = FormatExtension(info.frameFormat);
  std::printf("%s\n", EscapeControls(path).c_str());
  // An empty extension means the format has no known name; the JSON output keeps the empty string
  // instead of "unknown".
  std::printf("  frame format:  %s\n", *format ? format : "unknown");
  std::printf("  frame size:    %" PRIu32 " x %" PRIu32 "\n", info.frameWidth, info.frameHeight);
  std::printf("  image size:    %" PRIu32 " x %" PRIu32 "\n", info.imageWidth, info.imageHeight);
  std::printf("  file size:     %" PRIu64 " bytes\n", info.fileSize);
  for (const ZelkLevelInfo& level : info.levels) {
    // The stored zoom is in hundredths of a percent, so 2500 prints as 25%. The byte count ahead
    // of the parentheses is the sum of the three parts inside them.
    std::printf("  level %3" PRIu32 "%%:    %" PRIu32 " x %" PRIu32 " frames, %" PRIu64
                " bytes (index %" PRIu64 " + prefix %" PRIu64 " + tails %" PRIu64 ")\n",
                level.zoom / 100, level.columns, level.rows,
                level.indexBytes + level.prefixBytes + level.tailBytes, level.indexBytes,
                level.prefixBytes, level.tailBytes);
  }
  if (info.previewLength == 0)
    std::printf("  preview:       none\n");
  else
    std::printf("  preview:       %" PRIu32 " x %" PRIu32 ", %" PRIu32 " bytes\n",
                info.previewWidth, info.previewHeight, info.previewLength);
}

std::string Json(const std::string& path, const ZelkInfo& info) {
  char buffer[512];
  // The path has no length limit, so it is appended directly; snprintf would cut it at the size of
  // `buffer`, which is meant for the short, mostly numeric parts.
  std::string out = "{\"file\":" + JsonString(path);
  std::snprintf(buffer, sizeof buffer,
                ",\"frameFormat\":%s,\"frameWidth\":%" PRIu32 ",\"frameHeight\":%" PRIu32
                ",\"imageWidth\":%" PRIu32 ",\"imageHeight\":%" PRIu32 ",\"fileSize\":%" PRIu64
                ",\"version\":%" PRIu32 ",\"levels\":[",
                JsonString(FormatExtension(info.frameFormat)).c_str(), info.frameWidth,
                info.frameHeight, info.imageWidth, info.imageHeight, info.fileSize, info.version);
  out += buffer;
  for (size_t i = 0; i < info.levels.size(); ++i) {
    const ZelkLevelInfo& l = info.levels[i];
    // Even with every number at its full length this fragment takes roughly 250 characters, well
    // within the buffer. The leading comma separates it from the level before and is left out for
    // the first.
    std::snprintf(buffer, sizeof buffer,
                  "%s{\"slot\":%d,\"zoom\":%" PRIu32 ",\"percent\":%" PRIu32
                  ",\"columns\":%" PRIu32 ",\"rows\":%" PRIu32 ",\"entryCount\":%" PRIu32
                  ",\"indexBytes\":%" PRIu64 ",\"prefixBytes\":%" PRIu64 ",\"tailBytes\":%" PRIu64
                  ",\"bytes\":%" PRIu64 "}",
                  i ? "," : "", l.slot, l.zoom, l.zoom / 100, l.columns, l.rows, l.entryCount,
                  l.indexBytes, l.prefixBytes, l.tailBytes,
                  l.indexBytes + l.prefixBytes + l.tailBytes);
    out += buffer;
  }
  // Closes the levels array, then adds the preview object even when there is no preview, in which
  // case "bytes" is 0. The two final braces close the preview and the file's object.
  std::snprintf(buffer, sizeof buffer,
                "],\"preview\":{\"offset\":%" PRIu32 ",\"bytes\":%" PRIu32 ",\"width\":%" PRIu32
                ",\"height\":%" PRIu32 "}}",
                info.previewOffset, info.previewLength, info.previewWidth, info.previewHeight);
  return out + buffer;
}

}  // namespace

int RunInfo(int argc, char** argv, int first) {
  bool json = false;
  std::vector<std::string> files;
  ArgCursor args(argc, argv, first);
  while (!args.Done()) {
    const std::string arg = args.Next();
    // After "--" even a name starting with a dash is a file. An empty argument is also taken as a
    // file name, before its first character is looked at.
    if (args.OptionsEnded() || arg.empty() || arg[0] != '-') {
      files.push_back(arg);
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kInfoHelp, stdout);
      return kExitOk;
    } else if (arg == "--json") {
      json = true;
    } else {
      throw UsageError{"unknown option '" + arg + "'"};
    }
  }
  // Reached after the whole command line has been parsed, so a usage error leaves no partial
  // description on standard output.
  if (files.empty()) throw UsageError{"no FILE given"};
  bool failed = false;
  std::vector<std::string> objects;
  for (const std::string& path : files) {
    ZelkInfo info;
    std::string error;
    // A file that cannot be described is reported and skipped; the others are still described, and
    // the failure shows in the exit status.
    if (!InspectZelkFile(path, info, error)) {
      PrintError(error);
      failed = true;
      continue;
    }
    if (json)
      objects.push_back(Json(path, info));
    else
      PrintText(path, info);
  }
  // The array is printed even if every file failed, so the reader still gets valid JSON, an empty
  // array, along with status 1.
  if (json) {
    std::printf("[");
    for (size_t i = 0; i < objects.size(); ++i)
      std::printf("%s\n%s", i ? "," : "", objects[i].c_str());
    std::printf("\n]\n");
  }
  return failed ? kExitFailed : kExitOk;
}

int RunExtract(int argc, char** argv, int first) {
  std::string file, out;
  int zoom = 100;
  // Optional, because 0 is a valid row and column and must be told apart from an option not given.
  std::optional<int32_t> row, column;
  ArgCursor args(argc, argv, first);
  // Takes the value of the option just returned by Next(). Refusing negative numbers here is what
  // lets the row and column be cast to uint32_t later.
  auto number = [&](const std::string& option) {
    const std::string value = args.Value(option);
    const std::optional<int32_t> n = ParseInt(value);
    if (!n || *n < 0) throw UsageError{option + ": expected a number from 0, not '" + value + "'"};
    return *n;
  };
  while (!args.Done()) {
    const std::string arg = args.Next();
    if (args.OptionsEnded() || arg.empty() || arg[0] != '-') {
      if (!file.empty()) throw UsageError{"only one FILE can be given"};
      file = arg;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kExtractHelp, stdout);
      return kExitOk;
    } else if (arg == "--zoom") {
      zoom = number(arg);
      bool known = false;
      // The table holds hundredths of a percent, so 25 is looked up as 2500. The product is formed
      // in 64 bits because a large argument times 100 would overflow an int.
      for (uint32_t z : kZelkZoomTable) known = known || int64_t(z) == int64_t(zoom) * 100;
      if (!known) throw UsageError{"--zoom: the value must be 100, 50, 25, 10, 5, 2 or 1"};
    } else if (arg == "--row") {
      row = number(arg);
    } else if (arg == "--col" || arg == "--column") {
      column = number(arg);
    } else if (arg == "-o" || arg == "--out") {
      out = args.Value(arg);
      // An empty `out` later means that no name was given and one must be derived, so an explicit
      // empty name cannot be let through.
      if (out.empty()) throw UsageError{arg + ": needs a file name"};
    } else {
      throw UsageError{"unknown option '" + arg + "'"};
    }
  }
  if (file.empty()) throw UsageError{"no FILE given"};
  if (!row || !column) throw UsageError{"--row and --col are required"};
  // The frame is read whole before it is written, so nothing would stop it
  // from taking the place of the file it comes from.
  auto refuseReplacingInput = [&] {
    if (WouldReplaceInput(out, {file})) throw UsageError{"writing " + out + " would replace the input " + file};
  };
  // A name given by the user is checked before the file is read; a derived one does not exist yet
  // and is checked below.
  if (!out.empty()) refuseReplacingInput();

  std::vector<uint8_t> frame;
  std::string error;
  if (!ExtractZelkFrame(file, zoom, uint32_t(*row), uint32_t(*column), frame, error)) {
    PrintError(error);
    return kExitFailed;
  }
  if (out.empty()) {
    // The extension comes from the frame's own bytes, not from the format recorded in the file;
    // bytes that are not recognised get "bin".
    const char* extension = FormatExtension(DetectImageFormat(frame.data(), frame.size()));
    const std::string base = ReplaceExtension(file, "");  // "name."
    // The trailing dot of `base` is dropped first. For map.zelk at zoom 25, row 3, column 0 and a
    // frame with extension png, the name is map_z25_r3_c0.png.
    out = base.substr(0, base.size() - 1) + "_z" + std::to_string(zoom) + "_r" +
          std::to_string(*row) + "_c" + std::to_string(*column) + "." +
          (*extension ? extension : "bin");
    // The lambda refers to `out` itself, so this second call tests the derived name, which can
    // also lead to the input, for instance through a link.
    refuseReplacingInput();
  }
  // Cleared so that the reason taken after a failed write belongs to this write and not to
  // something earlier.
  KitClearError();
  if (!WriteFileReplacing(out, frame.data(), frame.size())) {
    PrintError(out + ": the frame could not be written (" + KitTakeError().text + ")");
    return kExitFailed;
  }
  // The name is printed once the write has succeeded, so a script reading standard output gets no
  // name for a failed extraction.
  std::printf("%s\n", EscapeControls(out).c_str());
  return kExitOk;
}

// The same strings that --help prints, so both ways of asking for help give identical text.
const char* InfoHelp() { return kInfoHelp; }
const char* ExtractHelp() { return kExtractHelp; }

/*
 * Holds the entry point of zelk and the helpers its commands share for walking arguments, parsing
 * values and printing errors. main sets up the process, picks the command by its first argument
 * and hands it the rest. Commands report a bad command line by throwing UsageError, which main
 * turns into one error line and the usage exit status; otherwise a command's return value is the
 * exit status. Error text goes through PrintError, which escapes control characters first.
 */
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <csignal>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "cli/CliCommon.h"
#include "cli/CliFrontEnd.h"
#include "platform/Process.h"
#include "settings/SettingsStore.h"

// Returns the next option or argument and parks a value attached to an option in m_inlineValue,
// where Value() finds it: "--out=a=b" returns "--out" and keeps "a=b", split at the first equals
// sign. Must not be called once Done() is true, as the index is not checked.
std::string ArgCursor::Next() {
  // Drops a value the last option did not fetch, so it cannot pass to the next one.
  m_inlineValue.reset();
  std::string arg = m_args[m_next++];
  if (m_optionsEnded) return arg;
  if (arg == "--") {
    // The marker itself is not returned. The flag is set before the recursive call, which
    // therefore returns the following argument untouched, even "--" or "-x". A marker at the very
    // end gives an empty string.
    m_optionsEnded = true;
    return Done() ? std::string() : Next();
  }
  if (arg.size() > 2 && arg[0] == '-' && arg[1] == '-') {
    const size_t equals = arg.find('=');
    if (equals != std::string::npos) {
      m_inlineValue = arg.substr(equals + 1);
      arg.resize(equals);
    }
  } else if (arg.size() > 2 && arg[0] == '-' && std::isalpha(static_cast<unsigned char>(arg[1]))) {
    // The short options that take a value.
    const bool takesValue = arg[1] == 'j' || arg[1] == 'o';
    // "-j4" becomes "-j" with the value "4". For other letters the rest is put back as an argument
    // of its own: "-hV" returns "-h" and leaves "-V" for the next call. The letter test above
    // keeps an argument such as "-5" whole.
    std::string rest = arg.substr(2);
    arg.resize(2);
    if (takesValue)
      m_inlineValue = rest;
    else
      m_args.insert(m_args.begin() + std::ptrdiff_t(m_next), "-" + rest);
  }
  return arg;
}

std::string ArgCursor::Value(const std::string& option) {
  // An empty attached value, as in "--out=", still counts as given. Without an attached value the
  // next argument is taken as it stands, even if it begins with a dash.
  if (m_inlineValue) {
    std::string value = *m_inlineValue;
    m_inlineValue.reset();
    return value;
  }
  if (Done()) throw UsageError{option + ": a value is missing"};
  return m_args[m_next++];
}

// Accepts a decimal number only if it fills the whole text: "-5" passes, while "12px", " 5", "+5"
// and the too large "2147483648" give nullopt. Ranges are not checked here.
std::optional<int32_t> ParseInt(std::string_view text) {
  int32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 characters stay intact.
std::string LowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return lower;
}

// `what` names the option or setting in the error. The accepted names are joined with commas and a
// final "or", as in "a, b or c".
ChartPalette ChartPaletteArgument(const std::string& what, const std::string& value) {
  if (const std::optional<ChartPalette> palette = ChartPaletteFromName(value)) return *palette;
  std::string names;
  for (size_t i = 0; i < kChartPaletteNames.size(); ++i)
    names += (i == 0 ? "" : i + 1 == kChartPaletteNames.size() ? " or " : ", ") + LowerCase(kChartPaletteNames[i]);
  throw UsageError{what + ": expected " + names + ", not '" + value + "'"};
}

// Splits at the first x, so "640x480" gives 640 and 480, while "640x480x2" fails on "480x2". The
// outputs are written only when both parts parse; zero and negative numbers pass.
bool ParseSize(std::string_view text, int32_t& width, int32_t& height) {
  const size_t x = text.find_first_of("xX");
  if (x == std::string_view::npos) return false;
  const std::optional<int32_t> w = ParseInt(text.substr(0, x));
  const std::optional<int32_t> h = ParseInt(text.substr(x + 1));
  if (!w || !h) return false;
  width = *w;
  height = *h;
  return true;
}

// Keeps printed text on one line and stops control characters in it from acting on the terminal.
// Other bytes are copied unchanged.
std::string EscapeControls(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char code[8];
    if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\t') {
      escaped += "\\t";
    } else if (c == '\r') {
      escaped += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(code, sizeof code, "\\x%02x", c);
      escaped += code;
    } else if (c == 0xc2 && i + 1 < text.size() && (unsigned char)(text[i + 1]) >= 0x80 &&
               (unsigned char)(text[i + 1]) <= 0x9f) {
      std::snprintf(code, sizeof code, "\\u%04x", (unsigned char)(text[i + 1]));
      escaped += code;
      // Skips the second byte, which the escape already covers.
      ++i;
    } else {
      escaped += char(c);
    }
  }
  return escaped;
}

void PrintError(const std::string& text) {
  const std::string line = "zelk: " + EscapeControls(text);
  // While a progress display exists the line goes through it instead of straight to standard
  // error.
  if (CProgressDisplay* display = CProgressDisplay::Current()) {
    display->PrintMessage(line);
    return;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

// Copied into a string at once, since a later strerror call may overwrite the text.
std::string SystemErrorText(int error) { return std::strerror(error); }

namespace {

// The help in parts: --help prints them in order; --help-all, which the
// manual page is made from, puts every command's help after the list of
// commands and leaves the exit status to the page's own section.
const char* const kHelpIntro =
    "Usage: zelk COMMAND [OPTION]... [FILE]...\n"
    "Converts raster maps (BSB/KAP charts, .mjp tiled images, BMP, GIF, JPEG, PNG,\n"
    "ICO and TIFF pictures) into ZELK map containers, and ZELK files back into\n"
    "ordinary images. The command-line companion of the desktop program zelkconv.\n"
    "\n"
    "Commands:\n"
    "  convert [OPTION]... FILE...           write each FILE as a ZELK file\n"
    "  export --format FMT [OPTION]... FILE...  write each FILE as an ordinary image\n"
    "  info [--json] FILE.zelk...            describe ZELK files\n"
    "  extract FILE.zelk --row R --col C     write one frame as an image\n"
    "  settings [set NAME=VALUE...]          show or change the saved settings\n";
const char* const kHelpOptions =
    "\n"
    "Options:\n"
    "  -h, --help       show this help and exit\n"
    "  --help-all       show this help and every command's help\n"
    "  -V, --version    show the version and exit\n"
    "\n"
    "Run 'zelk COMMAND --help' for a command's options and exit codes.\n"
    "\n"
    "Environment:\n"
    "  ZELK_SETTINGS_FILE  an INI file used in place of the saved settings\n"
    "                      (~/.config/Norvane/zelkconv.conf)\n";
const char* const kHelpExitStatus =
    "\n"
    "Exit status: 0 success, 1 at least one file failed, 2 bad command line, 130\n"
    "interrupted.\n";

void PrintHelp(FILE* out) {
  std::fputs(kHelpIntro, out);
  std::fputs(kHelpOptions, out);
  std::fputs(kHelpExitStatus, out);
}

}  // namespace

int main(int argc, char** argv) {
  // A write beyond the file size limit fails with EFBIG, is reported ("file
  // too large") and its temporary file removed, instead of ending the process.
  ::signal(SIGXFSZ, SIG_IGN);
  KeepFreedMemoryForReuse();
  // Has to come before any command runs, because commands load the saved settings.
  UseSettingsFileFromEnvironment();
  if (argc < 2) {
    // Help nobody asked for goes to standard error with a failing status; requested help goes to
    // standard output with success.
    PrintHelp(stderr);
    return kExitUsage;
  }
  const std::string command = argv[1];
  try {
    if (command == "--version" || command == "-V") {
      std::printf("zelk %s\n", ZELK_VERSION);
      return kExitOk;
    }
    if (command == "--help" || command == "-h" || command == "help") {
      PrintHelp(stdout);
      return kExitOk;
    }
    if (command == "--help-all") {
      std::fputs(kHelpIntro, stdout);
      const std::pair<const char*, const char*> commands[] = {
          {"convert", ConvertHelp()}, {"export", ExportHelp()},       {"info", InfoHelp()},
          {"extract", ExtractHelp()}, {"settings", SettingsHelp()}};
      // Each command's help under a heading, indented, its usage line a
      // paragraph of its own.
      for (const auto& [name, help] : commands) {
        std::printf("\nzelk %s:\n", name);
        bool first = true;
        // Walks the text in place, one line a turn. A last line without a newline is measured with
        // strlen and advances to the terminator, which ends the loop.
        for (const char* line = help; *line != '\0';) {
          const char* end = std::strchr(line, '\n');
          const size_t length = end ? size_t(end - line) : std::strlen(line);
          // The precision limits the output to this line, as the text runs on behind it. Empty
          // lines get no indent, which avoids trailing blanks.
          std::printf(length > 0 ? "  %.*s\n" : "%.*s\n", int(length), line);
          if (first) std::printf("\n");
          first = false;
          line += length + (end ? 1 : 0);
        }
      }
      std::fputs(kHelpOptions, stdout);
      return kExitOk;
    }
    // 2 is the index of the first argument after the command name.
    if (command == "convert") return RunConvert(argc, argv, 2);
    if (command == "export") return RunExport(argc, argv, 2);
    if (command == "info") return RunInfo(argc, argv, 2);
    if (command == "extract") return RunExtract(argc, argv, 2);
    if (command == "settings") return RunSettings(argc, argv, 2);
    PrintError("unknown command '" + command + "' (see zelk --help)");
    return kExitUsage;
  } catch (const UsageError& error) {
    // Every usage error names its command and where its usage is told.
    const std::string prefix = command + ": ";
    // The command name is added only if the text does not already start with it: "unknown action
    // 'x'" from settings is shown as "zelk: settings: unknown action 'x' (see zelk settings
    // --help)".
    PrintError((error.text.starts_with(prefix) ? "" : prefix) + error.text + " (see zelk " +
               command + " --help)");
    return kExitUsage;
  }
}

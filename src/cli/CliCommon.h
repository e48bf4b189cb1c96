// Pieces shared by the commands of the command-line tool "zelk".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sources/ReadOptions.h"

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;     // at least one file failed
inline constexpr int kExitUsage = 2;      // bad command line
inline constexpr int kExitAborted = 130;  // interrupted (Ctrl-C)

// Thrown by the argument parsers; main prints "zelk: <text>" and exits 2.
struct UsageError {
  std::string text;
};

// Walks the arguments of one command: options (with their values) and
// plain operands, "--" ending the options. Short options may be bundled the
// GNU way: "-qj2" is "-q -j 2", "-j4" is "-j 4", "-oDIR" is "-o DIR" (-j and
// -o take a value: the rest of the word, or the next argument).
class ArgCursor {
 public:
  ArgCursor(int argc, char** argv, int first) {
    for (int i = first; i < argc; ++i) m_args.emplace_back(argv[i]);
  }
  bool Done() const { return m_next >= m_args.size(); }
  // The next argument; an option of the form --name=value is split, and the
  // value is handed out by the following Value(); a bundle of short options
  // gives its first, the others following.
  std::string Next();
  // The value of the option just taken by Next(): the part after '=' or the
  // following argument.
  std::string Value(const std::string& option);
  bool OptionsEnded() const { return m_optionsEnded; }

 private:
  std::vector<std::string> m_args;
  size_t m_next = 0;
  std::optional<std::string> m_inlineValue;
  bool m_optionsEnded = false;
};

// An integer in full (no trailing text, no overflow); nothing otherwise.
std::optional<int32_t> ParseInt(std::string_view text);
// `text` with the ASCII letters in lower case.
std::string LowerCase(std::string_view text);
// "WxH" with two integers.
bool ParseSize(std::string_view text, int32_t& width, int32_t& height);
// The chart palette `value` names (rgb, day, dsk, ngt, ngr, gry, prc or
// prg, case ignored); UsageError naming `what` (an option or a setting)
// otherwise.
ChartPalette ChartPaletteArgument(const std::string& what, const std::string& value);

// `text` with every control character written as an escape ("\\n", "\\t",
// "\\x1b", and "\\u0085" for the C1 controls in UTF-8), so that a file name
// can neither break a message line nor drive the terminal.
std::string EscapeControls(std::string_view text);

// Prints "zelk: " + text + newline on standard error, clearing any
// progress line first. Control characters in `text` are escaped.
void PrintError(const std::string& text);
// The error text of the C library for errno `error`.
std::string SystemErrorText(int error);

struct ConversionSettings;

// Loads the saved settings (or those of the file ZELK_SETTINGS_FILE names)
// into `settings` and returns "", or returns why that file cannot serve (a
// FIFO, a device or a folder is refused without being opened) and loads
// nothing. A command that needs the settings then tells the reason
// (PrintError) and ends with kExitUsage; its --help still answers.
std::string LoadCommandSettings(ConversionSettings& settings);

// The help texts of the commands ("zelk COMMAND --help").
const char* ConvertHelp();
const char* ExportHelp();
const char* InfoHelp();
const char* ExtractHelp();
const char* SettingsHelp();

// The commands; `first` is the index of the first argument after the
// command's name. Each returns an exit status or throws UsageError.
int RunConvert(int argc, char** argv, int first);
int RunExport(int argc, char** argv, int first);
int RunInfo(int argc, char** argv, int first);
int RunExtract(int argc, char** argv, int first);
int RunSettings(int argc, char** argv, int first);

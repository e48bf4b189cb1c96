#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/CliCommon.h"
#include "cli/CliFrontEnd.h"
#include "settings/ConversionSettings.h"

std::string ArgCursor::Next() {
  m_inlineValue.reset();
  std::string arg = m_args[m_next++];
  if (m_optionsEnded) return arg;
  if (arg == "--") {
    m_optionsEnded = true;
    return Done() ? std::string() : Next();
  }
  if (arg.size() > 2 && arg[0] == '-' && arg[1] == '-') {
    const size_t equals = arg.find('=');
    if (equals != std::string::npos) {
      m_inlineValue = arg.substr(equals + 1);
      arg.resize(equals);
    }
  }
  return arg;
}

std::string ArgCursor::Value(const std::string& option) {
  if (m_inlineValue) {
    std::string value = *m_inlineValue;
    m_inlineValue.reset();
    return value;
  }
  if (Done()) throw UsageError{option + ": a value is missing"};
  return m_args[m_next++];
}

std::optional<int32_t> ParseInt(std::string_view text) {
  int32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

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

void PrintError(const std::string& text) {
  if (CProgressDisplay* display = CProgressDisplay::Current()) {
    display->PrintMessage("zelk: " + text);
    return;
  }
  std::fprintf(stderr, "zelk: %s\n", text.c_str());
}

std::string SystemErrorText(int error) { return std::strerror(error); }

namespace {

const char* const kHelp =
    "usage: zelk COMMAND [options] ...\n"
    "Converts raster maps into ZELK map containers and back.\n"
    "Commands:\n"
    "  convert [options] FILE...        write each FILE as a ZELK file\n"
    "  export --format FMT FILE...      write each FILE as an ordinary image\n"
    "  info [--json] FILE.zelk...       describe ZELK files\n"
    "  extract FILE.zelk --zoom P --row R --col C [-o OUT]   write one frame\n"
    "  settings [set NAME=VALUE...]     show or change the saved settings\n"
    "Run 'zelk COMMAND --help' for a command's options.\n"
    "The environment variable ZELK_SETTINGS_FILE names an INI file to use in\n"
    "place of the user's saved settings.\n";

}  // namespace

int main(int argc, char** argv) {
  if (const char* store = std::getenv("ZELK_SETTINGS_FILE"); store && *store)
    ConversionSettings::SetStoreFileForTesting(store);
  if (argc < 2) {
    std::fputs(kHelp, stderr);
    return kExitUsage;
  }
  const std::string command = argv[1];
  try {
    if (command == "--version" || command == "-V") {
      std::printf("zelk %s\n", ZELK_VERSION);
      return kExitOk;
    }
    if (command == "--help" || command == "-h" || command == "help") {
      std::fputs(kHelp, stdout);
      return kExitOk;
    }
    if (command == "convert") return RunConvert(argc, argv, 2);
    if (command == "export") return RunExport(argc, argv, 2);
    if (command == "info") return RunInfo(argc, argv, 2);
    if (command == "extract") return RunExtract(argc, argv, 2);
    if (command == "settings") return RunSettings(argc, argv, 2);
    throw UsageError{"unknown command '" + command + "' (see zelk --help)"};
  } catch (const UsageError& error) {
    PrintError(error.text);
    return kExitUsage;
  }
}

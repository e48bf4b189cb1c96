// The bash completion of zelk (src/res/zelk.bash-completion) run by bash
// against the built program.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/test_util.h"

namespace {

namespace fs = std::filesystem;

// What the completion offers for the words `words` (the cursor at the end of
// the last; readline splits NAME=VALUE into NAME, "=", VALUE), sorted and
// joined by blanks.
std::string Complete(const std::string& folder, const std::vector<std::string>& words) {
  std::string script = "cd '" + folder + "' && export ZELK_SETTINGS_FILE='" + folder +
                       "/settings.ini' && source '" ZELK_COMPLETION_PATH "' && COMP_WORDS=(";
  for (const std::string& w : words) script += "'" + w + "' ";
  script += ") && COMP_CWORD=" + std::to_string(words.size() - 1) +
            " && _zelk && printf '%s\\n' \"${COMPREPLY[@]}\" | sort | tr '\\n' ' '";
  // The script reaches bash through the environment, so it needs no quoting.
  ::setenv("ZELK_COMPLETION_SCRIPT", script.c_str(), 1);
  std::string out;
  if (FILE* pipe = ::popen("bash -c 'eval \"$ZELK_COMPLETION_SCRIPT\"' 2>/dev/null", "r")) {
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    ::pclose(pipe);
  }
  return out;
}

TEST(Completion, CommandsOptionsValuesAndSettingNames) {
  const std::string dir = zelktest::MakeTempDir();
  fs::create_directory(dir + "/charts");
  zelktest::WriteBytes(dir + "/a.zelk", zelktest::Text("x"));
  zelktest::WriteBytes(dir + "/a.png", zelktest::Text("x"));
  const std::string zelk = ZELK_CLI_PATH;
  struct Case {
    std::vector<std::string> words;
    std::string offered;
  };
  const std::vector<Case> cases = {
      {{zelk, "e"}, "export extract "},
      {{zelk, "convert", "--fo"}, "--force --format "},
      {{zelk, "convert", "--st"}, "--strict "},
      {{zelk, "export", "--st"}, "--strict "},
      {{zelk, "convert", "--format", ""}, "bmp gif jpeg png tiff "},
      {{zelk, "convert", "--zoom", "f"}, "from25 from50 "},
      {{zelk, "convert", "--depth", ""}, "24 8 "},
      {{zelk, "export", "--out", ""}, "charts "},
      {{zelk, "export", "-j"}, "-j "},
      {{zelk, "info", ""}, "a.zelk charts "},
      {{zelk, "convert", "a"}, "a.png a.zelk "},
      {{zelk, "settings", ""}, "--help set "},
      {{zelk, "settings", "set", "Enc"}, "EncoderCode= "},
      {{zelk, "settings", "set", "ZoomLevelsMask", "=", ""}, "from25 from50 none "},
      {{zelk, "settings", "set", "EncoderCode", "=", "j"}, "jpeg "},
  };
  for (const Case& c : cases) {
    std::string line;
    for (size_t i = 1; i < c.words.size(); ++i) line += c.words[i] + " ";
    EXPECT_EQ(Complete(dir, c.words), c.offered) << line;
  }
  // Every option a command's help lists is offered.
  const std::string options = Complete(dir, {zelk, "convert", "-"});
  for (const char* option : {"--out", "-o", "--frame", "--preview", "--quality", "--jobs", "-q",
                             "--quiet", "--help"})
    EXPECT_NE(options.find(std::string(option) + " "), std::string::npos) << option;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

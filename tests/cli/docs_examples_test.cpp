// The shell examples of README.md and docs/portfolio.md run as written, in
// order, on generated charts and pictures: every ```sh block except those
// preceded by a "<!-- check-docs: skip (reason) -->" line.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../bench/BenchInputs.h"  // the benchmarks' generated charts
#include "core/test_util.h"
#include "kit/KitImage.h"

using zelktest::ReadText;

namespace {

namespace fs = std::filesystem;

struct Block {
  int line;  // of the opening fence
  std::string text;
};

// The runnable blocks of a Markdown text, and the number of skipped ones.
std::vector<Block> ShellBlocks(const std::string& markdown, int& skipped) {
  std::vector<Block> blocks;
  std::istringstream in(markdown);
  std::string line, previous;
  int number = 0;
  skipped = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.starts_with("```") && line != "```") {
      const bool run = line == "```sh" && !previous.starts_with("<!-- check-docs: skip");
      if (line == "```sh" && !run) ++skipped;
      Block block{number, ""};
      while (std::getline(in, line) && line != "```") {
        ++number;
        block.text += line + "\n";
      }
      ++number;
      if (run) blocks.push_back(block);
    }
    previous = line;
  }
  return blocks;
}

// Runs the blocks one after another in one shell in `folder` (so that a
// folder made or a variable exported by one block holds for the next);
// returns how many ran to their end with status 0, and what they printed.
int RunBlocks(const std::string& folder, const std::vector<Block>& blocks, std::string& output) {
  std::string script = "set -e -o pipefail\ncd '" + folder + "'\n";
  for (size_t i = 0; i < blocks.size(); ++i)
    script += blocks[i].text + "echo '@@ block " + std::to_string(i) + " done'\n";
  const std::string scriptPath = folder + "/.examples.sh";
  zelktest::WriteBytes(scriptPath, std::vector<uint8_t>(script.begin(), script.end()));
  const std::string command = "PATH='" + fs::path(ZELK_CLI_PATH).parent_path().string() +
                              "':\"$PATH\" ZELK_SETTINGS_FILE='" + folder +
                              "/settings.ini' bash '" + scriptPath + "' 2>&1";
  output.clear();
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    ::pclose(pipe);
  }
  int done = 0;
  while (output.find("@@ block " + std::to_string(done) + " done\n") != std::string::npos) ++done;
  return done;
}

class DocsExamples : public ::testing::Test {
 protected:
  void SetUp() override { m_dir = zelktest::MakeTempDir(); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }
  void Chart(const std::string& name, uint32_t width, uint32_t height) {
    fs::create_directories(fs::path(m_dir + "/" + name).parent_path());
    ASSERT_TRUE(bench::WriteChartFile(m_dir + "/" + name, width, height));
  }
  void Check(const std::string& document, size_t expectedSkips) {
    int skipped = 0;
    const std::vector<Block> blocks = ShellBlocks(ReadText(document), skipped);
    ASSERT_FALSE(blocks.empty()) << document;
    EXPECT_EQ(size_t(skipped), expectedSkips) << document;
    std::string output;
    const int done = RunBlocks(m_dir, blocks, output);
    EXPECT_EQ(done, int(blocks.size()))
        << document << ": the block at line " << blocks[size_t(done)].line << " failed:\n"
        << blocks[size_t(done)].text << "---- output ----\n"
        << output;
  }
  std::string m_dir;
};

TEST_F(DocsExamples, ReadmeRunsAsWritten) {
  for (const char* name : {"charts/18740_1.kap", "charts/18745_1.kap", "charts/18746_1.kap"})
    Chart(name, 1100, 800);
  fs::create_directory(m_dir + "/maps");
  ASSERT_TRUE(zelktest::MakeMapPicture(500, 360).Save(m_dir + "/maps/harbour.png", kKitFormatPng));

  Check(ZELK_DOCS_ROOT "/README.md", 0);
  // What the examples say they make.
  for (const char* made : {"charts/18740_1.zelk", "zelk/18740_1.zelk", "zelk/harbour.zelk",
                           "frame.jpeg", "png/18746_1.png", "maps/harbour.tiff",
                           "zelk-index.json"})
    EXPECT_TRUE(fs::exists(m_dir + "/" + made)) << made;

  // The pictures the README shows are there.
  const std::string readme = ReadText(ZELK_DOCS_ROOT "/README.md");
  for (const char* picture :
       {"docs/main-window.png", "docs/settings-dialog.png", "docs/progress-window.png"}) {
    EXPECT_NE(readme.find(std::string("](") + picture + ")"), std::string::npos) << picture;
    EXPECT_TRUE(fs::exists(std::string(ZELK_DOCS_ROOT "/") + picture)) << picture;
  }
}

TEST_F(DocsExamples, PortfolioGuideRunsAsWritten) {
  Chart("portfolio/north/11111_1.kap", 600, 500);
  Chart("portfolio/north/11112_1.kap", 500, 400);
  Chart("portfolio/south/22221_1.kap", 700, 300);

  // The cluster blocks (parallel, Slurm, Kubernetes) cannot run here; the
  // per-file task they call is among the blocks that do.
  Check(ZELK_DOCS_ROOT "/docs/portfolio.md", 3);
  for (const char* made : {"zelk/11111_1.zelk", "zelk/11112_1.zelk", "zelk/22221_1.zelk",
                           "zelk/north/11111_1.zelk", "zelk/south/22221_1.zelk", "convert-one",
                           "portfolio.conf"})
    EXPECT_TRUE(fs::exists(m_dir + "/" + made)) << made;

  // The task refuses a line that is not there with its own status.
  const std::string command = "cd '" + m_dir + "' && PATH='" +
                              fs::path(ZELK_CLI_PATH).parent_path().string() +
                              "':\"$PATH\" ./convert-one charts.txt 99 zelk 2>/dev/null";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
}

}  // namespace

// The built "zelk" program run end to end on generated files.
#include <fcntl.h>
#include <pty.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../bench/BenchInputs.h"  // the benchmarks' generated charts
#include "core/ZelkFormat.h"
#include "core/test_util.h"
#include "kit/KitImage.h"
#include "sources/ImageFormatCode.h"
#include "sources/SourcesTestUtil.h"

namespace {

namespace fs = std::filesystem;
using zelktest::FileExists;
using zelktest::ReadBytes;
using zelktest::ReadText;

// In a child process: becomes zelk with `args` (exit status 127 if it
// cannot).
[[noreturn]] void ExecZelk(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = ZELK_CLI_PATH;
  argv.push_back(program.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  ::_exit(127);
}

// The summary line "W written, F failed, S skipped in N.N s" ends `err`.
bool HasSummary(const std::string& err, int written, int failed, int skipped) {
  const std::string head = std::to_string(written) + " written, " + std::to_string(failed) +
                           " failed, " + std::to_string(skipped) + " skipped in ";
  const size_t line = err.rfind('\n', err.size() - 2);
  const std::string last = err.substr(line == std::string::npos ? 0 : line + 1);
  if (!last.starts_with(head) || !last.ends_with(" s\n")) return false;
  const std::string seconds = last.substr(head.size(), last.size() - head.size() - 3);
  return seconds.size() >= 3 && seconds[seconds.size() - 2] == '.' &&
         seconds.find_first_not_of("0123456789.") == std::string::npos;
}

struct ZelkRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// How zelk runs: under a file size limit, or (when the tests run as root,
// who may write anywhere) as the unprivileged user "nobody".
struct Limits {
  rlim_t fileSize = RLIM_INFINITY;
  rlim_t addressSpace = RLIM_INFINITY;
  bool unprivileged = false;
};

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = zelktest::MakeTempDir();
    m_settings = m_dir + "/settings.ini";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }

  std::string Path(const std::string& name) const { return m_dir + "/" + name; }

  // Starts zelk in the test folder with the settings store redirected;
  // standard input comes from the file `input`, standard output and error go
  // to files.
  pid_t Start(const std::vector<std::string>& args, const Limits& limits = {},
              const std::string& input = "/dev/null") {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(m_dir.c_str()) != 0) ::_exit(127);
      const int in = ::open(input.c_str(), O_RDONLY);
      ::dup2(in, 0);
      ::setenv("ZELK_SETTINGS_FILE", m_settings.c_str(), 1);
      const int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      const struct rlimit fileSize = {limits.fileSize, limits.fileSize};
      if (::setrlimit(RLIMIT_FSIZE, &fileSize) != 0) ::_exit(126);
      const struct rlimit addressSpace = {limits.addressSpace, limits.addressSpace};
      if (::setrlimit(RLIMIT_AS, &addressSpace) != 0) ::_exit(126);
      if (limits.unprivileged && ::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0)
        ::_exit(126);
      ExecZelk(args);
    }
    return pid;
  }
  ZelkRun Wait(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ZelkRun run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = ReadText(Path("stdout.txt"));
    run.err = ReadText(Path("stderr.txt"));
    return run;
  }
  ZelkRun Zelk(const std::vector<std::string>& args, const Limits& limits = {},
               const std::string& input = "/dev/null") {
    return Wait(Start(args, limits, input));
  }
  // Zelk, killed after 20 s: a run that would block for good (in an open)
  // fails the test rather than hanging it.
  ZelkRun ZelkWithDeadline(const std::vector<std::string>& args) {
    const pid_t pid = Start(args);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "zelk still running after 20 s (blocked in an open?)";
        return ZelkRun{};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ZelkRun run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = ReadText(Path("stdout.txt"));
    run.err = ReadText(Path("stderr.txt"));
    return run;
  }

  void SaveMap(const std::string& name, uint32_t width, uint32_t height, uint32_t seed = 1,
               int32_t format = kImageFormatPng) {
    ASSERT_TRUE(zelktest::MakeMapPicture(width, height, seed).Save(Path(name), format));
  }

  std::string m_dir;
  std::string m_settings;
};

TEST_F(CliTest, BadFileAmongGoodOnesFailsAloneAndTheBatchGoesOn) {
  SaveMap("one.png", 210, 130);
  zelktest::WriteBytes(Path("bad.png"), zelktest::Text("no picture here"));
  SaveMap("two.bmp", 90, 70, 2, kImageFormatBmp);

  ZelkRun run = Zelk({"convert", "-q", "one.png", "bad.png", "two.bmp", "missing.png"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(FileExists(Path("one.zelk")));
  EXPECT_TRUE(FileExists(Path("two.zelk")));
  EXPECT_FALSE(FileExists(Path("bad.zelk")));
  EXPECT_NE(run.err.find("zelk: bad.png: not a recognised image\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("zelk: missing.png: "), std::string::npos) << run.err;

  fs::create_directory(Path("out"));
  run = Zelk({"export", "--format", "jpeg", "--out", "out", "one.png", "bad.png", "two.zelk"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("zelk: bad.png: not a recognised image\n"), std::string::npos) << run.err;
  for (const char* name : {"out/one.jpeg", "out/two.jpeg"}) {
    const std::vector<uint8_t> bytes = ReadBytes(Path(name));
    EXPECT_EQ(DetectImageFormat(bytes.data(), bytes.size()), kImageFormatJpeg) << name;
  }

  run = Zelk({"convert", "--out", "out", "one.png"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(FileExists(Path("out/one.zelk")));
  // The saved settings are not changed by options of one run.
  EXPECT_FALSE(FileExists(m_settings));
}

TEST_F(CliTest, UsageErrorsNameTheRangeAndExitTwo) {
  SaveMap("a.png", 40, 40);
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{"convert", "--frame", "31x100", "a.png"}, "between 32 and 512"},
      {{"convert", "--frame", "100x513", "a.png"}, "between 32 and 512"},
      {{"convert", "--preview", "128x1025", "a.png"}, "between 128 and 1024"},
      {{"convert", "--quality", "0", "a.png"}, "between 1 and 100"},
      {{"convert", "--quality=101", "a.png"}, "between 1 and 100"},
      {{"convert", "--zoom", "from10", "a.png"}, "none, from25 or from50"},
      {{"convert", "--depth", "16", "a.png"}, "8 or 24"},
      {{"convert", "--format", "jpg", "a.png"}, "gif, jpeg, png, bmp or tiff"},
      {{"convert", "-j", "0", "a.png"}, "between 1 and 64"},
      {{"convert"}, "no FILE"},
      {{"convert", "--frame"}, "value is missing"},
      {{"export", "a.png"}, "--format is required"},
      {{"extract", "a.zelk", "--row", "0"}, "--row and --col"},
      {{"settings", "set", "FrameSizeX=513"}, "between 32 and 512"},
      {{"settings", "set", "Colour=1"}, "unknown setting"},
      {{"frobnicate"}, "unknown command"},
  };
  for (const Case& c : cases) {
    const ZelkRun run = Zelk(c.args);
    EXPECT_EQ(run.status, 2) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // One line, ending with where the command's usage is told.
    const std::string see = c.args[0] == "frobnicate" ? "(see zelk --help)\n"
                                                      : "(see zelk " + c.args[0] + " --help)\n";
    EXPECT_TRUE(run.err.ends_with(see)) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  }
  EXPECT_FALSE(FileExists(Path("a.zelk")));
  EXPECT_FALSE(FileExists(m_settings));

  for (const char* command : {"convert", "export", "info", "extract", "settings"}) {
    const ZelkRun help = Zelk({command, "--help"});
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_TRUE(help.out.starts_with(std::string("Usage: zelk ") + command)) << help.out;
    EXPECT_NE(help.out.find("\nExit status: 0 "), std::string::npos) << help.out;
  }
  EXPECT_NE(Zelk({"convert", "--help"}).out.find("-j, --jobs N"), std::string::npos);
  EXPECT_NE(Zelk({"export", "--help"}).out.find("(default 1)"), std::string::npos);
  const ZelkRun help = Zelk({"--help"});
  EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("Exit status:"), std::string::npos) << help.out;
  const ZelkRun version = Zelk({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "zelk " ZELK_VERSION "\n");
}

TEST_F(CliTest, SettingsAreValidatedSavedAndUsed) {
  // Words in either case; adjusted values are told.
  ZelkRun run = Zelk({"settings", "set", "FrameSizeX=64", "FrameSizeY=48", "ZoomLevelsMask=7",
                      "EncoderCode=PNG", "ColorDepth=8", "DstFolder=maps"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("ZoomLevelsMask=7 becomes 253 (from25)"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("DstFolder=maps becomes maps/"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("DstFolder has no effect while DstFolderAsSame=1"), std::string::npos)
      << run.err;
  run = Zelk({"settings"});
  EXPECT_EQ(run.out,
            "FrameSizeX=64\nFrameSizeY=48\nMiniFrameSizeX=640\nMiniFrameSizeY=640\n"
            "ZoomLevelsMask=from25\nEncoderCode=png\nColorDepth=8\nJpegQuality=80\n"
            "DstFolder=maps/\nDstFolderAsSame=1\nSrcFolder=\nEnablePreview=0\nChartPalette=RGB\n");
  EXPECT_EQ(run.err, "");

  // Values that other settings make ineffective are told when they change.
  struct Note {
    std::vector<std::string> pairs;
    const char* note;  // "" for none
  };
  const std::vector<Note> notes = {
      {{"JpegQuality=50"}, "JpegQuality has no effect unless EncoderCode=jpeg"},
      {{"JpegQuality=60", "EncoderCode=jpeg"}, ""},
      {{"EncoderCode=Gif", "ColorDepth=24"}, "ColorDepth has no effect while EncoderCode=gif"},
      {{"DstFolderAsSame=0", "DstFolder=/srv/out/"}, ""},
      {{"ZoomLevelsMask=255"}, ""},  // the dialog's mask for from50
      {{"ZoomLevelsMask=FROM50"}, ""},
  };
  for (const Note& n : notes) {
    std::vector<std::string> args = {"settings", "set"};
    args.insert(args.end(), n.pairs.begin(), n.pairs.end());
    run = Zelk(args);
    EXPECT_EQ(run.status, 0) << n.pairs[0] << "\n" << run.err;
    if (*n.note == '\0')
      EXPECT_EQ(run.err, "") << n.pairs[0];
    else
      EXPECT_NE(run.err.find(n.note), std::string::npos) << n.pairs[0] << "\n" << run.err;
  }
  ASSERT_EQ(Zelk({"settings", "set", "EncoderCode=png", "ColorDepth=8"}).status, 0);

  SaveMap("a.png", 130, 100);
  ASSERT_EQ(Zelk({"convert", "-q", "--zoom", "None", "a.png"}).status, 0);
  const zelktest::ZelkFile file = zelktest::ZelkFile::Load(Path("a.zelk"));
  EXPECT_EQ(file.header.frameWidth, 64u);
  EXPECT_EQ(file.header.frameHeight, 48u);
  EXPECT_EQ(file.header.prefixLength, kZelkPngPrefixLength);  // 8-bit PNG frames
  EXPECT_EQ(file.slots[2].zoom, 0u);  // --zoom none for this run
}

// Runs a shell command line in the test folder with the settings file.
int Shell(const std::string& folder, const std::string& settings, const std::string& line) {
  const std::string command = "cd '" + folder + "' && ZELK_SETTINGS_FILE='" + settings +
                              "' PATH='" + fs::path(ZELK_CLI_PATH).parent_path().string() +
                              "':\"$PATH\" sh -c '" + line + "' >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(CliTest, ShownSettingsAreTakenBackUnchanged) {
  // Defaults (empty folders among them), then every value changed, then
  // folders with blanks, quotes and backslashes.
  for (int round = 0; round < 3; ++round) {
    if (round == 2) {
      ASSERT_EQ(Zelk({"settings", "set", "DstFolder=/srv/my charts/", "SrcFolder=say \"hi\" to C:\\maps\\"})
                    .status,
                0);
    }
    if (round == 1) {
      ASSERT_EQ(Zelk({"settings", "set", "FrameSizeX=512", "FrameSizeY=32", "MiniFrameSizeX=128",
                      "MiniFrameSizeY=1024", "ZoomLevelsMask=none", "EncoderCode=tiff",
                      "ColorDepth=8", "JpegQuality=1", "DstFolder=/srv/charts/zelk",
                      "DstFolderAsSame=0", "SrcFolder=/srv/charts/kap", "EnablePreview=1"})
                    .status,
                0);
    }
    const ZelkRun before = Zelk({"settings"});
    ASSERT_EQ(before.status, 0);
    ASSERT_EQ(Shell(m_dir, m_settings, "zelk settings | xargs zelk settings set"), 0);
    const ZelkRun after = Zelk({"settings"});
    EXPECT_EQ(after.out, before.out);
    // Each line on its own, as it is printed.
    std::vector<std::string> args = {"settings", "set"};
    for (size_t at = 0, end; (end = before.out.find('\n', at)) != std::string::npos; at = end + 1)
      args.push_back(before.out.substr(at, end - at));
    const ZelkRun again = Zelk(args);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(Zelk({"settings"}).out, before.out);
  }
  // Both quotes and a blank: escaped one by one, for xargs alone.
  ASSERT_EQ(Zelk({"settings", "set", "SrcFolder=it's \"here\""}).status, 0);
  const ZelkRun before = Zelk({"settings"});
  EXPECT_NE(before.out.find("SrcFolder=it\\'s\\ \\\"here\\\"\n"), std::string::npos) << before.out;
  ASSERT_EQ(Shell(m_dir, m_settings, "zelk settings | xargs zelk settings set"), 0);
  EXPECT_EQ(Zelk({"settings"}).out, before.out);
}

TEST_F(CliTest, InfoAndExtractReadTheWrittenFile) {
  SaveMap("map.png", 300, 200);
  ASSERT_EQ(Zelk({"convert", "-q", "--frame", "64x48", "--format", "png", "--depth", "8",
                  "--zoom", "from50", "map.png"})
                .status,
            0);

  ZelkRun run = Zelk({"info", "--json", "map.zelk"});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* field :
       {"\"frameFormat\":\"png\"", "\"frameWidth\":64", "\"frameHeight\":48",
        "\"imageWidth\":300", "\"imageHeight\":200",
        "{\"slot\":0,\"zoom\":10000,\"percent\":100,\"columns\":5,\"rows\":5,\"entryCount\":41",
        "{\"slot\":1,\"zoom\":5000,\"percent\":50,\"columns\":3,\"rows\":3",
        "{\"slot\":6,\"zoom\":100,\"percent\":1,\"columns\":1,\"rows\":1",
        "\"prefixBytes\":832"}) {
    EXPECT_NE(run.out.find(field), std::string::npos) << field << "\n" << run.out;
  }

  // The frame in row 1, column 2 of the 50% level, read independently.
  const zelktest::ZelkFile file = zelktest::ZelkFile::Load(Path("map.zelk"));
  const ZelkLevelRecord& level = file.slots[1];
  ASSERT_EQ(level.zoom, 5000u);
  const uint8_t* entry =
      file.bytes.data() + level.indexOffset + (16 + 1 * level.columns + 2) * kZelkIndexEntrySize;
  const uint32_t offset = ReadLe32(entry), length = ReadLe32(entry + 4);
  ASSERT_LE(uint64_t(offset) + length, file.bytes.size());
  std::vector<uint8_t> expected(file.bytes.begin() + level.prefixOffset,
                                file.bytes.begin() + level.prefixOffset + level.prefixLength);
  expected.insert(expected.end(), file.bytes.begin() + offset,
                  file.bytes.begin() + offset + length);

  run = Zelk({"extract", "map.zelk", "--zoom", "50", "--row", "1", "--col", "2"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "map_z50_r1_c2.png\n");
  EXPECT_EQ(ReadBytes(Path("map_z50_r1_c2.png")), expected);
  CKitImage frame;
  ASSERT_TRUE(frame.Load(Path("map_z50_r1_c2.png"), kImageFormatPng));
  EXPECT_EQ(frame.GetWidth(), 64u);
  EXPECT_EQ(frame.GetHeight(), 48u);

  run = Zelk({"extract", "map.zelk", "--row", "0", "--col", "0", "-o", "first.bin"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(FileExists(Path("first.bin")));

  // Frames and levels that are not there.
  EXPECT_EQ(Zelk({"extract", "map.zelk", "--row", "5", "--col", "0"}).status, 1);
  EXPECT_EQ(Zelk({"extract", "map.zelk", "--zoom", "25", "--row", "0", "--col", "3"}).status, 1);

  // A damaged copy: an index entry pointing beyond the end of the file.
  std::vector<uint8_t> damaged = file.bytes;
  WriteLe32(damaged.data() + file.header.indexOffset + 16 * kZelkIndexEntrySize,
            uint32_t(damaged.size()) - 4);
  zelktest::WriteBytes(Path("damaged.zelk"), damaged);
  run = Zelk({"info", "damaged.zelk", "map.zelk"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("outside the file"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("map.zelk"), std::string::npos);  // the good file is still shown
  run = Zelk({"extract", "damaged.zelk", "--row", "0", "--col", "0"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("outside the file"), std::string::npos) << run.err;
  zelktest::WriteBytes(Path("short.zelk"), std::vector<uint8_t>(file.bytes.begin(),
                                                               file.bytes.begin() + 100));
  EXPECT_EQ(Zelk({"info", "short.zelk"}).status, 1);
}

TEST_F(CliTest, ParallelConversionWritesTheSameFiles) {
  const std::vector<std::string> names = {"a.png", "b.png", "c.bmp", "d.png", "e.png"};
  for (size_t i = 0; i < names.size(); ++i)
    SaveMap(names[i], 180 + uint32_t(i) * 37, 140 + uint32_t(i) * 11, uint32_t(i) + 1,
            names[i].ends_with(".bmp") ? kImageFormatBmp : kImageFormatPng);
  fs::create_directory(Path("seq"));
  fs::create_directory(Path("par"));
  // b.png twice: taken once.
  std::vector<std::string> files = names;
  files.push_back("b.png");
  for (const char* jobs : {"1", "3"}) {
    const std::string out = std::string(jobs) == "1" ? "seq" : "par";
    std::vector<std::string> args = {"convert", "-q", "-j", jobs, "--frame", "64x64",
                                     "--out", out};
    args.insert(args.end(), files.begin(), files.end());
    const ZelkRun run = Zelk(args);
    ASSERT_EQ(run.status, 0) << run.err;
  }
  int compared = 0;
  for (const auto& entry : fs::directory_iterator(Path("seq"))) {
    const std::string name = entry.path().filename();
    EXPECT_EQ(ReadBytes(entry.path()), ReadBytes(Path("par/" + name))) << name;
    ++compared;
  }
  EXPECT_EQ(compared, 5);  // five outputs and no backup of b.zelk
}

// The threads of a running zelk process (0 once it has gone).
int ThreadsOf(pid_t pid) {
  FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (status == nullptr) return 0;
  char line[256];
  int threads = 0;
  while (std::fgets(line, sizeof line, status) != nullptr)
    if (std::sscanf(line, "Threads: %d", &threads) == 1) break;
  std::fclose(status);
  return threads;
}

// Six jobs share the process's worker threads: whatever -j says, the process
// has at most one thread a processor and a few more (the main thread among
// them), sampled while it converts, for pictures read whole (GIF frames) and
// pictures read by rows (PNG frames at 24 bits).
// Palette frames (a palette learned per file) and true-colour frames, each in
// a test of its own.
class CliParallelTest : public CliTest, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(CliParallelTest, ParallelJobsShareTheWorkerThreads) {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < 8; ++i) {
    names.push_back("m" + std::to_string(i) + ".png");
    SaveMap(names.back(), 1200, 900, i + 1);
  }
  // The default worker count: one a processor.
  ::unsetenv("ZELK_ENCODE_THREADS");
  const int bound = int(std::thread::hardware_concurrency()) + 4;
  const std::vector<std::string>& format = GetParam();
  fs::create_directory(Path("out"));
  std::vector<std::string> args = {"convert", "-q", "-j", "6", "--frame", "64x64", "--out", "out"};
  args.insert(args.end(), format.begin(), format.end());
  args.insert(args.end(), names.begin(), names.end());
  const pid_t pid = Start(args);
  int most = 0, samples = 0;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    const int threads = ThreadsOf(pid);
    most = std::max(most, threads);
    if (threads > 1) ++samples;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadText(Path("stderr.txt"));
  ASSERT_GT(samples, 0) << "never seen at work";
  EXPECT_LE(most, bound);
  for (const std::string& name : names)
    EXPECT_TRUE(FileExists(Path("out/" + name.substr(0, name.size() - 4) + ".zelk"))) << name;
}

INSTANTIATE_TEST_SUITE_P(Formats, CliParallelTest,
                         ::testing::Values(std::vector<std::string>{"--format", "gif"},
                                           std::vector<std::string>{"--format", "png", "--depth", "24"}),
                         [](const auto& info) { return info.param[1]; });

class CliSignalTest : public CliTest, public ::testing::WithParamInterface<int> {};

// Ctrl-C, SIGTERM (timeout) and SIGHUP (a closed terminal) stop the run the
// same way: exit 130, the earlier output as it was, no temporary file.
TEST_P(CliSignalTest, StopsWithoutPartialFiles) {
  SaveMap("big.png", 2400, 1800);
  SaveMap("next.png", 200, 100);
  const std::vector<uint8_t> old = zelktest::Text("the earlier output");
  zelktest::WriteBytes(Path("big.zelk"), old);

  const pid_t pid = Start({"convert", "--frame", "32x32", "--format", "png", "--depth", "24",
                           "--zoom", "from50", "big.png", "next.png"});
  // Interrupt once the encoder is writing.
  bool writing = false;
  for (int i = 0; i < 3000 && !writing; ++i) {
    writing = !zelktest::TempFilesOf(Path("big.zelk")).empty();
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(writing) << "the conversion never started writing";
  ::kill(pid, GetParam());
  const ZelkRun run = Wait(pid);
  EXPECT_EQ(run.status, 130) << run.err;
  EXPECT_EQ(ReadBytes(Path("big.zelk")), old);
  EXPECT_TRUE(zelktest::TempFilesOf(Path("big.zelk")).empty());
  EXPECT_FALSE(FileExists(Path("big.zelk.bak")));
  EXPECT_FALSE(FileExists(Path("next.zelk")));
  EXPECT_EQ(run.err.find("Error"), std::string::npos) << run.err;
  // The file being written when the interrupt came and the one after it.
  EXPECT_TRUE(HasSummary(run.err, 0, 0, 2)) << run.err;
}

TEST_F(CliTest, WrittenFilesAreNamedAndASummaryEndsTheRun) {
  SaveMap("one.png", 120, 90);
  SaveMap("two.png", 90, 70, 2);
  zelktest::WriteBytes(Path("bad.png"), zelktest::Text("no picture here"));

  ZelkRun run = Zelk({"convert", "one.png", "bad.png", "missing.png", "two.png"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, "one.zelk\ntwo.zelk\n");
  EXPECT_TRUE(HasSummary(run.err, 2, 2, 0)) << run.err;

  fs::create_directory(Path("out"));
  run = Zelk({"export", "--format", "png", "-j", "2", "--out", "out", "one.zelk", "two.png"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out == "out/one.png\nout/two.png\n" || run.out == "out/two.png\nout/one.png\n")
      << run.out;
  EXPECT_TRUE(HasSummary(run.err, 2, 0, 0)) << run.err;

  // -q: errors only.
  run = Zelk({"convert", "-q", "one.png", "bad.png"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "zelk: bad.png: not a recognised image\n");
}

TEST_F(CliTest, FilesFromAListOrStandardInput) {
  SaveMap("a.png", 100, 80);
  SaveMap("b c.png", 80, 60, 2);
  SaveMap("d.png", 70, 50, 3);
  // Windows line ends, an empty line, a name with a blank, no final newline.
  zelktest::WriteBytes(Path("list.txt"), zelktest::Text("a.png\r\n\nb c.png\r\nmissing.png"));
  ZelkRun run = Zelk({"convert", "--files-from", "list.txt", "d.png"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, "a.zelk\nb c.zelk\nd.zelk\n");
  EXPECT_NE(run.err.find("zelk: missing.png: No such file"), std::string::npos) << run.err;
  EXPECT_TRUE(HasSummary(run.err, 3, 1, 0)) << run.err;

  zelktest::WriteBytes(Path("zelks.txt"), zelktest::Text("a.zelk\nd.zelk\n"));
  run = Zelk({"export", "--format", "bmp", "--files-from", "-"}, {}, Path("zelks.txt"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "a.bmp\nd.bmp\n");

  run = Zelk({"convert", "--files-from", "nothere.txt"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("--files-from: nothere.txt: No such file"), std::string::npos) << run.err;
  run = Zelk({"convert", "--files-from", "-"});  // an empty list
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("no FILE given"), std::string::npos) << run.err;
}

// Runs zelk on a pseudo-terminal (so that it draws its progress line) and
// returns everything it wrote there.
std::string RunOnTerminal(const std::string& folder, const std::vector<std::string>& args) {
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (::chdir(folder.c_str()) != 0) ::_exit(127);
    ::setenv("ZELK_SETTINGS_FILE", (folder + "/settings.ini").c_str(), 1);
    ExecZelk(args);
  }
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(n));
  ::close(master);
  ::waitpid(pid, nullptr, 0);
  return out;
}

TEST_F(CliTest, TheProgressLineShowsTheWholeFile) {
  SaveMap("first.png", 900, 700);
  SaveMap("second.png", 600, 500, 2);
  // Palette mode: the pictures are read whole and written level by level.
  const std::string screen = RunOnTerminal(
      m_dir, {"convert", "--format", "png", "--depth", "8", "--frame", "64x64", "--zoom",
              "from50", "first.png", "second.png"});
  // Each drawing of the line starts with "\r\033[K": "[1/2] first.png:
  // <stage> <bar> NN%".
  struct Drawn {
    std::string file;
    std::string stage;
    int percent;
  };
  std::vector<Drawn> lines;
  size_t at = 0;
  while ((at = screen.find("\r\033[K[", at)) != std::string::npos) {
    at += 4;
    const size_t end = screen.find_first_of("\r\n", at);
    const std::string line = screen.substr(at, end - at);
    const size_t colon = line.find(": ");
    const size_t percentSign = line.rfind('%');
    const size_t space = line.rfind(' ', percentSign);
    if (colon == std::string::npos || percentSign == std::string::npos) continue;
    lines.push_back({line.substr(0, colon), line.substr(colon + 2, line.find("...") - colon - 2),
                     std::stoi(line.substr(space + 1, percentSign - space - 1))});
  }
  ASSERT_GT(lines.size(), 10u) << screen;
  int highestAt100 = -1, lowestAt50 = 101;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].file == lines[i - 1].file) {  // never back within a file
      EXPECT_GE(lines[i].percent, lines[i - 1].percent)
          << lines[i].file << ": " << lines[i].stage << " after " << lines[i - 1].stage;
    }
    if (lines[i].file != "[1/2] first.png") continue;
    if (lines[i].stage == "Writing frames for zoom 100%")
      highestAt100 = std::max(highestAt100, lines[i].percent);
    if (lines[i].stage == "Writing frames for zoom 50%")
      lowestAt50 = std::min(lowestAt50, lines[i].percent);
  }
  EXPECT_GT(highestAt100, 50);
  EXPECT_LT(highestAt100, 100);
  EXPECT_GE(lowestAt50, highestAt100);  // a new stage goes on from there
  EXPECT_EQ(lines.back().file, "[2/2] second.png");
  EXPECT_NE(screen.find("2 written, 0 failed, 0 skipped in "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, CliSignalTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

// Runs that would lose files are refused before anything is written: an
// output replacing an input (unless --force), two inputs with one output.
TEST_F(CliTest, RunsThatWouldLoseFilesAreRefused) {
  SaveMap("p.png", 60, 40, 1);
  SaveMap("a.png", 60, 40, 2);
  SaveMap("a.bmp", 60, 40, 3, kImageFormatBmp);
  SaveMap("m.png", 60, 40, 4);
  SaveMap("m.jpg", 60, 40, 5, kImageFormatJpeg);
  std::map<std::string, std::vector<uint8_t>> before;
  for (const char* name : {"p.png", "a.png", "a.bmp", "m.png", "m.jpg"})
    before[name] = ReadBytes(Path(name));
  fs::create_directory(Path("out"));
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> named;  // what the message names
  };
  const std::vector<Case> cases = {
      {{"export", "--format", "png", "p.png"}, {"p.png", "--force"}},
      {{"export", "-j", "2", "--format", "png", "m.jpg", "p.png"}, {"p.png", "--force"}},
      {{"export", "--format", "bmp", "a.png", "a.bmp"}, {"a.bmp", "--force"}},
      {{"convert", "m.png", "m.jpg"}, {"m.png", "m.jpg", "m.zelk"}},
      {{"export", "--format", "bmp", "--out", "out", "--force", "m.png", "m.jpg"},
       {"m.png", "m.jpg", "out/m.bmp"}},
  };
  for (const Case& c : cases) {
    const ZelkRun run = Zelk(c.args);
    SCOPED_TRACE(run.err);
    EXPECT_EQ(run.status, 2);
    for (const std::string& name : c.named) EXPECT_NE(run.err.find(name), std::string::npos) << name;
  }
  for (const auto& [name, bytes] : before) EXPECT_EQ(ReadBytes(Path(name)), bytes) << name;
  EXPECT_FALSE(FileExists(Path("m.zelk")));
  EXPECT_TRUE(fs::is_empty(Path("out")));

  // The same file named twice is no collision; --force lets the export
  // rewrite its input.
  EXPECT_EQ(Zelk({"convert", "-q", "m.png", "./m.png"}).status, 0);
  const ZelkRun forced = Zelk({"export", "--force", "--format", "png", "p.png"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  const std::vector<uint8_t> rewritten = ReadBytes(Path("p.png"));
  EXPECT_EQ(DetectImageFormat(rewritten.data(), rewritten.size()), kImageFormatPng);
}

// The file size limit: the write fails with "file too large" and the run goes
// on; a folder that cannot be written to names the reason. No temporary file
// is left and earlier outputs stay as they were.
TEST_F(CliTest, WriteFailuresNameTheirReason) {
  SaveMap("big.png", 600, 400, 1);
  SaveMap("small.png", 30, 20, 2);
  zelktest::WriteBytes(Path("big.zelk"), zelktest::Text("earlier"));
  Limits limits;
  limits.fileSize = 30000;
  ZelkRun run = Zelk({"convert", "-q", "--format", "png", "--depth", "24", "--preview", "128x128",
                      "big.png", "small.png"},
                     limits);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("zelk: big.zelk: file too large\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(ReadBytes(Path("big.zelk")), zelktest::Text("earlier"));
  EXPECT_TRUE(zelktest::TempFilesOf(Path("big.zelk")).empty());
  EXPECT_TRUE(FileExists(Path("small.zelk"))) << run.err;

  ASSERT_EQ(::chmod(m_dir.c_str(), 0755), 0);
  for (const char* name : {"big.png", "small.png", "stdout.txt", "stderr.txt"})
    ASSERT_EQ(::chmod(Path(name).c_str(), 0644), 0);
  fs::create_directory(Path("ro"));
  ASSERT_EQ(::chmod(Path("ro").c_str(), 0555), 0);
  limits = Limits{};
  limits.unprivileged = true;
  run = Zelk({"export", "--format", "bmp", "--out", "ro", "small.png"}, limits);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("zelk: ro/small.bmp: cannot create a file in ro: permission denied\n"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(fs::is_empty(Path("ro")));
}

// With several jobs, a file that needs more memory than the process may have
// fails alone with the memory reason; the other jobs finish their files.
TEST_F(CliTest, MemoryRunningOutInOneJobSparesTheOthers) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#endif
  // 32000 x 32000 at 1 bit: a small file that needs 1 GB at 8 bits (a GIF,
  // which is always read whole).
  {
    CKitImage big;
    ASSERT_TRUE(big.Create(32000, 32000, 1));
    ASSERT_TRUE(big.Save(Path("big.gif"), kImageFormatGif));
  }
  SaveMap("a.png", 300, 200, 1);
  SaveMap("b.png", 200, 300, 2);
  Limits limits;
  limits.addressSpace = rlim_t(1) << 30;
  const ZelkRun run = Zelk({"convert", "-q", "-j", "2", "a.png", "big.gif", "b.png"}, limits);
  EXPECT_EQ(run.status, 1) << run.err;
  std::string lower = run.err;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(lower.rfind("zelk: big.gif: ", 0), 0u) << run.err;
  EXPECT_NE(lower.find("not enough memory"), std::string::npos) << run.err;
  EXPECT_TRUE(FileExists(Path("a.zelk")));
  EXPECT_TRUE(FileExists(Path("b.zelk")));
  EXPECT_FALSE(FileExists(Path("big.zelk")));
}

// Under any limit of the address space, a conversion (a 4000 x 3000 chart, a
// 2000 x 1500 picture; default settings: GIF frames, a palette, the workers and
// the read-ahead threads busy) ends with exit 0, or 1 and the reason; never a
// signal, never a temporary file left. (bench/memory-limits sweeps larger
// inputs up to 400 MiB.)
class CliMemoryLimitTest : public CliTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CliMemoryLimitTest, EveryLimitEndsWithTheFileOrItsReason) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#endif
  const std::string name = GetParam();
  if (name == "chart.kap") {
    ASSERT_TRUE(bench::WriteChartFile(Path(name), 4000, 3000));
  } else {
    SaveMap(name, 2000, 1500, 1);
  }
  const std::string output = name.substr(0, name.find('.')) + ".zelk";
  int written = 0, refused = 0;
  for (rlim_t mib = 48; mib <= 128; mib += 8) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    fs::remove(Path(output));
    Limits limits;
    limits.addressSpace = mib << 20;
    const ZelkRun run = Zelk({"convert", "-q", name}, limits);
    // The dynamic loader itself may not fit under the lowest limits.
    if (run.status == 127 && run.err.find("shared librar") != std::string::npos) continue;
    ASSERT_TRUE(run.status == 0 || run.status == 1) << run.status << ": " << run.err;
    if (run.status == 0) {
      ++written;
      EXPECT_TRUE(FileExists(Path(output)));
    } else {
      ++refused;
      // "zelk: FILE: reason", the reason not empty.
      EXPECT_TRUE(run.err.rfind("zelk: " + name + ": ", 0) == 0 || run.err.rfind("zelk: " + output + ": ", 0) == 0)
          << run.err;
      EXPECT_GT(run.err.find('\n'), run.err.find(": ", 6) + 2) << "no reason: " << run.err;
      EXPECT_FALSE(FileExists(Path(output)));
    }
    EXPECT_TRUE(zelktest::TempFilesOf(Path(output)).empty());
  }
  // The sweep reaches both ends.
  EXPECT_GT(written, 0);
  EXPECT_GT(refused, 0);
}

INSTANTIATE_TEST_SUITE_P(Inputs, CliMemoryLimitTest, ::testing::Values("chart.kap", "map.png"),
                         [](const auto& info) { return std::string(info.param[0] == 'c' ? "Chart" : "Picture"); });

// No thread-local object of the program has a destructor: the C library
// registers such an object, by an allocation, the first time a thread uses
// it, and ends the process when that allocation fails.
TEST(CliProgram, RegistersNoThreadLocalDestructors) {
  const std::vector<uint8_t> program = zelktest::ReadBytes(ZELK_CLI_PATH);
  ASSERT_FALSE(program.empty());
  const std::string_view bytes(reinterpret_cast<const char*>(program.data()), program.size());
  EXPECT_EQ(bytes.find("__cxa_thread_atexit"), std::string_view::npos);
}

// A file name with control characters cannot forge message lines or reach
// the terminal: they are shown escaped.
TEST_F(CliTest, ControlCharactersInNamesAreEscaped) {
  const std::string name = "x\nError loading file forged.png!\x1b[2J.png";
  zelktest::WriteBytes(Path(name), zelktest::Text("not a picture"));
  const ZelkRun run = Zelk({"convert", "-q", name});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos);
  EXPECT_EQ(run.err, "zelk: x\\nError loading file forged.png!\\x1b[2J.png: not a recognised image\n");
}

}  // namespace

namespace {

// Conversions with a palette learned from a true-colour picture (GIF
// frames: two passes, the reduced levels waiting in scratch files): each
// failure reaches the command line's message with its reason and nothing is
// left behind.
TEST_F(CliTest, ConversionFailuresNameTheirReason) {
  SaveMap("map.png", 700, 500, 1);
  fs::create_directory(Path("ro"));
  ASSERT_EQ(::chmod(m_dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(Path("map.png").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(Path("ro").c_str(), 0555), 0);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Limits limits;
    std::string message;
  };
  Limits fileSize;
  fileSize.fileSize = 20000;  // stands in for a full disk: writes fail with a reason
  Limits unprivileged;
  unprivileged.unprivileged = true;
  const Case cases[] = {
      {"unwritable folder", {"convert", "--out", "ro", "map.png"}, unprivileged,
       "zelk: ro/map.zelk: cannot create a file in ro: permission denied"},
      {"full disk", {"convert", "--zoom", "from50", "map.png"}, fileSize,
       "zelk: map.zelk: file too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ZelkRun run = Zelk(c.args, c.limits);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err.rfind(c.message + "\n", 0), 0u) << run.err;
    EXPECT_FALSE(FileExists(Path("map.zelk")));
    EXPECT_TRUE(zelktest::TempFilesOf(Path("map.zelk")).empty());
  }
}

// A FIFO named like any input is refused without being opened, by every
// command, instead of blocking the program in its open.
TEST_F(CliTest, FifosAreRefusedWithoutBeingOpened) {
  SaveMap("good.png", 90, 70);
  fs::create_directory(Path("out"));
  const char* const names[] = {"pipe.kap", "pipe.png", "pipe.jpg", "pipe.tif", "pipe.bmp",
                               "pipe.gif", "pipe.mjp", "pipe.zelk"};
  for (const char* name : names) ASSERT_EQ(::mkfifo(Path(name).c_str(), 0644), 0) << name;
  for (const char* name : names) {
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"convert"}, std::vector<std::string>{"export", "--format", "png"}}) {
      SCOPED_TRACE(std::string(name) + " " + command[0]);
      std::vector<std::string> args = command;
      args.insert(args.end(), {"-q", "--out", "out", "good.png", name});
      const ZelkRun run = ZelkWithDeadline(args);
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_NE(run.err.find("zelk: " + std::string(name) + ": a FIFO, not a regular file\n"),
                std::string::npos)
          << run.err;
    }
  }
  const ZelkRun run = ZelkWithDeadline({"info", "pipe.zelk"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("pipe.zelk: a FIFO, not a regular file"), std::string::npos) << run.err;
}

// The same input named twice in one run, by any path, link or list, is
// converted once: the previous output becomes the backup, and stays it.
TEST_F(CliTest, AnInputNamedTwiceIsConvertedOnce) {
  SaveMap("map.png", 150, 110);
  fs::create_directory(Path("sub"));
  fs::create_directory(Path("out"));
  fs::create_symlink("../map.png", Path("sub/map.png"));
  fs::create_directory_symlink(".", Path("here"));
  zelktest::WriteBytes(Path("list.txt"), zelktest::Text("map.png\n./map.png\n"));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string output;
  };
  const Case cases[] = {
      {"the same name", {"map.png", "map.png"}, "map.zelk"},
      {"other paths", {"map.png", "./map.png", "sub/../map.png", "here/map.png"}, "map.zelk"},
      {"a link, into one folder", {"--out", "out", "map.png", "sub/map.png"}, "out/map.zelk"},
      {"a list and an argument", {"--files-from", "list.txt", "map.png"}, "map.zelk"},
      {"in parallel", {"-j", "2", "map.png", "./map.png", "here/map.png"}, "map.zelk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zelktest::WriteBytes(Path(c.output), zelktest::Text("the previous output"));
    fs::remove(Path(c.output + ".bak"));
    std::vector<std::string> args = {"convert"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ZelkRun run = Zelk(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(HasSummary(run.err, 1, 0, 0)) << run.err;
    EXPECT_EQ(ReadBytes(Path(c.output + ".bak")), zelktest::Text("the previous output"));
    const std::vector<uint8_t> written = ReadBytes(Path(c.output));
    ASSERT_GE(written.size(), 4u);
    EXPECT_EQ(std::memcmp(written.data(), kZelkMagic, 4), 0);
  }
}

// Names of one file through symbolic and hard links, which would each have
// an output of their own, are merged by the file's identity: one output,
// named after the first name, and a line for each other name (not with
// -q). The summary counts the file once.
TEST_F(CliTest, LinksToOneFileAreConvertedOnce) {
  SaveMap("a.jpg", 150, 110, 1, kImageFormatJpeg);
  SaveMap("d.png", 90, 70, 2);
  fs::create_directory(Path("sub"));
  fs::create_symlink("a.jpg", Path("b.jpg"));
  fs::create_hard_link(Path("a.jpg"), Path("c.jpg"));
  fs::create_symlink("../a.jpg", Path("sub/s.jpg"));
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(jobs);
    fs::remove_all(Path("out"));
    fs::create_directory(Path("out"));
    const ZelkRun run =
        Zelk({"convert", "-j", jobs, "-o", "out", "a.jpg", "b.jpg", "c.jpg", "d.png", "sub/s.jpg"});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> outputs;
    for (const auto& entry : fs::directory_iterator(Path("out"))) outputs.push_back(entry.path().filename());
    std::sort(outputs.begin(), outputs.end());
    EXPECT_EQ(outputs, (std::vector<std::string>{"a.zelk", "d.zelk"}));
    EXPECT_TRUE(run.out == "out/a.zelk\nout/d.zelk\n" || run.out == "out/d.zelk\nout/a.zelk\n") << run.out;
    for (const char* name : {"b.jpg", "c.jpg", "sub/s.jpg"})
      EXPECT_NE(run.err.find("zelk: " + std::string(name) + ": the same file as a.jpg (written once, to out/a.zelk)\n"),
                std::string::npos)
          << run.err;
    EXPECT_TRUE(HasSummary(run.err, 2, 0, 0)) << run.err;
  }
  const ZelkRun quiet = Zelk({"convert", "-q", "-j", "2", "c.jpg", "a.jpg", "b.jpg"});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  EXPECT_TRUE(FileExists(Path("c.zelk")));  // after the first name given
  EXPECT_FALSE(FileExists(Path("a.zelk")));
  EXPECT_FALSE(FileExists(Path("b.zelk")));
}

// extract writes no frame over the file it reads, named the same, by
// another path or through a link either way, as convert and export do not.
TEST_F(CliTest, ExtractRefusesToReplaceItsInput) {
  SaveMap("map.png", 200, 150);
  ASSERT_EQ(Zelk({"convert", "-q", "--frame", "64x64", "map.png"}).status, 0);
  fs::create_symlink("map.zelk", Path("link.zelk"));
  fs::create_directory_symlink(".", Path("here"));
  const std::vector<uint8_t> before = ReadBytes(Path("map.zelk"));
  struct Case {
    const char* input;
    const char* output;
  };
  const Case cases[] = {
      {"map.zelk", "map.zelk"}, {"map.zelk", "here/map.zelk"}, {"map.zelk", "link.zelk"}, {"link.zelk", "map.zelk"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " -o " + c.output);
    const ZelkRun run = Zelk({"extract", c.input, "--row", "0", "--col", "0", "-o", c.output});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("zelk: extract: writing " + std::string(c.output) + " would replace the input " +
                                c.input,
                            0),
              0u)
        << run.err;
    EXPECT_EQ(ReadBytes(Path("map.zelk")), before);
    EXPECT_TRUE(fs::is_symlink(Path("link.zelk")));
  }
  const ZelkRun run = Zelk({"extract", "link.zelk", "--row", "0", "--col", "0", "-o", "frame.gif"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "frame.gif\n");
}

// A settings file that is a FIFO (or a folder) stops the batch commands at
// once with the reason, instead of blocking them in its open; the other
// commands and the other settings do not block either.
TEST_F(CliTest, ASettingsFileThatIsNoFileIsRefused) {
  SaveMap("map.png", 90, 70);
  m_settings = Path("settings.fifo");
  ASSERT_EQ(::mkfifo(m_settings.c_str(), 0644), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"convert", "map.png"},
        std::vector<std::string>{"export", "--format", "bmp", "map.png"}}) {
    SCOPED_TRACE(args[0]);
    const ZelkRun run = ZelkWithDeadline(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "zelk: settings file " + m_settings + ": a FIFO, not a regular file\n");
  }
  EXPECT_FALSE(FileExists(Path("map.zelk")));
  EXPECT_FALSE(FileExists(Path("map.bmp")));
  EXPECT_EQ(ZelkWithDeadline({"convert", "--help"}).status, 0);
  EXPECT_EQ(ZelkWithDeadline({"settings", "--help"}).status, 0);
  // Neither shown as the defaults nor written over.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"settings"}, std::vector<std::string>{"settings", "set", "FrameSizeX=256"}}) {
    const ZelkRun run = ZelkWithDeadline(args);
    EXPECT_EQ(run.status, 2) << args.size();
    EXPECT_EQ(run.err, "zelk: settings file " + m_settings + ": a FIFO, not a regular file\n");
  }
  EXPECT_TRUE(fs::is_fifo(m_settings));

  m_settings = Path("settings.d");
  fs::create_directory(m_settings);
  const ZelkRun run = ZelkWithDeadline({"convert", "-q", "map.png"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "zelk: settings file " + m_settings + ": a folder, not a file\n");
}

// A source whose output name is within the file-name limit but leaves no
// room for the usual temporary name is converted in place, through a
// shorter temporary name; a second run keeps the first output as NAME.bak.
// Nothing else is left in the folder.
TEST_F(CliTest, LongNamesWithinTheLimitAreConverted) {
  if (::pathconf(m_dir.c_str(), _PC_NAME_MAX) != 255) GTEST_SKIP() << "a file-name limit other than 255";
  const std::string stem(246, 'n');
  SaveMap("map.png", 90, 70);
  fs::rename(Path("map.png"), Path(stem + ".png"));  // 250 bytes; its output's name has 251
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const ZelkRun run = Zelk({"convert", "-q", stem + ".png"});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = {stem + ".png", stem + ".zelk", "stderr.txt", "stdout.txt"};
    if (round == 1) expected.insert(expected.begin() + 2, stem + ".zelk.bak");
    EXPECT_EQ(names, expected);
  }
  const std::vector<uint8_t> written = ReadBytes(Path(stem + ".zelk"));
  ASSERT_GE(written.size(), 4u);
  EXPECT_EQ(std::memcmp(written.data(), kZelkMagic, 4), 0);
  EXPECT_EQ(ReadBytes(Path(stem + ".zelk.bak")), written);
}

// A damaged chart converts with warnings that name it; the summary counts
// it apart, and with --strict it fails and the previous output stays.
TEST_F(CliTest, WarningsNameTheirChartAndStrictMakesThemFailures) {
  ASSERT_TRUE(bench::WriteChartFile(Path("cut.kap"), 300, 200));
  fs::resize_file(Path("cut.kap"), fs::file_size(Path("cut.kap")) * 54 / 100);
  ASSERT_TRUE(bench::WriteChartFile(Path("whole.kap"), 300, 200));
  SaveMap("map.png", 90, 70);
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    zelktest::WriteBytes(Path("cut.zelk"), zelktest::Text("the previous output"));
    fs::remove(Path("cut.zelk.bak"));
    ZelkRun run = Zelk({"convert", "-j", jobs, "cut.kap", "whole.kap", "map.png"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("zelk: cut.kap: warning: no usable row index"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("whole.kap:"), std::string::npos) << run.err;
    const std::string summary = "2 written, 1 written with warnings, 0 failed, 0 skipped in ";
    EXPECT_NE(run.err.find(summary), std::string::npos) << run.err;
    EXPECT_EQ(ReadBytes(Path("cut.zelk.bak")), zelktest::Text("the previous output"));

    zelktest::WriteBytes(Path("cut.zelk"), zelktest::Text("the previous output"));
    fs::remove(Path("cut.zelk.bak"));
    run = Zelk({"convert", "--strict", "-j", jobs, "cut.kap", "whole.kap", "map.png"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("zelk: cut.kap: "), std::string::npos) << run.err;
    EXPECT_TRUE(HasSummary(run.err, 2, 1, 0)) << run.err;
    EXPECT_EQ(ReadBytes(Path("cut.zelk")), zelktest::Text("the previous output"));
    EXPECT_FALSE(FileExists(Path("cut.zelk.bak")));
  }
  fs::create_directory(Path("png"));
  const ZelkRun run = Zelk({"export", "--strict", "--format", "png", "--out", "png", "cut.kap", "whole.kap"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_FALSE(FileExists(Path("png/cut.png")));
  EXPECT_TRUE(FileExists(Path("png/whole.png")));
}

// Charts by night: --chart-palette (or the ChartPalette setting) picks the
// chart's palette for other light; a chart without it keeps its RGB colours
// with one warning, which --strict makes a failure.
TEST_F(CliTest, ChartPaletteChoosesTheChartsColoursForOtherLight) {
  std::string header = "BSB/NA=Harbour,RA=4,2\n";
  for (int i = 1; i <= 4; ++i) {
    header += "RGB/" + std::to_string(i) + "," + std::to_string(200 + i) + ",200,200\n";
    header += "NGT/" + std::to_string(i) + ",0," + std::to_string(10 * i) + ",0\n";
  }
  header += "IFM/3\n";
  zelktest::WriteBytes(Path("harbour.kap"),
                       sourcestest::BuildBsb(header, 3, {sourcestest::EncodeBsbRuns({1, 2, 3, 4}, 3),
                                                         sourcestest::EncodeBsbRuns({4, 3, 2, 1}, 3)}));
  // The top row of the exported picture.
  const auto topRow = [&](const std::string& path) {
    CKitImage image;
    std::vector<RgbQuad> colours;
    if (!image.Load(path, kImageFormatPng)) return colours;
    for (uint32_t x = 0; x < image.GetWidth(); ++x) colours.push_back(image.GetPixelColor(x, image.GetHeight() - 1));
    return colours;
  };
  const std::vector<RgbQuad> day = {MakeRgb(201, 200, 200), MakeRgb(202, 200, 200), MakeRgb(203, 200, 200),
                                    MakeRgb(204, 200, 200)};
  const std::vector<RgbQuad> night = {MakeRgb(0, 10, 0), MakeRgb(0, 20, 0), MakeRgb(0, 30, 0), MakeRgb(0, 40, 0)};

  fs::create_directory(Path("day"));
  fs::create_directory(Path("night"));
  ZelkRun run = Zelk({"export", "--format", "png", "--out", "day", "harbour.kap"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(topRow(Path("day/harbour.png")), day);
  run = Zelk({"export", "--chart-palette", "ngt", "--format", "png", "--out", "night", "harbour.kap"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(topRow(Path("night/harbour.png")), night);
  run = Zelk({"convert", "--chart-palette=NGT", "--out", "night", "harbour.kap"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;

  // The saved setting is the default of both commands.
  ASSERT_EQ(Zelk({"settings", "set", "ChartPalette=ngt"}).status, 0);
  EXPECT_NE(Zelk({"settings"}).out.find("\nChartPalette=NGT\n"), std::string::npos);
  fs::remove(Path("night/harbour.png"));
  run = Zelk({"export", "--format", "png", "--out", "night", "harbour.kap"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(topRow(Path("night/harbour.png")), night);
  ASSERT_EQ(Zelk({"settings", "set", "ChartPalette=rgb"}).status, 0);

  // A palette the chart lacks: its RGB colours, said once (the palette of
  // 8-bit frames is learned in a second reading).
  run = Zelk({"convert", "--chart-palette", "dsk", "--depth", "8", "--format", "png", "harbour.kap"});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string warning = "zelk: harbour.kap: warning: no DSK palette, the RGB palette is used\n";
  EXPECT_NE(run.err.find(warning), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(warning), run.err.rfind(warning)) << run.err;
  EXPECT_TRUE(FileExists(Path("harbour.zelk")));
  run = Zelk({"export", "--strict", "--chart-palette", "dsk", "--format", "png", "--out", "day", "harbour.kap"});
  EXPECT_EQ(run.status, 1) << run.err;

  for (const char* command : {"convert", "export"}) {
    run = Zelk({command, "--chart-palette", "blue", "--format", "png", "harbour.kap"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("--chart-palette: expected rgb, day, dsk, ngt, ngr, gry, prc or prg, not 'blue'"),
              std::string::npos)
        << run.err;
  }
  run = Zelk({"settings", "set", "ChartPalette=blue"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("ChartPalette: expected rgb"), std::string::npos) << run.err;
}

}  // namespace

namespace {

// Short options bundled the GNU way, in a table of command lines that must
// mean the same as their spelled-out forms; unknown letters are still refused.
TEST_F(CliTest, ShortOptionsMayBeBundled) {
  SaveMap("a.png", 60, 40);
  SaveMap("b.png", 50, 30, 2);
  fs::create_directory(Path("out"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"convert", "-qj2", "a.png", "b.png"},
        std::vector<std::string>{"convert", "-qj", "2", "a.png", "b.png"},
        std::vector<std::string>{"convert", "-j2", "-q", "-oout", "a.png", "b.png"},
        std::vector<std::string>{"export", "--format", "png", "-qo", "out", "a.png", "b.png"}}) {
    SCOPED_TRACE(args[1] + " " + args[2]);
    const ZelkRun run = Zelk(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");  // -q
    EXPECT_EQ(run.err, "");
  }
  EXPECT_TRUE(FileExists(Path("out/a.zelk")));
  EXPECT_TRUE(FileExists(Path("out/b.png")));
  const ZelkRun run = Zelk({"convert", "-qx", "a.png"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("unknown option '-x'"), std::string::npos) << run.err;
}

// A re-run with --skip-existing leaves the files whose output is as new as
// they are; --no-backup replaces an output without keeping the old one.
TEST_F(CliTest, ReRunsSkipUpToDateFilesAndMayKeepNoBackup) {
  SaveMap("a.png", 60, 40);
  SaveMap("b.png", 50, 30, 2);
  ZelkRun run = Zelk({"convert", "a.png", "b.png"});
  ASSERT_EQ(run.status, 0) << run.err;

  run = Zelk({"convert", "--skip-existing", "a.png", "b.png"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(HasSummary(run.err, 0, 0, 2)) << run.err;
  EXPECT_FALSE(FileExists(Path("a.zelk.bak")));

  // A source newer than its output is converted again; so is one whose
  // output is gone.
  fs::last_write_time(Path("a.png"), fs::last_write_time(Path("a.zelk")) + std::chrono::seconds(5));
  fs::remove(Path("b.zelk"));
  run = Zelk({"convert", "--skip-existing", "-j", "2", "a.png", "b.png", "missing.png"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(run.out == "a.zelk\nb.zelk\n" || run.out == "b.zelk\na.zelk\n") << run.out;
  EXPECT_TRUE(HasSummary(run.err, 2, 1, 0)) << run.err;
  EXPECT_TRUE(FileExists(Path("a.zelk.bak")));

  // Exports skip the same way, by their image (here exactly as old as the
  // source).
  run = Zelk({"export", "--format", "gif", "-q", "a.png"});
  ASSERT_EQ(run.status, 0) << run.err;
  fs::last_write_time(Path("a.gif"), fs::last_write_time(Path("a.png")));
  run = Zelk({"export", "--format", "gif", "--skip-existing", "a.png"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(HasSummary(run.err, 0, 0, 1)) << run.err;

  fs::remove(Path("a.zelk.bak"));
  zelktest::WriteBytes(Path("a.zelk"), zelktest::Text("the previous output"));
  run = Zelk({"convert", "-q", "--no-backup", "a.png"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(FileExists(Path("a.zelk.bak")));
  EXPECT_NE(ReadText(Path("a.zelk")), "the previous output");
  run = Zelk({"convert", "-q", "a.png"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(FileExists(Path("a.zelk.bak")));
}

}  // namespace

namespace {

// Every message of a batch is one line "zelk: FILE: reason" (warnings
// "zelk: FILE: warning: ..."), said once, the same with -j 2; -q leaves out
// the warnings and the summary, never a failure.
TEST_F(CliTest, EveryMessageIsOneLineNamingItsFile) {
  zelktest::WriteBytes(Path("bad.png"), zelktest::Text("no picture here"));
  ASSERT_TRUE(bench::WriteChartFile(Path("whole.kap"), 300, 200));
  const std::vector<uint8_t> chart = ReadBytes(Path("whole.kap"));
  zelktest::WriteBytes(Path("header.kap"), std::vector<uint8_t>(chart.begin(), chart.begin() + 300));
  zelktest::WriteBytes(Path("cut.kap"), std::vector<uint8_t>(chart.begin(), chart.begin() + chart.size() * 54 / 100));
  SaveMap("map.png", 90, 70);
  fs::create_directory(Path("ro"));
  ASSERT_EQ(::chmod(m_dir.c_str(), 0755), 0);
  for (const char* name : {"bad.png", "whole.kap", "header.kap", "cut.kap", "map.png"})
    ASSERT_EQ(::chmod(Path(name).c_str(), 0644), 0);
  ASSERT_EQ(::chmod(Path("ro").c_str(), 0555), 0);
  Limits unprivileged;
  unprivileged.unprivileged = true;

  const std::vector<std::string> failures = {
      "zelk: missing.png: No such file or directory",
      "zelk: bad.png: not a recognised image",
      "zelk: header.kap: chart: unsupported depth 0",
  };
  const std::string warning = "zelk: cut.kap: warning: no usable row index, reading the rows in sequence";
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, std::vector<std::string>{"-q"}, std::vector<std::string>{"-j", "2"}}) {
    const bool quiet = !options.empty() && options[0] == "-q";
    SCOPED_TRACE(options.empty() ? "plain" : options[0]);
    std::vector<std::string> args = {"convert"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<std::string> inputs = args;
    inputs.insert(inputs.end(), {"missing.png", "bad.png", "header.kap", "cut.kap"});
    ZelkRun run = Zelk(inputs, unprivileged);
    EXPECT_EQ(run.status, 1);
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = run.err.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(run.err.substr(start, end - start));
    for (const std::string& failure : failures)
      EXPECT_EQ(std::count(lines.begin(), lines.end(), failure), 1) << failure << "\n" << run.err;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), quiet ? 0 : 1) << run.err;
    for (const std::string& line : lines) {
      const bool summary = line.find(" written, ") != std::string::npos;
      EXPECT_TRUE(line.rfind("zelk: ", 0) == 0 || (summary && !quiet)) << line;
    }

    // An output that cannot be written.
    args.insert(args.end(), {"--out", "ro", "map.png"});
    run = Zelk(args, unprivileged);
    EXPECT_EQ(run.status, 1);
    const std::string unwritable = "zelk: ro/map.zelk: cannot create a file in ro: permission denied\n";
    EXPECT_EQ(run.err.substr(0, unwritable.size()), unwritable);
    EXPECT_EQ(run.err.find(unwritable, 1), std::string::npos) << run.err;
  }
}

}  // namespace

namespace {

// Names that are not UTF-8 (or hold quotes and control characters) still
// give valid JSON: stray bytes are written as the code points of their
// values, well-formed sequences as they are.
TEST_F(CliTest, InfoJsonEscapesNamesThatAreNotUtf8) {
  SaveMap("map.png", 70, 50);
  ASSERT_EQ(Zelk({"convert", "-q", "map.png"}).status, 0);
  const struct {
    std::string name;
    std::string json;  // how the name appears in "file"
  } cases[] = {
      {"carte\xE9.zelk", "carte\\u00e9.zelk"},                        // Latin-1
      {"caf\xC3\xA9 \xE2\x82\xAC.zelk", "caf\xC3\xA9 \xE2\x82\xAC.zelk"},  // UTF-8 kept
      {"cut\xE2\x82.zelk", "cut\\u00e2\\u0082.zelk"},                 // a sequence cut short
      {"long\xC0\xAF.zelk", "long\\u00c0\\u00af.zelk"},               // an overlong '/'
      {"q\"b\\\t.zelk", "q\\\"b\\\\\\u0009.zelk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    fs::copy_file(Path("map.zelk"), Path(c.name), fs::copy_options::overwrite_existing);
    const ZelkRun run = Zelk({"info", "--json", c.name});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("{\"file\":\"" + c.json + "\","), std::string::npos) << run.out;
  }
}

}  // namespace

namespace {

// The manual page made at build time: every command's help in the
// description, each usage line a paragraph of its own, and the sections a
// manual page is expected to have, in their order.
TEST(CliManualPage, HasTheUsualSectionsAndEveryCommand) {
  const std::string page = ReadText(fs::path(ZELK_CLI_PATH).parent_path().string() + "/zelk.1");
  if (page.empty()) GTEST_SKIP() << "built without manual pages";
  size_t at = 0;
  for (const char* heading : {".SH DESCRIPTION", ".SS \"zelk convert:\"", ".SS \"zelk export:\"",
                              ".SS \"zelk info:\"", ".SS \"zelk extract:\"", ".SS \"zelk settings:\"",
                              ".SH OPTIONS", ".SH \"EXIT STATUS\"", ".SH ENVIRONMENT", ".SH FILES",
                              ".SH EXAMPLES", ".SH \"SEE ALSO\""}) {
    const size_t found = page.find(heading, at);
    EXPECT_NE(found, std::string::npos) << heading << " missing or out of order";
    if (found != std::string::npos) at = found;
  }
  // "Usage: zelk convert ..." ends its paragraph; the description follows.
  const size_t usage = page.find("Usage: zelk convert");
  ASSERT_NE(usage, std::string::npos);
  EXPECT_EQ(page.find("Converts each FILE", usage), page.find(".IP", usage) + std::string(".IP\n").size())
      << page.substr(usage, 200);
}

}  // namespace

// A disk that fills: the reason says how much room the work needs, which
// for a conversion in palette mode includes the rows of its reduced levels
// (measured: an 8046 x 6254 picture with GIF frames writes 4 MB and needs
// 18 to 22 MiB). Needs a small file system of its own: run where a tmpfs
// can be mounted (as root), skipped elsewhere.
TEST_F(CliTest, AFullDiskSaysHowMuchRoomTheWorkNeeds) {
  const std::string small = Path("small");
  fs::create_directory(small);
  if (::geteuid() != 0 || ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here";
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount(path.c_str()); }
  } unmount{small};
  SaveMap("map.png", 900, 700);
  const struct {
    std::vector<std::string> args;
    std::string need;
  } cases[] = {
      {{"convert", "-q", "--out", small, "map.png"},
       "(a conversion needs free space of about twice the size of its output while it runs, and this one about 1 "
       "MiB more for the rows of its reduced levels)"},
      {{"convert", "-q", "--format", "bmp", "--depth", "24", "--out", small, "map.png"},
       "(a conversion needs free space of about twice the size of its output while it runs)"},
      {{"export", "-q", "--format", "bmp", "--out", small, "map.png"},
       "(an export needs free space for its whole output while it is written)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[2]);
    const ZelkRun run = Zelk(c.args);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(": no space left on device " + c.need + "\n"), std::string::npos) << run.err;
    EXPECT_TRUE(fs::is_empty(small));
  }
}


// Memory that runs out on a worker thread (the encoder's frame pipeline, the
// banded resampler) fails that file with the memory reason; the batch goes on
// and the process lives. The failures are made by this program's operator
// new, which can be told to refuse the next allocation made on a thread other
// than the one that asked for it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "batch/BatchCommands.h"
#include "core/test_util.h"

namespace {

std::atomic<bool> g_armed{false};
std::thread::id g_armingThread;

// From now until DisarmWorkerAllocations, refuses every allocation of a
// kilobyte or more made on a thread other than the calling one. Smaller ones
// are left alone: some are allowed to fail quietly (the PNG writer's cache of
// freed blocks just stops growing). So are a few larger ones (size hints),
// which is why a fixed number of refusals is not enough: with several
// encoding threads, each may spend its refusal on a hint.
void FailWorkerAllocations() {
  g_armingThread = std::this_thread::get_id();
  g_armed.store(true);
}

void DisarmWorkerAllocations() { g_armed.store(false); }

}  // namespace

// Kept out of line, so that the compiler does not pair the replaced operator
// new with free() at the call sites.
[[gnu::noinline]] static void* TakeMemory(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }
[[gnu::noinline]] static void GiveBackMemory(void* p) { std::free(p); }

void* operator new(std::size_t size) {
  if (g_armed.load(std::memory_order_relaxed) && size >= 1024 &&
      std::this_thread::get_id() != g_armingThread)
    throw std::bad_alloc();
  if (void* p = TakeMemory(size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { GiveBackMemory(p); }
void operator delete(void* p, std::size_t) noexcept { GiveBackMemory(p); }

namespace {

class PumpingView : public ProgressView {
 public:
  explicit PumpingView(std::function<void()> onPump) : m_onPump(std::move(onPump)) {}
  void SetFileLabel(const std::string&) override {}
  int GetStagePosition() const override { return m_position; }
  void SetStagePosition(int position) override { m_position = position; }
  void SetTotalRange(int) override {}
  void SetTotalPosition(int) override {}
  void PumpMessages() override { m_onPump(); }

 private:
  std::function<void()> m_onPump;
  int m_position = 0;
};

class PumpingFrontEnd : public FrontEnd {
 public:
  int ShowMessage(const std::string& text, const std::string&, MessageButtons buttons,
                  MessageIcon) override {
    messages.push_back(text);
    return buttons == MessageButtons::YesNo ? kResultNo : kResultOk;
  }
  std::unique_ptr<ProgressView> OpenProgressView(AbortHandler*) override {
    return std::make_unique<PumpingView>(onPump);
  }
  std::vector<std::string> messages;
  std::function<void()> onPump = [] {};
};

struct WorkerCase {
  const char* label;
  int32_t armAtStage;  // the failure is armed at the first report of this stage
  // Palette mode: the picture is read twice and the reduced levels are
  // mapped and encoded after the full one, each announced by the stage of
  // scaling to the next zoom.
  bool learnsPalette = false;
};

class WorkerMemoryTest : public ::testing::TestWithParam<WorkerCase> {};

TEST_P(WorkerMemoryTest, FailsThatFileAlone) {
  const std::string dir = zelktest::MakeTempDir();
  ASSERT_TRUE(zelktest::MakeMapPicture(640, 480, 1).Save(dir + "/a.png", kImageFormatPng));
  ASSERT_TRUE(zelktest::MakeMapPicture(200, 150, 2).Save(dir + "/b.png", kImageFormatPng));
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(3);
    ::setenv("ZELK_ENCODE_THREADS", "3", 1);
    PumpingFrontEnd frontEnd;
    CConverterSession session(frontEnd);
    bool armed = false;
    frontEnd.onPump = [&] {
      if (session.GetCurrentImageName() != "a.png") {
        DisarmWorkerAllocations();
      } else if (!armed && session.GetLastStage() == GetParam().armAtStage) {
        armed = true;
        FailWorkerAllocations();
      }
    };
    ConversionSettings settings;
    settings.EncoderCode = 2;  // PNG frames
    settings.ColorDepth = GetParam().learnsPalette ? 0 : 1;
    settings.ZoomLevelsMask = 253;
    settings.FrameSizeX = settings.FrameSizeY = 64;
    const BatchResult result = ConvertSelectedFiles(session, CSelectedNames({"a.png", "b.png"}), settings);
    FILE* out = std::fopen("messages.txt", "w");
    for (const std::string& m : frontEnd.messages) std::fprintf(out, "%s\n", m.c_str());
    std::fclose(out);
    ::_exit(!armed ? 5 : result.done == 2 && result.failed == 1 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the process died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::vector<uint8_t> bytes = zelktest::ReadBytes(dir + "/messages.txt");
  std::string messages(bytes.begin(), bytes.end());
  EXPECT_EQ(messages.rfind("Error while creating/saving file a.zelk!\n", 0), 0u) << messages;
  for (char& c : messages) c = char(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(messages.find("not enough memory"), std::string::npos) << messages;
  EXPECT_FALSE(zelktest::FileExists(dir + "/a.zelk"));
  EXPECT_TRUE(zelktest::FileExists(dir + "/b.zelk"));
  EXPECT_TRUE(zelktest::TempFilesOf(dir + "/a.zelk").empty());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, WorkerMemoryTest,
    ::testing::Values(WorkerCase{"FramePipeline", StageWritingZoomBase},
                      WorkerCase{"ReducedLevelOfAPalette", StageScalingToNextZoom, true}),
    [](const ::testing::TestParamInfo<WorkerCase>& info) { return info.param.label; });

}  // namespace

// The preview pipeline: fitting a picture into the box, the reason given for
// a file that cannot be shown, and the loads on their own threads: only the
// load started last is delivered, on the front end's thread, and nothing
// after the pipeline is gone.
#include "batch/PreviewPipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/ZelkEncoder.h"
#include "core/test_util.h"
#include "kit/KitStatus.h"
#include "platform/Files.h"

namespace {

struct PvMargins {
  uint32_t top = 0, bottom = 0, left = 0, right = 0;
  bool operator==(const PvMargins&) const = default;
};

void PrintTo(const PvMargins& m, std::ostream* os) {
  *os << "top " << m.top << ", bottom " << m.bottom << ", left " << m.left << ", right " << m.right;
}

bool PvWhiteRow(const CKitImage& image, uint32_t y) {
  for (uint32_t x = 0; x < image.GetWidth(); ++x)
    if (!zelktest::IsWhite(zelktest::ColorAt(image, x, y))) return false;
  return true;
}

bool PvWhiteColumn(const CKitImage& image, uint32_t x) {
  for (uint32_t y = 0; y < image.GetHeight(); ++y)
    if (!zelktest::IsWhite(zelktest::ColorAt(image, x, y))) return false;
  return true;
}

// The white rows and columns around the picture (which holds no white).
PvMargins PvWhiteMargins(const CKitImage& image) {
  PvMargins m;
  const uint32_t w = image.GetWidth(), h = image.GetHeight();
  while (m.top < h && PvWhiteRow(image, m.top)) ++m.top;
  while (m.bottom < h && PvWhiteRow(image, h - 1 - m.bottom)) ++m.bottom;
  while (m.left < w && PvWhiteColumn(image, m.left)) ++m.left;
  while (m.right < w && PvWhiteColumn(image, w - 1 - m.right)) ++m.right;
  return m;
}

bool PvSamePixels(const CKitImage& a, const CKitImage& b) {
  if (a.GetWidth() != b.GetWidth() || a.GetHeight() != b.GetHeight()) return false;
  for (uint32_t y = 0; y < a.GetHeight(); ++y)
    if (std::memcmp(a.GetRowFromTop(y), b.GetRowFromTop(y), size_t(a.GetWidth()) * 3) != 0) return false;
  return true;
}

TEST(PreviewPipeline, APictureIsScaledToFitTheBoxAndCentredOnWhite) {
  const std::string dir = zelktest::MakeTempDir();
  const struct {
    uint32_t width, height, bpp, boxWidth, boxHeight;
    PvMargins margins;
  } cases[] = {
      // Wide: the box's width, white above and below.
      {1000, 500, 24, 500, 400, {75, 75, 0, 0}},
      // Tall: 333 x 0.4 = 133.2 columns; the odd white column goes right.
      {333, 1000, 24, 500, 400, {0, 0, 183, 184}},
      // Smaller than the box: enlarged.
      {50, 40, 24, 300, 300, {30, 30, 0, 0}},
      // Palette pictures the same way.
      {1000, 500, 8, 500, 400, {75, 75, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " at " + std::to_string(c.bpp) +
                 " bits into " + std::to_string(c.boxWidth) + " x " + std::to_string(c.boxHeight));
    const CKitImage picture = c.bpp == 24 ? zelktest::MakeMapPicture(c.width, c.height)
                                          : zelktest::MakePalettePicture(c.width, c.height);
    CKitImage whole;
    ASSERT_TRUE(FitPictureIntoBox(picture, c.boxWidth, c.boxHeight, whole));
    ASSERT_EQ(whole.GetWidth(), c.boxWidth);
    ASSERT_EQ(whole.GetHeight(), c.boxHeight);
    EXPECT_EQ(whole.GetBpp(), 24u);
    EXPECT_EQ(PvWhiteMargins(whole), c.margins);

    // Read by rows from a file: the same picture.
    const std::string file = dir + "/fit.bmp";
    ASSERT_TRUE(picture.Save(file, kKitFormatBmp));
    CKitImage byRows;
    ASSERT_TRUE(FitFileIntoBox(file, c.boxWidth, c.boxHeight, {}, byRows));
    EXPECT_TRUE(PvSamePixels(byRows, whole));
  }
  // An empty box shows nothing, and has nothing to say about it.
  CKitImage none;
  KitClearError();
  EXPECT_FALSE(FitPictureIntoBox(zelktest::MakeMapPicture(10, 10), 0, 300, none));
  EXPECT_FALSE(none.IsValid());
  EXPECT_FALSE(KitLastError());
}

void PvWriteText(const std::string& path, const std::string& text) {
  zelktest::WriteBytes(path, zelktest::Text(text));
}

PreviewRequest PvRequest(const std::string& name, uint32_t boxWidth = 200, uint32_t boxHeight = 150) {
  PreviewRequest request;
  request.name = name;
  request.item = 3;
  request.boxWidth = boxWidth;
  request.boxHeight = boxHeight;
  return request;
}

TEST(PreviewPipeline, AFileThatCannotBeShownGivesTheReasonInOneLine) {
  const std::string dir = zelktest::MakeTempDir();
  const CKitImage map = zelktest::MakeMapPicture(120, 80);
  ASSERT_TRUE(map.Save(dir + "/good.png", kKitFormatPng));
  {
    std::vector<uint8_t> png = zelktest::ReadBytes(dir + "/good.png");
    png.resize(png.size() / 2);
    zelktest::WriteBytes(dir + "/cut.png", png);
  }
  PvWriteText(dir + "/text.jpg", "This is a note, not a picture.\nSecond line.\n");
  PvWriteText(dir + "/empty.bmp", "");
  PvWriteText(dir + "/text.zelk", "not a container");
  ASSERT_TRUE(zelktest::MakeMapPicture(1, 2000).Save(dir + "/thin.bmp", kKitFormatBmp));

  const struct {
    const char* name;
    const char* reasonHas;  // text the reason holds
  } cases[] = {
      {"cut.png", "PNG"},
      {"text.jpg", ""},
      {"empty.bmp", ""},
      {"missing.png", ""},
      {"text.zelk", "ZELK"},
      {"thin.bmp", "too thin"},
  };
  const std::atomic<bool> keepGoing{false};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PreviewResult result = LoadPreview(PvRequest(dir + "/" + c.name), keepGoing);
    EXPECT_FALSE(result.picture.IsValid());
    EXPECT_NE(result.reason, "");
    EXPECT_NE(result.reason.find(c.reasonHas), std::string::npos) << result.reason;
    EXPECT_EQ(result.reason.find('\n'), std::string::npos) << result.reason;
    EXPECT_EQ(result.request.name, dir + "/" + c.name);
    EXPECT_EQ(result.request.item, 3);
  }

  // A good file shows, a folder and ".." show nothing and say nothing, and
  // an aborted load neither.
  const PreviewResult good = LoadPreview(PvRequest(dir + "/good.png"), keepGoing);
  EXPECT_TRUE(good.picture.IsValid());
  EXPECT_EQ(good.reason, "");
  for (const std::string& folder : {dir, dir + "/.."}) {
    const PreviewResult result = LoadPreview(PvRequest(folder), keepGoing);
    EXPECT_FALSE(result.picture.IsValid());
    EXPECT_EQ(result.reason, "") << folder;
  }
  const std::atomic<bool> aborted{true};
  for (const char* name : {"good.png", "cut.png"}) {
    const PreviewResult result = LoadPreview(PvRequest(dir + "/" + name), aborted);
    EXPECT_FALSE(result.picture.IsValid()) << name;
    EXPECT_EQ(result.reason, "") << name;
  }
}

TEST(PreviewPipeline, AZelkFileShowsItsStoredPreview) {
  const std::string dir = zelktest::MakeTempDir();
  ZelkEncoderOptions options;
  options.frameWidth = options.frameHeight = 64;
  options.zoomMask = 0;
  options.previewWidth = options.previewHeight = 40;
  options.frameFormat = FrameFormat::Png;
  CZelkEncoder encoder(options, nullptr);
  ASSERT_TRUE(encoder.Encode(zelktest::MakeMapPicture(200, 100), dir + "/map.zelk"));

  const std::atomic<bool> keepGoing{false};
  const PreviewResult result = LoadPreview(PvRequest(dir + "/map.zelk", 500, 400), keepGoing);
  ASSERT_TRUE(result.picture.IsValid()) << result.reason;
  EXPECT_EQ(result.reason, "");
  ASSERT_EQ(result.picture.GetWidth(), 500u);
  ASSERT_EQ(result.picture.GetHeight(), 400u);
  EXPECT_EQ(PvWhiteMargins(result.picture), (PvMargins{75, 75, 0, 0}));
}

// The front end's thread as the tests play it: closures queued from any
// thread, run when the test says so.
class PvFrontEndQueue {
 public:
  CPreviewPipeline::RunOnFrontEnd Runner() {
    return [this](std::function<void()> closure) {
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(std::move(closure));
        ++m_posted;
      }
      m_changed.notify_all();
    };
  }
  // Waits until `count` closures have been queued in all.
  bool WaitForPosted(int count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(20), [&]() { return m_posted >= count; });
  }
  int Posted() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_posted;
  }
  void RunQueued() {
    std::deque<std::function<void()>> queue;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      queue.swap(m_queue);
    }
    for (auto& closure : queue) closure();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<std::function<void()>> m_queue;
  int m_posted = 0;
};

// Holds every reader of a file named held.png just after it opened the
// file, until Release(): a load that takes as long as the test wants.
class PvHeldFile {
 public:
  PvHeldFile() {
    s_released = false;
    FileOpHooks hooks;
    hooks.opened = &PvHeldFile::Opened;
    SetFileOpHooks(hooks);
  }
  ~PvHeldFile() {
    Release();
    EXPECT_TRUE(CPreviewPipeline::WaitForAllLoads(20000));
    SetFileOpHooks({});
  }
  static void Release() {
    {
      std::lock_guard<std::mutex> lock(s_mutex);
      s_released = true;
    }
    s_changed.notify_all();
  }
  static bool WaitForReader() {
    std::unique_lock<std::mutex> lock(s_mutex);
    return s_changed.wait_for(lock, std::chrono::seconds(20), [] { return s_waiting > 0; });
  }

 private:
  static void Opened(const char* path) {
    if (std::filesystem::path(path).filename() != "held.png") return;
    std::unique_lock<std::mutex> lock(s_mutex);
    ++s_waiting;
    s_changed.notify_all();
    s_changed.wait(lock, [] { return s_released; });
    --s_waiting;
  }
  static inline std::mutex s_mutex;
  static inline std::condition_variable s_changed;
  static inline bool s_released = false;
  static inline int s_waiting = 0;
};

class PreviewLoadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = zelktest::MakeTempDir();
    const CKitImage map = zelktest::MakeMapPicture(120, 80);
    ASSERT_TRUE(map.Save(m_dir + "/good.png", kKitFormatPng));
    ASSERT_TRUE(map.Save(m_dir + "/held.png", kKitFormatPng));
  }
  std::string File(const char* name) const { return m_dir + "/" + name; }
  CPreviewPipeline::DeliverResult Recorder() {
    return [this](PreviewResult& result) { m_delivered.push_back(std::move(result)); };
  }

  std::string m_dir;
  PvFrontEndQueue m_frontEnd;
  std::vector<PreviewResult> m_delivered;
};

TEST_F(PreviewLoadsTest, TheLoadStartedLastIsDeliveredOnTheFrontEndsThread) {
  CPreviewPipeline pipeline(m_frontEnd.Runner(), Recorder());
  EXPECT_FALSE(pipeline.IsLoading());
  pipeline.Start(PvRequest(File("good.png")));
  ASSERT_TRUE(pipeline.IsLoading());
  EXPECT_EQ(pipeline.Loading()->name, File("good.png"));
  ASSERT_TRUE(m_frontEnd.WaitForPosted(1));
  // Nothing reaches the front end but through its thread.
  EXPECT_TRUE(m_delivered.empty());
  EXPECT_TRUE(pipeline.IsLoading());
  m_frontEnd.RunQueued();
  ASSERT_EQ(m_delivered.size(), 1u);
  EXPECT_EQ(m_delivered[0].request.name, File("good.png"));
  EXPECT_EQ(m_delivered[0].picture.GetWidth(), 200u);
  EXPECT_FALSE(pipeline.IsLoading());

  // A new start leaves the load running behind: only the new one comes.
  {
    PvHeldFile held;
    pipeline.Start(PvRequest(File("held.png")));
    ASSERT_TRUE(PvHeldFile::WaitForReader());
    pipeline.Start(PvRequest(File("good.png")));
    EXPECT_EQ(pipeline.Loading()->name, File("good.png"));
    ASSERT_TRUE(m_frontEnd.WaitForPosted(2));
    // The load left behind still runs: the end of the program would wait.
    EXPECT_FALSE(CPreviewPipeline::WaitForAllLoads(50));
  }
  m_frontEnd.RunQueued();
  ASSERT_EQ(m_delivered.size(), 2u);
  EXPECT_EQ(m_delivered[1].request.name, File("good.png"));
  EXPECT_EQ(m_frontEnd.Posted(), 2);  // the abandoned load queued nothing
}

TEST_F(PreviewLoadsTest, AnAbandonedLoadDeliversNothing) {
  CPreviewPipeline pipeline(m_frontEnd.Runner(), Recorder());
  {
    PvHeldFile held;
    pipeline.Start(PvRequest(File("held.png")));
    ASSERT_TRUE(PvHeldFile::WaitForReader());
    pipeline.Abandon();
    EXPECT_FALSE(pipeline.IsLoading());
  }
  m_frontEnd.RunQueued();
  EXPECT_TRUE(m_delivered.empty());
  EXPECT_EQ(m_frontEnd.Posted(), 0);

  // Abandoned after its thread has queued the result: still nothing.
  pipeline.Start(PvRequest(File("good.png")));
  ASSERT_TRUE(m_frontEnd.WaitForPosted(1));
  pipeline.Abandon();
  m_frontEnd.RunQueued();
  EXPECT_TRUE(m_delivered.empty());
}

TEST_F(PreviewLoadsTest, FinishNowDeliversAtOnceAndOnlyOnce) {
  CPreviewPipeline pipeline(m_frontEnd.Runner(), Recorder());
  EXPECT_FALSE(pipeline.FinishNow());
  pipeline.Start(PvRequest(File("good.png")));
  ASSERT_TRUE(pipeline.FinishNow());
  ASSERT_EQ(m_delivered.size(), 1u);
  EXPECT_TRUE(m_delivered[0].picture.IsValid());
  EXPECT_FALSE(pipeline.IsLoading());
  ASSERT_TRUE(m_frontEnd.WaitForPosted(1));
  m_frontEnd.RunQueued();
  EXPECT_EQ(m_delivered.size(), 1u);
}

TEST_F(PreviewLoadsTest, DestroyingThePipelineWhileALoadRunsDeliversNothing) {
  std::atomic<int> calls{0};
  // The front end goes away with the pipeline: its function must not be
  // called after, nor anything it queued before be run to any effect.
  auto* frontEnd = new PvFrontEndQueue;
  {
    PvHeldFile held;
    {
      CPreviewPipeline pipeline(
          [frontEnd, &calls](std::function<void()> closure) {
            ++calls;
            frontEnd->Runner()(std::move(closure));
          },
          Recorder());
      pipeline.Start(PvRequest(File("held.png")));
      ASSERT_TRUE(PvHeldFile::WaitForReader());
    }
    delete frontEnd;
  }
  EXPECT_EQ(calls, 0);

  // A result queued before the pipeline went: run after, it does nothing.
  PvFrontEndQueue queue;
  {
    CPreviewPipeline pipeline(queue.Runner(), Recorder());
    pipeline.Start(PvRequest(File("good.png")));
    ASSERT_TRUE(queue.WaitForPosted(1));
  }
  queue.RunQueued();
  EXPECT_TRUE(m_delivered.empty());
  EXPECT_TRUE(CPreviewPipeline::WaitForAllLoads(20000));
}

}  // namespace

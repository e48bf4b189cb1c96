#include "batch/ConverterSession.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "core/ZelkEncoder.h"
#include "kit/KitStatus.h"

namespace {

class FakeProgressView : public ProgressView {
 public:
  void SetFileLabel(const std::string& text) override { labels.push_back(text); }
  int GetStagePosition() const override { return position; }
  void SetStagePosition(int p) override {
    position = p;
    ++positionSets;
  }
  void SetTotalRange(int) override {}
  void SetTotalPosition(int) override {}
  void PumpMessages() override {
    ++pumps;
    if (onPump) onPump();
  }

  std::vector<std::string> labels;
  int position = 0;
  int positionSets = 0;
  int pumps = 0;
  std::function<void()> onPump;
};

class FakeFrontEnd : public FrontEnd {
 public:
  int ShowMessage(const std::string& text, const std::string& caption, MessageButtons buttons,
                  MessageIcon icon) override {
    messages.push_back({text, caption, buttons, icon});
    return answer;
  }
  std::unique_ptr<ProgressView> OpenProgressView(AbortHandler*) override {
    return std::make_unique<FakeProgressView>();
  }
  struct Message {
    std::string text, caption;
    MessageButtons buttons;
    MessageIcon icon;
  };
  std::vector<Message> messages;
  int answer = kResultNo;
};

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = ::testing::TempDir() + "zelk_session_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    m_path = mkdtemp(buf.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  std::string File(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

CKitImage Solid(uint32_t width, uint32_t height, RgbQuad color) {
  CKitImage image;
  EXPECT_TRUE(image.Create(width, height, 24));
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) image.SetPixelColor(x, y, color);
  return image;
}

void SaveAs(const CKitImage& image, const std::string& path, int32_t format) {
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(image.Encode(bytes, format));
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// A ZELK file of one colour, `width` x `height`, in PNG frames of `frame`
// pixels a side, without reduced levels, with a preview box of `preview`.
void WriteSolidZelk(const std::string& path, uint32_t width, uint32_t height, uint32_t frame,
                    uint32_t preview) {
  ZelkEncoderOptions options;
  options.frameWidth = options.frameHeight = frame;
  options.zoomMask = 0;
  options.previewWidth = options.previewHeight = preview;
  options.frameFormat = FrameFormat::Png;
  CZelkEncoder encoder(options, nullptr);
  ASSERT_TRUE(encoder.Encode(Solid(width, height, MakeRgb(10, 20, 30)), path));
}

class SessionTest : public ::testing::Test {
 protected:
  FakeFrontEnd m_frontEnd;
  CConverterSession m_session{m_frontEnd};
  FakeProgressView m_view;
};

TEST_F(SessionTest, StageLabels) {
  const struct {
    int32_t stage;
    const char* text;
  } cases[] = {
      {1, "Loading image..."},
      {2, "Saving image..."},
      {3, "Indexing colors..."},
      {4, "Creating preview image..."},
      {5, "Scaling image to next zoom..."},
      {100, "Writing frames for zoom 100%..."},
      {101, "Writing frames for zoom 50%..."},
      {102, "Writing frames for zoom 25%..."},
      {103, "Writing frames for zoom 10%..."},
      {104, "Writing frames for zoom 5%..."},
      {105, "Writing frames for zoom 2%..."},
      {106, "Writing frames for zoom 1%..."},
      {99, ""},
      {107, ""},
      {0, ""},
      {-1, ""},
  };
  m_session.SetCurrentImageName("maps/chart.kap");
  m_session.BeginBatch(&m_view);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    m_view.labels.clear();
    m_session.OnProgress(c.stage, 0);
    ASSERT_EQ(m_view.labels.size(), 1u);
    EXPECT_EQ(m_view.labels[0], std::string("maps/chart.kap: ") + c.text);
    EXPECT_EQ(m_session.GetLastStage(), c.stage);
  }
}

TEST_F(SessionTest, ReportsChangeOnlyWhatDiffersButAlwaysPump) {
  m_session.SetCurrentImageName("a.jpg");
  m_session.BeginBatch(&m_view);
  m_session.OnProgress(101, 40);
  m_session.OnProgress(101, 40);
  m_session.OnProgress(101, 41);
  m_session.OnProgress(101, 41);
  EXPECT_EQ(m_view.labels, std::vector<std::string>{"a.jpg: Writing frames for zoom 50%..."});
  EXPECT_EQ(m_view.positionSets, 2);
  EXPECT_EQ(m_view.position, 41);
  EXPECT_EQ(m_view.pumps, 4);

  // A new batch shows the stage again even when it did not change.
  m_session.EndBatch();
  m_session.BeginBatch(&m_view);
  m_session.OnProgress(101, 41);
  EXPECT_EQ(m_view.labels.size(), 2u);
  EXPECT_EQ(m_view.positionSets, 2);
}

TEST_F(SessionTest, ReportsWithoutAProgressViewShowNothing) {
  m_session.OnProgress(StageLoading, 50);
  m_session.BeginBatch(&m_view);
  m_session.EndBatch();
  m_session.OnProgress(StageLoading, 50);
  EXPECT_TRUE(m_view.labels.empty());
  EXPECT_EQ(m_view.positionSets, 0);
  EXPECT_EQ(m_view.pumps, 0);
  EXPECT_EQ(m_session.GetLastStage(), 0);
}

TEST_F(SessionTest, AbortQuestion) {
  m_session.BeginBatch(&m_view);
  // What the batch driver installs on its thread.
  const KitAbortScope scope(m_session.GetAbortFlag());

  m_frontEnd.answer = kResultNo;
  EXPECT_EQ(m_session.OnAbortRequest(), kResultNo);
  EXPECT_FALSE(m_session.IsAbortRequested());
  EXPECT_FALSE(KitAbortRequested());
  ASSERT_EQ(m_frontEnd.messages.size(), 1u);
  EXPECT_EQ(m_frontEnd.messages[0].text, "Would you like to abort current operation?");
  EXPECT_EQ(m_frontEnd.messages[0].caption, "User abort");
  EXPECT_EQ(m_frontEnd.messages[0].buttons, MessageButtons::YesNo);
  EXPECT_EQ(m_frontEnd.messages[0].icon, MessageIcon::Question);

  m_frontEnd.answer = kResultYes;
  EXPECT_EQ(m_session.OnAbortRequest(), kResultYes);
  EXPECT_TRUE(m_session.IsAbortRequested());
  EXPECT_TRUE(KitAbortRequested());

  // It lasts until a new batch begins.
  m_session.EndBatch();
  EXPECT_TRUE(m_session.IsAbortRequested());
  m_session.BeginBatch(&m_view);
  EXPECT_FALSE(m_session.IsAbortRequested());
}

TEST_F(SessionTest, ExternalAbortActsLikeYesAndStays) {
  m_session.BeginBatch(&m_view);
  const KitAbortScope scope(m_session.GetAbortFlag());
  m_session.RequestExternalAbort();
  EXPECT_TRUE(m_session.IsAbortRequested());
  EXPECT_TRUE(KitAbortRequested());
  m_session.OnProgress(StageWritingZoomBase, 3);
  EXPECT_TRUE(m_frontEnd.messages.empty());
  // It outlives the batch: the next one stops too.
  m_session.EndBatch();
  m_session.BeginBatch(&m_view);
  EXPECT_TRUE(m_session.IsAbortRequested());
}

TEST_F(SessionTest, AbortConfirmedBetweenAnEarlyClearAndBeginBatchIsKept) {
  // A front end whose progress window shows before the batch begins on
  // another thread clears the flag ahead; a Yes given in between stays.
  m_frontEnd.answer = kResultYes;
  m_session.OnAbortRequest();
  m_session.ClearAbortBeforeBatch();
  EXPECT_FALSE(m_session.IsAbortRequested());
  m_session.OnAbortRequest();
  m_session.BeginBatch(&m_view);
  EXPECT_TRUE(m_session.IsAbortRequested());
  // Only that one BeginBatch: the next batch clears the flag again.
  m_session.EndBatch();
  m_session.BeginBatch(&m_view);
  EXPECT_FALSE(m_session.IsAbortRequested());
}

// ---- Load dispatcher ----

class LoadTest : public SessionTest {
 protected:
  void SetUp() override { m_session.BeginBatch(&m_view); }
  // Each real load reports (1, 0) once, and every report pumps messages.
  int m_reports = 0;
  void Load(const std::string& name, bool preview = false) {
    const int before = m_view.pumps;
    m_session.LoadCurrentImage(name, preview);
    m_reports += m_view.pumps - before > 0 ? 1 : 0;
  }
  ScratchDir m_dir;
};

TEST_F(LoadTest, NameCacheIsByteExact) {
  const std::string a = m_dir.File("a.png");
  const std::string upper = m_dir.File("A.PNG");
  SaveAs(Solid(5, 4, MakeRgb(255, 0, 0)), a, kKitFormatPng);
  SaveAs(Solid(6, 4, MakeRgb(0, 255, 0)), upper, kKitFormatPng);

  Load(a);
  ASSERT_TRUE(m_session.GetCurrentImage().IsValid());
  EXPECT_EQ(m_session.GetCurrentImageName(), a);
  EXPECT_EQ(m_view.labels.back(), a + ": Loading image...");
  // The file changes on disk, but the same name is not loaded again and
  // nothing is reported.
  SaveAs(Solid(9, 9, MakeRgb(0, 0, 255)), a, kKitFormatPng);
  Load(a);
  EXPECT_EQ(m_reports, 1);
  EXPECT_EQ(m_session.GetCurrentImage().GetWidth(), 5u);

  Load(upper);
  EXPECT_EQ(m_reports, 2);
  EXPECT_EQ(m_session.GetCurrentImage().GetWidth(), 6u);
  Load(a);
  EXPECT_EQ(m_reports, 3);
  EXPECT_EQ(m_session.GetCurrentImage().GetWidth(), 9u);

  // A failing file is tried every time and leaves nothing behind.
  const std::string missing = m_dir.File("missing.jpg");
  Load(missing);
  Load(missing);
  EXPECT_EQ(m_reports, 5);
  EXPECT_FALSE(m_session.GetCurrentImage().IsValid());
  EXPECT_EQ(m_session.GetCurrentImageName(), "");
}

TEST_F(LoadTest, ExtensionChoosesTheReader) {
  // A PNG named .jpg: the JPEG decoder fails, the fallback loads it.
  const std::string photo = m_dir.File("photo.jpg");
  SaveAs(Solid(7, 3, MakeRgb(1, 2, 3)), photo, kKitFormatPng);
  Load(photo);
  EXPECT_EQ(m_session.GetCurrentImage().GetWidth(), 7u);

  // A ZELK file under upper-case names of every reader: only the container
  // reader accepts its bytes.
  const std::string zelk = m_dir.File("map.ZELK");
  ASSERT_NO_FATAL_FAILURE(WriteSolidZelk(zelk, 100, 50, 64, 32));
  Load(zelk);
  EXPECT_EQ(m_session.GetCurrentImage().GetWidth(), 100u);
  for (const char* other : {"map.KAP", "map.Mjp", "map.zelk.bak"}) {
    SCOPED_TRACE(other);
    std::filesystem::copy_file(zelk, m_dir.File(other));
    testing::internal::CaptureStderr();
    Load(m_dir.File(other));
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(m_session.GetCurrentImage().IsValid());
    EXPECT_EQ(m_session.GetCurrentImageName(), "");
  }
}

TEST_F(LoadTest, ZelkPreviewIsNotKeptAsTheFile) {
  const std::string zelk = m_dir.File("map.zelk");
  ASSERT_NO_FATAL_FAILURE(WriteSolidZelk(zelk, 100, 50, 64, 32));

  Load(zelk, true);
  EXPECT_LE(m_session.GetCurrentImage().GetWidth(), 32u);
  EXPECT_EQ(m_session.GetCurrentImageName(), "");
  Load(zelk, true);
  EXPECT_EQ(m_reports, 2);
  // The batch that follows reads the full picture and keeps its name.
  Load(zelk, false);
  EXPECT_EQ(m_session.GetCurrentImage().GetWidth(), 100u);
  EXPECT_EQ(m_session.GetCurrentImageName(), zelk);
  Load(zelk, false);
  Load(zelk, true);  // already the current image: no preview read either
  EXPECT_EQ(m_reports, 3);
  EXPECT_EQ(m_session.GetCurrentImage().GetWidth(), 100u);

  // Other files keep their name after a preview load.
  const std::string png = m_dir.File("p.png");
  SaveAs(Solid(3, 3, MakeRgb(9, 9, 9)), png, kKitFormatPng);
  Load(png, true);
  EXPECT_EQ(m_session.GetCurrentImageName(), png);
}

TEST_F(LoadTest, AbortDuringAZelkReadStopsTheReader) {
  const std::string zelk = m_dir.File("abort.zelk");
  ASSERT_NO_FATAL_FAILURE(WriteSolidZelk(zelk, 100, 64, 32, 16));

  // The user says Yes during the first frame report (the loading report
  // before the read is the first one): the read stops at the next frame
  // with Aborted and leaves no picture.
  const KitAbortScope scope(m_session.GetAbortFlag());
  m_frontEnd.answer = kResultYes;
  int reports = 0;
  m_view.onPump = [&] {
    if (++reports == 2) m_session.OnAbortRequest();
  };
  KitClearError();
  Load(zelk);
  EXPECT_EQ(reports, 2);
  EXPECT_TRUE(m_session.IsAbortRequested());
  EXPECT_EQ(KitTakeError().code, KitErrorCode::Aborted);
  EXPECT_FALSE(m_session.GetCurrentImage().IsValid());
  EXPECT_EQ(m_session.GetCurrentImageName(), "");
}

}  // namespace

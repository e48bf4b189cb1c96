// The encoder's worker threads change nothing in the file: every frame
// format at both depths gives the same bytes with one, two and three
// workers, also for pictures whose colours sit on the lookup cache's key
// boundaries (where the first colour looked up for a key decides the index
// of every later colour sharing it). Failures and aborts inside a threaded
// level end the run as they do on one thread.
#include <gtest/gtest.h>

#include <atomic>

#include <string>
#include <tuple>
#include <vector>

#include "core/ZelkEncoder.h"
#include "kit/KitStatus.h"
#include "core/test_util.h"

using namespace zelktest;

namespace {

ZelkEncoderOptions ThreadsOptions(int32_t encoderCode, int32_t colorDepth, int32_t frameWidth,
                            int32_t frameHeight) {
  ZelkEncoderOptions s;
  s.frameFormat = FrameFormat(encoderCode);
  s.paletteColours = colorDepth == 0;
  s.zoomMask = 253;
  s.frameWidth = uint32_t(frameWidth);
  s.frameHeight = uint32_t(frameHeight);
  return s;
}

// Many distinct colours whose low two bits vary from pixel to pixel, so the
// same cache key is met with different colours in different frames and
// frame rows; the first of them decides.
CKitImage KeyBoundaryPicture(uint32_t width, uint32_t height) {
  CKitImage image;
  EXPECT_TRUE(image.Create(width, height, 24));
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = image.GetRowFromTop(y);
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t key = (x / 5 * 7 + y / 3 * 11) % 4096;
      const uint32_t low = (x * 3 + y * 5) ^ (x >> 2);
      row[3 * x] = uint8_t(((key & 15) << 4) | (low & 3));
      row[3 * x + 1] = uint8_t(((key >> 4 & 15) << 4) | (low >> 2 & 3));
      row[3 * x + 2] = uint8_t(((key >> 8) << 4) | (low >> 4 & 3));
    }
  }
  return image;
}

std::vector<uint8_t> EncodeWith(uint32_t workers, const CKitImage& picture,
                                const ZelkEncoderOptions& settings, const std::string& path) {
  CKitImage copy = picture;
  CZelkEncoder encoder(settings, nullptr);
  encoder.SetWorkerCount(workers);
  EXPECT_EQ(encoder.GetWorkerCount(), workers);
  EXPECT_TRUE(encoder.Encode(copy, path));
  return ReadBytes(path);
}

class EncoderThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir(); }
  std::string dir_;
};

struct ThreadsPicture {
  const char* name;
  CKitImage (*make)();
};
const ThreadsPicture kThreadsPictures[] = {
    {"Map", [] { return MakeMapPicture(700, 500); }},
    {"KeyBoundaries", [] { return KeyBoundaryPicture(700, 500); }},
    {"Palette", [] { return MakePalettePicture(700, 500); }},
};

// One picture in one frame format per test, so that no test runs long.
class EncoderThreadsFormatTest : public ::testing::TestWithParam<std::tuple<ThreadsPicture, int32_t>> {
 protected:
  void SetUp() override { dir_ = MakeTempDir(); }
  std::string dir_;
};

TEST_P(EncoderThreadsFormatTest, SameBytesForEveryWorkerCount) {
  const auto& [picture, code] = GetParam();
  const CKitImage image = picture.make();
  for (int32_t depth : {0, 1}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    // 64 x 48 frames: an 11 x 11 grid with partly filled edge frames at
    // full size, single frames at the small levels.
    const ZelkEncoderOptions settings = ThreadsOptions(code, depth, 64, 48);
    const std::vector<uint8_t> one = EncodeWith(1, image, settings, dir_ + "/one.zelk");
    ASSERT_GT(one.size(), 1084u);
    for (uint32_t workers : {2u, 3u}) {
      const std::vector<uint8_t> many = EncodeWith(workers, image, settings, dir_ + "/many.zelk");
      EXPECT_TRUE(one == many) << workers << " workers: " << one.size() << " vs " << many.size() << " bytes";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPictureAndFormat, EncoderThreadsFormatTest,
                         ::testing::Combine(::testing::ValuesIn(kThreadsPictures), ::testing::Range(0, 5)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_Format" +
                                  std::to_string(std::get<1>(info.param));
                         });

TEST_F(EncoderThreadsTest, AbortInsideAThreadedLevel) {
  const std::string out = dir_ + "/abort.zelk";
  WriteBytes(out, Text("previous output"));
  CKitImage picture = MakeMapPicture(700, 500);
  RecordingSink sink;
  CZelkEncoder encoder(ThreadsOptions(0, 0, 64, 48), &sink);
  encoder.SetWorkerCount(2);
  std::atomic<bool> flag{false};
  KitAbortScope scope(&flag);
  sink.onReport = [&](int32_t stage, int32_t) {
    if (stage == StageWritingZoomBase && sink.calls.back().value >= 30) flag = true;
  };
  KitClearError();
  EXPECT_FALSE(encoder.Encode(picture, out));
  EXPECT_EQ(KitTakeError().code, KitErrorCode::Aborted);
  EXPECT_TRUE(TempFilesOf(out).empty());
  EXPECT_EQ(ReadBytes(out), Text("previous output"));
  // Writing stopped at the row after the report that raised the flag.
  EXPECT_LT(sink.calls.back().value, 40);
  EXPECT_EQ(sink.calls.back().stage, StageWritingZoomBase);
}

TEST_F(EncoderThreadsTest, FailedFrameInsideAThreadedLevel) {
  // JPEG frames wider than 65,500 pixels cannot be encoded; two frame rows
  // send them through the workers.
  const std::string out = dir_ + "/fail.zelk";
  WriteBytes(out, Text("previous output"));
  CKitImage picture = MakeMapPicture(65501, 4);
  CZelkEncoder encoder(ThreadsOptions(1, 1, 65501, 2), nullptr);
  encoder.SetWorkerCount(2);
  EXPECT_FALSE(encoder.Encode(picture, out));
  EXPECT_TRUE(TempFilesOf(out).empty());
  EXPECT_EQ(ReadBytes(out), Text("previous output"));
}

}  // namespace

// Memory that a frame worker cannot have fails the file, not the process.
#include <gtest/gtest.h>

#include "core/ZelkEncoder.h"
#include "core/test_util.h"
#include "kit/failing_allocations.h"

using namespace zelktest;

namespace {

TEST(EncoderPoolFailure, OutOfMemoryInAFrameWorkerFailsTheFile) {
  const std::string dir = MakeTempDir();
  const std::string out = dir + "/oom.zelk";
  WriteBytes(out, Text("previous output"));
  for (int32_t depth : {0, 1}) {
    SCOPED_TRACE(depth);
    ZelkEncoderOptions s;
    s.frameFormat = FrameFormat::Png;
    s.paletteColours = depth == 0;
    s.zoomMask = 253;
    s.frameWidth = 64;
    s.frameHeight = 48;
    CKitImage picture = MakeMapPicture(700, 500);
    CZelkEncoder encoder(s, nullptr);
    encoder.SetWorkerCount(2);
    {
      // Frames are 9,216 bytes of 24-bit pixels, cut on the workers; in
      // palette mode they are cut on this thread and mapped on the workers
      // into 3,072 bytes of 8-bit pixels.
      FailWorkerAllocations fail(depth == 0 ? 2000 : 8000);
      EXPECT_FALSE(encoder.Encode(picture, out));
      EXPECT_GT(fail.Failures(), 0u);
    }
    EXPECT_TRUE(TempFilesOf(out).empty());
    EXPECT_EQ(ReadBytes(out), Text("previous output"));
  }
}

}  // namespace

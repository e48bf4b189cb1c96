// Pictures large enough to be mapped from the system (huge-page aligned
// blocks) behave like small ones: zero-filled, every byte writable, copies
// and transfers independent, and sizes around the mapping boundaries work.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "kit/FileIO.h"
#include "kit/KitImage.h"
#include "kit/KitStatus.h"
#include "kit/abort_midway.h"
#include "kit/memory_probe.h"

namespace {

TEST(PixelMemory, LargePicturesAreZeroWritableAndCopyable) {
  // 1 MiB is where blocks start to be mapped; the sizes straddle it, 4 MiB
  // and a 2 MiB multiple, so the trimmed mapping's ends are exercised.
  const struct {
    uint32_t width, height;
  } sizes[] = {{512, 682}, {512, 683}, {1024, 1365}, {1024, 1366}, {1024, 2048}, {2001, 1999}, {7, 3}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    CKitImage image;
    ASSERT_TRUE(image.Create(size.width, size.height, 24));
    const size_t bytes = image.GetPixelBytes();
    const uint8_t* bits = image.GetBits();
    size_t nonZero = 0;
    for (size_t i = 0; i < bytes; ++i) nonZero += bits[i] != 0;
    EXPECT_EQ(nonZero, 0u);
    std::memset(image.GetBits(), 0x5A, bytes);
    image.GetRowFromTop(0)[0] = 1;

    CKitImage copy(image);
    image.GetRowFromTop(0)[0] = 2;
    EXPECT_EQ(copy.GetRowFromTop(0)[0], 1);
    EXPECT_EQ(copy.GetBits()[bytes - 1], 0x5A);

    CKitImage moved;
    moved.Transfer(copy);
    EXPECT_FALSE(copy.IsValid());
    ASSERT_EQ(moved.GetPixelBytes(), bytes);
    EXPECT_EQ(moved.GetRowFromTop(0)[0], 1);

    // A second Create replaces the block with a fresh zeroed one.
    ASSERT_TRUE(moved.Create(size.width, size.height, 24));
    EXPECT_EQ(moved.GetBits()[bytes - 1], 0);
  }
}

// Nothing large is filled before the work that needs it tests the abort
// flag: a gigapixel picture is reserved without its pages being touched,
// and a file read whole grows its buffer a piece at a time. Each case runs
// in a child process, whose peak resident size tells what was touched.
TEST(PixelMemory, LargeReservationsAreNotFilledBeforeAnAbortCheck) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer writes the shadow of every block it hands out";
#endif
  const std::string path = ::testing::TempDir() + "zelk_sparse_" + std::to_string(::getpid()) + ".bin";
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(512) << 20), 0);  // 512 MiB of zeros, no disk
    ::close(fd);
  }
  struct Case {
    const char* what;
    bool (*run)(const std::string& path);
    long maxGrowthKb;
  } cases[] = {
      {"a gigapixel picture reserved",
       [](const std::string&) {
         CKitImage image;
         return image.Create(32768, 32768, 8) && image.GetRowFromTop(16384)[100] == 0;
       },
       16 << 10},
      {"a file read whole, stopped at the first check",
       [](const std::string& file) {
         AbortAtCheck abort(1);
         std::vector<uint8_t> data;
         return !ReadWholeFile(file, data) && KitLastError().code == KitErrorCode::Aborted && data.empty();
       },
       16 << 10},
      {"a file read whole, stopped at the third check",
       [](const std::string& file) {
         AbortAtCheck abort(3);
         std::vector<uint8_t> data;
         return !ReadWholeFile(file, data) && KitLastError().code == KitErrorCode::Aborted;
       },
       40 << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          const long before = PeakResidentKb();
          const bool ok = c.run(path);
          _exit(ok && PeakResidentKb() - before < c.maxGrowthKb ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
  ::unlink(path.c_str());
}

}  // namespace

// Pictures large enough to be mapped from the system (huge-page aligned
// blocks) behave like small ones: zero-filled, every byte writable, copies
// and transfers independent, and sizes around the mapping boundaries work.
#include <gtest/gtest.h>

#include <cstring>

#include "kit/KitImage.h"

namespace {

TEST(PixelMemory, LargePicturesAreZeroWritableAndCopyable) {
  // 4 MiB is where blocks start to be mapped; the sizes straddle it and a
  // 2 MiB multiple, so the trimmed mapping's ends are exercised.
  const struct {
    uint32_t width, height;
  } sizes[] = {{1024, 1365}, {1024, 1366}, {1024, 2048}, {2001, 1999}, {7, 3}};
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

}  // namespace

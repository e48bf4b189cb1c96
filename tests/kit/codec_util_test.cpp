// Red and blue change places in every pixel, whatever the row's length,
// into another row or in place, and no byte past the row is touched.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kit/codecs/CodecUtil.h"

namespace {

TEST(CodecUtil, SwapRedAndBlueSwapsEveryPixelAndNoMore) {
  for (uint32_t count = 0; count <= 40; ++count) {
    SCOPED_TRACE(count);
    std::vector<uint8_t> src(size_t(count) * 3 + 16);
    for (size_t k = 0; k < src.size(); ++k) src[k] = uint8_t(k * 7 + 1);
    std::vector<uint8_t> expected(src);
    for (uint32_t i = 0; i < count; ++i) std::swap(expected[i * 3], expected[i * 3 + 2]);

    std::vector<uint8_t> dst(src.size(), 0xEE);
    SwapRedAndBlue(src.data(), count, dst.data());
    for (size_t k = 0; k < size_t(count) * 3; ++k) ASSERT_EQ(dst[k], expected[k]) << k;
    for (size_t k = size_t(count) * 3; k < dst.size(); ++k) ASSERT_EQ(dst[k], 0xEE) << k;

    std::vector<uint8_t> same(src);
    SwapRedAndBlue(same.data(), count, same.data());
    EXPECT_EQ(same, expected);
  }
}

}  // namespace

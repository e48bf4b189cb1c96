// Red and blue change places in every pixel, whatever the row's length,
// into another row or in place, and no byte past the row is touched; the
// same for differences of rows; the sums of PNG's Sub and Up filters over
// every length the vector steps and their ends divide differently.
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

TEST(CodecUtil, SwapRedAndBlueOfDifferenceSwapsEveryDifferenceAndNoMore) {
  for (uint32_t count = 0; count <= 40; ++count) {
    SCOPED_TRACE(count);
    std::vector<uint8_t> a(size_t(count) * 3 + 16), b(a.size());
    for (size_t k = 0; k < a.size(); ++k) {
      a[k] = uint8_t(k * 7 + 1);
      b[k] = uint8_t(k * 13 + 200);
    }
    std::vector<uint8_t> dst(a.size(), 0xEE);
    SwapRedAndBlueOfDifference(a.data(), b.data(), count, dst.data());
    for (uint32_t i = 0; i < count; ++i)
      for (uint32_t c = 0; c < 3; ++c)
        ASSERT_EQ(dst[i * 3 + c], uint8_t(a[i * 3 + 2 - c] - b[i * 3 + 2 - c])) << i << " " << c;
    for (size_t k = size_t(count) * 3; k < dst.size(); ++k) ASSERT_EQ(dst[k], 0xEE) << k;
  }
}

TEST(CodecUtil, SumsOfSubAndUpCountEveryByteOnce) {
  auto magnitude = [](uint8_t v) { return v < 128 ? uint64_t(v) : uint64_t(256 - v); };
  for (size_t n = 0; n <= 200; ++n) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> row(n), above(n);
    for (size_t k = 0; k < n; ++k) {
      row[k] = uint8_t(k * k * 31 + 7);    // every magnitude up to 128 comes up
      above[k] = uint8_t(k * 57 + 128);
    }
    uint64_t sub = 0, up = 0;
    for (size_t k = 0; k < n; ++k) {
      sub += magnitude(uint8_t(row[k] - (k >= 3 ? row[k - 3] : 0)));
      up += magnitude(uint8_t(row[k] - above[k]));
    }
    uint64_t gotSub = 1, gotUp = 1;
    SumsOfSubAndUp(row.data(), above.data(), n, gotSub, gotUp);
    EXPECT_EQ(gotSub, sub);
    EXPECT_EQ(gotUp, up);
  }
}

}  // namespace

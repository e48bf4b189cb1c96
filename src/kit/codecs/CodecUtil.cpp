#include "kit/codecs/CodecUtil.h"

#include "kit/CpuFeatures.h"

#ifdef KIT_X86_TARGETS
#include <immintrin.h>
#endif

namespace {

void SwapRedAndBlueLoop(const uint8_t* src, uint32_t count, uint8_t* dst) {
  for (uint32_t i = 0; i < count; ++i, src += 3, dst += 3) {
    const uint8_t first = src[0];
    dst[0] = src[2];
    dst[1] = src[1];
    dst[2] = first;
  }
}

#ifdef KIT_X86_TARGETS
// Five pixels a step: sixteen bytes in, the five pixels swapped and the
// sixteenth byte as it was, sixteen bytes out; the next step starts on that
// byte. Whole steps end at least one byte before the row does.
__attribute__((target("ssse3"))) void SwapRedAndBlueSsse3(const uint8_t* src, uint32_t count, uint8_t* dst) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
  uint32_t i = 0;
  for (; i + 6 <= count; i += 5) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + size_t(i) * 3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + size_t(i) * 3), _mm_shuffle_epi8(v, order));
  }
  SwapRedAndBlueLoop(src + size_t(i) * 3, count - i, dst + size_t(i) * 3);
}
#endif

}  // namespace

void SwapRedAndBlue(const uint8_t* src, uint32_t count, uint8_t* dst) {
#ifdef KIT_X86_TARGETS
  if (KitCpuHasSsse3()) return SwapRedAndBlueSsse3(src, count, dst);
#endif
  SwapRedAndBlueLoop(src, count, dst);
}

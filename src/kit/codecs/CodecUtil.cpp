/*
 * Swaps the outer bytes of three-byte pixels, either directly or on the difference of two rows,
 * adds up the magnitudes of a row's differences, and words the refusal of a declared canvas. The
 * public pixel functions choose a vector version by what the CPU reports. The vector versions pass
 * what their steps leave over to narrower code, ending in plain loops that also serve as the
 * fallback.
 */
#include "kit/codecs/CodecUtil.h"

#include "kit/CpuFeatures.h"

#ifdef KIT_X86_TARGETS
#include <immintrin.h>
#endif

namespace {

void SwapRedAndBlueLoop(const uint8_t* src, uint32_t count, uint8_t* dst) {
  for (uint32_t i = 0; i < count; ++i, src += 3, dst += 3) {
    // Saved before dst[0] is written, which lets `dst` be the same row as `src`.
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
  // A step touches 16 bytes, one more than five pixels hold, so six must remain. With 11 pixels,
  // steps run at 0 and 5 and the loop below does the last one.
  for (; i + 6 <= count; i += 5) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + size_t(i) * 3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + size_t(i) * 3), _mm_shuffle_epi8(v, order));
  }
  SwapRedAndBlueLoop(src + size_t(i) * 3, count - i, dst + size_t(i) * 3);
}
#endif

// `dst` must not overlap the inputs: dst[0] is written before a[0] and b[0] are read.
void SwapRedAndBlueOfDifferenceLoop(const uint8_t* a, const uint8_t* b, uint32_t count, uint8_t* dst) {
  for (uint32_t i = 0; i < count; ++i, a += 3, b += 3, dst += 3) {
    dst[0] = uint8_t(a[2] - b[2]);
    dst[1] = uint8_t(a[1] - b[1]);
    dst[2] = uint8_t(a[0] - b[0]);
  }
}

// A signed byte's magnitude (128 for -128).
inline uint32_t Magnitude(uint8_t v) { return v < 128 ? v : 256u - v; }

void SumsOfSubAndUpLoop(const uint8_t* row, const uint8_t* above, size_t begin, size_t n, uint64_t& sub,
                        uint64_t& up) {
  // `begin` must be at least 3, since row[k - 3] is read. The totals are added to, not reset, so a
  // caller can continue sums it has begun.
  for (size_t k = begin; k < n; ++k) {
    // The difference wraps modulo 256 before it is measured: 2 - 250 gives 8 and counts 8, while
    // 250 - 5 gives 245 and counts 11.
    sub += Magnitude(uint8_t(row[k] - row[k - 3]));
    up += Magnitude(uint8_t(row[k] - above[k]));
  }
}

#ifdef KIT_X86_TARGETS
// As SwapRedAndBlueSsse3, on the differences; with AVX2 ten pixels a step,
// five in each half (the second half's first byte overwrites the first
// half's last).
__attribute__((target("ssse3"))) void SwapRedAndBlueOfDifferenceSsse3(const uint8_t* a, const uint8_t* b,
                                                                      uint32_t count, uint8_t* dst,
                                                                      uint32_t i = 0) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
  for (; i + 6 <= count; i += 5) {
    const size_t at = size_t(i) * 3;
    const __m128i d = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at)),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at)));
    // The sixteenth byte stored is a difference not yet swapped. At least one pixel still follows,
    // so the next step or the closing loop overwrites it.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + at), _mm_shuffle_epi8(d, order));
  }
  SwapRedAndBlueOfDifferenceLoop(a + size_t(i) * 3, b + size_t(i) * 3, count - i, dst + size_t(i) * 3);
}

__attribute__((target("avx2"))) void SwapRedAndBlueOfDifferenceAvx2(const uint8_t* a, const uint8_t* b,
                                                                    uint32_t count, uint8_t* dst) {
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15,  //
                                         2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
  uint32_t i = 0;
  // The two halves start 15 bytes apart and together cover 31 bytes, ten pixels and one byte, so
  // eleven pixels must remain. With 21 pixels, steps run at 0 and 10 and one pixel is left.
  for (; i + 11 <= count; i += 10) {
    const size_t at = size_t(i) * 3;
    const __m256i d = _mm256_sub_epi8(
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(a + at + 15), reinterpret_cast<const __m128i*>(a + at)),
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(b + at + 15), reinterpret_cast<const __m128i*>(b + at)));
    // The shuffle works within each 128-bit half, which is why the order is given twice and each
    // half is loaded at a pixel boundary.
    const __m256i swapped = _mm256_shuffle_epi8(d, order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + at), _mm256_castsi256_si128(swapped));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + at + 15), _mm256_extracti128_si256(swapped, 1));
  }
  _mm256_zeroupper();  // as above
  // Continues at pixel i with at most ten left: one more five-pixel step if six or more remain,
  // then the plain loop.
  SwapRedAndBlueOfDifferenceSsse3(a, b, count, dst, i);
}

// 32 bytes a step from byte 3 on; the magnitudes summed by SAD against zero.
__attribute__((target("avx2"))) void SumsOfSubAndUpAvx2(const uint8_t* row, const uint8_t* above, size_t n,
                                                        uint64_t& sub, uint64_t& up) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i subs = zero, ups = zero;
  size_t k = 3;
  for (; k + 32 <= n; k += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + k));
    const __m256i left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + k - 3));
    const __m256i over = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(above + k));
    // The absolute value of -128 stays 0x80, which SAD reads as unsigned 128, matching Magnitude.
    // SAD adds each group of eight bytes into a 64-bit lane, so the sums don't overflow a byte.
    subs = _mm256_add_epi64(subs, _mm256_sad_epu8(_mm256_abs_epi8(_mm256_sub_epi8(v, left)), zero));
    ups = _mm256_add_epi64(ups, _mm256_sad_epu8(_mm256_abs_epi8(_mm256_sub_epi8(v, over)), zero));
  }
  // From 35 bytes on, base is at least 3, so the load at base - 3 stays inside the row. Shorter
  // rows are left to the closing loop.
  if (k < n && n >= 35) {
    // The last 32 bytes, those already counted (the first k - base, 1 to
    // 31 of them) masked out.
    const size_t base = n - 32;
    const __m256i lanes = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                           21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    // With n = 40 the loop has counted bytes 3 to 34, so k is 35 and base 8. Lanes above 26 are
    // kept, which are bytes 35 to 39.
    const __m256i keep = _mm256_cmpgt_epi8(lanes, _mm256_set1_epi8(char(k - base - 1)));
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + base));
    const __m256i left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + base - 3));
    const __m256i over = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(above + base));
    const __m256i subPart = _mm256_and_si256(_mm256_abs_epi8(_mm256_sub_epi8(v, left)), keep);
    const __m256i upPart = _mm256_and_si256(_mm256_abs_epi8(_mm256_sub_epi8(v, over)), keep);
    subs = _mm256_add_epi64(subs, _mm256_sad_epu8(subPart, zero));
    ups = _mm256_add_epi64(ups, _mm256_sad_epu8(upPart, zero));
    k = n;
  }
  alignas(32) uint64_t totals[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(totals), subs);
  sub += totals[0] + totals[1] + totals[2] + totals[3];
  _mm256_store_si256(reinterpret_cast<__m256i*>(totals), ups);
  up += totals[0] + totals[1] + totals[2] + totals[3];
  // The compiler leaves the upper halves set before a tail call; the SSE
  // code of other libraries that runs next pays for that on every
  // instruction.
  _mm256_zeroupper();
  // Does nothing once k has reached n; for rows under 35 bytes it counts everything from byte 3.
  SumsOfSubAndUpLoop(row, above, k, n, sub, up);
}
#endif

}  // namespace

void SwapRedAndBlueOfDifference(const uint8_t* a, const uint8_t* b, uint32_t count, uint8_t* dst) {
#ifdef KIT_X86_TARGETS
  // Tested before SSSE3 to take the wider step; the AVX2 version itself finishes in the SSSE3 one,
  // which CPUs with AVX2 also support.
  if (KitCpuHasAvx2()) return SwapRedAndBlueOfDifferenceAvx2(a, b, count, dst);
  if (KitCpuHasSsse3()) return SwapRedAndBlueOfDifferenceSsse3(a, b, count, dst);
#endif
  SwapRedAndBlueOfDifferenceLoop(a, b, count, dst);
}

void SumsOfSubAndUp(const uint8_t* row, const uint8_t* above, size_t n, uint64_t& sub, uint64_t& up) {
  // Cleared here because the helpers only add to the totals.
  sub = 0;
  up = 0;
  // The first three bytes have no pixel to their left, so `sub` counts the byte itself. They are
  // handled here to let the helpers read row[k - 3] freely; n may be below 3.
  for (size_t k = 0; k < n && k < 3; ++k) {
    sub += Magnitude(row[k]);
    up += Magnitude(uint8_t(row[k] - above[k]));
  }
  if (n <= 3) return;
#ifdef KIT_X86_TARGETS
  if (KitCpuHasAvx2()) return SumsOfSubAndUpAvx2(row, above, n, sub, up);
#endif
  SumsOfSubAndUpLoop(row, above, 3, n, sub, up);
}

void SwapRedAndBlue(const uint8_t* src, uint32_t count, uint8_t* dst) {
#ifdef KIT_X86_TARGETS
  if (KitCpuHasSsse3()) return SwapRedAndBlueSsse3(src, count, dst);
#endif
  SwapRedAndBlueLoop(src, count, dst);
}

bool RefuseDeclaredCanvas(const char* format, const char* canvas, uint64_t width, uint64_t height,
                          uint64_t dataBytes, const char* detail) {
  // With a `detail`, `dataBytes` is not reported. The casts make the arguments match %llu whatever
  // type uint64_t is on the platform.
  if (detail != nullptr) {
    return KitFailf(KitErrorCode::TooLarge, "%s: %s %llu x %llu is more than its image data can fill (%s)", format,
                    canvas, (unsigned long long)width, (unsigned long long)height, detail);
  }
  return KitFailf(KitErrorCode::TooLarge,
                  "%s: %s %llu x %llu is more than its image data can fill (%llu bytes of image data)", format, canvas,
                  (unsigned long long)width, (unsigned long long)height, (unsigned long long)dataBytes);
}

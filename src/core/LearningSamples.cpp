/*
 * Gathers the pixels a palette is learned from while rows pass in any order. Begin works out the
 * walk through the picture and, when samples are sparse, lists them by row. TakeRow then copies a
 * row's samples to their places in the learner's order, either from that list or by solving for
 * the sample number of a pixel. TakeImage feeds it a whole picture.
 */
#include "core/LearningSamples.h"

#include <new>
#include <string>

#include "core/ColorIndexer.h"
#include "kit/KitStatus.h"

namespace {

uint64_t MulMod(uint64_t a, uint64_t b, uint64_t m) {
  return uint64_t((unsigned __int128)a * b % m);
}

// The inverse of a modulo m (a and m coprime, m >= 1).
uint64_t InverseMod(uint64_t a, uint64_t m) {
  // Modulo 1 every number is 0.
  if (m == 1) return 0;
  // Extended Euclid: oldS x a = oldR (mod m) holds after each round, so once oldR is 1, oldS is
  // the inverse. It may be negative: for a = 2 and m = 5 it ends at -2, which becomes 3 below.
  // Signed 128-bit values leave room for that.
  __int128 oldR = __int128(a % m), r = __int128(m), oldS = 1, s = 0;
  while (r != 0) {
    const __int128 q = oldR / r;
    __int128 t = oldR - q * r;
    oldR = r;
    r = t;
    t = oldS - q * s;
    oldS = s;
    s = t;
  }
  __int128 inverse = oldS % __int128(m);
  if (inverse < 0) inverse += m;
  return uint64_t(inverse);
}

}  // namespace

bool CLearningSamples::Begin(uint32_t width, uint32_t height, int32_t samplingFactor) {
  m_samples.clear();
  m_width = width;
  m_height = height;
  m_count = 0;
  if (width == 0 || height == 0)
    return KitFail(KitErrorCode::Unsupported, "colour indexing: an empty picture");
  m_pixels = uint64_t(width) * height;
  m_factor = CColorIndexer::EffectiveSamplingFactor(width, height, samplingFactor);
  m_count = m_pixels / uint64_t(m_factor);
  // Checked before anything is allocated. The limit also lets sample numbers fit the 32-bit
  // entries of m_byRow.
  if (m_count > kMaxSamples)
    return KitFail(KitErrorCode::TooLarge,
                   "colour indexing: learning a palette would look at " + std::to_string(m_count) +
                       " pixels, more than " + std::to_string(kMaxSamples));
  // The step is asked for in bytes, three a pixel; dividing by 3 turns it into pixels.
  const uint64_t prime = uint64_t(CColorIndexer::LearningStep(int64_t(m_pixels) * 3)) / 3;
  m_gcd = m_pixels % prime == 0 ? prime : 1;
  m_period = m_pixels / m_gcd;
  // When the prime divides the pixel count, prime / gcd is 1 and sample numbers repeat every
  // m_period.
  m_inverse = InverseMod(prime / m_gcd, m_period);
  m_rowStart.clear();
  m_byRow.clear();
  try {
    m_samples.assign(size_t(m_count) * 3, 0);
    if (m_count * 16 <= m_pixels) {
      // Sample i lies at pixel (i x prime) mod N (storage order): count the
      // samples of each row, then place each in its row's run.
      m_rowStart.assign(size_t(height) + 1, 0);
      uint64_t q = 0;
      for (uint64_t i = 0; i < m_count; ++i) {
        // Storage order starts at the bottom line, hence the flip. Counting one entry further on
        // makes the running sum below leave each row's start in m_rowStart[y].
        ++m_rowStart[height - 1 - size_t(q / width) + 1];
        q += prime;
        if (q >= m_pixels) q %= m_pixels;
      }
      for (size_t y = 0; y < height; ++y) m_rowStart[y + 1] += m_rowStart[y];
      // A moving copy of the starts, so that m_rowStart itself stays intact for TakeRow.
      std::vector<uint32_t> next(m_rowStart.begin(), m_rowStart.end() - 1);
      m_byRow.resize(size_t(m_count) * 2);
      q = 0;
      for (uint64_t i = 0; i < m_count; ++i) {
        const size_t at = next[height - 1 - size_t(q / width)]++;
        m_byRow[at * 2] = uint32_t(i);
        m_byRow[at * 2 + 1] = uint32_t(q % width);
        q += prime;
        if (q >= m_pixels) q %= m_pixels;
      }
    }
  } catch (const std::bad_alloc&) {
    m_rowStart.clear();
    m_byRow.clear();
    return KitFail(KitErrorCode::NoMemory, kNotEnoughMemoryText);
  }
  return true;
}

void CLearningSamples::TakeRow(uint32_t y, const uint8_t* bgr) {
  if (m_count == 0 || y >= m_height) return;
  uint8_t* out = m_samples.data();
  // The list came from the walk itself, so it holds whether or not the prime divides the pixel
  // count.
  if (!m_rowStart.empty()) {
    for (size_t k = m_rowStart[y]; k < m_rowStart[y + 1]; ++k) {
      const size_t i = m_byRow[k * 2], x = m_byRow[k * 2 + 1];
      out[i * 3] = bgr[x * 3];
      out[i * 3 + 1] = bgr[x * 3 + 1];
      out[i * 3 + 2] = bgr[x * 3 + 2];
    }
    return;
  }
  const uint64_t first = uint64_t(m_height - 1 - y) * m_width;  // pixel number in storage order
  if (m_gcd == 1) {
    // Sample numbers of neighbouring pixels differ by the inverse.
    uint64_t i = MulMod(first, m_inverse, m_pixels);
    for (uint32_t x = 0; x < m_width; ++x) {
      if (i < m_count) {
        out[i * 3] = bgr[size_t(x) * 3];
        out[i * 3 + 1] = bgr[size_t(x) * 3 + 1];
        out[i * 3 + 2] = bgr[size_t(x) * 3 + 2];
      }
      i += m_inverse;
      // Both terms are below m_pixels, so one subtraction is enough.
      if (i >= m_pixels) i -= m_pixels;
    }
    return;
  }
  // The prime divides the pixel count: only pixels at multiples of it are
  // sampled, each once per period.
  for (uint32_t x = 0; x < m_width; ++x) {
    const uint64_t q = first + x;
    if (q % m_gcd != 0) continue;
    // With a prime of 3 and 12 pixels the period is 4: pixel 6 is sample 2, then 6 and 10, as far
    // as m_count reaches.
    for (uint64_t i = MulMod(q / m_gcd, m_inverse, m_period); i < m_count; i += m_period) {
      out[i * 3] = bgr[size_t(x) * 3];
      out[i * 3 + 1] = bgr[size_t(x) * 3 + 1];
      out[i * 3 + 2] = bgr[size_t(x) * 3 + 2];
    }
  }
}

void CLearningSamples::TakeImage(const CKitImage& image) {
  if (!image.IsValid() || image.GetBpp() != 24 || image.GetWidth() != m_width ||
      image.GetHeight() != m_height)
    return;
  for (uint32_t y = 0; y < m_height; ++y) TakeRow(y, image.GetRowFromTop(y));
}

// Resampling: exact integer area averaging when both axes shrink, double
// precision cubic / bilinear interpolation otherwise. Results are identical
// on every machine: the integer path is exact, and the double path uses a
// fixed order of operations (no fused multiply-add contraction in ISO C++
// builds).
#include "kit/KitResample.h"

// GCC builds in ISO mode never fuse multiply and add across or within
// statements; clang would within a statement unless told otherwise.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "kit/CpuFeatures.h"
#include "kit/KitStatus.h"
#include "kit/NearestColor.h"
#include "kit/WorkerPool.h"

#ifdef KIT_X86_TARGETS
#include <immintrin.h>
#endif

namespace {

uint64_t Gcd(uint64_t a, uint64_t b) {
  while (b != 0) {
    a %= b;
    std::swap(a, b);
  }
  return a;
}

// Keys cubic convolution weights (a = -0.5) for the pixels i0 - 1 .. i0 + 2
// around a position i0 + t, 0 <= t < 1.
void CubicWeights(double t, double w[4]) {
  const double t2 = t * t;
  const double t3 = t2 * t;
  w[0] = (-t3 + 2.0 * t2 - t) * 0.5;
  w[1] = (3.0 * t3 - 5.0 * t2 + 2.0) * 0.5;
  w[2] = (-3.0 * t3 + 4.0 * t2 + t) * 0.5;
  w[3] = (t3 - t2) * 0.5;
}

// One destination coordinate's taps while a table is built.
struct Run {
  std::vector<uint32_t> index;
  std::vector<uint64_t> units;
  std::vector<double> weight;

  void Clear() {
    index.clear();
    units.clear();
    weight.clear();
  }
  // Adds a tap at a source coordinate clamped to [0, size - 1]; taps that
  // land on the same source pixel are merged.
  void Add(int64_t raw, uint32_t size, double w, uint64_t u) {
    const uint32_t i = uint32_t(std::clamp<int64_t>(raw, 0, int64_t(size) - 1));
    if (index.empty() || i > index.back()) {  // the usual case: taps arrive in order
      index.push_back(i);
      weight.push_back(w);
      units.push_back(u);
      return;
    }
    auto it = std::find(index.begin(), index.end(), i);
    if (it != index.end()) {
      const size_t k = size_t(it - index.begin());
      weight[k] += w;
      units[k] += u;
      return;
    }
    auto pos = std::upper_bound(index.begin(), index.end(), i);
    const size_t k = size_t(pos - index.begin());
    index.insert(pos, i);
    weight.insert(weight.begin() + ptrdiff_t(k), w);
    units.insert(units.begin() + ptrdiff_t(k), u);
  }
};

// Source position of the centre of destination coordinate d, in source
// pixel units (pixel i centred on i): ((d + 0.5) * S / D) - 0.5 with S and D
// reduced by their common divisor.
double MappedPosition(uint64_t d, uint64_t s, uint64_t dd) {
  return double(int64_t((2 * d + 1) * s) - int64_t(dd)) / double(2 * dd);
}

CResampler::Taps BuildTaps(uint32_t sourceSize, uint32_t destSize, ResampleAxisRule rule) {
  CResampler::Taps taps;
  const uint64_t g = Gcd(sourceSize, destSize);
  // In these units a destination pixel spans s and a source pixel spans d.
  const uint64_t s = sourceSize / g, d = destSize / g;
  taps.unitTotal = s;
  taps.first.reserve(size_t(destSize) + 1);
  Run run;
  for (uint64_t x = 0; x < destSize; ++x) {
    run.Clear();
    const uint64_t lo = x * s, hi = (x + 1) * s;
    switch (rule) {
      case ResampleAxisRule::kArea:
        for (uint64_t i = lo / d; i * d < hi; ++i) {
          const uint64_t overlap = std::min(hi, (i + 1) * d) - std::max(lo, i * d);
          run.Add(int64_t(i), sourceSize, double(overlap) / double(s), overlap);
        }
        break;
      case ResampleAxisRule::kCubicOverArea:
        for (uint64_t i = lo / d; i * d < hi; ++i) {
          const uint64_t a = std::max(lo, i * d), b = std::min(hi, (i + 1) * d);
          const double share = double(b - a) / double(s);
          const double p = double(int64_t(a + b) - int64_t(d)) / double(2 * d);
          const double base = std::floor(p);
          double w[4];
          CubicWeights(p - base, w);
          for (int k = 0; k < 4; ++k) run.Add(int64_t(base) - 1 + k, sourceSize, share * w[k], 0);
        }
        break;
      case ResampleAxisRule::kCubic: {
        const double p = MappedPosition(x, s, d);
        const double base = std::floor(p);
        double w[4];
        CubicWeights(p - base, w);
        for (int k = 0; k < 4; ++k) run.Add(int64_t(base) - 1 + k, sourceSize, w[k], 0);
        break;
      }
      case ResampleAxisRule::kBilinear: {
        const double p = MappedPosition(x, s, d);
        const double base = std::floor(p);
        const double t = p - base;
        run.Add(int64_t(base), sourceSize, 1.0 - t, 0);
        run.Add(int64_t(base) + 1, sourceSize, t, 0);
        break;
      }
    }
    taps.first.push_back(uint32_t(taps.index.size()));
    uint32_t kept = 0;
    for (size_t k = 0; k < run.index.size(); ++k) {
      if (run.weight[k] == 0.0 && run.units[k] == 0) continue;
      taps.index.push_back(run.index[k]);
      taps.weight.push_back(run.weight[k]);
      taps.units.push_back(run.units[k]);
      ++kept;
    }
    taps.maxRun = std::max(taps.maxRun, kept);
  }
  taps.first.push_back(uint32_t(taps.index.size()));
  return taps;
}

}  // namespace

// Maps result colours onto a palette picture's entries (the nearest by
// squared distance, the first of equals, as CKitImage::GetNearestIndex),
// remembering exact 24-bit colours already looked up (a colour's answer
// never depends on the cache).
class CPaletteMapper {
 public:
  explicit CPaletteMapper(const CKitImage& target)
      : m_nearest(target.GetPalette(), target.GetPaletteSize()), m_keys(kSize, kEmpty), m_values(kSize) {}
  uint8_t Map(uint8_t blue, uint8_t green, uint8_t red) {
    const uint32_t key = uint32_t(blue) | (uint32_t(green) << 8) | (uint32_t(red) << 16);
    const uint32_t slot = (key * 2654435761u) >> (32 - kBits);
    if (m_keys[slot] != key) {
      m_keys[slot] = key;
      m_values[slot] = m_nearest.Find(red, green, blue);
    }
    return m_values[slot];
  }

 private:
  static constexpr uint32_t kBits = 15;
  static constexpr uint32_t kSize = 1u << kBits;
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  CNearestColor m_nearest;
  std::vector<uint32_t> m_keys;
  std::vector<uint8_t> m_values;
};

namespace {

void WriteRow(const uint8_t* bgr, uint32_t yFromTop, CKitImage& out, CPaletteMapper* mapper) {
  if (out.GetBpp() == 24) {
    std::memcpy(out.GetRowFromTop(yFromTop), bgr, size_t(out.GetWidth()) * 3);
    return;
  }
  const uint32_t storageRow = out.GetHeight() - 1 - yFromTop;
  if (out.GetBpp() == 8) {
    uint8_t* row = out.GetRow(storageRow);
    for (uint32_t x = 0; x < out.GetWidth(); ++x, bgr += 3) row[x] = mapper->Map(bgr[0], bgr[1], bgr[2]);
    return;
  }
  for (uint32_t x = 0; x < out.GetWidth(); ++x, bgr += 3)
    out.SetPixelIndex(x, storageRow, mapper->Map(bgr[0], bgr[1], bgr[2]));
}

template <typename Value, typename Weight>
void FilterRow(const uint8_t* source, const CResampler::Taps& taps, const std::vector<Weight>& weights,
               Value* out, uint32_t width) {
  const uint32_t* index = taps.index.data();
  const Weight* weight = weights.data();
  for (uint32_t x = 0; x < width; ++x, out += 3) {
    Value b = 0, g = 0, r = 0;
    for (uint32_t t = taps.first[x], end = taps.first[x + 1]; t < end; ++t) {
      const uint8_t* p = source + size_t(index[t]) * 3;
      const Weight w = weight[t];
      b += Value(p[0] * w);
      g += Value(p[1] * w);
      r += Value(p[2] * w);
    }
    out[0] = b;
    out[1] = g;
    out[2] = r;
  }
}

}  // namespace

CResampleStream::CResampleStream(std::shared_ptr<const CResampler::Taps> x,
                                 std::shared_ptr<const CResampler::Taps> y, uint32_t width,
                                 bool integer, uint32_t y0, uint32_t y1)
    : m_x(std::move(x)), m_y(std::move(y)), m_width(width), m_integer(integer), m_begin(y0), m_next(y0),
      m_end(y1) {
  // The first source row each destination row from d on still needs: the
  // least first tap of the runs from d to the end. Runs move down the
  // picture, but a run whose outer taps weigh nothing (dropped) can start
  // below the next one's start.
  m_firstNeeded.resize(size_t(y1 - y0) + 1, UINT32_MAX);
  for (uint32_t d = y1; d-- > y0;) {
    const uint32_t first = m_y->first[d] < m_y->first[d + 1] ? m_y->index[m_y->first[d]] : UINT32_MAX;
    m_firstNeeded[d - y0] = std::min(first, m_firstNeeded[d - y0 + 1]);
  }
  // Rows kept at once: those from the first row still needed to the last
  // row given, which the next destination row does not reach beyond.
  uint32_t span = 1;
  for (uint32_t d = y0; d < y1; ++d) {
    if (m_y->first[d + 1] > m_y->first[d])
      span = std::max(span, m_y->index[m_y->first[d + 1] - 1] - m_firstNeeded[d - y0] + 1);
  }
  m_capacity = span;
  const size_t w3 = size_t(m_width) * 3;
  if (m_integer && y1 > y0) {
    // Columns first needs every run non-empty, runs that start in order,
    // and few destination rows sharing a source row (true when shrinking).
    bool fits = true;
    uint32_t open = 1;
    for (uint32_t d = y0; fits && d < y1; ++d) {
      if (m_y->first[d + 1] <= m_y->first[d] ||
          (d > y0 && m_y->index[m_y->first[d]] < m_y->index[m_y->first[d - 1]])) {
        fits = false;
        break;
      }
      const uint32_t last = m_y->index[m_y->first[d + 1] - 1];
      uint32_t sharing = 1;
      // Counted up to one past the bound: enlarging runs share rows widely.
      for (uint32_t e = d + 1; sharing <= 4 && e < y1 && m_y->first[e + 1] > m_y->first[e] &&
                               m_y->index[m_y->first[e]] <= last;
           ++e)
        ++sharing;
      open = std::max(open, sharing);
      if (open > 4) fits = false;
    }
    for (uint32_t d = y0; fits && d < y1; ++d) {
      for (uint32_t t = m_y->first[d]; t < m_y->first[d + 1]; ++t) fits = fits && m_y->units[t] <= 0xFFFF;
    }
    uint32_t sourceWidth = 0;
    for (uint32_t i : m_x->index) sourceWidth = std::max(sourceWidth, i + 1);
    if (fits && sourceWidth > 0) {
      m_columnsFirst = true;
      m_open = open;
      m_sourceValues = size_t(sourceWidth) * 3;
      // A column sum is at most 255 * unitTotal(y) < 2^28 (sides are at
      // most 2^20): 32 bits hold it, 16 bits when unitTotal(y) is small.
      m_narrowSums = 255 * m_y->unitTotal <= 0xFFFF;
      // Each destination column the plain sum of the same number of source
      // columns, one after another?
      const uint32_t k = m_x->unitTotal;
      bool box = k != 0 && k <= 0xFFFF && m_x->index.size() == size_t(m_width) * k;
      for (uint32_t x = 0; box && x < m_width; ++x) {
        box = m_x->first[x] == x * k;
        for (uint32_t i = 0; box && i < k; ++i)
          box = m_x->index[size_t(x) * k + i] == x * k + i && m_x->units[size_t(x) * k + i] == 1;
      }
      m_boxX = box ? k : 0;
      m_columnSums.resize((m_open * m_sourceValues * (m_narrowSums ? 2 : 4) + 3) / 4);
      m_columnStarted.assign(m_open, 0);
      if (!m_narrowSums) {
        // A whole source row weighs the most any row does; plain sums of up
        // to 257 of them fit 16 bits.
        uint64_t whole = 0;
        for (uint32_t d = y0; d < y1; ++d)
          for (uint32_t t = m_y->first[d]; t < m_y->first[d + 1]; ++t) whole = std::max(whole, m_y->units[t]);
        bool few = whole > 1;
        for (uint32_t d = y0; few && d < y1; ++d) {
          uint32_t count = 0;
          for (uint32_t t = m_y->first[d]; t < m_y->first[d + 1]; ++t) count += m_y->units[t] == whole;
          few = count <= 257;
        }
        if (few) {
          m_wholeUnits = uint16_t(whole);
          m_wholeSums.resize(m_open * m_sourceValues);
          m_wholeStarted.assign(m_open, 0);
        }
      }
      m_result.resize(w3);
      return;
    }
  }
  if (m_integer) {
    m_rowsInt.resize(m_capacity * w3);
    m_accInt.resize(w3);
  } else {
    m_rowsDouble.resize(m_capacity * w3);
    m_accDouble.resize(w3);
  }
  m_result.resize(w3);
}

CResampleStream::CResampleStream(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t width,
                                 uint32_t height, ResampleAxisRule ruleX, ResampleAxisRule ruleY)
    : CResampleStream(std::make_shared<const CResampler::Taps>(BuildTaps(sourceWidth, width, ruleX)),
                      std::make_shared<const CResampler::Taps>(BuildTaps(sourceHeight, height, ruleY)),
                      width, ruleX == ResampleAxisRule::kArea && ruleY == ResampleAxisRule::kArea, 0,
                      height) {}

uint32_t CResampleStream::FirstRowNeeded() const {
  if (m_next >= m_end) return UINT32_MAX;
  return m_firstNeeded[m_next - m_begin];
}

namespace {

// sums[k] = values[k] * weight, or with kAdd sums[k] += values[k] *
// weight. Bytes with weights of 16 bits let the products be formed 16 bits
// wide. The loop is also compiled for AVX2, taken where the processor has
// it (the sums are the same integers either way).
template <bool kAdd, typename Sum, typename Value>
__attribute__((always_inline)) inline void ColumnSumsLoop(const Value* __restrict values, uint16_t weight,
                                                          Sum* __restrict sums, size_t n) {
  for (size_t k = 0; k < n; ++k)
    sums[k] = Sum((kAdd ? sums[k] : Sum(0)) + Sum(uint16_t(values[k])) * Sum(weight));
}

#ifdef KIT_X86_TARGETS
template <bool kAdd, typename Sum, typename Value>
__attribute__((target("avx2"))) void ColumnSumsAvx2(const Value* __restrict values, uint16_t weight,
                                                    Sum* __restrict sums, size_t n) {
  ColumnSumsLoop<kAdd, Sum, Value>(values, weight, sums, n);
}
#endif

template <bool kAdd, typename Sum, typename Value = uint8_t>
void ColumnSums(const Value* values, uint16_t weight, Sum* sums, size_t n) {
#ifdef KIT_X86_TARGETS
  if (KitCpuHasAvx2()) return ColumnSumsAvx2<kAdd, Sum, Value>(values, weight, sums, n);
#endif
  ColumnSumsLoop<kAdd, Sum, Value>(values, weight, sums, n);
}

// sums[k] = first[k] + second[k], or with kAdd sums[k] += first[k] +
// second[k], 16 bits wide: two source rows into one destination row's plain
// sums in one pass over them. Also compiled for AVX2.
template <bool kAdd>
__attribute__((always_inline)) inline void TwoRowSumsLoop(const uint8_t* __restrict first,
                                                        const uint8_t* __restrict second,
                                                        uint16_t* __restrict sums, size_t n) {
  for (size_t k = 0; k < n; ++k)
    sums[k] = uint16_t((kAdd ? sums[k] : 0) + uint16_t(first[k]) + uint16_t(second[k]));
}

#ifdef KIT_X86_TARGETS
template <bool kAdd>
__attribute__((target("avx2"))) void TwoRowSumsAvx2(const uint8_t* __restrict first, const uint8_t* __restrict second,
                                                  uint16_t* __restrict sums, size_t n) {
  TwoRowSumsLoop<kAdd>(first, second, sums, n);
}
#endif

template <bool kAdd>
void TwoRowSums(const uint8_t* first, const uint8_t* second, uint16_t* sums, size_t n) {
#ifdef KIT_X86_TARGETS
  if (KitCpuHasAvx2()) return TwoRowSumsAvx2<kAdd>(first, second, sums, n);
#endif
  TwoRowSumsLoop<kAdd>(first, second, sums, n);
}

// floor(n / d) for every n below 2^kBits, by a multiplication and a shift:
// with 2^l >= d and m = ceil(2^(kBits + l) / d), n * m / 2^(kBits + l)
// exceeds n / d by less than n / 2^(kBits + l) < 1 / d, too little to reach
// the next integer. m is at most 2^(kBits + 1) + 1; Product holds n * m.
template <typename Value, typename Product, uint32_t kBits>
class CExactDivider {
 public:
  explicit CExactDivider(uint64_t d) {
    uint32_t l = 0;
    while (l < 63 && (uint64_t(1) << l) < d) ++l;
    m_shift = kBits + l;
    m_multiplier = uint64_t(((Product(1) << m_shift) + d - 1) / d);
  }
  uint8_t Quotient(Value n) const { return uint8_t((Product(n) * m_multiplier) >> m_shift); }

 private:
  uint64_t m_multiplier;
  uint32_t m_shift;
};

// Every destination sum is below 2^48: at most 255 * unitTotal(x) *
// unitTotal(y). Most are below 2^31, and are then formed in 32 bits.
using CWideDivider = CExactDivider<uint64_t, unsigned __int128, 48>;
using CNarrowDivider = CExactDivider<uint32_t, uint64_t, 31>;

// One destination row from its column sums, each destination value formed
// in `Value` and divided by `divider`.
template <typename Value, typename Sum, typename Divider>
void HorizontalSums(const Sum* sums, const CResampler::Taps& tx, uint32_t width, const Divider& divider,
                    uint8_t* out) {
  for (uint32_t x = 0; x < width; ++x, out += 3) {
    Value b = 0, g = 0, r = 0;
    for (uint32_t t = tx.first[x], end = tx.first[x + 1]; t < end; ++t) {
      const Sum* p = sums + size_t(tx.index[t]) * 3;
      const Value w = Value(tx.units[t]);
      b += Value(p[0]) * w;
      g += Value(p[1]) * w;
      r += Value(p[2]) * w;
    }
    out[0] = divider.Quotient(b);
    out[1] = divider.Quotient(g);
    out[2] = divider.Quotient(r);
  }
}

// HorizontalSums where destination pixel x is the plain sum of source
// pixels k * x .. k * x + k - 1 (the picture's width is k times the
// destination's).
template <typename Value, typename Sum, typename Divider>
void BoxSums(const Sum* sums, uint32_t k, uint32_t width, const Divider& divider, uint8_t* out) {
  if (k == 2) {
    for (uint32_t x = 0; x < width; ++x, sums += 6, out += 3) {
      out[0] = divider.Quotient(Value(sums[0]) + Value(sums[3]));
      out[1] = divider.Quotient(Value(sums[1]) + Value(sums[4]));
      out[2] = divider.Quotient(Value(sums[2]) + Value(sums[5]));
    }
    return;
  }
  for (uint32_t x = 0; x < width; ++x, out += 3) {
    Value b = 0, g = 0, r = 0;
    for (uint32_t i = 0; i < k; ++i, sums += 3) {
      b += Value(sums[0]);
      g += Value(sums[1]);
      r += Value(sums[2]);
    }
    out[0] = divider.Quotient(b);
    out[1] = divider.Quotient(g);
    out[2] = divider.Quotient(r);
  }
}

#ifdef KIT_X86_TARGETS
// BoxSums for k = 2 over 16-bit sums whose pairs stay below 2^16 and a
// denominator of 2^shift: eight destination pixels a step, from 48 sums
// (pairs three values apart added, shifted, packed to bytes, and the three
// bytes of each pixel gathered). Each step stores 9, 8 and 7 bytes through
// 16-byte stores that overlap, writing up to 9 bytes past its own; whole
// steps stop where those bytes are still the row's, the rest as before.
__attribute__((target("ssse3"))) uint32_t PairSumsSsse3(const uint16_t* sums, uint32_t width, uint32_t shift,
                                                        uint8_t* out) {
  const __m128i count = _mm_cvtsi32_si128(int(shift));
  const __m128i first = _mm_setr_epi8(0, 1, 2, 6, 7, 8, 12, 13, 14, -1, -1, -1, -1, -1, -1, -1);
  const __m128i second = _mm_setr_epi8(2, 3, 4, 8, 9, 10, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i third = _mm_setr_epi8(0, 4, 5, 6, 10, 11, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  uint32_t x = 0;
  for (; x + 11 <= width; x += 8, sums += 48, out += 24) {
    __m128i t[6];
    for (int i = 0; i < 6; ++i) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + 8 * i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + 8 * i + 3));
      t[i] = _mm_srl_epi16(_mm_add_epi16(a, b), count);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(_mm_packus_epi16(t[0], t[1]), first));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 9), _mm_shuffle_epi8(_mm_packus_epi16(t[2], t[3]), second));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 17), _mm_shuffle_epi8(_mm_packus_epi16(t[4], t[5]), third));
  }
  return x;
}
#endif

// BoxSums for k = 4 over 16-bit sums whose fours stay below 2^16 and a
// denominator of 2^shift: eight destination pixels a step, from 96 sums.
// Each sum of four values three apart is formed at every position; after
// the shift and the packing to bytes, destination pixel x is bytes 12x ..
// 12x + 2, which fall at the same places of every 48 (the first four
// pixels from the first three packed vectors, the next four from the other
// three). Each half is stored as 16 bytes of which 12 count; whole steps
// stop where the 4 bytes past them, and the sums read, are still the row's.
__attribute__((target("ssse3"))) uint32_t QuadSumsSsse3(const uint16_t* sums, uint32_t width, uint32_t shift,
                                                        uint8_t* out) {
  const __m128i count = _mm_cvtsi32_si128(int(shift));
  const __m128i first = _mm_setr_epi8(0, 1, 2, 12, 13, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i second = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 8, 9, 10, -1, -1, -1, -1, -1, -1, -1);
  const __m128i third = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, 4, 5, 6, -1, -1, -1, -1);
  uint32_t x = 0;
  for (; x + 10 <= width; x += 8, sums += 96, out += 24) {
    __m128i packed[6];
    for (int i = 0; i < 6; ++i) {
      __m128i half[2];
      for (int h = 0; h < 2; ++h) {
        const uint16_t* p = sums + 16 * i + 8 * h;
        const __m128i a = _mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3)));
        const __m128i b = _mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 6)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 9)));
        half[h] = _mm_srl_epi16(_mm_add_epi16(a, b), count);
      }
      packed[i] = _mm_packus_epi16(half[0], half[1]);
    }
    for (int g = 0; g < 2; ++g) {
      const __m128i bytes = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(packed[3 * g], first),
                                                      _mm_shuffle_epi8(packed[3 * g + 1], second)),
                                         _mm_shuffle_epi8(packed[3 * g + 2], third));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12 * g), bytes);
    }
  }
  return x;
}

// BoxSums for k = 2 or 4 formed in 32 bits, with the fast steps where they
// apply (16-bit sums).
template <uint32_t kK, typename Sum, typename Divider>
void SmallBoxSums(const Sum* sums, uint32_t width, uint64_t denominator, const Divider& divider, uint8_t* out) {
  static_assert(kK == 2 || kK == 4);
  uint32_t done = 0;
#ifdef KIT_X86_TARGETS
  if constexpr (sizeof(Sum) == 2) {
    const bool powerOfTwo = denominator != 0 && (denominator & (denominator - 1)) == 0;
    // k sums together are at most k * 255 * denominator / k.
    if (powerOfTwo && 255 * denominator <= 0xFFFF && KitCpuHasSsse3()) {
      uint32_t shift = 0;
      while ((uint64_t(1) << shift) < denominator) ++shift;
      done = kK == 2 ? PairSumsSsse3(sums, width, shift, out) : QuadSumsSsse3(sums, width, shift, out);
    }
  }
#endif
  BoxSums<uint32_t>(sums + size_t(done) * 3 * kK, kK, width - done, divider, out + size_t(done) * 3);
}

}  // namespace

template <typename Sum>
void CResampleStream::PushColumnsFirst(uint32_t j, const uint8_t* bgr, const Emit& emit) {
  const CResampler::Taps& ty = *m_y;
  Sum* const allSums = reinterpret_cast<Sum*>(m_columnSums.data());
  for (uint32_t d = m_next; d < m_end; ++d) {
    const uint32_t begin = ty.first[d], end = ty.first[d + 1];
    if (ty.index[begin] > j) break;  // later runs start later still
    uint32_t t = begin;
    while (t < end && ty.index[t] != j) ++t;
    if (t == end) continue;
    const uint32_t open = d % m_open;
    Sum* sums = allSums + size_t(open) * m_sourceValues;
    const uint16_t weight = uint16_t(ty.units[t]);
    if (sizeof(Sum) == 4 && m_wholeUnits != 0 && weight == m_wholeUnits) {
      uint16_t* whole = m_wholeSums.data() + size_t(open) * m_sourceValues;
      if (m_wholeStarted[open] == 0) {
        ColumnSums<false, uint16_t>(bgr, 1, whole, m_sourceValues);
        m_wholeStarted[open] = 1;
      } else {
        ColumnSums<true, uint16_t>(bgr, 1, whole, m_sourceValues);
      }
      continue;
    }
    if (m_columnStarted[open] == 0) {
      ColumnSums<false, Sum>(bgr, weight, sums, m_sourceValues);
      m_columnStarted[open] = 1;
    } else {
      ColumnSums<true, Sum>(bgr, weight, sums, m_sourceValues);
    }
  }
  if (m_next < m_end && ty.index[ty.first[m_next + 1] - 1] > j) return;
  const uint64_t denominator = uint64_t(m_x->unitTotal) * ty.unitTotal;
  const bool narrow = 255 * denominator < (uint64_t(1) << 31);
  const CWideDivider wideDivider(denominator);
  const CNarrowDivider narrowDivider(narrow ? denominator : 1);
  while (m_next < m_end && ty.index[ty.first[m_next + 1] - 1] <= j) {
    const uint32_t open = m_next % m_open;
    Sum* const sums = allSums + size_t(open) * m_sourceValues;
    if (sizeof(Sum) == 4 && m_wholeUnits != 0 && m_wholeStarted[open] != 0) {
      const uint16_t* whole = m_wholeSums.data() + size_t(open) * m_sourceValues;
      if (m_columnStarted[open] == 0)
        ColumnSums<false, Sum, uint16_t>(whole, m_wholeUnits, sums, m_sourceValues);
      else
        ColumnSums<true, Sum, uint16_t>(whole, m_wholeUnits, sums, m_sourceValues);
      m_wholeStarted[open] = 0;
    }
    if (m_boxX == 2 && narrow)
      SmallBoxSums<2>(sums, m_width, denominator, narrowDivider, m_result.data());
    else if (m_boxX == 4 && narrow)
      SmallBoxSums<4>(sums, m_width, denominator, narrowDivider, m_result.data());
    else if (m_boxX != 0 && narrow)
      BoxSums<uint32_t>(sums, m_boxX, m_width, narrowDivider, m_result.data());
    else if (m_boxX != 0)
      BoxSums<uint64_t>(sums, m_boxX, m_width, wideDivider, m_result.data());
    else if (narrow)
      HorizontalSums<uint32_t>(sums, *m_x, m_width, narrowDivider, m_result.data());
    else
      HorizontalSums<uint64_t>(sums, *m_x, m_width, wideDivider, m_result.data());
    m_columnStarted[open] = 0;
    emit(m_next, m_result.data());
    ++m_next;
  }
}

void CResampleStream::PushPair(uint32_t j, const uint8_t* first, const uint8_t* second, const Emit& emit) {
  const uint32_t d = m_wholeUnits != 0 && m_next < m_end && j >= FirstRowNeeded() ? WholePairRow(j) : m_end;
  if (d == m_end) {
    Push(j, first, emit);
    Push(j + 1, second, emit);
    return;
  }
  const uint32_t open = d % m_open;
  uint16_t* whole = m_wholeSums.data() + size_t(open) * m_sourceValues;
  if (m_wholeStarted[open] == 0) {
    TwoRowSums<false>(first, second, whole, m_sourceValues);
    m_wholeStarted[open] = 1;
  } else {
    TwoRowSums<true>(first, second, whole, m_sourceValues);
  }
}

uint32_t CResampleStream::WholePairRow(uint32_t j) const {
  const CResampler::Taps& ty = *m_y;
  uint32_t found = m_end;
  for (uint32_t d = m_next; d < m_end; ++d) {
    const uint32_t begin = ty.first[d], end = ty.first[d + 1];
    if (begin == end) continue;
    if (ty.index[begin] > j + 1) break;  // later runs start later still
    if (ty.index[end - 1] < j) continue;
    // A second destination row that takes either row, or rows that are not
    // both whole, or row j + 1 the last of the run (which completes it).
    if (found != m_end || ty.index[end - 1] <= j + 1) return m_end;
    uint32_t t = begin;
    while (t < end && ty.index[t] != j) ++t;
    if (t + 1 >= end || ty.index[t + 1] != j + 1 || ty.units[t] != m_wholeUnits || ty.units[t + 1] != m_wholeUnits)
      return m_end;
    found = d;
  }
  return found;
}

void CResampleStream::Push(uint32_t j, const uint8_t* bgr, const Emit& emit) {
  if (m_next >= m_end || j < FirstRowNeeded()) return;
  if (m_columnsFirst) {
    if (m_narrowSums)
      PushColumnsFirst<uint16_t>(j, bgr, emit);
    else
      PushColumnsFirst<uint32_t>(j, bgr, emit);
    return;
  }
  const size_t w3 = size_t(m_width) * 3;
  const size_t slot = size_t(j % m_capacity) * w3;
  if (m_integer) {
    FilterRow<uint32_t, uint64_t>(bgr, *m_x, m_x->units, m_rowsInt.data() + slot, m_width);
  } else {
    FilterRow<double, double>(bgr, *m_x, m_x->weight, m_rowsDouble.data() + slot, m_width);
  }
  const CResampler::Taps& ty = *m_y;
  while (m_next < m_end) {
    const uint32_t begin = ty.first[m_next], end = ty.first[m_next + 1];
    if (end > begin && ty.index[end - 1] > j) break;  // needs rows still to come
    if (m_integer) {
      // Sums stay exact: a filtered value is at most 255 * unitTotal(x), a
      // destination sum at most 255 * unitTotal(x) * unitTotal(y) < 2^48.
      std::fill(m_accInt.begin(), m_accInt.end(), 0);
      for (uint32_t t = begin; t < end; ++t) {
        const uint32_t* h = m_rowsInt.data() + size_t(ty.index[t] % m_capacity) * w3;
        const uint64_t wy = ty.units[t];
        for (size_t k = 0; k < w3; ++k) m_accInt[k] += uint64_t(h[k]) * wy;
      }
      // The quotient of two exact integers below 2^53 whose true value is
      // at most 255: rounding cannot carry it across an integer.
      const double denominator = double(m_x->unitTotal * ty.unitTotal);
      for (size_t k = 0; k < w3; ++k) m_result[k] = uint8_t(double(m_accInt[k]) / denominator);
    } else {
      std::fill(m_accDouble.begin(), m_accDouble.end(), 0.0);
      for (uint32_t t = begin; t < end; ++t) {
        const double* h = m_rowsDouble.data() + size_t(ty.index[t] % m_capacity) * w3;
        const double wy = ty.weight[t];
        for (size_t k = 0; k < w3; ++k) m_accDouble[k] += h[k] * wy;
      }
      for (size_t k = 0; k < w3; ++k) {
        const double v = m_accDouble[k];
        // Weights that sum to one leave rounding noise far below 1e-7; the
        // nudge keeps a value that is mathematically whole from truncating
        // to the integer below.
        m_result[k] = v <= 0.0 ? 0 : v >= 255.0 ? 255 : uint8_t(std::min(255.0, v + 1e-7));
      }
    }
    emit(m_next, m_result.data());
    ++m_next;
  }
}

CResampleRowWriter::CResampleRowWriter(const CKitImage& target)
    : m_mapper(target.GetBpp() == 24 ? nullptr : std::make_unique<CPaletteMapper>(target)) {}

CResampleRowWriter::~CResampleRowWriter() = default;

void CResampleRowWriter::Write(const uint8_t* bgr, uint32_t yFromTop, CKitImage& out) {
  WriteRow(bgr, yFromTop, out, m_mapper.get());
}

void ExpandPaletteRow(const uint8_t* indices, uint32_t width, const RgbQuad* colors, uint8_t* bgr) {
  static_assert(sizeof(RgbQuad) == 4 && offsetof(RgbQuad, blue) == 0 && offsetof(RgbQuad, green) == 1 &&
                offsetof(RgbQuad, red) == 2);
  if (width == 0) return;
  // Four bytes a pixel, blue, green, red and one the next pixel overwrites;
  // the last pixel gets its three.
  for (uint32_t x = 0; x + 1 < width; ++x, bgr += 3) std::memcpy(bgr, &colors[indices[x]], 4);
  std::memcpy(bgr, &colors[indices[width - 1]], 3);
}

void ResampleRules(uint32_t width, uint32_t height, uint32_t newWidth, uint32_t newHeight,
                   ResampleAxisRule& ruleX, ResampleAxisRule& ruleY) {
  const bool shrinkX = newWidth < width, shrinkY = newHeight < height;
  ruleX = ruleY = ResampleAxisRule::kCubic;
  if (shrinkX && shrinkY) {
    ruleX = ruleY = ResampleAxisRule::kArea;
  } else if (shrinkX) {
    ruleX = ResampleAxisRule::kArea;
    ruleY = ResampleAxisRule::kCubicOverArea;
  } else if (shrinkY) {
    ruleX = ResampleAxisRule::kCubicOverArea;
    ruleY = ResampleAxisRule::kArea;
  }
}

CResampler::CResampler(const CKitImage& source, uint32_t width, uint32_t height, ResampleAxisRule ruleX,
                       ResampleAxisRule ruleY)
    : m_source(source),
      m_width(width),
      m_height(height),
      m_integer(ruleX == ResampleAxisRule::kArea && ruleY == ResampleAxisRule::kArea),
      m_x(std::make_shared<const Taps>(BuildTaps(source.GetWidth(), width, ruleX))),
      m_y(std::make_shared<const Taps>(BuildTaps(source.GetHeight(), height, ruleY))) {}

void CResampler::ComputeRows(uint32_t y0, uint32_t y1, CKitImage& out) const {
  y1 = std::min(y1, m_height);
  if (y0 >= y1) return;
  const uint32_t sourceWidth = m_source.GetWidth();
  const bool sourcePalette = m_source.GetBpp() <= 8;
  std::vector<uint8_t> expanded(sourcePalette ? size_t(sourceWidth) * 3 : 0);
  std::vector<uint8_t> indices(m_source.GetBpp() < 8 ? sourceWidth : 0);
  // Palette colours by index (black beyond the palette), so that palette
  // rows expand with one table read per pixel.
  std::vector<RgbQuad> colors(sourcePalette ? 256 : 0);
  for (uint32_t i = 0; i < colors.size(); ++i) colors[i] = m_source.GetPaletteColor(i);
  auto sourceRow = [&](uint32_t j) -> const uint8_t* {
    if (!sourcePalette) return m_source.GetRowFromTop(j);
    const uint32_t storageRow = m_source.GetHeight() - 1 - j;
    const uint8_t* row = m_source.GetRow(storageRow);
    if (m_source.GetBpp() < 8) {
      for (uint32_t x = 0; x < sourceWidth; ++x) indices[x] = m_source.GetPixelIndex(x, storageRow);
      row = indices.data();
    }
    ExpandPaletteRow(row, sourceWidth, colors.data(), expanded.data());
    return expanded.data();
  };
  CResampleStream stream(m_x, m_y, m_width, m_integer, y0, y1);
  CResampleRowWriter writer(out);
  const CResampleStream::Emit emit = [&](uint32_t y, const uint8_t* bgr) { writer.Write(bgr, y, out); };
  for (uint32_t j = stream.FirstRowNeeded(); !stream.Finished(); ++j) stream.Push(j, sourceRow(j), emit);
}

bool ResampleBanded(const CKitImage& source, uint32_t newWidth, uint32_t newHeight, CKitImage& out,
                    CKitWorkerPool* pool) {
  if (!source.IsValid() || newWidth == 0 || newHeight == 0) return false;
  const uint32_t width = source.GetWidth(), height = source.GetHeight();
  if (newWidth == width && newHeight == height) {
    CKitImage copy(source);
    out.Transfer(copy);
    return true;
  }
  if (!CKitImage::SizeAllowed(newWidth, newHeight, source.GetBpp())) return false;
  ResampleAxisRule ruleX, ruleY;
  ResampleRules(width, height, newWidth, newHeight, ruleX, ruleY);
  CKitImage result;
  if (!result.Create(newWidth, newHeight, source.GetBpp())) return false;
  result.SetPalette(source.GetPalette(), source.GetPaletteSize());
  result.SetTransparentIndex(source.GetTransparentIndex());
  result.SetJpegQuality(source.GetJpegQuality());
  const CResampler resampler(source, newWidth, newHeight, ruleX, ruleY);
  // Bands of fewer than 16 rows are not worth a thread.
  const uint32_t workers = pool != nullptr ? std::max<uint32_t>(1, pool->GetThreadCount()) : 1;
  const uint32_t bands = std::max<uint32_t>(1, std::min<uint32_t>(workers, newHeight / 16));
  try {
    for (uint32_t b = 0; b < bands; ++b) {
      const uint32_t y0 = uint32_t(uint64_t(newHeight) * b / bands);
      const uint32_t y1 = uint32_t(uint64_t(newHeight) * (b + 1) / bands);
      if (bands == 1) {
        resampler.ComputeRows(y0, y1, result);
      } else {
        pool->Submit([&resampler, &result, y0, y1] { resampler.ComputeRows(y0, y1, result); });
      }
    }
    // Bands skipped for an abort leave the picture unfinished (the reason,
    // Aborted, is recorded).
    if (bands > 1 && !pool->WaitAll()) return false;
  } catch (const std::bad_alloc&) {
    if (bands > 1) pool->Drain();
    return KitFail(KitErrorCode::NoMemory, "resample: not enough memory for " + std::to_string(newWidth) +
                                               " x " + std::to_string(newHeight));
  }
  out.Transfer(result);
  return true;
}

bool ResampleBanded(const CKitImage& source, uint32_t newWidth, uint32_t newHeight, CKitImage& out,
                    uint32_t threads) {
  if (threads <= 1) return ResampleBanded(source, newWidth, newHeight, out, nullptr);
  CKitWorkerPool pool(threads);
  return ResampleBanded(source, newWidth, newHeight, out, &pool);
}

bool CKitImage::ResampleTo(uint32_t newWidth, uint32_t newHeight, CKitImage& out) const {
  return ResampleBanded(*this, newWidth, newHeight, out, 1);
}

bool CKitImage::Resample(uint32_t newWidth, uint32_t newHeight) {
  if (IsValid() && newWidth == m_width && newHeight == m_height) return true;
  CKitImage result;
  if (!ResampleTo(newWidth, newHeight, result)) return false;
  Transfer(result);
  return true;
}

bool CKitImage::ResamplePreview(uint32_t newWidth, uint32_t newHeight, CKitImage& out) const {
  if (!IsValid() || newWidth == 0 || newHeight == 0) return false;
  if (!SizeAllowed(newWidth, newHeight, 24)) return false;
  const bool area = m_bpp == 24 && newWidth < m_width && newHeight < m_height;
  const ResampleAxisRule rule = area ? ResampleAxisRule::kArea : ResampleAxisRule::kBilinear;
  CKitImage result;
  if (!result.Create(newWidth, newHeight, 24)) return false;
  result.SetJpegQuality(m_jpegQuality);
  CResampler resampler(*this, newWidth, newHeight, rule, rule);
  resampler.ComputeRows(0, newHeight, result);
  out.Transfer(result);
  return true;
}

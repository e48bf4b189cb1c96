// The pixels palette learning looks at, gathered from a picture whose rows
// may pass only once, from the top.
//
// The learner walks the picture's pixel bytes in storage order (bottom line
// first, each line left to right) by a fixed step: sample i is the pixel at
// byte (i x step) mod length, for i below width x height / factor. The step
// is three times a prime, so sample i is the pixel q with
// i x prime = q (mod width x height): every row can tell which samples lie
// in it without the picture, and each sample is copied into its place in
// the learner's order as the row goes by.
#pragma once

#include <cstdint>
#include <vector>

#include "kit/KitImage.h"

class CLearningSamples {
 public:
  // Most samples held (3 bytes each); pictures that would need more are
  // refused rather than costing gigabytes.
  static constexpr uint64_t kMaxSamples = uint64_t(1) << 26;

  // Prepares for a width x height picture learned at `samplingFactor` (the
  // factor the learner really uses, CColorIndexer::EffectiveSamplingFactor,
  // is applied here). False with the reason recorded (KitFail) for an empty
  // picture, too many samples or memory that cannot be had.
  bool Begin(uint32_t width, uint32_t height, int32_t samplingFactor);

  // Row `y` counted from the top, `GetWidth()` pixels of blue, green, red.
  // Rows may come in any order; each is taken once.
  void TakeRow(uint32_t y, const uint8_t* bgr);
  // Every row of a 24-bit picture of the size given to Begin.
  void TakeImage(const CKitImage& image);

  uint32_t GetWidth() const { return m_width; }
  uint32_t GetHeight() const { return m_height; }
  int32_t GetFactor() const { return m_factor; }
  // Samples in the learner's order, 3 bytes (blue, green, red) each.
  uint64_t GetCount() const { return m_count; }
  const uint8_t* GetPixels() const { return m_samples.data(); }

 private:
  uint32_t m_width = 0, m_height = 0;
  int32_t m_factor = 1;
  uint64_t m_count = 0;
  // Pixels in all (N), gcd of the step's prime and N (1 or the prime), N /
  // that gcd, and the inverse of prime / gcd modulo that period.
  uint64_t m_pixels = 0, m_gcd = 1, m_period = 1, m_inverse = 0;
  std::vector<uint8_t> m_samples;
  // When samples are sparse (a factor of 16 or more): the samples of each
  // row, as (sample number, column) pairs from m_rowStart[row from the top]
  // on, so a row visits its samples rather than all its pixels.
  std::vector<uint32_t> m_rowStart;
  std::vector<uint32_t> m_byRow;
};

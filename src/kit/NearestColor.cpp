#include "kit/NearestColor.h"

#include <algorithm>

// The sums are whole numbers below 3 * 255^2 + 1, which a float holds
// exactly, so the lanes find exactly the entry a scalar search would.
// Entries that are not candidates sit far outside the colour cube: their
// sums exceed any candidate's.
namespace {
constexpr float kOutOfReach = 16384.0f;
}

CNearestColor::CNearestColor(const RgbQuad* palette, uint32_t count, uint32_t first) {
  count = std::min<uint32_t>(count, 256);
  if (palette == nullptr || count <= first) return;
  m_groups = (count + kLanes - 1) / kLanes;
  for (uint32_t g = 0; g < m_groups; ++g) {
    for (uint32_t lane = 0; lane < kLanes; ++lane) {
      const uint32_t i = g * kLanes + lane;
      const bool candidate = i >= first && i < count;
      m_red[g][lane] = candidate ? float(palette[i].red) : kOutOfReach;
      m_green[g][lane] = candidate ? float(palette[i].green) : kOutOfReach;
      m_blue[g][lane] = candidate ? float(palette[i].blue) : kOutOfReach;
    }
  }
}

uint8_t CNearestColor::Find(uint8_t red, uint8_t green, uint8_t blue) const {
  if (m_groups == 0) return 0;
  const Lanes r = Lanes{} + float(red), g = Lanes{} + float(green), b = Lanes{} + float(blue);
  Lanes sums[256 / kLanes];
  Lanes least = Lanes{} + 4.0f * kOutOfReach * kOutOfReach;
  for (uint32_t i = 0; i < m_groups; ++i) {
    const Lanes dr = m_red[i] - r, dg = m_green[i] - g, db = m_blue[i] - b;
    sums[i] = dr * dr + dg * dg + db * db;
    least = sums[i] < least ? sums[i] : least;
  }
  float smallest = least[0];
  for (uint32_t lane = 1; lane < kLanes; ++lane) smallest = std::min(smallest, least[lane]);
  for (uint32_t i = 0;; ++i)
    for (uint32_t lane = 0; lane < kLanes; ++lane)
      if (sums[i][lane] == smallest) return uint8_t(i * kLanes + lane);
}

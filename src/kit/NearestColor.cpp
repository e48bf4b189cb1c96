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
  // An even number of groups, for the two chains of Find (the one added
  // holds no candidate).
  m_groups = ((count + kLanes - 1) / kLanes + 1) & ~1u;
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
  // Two chains, over the even and the odd groups, each lane keeping its
  // least sum and the first group that has it.
  Lanes least0 = Lanes{} + 4.0f * kOutOfReach * kOutOfReach, least1 = least0;
  Lanes group0 = Lanes{}, group1 = Lanes{};
  for (uint32_t i = 0; i < m_groups; i += 2) {
    const Lanes dr0 = m_red[i] - r, dg0 = m_green[i] - g, db0 = m_blue[i] - b;
    const Lanes dr1 = m_red[i + 1] - r, dg1 = m_green[i + 1] - g, db1 = m_blue[i + 1] - b;
    const Lanes sum0 = dr0 * dr0 + dg0 * dg0 + db0 * db0;
    const Lanes sum1 = dr1 * dr1 + dg1 * dg1 + db1 * db1;
    const auto better0 = sum0 < least0;
    const auto better1 = sum1 < least1;
    least0 = better0 ? sum0 : least0;
    least1 = better1 ? sum1 : least1;
    group0 = better0 ? Lanes{} + float(i) : group0;
    group1 = better1 ? Lanes{} + float(i + 1) : group1;
  }
  // The first entry with the smallest sum.
  float smallest = least0[0];
  for (uint32_t lane = 0; lane < kLanes; ++lane) smallest = std::min({smallest, least0[lane], least1[lane]});
  uint32_t first = 256;
  for (uint32_t lane = 0; lane < kLanes; ++lane) {
    if (least0[lane] == smallest) first = std::min(first, uint32_t(group0[lane]) * kLanes + lane);
    if (least1[lane] == smallest) first = std::min(first, uint32_t(group1[lane]) * kLanes + lane);
  }
  return uint8_t(first);
}

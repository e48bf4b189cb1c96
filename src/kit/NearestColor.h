// The palette entry nearest a colour: the first of the candidate entries
// with the smallest sum of squared channel differences. Every nearest-colour
// search of the program goes through this one class.
#pragma once

#include <cstdint>

#include "kit/KitImage.h"

class CNearestColor {
 public:
  // Entries first..count-1 of `palette` are the candidates (count is taken
  // as at most 256; none when count <= first).
  CNearestColor(const RgbQuad* palette, uint32_t count, uint32_t first = 0);

  // The nearest candidate; 0 when there is none.
  uint8_t Find(uint8_t red, uint8_t green, uint8_t blue) const;

 private:
  static constexpr uint32_t kLanes = 4;  // the width of the baseline x86-64 vector registers
  typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));

  uint32_t m_groups = 0;  // groups of kLanes entries, an even number; the last may hold no candidate
  Lanes m_red[256 / kLanes], m_green[256 / kLanes], m_blue[256 / kLanes];
};

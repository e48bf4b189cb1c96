// Deterministic benchmark inputs: a map-like 24-bit picture and a depth-7
// BSB/KAP chart. The same size always gives the same bytes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "kit/KitImage.h"

namespace bench {

inline uint32_t Hash(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

// Text-like detail: lines of labels made of 6 x 8 glyph cells, one label in
// four 400-pixel slots of every 120-pixel line band.
inline bool IsGlyphPixel(uint32_t x, uint32_t y) {
  const uint32_t labelRow = y / 120, labelCol = x / 400;
  const uint32_t inY = y % 120, inX = x % 400;
  if (inY < 50 || inY >= 58 || inX >= 240 || (Hash(labelRow * 7919 + labelCol) & 3) != 0) return false;
  const uint32_t glyph = Hash(labelRow * 100003 + labelCol * 131 + inX / 6);
  const uint32_t gx = inX % 6, gy = inY - 50;
  return gx < 5 && gy < 7 && ((glyph >> (gx + 5 * (gy % 5))) & 1);
}

// Row y (from the top) of a width x height map picture as blue, green, red:
// smooth colour gradients (land and water tints), a grid of thin dark lines,
// winding contour-like curves and text-like labels.
inline void MapRow(uint32_t y, uint32_t width, uint32_t height, uint8_t* row) {
  for (uint32_t x = 0; x < width; ++x) {
    int r = 150 + int(60 * uint64_t(x) / width) - int(30 * uint64_t(y) / height);
    int g = 170 + int(50 * uint64_t(y) / height);
    int b = 120 + int(90 * (uint64_t(x) + y) / (uint64_t(width) + height));
    const uint32_t band = uint32_t((x / 3 + (uint64_t(y) * y) / (height + 1) + (uint64_t(x) * y) / (uint64_t(width) * 4 + 1)) % 97);
    if (band == 0) r = g = b = 90;
    if (x % 500 == 0 || y % 500 == 0) {
      r = 40;
      g = 40;
      b = 160;
    }
    if (IsGlyphPixel(x, y)) r = g = b = 20;
    row[3 * x] = uint8_t(b < 0 ? 0 : (b > 255 ? 255 : b));
    row[3 * x + 1] = uint8_t(g < 0 ? 0 : (g > 255 ? 255 : g));
    row[3 * x + 2] = uint8_t(r < 0 ? 0 : (r > 255 ? 255 : r));
  }
}

inline bool MakeMapPicture(uint32_t width, uint32_t height, CKitImage& image) {
  if (!image.Create(width, height, 24)) return false;
  for (uint32_t y = 0; y < height; ++y) MapRow(y, width, height, image.GetRowFromTop(y));
  return true;
}

// Pixel value (1..127) of a chart-like picture: depth zones of a smooth
// field in graded water tints, land in a few tints, contour lines between
// zones, a grid, labels and scattered buoy-like marks.
inline uint8_t ChartValue(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  if (x % 1000 == 0 || y % 1000 == 0) return 2;  // grid
  if (IsGlyphPixel(x, y)) return 1;             // labels
  if ((Hash((y / 9) * 65537 + x / 9) % 997) == 0 && x % 9 < 5 && y % 9 < 5) {
    return uint8_t(100 + Hash(x / 9 + y) % 28);  // marks, colours 100..127
  }
  // A smooth field: a bowl, a slope and two triangle waves.
  const int64_t fx = int64_t(x) * 8000 / int64_t(width), fy = int64_t(y) * 8000 / int64_t(height);
  auto tri = [](int64_t v, int64_t period) { return std::abs(v % (2 * period) - period); };
  const int64_t field = fx * fx / 64000 + fy * 7 / 80 + tri(fx + 2 * fy, 2400) / 16 +
                        tri(3 * fx - fy + 24000, 1360) / 24;
  const int64_t zone = field / 40;  // about 48 zones
  if (field % 40 >= 38) return 3;   // contour line along a zone edge
  if (zone >= 40) return uint8_t(4 + (zone - 40) % 6);  // land tints 4..9
  return uint8_t(10 + zone * 2 + ((x / 200 + y / 200) & 1));  // water tints 10..89
}

// "red,green,blue" of chart value i: black labels, grey-blue grid, dark
// contours, tan land, water from light to deep blue, bright marks.
inline std::string ChartColor(uint32_t i) {
  uint32_t r, g, b;
  if (i == 1) {
    r = g = b = 0;
  } else if (i == 2) {
    r = 110, g = 120, b = 150;
  } else if (i == 3) {
    r = 60, g = 70, b = 90;
  } else if (i < 10) {
    r = 200 + i * 5, g = 180 + i * 4, b = 120 + i * 6;
  } else if (i < 90) {
    r = 210 - (i - 10) * 2, g = 235 - (i - 10), b = 250 - (i - 10) / 2;
  } else {
    const uint32_t h = Hash(i);
    r = 80 + h % 176, g = 40 + (h >> 8) % 120, b = 60 + (h >> 16) % 196;
  }
  return std::to_string(r) + "," + std::to_string(g) + "," + std::to_string(b);
}

inline void PutBe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

// Chart value i's colour under other light, as charts carry it besides
// RGB/: dimmed to `percent` for dusk (DSK/) and night (NGT/).
inline std::string DimmedChartColor(uint32_t i, uint32_t percent) {
  const std::string rgb = ChartColor(i);
  uint32_t r = 0, g = 0, b = 0;
  std::sscanf(rgb.c_str(), "%u,%u,%u", &r, &g, &b);
  return std::to_string(r * percent / 100) + "," + std::to_string(g * percent / 100) + "," +
         std::to_string(b * percent / 100);
}

// A depth-7 BSB chart of ChartValue with 127 palette entries (RGB/, and
// dimmed DSK/ and NGT/ palettes as real charts have), run-length coded with
// long runs where the picture is flat. False when it cannot be written.
inline bool WriteChartFile(const std::string& path, uint32_t width, uint32_t height) {
  std::string header =
      "! Generated benchmark chart\nVER/3.0\nBSB/NA=Bench chart,NU=1,RA=" + std::to_string(width) +
      "," + std::to_string(height) + ",DU=254\nKNP/SC=50000,GD=WGS84,PR=MERCATOR,PP=0,PI=0,SK=0,TA=90,UN=METERS,SD=MLLW\n";
  for (uint32_t i = 1; i <= 127; ++i) header += "RGB/" + std::to_string(i) + "," + ChartColor(i) + "\n";
  for (uint32_t i = 1; i <= 127; ++i) header += "DSK/" + std::to_string(i) + "," + DimmedChartColor(i, 50) + "\n";
  for (uint32_t i = 1; i <= 127; ++i) header += "NGT/" + std::to_string(i) + "," + DimmedChartColor(i, 20) + "\n";
  header += "IFM/7\n";
  std::vector<uint8_t> data(header.begin(), header.end());
  data.insert(data.end(), {0x1A, 0x00, 0x07});
  std::vector<uint32_t> offsets;
  offsets.reserve(height);
  for (uint32_t y = 0; y < height; ++y) {
    offsets.push_back(uint32_t(data.size()));
    const uint32_t number = y + 1;
    for (int s = 28; s > 0; s -= 7)
      if (number >> s) data.push_back(uint8_t(0x80 | ((number >> s) & 0x7F)));
    data.push_back(uint8_t(number & 0x7F));
    for (uint32_t x = 0; x < width;) {
      const uint8_t value = ChartValue(x, y, width, height);
      uint32_t end = x + 1;
      while (end < width && ChartValue(end, y, width, height) == value) ++end;
      const uint32_t length = end - x - 1;  // the run covers length + 1 pixels
      if (length == 0) {
        data.push_back(value);
      } else {  // depth 7: the first byte holds no length bits
        data.push_back(uint8_t(0x80 | value));
        int top = 0;
        while (top < 28 && (length >> (top + 7)) != 0) top += 7;
        for (int s = top; s > 0; s -= 7) data.push_back(uint8_t(0x80 | ((length >> s) & 0x7F)));
        data.push_back(uint8_t(length & 0x7F));
      }
      x = end;
    }
    data.push_back(0x00);
  }
  const uint32_t indexAt = uint32_t(data.size());
  for (uint32_t o : offsets) PutBe32(data, o);
  PutBe32(data, indexAt);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace bench

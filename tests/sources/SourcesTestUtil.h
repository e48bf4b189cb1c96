// Fixture helpers for the image source tests: a scratch directory, file
// writing, and a small BSB/KAP chart writer.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace sourcestest {

// A fresh directory under the test temp dir, removed with its content.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = ::testing::TempDir() + "zelk_sources_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    const char* made = mkdtemp(buf.data());
    EXPECT_NE(made, nullptr);
    m_path = made ? made : "";
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  std::string File(const std::string& name) const { return m_path + "/" + name; }
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  if (!bytes.empty()) {
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  }
  std::fclose(f);
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

inline void PutBe32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v >> 24));
  out.push_back(uint8_t(v >> 16));
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

inline void PutLe32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v >> 16));
  out.push_back(uint8_t(v >> 24));
}

// Run-length bytes of one chart row (pixel values 1..2^depth-1), without the
// row number and the closing 0x00.
inline std::vector<uint8_t> EncodeBsbRuns(const std::vector<uint8_t>& values, int depth) {
  std::vector<uint8_t> out;
  const int firstBits = 7 - depth;
  size_t i = 0;
  while (i < values.size()) {
    size_t j = i;
    while (j < values.size() && values[j] == values[i]) ++j;
    const uint64_t length = j - i - 1;
    int more = 0;
    while ((length >> (firstBits + 7 * more)) != 0) ++more;
    out.push_back(uint8_t((values[i] << firstBits) | (length >> (7 * more)) | (more ? 0x80 : 0)));
    for (int k = more - 1; k >= 0; --k)
      out.push_back(uint8_t(((length >> (7 * k)) & 0x7F) | (k ? 0x80 : 0)));
    i = j;
  }
  return out;
}

// Row number bytes: 7 bits each, most significant first, high bit on all
// but the last.
inline void PutRowNumber(std::vector<uint8_t>& out, uint32_t n) {
  int more = 0;
  while ((n >> (7 * (more + 1))) != 0) ++more;
  for (int k = more; k >= 0; --k) out.push_back(uint8_t(((n >> (7 * k)) & 0x7F) | (k ? 0x80 : 0)));
}

// A chart file: the header text, 0x1A 0x00 and the depth byte, one record per
// entry of `rowRuns` (row number i + 1, the given run bytes, 0x00), the row
// index and its offset.
inline std::vector<uint8_t> BuildBsb(const std::string& header, uint8_t bitstreamDepth,
                                     const std::vector<std::vector<uint8_t>>& rowRuns) {
  std::vector<uint8_t> out(header.begin(), header.end());
  out.push_back(0x1A);
  out.push_back(0x00);
  out.push_back(bitstreamDepth);
  std::vector<uint32_t> offsets;
  for (size_t i = 0; i < rowRuns.size(); ++i) {
    offsets.push_back(uint32_t(out.size()));
    PutRowNumber(out, uint32_t(i + 1));
    out.insert(out.end(), rowRuns[i].begin(), rowRuns[i].end());
    out.push_back(0x00);
  }
  const uint32_t indexAt = uint32_t(out.size());
  for (uint32_t o : offsets) PutBe32(out, o);
  PutBe32(out, indexAt);
  return out;
}

// A header with the usual lines: size, depth and `colors` palette entries
// RGB/i,(i*2)&255,(i*5)&255,(i*11)&255.
inline std::string BsbHeader(int width, int height, int depth, int colors) {
  std::string h = "VER/3.0\nBSB/NA=Test chart\n    NU=1,RA=" + std::to_string(width) + "," +
                  std::to_string(height) + ",DU=254\nKNP/SC=25000,GD=WGS84\n";
  for (int i = 1; i <= colors; ++i)
    h += "RGB/" + std::to_string(i) + "," + std::to_string((i * 2) & 255) + "," +
         std::to_string((i * 5) & 255) + "," + std::to_string((i * 11) & 255) + "\n";
  h += "IFM/" + std::to_string(depth) + "\n";
  return h;
}

}  // namespace sourcestest

/*
 * Builds small BMP files byte by byte, decodes them through CKitImage and compares the pixels,
 * indices and palettes with values worked out by hand. A test fills a BmpSpec, BuildBmp turns it
 * into file bytes, and DecodeBmpOk or ExpectDecodeRefused runs the decoder on them. The round trip
 * and most of the damaged files start instead from what the encoder writes. Pixel rows are counted
 * from the bottom in CKitImage, so the expected values depend on which end a check counts from.
 */
#include <gtest/gtest.h>

#include "kit/codecs/Codecs.h"
#include "codec_test_support.h"
#include "kit/codecs/CodecUtil.h"

namespace {

// Appends the low 16 bits, low byte first, and drops the rest. A negative size cast to uint32_t
// therefore comes out in two's complement.
void Put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  Put16(v, x & 0xFFFF);
  Put16(v, x >> 16);
}

// The defaults give a 1 x 1 uncompressed 24-bit bitmap with a 40-byte header. Nothing here pads or
// reorders pixels: the test supplies rows already filled to four bytes and in file order. Keep the
// field order, since the true-colour cases initialise by position.
struct BmpSpec {
  uint32_t headerSize = 40;
  int32_t width = 1;
  int32_t height = 1;
  uint16_t bpp = 24;
  uint32_t compression = 0;
  // Needs a headerSize of at least 40 plus 4 per mask, because BuildBmp writes them in place
  // without growing the buffer; 124 leaves ample room for three.
  std::vector<uint32_t> headerMasks;  // written at offset 40 of a large header
  std::vector<uint8_t> table;         // masks after a 40-byte header, then the colour table
  std::vector<uint8_t> pixels;
};

std::vector<uint8_t> BuildBmp(const BmpSpec& s) {
  std::vector<uint8_t> b = {'B', 'M'};
  // The file header takes 14 bytes, so a 40-byte header with 256 four-byte entries puts the pixels
  // at 14 + 40 + 1024 = 1078.
  const uint32_t offset = 14 + s.headerSize + uint32_t(s.table.size());
  Put32(b, offset + uint32_t(s.pixels.size()));
  Put32(b, 0);
  Put32(b, offset);
  const size_t header = b.size();
  Put32(b, s.headerSize);
  // The 12-byte header has 16-bit sides and ends after the depth, so compression and headerMasks
  // are ignored for it.
  if (s.headerSize == 12) {
    Put16(b, uint32_t(s.width));
    Put16(b, uint32_t(s.height));
    Put16(b, 1);
    Put16(b, s.bpp);
  } else {
    Put32(b, uint32_t(s.width));
    Put32(b, uint32_t(s.height));
    Put16(b, 1);
    Put16(b, s.bpp);
    Put32(b, s.compression);
    // Zeroes the header fields after compression, among them the count of colours used, where zero
    // stands for the full table of the depth.
    b.resize(header + s.headerSize, 0);
    for (size_t k = 0; k < s.headerMasks.size(); ++k) {
      for (int i = 0; i < 4; ++i) b[header + 40 + 4 * k + i] = uint8_t(s.headerMasks[k] >> (8 * i));
    }
  }
  b.insert(b.end(), s.table.begin(), s.table.end());
  b.insert(b.end(), s.pixels.begin(), s.pixels.end());
  return b;
}

// Entries are blue, green, red and a spare byte. Entry k is grey level k, so a decoded colour
// tells which entry it came from.
std::vector<uint8_t> GreyTable(uint32_t entries) {
  std::vector<uint8_t> t;
  for (uint32_t k = 0; k < entries; ++k) t.insert(t.end(), {uint8_t(k), uint8_t(k), uint8_t(k), 0});
  return t;
}

// A failed decode is reported but does not stop the caller, so tests check depth or size with
// ASSERT before they read pixels.
CKitImage DecodeBmpOk(const std::vector<uint8_t>& bytes) {
  CKitImage image;
  EXPECT_TRUE(image.Decode(bytes.data(), bytes.size(), kKitFormatBmp));
  return image;
}

// Palette indices of a palette picture, top line first.
std::vector<std::vector<int>> IndicesFromTop(const CKitImage& image) {
  std::vector<std::vector<int>> rows;
  for (uint32_t y = 0; y < image.GetHeight(); ++y) {
    rows.emplace_back();
    for (uint32_t x = 0; x < image.GetWidth(); ++x) {
      // GetPixelIndex counts y from the bottom: in a picture 4 lines high, the top line is y = 3.
      rows.back().push_back(image.GetPixelIndex(x, image.GetHeight() - 1 - y));
    }
  }
  return rows;
}

TEST(BmpCodec, RoundTripKeepsPixelsAndPaletteAtEveryDepth) {
  for (uint32_t bpp : {1u, 4u, 8u, 24u}) {
    SCOPED_TRACE(bpp);
    // A width of 13 makes row padding matter at every depth: 2, 7, 13 and 39 bytes of pixels
    // become 4, 8, 16 and 40.
    CKitImage original = MakeTestPicture(13, 7, bpp, bpp);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(original.Encode(bytes, kKitFormatBmp));
    ASSERT_GE(bytes.size(), 54u);
    EXPECT_EQ(bytes[0], 'B');
    EXPECT_EQ(ReadLe32(bytes.data() + 2), bytes.size());
    // A palette has 2^bpp entries of four bytes, which is 4 << bpp: the pixels start at 62, 118
    // and 1078 for 1, 4 and 8 bits, and at 54 for 24 bits.
    EXPECT_EQ(ReadLe32(bytes.data() + 10), 54u + (bpp <= 8 ? 4u << bpp : 0u));
    EXPECT_EQ(int32_t(ReadLe32(bytes.data() + 22)), 7);  // bottom-up
    CKitImage decoded = DecodeBmpOk(bytes);
    ExpectSamePicture(decoded, original);
  }
}

TEST(BmpCodec, TopDownRowsAreFlipped) {
  BmpSpec s;
  s.width = 2;
  // A negative height marks rows stored top line first. Each row is 6 bytes of pixels and 2 of
  // padding.
  s.height = -2;
  // Top line: red, green; bottom line: blue, white (blue, green, red order).
  s.pixels = {0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0};
  CKitImage image = DecodeBmpOk(BuildBmp(s));
  ASSERT_EQ(image.GetHeight(), 2u);
  EXPECT_EQ(image.GetPixelColor(0, 1), MakeRgb(255, 0, 0));
  EXPECT_EQ(image.GetPixelColor(1, 1), MakeRgb(0, 255, 0));
  EXPECT_EQ(image.GetPixelColor(0, 0), MakeRgb(0, 0, 255));
  EXPECT_EQ(image.GetPixelColor(1, 0), MakeRgb(255, 255, 255));
}

TEST(BmpCodec, Rle8RunsAbsoluteRunsDeltaAndEndCodes) {
  BmpSpec s;
  s.width = 4;
  s.height = 4;
  s.bpp = 8;
  s.compression = 1;
  s.table = GreyTable(256);
  s.pixels = {3, 5, 0, 0,                   // bottom line: three 5s, end of line
              0, 3, 1, 2, 3, 0, 1, 7, 0, 0,  // absolute 1 2 3 (padded), one 7
              0, 2, 1, 1,                   // delta: one right, one up (line 2 skipped)
              1, 4, 0, 1};                  // one 4, end of bitmap
  CKitImage image = DecodeBmpOk(BuildBmp(s));
  ASSERT_EQ(image.GetBpp(), 8u);
  // After the second end of line the position is x = 0 on the third line from the bottom. The
  // delta moves it to x = 1 on the top line, where the 4 lands. Pixels the stream never sets read
  // as index 0.
  EXPECT_EQ(IndicesFromTop(image), (std::vector<std::vector<int>>{{0, 4, 0, 0}, {0, 0, 0, 0}, {1, 2, 3, 7}, {5, 5, 5, 0}}));
  EXPECT_EQ(image.GetPaletteColor(200), MakeRgb(200, 200, 200));
}

TEST(BmpCodec, Rle4RunsAlternateNibbles) {
  BmpSpec s;
  s.width = 5;
  s.height = 2;
  s.bpp = 4;
  s.compression = 2;
  s.table = GreyTable(16);
  // Three absolute nibbles fill two bytes, already an even count, so no pad byte follows 0xC0. The
  // bitmap then ends with two pixels of the top line unset, and they stay 0.
  s.pixels = {5, 0x12, 0, 0,              // 1 2 1 2 1
              0, 3, 0xAB, 0xC0, 0, 1};    // absolute A B C, end of bitmap
  CKitImage image = DecodeBmpOk(BuildBmp(s));
  ASSERT_EQ(image.GetBpp(), 4u);
  EXPECT_EQ(IndicesFromTop(image), (std::vector<std::vector<int>>{{10, 11, 12, 0, 0}, {1, 2, 1, 2, 1}}));
}

TEST(BmpCodec, TrueColourLayoutsBecome24Bit) {
  struct Case {
    const char* name;
    BmpSpec layout;
    RgbQuad first, second;
  };
  // Red, green and blue masks, stored between the 40-byte header and the pixels, where the colour
  // table would otherwise be.
  std::vector<uint8_t> masks565;
  for (uint32_t m : {0xF800u, 0x07E0u, 0x001Fu}) Put32(masks565, m);
  // Narrow channels must stretch to the full range: in 5-5-5, 0x7C00 has red 31, which becomes
  // 255, and 0x03FF has green and blue 31, giving (0, 255, 255). The V5 masks put red in the
  // lowest byte, the reverse of the plain 32-bit layout, so a decoder that ignored them would swap
  // red and blue.
  const Case cases[] = {
      {"16-bit 5-5-5", {40, 2, 1, 16, 0, {}, {}, {0x00, 0x7C, 0xFF, 0x03}}, MakeRgb(255, 0, 0), MakeRgb(0, 255, 255)},
      {"16-bit bit fields 5-6-5", {40, 2, 1, 16, 3, {}, masks565, {0x00, 0xF8, 0xE0, 0x07}},
       MakeRgb(255, 0, 0), MakeRgb(0, 255, 0)},
      {"32-bit bit fields in a V5 header", {124, 2, 1, 32, 3, {0xFF, 0xFF00, 0xFF0000}, {},
                                            {0x10, 0x20, 0x30, 0x00, 0xFF, 0x80, 0x00, 0x00}},
       MakeRgb(0x10, 0x20, 0x30), MakeRgb(0xFF, 0x80, 0x00)},
      {"32-bit plain, fourth byte ignored", {40, 2, 1, 32, 0, {}, {}, {0x30, 0x20, 0x10, 0x00, 1, 2, 3, 0xFF}},
       MakeRgb(0x10, 0x20, 0x30), MakeRgb(3, 2, 1)},
      {"OS/2 core header, 24-bit", {12, 2, 1, 24, 0, {}, {}, {1, 2, 3, 4, 5, 6, 0, 0}},
       MakeRgb(3, 2, 1), MakeRgb(6, 5, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CKitImage image = DecodeBmpOk(BuildBmp(c.layout));
    ASSERT_EQ(image.GetBpp(), 24u);
    EXPECT_EQ(image.GetPixelColor(0, 0), c.first);
    EXPECT_EQ(image.GetPixelColor(1, 0), c.second);
  }
}

TEST(BmpCodec, CoreHeaderPaletteHasThreeByteEntries) {
  BmpSpec s;
  s.headerSize = 12;
  s.width = 3;
  s.bpp = 1;
  s.table = {10, 20, 30, 40, 50, 60};
  // The highest bit is the leftmost pixel, so the row reads 0, 1, 0.
  s.pixels = {0b01000000, 0, 0, 0};
  CKitImage image = DecodeBmpOk(BuildBmp(s));
  ASSERT_EQ(image.GetBpp(), 1u);
  EXPECT_EQ(image.GetPaletteColor(1), MakeRgb(60, 50, 40));
  EXPECT_EQ(image.GetPixelIndex(1, 0), 1);
  EXPECT_EQ(image.GetPixelIndex(2, 0), 0);
}

// OS/2 bitmaps whose colour table stops short of what the depth allows (the
// pixels follow right after it): the entries present are used, the rest are
// black, and the indices stay as stored.
TEST(BmpCodec, ShortCoreHeaderPaletteLeavesTheMissingEntriesBlack) {
  struct Case {
    uint16_t bpp;
    uint32_t entries;
    std::vector<uint8_t> pixels;  // one row of 3 pixels, padded
    std::vector<int> indices;
  };
  // The first three rows use an index past the stored entries, such as 15 with only 3 entries; the
  // last has a full table for comparison.
  const Case cases[] = {
      {1, 1, {0b10100000, 0, 0, 0}, {1, 0, 1}},
      {4, 3, {0x2F, 0x10, 0, 0}, {2, 15, 1}},
      {8, 5, {4, 200, 0, 0}, {4, 200, 0}},
      {8, 256, {4, 200, 0, 0}, {4, 200, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bpp) + " bits, " + std::to_string(c.entries) + " entries");
    BmpSpec s;
    s.headerSize = 12;
    s.width = 3;
    s.bpp = c.bpp;
    // Stored blue first, so entry k decodes to (9, 7, k + 1). The fixed 7 and 9 keep a stored
    // entry from looking like a black filler, even at k = 255, where the blue byte wraps to 0.
    for (uint32_t k = 0; k < c.entries; ++k) s.table.insert(s.table.end(), {uint8_t(k + 1), 7, 9});
    s.pixels = c.pixels;
    CKitImage image = DecodeBmpOk(BuildBmp(s));
    ASSERT_EQ(image.GetBpp(), c.bpp);
    EXPECT_EQ(IndicesFromTop(image), std::vector<std::vector<int>>{c.indices});
    for (uint32_t k = 0; k < image.GetPaletteSize(); ++k) {
      const RgbQuad expected = k < c.entries ? MakeRgb(9, 7, uint8_t(k + 1)) : MakeRgb(0, 0, 0);
      ASSERT_EQ(image.GetPaletteColor(k), expected) << "entry " << k;
    }
  }
}

TEST(BmpCodec, RefusesDamagedDataAndKeepsTheTarget) {
  std::vector<uint8_t> good;
  ASSERT_TRUE(MakeTestPicture(9, 5, 8).Encode(good, kKitFormatBmp));
  // Copies the good file and overwrites the four bytes at a file offset, low byte first, so a case
  // differs from a decodable file in one field. The offsets used are 10 for the pixel offset, 14
  // for the header size, 18 and 22 for width and height, and 46 for the colours used.
  auto patched = [&](size_t at, uint32_t value) {
    std::vector<uint8_t> b = good;
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(value >> (8 * i));
    return b;
  };
  BmpSpec rle;
  rle.width = 4;
  rle.height = 2;
  rle.bpp = 8;
  rle.compression = 1;
  rle.table = GreyTable(256);
  // The first line is complete; the final 2 is a run count with no value after it.
  rle.pixels = {4, 1, 0, 0, 2};  // stream ends inside the second line
  BmpSpec topDownRle = rle;
  topDownRle.height = -2;
  // This stream is complete and ends properly, which leaves the negative height as the reason to
  // refuse it.
  topDownRle.pixels = {4, 1, 0, 0, 4, 1, 0, 1};

  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"pixels cut short", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"header cut short", std::vector<uint8_t>(good.begin(), good.begin() + 30)},
      {"unknown header size", patched(14, 41)},
      {"pixel offset past the end", patched(10, uint32_t(good.size()))},
      {"pixel offset inside the colour table", patched(10, 60)},
      {"zero width", patched(18, 0)},
      {"height beyond the limits", patched(22, kKitMaxSide + 1)},
      {"colour table larger than the file", patched(46, 0x40000000)},
      {"RLE8 on a top-down bitmap", BuildBmp(topDownRle)},
      {"RLE stream without end", BuildBmp(rle)},
      {"wrong signature", [&] { auto b = good; b[1] = 'N'; return b; }()},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    ExpectDecodeRefused(bytes, kKitFormatBmp);
  }
  BmpSpec badDepth;
  badDepth.bpp = 7;
  // One full padded row, so the depth of 7 is the only thing wrong.
  badDepth.pixels = {0, 0, 0, 0};
  ExpectDecodeRefused(BuildBmp(badDepth), kKitFormatBmp);
}

}  // namespace

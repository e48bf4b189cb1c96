/*
 * Builds icon files byte by byte and checks which entry the decoder takes and how it turns
 * transparency into white. DibEntry makes one bitmap entry, BuildIco puts a directory in front of
 * a list of entries, and DecodeIcoOk decodes the result. Pixel row 0 is the bottom line, matching
 * the order in which the entries store their rows. The last tests cover a chosen entry that fails
 * and directories that do not fit their data.
 */
#include <gtest/gtest.h>

#include "codec_test_support.h"
#include "kit/KitStatus.h"
#include "kit/codecs/CodecUtil.h"
#include "kit/codecs/Codecs.h"

namespace {

// Bitmap entry: 40-byte header with doubled height, colour table, colour
// rows bottom-up, AND mask rows.
std::vector<uint8_t> DibEntry(int32_t width, int32_t height, uint16_t bpp, const std::vector<uint8_t>& table,
                              const std::vector<uint8_t>& pixels, const std::vector<uint8_t>& mask) {
  // The height is doubled because it counts colour and mask rows together. The first 16 bytes are
  // set and the resize zeroes the other 24, so compression is none and the colour count is left at
  // 0, meaning a full table. Rows are copied as given: the caller pads colour and mask rows to 4
  // bytes.
  std::vector<uint8_t> e;
  AppendLe32(e, 40);
  AppendLe32(e, uint32_t(width));
  AppendLe32(e, uint32_t(height * 2));
  AppendLe16(e, 1);
  AppendLe16(e, bpp);
  e.resize(40, 0);
  e.insert(e.end(), table.begin(), table.end());
  e.insert(e.end(), pixels.begin(), pixels.end());
  e.insert(e.end(), mask.begin(), mask.end());
  return e;
}

std::vector<uint8_t> BuildIco(const std::vector<std::vector<uint8_t>>& entries) {
  std::vector<uint8_t> b;
  AppendLe16(b, 0);
  AppendLe16(b, 1);
  AppendLe16(b, uint32_t(entries.size()));
  // Data starts after the 6-byte header and 16 bytes for each entry, so at 38 for two entries.
  // Each entry's offset is the previous one plus its size, which holds because the data is
  // appended in the same order.
  uint32_t offset = 6 + 16 * uint32_t(entries.size());
  for (const auto& e : entries) {
    b.insert(b.end(), {0, 0, 0, 0});  // sizes taken from the entries themselves
    AppendLe16(b, 1);
    // The directory gives no bit depth either, so a choice by depth has to read the entry itself.
    AppendLe16(b, 0);
    AppendLe32(b, uint32_t(e.size()));
    AppendLe32(b, offset);
    offset += uint32_t(e.size());
  }
  for (const auto& e : entries) b.insert(b.end(), e.begin(), e.end());
  return b;
}

// 4 x 2, 24 bits: bottom line 1,2,3 / 4,5,6 / 7,8,9 / 10,11,12 (blue, green,
// red), top line grey 100; the mask makes the second bottom pixel transparent.
std::vector<uint8_t> Dib24() {
  // Four pixels of 3 bytes fill 12 bytes, so the rows need no padding. In the mask 0x40 is the
  // second bit from the left, and the first four mask bytes belong to the bottom row.
  std::vector<uint8_t> pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  pixels.insert(pixels.end(), 12, 100);
  return DibEntry(4, 2, 24, {}, pixels, {0x40, 0, 0, 0, 0, 0, 0, 0});
}

std::vector<uint8_t> Dib8() {
  std::vector<uint8_t> table;
  // Table entries are stored blue first, so entry k is blue k. The mask is all zero, which lets
  // the picture keep its 8 bits and its palette.
  for (int k = 0; k < 256; ++k) table.insert(table.end(), {uint8_t(k), 0, 0, 0});
  return DibEntry(4, 2, 8, table, {1, 2, 3, 4, 5, 6, 7, 8}, std::vector<uint8_t>(8, 0));
}

CKitImage DecodeIcoOk(const std::vector<uint8_t>& bytes) {
  CKitImage image;
  EXPECT_TRUE(image.Decode(bytes.data(), bytes.size(), kKitFormatIco));
  return image;
}

TEST(IcoCodec, BitmapEntryWithMaskBecomesWhiteWhereTransparent) {
  CKitImage image = DecodeIcoOk(BuildIco({Dib24()}));
  ASSERT_EQ(image.GetWidth(), 4u);
  ASSERT_EQ(image.GetHeight(), 2u);
  ASSERT_EQ(image.GetBpp(), 24u);
  EXPECT_EQ(image.GetPixelColor(0, 0), MakeRgb(3, 2, 1));
  EXPECT_EQ(image.GetPixelColor(1, 0), MakeRgb(255, 255, 255));
  EXPECT_EQ(image.GetPixelColor(3, 0), MakeRgb(12, 11, 10));
  EXPECT_EQ(image.GetPixelColor(2, 1), MakeRgb(100, 100, 100));
}

TEST(IcoCodec, PaletteEntryKeepsDepthAndColourTable) {
  CKitImage image = DecodeIcoOk(BuildIco({Dib8()}));
  ASSERT_EQ(image.GetBpp(), 8u);
  EXPECT_EQ(image.GetPixelIndex(2, 1), 7);
  EXPECT_EQ(image.GetPaletteColor(7), RgbQuad({7, 0, 0, 0}));
}

// A palette entry whose mask clears pixels: true colour, those pixels white
// and the others their palette colour (4-bit entries too). Its mask
// rows are as wide as 32 pixels.
TEST(IcoCodec, PaletteEntryWithMaskBecomesWhiteWhereTransparent) {
  const std::vector<uint8_t> mask = {0x40, 0, 0, 0, 0x10, 0, 0, 0};  // bottom: pixel 1; top: pixel 3
  const struct {
    uint16_t bpp;
    std::vector<uint8_t> pixels;  // rows bottom first, indices 2 then 5 along each
  } cases[] = {
      {8, {2, 5, 2, 5, 5, 2, 5, 2}},
      {4, {0x25, 0x25, 0, 0, 0x52, 0x52, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bpp);
    std::vector<uint8_t> table;
    // Blue 10 * k and green k: entry 2 becomes (0, 2, 20) and entry 5 becomes (0, 5, 50), the
    // colours expected below.
    for (int k = 0; k < (1 << c.bpp); ++k) table.insert(table.end(), {uint8_t(10 * k), uint8_t(k), 0, 0});
    CKitImage image = DecodeIcoOk(BuildIco({DibEntry(4, 2, c.bpp, table, c.pixels, mask)}));
    ASSERT_EQ(image.GetBpp(), 24u);
    const RgbQuad white = MakeRgb(255, 255, 255), two = MakeRgb(0, 2, 20), five = MakeRgb(0, 5, 50);
    const RgbQuad bottom[4] = {two, white, two, five}, top[4] = {five, two, five, white};
    for (uint32_t x = 0; x < 4; ++x) {
      EXPECT_EQ(image.GetPixelColor(x, 0), bottom[x]) << x;
      EXPECT_EQ(image.GetPixelColor(x, 1), top[x]) << x;
    }
  }
}

TEST(IcoCodec, AlphaOf32BitEntryIsCompositedOverWhite) {
  // Blue, green, red, alpha. The third pixel has alpha 128: red is 255 * 127 / 255 = 127 and green
  // (200 * 128 + 255 * 127) / 255 = 227. The mask 0xE0 marks all three pixels, yet the first must
  // stay red, so alpha takes precedence over the mask.
  std::vector<uint8_t> pixels = {0, 0, 255, 255, 0, 0, 0, 0, 0, 200, 0, 128};
  CKitImage image = DecodeIcoOk(BuildIco({DibEntry(3, 1, 32, {}, pixels, {0xE0, 0, 0, 0})}));
  ASSERT_EQ(image.GetBpp(), 24u);
  EXPECT_EQ(image.GetPixelColor(0, 0), MakeRgb(255, 0, 0));
  EXPECT_EQ(image.GetPixelColor(1, 0), MakeRgb(255, 255, 255));
  EXPECT_EQ(image.GetPixelColor(2, 0), MakeRgb(127, 227, 127));
}

TEST(IcoCodec, TakesTheLargestThenDeepestEntry) {
  CKitImage large = MakeTestPicture(8, 8, 24, 5);
  std::vector<uint8_t> png;
  ASSERT_TRUE(large.Encode(png, kKitFormatPng));
  std::vector<uint8_t> damagedPng = png;
  // 12 bytes of IEND and 4 of checksum follow this byte.
  damagedPng[damagedPng.size() - 17] ^= 0xFF;  // last image data byte: checksum fails

  // The 8 x 8 entry must win over 4 x 2 from either position. Between two entries of 4 x 2, the
  // one with 24 bits wins.
  ExpectSamePicture(DecodeIcoOk(BuildIco({Dib24(), png})), large);
  ExpectSamePicture(DecodeIcoOk(BuildIco({png, Dib8()})), large);
  EXPECT_EQ(DecodeIcoOk(BuildIco({Dib8(), Dib24()})).GetBpp(), 24u);
  // Only the chosen entry is decoded: when it fails, the icon fails with
  // its reason, and no smaller entry is tried.
  CKitImage image;
  KitClearError();
  // Pointer and size come from two separate builds; both temporaries live until the statement ends
  // and have equal length.
  EXPECT_FALSE(image.Decode(BuildIco({Dib8(), damagedPng}).data(), BuildIco({Dib8(), damagedPng}).size(),
                            kKitFormatIco));
  const KitError e = KitTakeError();
  EXPECT_EQ(e.code, KitErrorCode::Corrupt);
  EXPECT_EQ(e.text.rfind("PNG: ", 0), 0u) << e.text;
}

TEST(IcoCodec, RefusesBadDirectoriesAndKeepsTheTarget) {
  const std::vector<uint8_t> good = BuildIco({Dib8(), Dib24()});
  // Overwrites four bytes, lowest first, in a copy of the good icon. Directory entry n starts at 6
  // + 16 * n, with its size at +8 and its offset at +12. Writing 0x0100 at 4 makes the count 256,
  // and a directory of 6 + 16 * 256 = 4102 bytes is longer than the 1190 bytes of the icon.
  auto patched = [&](size_t at, uint32_t value) {
    std::vector<uint8_t> b = good;
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(value >> (8 * i));
    return b;
  };
  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"second entry's offset past the end", patched(6 + 16 + 12, uint32_t(good.size()))},
      {"first entry's size past the end", patched(6 + 8, uint32_t(good.size()))},
      {"entry offset inside the directory", patched(6 + 12, 10)},
      {"directory longer than the data", patched(4, 0x0100)},
      {"wrong type", [&] { auto b = good; b[2] = 3; return b; }()},
      {"cut inside the second entry", std::vector<uint8_t>(good.begin(), good.end() - 5)},
      {"no entry decodes", BuildIco({std::vector<uint8_t>(60, 0x11)})},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    ExpectDecodeRefused(bytes, kKitFormatIco);
  }
}

}  // namespace

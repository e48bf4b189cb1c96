/*
 * Checks TIFF encoding and decoding against pictures that are encoded and read back, and against
 * files written directly with libtiff. WriteForeignTiff turns a ForeignTiff description into the
 * bytes of a file, DecodeOrFail reads them, and the tests compare the pixels with the sample
 * function that filled the file. GetPixelColor and GetPixelIndex count rows from the bottom of the
 * picture, so stored row y of a normal file is expected at height - 1 - y. The tests of broken
 * files take a good little-endian file from our encoder and cut it short or change single
 * directory entries with PatchValue.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tiffio.h>

#include "kit/KitImage.h"
#include "kit/KitStatus.h"
#include "kit/abort_midway.h"
#include "kit/codecs/Codecs.h"
#include "kit/codec_test_support.h"
#include "kit/memory_probe.h"
#include "core/test_util.h"

namespace {

// Uses EXPECT, as gtest's ASSERT cannot leave a function that returns a value. After a failure the
// test goes on with whatever bytes there are, so callers that index into them check the size
// first.
std::vector<uint8_t> EncodeTiffOk(const CKitImage& image) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(image.Encode(bytes, kKitFormatTiff));
  return bytes;
}

TEST(TiffCodec, EveryDepthRoundTripsExactly) {
  for (uint32_t bpp : {1u, 4u, 8u, 24u}) {
    const CKitImage original = MakeTestPicture(37, 23, bpp, bpp);
    const std::vector<uint8_t> bytes = EncodeTiffOk(original);
    ASSERT_GT(bytes.size(), 8u);
    // Byte order mark and version of a little-endian TIFF. The length is given as 4 so that the
    // zero byte is compared too.
    EXPECT_EQ(0, std::memcmp(bytes.data(), "II*\0", 4)) << bpp;
    CKitImage decoded;
    ASSERT_TRUE(decoded.Decode(bytes.data(), bytes.size(), kKitFormatTiff)) << bpp;
    SCOPED_TRACE(bpp);
    ExpectSamePicture(decoded, original);
  }
}

TEST(TiffCodec, TallPicturesSpanSeveralStrips) {
  const CKitImage original = MakeTestPicture(700, 300, 24, 7);  // about 600 KB of samples
  const std::vector<uint8_t> bytes = EncodeTiffOk(original);
  CKitImage decoded;
  ASSERT_TRUE(decoded.Decode(bytes.data(), bytes.size(), kKitFormatTiff));
  ExpectSamePicture(decoded, original);
}

// A TIFF written by libtiff itself with settings our encoder never uses.
struct ForeignTiff {
  // The defaults describe a grey 8-bit file in strips, and each test changes only what it is
  // about; sample has no default and must be set. The sizes are uneven on purpose of the edges: 23
  // rows in strips of 4 leave a last strip of 3, and 37 columns do not fill tiles of 16.
  const char* mode = "wb";  // big-endian
  uint32_t width = 37;
  uint32_t height = 23;
  uint16_t bitsPerSample = 8;
  uint16_t samplesPerPixel = 1;
  uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  uint16_t compression = COMPRESSION_NONE;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  // Has no effect once tileSide is set.
  uint32_t rowsPerStrip = 4;
  uint32_t tileSide = 0;  // 0: strips
  bool onlyFirstTile = false;  // the other tiles stay unwritten (offset 0)
  int alphaKind = -1;  // EXTRASAMPLE_* of one extra sample, -1: none
  // The three runs have equal length, one value per possible index; left empty, no colour map is
  // written.
  std::vector<uint16_t> colormap;  // red, green, blue runs
  // Sample s of the pixel at column x of stored row y.
  std::function<uint32_t(uint32_t x, uint32_t y, uint32_t s)> sample;
};

std::vector<uint8_t> WriteForeignTiff(const ForeignTiff& layout) {
  // A folder of its own: parallel runs of the tests share the temporary one.
  static const std::string folder = zelktest::MakeTempDir();
  // The address of the layout tells apart the files of layouts that exist at the same time. A
  // later layout may reuse the name, which does no harm since the file is removed before
  // returning.
  const std::string path = folder + "/foreign_" + std::to_string(reinterpret_cast<uintptr_t>(&layout)) + ".tif";
  TIFF* tif = TIFFOpen(path.c_str(), layout.mode);
  EXPECT_NE(tif, nullptr);
  if (!tif) return {};
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, layout.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, layout.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, layout.bitsPerSample);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, layout.samplesPerPixel);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, layout.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, layout.compression);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, layout.orientation);
  if (layout.alphaKind >= 0) {
    const uint16_t extra = uint16_t(layout.alphaKind);
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  if (!layout.colormap.empty()) {
    // A third of the values belongs to each colour: with 768 values, green starts at 256 and blue
    // at 512.
    const size_t n = layout.colormap.size() / 3;
    std::vector<uint16_t> map = layout.colormap;
    TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + n, map.data() + 2 * n);
  }
  const uint32_t bitsPerPixel = uint32_t(layout.bitsPerSample) * layout.samplesPerPixel;
  // Packs count pixels of stored row y, from column x0 on, into out. Columns past the picture
  // become 0 without calling sample, so sample functions need not handle them. The buffer must be
  // zeroed beforehand, since samples under 16 bits only ever set bits.
  auto packRow = [&](uint32_t y, uint32_t x0, uint32_t count, uint8_t* out) {
    for (uint32_t i = 0; i < count; ++i) {
      for (uint32_t s = 0; s < layout.samplesPerPixel; ++s) {
        const uint32_t value = x0 + i < layout.width ? layout.sample(x0 + i, y, s) : 0;
        const uint64_t bit = uint64_t(i) * bitsPerPixel + uint64_t(s) * layout.bitsPerSample;
        if (layout.bitsPerSample == 16) {
          // 16-bit samples go in as the machine holds them; libtiff swaps them if the file has the
          // other byte order.
          reinterpret_cast<uint16_t*>(out)[bit / 16] = uint16_t(value);
        } else {
          for (uint32_t b = 0; b < layout.bitsPerSample; ++b) {  // most significant bit first
            // Going bit by bit lets samples cross byte borders. A 12-bit value 0xABC in pixel 1
            // starts at bit 12: A fills the low half of byte 1 and BC is byte 2.
            if (value >> (layout.bitsPerSample - 1 - b) & 1) out[(bit + b) / 8] |= uint8_t(0x80 >> ((bit + b) % 8));
          }
        }
      }
    }
  };
  if (layout.tileSide) {
    const uint32_t side = layout.tileSide;
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, side);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, side);
    const size_t rowBytes = (size_t(side) * bitsPerPixel + 7) / 8;
    for (uint32_t ty = 0; ty < layout.height; ty += side) {
      for (uint32_t tx = 0; tx < layout.width; tx += side) {
        std::vector<uint8_t> tile(rowBytes * side, 0);
        for (uint32_t r = 0; r < side && ty + r < layout.height; ++r) {
          // Asks for the full tile width even at the right edge, where packRow fills up with
          // zeros. Tile rows below the picture are not packed at all and stay zero.
          packRow(ty + r, tx, side, tile.data() + r * rowBytes);
        }
        EXPECT_GE(TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0), 0);
        // Leaves both loops after one tile; the directory still lists the others, with no data
        // behind them.
        if (layout.onlyFirstTile) break;
      }
      if (layout.onlyFirstTile) break;
    }
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, layout.rowsPerStrip);
    const size_t rowBytes = (size_t(layout.width) * bitsPerPixel + 7) / 8;
    for (uint32_t y = 0; y < layout.height; ++y) {
      // A fresh buffer for each row: packRow needs zeros, and libtiff may have swapped the bytes
      // of the previous one.
      std::vector<uint8_t> row(rowBytes, 0);
      packRow(y, 0, layout.width, row.data());
      EXPECT_GE(TIFFWriteScanline(tif, row.data(), y, 0), 0);
    }
  }
  // The directory is written on closing, so this has to come before the file is read.
  TIFFClose(tif);
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  return bytes;
}

// A failed decode is recorded, yet the picture is still returned; the tests assert its depth or
// size before they look at pixels.
CKitImage DecodeOrFail(const std::vector<uint8_t>& bytes) {
  CKitImage decoded;
  EXPECT_TRUE(decoded.Decode(bytes.data(), bytes.size(), kKitFormatTiff));
  return decoded;
}

// The samples of one pixel lie 101 apart modulo 256, so swapped channels cannot go unnoticed:
// column 1 of row 0 holds 7, 108 and 209.
uint32_t Pattern(uint32_t x, uint32_t y, uint32_t s) { return (x * 7 + y * 13 + s * 101) & 0xFF; }

TEST(TiffCodec, BigEndianRgbStripsAndTilesDecode) {
  for (uint32_t tileSide : {0u, 16u}) {
    SCOPED_TRACE(tileSide);
    ForeignTiff layout;
    layout.samplesPerPixel = 3;
    layout.photometric = PHOTOMETRIC_RGB;
    // One run covers two compressions as well as two layouts: LZW in strips, deflate in tiles.
    layout.compression = tileSide ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_LZW;
    layout.tileSide = tileSide;
    layout.sample = Pattern;
    const std::vector<uint8_t> bytes = WriteForeignTiff(layout);
    // The big-endian signature proves that the file really has the foreign byte order before its
    // decoding is judged.
    ASSERT_EQ(0, std::memcmp(bytes.data(), "MM\0*", 4));
    const CKitImage decoded = DecodeOrFail(bytes);
    ASSERT_EQ(decoded.GetBpp(), 24u);
    for (uint32_t y = 0; y < layout.height; ++y) {
      for (uint32_t x = 0; x < layout.width; ++x) {
        ASSERT_EQ(decoded.GetPixelColor(x, layout.height - 1 - y),
                  MakeRgb(uint8_t(Pattern(x, y, 0)), uint8_t(Pattern(x, y, 1)), uint8_t(Pattern(x, y, 2))))
            << x << "," << y;
      }
    }
  }
}

// Palette and grey files keep their indices; the palette comes from the
// colour map or from the grey levels of the photometric interpretation.
TEST(TiffCodec, PaletteAndGreyFilesStayPalettePictures) {
  struct Case {
    const char* name;
    ForeignTiff layout;
    uint32_t expectedBpp;
    std::vector<RgbQuad> expectedPalette;  // leading entries
  };
  std::vector<uint16_t> colormap(3 * 256);
  for (uint32_t i = 0; i < 256; ++i) {
    // 8-bit levels widened to 16 bits. Entry 1 is stored as 257, 254 * 257 and 3 * 257 and must
    // come back as 1, 254, 3, which is what the first case expects.
    colormap[i] = uint16_t(i * 257);
    colormap[256 + i] = uint16_t((255 - i) * 257);
    colormap[512 + i] = uint16_t(((i * 3) & 0xFF) * 257);
  }
  std::vector<Case> cases;
  {
    Case c{"tiled 8-bit palette, deflate", {}, 8, {MakeRgb(0, 255, 0), MakeRgb(1, 254, 3)}};
    c.layout.photometric = PHOTOMETRIC_PALETTE;
    c.layout.colormap = colormap;
    c.layout.compression = COMPRESSION_ADOBE_DEFLATE;
    c.layout.tileSide = 16;
    c.layout.sample = [](uint32_t x, uint32_t y, uint32_t) { return (x * 5 + y * 11) & 0xFF; };
    cases.push_back(c);
  }
  {
    // White-is-zero shows in the palette only: entry 0 is white, while the indices stay as they
    // are stored.
    Case c{"1-bit white-is-zero", {}, 1, {MakeRgb(255, 255, 255), MakeRgb(0, 0, 0)}};
    c.layout.bitsPerSample = 1;
    c.layout.photometric = PHOTOMETRIC_MINISWHITE;
    c.layout.compression = COMPRESSION_PACKBITS;
    c.layout.sample = [](uint32_t x, uint32_t y, uint32_t) { return (x / 3 + y) & 1; };
    cases.push_back(c);
  }
  {
    // There are no 2-bit pictures here, so the file becomes a 4-bit one. The indices remain 0 to
    // 3, and the four grey levels are spread evenly, 255 / 3 = 85 apart.
    Case c{"2-bit grey", {}, 4,
           {MakeRgb(0, 0, 0), MakeRgb(85, 85, 85), MakeRgb(170, 170, 170), MakeRgb(255, 255, 255)}};
    c.layout.bitsPerSample = 2;
    c.layout.sample = [](uint32_t x, uint32_t y, uint32_t) { return (x + 2 * y) & 3; };
    cases.push_back(c);
  }
  {
    // Sixteen levels are 255 / 15 = 17 apart.
    Case c{"4-bit grey, stored bottom line first", {}, 4, {MakeRgb(0, 0, 0), MakeRgb(17, 17, 17)}};
    c.layout.bitsPerSample = 4;
    c.layout.orientation = ORIENTATION_BOTLEFT;
    c.layout.sample = [](uint32_t x, uint32_t y, uint32_t) { return (x * 3 + y) & 15; };
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CKitImage decoded = DecodeOrFail(WriteForeignTiff(c.layout));
    ASSERT_EQ(decoded.GetBpp(), c.expectedBpp);
    for (size_t i = 0; i < c.expectedPalette.size(); ++i) {
      EXPECT_EQ(decoded.GetPaletteColor(uint32_t(i)), c.expectedPalette[i]) << "entry " << i;
    }
    const bool bottomUp = c.layout.orientation == ORIENTATION_BOTLEFT;
    for (uint32_t y = 0; y < c.layout.height; ++y) {
      // A file stored bottom line first already has the row order that GetPixelIndex counts in, so
      // its rows are not mirrored.
      const uint32_t storageRow = bottomUp ? y : c.layout.height - 1 - y;
      for (uint32_t x = 0; x < c.layout.width; ++x) {
        ASSERT_EQ(decoded.GetPixelIndex(x, storageRow), c.layout.sample(x, y, 0)) << x << "," << y;
      }
    }
  }
}

TEST(TiffCodec, OtherLayoutsBecomeTrueColourOverWhite) {
  ForeignTiff layout;
  layout.samplesPerPixel = 4;
  layout.photometric = PHOTOMETRIC_RGB;
  layout.alphaKind = EXTRASAMPLE_UNASSALPHA;
  // Left half opaque dark red, right half fully transparent.
  layout.sample = [](uint32_t x, uint32_t, uint32_t s) -> uint32_t {
    // The clear pixels hold black, so white at column 30 can only come from applying the alpha.
    if (s == 3) return x < 18 ? 255 : 0;
    return s == 0 ? 128 : 0;
  };
  const CKitImage decoded = DecodeOrFail(WriteForeignTiff(layout));
  ASSERT_EQ(decoded.GetBpp(), 24u);
  EXPECT_EQ(decoded.GetPixelColor(3, 5), MakeRgb(128, 0, 0));
  EXPECT_EQ(decoded.GetPixelColor(30, 5), MakeRgb(255, 255, 255));

  ForeignTiff deep;
  deep.samplesPerPixel = 3;
  deep.bitsPerSample = 16;
  deep.photometric = PHOTOMETRIC_RGB;
  // Column 36 has green 36000, whose top byte is 140. Red and blue at 0xFFFF must give exactly
  // 255. The row does not matter, as y is not used.
  deep.sample = [](uint32_t x, uint32_t, uint32_t s) -> uint32_t { return s == 1 ? x * 1000 : 0xFFFF; };
  const CKitImage wide = DecodeOrFail(WriteForeignTiff(deep));
  ASSERT_EQ(wide.GetBpp(), 24u);
  EXPECT_EQ(wide.GetPixelColor(36, 0), MakeRgb(255, 36000 >> 8, 255));
}

// Orientations 2 to 8 place stored row r, column c of a w x h file at
// column X, row Y (from the top) of the picture; 5 to 8 swap the sides.
// Taller files are read in several groups of strips or tile rows, the last
// one shorter.
TEST(TiffCodec, EveryOrientationIsApplied) {
  struct Size {
    uint32_t w, h, rowsPerStrip, tileSide;
  };
  // 3 rows in strips of 2 leave a strip of one row; 75 rows make 19 strips of 4, the last with 3,
  // or 5 tile rows of 16, the last with 11.
  for (const Size size : {Size{5, 3, 2, 0}, Size{7, 75, 4, 0}, Size{7, 75, 0, 16}}) {
    const uint32_t w = size.w, h = size.h;
    struct Case {
      uint16_t orientation;
      uint32_t x, y;  // for stored row r and column c
    };
    // Gives the place of a stored sample as column and row from the top. For 5 x 3 and orientation
    // 6, stored row 0, column 4 goes to column 3 - 1 - 0 = 2, row 4: the bottom right corner of a
    // picture 3 wide and 5 high.
    auto place = [w, h](uint16_t orientation, uint32_t r, uint32_t c) -> std::pair<uint32_t, uint32_t> {
      switch (orientation) {
        case ORIENTATION_TOPRIGHT: return {w - 1 - c, r};
        case ORIENTATION_BOTRIGHT: return {w - 1 - c, h - 1 - r};
        case ORIENTATION_BOTLEFT: return {c, h - 1 - r};
        case ORIENTATION_LEFTTOP: return {r, c};
        case ORIENTATION_RIGHTTOP: return {h - 1 - r, c};
        case ORIENTATION_RIGHTBOT: return {h - 1 - r, w - 1 - c};
        case ORIENTATION_LEFTBOT: return {r, w - 1 - c};
        default: return {c, r};
      }
    };
    // Relies on the orientation constants being the consecutive numbers 1 to 8; the test for
    // transposed below likewise relies on 5 to 8 being the ones that swap the sides.
    for (uint16_t orientation = ORIENTATION_TOPLEFT; orientation <= ORIENTATION_LEFTBOT; ++orientation) {
      SCOPED_TRACE(testing::Message() << w << " x " << h << ", tiles " << size.tileSide << ", orientation "
                                      << orientation);
      ForeignTiff layout;
      layout.width = w;
      layout.height = h;
      layout.rowsPerStrip = size.rowsPerStrip;
      layout.tileSide = size.tileSide;
      layout.samplesPerPixel = 3;
      layout.photometric = PHOTOMETRIC_RGB;
      layout.orientation = orientation;
      layout.sample = Pattern;
      const CKitImage decoded = DecodeOrFail(WriteForeignTiff(layout));
      const bool transposed = orientation >= ORIENTATION_LEFTTOP;
      ASSERT_EQ(decoded.GetWidth(), transposed ? h : w);
      ASSERT_EQ(decoded.GetHeight(), transposed ? w : h);
      for (uint32_t r = 0; r < h; ++r) {
        for (uint32_t col = 0; col < w; ++col) {
          const RgbQuad expected =
              MakeRgb(uint8_t(Pattern(col, r, 0)), uint8_t(Pattern(col, r, 1)), uint8_t(Pattern(col, r, 2)));
          const auto [x, y] = place(orientation, r, col);
          // The height must be that of the decoded picture and not h, because the two differ when
          // the sides are swapped.
          ASSERT_EQ(decoded.GetPixelColor(x, decoded.GetHeight() - 1 - y), expected)
              << "stored row " << r << ", column " << col;
        }
      }
    }
  }
}

// Files of the general reader (here 16-bit RGB and RGB with alpha, in
// strips and tiles) see an abort request between groups of strips or tile
// rows: the decode stops there, fails with Aborted and keeps the target.
TEST(TiffCodec, AbortRequestStopsTheGeneralReaderMidway) {
  // Tall enough for many groups: 2048 rows are 512 strips of 4, or 128 rows of tiles in the second
  // layout.
  ForeignTiff deep;
  deep.width = 64;
  deep.height = 2048;
  deep.samplesPerPixel = 3;
  deep.bitsPerSample = 16;
  deep.photometric = PHOTOMETRIC_RGB;
  deep.sample = [](uint32_t x, uint32_t y, uint32_t s) -> uint32_t { return (x * 977 + y * 31 + s) & 0xFFFF; };
  // The copy keeps size and photometric; the fields that follow turn it into 8-bit RGB with alpha
  // in tiles.
  ForeignTiff alphaTiles = deep;
  alphaTiles.bitsPerSample = 8;
  alphaTiles.samplesPerPixel = 4;
  alphaTiles.alphaKind = EXTRASAMPLE_UNASSALPHA;
  alphaTiles.tileSide = 16;
  alphaTiles.sample = Pattern;
  for (const ForeignTiff* layout : {&deep, &alphaTiles}) {
    SCOPED_TRACE(layout->tileSide ? "tiles" : "strips");
    const std::vector<uint8_t> bytes = WriteForeignTiff(*layout);
    uint64_t wholeDecode = 0;
    {
      // One undisturbed decode tells how many checks there are. The block ends the counter's life
      // before AbortAtCheck is set up.
      AbortCheckCounter counter;
      DecodeOrFail(bytes);
      wholeDecode = counter.Checks();
    }
    // Guarantees that an eighth of the checks is at least 5, so the abort falls after the decode
    // has begun and well before its end.
    ASSERT_GE(wholeDecode, 40u);
    AbortAtCheck abort(wholeDecode / 8);
    // The target holds a picture of another size and depth, so even a partial replacement would
    // show in the comparison with before.
    CKitImage target = MakeTestPicture(3, 2, 8, 7);
    const CKitImage before = target;
    KitClearError();
    EXPECT_FALSE(target.Decode(bytes.data(), bytes.size(), kKitFormatTiff));
    // Equality means that the decoder did not check again after the request, that is, it stopped
    // right there.
    EXPECT_EQ(abort.Checks(), wholeDecode / 8);
    EXPECT_EQ(KitTakeError().code, KitErrorCode::Aborted);
    ExpectSamePicture(target, before);
  }
}

// Grey with an alpha channel, laid over white: unassociated alpha holds the
// grey as it is (90 at alpha 110: (90 x 110 + 255 x 145) / 255 = 183.8),
// associated alpha holds it premultiplied (39 + 145).
TEST(TiffCodec, GreyWithAlphaIsLaidOverWhite) {
  struct Case {
    const char* name;
    int alphaKind;
    uint32_t grey, alpha;
    uint8_t expected;
  };
  const Case cases[] = {
      {"unassociated, partly clear", EXTRASAMPLE_UNASSALPHA, 90, 110, 184},
      {"unassociated, clear", EXTRASAMPLE_UNASSALPHA, 90, 0, 255},
      {"unassociated, opaque", EXTRASAMPLE_UNASSALPHA, 90, 255, 90},
      {"associated, partly clear", EXTRASAMPLE_ASSOCALPHA, 39, 110, 184},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForeignTiff layout;
    layout.width = 4;
    layout.height = 2;
    // With the default photometric the first sample is grey, which leaves the second as the alpha
    // declared by alphaKind.
    layout.samplesPerPixel = 2;
    layout.alphaKind = c.alphaKind;
    layout.sample = [&c](uint32_t, uint32_t, uint32_t s) { return s == 0 ? c.grey : c.alpha; };
    const CKitImage decoded = DecodeOrFail(WriteForeignTiff(layout));
    ASSERT_EQ(decoded.GetBpp(), 24u);
    // All pixels are alike, so the last column of the top row stands for the whole picture.
    EXPECT_EQ(decoded.GetPixelColor(3, 1), MakeRgb(c.expected, c.expected, c.expected));
  }
}

// Deep grey and CMYK keep the top 8 bits of each sample and become 24-bit
// pictures, CMYK turned into RGB as 8-bit CMYK is.
TEST(TiffCodec, DeepGreyAndCmykAreReducedToEightBits) {
  // The factors are large so that the values run through the whole range of the depth and wrap,
  // which makes the low bits that are to be dropped differ from pixel to pixel.
  auto grey = [](uint32_t x, uint32_t y, uint32_t) { return (x * 1877 + y * 4099) & 0xFFFF; };
  auto grey12 = [](uint32_t x, uint32_t y, uint32_t) { return (x * 301 + y * 1031) & 0xFFF; };
  auto cmyk = [](uint32_t x, uint32_t y, uint32_t s) { return (x * 3001 + y * 7919 + s * 20011) & 0xFFFF; };
  struct Case {
    const char* name;
    ForeignTiff layout;
  };
  std::vector<Case> cases;
  {
    Case c{"16-bit grey, big-endian strips", {}};
    c.layout.bitsPerSample = 16;
    c.layout.compression = COMPRESSION_LZW;
    c.layout.sample = grey;
    cases.push_back(c);
  }
  {
    Case c{"16-bit white-is-zero, little-endian tiles", {}};
    c.layout.mode = "wl";
    c.layout.bitsPerSample = 16;
    c.layout.photometric = PHOTOMETRIC_MINISWHITE;
    c.layout.compression = COMPRESSION_ADOBE_DEFLATE;
    c.layout.tileSide = 16;
    c.layout.sample = grey;
    cases.push_back(c);
  }
  {
    Case c{"12-bit grey, stored bottom line first", {}};
    c.layout.bitsPerSample = 12;
    c.layout.orientation = ORIENTATION_BOTLEFT;
    c.layout.sample = grey12;
    cases.push_back(c);
  }
  {
    Case c{"12-bit white-is-zero, little-endian tiles", {}};
    c.layout.mode = "wl";
    c.layout.bitsPerSample = 12;
    c.layout.photometric = PHOTOMETRIC_MINISWHITE;
    c.layout.compression = COMPRESSION_LZW;
    c.layout.tileSide = 16;
    c.layout.sample = grey12;
    cases.push_back(c);
  }
  {
    Case c{"16-bit CMYK", {}};
    c.layout.bitsPerSample = 16;
    c.layout.samplesPerPixel = 4;
    c.layout.photometric = PHOTOMETRIC_SEPARATED;
    c.layout.sample = cmyk;
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ForeignTiff& l = c.layout;
    const CKitImage decoded = DecodeOrFail(WriteForeignTiff(l));
    const bool isCmyk = l.photometric == PHOTOMETRIC_SEPARATED;
    ASSERT_EQ(decoded.GetBpp(), 24u);
    // 8 for 16-bit samples and 4 for 12-bit ones: the 12-bit value 1332 at column 1, row 1 becomes
    // 83, or 255 - 83 = 172 when white is zero.
    const uint32_t shift = l.bitsPerSample - 8;
    for (uint32_t y = 0; y < l.height; ++y) {
      const uint32_t row = l.orientation == ORIENTATION_BOTLEFT ? y : l.height - 1 - y;
      for (uint32_t x = 0; x < l.width; ++x) {
        if (isCmyk) {
          auto top = [&](uint32_t s) { return l.sample(x, y, s) >> shift; };
          // Ink and black both darken, and the division truncates. The first stored pixel has top
          // bytes 0, 78, 156 and black 234, so the colour is 21 * 255 / 255 = 21, 21 * 177 / 255 =
          // 14 and 21 * 99 / 255 = 8.
          auto channel = [&](uint32_t s) { return uint8_t((255 - top(3)) * (255 - top(s)) / 255); };
          ASSERT_EQ(decoded.GetPixelColor(x, row), MakeRgb(channel(0), channel(1), channel(2))) << x << "," << y;
        } else {
          const uint32_t level = l.sample(x, y, 0) >> shift;
          const uint8_t shown = uint8_t(l.photometric == PHOTOMETRIC_MINISWHITE ? 255 - level : level);
          ASSERT_EQ(decoded.GetPixelColor(x, row), MakeRgb(shown, shown, shown)) << x << "," << y;
        }
      }
    }
  }

  // A large tiled file whose tiles are almost all missing still may not
  // make us reserve its picture.
  ForeignTiff sparse;
  // Declares 256 tiles and writes one. As a 24-bit picture it would need about 50 MB.
  sparse.width = sparse.height = 4096;
  sparse.bitsPerSample = 16;
  sparse.compression = COMPRESSION_ADOBE_DEFLATE;
  sparse.tileSide = 256;
  sparse.onlyFirstTile = true;
  sparse.sample = [](uint32_t, uint32_t, uint32_t) { return 1000u; };
  const std::vector<uint8_t> bytes = WriteForeignTiff(sparse);
  // Makes sure the file is as small as the case needs; a large file could justify a large picture.
  ASSERT_LT(bytes.size(), 8000u);
  ExpectDecodeRefused(bytes, kKitFormatTiff);
}

// Offset of the IFD entry for `tag` in a little-endian file.
size_t FindEntry(const std::vector<uint8_t>& bytes, uint16_t tag) {
  // Bytes 4 to 7 of the file hold the offset of the directory, which is a 2-byte count followed by
  // entries of 12 bytes that begin with their tag. Nothing is checked against the size, so this is
  // for intact files only. A missing tag fails the test and returns 0.
  auto le16 = [&](size_t at) { return uint32_t(bytes[at] | bytes[at + 1] << 8); };
  const size_t ifd = le16(4) | le16(6) << 16;
  for (uint32_t i = 0; i < le16(ifd); ++i) {
    const size_t entry = ifd + 2 + 12 * size_t(i);
    if (le16(entry) == tag) return entry;
  }
  ADD_FAILURE() << "no tag " << tag;
  return 0;
}

// Overwrites the value kept inside an entry, in the width of its type: the type is at byte 2 of
// the entry and the value at byte 8. This holds for tags with a single value; with values too many
// for 4 bytes the field is an offset to them.
void PatchValue(std::vector<uint8_t>& bytes, uint16_t tag, uint32_t value) {
  const size_t entry = FindEntry(bytes, tag);
  const int width = bytes[entry + 2] == TIFF_SHORT ? 2 : 4;
  for (int i = 0; i < width; ++i) bytes[entry + 8 + i] = uint8_t(value >> (8 * i));
}

// RGB in one plane or in three (strips and tiles), and tiles that reach
// past the picture as some writers store them: only the tile rows inside
// the picture have data. Read by rows and whole, the picture is all there.
TEST(TiffCodec, RgbPlanesAndTilesLargerThanThePicture) {
  // The tile is larger than the picture in both directions, so one tile covers a whole plane.
  constexpr uint32_t kWidth = 35, kHeight = 37, kTile = 64;
  // Sample c (red 0, green 1, blue 2) of pixel x, y.
  const auto sample = [](uint32_t x, uint32_t y, uint32_t c) { return uint8_t(x * 7 + y * 3 + c * 50); };
  const struct {
    const char* label;
    uint16_t planar;
    bool tiled;
  } cases[] = {
      {"one plane, short tiles", PLANARCONFIG_CONTIG, true},
      {"three planes, short tiles", PLANARCONFIG_SEPARATE, true},
      {"three planes, strips", PLANARCONFIG_SEPARATE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = zelktest::MakeTempDir() + "/planes.tif";
    {
      TIFF* tif = TIFFOpen(path.c_str(), "w");
      ASSERT_NE(tif, nullptr);
      TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
      TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kHeight);
      TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
      TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
      TIFFSetField(tif, TIFFTAG_PLANARCONFIG, c.planar);
      TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
      const bool planes = c.planar == PLANARCONFIG_SEPARATE;
      if (c.tiled) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, kTile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, kTile);
        // Rows of the full tile width, but only the picture's 37 of them.
        for (uint32_t plane = 0; plane < (planes ? 3u : 1u); ++plane) {
          const uint32_t perPixel = planes ? 1 : 3;
          // 37 rows of 64 pixels, 7104 bytes for one plane of RGB, where a full tile would have
          // 12288. The columns past the picture hold sample values rather than zeros.
          std::vector<uint8_t> rows(size_t(kTile) * perPixel * kHeight);
          for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kTile; ++x)
              for (uint32_t s = 0; s < perPixel; ++s)
                rows[(size_t(y) * kTile + x) * perPixel + s] = sample(x, y, planes ? plane : s);
          // The raw call stores exactly the bytes given, which is what allows a tile shorter than
          // its declared size. With one tile per plane the tile number is the plane number.
          ASSERT_EQ(TIFFWriteRawTile(tif, plane, rows.data(), tmsize_t(rows.size())), tmsize_t(rows.size()));
        }
      } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 8);
        std::vector<uint8_t> row(kWidth);
        // Plane by plane, each from its first row to its last. The strips of a plane hold 8 rows,
        // the fifth and last only 5.
        for (uint16_t plane = 0; plane < 3; ++plane)
          for (uint32_t y = 0; y < kHeight; ++y) {
            for (uint32_t x = 0; x < kWidth; ++x) row[x] = sample(x, y, plane);
            ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, plane), 1);
          }
      }
      TIFFClose(tif);
    }
    // The picture's rows are blue, green, red.
    const auto expectRow = [&](const uint8_t* row, uint32_t y) {
      // Byte s of a pixel is sample 2 - s, since the picture starts with blue and the file with
      // red. A failed ASSERT in here leaves only the lambda; the surrounding loops go on.
      for (uint32_t x = 0; x < kWidth; ++x)
        for (uint32_t s = 0; s < 3; ++s) ASSERT_EQ(row[3 * x + s], sample(x, y, 2 - s)) << x << "," << y;
    };
    const std::unique_ptr<CKitRowSource> rows = OpenTiffRowSource(path);
    ASSERT_TRUE(rows) << KitLastErrorText();
    std::vector<uint8_t> row(kWidth * 3);
    // The row reader delivers rows from the top, the same order as GetRowFromTop, so one check
    // serves both ways of reading.
    for (uint32_t y = 0; y < kHeight; ++y) {
      ASSERT_TRUE(rows->ReadRow(row.data())) << y << ": " << KitLastErrorText();
      expectRow(row.data(), y);
    }
    CKitImage whole;
    ASSERT_TRUE(whole.Load(path, kKitFormatTiff)) << KitLastErrorText();
    ASSERT_EQ(whole.GetBpp(), 24u);
    for (uint32_t y = 0; y < kHeight; ++y) expectRow(whole.GetRowFromTop(y), y);
  }
}

TEST(TiffCodec, TruncatedOrBrokenFilesAreRefused) {
  const std::vector<uint8_t> good = EncodeTiffOk(MakeTestPicture(40, 30, 8, 2));
  auto prefix = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
  auto patched = [&](uint16_t tag, uint32_t value) {
    std::vector<uint8_t> bytes = good;
    PatchValue(bytes, tag, value);
    return bytes;
  };
  std::vector<uint8_t> badIfd = good;
  // Byte 7 is the highest byte of the little-endian directory offset, which puts the directory
  // beyond 1.8 billion.
  badIfd[7] = 0x70;  // first directory far beyond the end
  // Cut inside the header, right after it, halfway and by one byte, then entries that contradict
  // the file: a strip starting 4 bytes before the end, a strip of 3 bytes, 13 bits per sample and
  // a width of zero.
  for (const std::vector<uint8_t>& bytes :
       {prefix(4), prefix(8), prefix(good.size() / 2), prefix(good.size() - 1), badIfd,
        patched(TIFFTAG_STRIPOFFSETS, uint32_t(good.size()) - 4),
        patched(TIFFTAG_STRIPBYTECOUNTS, 3), patched(TIFFTAG_BITSPERSAMPLE, 13),
        patched(TIFFTAG_IMAGEWIDTH, 0)}) {
    SCOPED_TRACE(bytes.size());
    ExpectDecodeRefused(bytes, kKitFormatTiff);
  }
}

// 65535 x 65535 is beyond the picture limits; 30000 x 30000 is within them
// but far more than a 2 KB file can hold. Neither may allocate the picture.
TEST(TiffCodecDeathTest, HugeDeclaredSizesAreRefusedWithoutAllocating) {
  const std::vector<uint8_t> small = EncodeTiffOk(MakeTestPicture(16, 16, 8, 4));
  for (uint32_t side : {65535u, 30000u}) {
    std::vector<uint8_t> bytes = small;
    PatchValue(bytes, TIFFTAG_IMAGEWIDTH, side);
    PatchValue(bytes, TIFFTAG_IMAGELENGTH, side);
    // Raised together with the height so that all rows still fall into one strip and the huge size
    // is the only thing out of place.
    PatchValue(bytes, TIFFTAG_ROWSPERSTRIP, side);
    ExpectDecodeRefused(bytes, kKitFormatTiff);
    SCOPED_TRACE(side);
    // Runs the decoder function itself to watch its memory use, after the call above has shown
    // that the same bytes are refused through CKitImage.
    ExpectRefusedWithoutAllocating(DecodeTiff, bytes);
  }
}

}  // namespace

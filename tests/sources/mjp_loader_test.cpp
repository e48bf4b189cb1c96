/*
 * Builds .mjp files in memory, writes them to a scratch directory and loads them, checking the
 * finished canvas, the refusals with their exact reasons, and the stop on abort. Solid-colour
 * tiles are encoded first, then laid behind a header and a record table. Some tests damage a good
 * file at fixed byte offsets, so those offsets and the builder's layout must change together.
 * Error state outlives a single load: tests that read the reason clear it before loading and take
 * it afterwards.
 */
#include <gtest/gtest.h>

#include "SourcesTestUtil.h"
#include "core/ZelkFormat.h"
#include "kit/KitStatus.h"
#include "sources/MjpLoader.h"

using namespace sourcestest;

namespace {

// x and y are the tile's top-left corner, counted from the canvas top. The record gets no width or
// height, so the covered area comes from the encoded picture itself.
struct Tile {
  uint32_t x, y;
  std::vector<uint8_t> data;
};

// A 24-bit picture of one colour, encoded in `format`.
std::vector<uint8_t> SolidTile(uint32_t width, uint32_t height, RgbQuad color, int32_t format,
                               uint32_t bpp = 24) {
  CKitImage image;
  EXPECT_TRUE(image.Create(width, height, bpp));
  // Index 1 exists at every palette depth, even 1 bit, so the same pixel loop serves them all.
  if (bpp <= 8) image.SetPaletteColor(1, color);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      if (bpp <= 8)
        image.SetPixelIndex(x, y, 1);
      else
        image.SetPixelColor(x, y, color);
    }
  std::vector<uint8_t> out;
  EXPECT_TRUE(image.Encode(out, format));
  return out;
}

// Header (8 unexamined bytes, data base, 4 unexamined bytes, width, height,
// tile count), tile records, then a little filler and the tile data, each
// tile's offset counted from the data base.
std::vector<uint8_t> BuildMjp(uint32_t width, uint32_t height, const std::vector<Tile>& tiles,
                              int32_t countOverride = -2) {
  std::vector<uint8_t> out(8, 0xEE);
  // With one tile the base is 28 + 24 + 5 = 57 and the first data byte is at 60, as offsets start
  // at 3. The gap means that a loader taking data to start right after the table, or at the base
  // itself, would read filler.
  const uint32_t base = uint32_t(28 + 24 * tiles.size() + 5);
  PutLe32(out, base);
  PutLe32(out, 0xDEADBEEF);
  PutLe32(out, width);
  PutLe32(out, height);
  // -2 stands for "use the real number of tiles", which leaves other negative counts, such as -5,
  // free to be written as they are.
  PutLe32(out, uint32_t(countOverride == -2 ? int32_t(tiles.size()) : countOverride));
  uint32_t offset = 3;  // relative to the base
  for (const Tile& t : tiles) {
    PutLe32(out, t.x);
    PutLe32(out, t.y);
    // The loads below succeed with arbitrary numbers in these two words.
    PutLe32(out, 0x11111111);
    PutLe32(out, 0x22222222);
    PutLe32(out, offset);
    PutLe32(out, uint32_t(t.data.size()));
    // The running offset holds only while the data is appended in the same order as the records.
    offset += uint32_t(t.data.size());
  }
  out.resize(base + 3, 0x55);
  for (const Tile& t : tiles) out.insert(out.end(), t.data.begin(), t.data.end());
  return out;
}

RgbQuad ColorAt(const CKitImage& image, uint32_t x, uint32_t yFromTop) {
  return image.GetPixelColor(x, image.GetHeight() - 1 - yFromTop);
}

const RgbQuad kBlack = MakeRgb(0, 0, 0);
const RgbQuad kRed = MakeRgb(200, 10, 10);
const RgbQuad kGreen = MakeRgb(10, 200, 10);
const RgbQuad kBlue = MakeRgb(10, 10, 200);

}  // namespace

TEST(MjpLoader, PlacesTilesOnABlackCanvas) {
  ScratchDir dir;
  const std::string path = dir.File("tiles.mjp");
  // PNG, GIF and BMP tiles share one file, so a single format for the whole file would not load
  // it.
  WriteBytes(path, BuildMjp(100, 80,
                            {
                                {0, 0, SolidTile(40, 30, kRed, 4)},
                                // A palette tile (GIF), raised to 24 bits.
                                {40, 0, SolidTile(20, 30, kGreen, 2, 8)},
                                // Partly beyond the canvas: clipped.
                                {90, 70, SolidTile(30, 30, kBlue, 1)},
                            }));
  CKitImage image;
  ASSERT_TRUE(LoadMjpImage(image, path));
  ASSERT_EQ(image.GetWidth(), 100u);
  ASSERT_EQ(image.GetHeight(), 80u);
  EXPECT_EQ(image.GetBpp(), 24u);
  // The points sit on both sides of the tile edges: red ends at column 39 and row 29, green at
  // column 59. Only 10 x 10 pixels of the 30 x 30 blue tile fit.
  EXPECT_EQ(ColorAt(image, 0, 0), kRed);
  EXPECT_EQ(ColorAt(image, 39, 29), kRed);
  EXPECT_EQ(ColorAt(image, 40, 0), kGreen);
  EXPECT_EQ(ColorAt(image, 59, 29), kGreen);
  EXPECT_EQ(ColorAt(image, 60, 0), kBlack);
  EXPECT_EQ(ColorAt(image, 0, 30), kBlack);
  EXPECT_EQ(ColorAt(image, 89, 79), kBlack);
  EXPECT_EQ(ColorAt(image, 90, 70), kBlue);
  EXPECT_EQ(ColorAt(image, 99, 79), kBlue);
}

TEST(MjpLoader, NoTilesGivesABlackCanvas) {
  ScratchDir dir;
  // A negative count must act like 0; read as unsigned, -5 would ask for 4294967291 records. A
  // canvas of 21 pixels loads without any tile to fill it.
  for (int32_t count : {0, -5}) {
    const std::string path = dir.File("empty.mjp");
    WriteBytes(path, BuildMjp(7, 3, {}, count));
    CKitImage image;
    ASSERT_TRUE(LoadMjpImage(image, path)) << count;
    EXPECT_EQ(image.GetWidth(), 7u);
    EXPECT_EQ(image.GetHeight(), 3u);
    EXPECT_EQ(ColorAt(image, 6, 2), kBlack);
  }
}

TEST(MjpLoader, RefusedFilesLeaveTheTargetUnchanged) {
  ScratchDir dir;
  const std::vector<Tile> one = {{0, 0, SolidTile(4, 4, kRed, 4)}};
  const std::vector<uint8_t> good = BuildMjp(10, 10, one);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  // One byte less than the 28-byte header.
  cases.push_back({"shorter than the header", std::vector<uint8_t>(good.begin(), good.begin() + 27)});
  cases.push_back({"tile table beyond the file", BuildMjp(10, 10, one, 1000)});
  cases.push_back({"width 0", BuildMjp(0, 10, one)});
  cases.push_back({"height 0", BuildMjp(10, 0, one)});
  // 2^20 x 2^20 is 2^40 pixels, a product that becomes 0 in 32 bits.
  cases.push_back({"picture too large", BuildMjp(1u << 20, 1u << 20, one)});
  cases.push_back({"tile wholly beyond the canvas", BuildMjp(10, 10, {{10, 0, SolidTile(4, 4, kRed, 4)}})});
  cases.push_back({"two tiles at one corner",
                   BuildMjp(10, 10, {{2, 2, SolidTile(4, 4, kRed, 4)}, {2, 2, SolidTile(4, 4, kRed, 4)}})});
  std::vector<uint8_t> bytes = good;
  // The first record starts at byte 28 and its length is the sixth word, 20 bytes in. A length
  // equal to the whole file must overrun, because the data starts at byte 60.
  WriteLe32(bytes.data() + 28 + 20, uint32_t(good.size()));  // tile length past the end
  cases.push_back({"tile data beyond the file", bytes});
  bytes = good;
  WriteLe32(bytes.data() + 8, 0xFFFFFFF0u);  // base pushes every tile out
  cases.push_back({"data base beyond the file", bytes});
  bytes = good;
  // The only tile's data ends the file, so counting its size back from the end gives its first
  // byte.
  bytes[bytes.size() - one[0].data.size()] = 0;  // PNG signature broken
  cases.push_back({"tile that does not decode", bytes});
  // An icon is never recognised from its leading bytes.
  cases.push_back({"ICO tile", BuildMjp(10, 10, {{0, 0, {0, 0, 1, 0, 1, 0, 4, 4, 0, 0, 1, 0, 24, 0,
                                                          0x30, 0, 0, 0, 22, 0, 0, 0}}})});

  CKitImage marker;
  ASSERT_TRUE(marker.Create(2, 2, 24));
  marker.SetPixelColor(1, 1, kGreen);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.File("bad.mjp");
    WriteBytes(path, c.bytes);
    // Each case starts from a fresh copy of the marker, so damage done by one cannot hide in the
    // next.
    CKitImage image = marker;
    EXPECT_FALSE(LoadMjpImage(image, path));
    EXPECT_EQ(image.GetWidth(), 2u);
    EXPECT_EQ(image.GetPixelColor(1, 1), kGreen);
  }
  CKitImage image;
  EXPECT_FALSE(LoadMjpImage(image, dir.File("missing.mjp")));
}

TEST(MjpLoader, RefusesCanvasesAndWorkTheTilesCannotJustify) {
  ScratchDir dir;
  const std::vector<uint8_t> tile = SolidTile(64, 64, kRed, 4);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* reason;
  };
  // Reasons are compared in full, and tiles are counted from 1 in them. The 64 x 64 tile covers
  // 4096 pixels of 16777216. The repeated corner has another tile in between, so comparing
  // neighbours alone would miss it.
  const Case cases[] = {
      // 28 bytes declaring a gigapixel.
      {"no tiles, huge canvas", BuildMjp(32768, 32768, {}),
       "mjp: canvas 32768 x 32768 is more than its image data can fill (0 tiles cover 0 of its 1073741824 pixels)"},
      {"one small tile on a big canvas", BuildMjp(4096, 4096, {{0, 0, tile}}),
       "mjp: canvas 4096 x 4096 is more than its image data can fill (1 tile covers 4096 of its 16777216 pixels)"},
      {"tile beyond the canvas", BuildMjp(100, 100, {{0, 100, tile}}),
       "mjp: tile 1 at 0,100 lies outside the 100 x 100 canvas"},
      {"repeated corner", BuildMjp(100, 100, {{5, 5, tile}, {0, 0, tile}, {5, 5, tile}}),
       "mjp: tile 3 repeats the position 5,5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.File("bomb.mjp");
    WriteBytes(path, c.bytes);
    CKitImage image;
    // Cleared first, so the reason taken below belongs to this load.
    KitClearError();
    EXPECT_FALSE(LoadMjpImage(image, path));
    EXPECT_FALSE(image.IsValid());
    const KitError e = KitTakeError();
    EXPECT_EQ(e.text, c.reason);
  }
}

TEST(MjpLoader, DecodedTilesStayWithinAFewCanvases) {
  ScratchDir dir;
  // A 2048 x 2048 canvas and 300 tiles of 256 x 256 at distinct corners:
  // the tiles could cover the canvas, but decoding all of them is more than
  // four canvases plus the allowance of a megapixel.
  std::vector<Tile> tiles;
  const std::vector<uint8_t> tile = SolidTile(256, 256, kBlue, 4, 1);
  // The corners form 20 columns and 15 rows, 100 apart, the last at 1900,1400, so none repeats or
  // lies outside. Together they decode to 300 x 65536 = 19660800 pixels, against four canvases of
  // 4194304, or 16777216, plus the allowance.
  for (uint32_t k = 0; k < 300; ++k) tiles.push_back({(k % 20) * 100, (k / 20) * 100, tile});
  const std::string path = dir.File("many.mjp");
  WriteBytes(path, BuildMjp(2048, 2048, tiles));
  CKitImage image;
  KitClearError();
  EXPECT_FALSE(LoadMjpImage(image, path));
  EXPECT_EQ(KitTakeError().text, "mjp: tiles decode to more than 4 times the canvas's pixels");
  // Fewer of them load.
  tiles.resize(64);
  // 64 tiles decode to 4194304 pixels, exactly one canvas.
  WriteBytes(path, BuildMjp(2048, 2048, tiles));
  EXPECT_TRUE(LoadMjpImage(image, path));
}

TEST(MjpLoader, AFailingTileNamesItselfAndItsDecoder) {
  ScratchDir dir;
  std::vector<uint8_t> broken = SolidTile(8, 8, kRed, 4);
  // A PNG ends with the 12-byte IEND chunk, preceded by the 4-byte CRC of the chunk before it. 20
  // bytes back is therefore still chunk data, and the signature stays whole.
  broken[broken.size() - 20] ^= 0xFF;  // inside the image data: CRC error
  const std::string path = dir.File("broken.mjp");
  // The first tile is good, so the error has to name the second.
  WriteBytes(path, BuildMjp(16, 8, {{0, 0, SolidTile(8, 8, kRed, 4)}, {8, 0, broken}}));
  CKitImage image;
  KitClearError();
  EXPECT_FALSE(LoadMjpImage(image, path));
  const KitError e = KitTakeError();
  EXPECT_EQ(e.code, KitErrorCode::Corrupt);
  // Only the start is compared, as the rest is the decoder's own wording.
  EXPECT_EQ(e.text.rfind("mjp: tile 2: PNG: ", 0), 0u) << e.text;
}

TEST(MjpLoader, StopsWhenAbortIsRequested) {
  ScratchDir dir;
  const std::string path = dir.File("tiles.mjp");
  WriteBytes(path, BuildMjp(8, 8, {{0, 0, SolidTile(8, 8, kRed, 4)}}));
  // The flag is up before loading begins, and the file itself is sound, so the abort is the one
  // reason to fail. The flag is declared before the scope that points to it and so outlives it.
  std::atomic<bool> abort{true};
  KitAbortScope scope(&abort);
  CKitImage image;
  KitClearError();
  EXPECT_FALSE(LoadMjpImage(image, path));
  EXPECT_FALSE(image.IsValid());
  EXPECT_EQ(KitTakeError().code, KitErrorCode::Aborted);
}

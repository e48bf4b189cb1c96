/*
 * Checks the PNG codec with libpng and zlib as references. For decoding, MakePng has libpng write
 * a small file from the formula in Sample, and ExpectedColor works out from the same formula what
 * a pixel must decode to. For encoding, ChunksOf splits the encoder's output so that tests can
 * look at the order, contents and checksums of the chunks and, once the image data is inflated, at
 * the filter chosen for a row. The refusal tests damage a good file or declare more data than
 * there is, and expect Decode to fail.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <string>

#include "codec_test_support.h"
#include "kit/codecs/CodecUtil.h"
#include "kit/codecs/Codecs.h"

namespace {

// Both exceed 8, the Adam7 tile size, and an odd width makes packed rows end inside a byte: 11
// one-bit samples take 2 bytes.
constexpr uint32_t kW = 11, kH = 9;

int ChannelsOf(int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;
  }
}

uint32_t Sample(uint32_t x, uint32_t y, int channel, int depth) {
  // MakePng and ExpectedColor both call this, so the formula takes the place of stored test data.
  // The product wraps at 32 bits; the shift leaves 23 bits, enough for depth 16. For x, y and
  // channel 0 at depth 8 the sample is 176.
  uint32_t v = (x * 37 + y * 11 + uint32_t(channel) * 71 + 5) * 2654435761u;
  return (v >> 9) % (1u << depth);
}

// Green differs for every k up to 255, so no two entries share a colour and a wrong index shows up
// as a wrong colour.
RgbQuad PaletteEntry(uint32_t k) { return MakeRgb(uint8_t(k * 5), uint8_t(255 - k), uint8_t(k * 3)); }

struct PngInput {
  int colorType = PNG_COLOR_TYPE_GRAY;
  int depth = 8;
  bool interlace = false;
};

void AppendToVector(png_structp png, png_bytep data, size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

// libpng reports errors by longjmp, which skips destructors. The vectors therefore live in the
// caller and come in as pointers, and this function keeps no local object that needs destroying.
bool WriteWithLibpng(const PngInput* in, png_bytepp rows, png_colorp palette, const std::vector<uint8_t>* trns,
                     std::vector<uint8_t>* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, AppendToVector, nullptr);
  png_set_IHDR(png, info, kW, kH, in->depth, in->colorType,
               in->interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (in->colorType == PNG_COLOR_TYPE_PALETTE) {
    // Depth 4 writes 16 of the 256 entries passed in. trns must not be longer than that; entries
    // beyond its end count as opaque.
    png_set_PLTE(png, info, palette, 1 << in->depth);
    if (!trns->empty()) {
      png_set_tRNS(png, info, trns->data(), int(trns->size()), nullptr);
    }
  }
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// A kW x kH PNG of the given kind whose samples are Sample(); palette
// entries are PaletteEntry(), palette alpha values `trns`.
std::vector<uint8_t> MakePng(const PngInput& in, const std::vector<uint8_t>& trns = {}) {
  const int channels = ChannelsOf(in.colorType);
  // Rounds up to whole bytes: 11 samples of 4 bits are 44 bits, so 51 / 8 gives 6.
  const size_t rowBytes = (size_t(kW) * channels * in.depth + 7) / 8;
  std::vector<std::vector<uint8_t>> data(kH, std::vector<uint8_t>(rowBytes, 0));
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW; ++x) {
      for (int c = 0; c < channels; ++c) {
        uint32_t s = Sample(x, y, c, in.depth);
        size_t index = size_t(x) * channels + c;
        if (in.depth == 16) {
          data[y][2 * index] = uint8_t(s >> 8);
          data[y][2 * index + 1] = uint8_t(s);
        } else if (in.depth == 8) {
          data[y][index] = uint8_t(s);
        } else {
          size_t bit = index * in.depth;
          // The leftmost sample takes the high bits. At depth 4, x = 3 starts at bit 12 and lands
          // in byte 1 with shift 0. The OR needs the row to start zeroed.
          data[y][bit / 8] |= uint8_t(s << (8 - in.depth - bit % 8));
        }
      }
    }
  }
  std::vector<png_bytep> rows;
  for (auto& r : data) rows.push_back(r.data());
  std::vector<png_color> palette;
  for (uint32_t k = 0; k < 256; ++k) {
    RgbQuad e = PaletteEntry(k);
    palette.push_back(png_color{e.red, e.green, e.blue});
  }
  std::vector<uint8_t> out;
  EXPECT_TRUE(WriteWithLibpng(&in, rows.data(), palette.data(), &trns, &out));
  return out;
}

// The colour our decoder must give pixel (x, y) of MakePng(in).
RgbQuad ExpectedColor(const PngInput& in, uint32_t x, uint32_t y) {
  auto eight = [&](int c) {
    uint32_t s = Sample(x, y, c, in.depth);
    // Sixteen-bit samples lose their low byte without rounding; those below 8 bits are stretched,
    // so 2 at depth 2 becomes 170.
    if (in.depth == 16) return uint8_t(s >> 8);
    if (in.depth == 8) return uint8_t(s);
    return uint8_t(s * 255 / ((1u << in.depth) - 1));
  };
  // Blends over white, rounding to nearest: value 100 with alpha 128 gives (12800 + 32385 + 127) /
  // 255 = 177.
  auto overWhite = [](uint8_t c, uint8_t a) { return uint8_t((c * a + 255 * (255 - a) + 127) / 255); };
  switch (in.colorType) {
    case PNG_COLOR_TYPE_PALETTE: return PaletteEntry(Sample(x, y, 0, in.depth));
    case PNG_COLOR_TYPE_GRAY: return MakeRgb(eight(0), eight(0), eight(0));
    case PNG_COLOR_TYPE_RGB: return MakeRgb(eight(0), eight(1), eight(2));
    case PNG_COLOR_TYPE_GRAY_ALPHA: {
      uint8_t g = overWhite(eight(0), eight(1));
      return MakeRgb(g, g, g);
    }
    default: return MakeRgb(overWhite(eight(0), eight(3)), overWhite(eight(1), eight(3)), overWhite(eight(2), eight(3)));
  }
}

struct Chunk {
  std::string type;
  std::vector<uint8_t> data;
  // Where the chunk's length field starts; the next chunk follows at offset + 12 + data.size().
  size_t offset;
  uint32_t crc;  // as stored after the data
};

std::vector<Chunk> ChunksOf(const std::vector<uint8_t>& png) {
  std::vector<Chunk> chunks;
  // Skips the 8-byte signature. The 12 are the length, type and checksum fields of 4 bytes. The
  // declared length is used as it stands, so the input must be a complete file.
  for (size_t pos = 8; pos + 12 <= png.size();) {
    uint32_t length = ReadBe32(png.data() + pos);
    Chunk c{std::string(png.begin() + pos + 4, png.begin() + pos + 8),
            std::vector<uint8_t>(png.begin() + pos + 8, png.begin() + pos + 8 + length), pos,
            ReadBe32(png.data() + pos + 8 + length)};
    chunks.push_back(c);
    pos += 12 + length;
  }
  return chunks;
}

std::vector<uint8_t> EncodePngOk(const CKitImage& image) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(image.Encode(bytes, kKitFormatPng));
  return bytes;
}

TEST(PngCodec, DecodesEveryColourTypeAndDepth) {
  const struct {
    const char* name;
    PngInput in;
    uint32_t bpp;
  } cases[] = {
      {"grey 1", {PNG_COLOR_TYPE_GRAY, 1}, 8},
      {"grey 2", {PNG_COLOR_TYPE_GRAY, 2}, 8},
      {"grey 4, interlaced", {PNG_COLOR_TYPE_GRAY, 4, true}, 8},
      {"grey 8", {PNG_COLOR_TYPE_GRAY, 8}, 8},
      {"grey 16, interlaced", {PNG_COLOR_TYPE_GRAY, 16, true}, 24},
      {"palette 1", {PNG_COLOR_TYPE_PALETTE, 1}, 8},
      {"palette 2", {PNG_COLOR_TYPE_PALETTE, 2}, 8},
      {"palette 4, interlaced", {PNG_COLOR_TYPE_PALETTE, 4, true}, 8},
      {"palette 8", {PNG_COLOR_TYPE_PALETTE, 8}, 8},
      {"RGB 8", {PNG_COLOR_TYPE_RGB, 8}, 24},
      {"RGB 16, interlaced", {PNG_COLOR_TYPE_RGB, 16, true}, 24},
      {"grey + alpha 8", {PNG_COLOR_TYPE_GRAY_ALPHA, 8}, 24},
      {"grey + alpha 16", {PNG_COLOR_TYPE_GRAY_ALPHA, 16}, 24},
      {"RGBA 8", {PNG_COLOR_TYPE_RGB_ALPHA, 8}, 24},
      {"RGBA 8, interlaced", {PNG_COLOR_TYPE_RGB_ALPHA, 8, true}, 24},
      {"RGBA 16", {PNG_COLOR_TYPE_RGB_ALPHA, 16}, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = MakePng(c.in);
    CKitImage image;
    ASSERT_TRUE(image.Decode(bytes.data(), bytes.size(), kKitFormatPng));
    ASSERT_EQ(image.GetWidth(), kW);
    ASSERT_EQ(image.GetHeight(), kH);
    ASSERT_EQ(image.GetBpp(), c.bpp);
    EXPECT_EQ(image.GetTransparentIndex(), -1);
    for (uint32_t y = 0; y < kH; ++y) {
      for (uint32_t x = 0; x < kW; ++x) {
        // PNG rows run from the top while GetPixelColor counts from the bottom, hence the flipped
        // y.
        ASSERT_EQ(image.GetPixelColor(x, kH - 1 - y), ExpectedColor(c.in, x, y)) << x << "," << y;
      }
    }
    if (c.bpp == 8 && c.in.depth < 8) {  // indices, not just colours, survive
      EXPECT_EQ(image.GetPixelIndex(3, kH - 1 - 2), Sample(3, 2, 0, c.in.depth));
    }
  }
}

TEST(PngCodec, SingleFullyTransparentPaletteEntryBecomesTheTransparentIndex) {
  const PngInput in{PNG_COLOR_TYPE_PALETTE, 8};
  CKitImage image;
  // Entry 3 is the one with alpha 0; entries past the fifth have no alpha value and are opaque.
  std::vector<uint8_t> bytes = MakePng(in, {255, 255, 255, 0, 255});
  ASSERT_TRUE(image.Decode(bytes.data(), bytes.size(), kKitFormatPng));
  EXPECT_EQ(image.GetTransparentIndex(), 3);

  bytes = MakePng(in, {0, 255, 0});  // two transparent entries: no single index
  ASSERT_TRUE(image.Decode(bytes.data(), bytes.size(), kKitFormatPng));
  EXPECT_EQ(image.GetTransparentIndex(), -1);
}

TEST(PngCodec, RoundTripAtEveryDepthItWrites) {
  for (uint32_t bpp : {1u, 4u, 8u, 24u}) {
    SCOPED_TRACE(bpp);
    CKitImage original = MakeTestPicture(37, 23, bpp, bpp + 10);
    std::vector<uint8_t> bytes = EncodePngOk(original);
    ASSERT_GT(bytes.size(), 33u);
    EXPECT_EQ(bytes[24], bpp == 24 ? 8 : bpp);    // IHDR bit depth
    EXPECT_EQ(bytes[25], bpp == 24 ? 2 : 3);      // RGB or palette
    CKitImage decoded;
    ASSERT_TRUE(decoded.Decode(bytes.data(), bytes.size(), kKitFormatPng));
    if (bpp >= 8) {
      ExpectSamePicture(decoded, original);
    } else {
      // Depths 1 and 4 come back as 8, so the pictures can't be compared whole; colours and a
      // sample index are checked instead.
      ASSERT_EQ(decoded.GetBpp(), 8u);
      ExpectSameColors(decoded, original);
      EXPECT_EQ(decoded.GetPixelIndex(5, 5), original.GetPixelIndex(5, 5));
    }
  }
}

TEST(PngCodec, PaletteFileHasExactlyTheFixedChunksBeforeTheImageData) {
  CKitImage picture = MakeTestPicture(160, 120, 8, 3);
  picture.SetTransparentIndex(7);  // must not bring a tRNS chunk
  std::vector<uint8_t> bytes = EncodePngOk(picture);
  std::vector<Chunk> chunks = ChunksOf(bytes);
  ASSERT_GE(chunks.size(), 6u);
  std::vector<std::string> types;
  for (const Chunk& c : chunks) types.push_back(c.type);
  EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 5),
            (std::vector<std::string>{"IHDR", "PLTE", "bKGD", "pHYs", "IDAT"}));
  EXPECT_EQ(types.back(), "IEND");
  for (size_t k = 4; k + 1 < types.size(); ++k) EXPECT_EQ(types[k], "IDAT");

  EXPECT_EQ(chunks[0].data, (std::vector<uint8_t>{0, 0, 0, 160, 0, 0, 0, 120, 8, 3, 0, 0, 0}));
  ASSERT_EQ(chunks[1].data.size(), 768u);
  EXPECT_EQ(chunks[1].data[3 * 200 + 1], picture.GetPaletteColor(200).green);
  EXPECT_EQ(chunks[2].data, (std::vector<uint8_t>{0}));
  // 8 for the signature, 25 for IHDR, 780 for PLTE and 13 for bKGD make 826.
  EXPECT_EQ(chunks[3].offset, 826u);
  // 0EC4 is 3780 pixels per metre, about 96 per inch; the last byte selects the metre as unit.
  EXPECT_EQ(chunks[3].data, (std::vector<uint8_t>{0, 0, 0x0E, 0xC4, 0, 0, 0x0E, 0xC4, 1}));
}

TEST(PngCodec, EveryChunkCarriesTheChecksumOfItsTypeAndData) {
  // zlib's crc32 as the independent reference, over pictures whose image
  // data and end chunk are written without libpng.
  for (uint32_t bpp : {8u, 24u}) {
    SCOPED_TRACE(bpp);
    const std::vector<uint8_t> bytes = EncodePngOk(MakeTestPicture(61, 17, bpp, 5));
    const std::vector<Chunk> chunks = ChunksOf(bytes);
    ASSERT_GE(chunks.size(), 3u);
    EXPECT_EQ(chunks.back().type, "IEND");
    EXPECT_EQ(chunks.back().crc, 0xAE426082u);
    const Chunk& last = chunks.back();
    EXPECT_EQ(last.offset + 12, bytes.size());
    for (const Chunk& c : chunks) {
      SCOPED_TRACE(c.type);
      uLong crc = crc32(0, reinterpret_cast<const Bytef*>(c.type.data()), 4);
      // crc32 returns its start value when given a null pointer, and an empty vector may have one,
      // so empty data must not reach it.
      if (!c.data.empty()) crc = crc32(crc, c.data.data(), uInt(c.data.size()));
      EXPECT_EQ(c.crc, uint32_t(crc));
    }
  }
}

TEST(PngCodec, PalettePicturesOfOneSizeAndPaletteShareTheFirst832Bytes) {
  CKitImage a = MakeTestPicture(160, 160, 8, 1);
  CKitImage b = MakeTestPicture(160, 160, 8, 2);
  b.SetPalette(a.GetPalette(), 256);
  std::vector<uint8_t> ea = EncodePngOk(a), eb = EncodePngOk(b);
  // pHYs starts at 826 and takes 21 bytes, so the image data begins at 847. The 832 bytes compared
  // end inside pHYs, before anything that depends on the pixels.
  ASSERT_GT(ea.size(), 847u);
  ASSERT_GT(eb.size(), 847u);
  EXPECT_TRUE(std::equal(ea.begin(), ea.begin() + 832, eb.begin()));
  EXPECT_NE(ea, eb);
}

TEST(PngCodec, RefusesDamagedDataAndKeepsTheTarget) {
  std::vector<uint8_t> good = EncodePngOk(MakeTestPicture(30, 20, 24, 4));
  // IHDR with a new width and a matching checksum.
  auto withWidth = [&](uint32_t width) {
    std::vector<uint8_t> b = good;
    for (int i = 0; i < 4; ++i) b[16 + i] = uint8_t(width >> (24 - 8 * i));
    // The checksum covers the type and the 13 data bytes from offset 12, and is stored at 29.
    // Renewing it gets the new width past the checksum test, so the refusal has to come from the
    // width itself or from the short image data.
    uint32_t crc = uint32_t(crc32(0, b.data() + 12, 17));
    for (int i = 0; i < 4; ++i) b[29 + i] = uint8_t(crc >> (24 - 8 * i));
    return b;
  };
  std::vector<uint8_t> badCrc = good;
  // Byte 20 belongs to the height; the stored checksum no longer fits.
  badCrc[20] ^= 1;
  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"cut inside the image data", std::vector<uint8_t>(good.begin(), good.begin() + good.size() - 30)},
      {"cut inside IHDR", std::vector<uint8_t>(good.begin(), good.begin() + 20)},
      {"IHDR checksum wrong", badCrc},
      {"wider than allowed", withWidth(kKitMaxSide + 1)},
      {"wider than the image data", withWidth(31)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    ExpectDecodeRefused(bytes, kKitFormatPng);
  }
}

}  // namespace

// A palette header followed by an sPLT chunk that declares about 1.2 GB and
// then ends: refused at once, without reserving the declared length.
TEST(PngCodec, RefusesChunkDeclaredBeyondTheData) {
  const uint8_t bytes[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00,
                           0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                           0x00, 0x01, 0x01, 0x03, 0x00, 0x00, 0x00, 0x25, 0xdb, 0x56, 0xca,
                           0x4a, 0x00, 0x00, 0x06, 0x73, 0x50, 0x4c, 0x54, 0x45};
  CKitImage image;
  EXPECT_FALSE(image.Decode(bytes, sizeof bytes, kKitFormatPng));
  EXPECT_FALSE(image.IsValid());
}

// RGB rows that repeat the row above, rows of one colour and rows of noise,
// in turn.
CKitImage RowsForEachFilter(uint32_t width, uint32_t height) {
  CKitImage image = MakeTestPicture(width, height, 24, width + height);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = image.GetRowFromTop(y);
    // Row y - 1 is a noise row here, since y % 3 is 0 for it, and has its final contents by now.
    if (y % 3 == 1) std::memcpy(row, image.GetRowFromTop(y - 1), size_t(width) * 3);
    for (uint32_t x = 0; y % 3 == 2 && x < width; ++x) {
      row[3 * x] = uint8_t(y * 7);
      row[3 * x + 1] = uint8_t(y * 3 + 1);
      row[3 * x + 2] = uint8_t(200 - y);
    }
  }
  return image;
}

TEST(PngCodec, RgbRowsTakeSubOrUpWhicheverSumsLeastAndDecodeExactly) {
  // Frames and previews are compressed whole; a picture of more than 8 MiB
  // of rows streams through libpng. Both read back exactly.
  const uint32_t sizes[][2] = {{1, 5}, {2, 7}, {37, 23}, {256, 256}, {1800, 1600}};
  for (const auto& size : sizes) {
    const uint32_t width = size[0], height = size[1];
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
    const CKitImage original = RowsForEachFilter(width, height);
    const std::vector<uint8_t> bytes = EncodePngOk(original);
    CKitImage decoded;
    ASSERT_TRUE(decoded.Decode(bytes.data(), bytes.size(), kKitFormatPng)) << KitTakeError().text;
    ExpectSamePicture(decoded, original);

    std::vector<uint8_t> data;
    // A zlib stream may be split anywhere between IDAT chunks, so they are joined before
    // inflating.
    for (const Chunk& c : ChunksOf(bytes))
      if (c.type == "IDAT") data.insert(data.end(), c.data.begin(), c.data.end());
    const size_t rowBytes = 1 + size_t(width) * 3;
    std::vector<uint8_t> rows(rowBytes * height);
    uLongf length = uLongf(rows.size());
    ASSERT_EQ(uncompress(rows.data(), &length, data.data(), uLong(data.size())), Z_OK);
    ASSERT_EQ(length, rows.size());
    // A width of 1 has no left neighbour, so Sub changes nothing there; 1800 x 1600 rows come to
    // 8641600 bytes and take the libpng path, whose filters are not checked.
    if (width < 2 || width > 1000) continue;  // the filters of whole frames
    EXPECT_LE(rows[0], 1);                      // nothing above the first row
    for (uint32_t y = 1; y < height; ++y) {
      const uint8_t filter = rows[y * rowBytes];
      // Up turns a row equal to the one above into zeros, and Sub leaves just the first pixel of a
      // one-colour row. Noise rows have no certain winner and go unchecked.
      if (y % 3 == 1) {
        EXPECT_EQ(filter, 2) << "row " << y;
      } else if (y % 3 == 2) {
        EXPECT_EQ(filter, 1) << "row " << y;
      }
    }
  }
}

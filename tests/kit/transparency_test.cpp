// Transparency in palette and bit-field pictures is laid over white, the
// way it already is for alpha channels: PNG palettes with tRNS, GIF
// transparent indices and BMP bit fields with an alpha mask.
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>
#include <string>

#include "codec_test_support.h"

namespace {

// Appends the low `bytes` bytes of x, lowest first, and drops whatever lies above them: PutLe(v,
// 0x0F00, 2) appends 0x00 and then 0x0F.
void PutLe(std::vector<uint8_t>& v, uint32_t x, int bytes) {
  for (int i = 0; i < bytes; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

// libpng hands over its output in pieces as it goes, so each call must append. The io pointer is
// the vector that OneRowPng registered with png_set_write_fn, which therefore has to outlive the
// write struct.
void AppendPng(png_structp png, png_bytep data, size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

// One row of a PNG image (`row` as PNG stores it), with the chunks
// `describe` sets after the header.
template <typename Describe>
std::vector<uint8_t> OneRowPng(uint32_t width, int depth, int colorType, std::vector<uint8_t> row,
                               Describe describe) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back here, also from calls inside `describe`, so this must
  // be set before the first call that can fail. The caller then gets an empty vector as well as
  // the recorded test failure.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng failed";
    return {};
  }
  png_set_write_fn(png, &out, AppendPng, nullptr);
  png_set_IHDR(png, info, width, 1, depth, colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Has to run before png_write_info, which writes the palette and tRNS chunks from what is stored
  // in `info` by then.
  describe(png, info);
  png_write_info(png, info);
  png_write_row(png, row.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// One row of 8-bit palette indices with the given palette and tRNS values.
std::vector<uint8_t> PalettePng(const std::vector<uint8_t>& indices, const std::vector<png_color>& palette,
                                const std::vector<uint8_t>& alpha) {
  return OneRowPng(png_uint_32(indices.size()), 8, PNG_COLOR_TYPE_PALETTE, indices, [&](png_structp png, png_infop info) {
    png_set_PLTE(png, info, palette.data(), int(palette.size()));
    // The alpha list may be shorter than the palette; PNG takes the entries past its end as
    // opaque. With {0, 128, 255} over four colours, entry 3 stays opaque.
    png_set_tRNS(png, info, alpha.data(), int(alpha.size()), nullptr);
  });
}

// One row of an RGB or grey image of `depth` bits (samples big-endian as
// PNG stores them) whose tRNS chunk names the colour `key`.
std::vector<uint8_t> KeyedPng(int colorType, int depth, const std::vector<uint16_t>& samples, png_color_16 key) {
  std::vector<uint8_t> row;
  for (uint16_t s : samples) {
    // The high byte goes first: 0xC801 becomes C8 01 at depth 16. At depth 8 only the low byte is
    // stored, so samples must be below 256.
    if (depth == 16) row.push_back(uint8_t(s >> 8));
    row.push_back(uint8_t(s));
  }
  // Nine RGB samples make a row 3 pixels wide, while two grey samples make one 2 pixels wide.
  const size_t channels = colorType == PNG_COLOR_TYPE_RGB ? 3 : 1;
  return OneRowPng(png_uint_32(samples.size() / channels), depth, colorType, row,
                   [&](png_structp png, png_infop info) { png_set_tRNS(png, info, nullptr, 0, &key); });
}

int AppendGif(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + length);
  // giflib compares the returned count with what it asked to have written and takes a difference
  // as a write error.
  return length;
}

// One row of indices 0..3 over a 4-entry global table, with a transparent index.
std::vector<uint8_t> TransparentGif(int transparent) {
  std::vector<uint8_t> out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, AppendGif, &error);
  EXPECT_NE(gif, nullptr);
  GifColorType colors[4] = {{200, 100, 50}, {10, 20, 30}, {0, 0, 0}, {40, 50, 60}};
  // giflib accepts only a power of two as the colour count. The screen descriptor call makes its
  // own copy of the map, so this one is still ours to free at the end.
  ColorMapObject* map = GifMakeMapObject(4, colors);
  // Graphics control extensions belong to GIF89a, and the version goes out with the screen
  // descriptor, so it must be chosen before that call.
  EGifSetGifVersion(gif, true);
  EXPECT_EQ(EGifPutScreenDesc(gif, 4, 1, 2, 0, map), GIF_OK);
  // The set low bit of the first byte says that the transparent index in the last byte counts; the
  // two bytes between are the delay. The block applies to the image that follows, so it is written
  // before the image descriptor.
  GifByteType control[4] = {0x01, 0, 0, GifByteType(transparent)};
  EXPECT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control), GIF_OK);
  EXPECT_EQ(EGifPutImageDesc(gif, 0, 0, 4, 1, false, nullptr), GIF_OK);
  GifPixelType line[4] = {0, 1, 2, 3};
  EXPECT_EQ(EGifPutLine(gif, line, 4), GIF_OK);
  // Closing writes the trailer and releases `gif`; `out` is a complete file only after this.
  EXPECT_EQ(EGifCloseFile(gif, &error), GIF_OK);
  GifFreeMapObject(map);
  return out;
}

// A one-row bit-field BMP: `headerSize` 40 puts the masks (3, or 4 with
// compression 6) after the header, larger headers hold them at offset 40.
std::vector<uint8_t> BitfieldBmp(uint32_t headerSize, uint32_t compression, uint16_t bpp,
                                 const std::vector<uint32_t>& masks, const std::vector<uint32_t>& pixels) {
  std::vector<uint8_t> table;
  if (headerSize == 40) {
    for (uint32_t m : masks) PutLe(table, m, 4);
  }
  std::vector<uint8_t> data;
  // Each row is padded to a multiple of 4 bytes: three 16-bit pixels take 6 bytes and get 2 more.
  for (uint32_t p : pixels) PutLe(data, p, bpp / 8);
  while (data.size() % 4) data.push_back(0);
  // Where the pixels start: 14 + 40 + 16 = 70 for a 40-byte header followed by four masks, 14 +
  // 124 = 138 for a V5 header, whose masks lie inside it.
  const uint32_t offset = 14 + headerSize + uint32_t(table.size());
  std::vector<uint8_t> b = {'B', 'M'};
  PutLe(b, offset + uint32_t(data.size()), 4);
  PutLe(b, 0, 4);
  PutLe(b, offset, 4);
  const size_t header = b.size();
  PutLe(b, headerSize, 4);
  PutLe(b, uint32_t(pixels.size()), 4);
  PutLe(b, 1, 4);
  PutLe(b, 1, 2);
  PutLe(b, bpp, 2);
  PutLe(b, compression, 4);
  // Zeroes the header fields not written above and brings the header to its full size, so the
  // masks below can be stored in place.
  b.resize(header + headerSize, 0);
  if (headerSize > 40) {
    for (size_t k = 0; k < masks.size(); ++k) {
      // Red, green, blue and alpha land at header offsets 40, 44, 48 and 52, so four masks need a
      // header of at least 56 bytes.
      for (int i = 0; i < 4; ++i) b[header + 40 + 4 * k + i] = uint8_t(masks[k] >> (8 * i));
    }
  }
  b.insert(b.end(), table.begin(), table.end());
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// In the order BitfieldBmp stores masks: red, green, blue, alpha. 0x80C86432 thus reads as (200,
// 100, 50) at alpha 128.
constexpr uint32_t kArgb[] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};

TEST(Transparency, IsLaidOverWhiteInEveryFormat) {
  // (200, 100, 50) at alpha 128 over white: 200 x 128 + 255 x 127 = 57985,
  // / 255 = 227.4; likewise 177.2 and 152.1.
  const RgbQuad half = MakeRgb(227, 177, 152);
  const RgbQuad white = MakeRgb(255, 255, 255);
  // Entries 0 and 1 have the same colour, so only their alpha can make them come out differently.
  const std::vector<png_color> palette = {{200, 100, 50}, {200, 100, 50}, {10, 20, 30}, {40, 50, 60}};
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t format;
    uint32_t bpp;
    // The index expected from the decoded image, or -1 for none. A palette with a partly clear
    // entry beside the clear one expects -1.
    int32_t transparentIndex;
    std::vector<RgbQuad> colours;  // pixels of the single row, left to right
  };
  // In the 4-4-4-4 case, 0x80F0 has alpha 8 of 15, which widens to 136 of 255. Full green stays
  // 255, and red and blue become 255 x 119 / 255 = 119.
  const Case cases[] = {
      {"PNG palette, clear and partly clear entries", PalettePng({0, 1, 2, 3}, palette, {0, 128, 255}),
       kKitFormatPng, 8, -1, {white, half, MakeRgb(10, 20, 30), MakeRgb(40, 50, 60)}},
      {"PNG palette, one clear entry", PalettePng({0, 1, 2, 3}, palette, {255, 255, 255, 0}), kKitFormatPng,
       8, 3, {MakeRgb(200, 100, 50), MakeRgb(200, 100, 50), MakeRgb(10, 20, 30), white}},
      // Colour keys: only the exact colour (all 16 bits of it) is clear.
      {"PNG RGB 8-bit colour key", KeyedPng(PNG_COLOR_TYPE_RGB, 8, {200, 100, 50, 10, 20, 30, 200, 100, 51},
                                            png_color_16{0, 200, 100, 50, 0}),
       kKitFormatPng, 24, -1, {white, MakeRgb(10, 20, 30), MakeRgb(200, 100, 51)}},
      {"PNG RGB 16-bit colour key",
       KeyedPng(PNG_COLOR_TYPE_RGB, 16, {0xC800, 0x6400, 0x3200, 0xC801, 0x6400, 0x3200},
                png_color_16{0, 0xC800, 0x6400, 0x3200, 0}),
       kKitFormatPng, 24, -1, {white, MakeRgb(200, 100, 50)}},
      {"PNG grey 16-bit colour key", KeyedPng(PNG_COLOR_TYPE_GRAY, 16, {0x1234, 0x1235}, png_color_16{0, 0, 0, 0, 0x1234}),
       kKitFormatPng, 24, -1, {white, MakeRgb(0x12, 0x12, 0x12)}},
      {"PNG grey 8-bit colour key", KeyedPng(PNG_COLOR_TYPE_GRAY, 8, {0, 1, 2}, png_color_16{0, 0, 0, 0, 1}),
       kKitFormatPng, 8, 1, {MakeRgb(0, 0, 0), white, MakeRgb(2, 2, 2)}},
      {"GIF transparent index", TransparentGif(2), kKitFormatGif, 8, 2,
       {MakeRgb(200, 100, 50), MakeRgb(10, 20, 30), white, MakeRgb(40, 50, 60)}},
      {"BMP V5 32-bit bit fields with alpha", BitfieldBmp(124, 3, 32, {kArgb[0], kArgb[1], kArgb[2], kArgb[3]},
                                                          {0x80C86432, 0x00C86432, 0xFF0A141E}),
       kKitFormatBmp, 24, -1, {half, white, MakeRgb(10, 20, 30)}},
      {"BMP alpha bit fields after a 40-byte header",
       BitfieldBmp(40, 6, 32, {kArgb[0], kArgb[1], kArgb[2], kArgb[3]}, {0x80C86432, 0x00C86432}),
       kKitFormatBmp, 24, -1, {half, white}},
      {"BMP V4 16-bit 4-4-4-4", BitfieldBmp(108, 3, 16, {0x0F00, 0x00F0, 0x000F, 0xF000}, {0x0F00, 0xFF00, 0x80F0}),
       kKitFormatBmp, 24, -1, {white, MakeRgb(255, 0, 0), MakeRgb(119, 255, 119)}},
      {"BMP alpha mask with alpha zero everywhere is opaque",
       BitfieldBmp(124, 3, 32, {kArgb[0], kArgb[1], kArgb[2], kArgb[3]}, {0x00C86432, 0x000A141E}),
       kKitFormatBmp, 24, -1, {MakeRgb(200, 100, 50), MakeRgb(10, 20, 30)}},
      {"BMP plain 32-bit ignores the fourth byte", BitfieldBmp(40, 0, 32, {}, {0x80C86432, 0x000A141E}),
       kKitFormatBmp, 24, -1, {MakeRgb(200, 100, 50), MakeRgb(10, 20, 30)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CKitImage image;
    // A failed ASSERT ends the whole test, so the cases after it do not run; the trace tells which
    // one stopped it.
    ASSERT_TRUE(image.Decode(c.bytes.data(), c.bytes.size(), c.format));
    ASSERT_EQ(image.GetBpp(), c.bpp);
    // Must hold before the loop below, which reads one pixel for each expected colour.
    ASSERT_EQ(image.GetWidth(), c.colours.size());
    EXPECT_EQ(image.GetTransparentIndex(), c.transparentIndex);
    for (uint32_t x = 0; x < c.colours.size(); ++x) {
      EXPECT_EQ(image.GetPixelColor(x, 0), c.colours[x]) << "pixel " << x;
      // Every 8-bit case stores 0, 1, 2 and so on from the left, so pixel x must still hold index
      // x, even where its colour has turned white.
      if (c.bpp == 8) {  // indices as stored
        EXPECT_EQ(image.GetPixelIndex(x, 0), x) << "pixel " << x;
      }
    }
  }
}

}  // namespace

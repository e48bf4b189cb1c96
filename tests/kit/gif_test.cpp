/*
 * Checks the kit's GIF encoder and decoder against each other, against giflib and against a plain
 * LZW coder written out below. Test pictures are encoded through EncodeGifOk, and the bytes are
 * then decoded by the kit, read back by giflib, or compared at fixed offsets. In the other
 * direction giflib writes a small interlaced frame on a larger screen for the kit to decode.
 * Damaged files must leave the target picture unchanged, and a huge claimed size must be refused
 * without allocating. The giflib callbacks keep their state behind UserData, so the tests share
 * none.
 */
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <utility>

#include "codec_test_support.h"
#include "kit/memory_probe.h"
#include "kit/KitStatus.h"
#include "kit/codecs/Codecs.h"

namespace {

// giflib's write callback: UserData is the vector given to EGifOpen. Returning the full length
// reports success; giflib takes a smaller count as a write error.
int AppendToVector(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}

// A GIF written by giflib: a `screen` logical screen with background index
// 3, one `w` x `h` image at (left, top) with a local 4-entry colour table,
// optionally interlaced and with a transparent index. Pixel (x, y) of the
// image is (x + 2 * y) % 4.
std::vector<uint8_t> GiflibFile(int screenW, int screenH, int left, int top, int w, int h, bool interlace,
                                int transparent) {
  std::vector<uint8_t> out;
  int error = 0;
  // giflib keeps the address of `out` and still writes through it in EGifCloseFile, so the vector
  // must outlive that call.
  GifFileType* gif = EGifOpen(&out, AppendToVector, &error);
  EXPECT_NE(gif, nullptr);
  // The two tables share no colour except by position, so a decoder that takes the global one for
  // the image shows up at once.
  GifColorType global[4] = {{0, 0, 0}, {10, 10, 10}, {20, 20, 20}, {30, 30, 30}};
  GifColorType local[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 8, 7}};
  ColorMapObject* globalMap = GifMakeMapObject(4, global);
  ColorMapObject* localMap = GifMakeMapObject(4, local);
  // Has to come before the screen descriptor, because giflib writes the version together with it.
  EGifSetGifVersion(gif, true);
  EXPECT_EQ(EGifPutScreenDesc(gif, screenW, screenH, 2, 3, globalMap), GIF_OK);
  if (transparent >= 0) {
    // The four bytes are the flags with the transparency bit set, two bytes of delay, and the
    // index. The extension applies to the image that follows, so it is written before the
    // descriptor.
    GifByteType gce[4] = {0x01, 0, 0, GifByteType(transparent)};
    EXPECT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, gce), GIF_OK);
  }
  EXPECT_EQ(EGifPutImageDesc(gif, left, top, w, h, interlace, localMap), GIF_OK);
  std::vector<GifPixelType> line(w);
  auto putRow = [&](int y) {
    for (int x = 0; x < w; ++x) line[x] = GifPixelType((x + 2 * y) % 4);
    EXPECT_EQ(EGifPutLine(gif, line.data(), w), GIF_OK);
  };
  if (interlace) {
    // giflib stores lines in the order they are given, so the interlaced order is made here. For h
    // = 11 the passes write rows 0 8, then 4, then 2 6 10, then 1 3 5 7 9.
    const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (int y = start[pass]; y < h; y += step[pass]) putRow(y);
  } else {
    for (int y = 0; y < h; ++y) putRow(y);
  }
  EXPECT_EQ(EGifCloseFile(gif, &error), GIF_OK);
  GifFreeMapObject(globalMap);
  GifFreeMapObject(localMap);
  return out;
}

std::vector<uint8_t> EncodeGifOk(const CKitImage& image) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(image.Encode(bytes, kKitFormatGif));
  return bytes;
}

// Independent check of our encoder: giflib reads the file back.
void ExpectGiflibReads(const std::vector<uint8_t>& bytes, const CKitImage& expected) {
  struct Reader {
    const std::vector<uint8_t>* bytes;
    size_t pos;
  } reader{&bytes, 0};
  auto read = [](GifFileType* gif, GifByteType* buf, int n) {
    auto* r = static_cast<Reader*>(gif->UserData);
    // Near the end fewer bytes than asked are copied, and 0 once all are read; giflib takes the
    // short count as the end of the file.
    size_t take = std::min(size_t(n), r->bytes->size() - r->pos);
    std::memcpy(buf, r->bytes->data() + r->pos, take);
    r->pos += take;
    return int(take);
  };
  int error = 0;
  GifFileType* gif = DGifOpen(&reader, read, &error);
  ASSERT_NE(gif, nullptr);
  ASSERT_EQ(DGifSlurp(gif), GIF_OK) << GifErrorString(gif->Error);
  ASSERT_EQ(gif->ImageCount, 1);
  const SavedImage& saved = gif->SavedImages[0];
  ASSERT_EQ(uint32_t(saved.ImageDesc.Width), expected.GetWidth());
  for (uint32_t y = 0; y < expected.GetHeight(); ++y) {
    // giflib's raster has one byte per pixel, top row first and no padding, so this comparison
    // suits 8-bit pictures only.
    ASSERT_EQ(0, std::memcmp(saved.RasterBits + size_t(y) * expected.GetWidth(), expected.GetRowFromTop(y),
                             expected.GetWidth()))
        << "line " << y;
  }
  DGifCloseFile(gif, &error);
}

TEST(GifCodec, RoundTripThroughOurDecoderAndGiflib) {
  struct Case {
    const char* name;
    CKitImage picture;
  };
  CKitImage flat;
  ASSERT_TRUE(flat.Create(300, 200, 8));  // one colour: ever longer strings
  CKitImage stripes = MakeTestPicture(161, 97, 8, 4);
  for (uint32_t y = 0; y < stripes.GetHeight(); ++y)
    for (uint32_t x = 0; x < stripes.GetWidth(); ++x) stripes.SetPixelIndex(x, y, uint8_t((x / 3 + y) % 7));
  const Case cases[] = {
      {"noise, several table resets", MakeTestPicture(331, 203, 8, 2)},
      {"flat", flat},
      {"stripes", stripes},
      {"one pixel", MakeTestPicture(1, 1, 8, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = EncodeGifOk(c.picture);
    CKitImage decoded;
    ASSERT_TRUE(decoded.Decode(bytes.data(), bytes.size(), kKitFormatGif));
    ExpectSamePicture(decoded, c.picture);
    EXPECT_EQ(decoded.GetTransparentIndex(), -1);
    ExpectGiflibReads(bytes, c.picture);
  }
}

// Textbook LZW of the pixels, in GIF's packing: one dictionary looked up
// string by string, codes growing one bit once the next free code passes
// the width's range, a clear code when the 4096 codes are used up.
std::vector<uint8_t> PlainLzwData(const std::vector<uint8_t>& pixels, uint32_t rootBits) {
  // With 8 root bits, clear is 256, end is 257, the first free code is 258 and codes start 9 bits
  // wide.
  const uint32_t clear = 1u << rootBits, end = clear + 1;
  std::vector<uint8_t> packed, out{uint8_t(rootBits)};
  uint64_t bits = 0;
  uint32_t count = 0, width = rootBits + 1, next = end + 1;
  std::map<std::pair<uint32_t, uint8_t>, uint32_t> dictionary;
  auto put = [&](uint32_t code) {
    // Codes are packed from the low bit up. Fewer than 8 bits stay behind after each call, so a
    // 12-bit code always fits.
    bits |= uint64_t(code) << count;
    for (count += width; count >= 8; count -= 8, bits >>= 8) packed.push_back(uint8_t(bits));
  };
  auto advance = [&] {
    if (next < 4096) ++next;
    // The width grows one entry after the range is full, because a decoder's table lags one entry
    // behind. Storing code 511 makes next 512 and keeps 9 bits; storing 512 makes it 513 and
    // switches to 10.
    if (next > (1u << width) && width < 12) ++width;
  };
  put(clear);
  // Needs at least one pixel.
  uint32_t prefix = pixels[0];
  for (size_t i = 1; i < pixels.size(); ++i) {
    const auto found = dictionary.find({prefix, pixels[i]});
    if (found != dictionary.end()) {
      prefix = found->second;
      continue;
    }
    put(prefix);
    dictionary[{prefix, pixels[i]}] = next;
    advance();
    // Code 4095 has just been stored, so the clear code still goes out in 12 bits; only then do
    // the table and the width start over.
    if (next >= 4096) {
      put(clear);
      dictionary.clear();
      next = end + 1;
      width = rootBits + 1;
    }
    // The pixel that ended the match begins the next string, also after a reset.
    prefix = pixels[i];
  }
  put(prefix);
  // No entry is stored for the last string, but the step is still counted, so that the end code
  // gets the width a decoder expects. If next was 512, the end code takes 10 bits.
  advance();
  put(end);
  if (count > 0) packed.push_back(uint8_t(bits));
  // Sub-blocks carry at most 255 bytes, each behind its length; a zero length ends them.
  for (size_t at = 0; at < packed.size(); at += 255) {
    const size_t n = std::min<size_t>(255, packed.size() - at);
    out.push_back(uint8_t(n));
    out.insert(out.end(), packed.begin() + ptrdiff_t(at), packed.begin() + ptrdiff_t(at + n));
  }
  out.push_back(0);
  return out;
}

// The encoder finds repeated bytes without a lookup per byte; its data must
// be exactly the plain dictionary's, for runs of every length that end
// inside rows, span rows, outgrow the table and meet table resets.
TEST(GifCodec, ImageDataIsExactlyPlainLzw) {
  for (uint32_t bpp : {8u, 4u}) {
    SCOPED_TRACE("bits " + std::to_string(bpp));
    CKitImage picture = MakeTestPicture(523, 409, bpp, 7);
    const uint32_t colours = 1u << bpp;
    uint32_t state = 12345;
    // The fixed seed gives the same picture in each run. The low bits of such a generator repeat
    // quickly, so they are shifted away.
    auto random = [&] { return (state = state * 1103515245u + 12345u) >> 16; };
    for (uint32_t y = 0; y < picture.GetHeight(); ++y) {
      uint32_t x = 0;
      while (x < picture.GetWidth()) {
        // Long runs, short runs and noise, some runs of the value before.
        const uint32_t kind = random() % 8;
        // Kinds 0 and 1 give runs of 1 to 900 pixels, clipped at the row's end, 2 to 4 runs of 1
        // to 12, and the rest one pixel. Kind 7 repeats the pixel to its left, which lengthens the
        // run before it.
        const uint32_t length = kind < 2 ? 1 + random() % 900 : kind < 5 ? 1 + random() % 12 : 1;
        const uint8_t value = uint8_t(kind == 7 && x > 0 ? picture.GetPixelIndex(x - 1, y) : random() % colours);
        for (uint32_t i = 0; i < length && x < picture.GetWidth(); ++i, ++x) picture.SetPixelIndex(x, y, value);
      }
    }
    // Whole rows of one value, across several rows.
    for (uint32_t y = 100; y < 140; ++y)
      for (uint32_t x = 0; x < picture.GetWidth(); ++x) picture.SetPixelIndex(x, y, 3);
    std::vector<uint8_t> pixels;
    for (uint32_t y = picture.GetHeight(); y-- > 0;)  // rows are stored from the bottom
      for (uint32_t x = 0; x < picture.GetWidth(); ++x) pixels.push_back(picture.GetPixelIndex(x, y));

    const std::vector<uint8_t> bytes = EncodeGifOk(picture);
    std::vector<uint8_t> expected = PlainLzwData(pixels, bpp);
    expected.push_back(0x3B);
    // Only the tail is compared, from the code size byte to the trailer. This check keeps the
    // iterator below inside the file.
    ASSERT_GT(bytes.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.end() - ptrdiff_t(expected.size())));
  }
}

TEST(GifCodec, LeadingBytesFollowTheFixedLayout) {
  CKitImage picture = MakeTestPicture(300, 2, 8, 5);
  std::vector<uint8_t> bytes = EncodeGifOk(picture);
  ASSERT_GT(bytes.size(), 800u);
  EXPECT_EQ(0, std::memcmp(bytes.data(), "GIF89a", 6));
  // The width 300 is 0x012C, low byte first. In 0xE7 the top bit announces a global table and the
  // low three bits, 7, give it 2^(7 + 1) = 256 entries. It ends at 13 + 768 = 781, where the
  // control extension starts; 8 bytes on, at 789, comes the descriptor.
  const std::vector<uint8_t> screen(bytes.begin() + 6, bytes.begin() + 13);
  EXPECT_EQ(screen, (std::vector<uint8_t>{0x2C, 0x01, 0x02, 0x00, 0xE7, 0x00, 0x00}));
  for (uint32_t k = 0; k < 256; ++k) {
    RgbQuad c = picture.GetPaletteColor(k);
    ASSERT_EQ((std::vector<uint8_t>(bytes.begin() + 13 + 3 * k, bytes.begin() + 16 + 3 * k)),
              (std::vector<uint8_t>{c.red, c.green, c.blue}));
  }
  const std::vector<uint8_t> control(bytes.begin() + 781, bytes.begin() + 789);
  EXPECT_EQ(control, (std::vector<uint8_t>{0x21, 0xF9, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}));
  const std::vector<uint8_t> descriptor(bytes.begin() + 789, bytes.begin() + 800);
  EXPECT_EQ(descriptor, (std::vector<uint8_t>{0x2C, 0, 0, 0, 0, 0x2C, 0x01, 0x02, 0x00, 0x00, 0x08}));
  EXPECT_EQ(bytes.back(), 0x3B);
  EXPECT_EQ(bytes[bytes.size() - 2], 0x00);
}

TEST(GifCodec, PicturesOfOneSizeAndPaletteShareTheFirst784Bytes) {
  CKitImage a = MakeTestPicture(160, 160, 8, 1);
  CKitImage b = MakeTestPicture(160, 160, 8, 2);
  // The seed changes the palette too, so b takes a's colours; otherwise the files would already
  // differ inside the table.
  b.SetPalette(a.GetPalette(), 256);
  std::vector<uint8_t> ea = EncodeGifOk(a), eb = EncodeGifOk(b);
  ASSERT_GT(ea.size(), 784u);
  ASSERT_GT(eb.size(), 784u);
  // 784 is the table's end at 781 plus the first three bytes of the control extension, which do
  // not depend on the picture.
  EXPECT_TRUE(std::equal(ea.begin(), ea.begin() + 784, eb.begin()));
  EXPECT_NE(ea, eb);
}

TEST(GifCodec, TransparentIndexTravelsInTheControlExtension) {
  CKitImage picture = MakeTestPicture(5, 4, 8, 6);
  picture.SetTransparentIndex(200);
  std::vector<uint8_t> bytes = EncodeGifOk(picture);
  ASSERT_GT(bytes.size(), 787u);
  // Counted from the extension's start at 781, the flags are byte 3 and the transparent index is
  // byte 6.
  EXPECT_EQ(bytes[784], 0x01);
  EXPECT_EQ(bytes[787], 200);
  CKitImage decoded;
  ASSERT_TRUE(decoded.Decode(bytes.data(), bytes.size(), kKitFormatGif));
  EXPECT_EQ(decoded.GetTransparentIndex(), 200);
}

TEST(GifCodec, EncodesPalettePicturesWithATableOfTheirDepth) {
  // Sizes that make the LZW table fill and clear, and rows that do not end
  // on a byte boundary for the small depths.
  for (uint32_t bpp : {1u, 4u, 8u}) {
    for (uint32_t side : {1u, 13u, 300u}) {
      SCOPED_TRACE(testing::Message() << bpp << " bits, side " << side);
      const CKitImage picture = MakeTestPicture(side, side + 3, bpp, bpp + side);
      std::vector<uint8_t> bytes = EncodeGifOk(picture);
      ASSERT_GT(bytes.size(), 10u);
      // The low bits hold the depth less one: 4 bits give 0xE3, a table of 16 entries.
      EXPECT_EQ(bytes[10], 0xE0 | (bpp - 1));
      CKitImage decoded;
      ASSERT_TRUE(decoded.Decode(bytes.data(), bytes.size(), kKitFormatGif));
      // The decoder returns 8 bits per pixel for the smaller depths as well, so colours are
      // compared instead of depth and indices.
      ASSERT_EQ(decoded.GetBpp(), 8u);
      ExpectSameColors(decoded, picture);
    }
  }
}

TEST(GifCodec, RefusesToEncode24BitPictures) {
  std::vector<uint8_t> bytes = {1, 2, 3};
  // Drops any earlier error, so that the text read below comes from this call.
  KitClearError();
  EXPECT_FALSE(EncodeGif(MakeTestPicture(4, 4, 24), bytes));
  // The output vector must keep its old content when encoding is refused.
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(KitTakeError().text, "GIF: cannot write a picture of 24 bits per pixel");
}

TEST(GifCodec, SmallInterlacedFrameIsPlacedOnTheBackground) {
  // 6 x 11 interlaced image at (3, 2) on a 10 x 15 screen, transparent 2.
  std::vector<uint8_t> bytes = GiflibFile(10, 15, 3, 2, 6, 11, true, 2);
  CKitImage image;
  ASSERT_TRUE(image.Decode(bytes.data(), bytes.size(), kKitFormatGif));
  ASSERT_EQ(image.GetWidth(), 10u);
  ASSERT_EQ(image.GetHeight(), 15u);
  ASSERT_EQ(image.GetBpp(), 8u);
  EXPECT_EQ(image.GetTransparentIndex(), 2);
  EXPECT_EQ(image.GetPaletteColor(1), MakeRgb(0, 255, 0));  // the local table
  EXPECT_EQ(image.GetPaletteColor(4), MakeRgb(0, 0, 0));    // padded with black
  for (uint32_t y = 0; y < 15; ++y) {
    const uint8_t* row = image.GetRowFromTop(y);
    for (uint32_t x = 0; x < 10; ++x) {
      bool inside = x >= 3 && x < 9 && y >= 2 && y < 13;
      // Outside the frame the background index 3 is expected. Screen pixel (5, 4) is (2, 2) in the
      // image, so (2 + 2 * 2) % 4 = 2: the transparent index is stored as it is, not replaced by
      // the background.
      int expected = inside ? int((x - 3 + 2 * (y - 2)) % 4) : 3;
      ASSERT_EQ(row[x], expected) << x << "," << y;
    }
  }
}

TEST(GifCodec, RefusesDamagedDataAndKeepsTheTarget) {
  std::vector<uint8_t> good = EncodeGifOk(MakeTestPicture(40, 30, 8, 7));
  // 781 bytes are the header and the full colour table, so the trailer follows with no image in
  // between.
  std::vector<uint8_t> noImage(good.begin(), good.begin() + 781);
  noImage.push_back(0x3B);
  std::vector<uint8_t> badVersion = good;
  badVersion[3] = '7';
  badVersion[4] = '7';
  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"cut inside the pixel data", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2)},
      {"cut inside the colour table", std::vector<uint8_t>(good.begin(), good.begin() + 100)},
      {"no image before the trailer", noImage},
      {"unknown version", badVersion},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    ExpectDecodeRefused(bytes, kKitFormatGif);
  }
}

}  // namespace

// A 60-byte file whose image descriptor claims 20000 x 20000 pixels cannot
// hold them: refused before the canvas is reserved.
TEST(GifCodec, RefusesPictureFarLargerThanItsDataWithoutAllocating) {
  std::vector<uint8_t> bytes = {'G', 'I', 'F', '8', '9', 'a', 16, 0, 16, 0, 0x80, 0, 0,
                                0, 0, 0, 255, 255, 255,                       // 2-entry table
                                0x2C, 0, 0, 0, 0, 0x20, 0x4E, 0x20, 0x4E, 0,  // 20000 x 20000
                                2};                                           // LZW code size
  // Four complete sub-blocks of 7 bytes, then the terminator and trailer: the file is not cut
  // short, but its 28 bytes of codes stand against 400 million claimed pixels.
  for (int k = 0; k < 4; ++k) {
    bytes.push_back(7);
    for (int j = 0; j < 7; ++j) bytes.push_back(0x55);
  }
  bytes.push_back(0);
  bytes.push_back(0x3B);
  ExpectRefusedWithoutAllocating(DecodeGif, bytes);
}

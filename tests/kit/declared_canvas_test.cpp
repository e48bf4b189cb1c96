// A declared canvas (a GIF screen, an icon entry) is reserved only when the
// image data behind it can fill it: comments, padding and junk after the
// image's pixels buy none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/KitStatus.h"
#include "kit/codecs/CodecUtil.h"
#include "kit/codecs/Codecs.h"

namespace {

struct CanvasGif {
  uint16_t screenWidth, screenHeight;
  uint16_t left, top, width, height;
  size_t commentBytes = 0;  // a comment extension before the image
  size_t junkBytes = 0;     // data sub-blocks after the image's end code
  uint16_t claimedWidth = 0, claimedHeight = 0;  // the descriptor's size, when not the data's
};

void AppendSubBlocks(std::vector<uint8_t>& out, size_t bytes, uint8_t fill) {
  for (size_t left = bytes; left > 0;) {
    const size_t n = std::min<size_t>(left, 255);
    out.push_back(uint8_t(n));
    out.insert(out.end(), n, fill);
    left -= n;
  }
}

// The kit's own 1-bit GIF of an image all index 1 (background 0), its
// screen and image position patched, with a comment before the image and
// junk after its data as asked.
std::vector<uint8_t> MakeCanvasGif(const CanvasGif& g) {
  CKitImage image;
  EXPECT_TRUE(image.Create(g.width, g.height, 1));
  image.SetPaletteColor(1, MakeRgb(255, 255, 255));
  for (uint32_t y = 0; y < g.height; ++y)
    for (uint32_t x = 0; x < g.width; ++x) image.SetPixelIndex(x, y, 1);
  std::vector<uint8_t> b;
  EXPECT_TRUE(EncodeGif(image, b));
  // Header 13, table 6, graphic control 8, then the image descriptor.
  constexpr size_t kDescriptor = 27;
  EXPECT_EQ(b[kDescriptor], 0x2C);
  WriteLe16(b.data() + 6, g.screenWidth);
  WriteLe16(b.data() + 8, g.screenHeight);
  WriteLe16(b.data() + kDescriptor + 1, g.left);
  WriteLe16(b.data() + kDescriptor + 3, g.top);
  if (g.claimedWidth != 0) WriteLe16(b.data() + kDescriptor + 5, g.claimedWidth);
  if (g.claimedHeight != 0) WriteLe16(b.data() + kDescriptor + 7, g.claimedHeight);
  std::vector<uint8_t> junk;
  AppendSubBlocks(junk, g.junkBytes, 0xAA);
  b.insert(b.end() - 2, junk.begin(), junk.end());  // before the terminator and trailer
  if (g.commentBytes > 0) {
    std::vector<uint8_t> comment = {0x21, 0xFE};
    AppendSubBlocks(comment, g.commentBytes, 'c');
    comment.push_back(0);
    b.insert(b.begin() + 19, comment.begin(), comment.end());
  }
  return b;
}

}  // namespace

TEST(DeclaredCanvas, GifScreenIsFilledOnlyByImageData) {
  struct Case {
    const char* what;
    CanvasGif gif;
    std::string refusal;  // empty: decodes
  };
  const Case cases[] = {
      {"screen of the image", {64, 48, 0, 0, 64, 48}, ""},
      {"screen a little larger than the image", {80, 60, 8, 6, 64, 48}, ""},
      // 4096 x 4096 of background less the one pixel drawn: the margin.
      {"screen at the margin", {4096, 4096, 0, 4095, 1, 1}, ""},
      {"screen one column past the margin", {4097, 4096, 0, 4095, 1, 1},
       "GIF: screen 4097 x 4096 is more than its image data can fill (2 bytes of image data)"},
      // The 98 KB file: a comment of 97,400 bytes and one pixel.
      {"huge screen behind a comment", {32768, 32767, 0, 0, 1, 1, 97400},
       "GIF: screen 32768 x 32767 is more than its image data can fill (2 bytes of image data)"},
      // Junk after the end code is image data, but it paints no screen.
      {"huge screen behind junk image data", {32768, 32767, 0, 0, 1, 1, 0, 97400},
       "GIF: screen 32768 x 32767 is more than its image data can fill (97402 bytes of image data)"},
      {"image larger than its data", {1, 1, 0, 0, 1, 1, 97400, 0, 20000, 20000},
       "GIF: screen 20000 x 20000 is more than its image data can fill (2 bytes of image data)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> bytes = MakeCanvasGif(c.gif);
    CKitImage image;
    KitClearError();
    const bool decoded = DecodeGif(bytes.data(), bytes.size(), image);
    if (c.refusal.empty()) {
      ASSERT_TRUE(decoded) << KitTakeError().text;
      EXPECT_EQ(image.GetWidth(), c.gif.screenWidth);
      EXPECT_EQ(image.GetHeight(), c.gif.screenHeight);
      EXPECT_EQ(image.GetPixelIndex(c.gif.left, image.GetHeight() - 1 - c.gif.top), 1);
      continue;
    }
    EXPECT_FALSE(decoded);
    EXPECT_FALSE(image.IsValid());
    const KitError e = KitTakeError();
    EXPECT_EQ(e.code, KitErrorCode::TooLarge);
    EXPECT_EQ(e.text, c.refusal);
    // What a reader sees before decoding agrees with the decoder.
    GifCanvas canvas;
    ASSERT_TRUE(ReadGifCanvas(bytes.data(), bytes.size(), canvas));
    EXPECT_FALSE(DeclaredCanvasFits(DeclaredCanvasRuleFor(kKitFormatGif), canvas.width * canvas.height,
                                    canvas.drawn, canvas.dataBytes));
  }
}

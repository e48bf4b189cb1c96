/*
 * Checks how an image's format is told from its first bytes, how list positions map to format
 * codes, how recognised bytes replace a picture, and how one picture is pasted onto another.
 * Expectations count rows from the top while the picture class counts them from the bottom, so the
 * helpers flip y both when painting and when reading back. Painted pixels carry their own
 * coordinates as colour, which makes a shifted, flipped or wrongly clipped copy show up as a wrong
 * colour. The failure cases also look at the target afterwards, since a refused decode or paste
 * must leave it as it was.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kit/KitImage.h"
#include "sources/ImageFormatCode.h"

namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(uint8_t(v));
  return out;
}

std::vector<uint8_t> Text(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// 24-bit picture whose pixel (x, y from the top) is red x, green y, blue `tag`.
CKitImage Tagged(uint32_t width, uint32_t height, uint8_t tag) {
  CKitImage image;
  EXPECT_TRUE(image.Create(width, height, 24));
  // In a picture 3 high, top row 0 is stored as row 2. Red and green wrap at 256, so on a canvas
  // 1000 high row 256 is green 0 again.
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      image.SetPixelColor(x, height - 1 - y, MakeRgb(uint8_t(x), uint8_t(y), tag));
  return image;
}

// Undoes the flip made in Tagged. y must be below the height, or the unsigned subtraction wraps.
RgbQuad At(const CKitImage& image, uint32_t x, uint32_t y) {
  return image.GetPixelColor(x, image.GetHeight() - 1 - y);
}

}  // namespace

TEST(ImageFormatCode, DetectsFromLeadingBytes) {
  // The marker and the name must agree: E0 goes with JFIF and E1 with Exif. E0 followed by Exif is
  // expected to give -1 below.
  const std::vector<uint8_t> jfif = Bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0});
  const std::vector<uint8_t> exif = Bytes({0xFF, 0xD8, 0xFF, 0xE1, 0x12, 0x34, 'E', 'x', 'i', 'f'});
  const struct {
    std::vector<uint8_t> data;
    int32_t expected;
  } cases[] = {
      {Text("GIF87a"), 2},
      {Text("GIF89a"), 2},
      {Text("GIF88a"), -1},
      {Text("GIF8"), -1},
      {Text("BM"), 1},
      {Text("B"), -1},
      {Bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A}), 4},
      {Bytes({0x89, 'P', 'N', 'G'}), -1},
      {jfif, 3},
      {exif, 3},
      {std::vector<uint8_t>(jfif.begin(), jfif.begin() + 9), -1},  // shorter than 10 bytes
      {Bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'E', 'x', 'i', 'f'}), -1},
      {Bytes({0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0, 0, 0, 0}), -1},
      {Bytes({0x49, 0x49, 0x2A, 0x00}), 6},
      {Bytes({0x4D, 0x4D, 0x00, 0x2A}), 6},
      {Bytes({0x49, 0x49, 0x00, 0x2A}), -1},
      {Bytes({0x00, 0x00, 0x01, 0x00, 0x01, 0x00}), -1},  // an icon is never detected
      {{}, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DetectImageFormat(c.data.data(), c.data.size()), c.expected)
        << std::string(c.data.begin(), c.data.end());
  // An empty vector may or may not hand out a null pointer, so null is also tried outright.
  EXPECT_EQ(DetectImageFormat(nullptr, 0), kImageFormatUnknown);
}

TEST(ImageFormatCode, FromListPosition) {
  const int32_t byPosition[] = {2, 3, 4, 1, 6};
  for (int32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(ImageFormatFromListPosition(i), byPosition[i]);
    // Table and function are held to the same numbers, so reordering one without the other fails.
    EXPECT_EQ(kImageFormatList[size_t(i)].code, byPosition[i]);
  }
  EXPECT_EQ(ImageFormatFromListPosition(-1), kImageFormatUnknown);
  EXPECT_EQ(ImageFormatFromListPosition(5), kImageFormatUnknown);
}

TEST(DecodeImageBytes, DecodesRecognisedDataAndLeavesThePictureOnFailure) {
  // A 2x1 24-bit bottom-up bitmap: blue-green-red pixels (1,2,3) and (4,5,6).
  std::vector<uint8_t> bmp = Bytes({'B', 'M', 62, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,  // file header
                                    40, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0, 8, 0, 0, 0,
                                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // info header
                                    1, 2, 3, 4, 5, 6, 0, 0});
  CKitImage image = Tagged(3, 3, 9);
  ASSERT_TRUE(DecodeImageBytes(image, bmp.data(), bmp.size()));
  ASSERT_EQ(image.GetWidth(), 2u);
  // The file stores 4, 5, 6 as blue, green, red, hence red 6 here.
  EXPECT_EQ(At(image, 1, 0), MakeRgb(6, 5, 4));

  // Unrecognised leading bytes (here an icon header) and a recognised but
  // broken body both fail without touching the picture.
  CKitImage kept = Tagged(3, 3, 9);
  const std::vector<uint8_t> icon = Bytes({0, 0, 1, 0, 1, 0, 2, 1, 0, 0, 0, 0});
  EXPECT_FALSE(DecodeImageBytes(kept, icon.data(), icon.size()));
  // 30 bytes keep the BM signature but end inside the info header, which runs to byte 54, so the
  // format is recognised and the decoder is what fails.
  std::vector<uint8_t> truncated(bmp.begin(), bmp.begin() + 30);
  EXPECT_FALSE(DecodeImageBytes(kept, truncated.data(), truncated.size()));
  EXPECT_EQ(kept.GetWidth(), 3u);
  EXPECT_EQ(At(kept, 2, 2), MakeRgb(2, 2, 9));
}

TEST(PasteImage, ClipsAtTheCanvasEdges) {
  const CKitImage source = Tagged(100, 100, 1);
  struct Case {
    uint32_t x, y;
    bool pasted;
  };
  // Columns 200 and rows 1000 are the first ones outside. 0xFFFFFFF0 plus the source width 100
  // wraps to 84 in 32 bits, which would look like a spot on the canvas.
  for (const Case c : {Case{0, 950, true}, Case{150, 0, true}, Case{200, 0, false}, Case{0, 1000, false},
                       Case{0xFFFFFFF0u, 0, false}, Case{199, 999, true}}) {
    CKitImage canvas = Tagged(200, 1000, 0);
    ASSERT_EQ(PasteImage(source, canvas, c.x, c.y), c.pasted) << c.x << "," << c.y;
    // Every canvas pixel inside the pasted rectangle shows the source pixel
    // at the same offset; everything else is unchanged.
    for (uint32_t y = 0; y < 1000; ++y)
      for (uint32_t x = 0; x < 200; ++x) {
        // The >= tests come first because x - c.x is unsigned and would wrap left of the paste. A
        // refused paste covers nothing, so the whole canvas is then compared with its old colours.
        const bool covered = c.pasted && x >= c.x && y >= c.y && x - c.x < 100 && y - c.y < 100;
        const RgbQuad expected =
            covered ? MakeRgb(uint8_t(x - c.x), uint8_t(y - c.y), 1) : MakeRgb(uint8_t(x), uint8_t(y), 0);
        ASSERT_EQ(At(canvas, x, y), expected) << "paste at " << c.x << "," << c.y << " pixel " << x << "," << y;
      }
  }
}

TEST(PasteImage, SubBytePalettesCopyIndicesAndPaletteSourcesFillTrueColourCanvases) {
  CKitImage source;
  ASSERT_TRUE(source.Create(3, 2, 4));
  source.SetPaletteColor(5, MakeRgb(10, 20, 30));
  source.SetPixelIndex(0, 1, 5);  // top-left
  source.SetPixelIndex(2, 0, 7);  // bottom-right

  CKitImage canvas;
  ASSERT_TRUE(canvas.Create(5, 3, 4));
  ASSERT_TRUE(PasteImage(source, canvas, 3, 1));  // odd column: pixel by pixel, clipped to 2 columns
  // Row 1 from the top of 3 is also row 1 from the bottom. Source column 2, which holds the 7,
  // would land on column 5 and is cut off.
  EXPECT_EQ(canvas.GetPixelIndex(3, 1), 5);
  EXPECT_EQ(canvas.GetPixelIndex(4, 0), 0);
  EXPECT_EQ(canvas.GetPixelIndex(2, 1), 0);

  CKitImage trueColour = Tagged(4, 4, 0);
  ASSERT_TRUE(PasteImage(source, trueColour, 1, 2));
  EXPECT_EQ(At(trueColour, 1, 2), MakeRgb(10, 20, 30));
  // Index 7 was given no colour here, so the expectation asks the source's own palette.
  EXPECT_EQ(At(trueColour, 3, 3), source.GetPaletteColor(7));
  EXPECT_EQ(At(trueColour, 0, 2), MakeRgb(0, 2, 0));

  // A true-colour source cannot go onto a palette canvas, nor 4 bits onto 8.
  CKitImage eight;
  ASSERT_TRUE(eight.Create(4, 4, 8));
  EXPECT_FALSE(PasteImage(Tagged(2, 2, 1), eight, 0, 0));
  EXPECT_FALSE(PasteImage(source, eight, 0, 0));
  // The top-left pixel is where both pastes would have started; the second would have left a 5
  // there.
  EXPECT_EQ(eight.GetPixelIndex(0, 3), 0);
}

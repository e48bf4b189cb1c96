/*
 * Exercises the JPEG codec through CKitImage's Encode and Decode, and through OpenJpegRowSource
 * for a file on disk. Most tests draw a picture, encode it with EncodeJpegOk and hold the decoded
 * result to an error bound, because the compression is lossy. Input the encoder can't supply comes
 * from CompressRaw, which drives libjpeg itself, or from patching a good file at the offset
 * FindFrameHeader returns. Files that must be refused go to ExpectDecodeRefused, and those with a
 * huge declared size also to a child process that watches memory.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "kit/KitImage.h"
#include "kit/codecs/Codecs.h"
#include "core/test_util.h"
#include "kit/codec_test_support.h"
#include "kit/memory_probe.h"

namespace {

// Red runs from 0 to 255 across the width and green along the height, so neighbouring pixels
// differ little and the codec loses little. Width and height must be at least 2, since a side of 1
// would divide by zero.
CKitImage MakeSmoothPicture(uint32_t width, uint32_t height) {
  CKitImage image;
  EXPECT_TRUE(image.Create(width, height, 24));
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      image.SetPixelColor(x, y, MakeRgb(uint8_t(x * 255 / (width - 1)), uint8_t(y * 255 / (height - 1)),
                                        uint8_t((x + y) * 127 / (width + height))));
    }
  }
  return image;
}

CKitImage MakeSolidPicture(uint32_t width, uint32_t height, RgbQuad color) {
  CKitImage image;
  EXPECT_TRUE(image.Create(width, height, 24));
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) image.SetPixelColor(x, y, color);
  }
  return image;
}

// Mean absolute difference over all channels of two same-sized pictures.
double MeanAbsoluteError(const CKitImage& a, const CKitImage& b) {
  double sum = 0;
  for (uint32_t y = 0; y < a.GetHeight(); ++y) {
    for (uint32_t x = 0; x < a.GetWidth(); ++x) {
      const RgbQuad p = a.GetPixelColor(x, y), q = b.GetPixelColor(x, y);
      sum += std::abs(p.red - q.red) + std::abs(p.green - q.green) + std::abs(p.blue - q.blue);
    }
  }
  return sum / (3.0 * a.GetWidth() * a.GetHeight());
}

// Takes the worst channel rather than a mean, so one channel far off can't hide behind two good
// ones: differences 0, 0, 9 give 9.
int MaxChannelDifference(RgbQuad p, RgbQuad q) {
  return std::max({std::abs(p.red - q.red), std::abs(p.green - q.green), std::abs(p.blue - q.blue)});
}

// A failed Encode is recorded with EXPECT_TRUE, not ASSERT_TRUE, because the ASSERT macros need a
// function returning void; the caller then goes on with whatever bytes holds.
std::vector<uint8_t> EncodeJpegOk(const CKitImage& image) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(image.Encode(bytes, kKitFormatJpeg));
  return bytes;
}

// Offset of the first frame header (SOF0..SOF2) in an encoded file.
size_t FindFrameHeader(const std::vector<uint8_t>& bytes) {
  // Starts behind the two-byte start marker. The bound keeps offsets up to i + 9 readable: height
  // is at +5, width at +7 and the component count at +9. Bytes are compared without stepping over
  // segments, so no earlier segment may contain FF followed by C0 to C2.
  for (size_t i = 2; i + 9 < bytes.size(); ++i) {
    if (bytes[i] == 0xFF && bytes[i + 1] >= 0xC0 && bytes[i + 1] <= 0xC2) return i;
  }
  ADD_FAILURE() << "no frame header";
  return 0;
}

// Compresses raw samples with libjpeg directly, for files our encoder does
// not write (CMYK, progressive, hostile scan scripts).
std::vector<uint8_t> CompressRaw(const std::vector<uint8_t>& samples, uint32_t width, uint32_t height,
                                 int components, J_COLOR_SPACE space,
                                 void (*configure)(jpeg_compress_struct&)) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  // The standard error manager exits the process on a fatal libjpeg error, so a bad configuration
  // ends the run here rather than returning.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer and size 0, jpeg_mem_dest allocates the output itself with malloc and grows
  // it as needed, hence the free below.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  cinfo.in_color_space = space;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 95, TRUE);
  // Runs after the defaults, which would overwrite its settings, and before jpeg_start_compress,
  // which puts them into effect.
  if (configure) configure(cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < height) {
    // jpeg_write_scanlines advances next_scanline, which ends the loop. Rows lie without padding:
    // at width 32 with 4 components, row 3 starts at byte 384.
    JSAMPROW row = const_cast<JSAMPROW>(samples.data() + size_t(cinfo.next_scanline) * width * components);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // buffer and size get their final values in jpeg_finish_compress, and jpeg_destroy_compress
  // leaves the buffer to the caller.
  std::vector<uint8_t> bytes(buffer, buffer + size);
  free(buffer);
  return bytes;
}

TEST(JpegCodec, FileStartsWithJfifSegment) {
  const std::vector<uint8_t> bytes = EncodeJpegOk(MakeSmoothPicture(20, 10));
  ASSERT_GT(bytes.size(), 11u);
  EXPECT_EQ(0, std::memcmp(bytes.data(), "\xFF\xD8\xFF\xE0", 4));
  // The segment length takes bytes 4 and 5, so the identifier starts at 6; its fifth byte is the
  // terminating zero.
  EXPECT_EQ(0, std::memcmp(bytes.data() + 6, "JFIF\0", 5));
}

TEST(JpegCodec, SmoothPictureRoundTripsCloselyAtQuality90) {
  const CKitImage original = MakeSmoothPicture(67, 45);  // not a multiple of the block size
  CKitImage decoded;
  const std::vector<uint8_t> bytes = EncodeJpegOk(original);
  ASSERT_TRUE(decoded.Decode(bytes.data(), bytes.size(), kKitFormatJpeg));
  ASSERT_EQ(decoded.GetWidth(), 67u);
  ASSERT_EQ(decoded.GetHeight(), 45u);
  EXPECT_EQ(decoded.GetBpp(), 24u);
  EXPECT_LT(MeanAbsoluteError(original, decoded), 1.5);
}

TEST(JpegCodec, SolidColoursComeBackWithinThree) {
  for (RgbQuad color : {MakeRgb(255, 255, 255), MakeRgb(0, 0, 0), MakeRgb(200, 30, 90),
                        MakeRgb(10, 180, 250)}) {
    const CKitImage original = MakeSolidPicture(24, 17, color);
    CKitImage decoded;
    const std::vector<uint8_t> bytes = EncodeJpegOk(original);
    ASSERT_TRUE(decoded.Decode(bytes.data(), bytes.size(), kKitFormatJpeg));
    for (uint32_t y = 0; y < 17; y += 4) {
      for (uint32_t x = 0; x < 24; x += 5) {
        EXPECT_LE(MaxChannelDifference(decoded.GetPixelColor(x, y), color), 3)
            << int(color.red) << "," << int(color.green) << "," << int(color.blue);
      }
    }
  }
}

TEST(JpegCodec, HigherQualityGivesLargerFiles) {
  CKitImage image = MakeTestPicture(64, 64, 24, 5);
  size_t previous = 0;
  for (uint8_t quality : {10, 50, 90, 100}) {
    image.SetJpegQuality(quality);
    const size_t size = EncodeJpegOk(image).size();
    EXPECT_GT(size, previous) << "quality " << int(quality);
    previous = size;
  }
}

TEST(JpegCodec, GreyPaletteIsWrittenAsOneChannelAndReadBackAsGrey) {
  CKitImage grey;
  ASSERT_TRUE(grey.Create(30, 20, 8));
  for (uint32_t i = 0; i < 256; ++i) grey.SetPaletteColor(i, MakeRgb(uint8_t(i), uint8_t(i), uint8_t(i)));
  for (uint32_t y = 0; y < 20; ++y) {
    for (uint32_t x = 0; x < 30; ++x) grey.SetPixelIndex(x, y, uint8_t(x * 8));
  }
  const std::vector<uint8_t> bytes = EncodeJpegOk(grey);
  const size_t sof = FindFrameHeader(bytes);
  EXPECT_EQ(bytes[sof + 9], 1) << "component count";

  CKitImage decoded;
  ASSERT_TRUE(decoded.Decode(bytes.data(), bytes.size(), kKitFormatJpeg));
  ASSERT_EQ(decoded.GetBpp(), 8u);
  for (uint32_t i = 0; i < 256; i += 51) {
    EXPECT_EQ(decoded.GetPaletteColor(i), MakeRgb(uint8_t(i), uint8_t(i), uint8_t(i)));
  }
  EXPECT_LT(MeanAbsoluteError(grey, decoded), 2.0);
}

// Palette pictures other than grey go out as colour: the colours survive.
TEST(JpegCodec, ColourPalettePicturesOfEveryDepthAreWrittenInColour) {
  for (uint32_t bpp : {1u, 4u, 8u}) {
    CKitImage image;
    ASSERT_TRUE(image.Create(32, 16, bpp));
    image.SetPaletteColor(0, MakeRgb(220, 40, 40));
    image.SetPaletteColor(1, MakeRgb(30, 60, 210));
    for (uint32_t y = 0; y < 16; ++y) {
      // Only the right half is written; the left keeps index 0 from the zeroed pixels Create
      // gives. The checks at x = 4 and x = 28 stay clear of the border at 16, where compression
      // may blend the colours.
      for (uint32_t x = 16; x < 32; ++x) image.SetPixelIndex(x, y, 1);
    }
    CKitImage decoded;
    const std::vector<uint8_t> bytes = EncodeJpegOk(image);
    ASSERT_TRUE(decoded.Decode(bytes.data(), bytes.size(), kKitFormatJpeg)) << bpp;
    EXPECT_EQ(decoded.GetBpp(), 24u);
    EXPECT_LE(MaxChannelDifference(decoded.GetPixelColor(4, 8), MakeRgb(220, 40, 40)), 6) << bpp;
    EXPECT_LE(MaxChannelDifference(decoded.GetPixelColor(28, 8), MakeRgb(30, 60, 210)), 6) << bpp;
  }
}

TEST(JpegCodec, AdobeCmykIsConvertedToColour) {
  // Adobe CMYK is stored inverted: 255 means no ink. Left half red
  // (magenta + yellow), right half blue (cyan + magenta).
  const uint32_t width = 32, height = 16;
  std::vector<uint8_t> samples(size_t(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &samples[(size_t(y) * width + x) * 4];
      const bool red = x < 16;
      // With no black ink the stored values read directly as red, green and blue: 255, 0, 0 on the
      // left and 0, 0, 255 on the right.
      p[0] = red ? 255 : 0;
      p[1] = 0;
      p[2] = red ? 0 : 255;
      p[3] = 255;
    }
  }
  // libjpeg adds the Adobe segment to CMYK files by default, so no configure callback is needed.
  const std::vector<uint8_t> bytes = CompressRaw(samples, width, height, 4, JCS_CMYK, nullptr);
  CKitImage decoded;
  ASSERT_TRUE(decoded.Decode(bytes.data(), bytes.size(), kKitFormatJpeg));
  ASSERT_EQ(decoded.GetBpp(), 24u);
  EXPECT_LE(MaxChannelDifference(decoded.GetPixelColor(4, 8), MakeRgb(255, 0, 0)), 3);
  EXPECT_LE(MaxChannelDifference(decoded.GetPixelColor(28, 8), MakeRgb(0, 0, 255)), 3);
}

std::vector<uint8_t> GreyRamp(uint32_t width, uint32_t height) {
  std::vector<uint8_t> samples(size_t(width) * height);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t(i * 7);
  return samples;
}

TEST(JpegCodec, ProgressiveFilesDecodeButEndlessScanScriptsAreRefused) {
  const std::vector<uint8_t> samples = GreyRamp(40, 24);
  const std::vector<uint8_t> progressive = CompressRaw(
      samples, 40, 24, 1, JCS_GRAYSCALE, [](jpeg_compress_struct& c) { jpeg_simple_progression(&c); });
  CKitImage decoded;
  ASSERT_TRUE(decoded.Decode(progressive.data(), progressive.size(), kKitFormatJpeg));
  EXPECT_EQ(decoded.GetBpp(), 8u);

  // One DC scan, then every AC coefficient on its own in three successive
  // approximation steps: 190 scans, all legal.
  static std::vector<jpeg_scan_info> script;
  // script is static so that the captureless lambda below can reach it, as CompressRaw takes a
  // plain function pointer; clearing it keeps a repeated run of the test from appending to the old
  // scans.
  script.clear();
  script.push_back({1, {0}, 0, 0, 0, 0});
  for (int k = 1; k < 64; ++k) {
    // The last two fields are the previous and the new bit position: the first scan leaves out the
    // low two bits, the next two add one bit each. A scan's previous position must match the new
    // one of the scan before it for that coefficient, or libjpeg rejects the script.
    script.push_back({1, {0}, k, k, 0, 2});
    script.push_back({1, {0}, k, k, 2, 1});
    script.push_back({1, {0}, k, k, 1, 0});
  }
  const std::vector<uint8_t> endless =
      CompressRaw(samples, 40, 24, 1, JCS_GRAYSCALE, [](jpeg_compress_struct& c) {
        c.scan_info = script.data();
        c.num_scans = int(script.size());
      });
  ExpectDecodeRefused(endless, kKitFormatJpeg);
}

TEST(JpegCodec, TruncatedOrBrokenFilesAreRefused) {
  const std::vector<uint8_t> good = EncodeJpegOk(MakeTestPicture(48, 40, 24, 3));
  auto prefix = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
  std::vector<uint8_t> badMarker = good;
  badMarker[FindFrameHeader(good) + 1] = 0xC8;  // JPG extension frame type: not supported
  std::vector<uint8_t> zeroWidth = good;
  zeroWidth[FindFrameHeader(good) + 7] = 0;
  zeroWidth[FindFrameHeader(good) + 8] = 0;
  // The last entry is an application segment whose length field is 0, below the 2 bytes that the
  // field itself takes up.
  for (const std::vector<uint8_t>& bytes :
       {prefix(3), prefix(good.size() / 4), prefix(good.size() / 2), prefix(good.size() - 40),
        badMarker, zeroWidth, std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xE0, 0, 0, 0, 0}}) {
    ExpectDecodeRefused(bytes, kKitFormatJpeg);
  }
  // Only the end marker missing: every line is there, so the picture stands.
  CKitImage decoded;
  EXPECT_TRUE(decoded.Decode(good.data(), good.size() - 2, kKitFormatJpeg));
}

// A file read row by row gives the rows of the same bytes decoded in
// memory, also when it is larger than the pieces it is read in and has
// segments to skip that reach across them (eight comment segments of about
// 50 KB after the start marker).
TEST(JpegCodec, LargeFilesReadFromDiskDecodeAsInMemory) {
  CKitImage picture;
  ASSERT_TRUE(picture.Create(700, 500, 24));
  uint32_t state = 7;
  for (uint32_t y = 0; y < 500; ++y) {
    uint8_t* row = picture.GetRowFromTop(y);
    // Takes the high byte of a generator that wraps at 32 bits. Noise at quality 100 compresses
    // badly, which helps the file pass the 1 MiB asserted below.
    for (uint32_t i = 0; i < 700 * 3; ++i) row[i] = uint8_t((state = state * 1664525u + 1013904223u) >> 24);
  }
  picture.SetJpegQuality(100);
  const std::vector<uint8_t> plain = EncodeJpegOk(picture);
  std::vector<uint8_t> bytes(plain.begin(), plain.begin() + 2);
  for (int k = 0; k < 8; ++k) {
    const size_t length = 50001;
    // The length counts its own two bytes but not the marker: 50001 is stored as C3 51 and
    // followed by 49999 filler bytes.
    bytes.insert(bytes.end(), {0xFF, 0xFE, uint8_t(length >> 8), uint8_t(length & 0xFF)});
    bytes.insert(bytes.end(), length - 2, uint8_t('a' + k));
  }
  bytes.insert(bytes.end(), plain.begin() + 2, plain.end());
  ASSERT_GT(bytes.size(), size_t(1) << 20);
  CKitImage expected;
  ASSERT_TRUE(expected.Decode(bytes.data(), bytes.size(), kKitFormatJpeg));
  const std::string path = zelktest::MakeTempDir() + "/large.jpg";
  zelktest::WriteBytes(path, bytes);
  const std::unique_ptr<CKitRowSource> rows = OpenJpegRowSource(path);
  ASSERT_TRUE(rows) << KitLastErrorText();
  std::vector<uint8_t> row(700 * 3);
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(pass == 0 || rows->Rewind());
    for (uint32_t y = 0; y < 500; ++y) {
      ASSERT_TRUE(rows->ReadRow(row.data())) << KitLastErrorText();
      ASSERT_EQ(std::memcmp(row.data(), expected.GetRowFromTop(y), row.size()), 0) << "row " << y;
    }
  }
  EXPECT_EQ(rows->GetWarningCount(), 0u);
}

// A tiny file that claims a huge picture must be refused before the picture
// (or libjpeg's coefficient buffer) is allocated: 65535 x 65535 is beyond the
// picture limits, 20000 x 20000 within them but far more than 1 KB can hold.
TEST(JpegCodecDeathTest, HugeDeclaredSizesAreRefusedWithoutAllocating) {
  const std::vector<uint8_t> small = EncodeJpegOk(MakeSmoothPicture(16, 16));
  for (uint16_t side : {uint16_t(65535), uint16_t(20000)}) {
    std::vector<uint8_t> bytes = small;
    const size_t sof = FindFrameHeader(bytes);
    for (size_t at : {sof + 5, sof + 7}) {
      // Sizes are stored high byte first: 20000 becomes 4E 20. Height is patched at +5, width at
      // +7.
      bytes[at] = uint8_t(side >> 8);
      bytes[at + 1] = uint8_t(side);
    }
    ExpectDecodeRefused(bytes, kKitFormatJpeg);
    SCOPED_TRACE(side);
    ExpectRefusedWithoutAllocating(DecodeJpeg, bytes);
  }
}

}  // namespace

// Decoders facing data that claims more than it holds, failures that carry
// their reason, and abort requests.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "codec_test_support.h"
#include "kit/abort_midway.h"
#include "kit/KitStatus.h"
#include "kit/codecs/CodecUtil.h"
#include "kit/codecs/Codecs.h"
#include "kit/memory_probe.h"

namespace {

// Most significant byte first, the order PNG uses for its numbers: 32768 = 0x8000 becomes 00 00 80
// 00. Bitmap headers go through AppendLe32 instead.
void AppendBe32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

// `type` needs at least four characters, as exactly four are copied. The length counts the body
// alone while the checksum runs over type and body, so `start` is noted only after the length is
// written. An empty body still gives 12 bytes: length, type and checksum.
void AppendChunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& body) {
  AppendBe32(png, uint32_t(body.size()));
  const size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), body.begin(), body.end());
  // The checksum is an argument, so it is worked out before AppendBe32 grows the vector and
  // possibly moves the bytes it reads.
  AppendBe32(png, uint32_t(crc32(0, png.data() + start, uInt(png.size() - start))));
}

// 73 bytes: an IHDR of 32768 x 32768 RGB and a 16-byte IDAT.
std::vector<uint8_t> HugePng() {
  // The 8-byte signature, then 12 + 13 for IHDR, 12 + 16 for IDAT and 12 for IEND make the 73. The
  // chunk checksums are right, so a refusal has to come from the claimed size and not from a
  // damaged chunk.
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<uint8_t> ihdr;
  AppendBe32(ihdr, 32768);
  AppendBe32(ihdr, 32768);
  // Bit depth 8, colour type 2 (RGB), no interlacing. Unpacked, that is 32768 x 32768 x 3 bytes =
  // 3 GiB, while deflate yields at most about 1032 bytes for each byte it reads.
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  AppendChunk(png, "IHDR", ihdr);
  AppendChunk(png, "IDAT", {0x78, 0x9C, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0});
  AppendChunk(png, "IEND", {});
  return png;
}

// 120 bytes: an RLE8 bitmap of 32768 x 32768 whose data is end-of-bitmap.
std::vector<uint8_t> HugeRleBmp() {
  std::vector<uint8_t> b = {'B', 'M'};
  // File size, reserved, offset of the pixel data (118), header size, width, height. The offset
  // has to agree with what is appended below: 14 + 40 + 64.
  for (uint32_t v : {120u, 0u, 14u + 40 + 64, 40u, 32768u, 32768u}) AppendLe32(b, v);
  AppendLe16(b, 1);
  AppendLe16(b, 8);
  // Compression 1 is RLE8 and 2 is the size of the data. The 16 colours used call for a table of
  // 16 x 4 = 64 bytes, which the resize below supplies.
  for (uint32_t v : {1u, 2u, 3780u, 3780u, 16u, 0u}) AppendLe32(b, v);
  b.resize(b.size() + 64, 0x40);
  b.insert(b.end(), {0, 1});
  return b;
}

// Decodes bytes that must be refused and returns the recorded reason. The error is cleared first,
// so a reason left by an earlier call cannot pass for this one. The checks are EXPECT because
// ASSERT cannot be used in a function that returns a value.
KitError DecodeFailure(const std::vector<uint8_t>& bytes, int32_t format) {
  CKitImage image;
  KitClearError();
  EXPECT_FALSE(image.Decode(bytes.data(), bytes.size(), format));
  EXPECT_FALSE(image.IsValid());
  return KitTakeError();
}

TEST(HostileInput, PngWhoseImageDataCannotHoldTheHeaderSize) {
  const std::vector<uint8_t> bytes = HugePng();
  ASSERT_EQ(bytes.size(), 73u);
  // This calls the decoder directly; DecodeFailure then goes through CKitImage, where the same
  // refusal must arrive with its code and text intact.
  ExpectRefusedWithoutAllocating(DecodePng, bytes);
  const KitError e = DecodeFailure(bytes, kKitFormatPng);
  EXPECT_EQ(e.code, KitErrorCode::TooLarge);
  EXPECT_EQ(e.text, "PNG: 32768 x 32768 pixels cannot come from 16 bytes of image data");
}

TEST(HostileInput, HighlyCompressedPngStillDecodes) {
  // A blank picture packs about as far as deflate goes, and stays within the
  // bound.
  CKitImage blank;
  // Rows of 512 bytes plus a filter byte make 4096 x 513 = 2,101,248 bytes before packing, which
  // deflate can bring down to about 2 KB. A stricter size check than deflate's real limit would
  // refuse this genuine picture.
  ASSERT_TRUE(blank.Create(4096, 4096, 1));
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(blank.Encode(bytes, kKitFormatPng));
  CKitImage decoded;
  ASSERT_TRUE(decoded.Decode(bytes.data(), bytes.size(), kKitFormatPng)) << KitTakeError().text;
  EXPECT_EQ(decoded.GetWidth(), 4096u);
}

TEST(HostileInput, RleBitmapWhoseDataCannotHoldTheHeaderSize) {
  const std::vector<uint8_t> bytes = HugeRleBmp();
  ASSERT_EQ(bytes.size(), 120u);
  ExpectRefusedWithoutAllocating(DecodeBmp, bytes);
  const KitError e = DecodeFailure(bytes, kKitFormatBmp);
  EXPECT_EQ(e.code, KitErrorCode::TooLarge);
  EXPECT_EQ(e.text, "BMP: 32768 x 32768 pixels cannot come from 2 bytes of run-length data");
}

TEST(HostileInput, WidePictureWritesAsPng) {
  // libpng's own default refuses more than a million pixels each way.
  CKitImage wide;
  // One pixel past that limit, which libpng applies to reading as well as writing. A row takes
  // 125001 bytes and pixel 1000000 is the first bit of the last one, so the index check at the end
  // fails if the row's tail is lost.
  ASSERT_TRUE(wide.Create(1000001, 2, 1));
  wide.SetPixelIndex(1000000, 1, 1);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(wide.Encode(bytes, kKitFormatPng)) << KitTakeError().text;
  CKitImage decoded;
  ASSERT_TRUE(decoded.Decode(bytes.data(), bytes.size(), kKitFormatPng));
  EXPECT_EQ(decoded.GetWidth(), 1000001u);
  EXPECT_EQ(decoded.GetPixelIndex(1000000, 1), 1);
}

// A file of `bytes` under a name with the given extension.
class TempFile {
 public:
  // A constructor cannot use ASSERT, so a failed open is recorded and the write skipped. The
  // process id keeps parallel test runs apart, but two objects alive at once in one process with
  // the same extension would share a path.
  TempFile(const std::vector<uint8_t>& bytes, const char* extension) {
    m_path = ::testing::TempDir() + "hostile_" + std::to_string(::getpid()) + extension;
    FILE* f = std::fopen(m_path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
      // An empty vector may have a null data pointer, so nothing is written. Opening with "wb" has
      // already made the empty file that the "empty" case loads.
      if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
  }
  ~TempFile() { std::remove(m_path.c_str()); }
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

TEST(FailureReason, LoadKeepsTheReasonOfTheDecoderThatKnewTheData) {
  std::vector<uint8_t> png;
  ASSERT_TRUE(MakeTestPicture(16, 16, 24).Encode(png, kKitFormatPng));
  std::vector<uint8_t> badCrc = png;
  // IEND takes the last 12 bytes, so size - 13 is the final checksum byte of the chunk before it.
  // The compressed data stays intact and only the comparison fails.
  badCrc[badCrc.size() - 13] ^= 0xFF;  // the checksum of the last IDAT chunk
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* extension;
    int32_t format;
    KitErrorCode code;
    std::string text;
  } cases[] = {
      // The named decoder's reason, not the fallbacks' "not recognised".
      {"damaged PNG", badCrc, ".png", kKitFormatPng, KitErrorCode::Corrupt, "PNG: IDAT: CRC error"},
      // Named wrongly: the decoder that recognised the data speaks.
      {"damaged PNG named .bmp", badCrc, ".bmp", kKitFormatBmp, KitErrorCode::Corrupt,
       "PNG: IDAT: CRC error"},
      {"huge PNG named .jpg", HugePng(), ".jpg", kKitFormatJpeg, KitErrorCode::TooLarge,
       "PNG: 32768 x 32768 pixels cannot come from 16 bytes of image data"},
      {"text", std::vector<uint8_t>(40, 'x'), ".png", kKitFormatPng, KitErrorCode::NotRecognised,
       "not a recognised image"},
      {"empty", {}, ".png", kKitFormatPng, KitErrorCode::Truncated, "the file is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile file(c.bytes, c.extension);
    // A picture is already in place, so the width check after the failed Load shows that it was
    // kept.
    CKitImage image = MakeTestPicture(2, 2, 8);
    KitClearError();
    EXPECT_FALSE(image.Load(file.Path(), c.format));
    EXPECT_EQ(image.GetWidth(), 2u);
    const KitError e = KitTakeError();
    EXPECT_EQ(e.code, c.code) << e.text;
    EXPECT_EQ(e.text, c.text);
  }
  CKitImage image;
  KitClearError();
  // There is nothing to read here, so the reason has to come from opening the file and not from a
  // decoder.
  EXPECT_FALSE(image.Load(::testing::TempDir() + "no/such/file.png", kKitFormatPng));
  EXPECT_EQ(KitTakeError().text, "cannot open the file: no such file or directory");
}

TEST(FailureReason, DecodersNameThemselvesAndTheFault) {
  std::vector<uint8_t> jpeg, gif;
  ASSERT_TRUE(MakeTestPicture(64, 64, 24).Encode(jpeg, kKitFormatJpeg));
  ASSERT_TRUE(MakeTestPicture(64, 64, 8).Encode(gif, kKitFormatGif));
  // The first half keeps the signature, so the format is still recognised and the data runs out
  // later.
  const std::vector<uint8_t> cutJpeg(jpeg.begin(), jpeg.begin() + long(jpeg.size() / 2));
  const std::vector<uint8_t> cutGif(gif.begin(), gif.begin() + long(gif.size() / 2));
  const KitError j = DecodeFailure(cutJpeg, kKitFormatJpeg);
  EXPECT_EQ(j.code, KitErrorCode::Truncated) << j.text;
  // rfind with position 0 can match only at the very start, which makes this a prefix test. The
  // wording after the prefix is left open.
  EXPECT_EQ(j.text.rfind("JPEG: ", 0), 0u) << j.text;
  const KitError g = DecodeFailure(cutGif, kKitFormatGif);
  EXPECT_EQ(g.text.rfind("GIF: ", 0), 0u) << g.text;
  EXPECT_NE(g.code, KitErrorCode::None);
  // The two signature letters without a full header count as not recognised, not as truncated.
  EXPECT_EQ(DecodeFailure({'B', 'M', 1, 2}, kKitFormatBmp).code, KitErrorCode::NotRecognised);
  std::vector<uint8_t> tiff;
  ASSERT_TRUE(MakeTestPicture(64, 64, 24).Encode(tiff, kKitFormatTiff));
  const KitError t = DecodeFailure({tiff.begin(), tiff.begin() + 200}, kKitFormatTiff);
  EXPECT_EQ(t.text.rfind("TIFF: ", 0), 0u) << t.text;
  EXPECT_NE(t.code, KitErrorCode::None);
}

// Every decoder stops at once when the installed abort flag is set, fails
// with Aborted and leaves the target unchanged.
TEST(AbortRequest, StopsEveryDecoder) {
  struct Case {
    const char* what;
    int32_t format;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  auto encoded = [](uint32_t bpp, int32_t format) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(MakeTestPicture(300, 200, bpp).Encode(out, format));
    return out;
  };
  cases.push_back({"BMP", kKitFormatBmp, encoded(24, kKitFormatBmp)});
  cases.push_back({"GIF", kKitFormatGif, encoded(8, kKitFormatGif)});
  cases.push_back({"JPEG", kKitFormatJpeg, encoded(24, kKitFormatJpeg)});
  cases.push_back({"PNG", kKitFormatPng, encoded(24, kKitFormatPng)});
  cases.push_back({"TIFF", kKitFormatTiff, encoded(24, kKitFormatTiff)});
  // A 4 x 2 RLE8 bitmap: pixel data at 14 + 40 + 8 = 62, two black palette entries, then a run of
  // four pixels of index 1 for each line. The first line closes with end-of-line (0, 0), the
  // second with end-of-bitmap (0, 1).
  std::vector<uint8_t> rle = {'B', 'M'};
  for (uint32_t v : {0u, 0u, 14u + 40 + 8, 40u, 4u, 2u}) AppendLe32(rle, v);
  AppendLe16(rle, 1);
  AppendLe16(rle, 8);
  for (uint32_t v : {1u, 0u, 0u, 0u, 2u, 0u}) AppendLe32(rle, v);
  rle.resize(rle.size() + 8, 0);
  rle.insert(rle.end(), {4, 1, 0, 0, 4, 1, 0, 1});
  cases.push_back({"BMP RLE8", kKitFormatBmp, rle});

  std::atomic<bool> abort{true};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CKitImage plain;
    // Decoding without the flag first proves the bytes are good, so the failure below can only
    // come from the abort. It also needs the previous round's KitAbortScope to be gone, which is
    // why the scope lives inside the loop body.
    ASSERT_TRUE(plain.Decode(c.bytes.data(), c.bytes.size(), c.format)) << KitTakeError().text;
    KitAbortScope scope(&abort);
    CKitImage target = MakeTestPicture(3, 2, 8, 7);
    const CKitImage before = target;
    KitClearError();
    EXPECT_FALSE(target.Decode(c.bytes.data(), c.bytes.size(), c.format));
    ExpectSamePicture(target, before);
    EXPECT_EQ(KitTakeError().code, KitErrorCode::Aborted);
  }
}

// A smooth picture: packs small in every format, so large ones stay cheap
// to make.
CKitImage Gradient(uint32_t width, uint32_t height, uint32_t bpp) {
  CKitImage image;
  EXPECT_TRUE(image.Create(width, height, bpp));
  // A 24-bit image has no palette, so this loop then does nothing.
  for (uint32_t k = 0; k < image.GetPaletteSize(); ++k)
    image.SetPaletteColor(k, MakeRgb(uint8_t(k), uint8_t(255 - k), uint8_t(k / 2)));
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // Colour channels wrap at 256. Indices change every 16 pixels and wrap at the depth's limit:
      // at 8 bits, x = 40 and y = 8 give 48 / 16 = 3.
      if (bpp == 24) image.SetPixelColor(x, y, MakeRgb(uint8_t(x), uint8_t(y), uint8_t(x + y)));
      else image.SetPixelIndex(x, y, uint8_t(((x + y) / 16) % (1u << bpp)));
    }
  }
  return image;
}

// An Adam7-interlaced grey PNG written by libpng.
std::vector<uint8_t> InterlacedPng(uint32_t width, uint32_t height) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back to this point. Both structs are then freed and the empty
  // result makes the caller's plain decode fail.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng could not write the picture";
    return {};
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, size_t n) {
        // libpng takes a plain C callback, so the lambda can capture nothing and gets `out` back
        // through the io pointer.
        auto* bytes = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        bytes->insert(bytes->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_ADAM7,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<uint8_t> pixels(size_t(width) * height);
  // The grey value is x + y, modulo 256: with a width of 512, k = 513 is x = 1, y = 1 and gives 2.
  for (size_t k = 0; k < pixels.size(); ++k) pixels[k] = uint8_t(k % width + k / width);
  std::vector<png_bytep> rows(height);
  for (uint32_t y = 0; y < height; ++y) rows[y] = pixels.data() + size_t(y) * width;
  // png_write_image runs the seven interlace passes itself. It revisits rows, so it needs pointers
  // to all of them, and `pixels` must stay alive until it returns.
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// An RLE8 bitmap whose every line is one run of `width` pixels (width up to
// 255).
std::vector<uint8_t> RleLines(uint32_t width, uint32_t height) {
  std::vector<uint8_t> b = {'B', 'M'};
  for (uint32_t v : {0u, 0u, 14u + 40 + 8, 40u, width, height}) AppendLe32(b, v);
  AppendLe16(b, 1);
  AppendLe16(b, 8);
  for (uint32_t v : {1u, 0u, 0u, 0u, 2u, 0u}) AppendLe32(b, v);
  b.resize(b.size() + 8, 0x55);
  // Count, index, then the end-of-line code. The count is a single byte: a width of 256 would
  // become 0, which RLE8 reads as an escape and not as a run.
  for (uint32_t y = 0; y < height; ++y) b.insert(b.end(), {uint8_t(width), uint8_t(y & 1), 0, 0});
  b.insert(b.end(), {0, 1});
  return b;
}

// The request arrives while the decoder is at work: after an eighth of the
// abort checks a whole decode makes (about one a row, strip or group of
// rows). The decoder stops at that check, fails with Aborted and leaves the
// target unchanged.
TEST(AbortRequest, StopsADecoderAlreadyAtWork) {
  struct Case {
    const char* what;
    int32_t format;
    std::vector<uint8_t> bytes;
  };
  auto encoded = [](const CKitImage& image, int32_t format) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(image.Encode(out, format));
    return out;
  };
  std::vector<Case> cases;
  cases.push_back({"JPEG", kKitFormatJpeg, encoded(Gradient(2048, 2048, 24), kKitFormatJpeg)});
  cases.push_back({"PNG", kKitFormatPng, encoded(Gradient(512, 2048, 8), kKitFormatPng)});
  cases.push_back({"PNG interlaced", kKitFormatPng, InterlacedPng(512, 512)});
  cases.push_back({"TIFF strips", kKitFormatTiff, encoded(Gradient(2048, 2048, 24), kKitFormatTiff)});
  cases.push_back({"BMP", kKitFormatBmp, encoded(Gradient(256, 8192, 24), kKitFormatBmp)});
  cases.push_back({"BMP RLE8", kKitFormatBmp, RleLines(200, 2048)});
  cases.push_back({"GIF", kKitFormatGif, encoded(Gradient(512, 2048, 8), kKitFormatGif)});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t wholeDecode = 0;
    {
      // The inner block ends the counter before AbortAtCheck is installed, so the total is copied
      // out first.
      AbortCheckCounter counter;
      CKitImage plain;
      ASSERT_TRUE(plain.Decode(c.bytes.data(), c.bytes.size(), c.format)) << KitTakeError().text;
      wholeDecode = counter.Checks();
    }
    // A stop at the raising check is then plainly early.
    ASSERT_GE(wholeDecode, 40u);
    // With at least 40 checks this is 5 or more, so the request comes after work has begun, unlike
    // in the test above. A decode of 2048 checks would be stopped at number 256.
    const uint64_t raiseAt = wholeDecode / 8;
    AbortAtCheck abort(raiseAt);
    CKitImage target = MakeTestPicture(3, 2, 8, 7);
    const CKitImage before = target;
    KitClearError();
    EXPECT_FALSE(target.Decode(c.bytes.data(), c.bytes.size(), c.format));
    EXPECT_TRUE(abort.Raised());
    // A decoder that carried on after the request would keep checking and push the count past
    // raiseAt.
    EXPECT_EQ(abort.Checks(), raiseAt) << "of " << wholeDecode;
    const KitError e = KitTakeError();
    EXPECT_EQ(e.code, KitErrorCode::Aborted) << e.text;
    ExpectSamePicture(target, before);
  }
}

}  // namespace

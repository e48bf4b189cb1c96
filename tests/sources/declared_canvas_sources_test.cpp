// Hostile declared sizes, one of each kind a reader meets: a GIF screen, an
// icon entry and a TIFF page decoded on their own, the .mjp canvas and
// tiles, and a ZELK file's preview and frames. Each is refused before its
// canvas is reserved, for the one reason "... is more than its image data
// can fill (...)".
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "SourcesTestUtil.h"
#include "core/ZelkEncoder.h"
#include "core/ZelkFormat.h"
#include "kit/KitStatus.h"
#include "sources/ImageFormatCode.h"
#include "sources/MjpLoader.h"
#include "sources/ZelkReader.h"

using namespace sourcestest;

namespace {

void PutCanvasLe16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}

// 97,826 bytes: a 32768 x 32767 screen, a 97,400-byte comment and one
// 1 x 1 image of 2 bytes of data.
std::vector<uint8_t> CommentPaddedGif() {
  std::vector<uint8_t> b = {'G', 'I', 'F', '8', '9', 'a'};
  PutCanvasLe16(b, 32768);
  PutCanvasLe16(b, 32767);
  b.insert(b.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255, 0x21, 0xFE});
  for (size_t left = 97400; left > 0; left -= std::min<size_t>(left, 255)) {
    b.push_back(uint8_t(std::min<size_t>(left, 255)));
    b.insert(b.end(), std::min<size_t>(left, 255), 'c');
  }
  b.insert(b.end(), {0, 0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0});
  // Code size 2; clear, 0, end in 3-bit codes.
  b.insert(b.end(), {2, 2, 0x44, 0x01, 0, 0x3B});
  return b;
}

// A PNG whose IHDR says 32768 x 32767 (8-bit grey) and whose one IDAT
// chunk, 16 bytes, sits behind 97 KB of text chunk.
std::vector<uint8_t> TextPaddedPng() {
  std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  auto chunk = [&](const char* type, const std::vector<uint8_t>& body) {
    PutBe32(b, uint32_t(body.size()));
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), body.begin(), body.end());
    PutBe32(b, 0);  // the CRC: the reader never gets that far
  };
  std::vector<uint8_t> ihdr;
  PutBe32(ihdr, 32768);
  PutBe32(ihdr, 32767);
  ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});
  chunk("IHDR", ihdr);
  chunk("tEXt", std::vector<uint8_t>(97400, 'c'));
  chunk("IDAT", std::vector<uint8_t>(16, 0));
  chunk("IEND", {});
  return b;
}

// An icon of one 1-bit bitmap entry declaring 32768 x 32767, its 97 KB of
// bytes far too few.
std::vector<uint8_t> ShortIcon() {
  std::vector<uint8_t> entry;
  for (uint32_t v : {40u, 32768u, 2u * 32767u}) PutLe32(entry, v);
  PutCanvasLe16(entry, 1);
  PutCanvasLe16(entry, 1);
  for (int k = 0; k < 6; ++k) PutLe32(entry, 0);
  entry.resize(97400, 0x55);
  std::vector<uint8_t> b = {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0};
  PutLe32(b, uint32_t(entry.size()));
  PutLe32(b, 22);
  b.insert(b.end(), entry.begin(), entry.end());
  return b;
}

// A little-endian TIFF page of 32768 x 32767 grey bytes in one strip of
// 10 bytes, followed by 97 KB of padding.
std::vector<uint8_t> PaddedTiff() {
  std::vector<uint8_t> b = {'I', 'I', 42, 0};
  PutLe32(b, 8);
  const uint32_t stripAt = 8 + 2 + 10 * 12 + 4;
  const uint32_t tags[][3] = {{256, 4, 32768}, {257, 4, 32767}, {258, 3, 8},       {259, 3, 1},  {262, 3, 1},
                              {273, 4, stripAt}, {277, 3, 1},   {278, 4, 32767}, {279, 4, 10}, {284, 3, 1}};
  PutCanvasLe16(b, 10);
  for (const auto& t : tags) {
    PutCanvasLe16(b, t[0]);
    PutCanvasLe16(b, t[1]);
    PutLe32(b, 1);
    PutLe32(b, t[2]);
  }
  PutLe32(b, 0);
  b.resize(b.size() + 10 + 97400, 0);
  return b;
}

// A little-endian TIFF page of 16 x 2057 grey pixels of 13,468 samples each
// (one strip of 2,000 bytes): a small picture, but libtiff would decode
// every sample, 443 MB, into one strip buffer (found by the .mjp fuzzer, as
// a tile).
std::vector<uint8_t> ManySamplesTiff() {
  std::vector<uint8_t> b = {'I', 'I', 42, 0};
  PutLe32(b, 8);
  const uint32_t stripAt = 8 + 2 + 10 * 12 + 4;
  const uint32_t tags[][3] = {{256, 4, 16},      {257, 4, 2057}, {258, 3, 8},    {259, 3, 1},    {262, 3, 1},
                              {273, 4, stripAt}, {277, 3, 13468}, {278, 4, 2057}, {279, 4, 2000}, {284, 3, 1}};
  PutCanvasLe16(b, 10);
  for (const auto& t : tags) {
    PutCanvasLe16(b, t[0]);
    PutCanvasLe16(b, t[1]);
    PutLe32(b, 1);
    PutLe32(b, t[2]);
  }
  PutLe32(b, 0);
  b.resize(b.size() + 2000, 0x55);
  return b;
}

// A .mjp of a 32768 x 32767 canvas with one tile at 0,0.
std::vector<uint8_t> OneTileMjp(const std::vector<uint8_t>& tile) {
  std::vector<uint8_t> b(8, 0);
  PutLe32(b, 28 + 24);  // data base
  PutLe32(b, 0);
  PutLe32(b, 32768);
  PutLe32(b, 32767);
  PutLe32(b, 1);
  for (uint32_t v : {0u, 0u, 0u, 0u, 0u, uint32_t(tile.size())}) PutLe32(b, v);
  b.insert(b.end(), tile.begin(), tile.end());
  return b;
}

// A small ZELK file of GIF frames, with `intruder` appended and either its
// preview (index entry 0) or its only frame (entry 16, the shared prefix
// dropped) pointing at it.
std::vector<uint8_t> ZelkWithIntruder(const ScratchDir& dir, const std::vector<uint8_t>& intruder, bool asFrame) {
  CKitImage picture;
  EXPECT_TRUE(picture.Create(100, 80, 24));
  ZelkEncoderOptions options;
  options.frameWidth = options.frameHeight = 128;
  options.previewWidth = options.previewHeight = 64;
  options.frameFormat = FrameFormat::Gif;
  const std::string path = dir.File("small.zelk");
  EXPECT_TRUE(CZelkEncoder(options, nullptr).Encode(picture, path));
  std::vector<uint8_t> b = ReadBytes(path);
  const uint32_t at = uint32_t(b.size());
  b.insert(b.end(), intruder.begin(), intruder.end());
  const size_t entry = ReadLe32(b.data() + 20) + (asFrame ? kZelkFirstFrameEntry : 0) * kZelkIndexEntrySize;
  WriteLe32(b.data() + entry, at);
  WriteLe32(b.data() + entry + 4, uint32_t(intruder.size()));
  if (asFrame) {
    WriteLe32(b.data() + 16, 0);
    WriteLe32(b.data() + kZelkLevelTableOffset + 8, 0);
  }
  return b;
}

}  // namespace

TEST(DeclaredCanvasSources, HostileDeclaredSizesAreRefusedForTheirData) {
  ScratchDir dir;
  const std::vector<uint8_t> gif = CommentPaddedGif();
  auto decoded = [](const std::vector<uint8_t>& bytes, KitFormat format) {
    return [bytes, format](const std::string&) {
      CKitImage image;
      return image.Decode(bytes.data(), bytes.size(), format) || image.IsValid();
    };
  };
  auto mjp = [](const std::string& path) {
    CKitImage image;
    return LoadMjpImage(image, path) || image.IsValid();
  };
  auto zelkImage = [](const std::string& path) {
    CKitImage image;
    return CZelkReader(nullptr).ReadImage(image, path) || image.IsValid();
  };
  auto zelkPreview = [](const std::string& path) {
    CKitImage image;
    return CZelkReader(nullptr).ReadPreview(image, path) || image.IsValid();
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    std::function<bool(const std::string&)> read;  // true: not refused
    std::string prefix;                            // the refusal starts so
  };
  const Case cases[] = {
      {"GIF screen behind a comment", {}, decoded(gif, kKitFormatGif), "GIF: screen 32768 x 32767"},
      {"icon entry", {}, decoded(ShortIcon(), kKitFormatIco), "ICO: entry 32768 x 32767"},
      {"TIFF page behind padding", {}, decoded(PaddedTiff(), kKitFormatTiff), "TIFF: page 32768 x 32767"},
      {"TIFF of thousands of samples a pixel", {}, decoded(ManySamplesTiff(), kKitFormatTiff), "TIFF: page 16 x 2057"},
      {"mjp with that GIF as its tile", OneTileMjp(gif), mjp, "mjp: canvas 32768 x 32767"},
      {"mjp with a padded PNG tile", OneTileMjp(TextPaddedPng()), mjp, "mjp: canvas 32768 x 32767"},
      {"ZELK preview", ZelkWithIntruder(dir, gif, false), zelkPreview, "ZELK: preview: GIF: screen 32768 x 32767"},
      {"ZELK frame", ZelkWithIntruder(dir, gif, true), zelkImage, "ZELK: frame 1: GIF: screen 32768 x 32767"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.File("hostile");
    WriteBytes(path, c.file);
    KitClearError();
    EXPECT_FALSE(c.read(path));
    const KitError e = KitTakeError();
    EXPECT_EQ(e.code, KitErrorCode::TooLarge) << e.text;
    EXPECT_EQ(e.text.rfind(c.prefix + " is more than its image data can fill (", 0), 0u) << e.text;
  }
}

// What a reader counts before decoding: the declared size only where the
// data can fill it.
TEST(DeclaredCanvasSources, ImageDataCanFillWeighsOnlyImageData) {
  for (KitFormat format : {kKitFormatGif, kKitFormatPng, kKitFormatJpeg, kKitFormatBmp, kKitFormatTiff}) {
    SCOPED_TRACE(format);
    CKitImage work;
    ASSERT_TRUE(work.Create(3000, 2000, format == kKitFormatGif ? 8 : 24));
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(work.Encode(bytes, format));
    EXPECT_TRUE(ImageDataCanFill(bytes.data(), bytes.size()));
  }
  const std::vector<uint8_t> gif = CommentPaddedGif(), png = TextPaddedPng();
  EXPECT_FALSE(ImageDataCanFill(gif.data(), gif.size()));
  EXPECT_FALSE(ImageDataCanFill(png.data(), png.size()));
}

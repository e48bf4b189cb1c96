#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sources/FileKinds.h"

namespace {

TEST(FileKinds, ANameGivesItsKindByTheTextAfterTheLastDot) {
  const struct {
    const char* name;
    const char* kind;  // null: no kind of its own
    int32_t format;    // what the kit's decoders try first
  } cases[] = {
      {"map.gif", "GIF picture", kImageFormatGif},
      {"MAP.JPG", "JPEG picture", kImageFormatJpeg},
      {"a.b.Jpeg", "JPEG picture", kImageFormatJpeg},
      {"x.tif", "TIFF picture", kImageFormatTiff},
      {"x.TIFF", "TIFF picture", kImageFormatTiff},
      {"x.png", "PNG picture", kImageFormatPng},
      {"x.ico", "ICO icon", kImageFormatIco},
      {"x.bmp", "BMP picture", kImageFormatBmp},
      {"chart.KAP", "BSB/KAP chart", kImageFormatUnknown},
      {"tiles.mjp", ".mjp tiled image", kImageFormatUnknown},
      {"out.Zelk", "ZELK file", kImageFormatUnknown},
      // Other names are pictures tried by every decoder, a bitmap first.
      {"noext", nullptr, kImageFormatBmp},
      {"gif", nullptr, kImageFormatBmp},
      {"x.png.bak", nullptr, kImageFormatBmp},
      {"x.zelk.bak", nullptr, kImageFormatBmp},
      {"x.", nullptr, kImageFormatBmp},
      {"", nullptr, kImageFormatBmp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SourceKind* kind = SourceKindOf(c.name);
    if (c.kind == nullptr) {
      EXPECT_EQ(kind, nullptr);
    } else {
      ASSERT_NE(kind, nullptr);
      EXPECT_EQ(kind->name, c.kind);
    }
    EXPECT_EQ(SourceKindForReading(c.name).format, c.format);
    EXPECT_EQ(IsZelkFileName(c.name), c.kind != nullptr && std::string(c.kind) == "ZELK file");
  }
}

// What the readers rely on: one kind per extension, every kind loadable
// whole, and a kind whose reader is its only one has that reader.
TEST(FileKinds, EveryKindCanBeReadAndOwnsItsExtensions) {
  std::set<std::string> seen;
  for (const SourceKind& kind : SourceKinds()) {
    SCOPED_TRACE(std::string(kind.name));
    EXPECT_FALSE(kind.extensions[0].empty());
    for (std::string_view extension : kind.extensions) {
      if (extension.empty()) continue;
      EXPECT_TRUE(seen.insert(std::string(extension)).second) << extension;
      EXPECT_EQ(SourceKindOf("name." + std::string(extension)), &kind);
    }
    EXPECT_TRUE(kind.loadWhole != nullptr || kind.format != kImageFormatUnknown);
    if (!kind.ownReaderOnly.empty()) {
      EXPECT_NE(kind.openRows, nullptr);
    }
  }
  EXPECT_EQ(seen.size(), 11u);
}

}  // namespace

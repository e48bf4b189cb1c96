// Files whose picture is whole but whose ending is damaged (a chunk cut
// short after the image data, a missing end chunk or end marker, a GIF
// without the end of its image data and its trailer) decode to the same picture as the clean
// file, with a warning naming the file where the data comes from one; a cut
// through the picture itself is still refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec_test_support.h"
#include "core/test_util.h"
#include "kit/KitImage.h"
#include "kit/KitStatus.h"
#include "kit/codecs/Codecs.h"

namespace {

// Offset of the chunk `type` in a PNG file (its length field).
size_t ChunkAt(const std::vector<uint8_t>& png, const char* type) {
  // The walk starts behind the 8-byte signature. The loop condition keeps the length and type
  // fields inside the file, so a file without the chunk ends the search with npos.
  for (size_t pos = 8; pos + 8 <= png.size();) {
    const uint32_t length = uint32_t(png[pos]) << 24 | uint32_t(png[pos + 1]) << 16 |
                            uint32_t(png[pos + 2]) << 8 | png[pos + 3];
    if (std::memcmp(png.data() + pos + 4, type, 4) == 0) return pos;
    // The length field counts only the chunk's data; the 12 adds the length field itself, the type
    // and the CRC. An empty chunk therefore moves the walk on by 12 bytes.
    pos += size_t(length) + 12;
  }
  return std::string::npos;
}

// Keeps the first `size` bytes, which must not be more than there are.
std::vector<uint8_t> Cut(const std::vector<uint8_t>& bytes, size_t size) {
  return std::vector<uint8_t>(bytes.begin(), bytes.begin() + std::ptrdiff_t(size));
}

// `at` may equal the size, which appends; the PNG case with the cut chunk relies on that.
std::vector<uint8_t> Spliced(const std::vector<uint8_t>& bytes, size_t at, const std::vector<uint8_t>& insert) {
  std::vector<uint8_t> out(bytes.begin(), bytes.begin() + std::ptrdiff_t(at));
  out.insert(out.end(), insert.begin(), insert.end());
  out.insert(out.end(), bytes.begin() + std::ptrdiff_t(at), bytes.end());
  return out;
}

// The warnings the readers tell while it lives, one "FILE: TEXT" each.
class ToldWarnings {
 public:
  // The handler is static and reaches the living object through s_lines, so only one object may be
  // alive at a time. Record drops what arrives while s_lines is null, which covers the moment
  // between installing the handler and setting the pointer.
  ToldWarnings() : m_previous(KitSetDiagnosticHandler(Record)) { s_lines = &lines; }
  ~ToldWarnings() {
    // The earlier handler goes back first, so that nothing is sent to Record once the lines are
    // gone.
    KitSetDiagnosticHandler(m_previous);
    s_lines = nullptr;
  }
  std::vector<std::string> lines;

 private:
  static void Record(KitDiagnosticKind kind, const std::string& file, const std::string& text) {
    if (s_lines != nullptr && kind == KitDiagnosticKind::Warning) s_lines->push_back(file + ": " + text);
  }
  static inline std::vector<std::string>* s_lines = nullptr;
  KitDiagnosticHandler m_previous;
};

TEST(DamagedEndings, PngWholeBeforeADamagedEndDecodesWithAWarning) {
  const CKitImage picture = MakeTestPicture(61, 43, 24, 5);
  std::vector<uint8_t> clean;
  ASSERT_TRUE(picture.Encode(clean, kKitFormatPng));
  const size_t iend = ChunkAt(clean, "IEND");
  const size_t idat = ChunkAt(clean, "IDAT");
  ASSERT_NE(iend, std::string::npos);
  // A tEXt chunk after the image data that declares more than is there.
  const std::vector<uint8_t> cutText = {0, 0, 1, 0, 't', 'E', 'X', 't', 'K', 'e', 'y', 0, 'v', 'a'};
  // Cutting at iend + 6 leaves the length field and the letters "IE". The spliced chunk declares
  // 0x100 = 256 bytes of data but brings 6. Cutting at idat + 40 leaves 8 bytes of chunk header
  // and 32 of compressed data, for a picture of 61 x 43 x 3 = 7869 bytes.
  const struct {
    const char* label;
    std::vector<uint8_t> bytes;
    bool whole;  // the picture is all there
  } cases[] = {
      {"IEND cut short", Cut(clean, iend + 6), true},
      {"no IEND", Cut(clean, iend), true},
      {"a chunk after the image data cut short", Spliced(Cut(clean, iend), iend, cutText), true},
      {"the image data cut short", Cut(clean, idat + 40), false},
  };
  const std::string dir = zelktest::MakeTempDir();
  ToldWarnings told;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The collector outlives the loop, so each case starts with an empty list; otherwise the count
    // of one below would include earlier cases.
    told.lines.clear();
    // Whole, from memory.
    CKitImage decoded;
    EXPECT_EQ(decoded.Decode(c.bytes.data(), c.bytes.size(), kKitFormatPng), c.whole) << KitLastErrorText();
    if (c.whole) ExpectSamePicture(decoded, picture);
    // By rows, from a file, read twice: the warning is told once, naming it.
    const std::string path = dir + "/damaged.png";
    zelktest::WriteBytes(path, c.bytes);
    const std::unique_ptr<CKitRowSource> rows = OpenPngRowSource(path);
    // A reader may find the cut while opening or only when it gets there, so both are accepted,
    // but at least one row must then fail.
    if (!c.whole) {
      EXPECT_TRUE(rows == nullptr) << "refused when opened or when its rows run out";
      if (rows) {
        std::vector<uint8_t> row(size_t(rows->GetWidth()) * 3);
        bool allRead = true;
        for (uint32_t y = 0; y < rows->GetHeight() && allRead; ++y) allRead = rows->ReadRow(row.data());
        EXPECT_FALSE(allRead);
      }
      continue;
    }
    ASSERT_TRUE(rows) << KitLastErrorText();
    std::vector<uint8_t> row(size_t(rows->GetWidth()) * 3);
    for (int pass = 0; pass < 2; ++pass) {
      // Rewind is called only before the second pass, since a newly opened source already stands
      // at the first row.
      ASSERT_TRUE(pass == 0 || rows->Rewind());
      for (uint32_t y = 0; y < rows->GetHeight(); ++y) {
        ASSERT_TRUE(rows->ReadRow(row.data())) << "row " << y << ": " << KitLastErrorText();
        ASSERT_EQ(std::memcmp(row.data(), picture.GetRowFromTop(y), row.size()), 0) << "row " << y;
      }
    }
    // Two full passes still count one warning: rewinding must not tell it again.
    EXPECT_EQ(rows->GetWarningCount(), 1u);
    ASSERT_EQ(told.lines.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the rest of the text open.
    EXPECT_EQ(told.lines[0].rfind(path + ": PNG: ", 0), 0u) << told.lines[0];
  }
}

TEST(DamagedEndings, JpegWholeBeforeADamagedEndDecodesWithAWarning) {
  const CKitImage picture = MakeTestPicture(64, 48, 24, 9);
  std::vector<uint8_t> clean;
  ASSERT_TRUE(picture.Encode(clean, kKitFormatJpeg));
  // The cases below cut or splice at size - 2, which is right only if the file ends with the two
  // bytes of the end marker.
  ASSERT_EQ(clean[clean.size() - 2], 0xFF);
  ASSERT_EQ(clean[clean.size() - 1], 0xD9);
  // JPEG is lossy, so rows are compared with the decoded clean file and not with the picture that
  // was encoded.
  CKitImage expected;
  ASSERT_TRUE(expected.Decode(clean.data(), clean.size(), kKitFormatJpeg));
  const struct {
    const char* label;
    std::vector<uint8_t> bytes;
    const char* warning;  // nullptr: refused
  } cases[] = {
      {"no end marker", Cut(clean, clean.size() - 2), "JPEG: Premature end of JPEG file"},
      {"stray bytes before the end marker", Spliced(clean, clean.size() - 2, {1, 2, 3}), ""},
      {"data appended after the end marker", Spliced(clean, clean.size(), {'E', 'X', 'T', 'R', 'A'}), ""},
      {"the image data cut short", Cut(clean, clean.size() * 2 / 3), nullptr},
  };
  const std::string dir = zelktest::MakeTempDir();
  ToldWarnings told;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    told.lines.clear();
    const std::string path = dir + "/damaged.jpg";
    zelktest::WriteBytes(path, c.bytes);
    const std::unique_ptr<CKitRowSource> rows = OpenJpegRowSource(path);
    // Even the file cut to two thirds has to open; its refusal is expected later, from ReadRow.
    ASSERT_TRUE(rows) << KitLastErrorText();
    std::vector<uint8_t> row(size_t(rows->GetWidth()) * 3);
    bool allRead = true;
    for (int pass = 0; pass < 2 && allRead; ++pass) {
      ASSERT_TRUE(pass == 0 || rows->Rewind());
      for (uint32_t y = 0; y < rows->GetHeight() && allRead; ++y) {
        allRead = rows->ReadRow(row.data());
        if (allRead) {
          // This also holds for the cut file: rows handed out before the failure must equal those
          // of the clean one.
          ASSERT_EQ(std::memcmp(row.data(), expected.GetRowFromTop(y), row.size()), 0) << "row " << y;
        }
      }
    }
    if (c.warning == nullptr) {
      EXPECT_FALSE(allRead);
      continue;
    }
    EXPECT_TRUE(allRead) << KitLastErrorText();
    // An empty text asks for a decode without any warning; other texts must arrive exactly once,
    // behind the file's path.
    if (*c.warning == '\0') {
      EXPECT_EQ(rows->GetWarningCount(), 0u);
      EXPECT_TRUE(told.lines.empty());
    } else {
      EXPECT_EQ(rows->GetWarningCount(), 1u);
      EXPECT_EQ(told.lines, std::vector<std::string>{path + ": " + c.warning});
    }
  }
}

TEST(DamagedEndings, GifWithoutTheEndOfItsImageDataDecodes) {
  CKitImage picture = MakeTestPicture(57, 31, 8, 3);
  std::vector<uint8_t> clean;
  ASSERT_TRUE(picture.Encode(clean, kKitFormatGif));
  ASSERT_EQ(clean.back(), 0x3B);
  // The clean file ends with a zero-length block and the trailer 0x3B. Dropping 1 byte loses the
  // trailer, 2 lose both, and 30 also lose the 28 bytes before them, where the last pixels' codes
  // lie.
  const struct {
    const char* label;
    std::vector<uint8_t> bytes;
    bool whole;
  } cases[] = {
      {"no trailer", Cut(clean, clean.size() - 1), true},
      {"no end block and no trailer", Cut(clean, clean.size() - 2), true},
      {"the image data cut short", Cut(clean, clean.size() - 30), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CKitImage decoded;
    EXPECT_EQ(decoded.Decode(c.bytes.data(), c.bytes.size(), kKitFormatGif), c.whole) << KitLastErrorText();
    if (c.whole) {
      ASSERT_EQ(decoded.GetWidth(), picture.GetWidth());
      // Only the width's bytes of each row are compared, one index per pixel, so padding at the
      // row's end does not matter.
      for (uint32_t y = 0; y < picture.GetHeight(); ++y)
        EXPECT_EQ(std::memcmp(decoded.GetRowFromTop(y), picture.GetRowFromTop(y), picture.GetWidth()), 0)
            << "row " << y;
    }
  }
}

}  // namespace

// The readers that give files row by row: damage in the middle of the data
// fails the row it reaches with the format's reason, and an abort request
// stops the reading at the next check. (That their rows are the whole
// decoders' is shown by the streamed conversions, file for file.)
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <unistd.h>

#include "abort_midway.h"
#include "kit/ByteOrder.h"
#include "kit/KitStatus.h"
#include "kit/codecs/Codecs.h"
#include "row_source_fixtures.h"

#include "core/test_util.h"

namespace {

using Opener = std::unique_ptr<CKitRowSource> (*)(const std::string&);

// Flips a byte in the middle of the middle IDAT chunk's data.
std::vector<uint8_t> DamageMiddleIdat(std::vector<uint8_t> png) {
  std::vector<size_t> idats;
  for (size_t pos = 8; pos + 12 <= png.size();) {
    const uint32_t length = ReadBe32(png.data() + pos);
    if (std::memcmp(png.data() + pos + 4, "IDAT", 4) == 0 && length > 0) idats.push_back(pos);
    pos += size_t(length) + 12;
  }
  EXPECT_GE(idats.size(), 3u);
  const size_t chunk = idats[idats.size() / 2];
  png[chunk + 8 + ReadBe32(png.data() + chunk) / 2] ^= 0x5A;
  return png;
}

struct ReaderCase {
  std::string name;
  std::string extension;
  std::vector<uint8_t> file;
  std::vector<uint8_t> damaged;  // one stretch of data in the middle spoilt
  Opener open;
  std::string prefix;  // how the reader's reasons begin
};

std::vector<ReaderCase> Cases() {
  std::vector<ReaderCase> cases;
  for (const rowfixtures::PngKind& kind :
       {rowfixtures::PngKind{"PNG RGB", PNG_COLOR_TYPE_RGB, 8}, rowfixtures::PngKind{"PNG palette 4", PNG_COLOR_TYPE_PALETTE, 4},
        rowfixtures::PngKind{"PNG RGBA", PNG_COLOR_TYPE_RGB_ALPHA, 8}}) {
    std::vector<uint8_t> file = rowfixtures::MakePngFile(kind, 301, 203);
    std::vector<uint8_t> damaged = DamageMiddleIdat(file);
    cases.push_back({kind.name, ".png", std::move(file), std::move(damaged), OpenPngRowSource, "PNG: "});
  }
  const std::string scratch = zelktest::MakeTempDir() + "/row_reader_scratch.tif";
  for (const rowfixtures::TiffKind& kind :
       {rowfixtures::TiffKind{"TIFF palette strips", 8, 1, PHOTOMETRIC_PALETTE, COMPRESSION_ADOBE_DEFLATE},
        rowfixtures::TiffKind{"TIFF RGB tiles", 8, 3, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, 32}}) {
    std::vector<uint8_t> file = rowfixtures::MakeTiffFile(kind, 301, 203, scratch);
    // The strips and tiles come before the directory: the middle of the
    // file is image data.
    std::vector<uint8_t> damaged = file;
    for (size_t i = 0; i < 64; ++i) damaged[damaged.size() / 2 + i] ^= uint8_t(0xA5 + i);
    cases.push_back({kind.name, ".tif", std::move(file), std::move(damaged), OpenTiffRowSource, "TIFF: "});
  }
  for (const rowfixtures::BmpKind& kind : {rowfixtures::BmpKind{"BMP 24-bit", 24}, rowfixtures::BmpKind{"BMP 4-bit top-down", 4, true}}) {
    // Every row lies where the header says: damage cannot fail a row, a file
    // cut short while it is read can (CutShortWhileRead).
    cases.push_back({kind.name, ".bmp", rowfixtures::MakeBmpFile(kind, 301, 203), {}, OpenBmpRowSource, "BMP: "});
  }
  return cases;
}

// Reads every row; the number read before the first failure.
uint32_t ReadAll(CKitRowSource& rows) {
  std::vector<uint8_t> row(size_t(rows.GetWidth()) * rows.GetBpp() / 8);
  uint32_t read = 0;
  while (read < rows.GetHeight() && rows.ReadRow(row.data())) ++read;
  return read;
}

TEST(RowReaders, DamageInTheMiddleFailsWithTheReason) {
  const std::string dir = zelktest::MakeTempDir();
  for (const ReaderCase& c : Cases()) {
    if (c.damaged.empty()) continue;
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/file" + c.extension;
    zelktest::WriteBytes(path, c.file);
    {
      std::unique_ptr<CKitRowSource> rows = c.open(path);
      ASSERT_NE(rows, nullptr);
      EXPECT_EQ(ReadAll(*rows), rows->GetHeight());
    }
    zelktest::WriteBytes(path, c.damaged);
    KitClearError();
    std::unique_ptr<CKitRowSource> rows = c.open(path);
    ASSERT_NE(rows, nullptr) << KitTakeError().text;
    const uint32_t read = ReadAll(*rows);
    EXPECT_GT(read, 0u);
    EXPECT_LT(read, rows->GetHeight());
    const KitError error = KitTakeError();
    EXPECT_NE(error.code, KitErrorCode::None);
    EXPECT_EQ(error.text.rfind(c.prefix, 0), 0u) << error.text;
  }
}

TEST(RowReaders, ABitmapCutShortWhileReadFailsTheRow) {
  const std::string path = zelktest::MakeTempDir() + "/file.bmp";
  const std::vector<uint8_t> file = rowfixtures::MakeBmpFile({"24-bit", 24}, 1000, 400);
  zelktest::WriteBytes(path, file);
  std::unique_ptr<CKitRowSource> rows = OpenBmpRowSource(path);
  ASSERT_NE(rows, nullptr);
  std::vector<uint8_t> row(3000);
  for (int y = 0; y < 100; ++y) ASSERT_TRUE(rows->ReadRow(row.data()));
  // Bottom-up: the rows still to come are at the start of the pixel data.
  ASSERT_EQ(::truncate(path.c_str(), off_t(file.size() / 3)), 0);
  KitClearError();
  uint32_t read = 100;
  while (rows->ReadRow(row.data())) ++read;
  EXPECT_LT(read, 400u);
  const KitError error = KitTakeError();
  EXPECT_EQ(error.code, KitErrorCode::ReadFailed);
  EXPECT_EQ(error.text.rfind("BMP: row ", 0), 0u) << error.text;
}

TEST(RowReaders, AnAbortRequestStopsTheReading) {
  const std::string dir = zelktest::MakeTempDir();
  for (const ReaderCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/file" + c.extension;
    zelktest::WriteBytes(path, c.file);
    std::unique_ptr<CKitRowSource> rows = c.open(path);
    ASSERT_NE(rows, nullptr);
    KitClearError();
    AbortAtCheck abort(3);
    const uint32_t read = ReadAll(*rows);
    EXPECT_TRUE(abort.Raised());
    EXPECT_LT(read, rows->GetHeight());
    const KitError error = KitTakeError();
    EXPECT_EQ(error.code, KitErrorCode::Aborted) << error.text;
    // Nothing more after the stop.
    std::vector<uint8_t> row(size_t(rows->GetWidth()) * rows->GetBpp() / 8);
    EXPECT_FALSE(rows->ReadRow(row.data()));
  }
}

}  // namespace

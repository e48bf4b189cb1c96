// TIFF files whose strip byte counts are damaged (a count of 0, fewer counts
// than strips) get the same answer from the row reader that conversions use
// and from the whole-picture reader that exports use: the same pixels, or
// the same refusal.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/test_util.h"
#include "kit/KitImage.h"
#include "kit/KitRowSource.h"
#include "kit/KitStatus.h"
#include "kit/codecs/Codecs.h"
#include "kit/row_source_fixtures.h"
#include "sources/PictureRows.h"

namespace {

// A little-endian 8-bit grey TIFF, 16 x 12 in strips of `rowsPerStrip`
// rows, uncompressed; `counts` are written as its strip byte counts.
std::vector<uint8_t> GreyTiff(uint32_t rowsPerStrip, const std::vector<uint32_t>& counts) {
  const uint32_t width = 16, height = 12;
  const uint32_t strips = (height + rowsPerStrip - 1) / rowsPerStrip;
  std::vector<uint8_t> out = {'I', 'I', 42, 0};
  rowfixtures::PutLe(out, 8, 4);
  // The directory, then the two arrays, then the pixels.
  const uint32_t entries = 9;
  const uint32_t dirSize = 2 + entries * 12 + 4;
  const uint32_t offsetsAt = 8 + dirSize;
  const uint32_t countsAt = offsetsAt + 4 * strips;
  const uint32_t pixelsAt = countsAt + 4 * uint32_t(counts.size());
  rowfixtures::PutLe(out, entries, 2);
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    rowfixtures::PutLe(out, tag, 2);
    rowfixtures::PutLe(out, type, 2);
    rowfixtures::PutLe(out, count, 4);
    rowfixtures::PutLe(out, value, 4);
  };
  entry(256, 3, 1, width);
  entry(257, 3, 1, height);
  entry(258, 3, 1, 8);
  entry(259, 3, 1, 1);
  entry(262, 3, 1, 1);
  // Offsets and counts inline when there is one.
  entry(273, 4, strips, strips == 1 ? pixelsAt : offsetsAt);
  entry(277, 3, 1, 1);
  entry(278, 3, 1, rowsPerStrip);
  entry(279, 4, uint32_t(counts.size()), counts.size() == 1 ? counts[0] : countsAt);
  rowfixtures::PutLe(out, 0, 4);
  if (strips > 1)
    for (uint32_t k = 0; k < strips; ++k) rowfixtures::PutLe(out, pixelsAt + k * rowsPerStrip * width, 4);
  if (counts.size() > 1)
    for (uint32_t c : counts) rowfixtures::PutLe(out, c, 4);
  out.resize(pixelsAt);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) out.push_back(uint8_t(x * 16 + y));
  return out;
}

struct DamagedTiff {
  const char* name;
  std::vector<uint8_t> file;
};

TEST(TiffStripCounts, BothReadersGiveTheSameAnswer) {
  const DamagedTiff cases[] = {
      {"one strip, count 0", GreyTiff(12, {0})},
      {"a middle strip of count 0", GreyTiff(4, {64, 0, 64})},
      {"fewer counts than strips", GreyTiff(4, {64, 64})},
      {"sound, for comparison", GreyTiff(4, {64, 64, 64})},
  };
  const std::string dir = zelktest::MakeTempDir();
  for (const DamagedTiff& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/picture.tif";
    zelktest::WriteBytes(path, c.file);

    KitClearError();
    CKitImage whole;
    const bool wholeRead = LoadPictureFile(whole, path);
    const KitError wholeError = KitTakeError();

    KitClearError();
    std::unique_ptr<CKitRowSource> rows = OpenTiffRowSource(path);
    CKitImage streamed;
    bool rowsRead = rows != nullptr && streamed.Create(rows->GetWidth(), rows->GetHeight(), rows->GetBpp());
    if (rowsRead) {
      if (rows->GetBpp() == 8)
        for (uint32_t i = 0; i < 256; ++i) streamed.SetPaletteColor(i, rows->GetPalette()[i]);
      for (uint32_t y = 0; y < rows->GetHeight() && rowsRead; ++y)
        rowsRead = rows->ReadRow(streamed.GetRowFromTop(y));
    }
    const KitError rowsError = KitTakeError();

    EXPECT_EQ(wholeRead, rowsRead) << "whole: " << wholeError.text << "; rows: " << rowsError.text;
    if (wholeRead && rowsRead) {
      ASSERT_EQ(whole.GetHeight(), streamed.GetHeight());
      for (uint32_t y = 0; y < whole.GetHeight(); ++y)
        EXPECT_EQ(0, std::memcmp(whole.GetRowFromTop(y), streamed.GetRowFromTop(y), whole.GetWidth())) << y;
    } else if (!wholeRead && !rowsRead) {
      EXPECT_EQ(wholeError.text, rowsError.text);
    }
  }
}

}  // namespace

// The work a file may cause is bounded by the distinct bytes its pixels come
// from: TIFF strips or tiles that share one block of data, and chart rows
// that share one record, count that data once, and padding counts not at
// all. Small files padded to look large are refused, read by rows or whole;
// the same pictures with data of their own are read.
#include <gtest/gtest.h>

#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "SourcesTestUtil.h"
#include "kit/KitStatus.h"
#include "sources/PictureRows.h"

using namespace sourcestest;

namespace {

void PutLe16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}

// A 1-bit, deflate-compressed, little-endian TIFF of `side` x `side` pixels
// in strips of `band` rows (or, with `tiled`, tiles of `band` x `band`), all
// zero. With `shared` every strip or tile points at one compressed block;
// otherwise each has a copy of its own. The file is then padded with zeros
// to `padTo` bytes.
std::vector<uint8_t> BlankTiff(uint32_t side, uint32_t band, bool tiled, bool shared, size_t padTo) {
  const uint32_t across = tiled ? side / band : 1;
  const uint32_t count = (side / band) * across;
  const size_t rawBytes = size_t(tiled ? band : side) / 8 * band;
  std::vector<uint8_t> raw(rawBytes, 0);
  uLongf packedSize = compressBound(uLong(raw.size()));
  std::vector<uint8_t> packed(packedSize);
  compress2(packed.data(), &packedSize, raw.data(), uLong(raw.size()), 9);
  packed.resize(packedSize);

  struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
  };
  const uint32_t entries = tiled ? 11 : 10;
  const uint32_t ifd = 8;
  const uint32_t tables = ifd + 2 + entries * 12 + 4;
  const uint32_t offsetsAt = tables, countsAt = tables + 4 * count, dataAt = tables + 8 * count;
  std::vector<Entry> e = {{256, 4, 1, side}, {257, 4, 1, side}, {258, 3, 1, 1}, {259, 3, 1, 8}, {262, 3, 1, 1}};
  if (tiled) {
    e.insert(e.end(), {{277, 3, 1, 1}, {322, 4, 1, band}, {323, 4, 1, band}, {324, 4, count, offsetsAt},
                       {325, 4, count, countsAt}, {284, 3, 1, 1}});
  } else {
    e.insert(e.end(), {{273, 4, count, offsetsAt}, {277, 3, 1, 1}, {278, 4, 1, band}, {279, 4, count, countsAt},
                       {284, 3, 1, 1}});
  }
  std::sort(e.begin(), e.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
  std::vector<uint8_t> out = {'I', 'I', 42, 0};
  PutLe32(out, ifd);
  PutLe16(out, uint16_t(e.size()));
  for (const Entry& x : e) {
    PutLe16(out, x.tag);
    PutLe16(out, x.type);
    PutLe32(out, x.count);
    if (x.type == 3 && x.count == 1) {
      PutLe16(out, uint16_t(x.value));
      PutLe16(out, 0);
    } else {
      PutLe32(out, x.value);
    }
  }
  PutLe32(out, 0);
  for (uint32_t k = 0; k < count; ++k) PutLe32(out, uint32_t(dataAt + (shared ? 0 : k * packed.size())));
  for (uint32_t k = 0; k < count; ++k) PutLe32(out, uint32_t(packed.size()));
  for (uint32_t k = 0; k < (shared ? 1 : count); ++k) out.insert(out.end(), packed.begin(), packed.end());
  if (out.size() < padTo) out.resize(padTo, 0);
  return out;
}

// A 1-bit chart of `width` x `height` pixels whose rows all point at one
// record (a run over the whole row), followed by `padding` zero bytes
// before the row index.
std::vector<uint8_t> SharedRecordChart(uint32_t width, uint32_t height, size_t padding) {
  std::vector<uint8_t> out;
  const std::string header = BsbHeader(int(width), int(height), 1, 1);
  out.assign(header.begin(), header.end());
  out.insert(out.end(), {0x1A, 0x00, 0x01});
  const uint32_t record = uint32_t(out.size());
  PutRowNumber(out, 1);
  const std::vector<uint8_t> runs = EncodeBsbRuns(std::vector<uint8_t>(width, 1), 1);
  out.insert(out.end(), runs.begin(), runs.end());
  out.push_back(0x00);
  out.resize(out.size() + padding, 0);
  const uint32_t indexAt = uint32_t(out.size());
  for (uint32_t y = 0; y < height; ++y) PutBe32(out, record);
  PutBe32(out, indexAt);
  return out;
}

// Reads every row; false at the first that fails.
bool ReadAll(CKitRowSource& rows) {
  std::vector<uint8_t> row(size_t(rows.GetWidth()) * rows.GetBpp() / 8);
  for (uint32_t y = 0; y < rows.GetHeight(); ++y)
    if (!rows.ReadRow(row.data())) return false;
  return true;
}

}  // namespace

TEST(PaddedSources, SharedOrPaddedDataCannotJustifyAHugePicture) {
  ScratchDir dir;
  // 16384 x 16384 at 1 bit: 32 MB of pixels, which 16 KB of input justify
  // at the readers' 2048 bytes of output a byte. The padding brings the
  // shared-block files to 20 KB; their data are a few hundred bytes.
  const size_t pad = 20 << 10;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool refused;
    bool atOpen;  // refused before any row is read
  } cases[] = {
      {"shared strips.tif", BlankTiff(16384, 16, false, true, pad), true, true},
      {"shared tiles.tif", BlankTiff(16384, 256, true, true, pad), true, true},
      {"own strips.tif", BlankTiff(16384, 16, false, false, 0), false, true},
      // 32768 x 32768 from one record and 300 KB of padding.
      {"padded.kap", SharedRecordChart(32768, 32768, 300 << 10), true, true},
      // 65536 x 16384: one record a row could really read, repeated; the
      // reading stops once the rows read outgrow it.
      {"shared rows.kap", SharedRecordChart(65536, 16384, 270 << 10), true, false},
      {"small shared rows.kap", SharedRecordChart(2000, 1000, 0), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(c.name);
    WriteBytes(path, c.bytes);
    KitClearError();
    std::unique_ptr<CKitRowSource> rows = OpenRowSource(path);
    if (c.refused && c.atOpen) {
      EXPECT_EQ(rows, nullptr);
    } else {
      ASSERT_NE(rows, nullptr) << KitLastError().text;
      // (The TIFF read by rows is not read through: 16384 rows of 16384.)
      if (!std::string(c.name).ends_with(".tif")) {
        EXPECT_EQ(ReadAll(*rows), !c.refused);
      }
    }
    if (c.refused) {
      EXPECT_EQ(KitLastError().code, KitErrorCode::TooLarge) << KitLastError().text;
      EXPECT_TRUE(KitLastError().text.find("cannot come from") != std::string::npos ||
                  KitLastError().text.find("is more than its image data can fill") != std::string::npos)
          << KitLastError().text;
      CKitImage image;
      KitClearError();
      EXPECT_FALSE(LoadPictureFile(image, path));
      EXPECT_EQ(KitLastError().code, KitErrorCode::TooLarge) << KitLastError().text;
    }
  }
}

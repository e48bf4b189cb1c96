/*
 * Writes small chart files into a scratch directory, reads them back and compares pixels, palette,
 * returned status and the exact text on stderr. Most charts come from BuildBsb and EncodeBsbRuns
 * and are then cut, overwritten or extended to damage one part. Pixel values in a file start at 1
 * while the loaded picture stores them less 1, so expected rows are one lower than the encoded
 * ones. Messages carry the path of the chart, which Named adds to the expected lines. Stderr is
 * captured just around the calls whose output matters, and a capture has to be fetched before the
 * next one starts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "SourcesTestUtil.h"
#include "kit/ByteOrder.h"
#include "kit/KitStatus.h"
#include "kit/abort_midway.h"
#include "sources/ChartReader.h"

using namespace sourcestest;

namespace {

// What one attempt to open a header left behind. The size is recorded on failure too, since a
// refused header may already have had its size read, and the path is needed to build the expected
// messages.
struct HeaderResult {
  bool ok;
  int32_t width;
  int32_t height;
  std::string stderrText;
  std::string path;
};

// `lines` (each ended by a line feed) as the reader writes them: each after
// the chart's name.
std::string Named(const std::string& path, const std::string& lines) {
  // With path p, the lines "a" and "b" become "p: a" and "p: b". Text after the last line feed is
  // dropped, and an empty input gives an empty result, which stands for a silent read.
  std::string out;
  size_t start = 0;
  for (size_t end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1)
    out += path + ": " + lines.substr(start, end + 1 - start);
  return out;
}

// Opens a chart that has a header but no row records. CloseBsb is called only after a successful
// open, and the size is read after it, so closing must leave width and height as they were.
HeaderResult OpenHeader(const ScratchDir& dir, const std::string& header, uint8_t depth = 4) {
  const std::string path = dir.File("h.kap");
  // Filler stands for the row data the header's size needs.
  std::vector<uint8_t> bytes = BuildBsb(header, depth, {});
  // Without these zeros, a header declaring 800 rows would be refused for lack of row data before
  // the parsing under test could be judged.
  bytes.resize(bytes.size() + 4096, 0);
  WriteBytes(path, bytes);
  BsbImage bsb;
  testing::internal::CaptureStderr();
  bool ok = OpenBsbHeader(path, bsb);
  std::string err = testing::internal::GetCapturedStderr();
  if (ok) CloseBsb(bsb);
  return {ok, bsb.width, bsb.height, err, path};
}

// Pixel indices of the picture, top row first.
std::vector<uint8_t> TopRow(const CKitImage& image, uint32_t y) {
  // Copies one byte per pixel, so it suits 8-bit pictures only; y must be below the height.
  const uint8_t* row = image.GetRowFromTop(y);
  return std::vector<uint8_t>(row, row + image.GetWidth());
}

}  // namespace

// Four numbers after RA= end with the size, while two or three begin with it: 0,0,1200,800 gives
// 1200 x 800 and 5,6,7 gives 5 x 6. Carriage returns are skipped even inside a tag. A size of -1 x
// -1 means that the scan stopped before RA= was read, as with the bad DX line; the bad DY line
// comes after RA= and so leaves 10 x 10. A number too large for 32 bits is held at 2147483647.
TEST(ChartHeader, SizeDepthAndResolutionLines) {
  ScratchDir dir;
  struct Case {
    const char* header;
    bool ok;
    int32_t width, height;
    const char* message;
  } cases[] = {
      {"BSB/NA=x,RA=0,0,1200,800\nIFM/4\n", true, 1200, 800, ""},
      {"BSB/RA=1200,800\nIFM/4\n", true, 1200, 800, ""},
      {"BSB/RA=5,6,7\nIFM/4\n", true, 5, 6, ""},
      {"BSB/RA=1200,800\r\nIFM/4\r\n", true, 1200, 800, ""},
      {"BSB/R\rA=1200,800\r\r\nIF\rM/4\n", true, 1200, 800, ""},
      {"BSB/RA=12\nIFM/4\n", false, -1, -1, "Error: failed to read width,height from RA=\n"},
      {"IFM/4\n", false, -1, -1, "Error: Could not read RA=<width>,<height>\n"},
      // The last piece of text without a line feed is not examined.
      {"IFM/4\nRA=10,10", false, -1, -1, "Error: Could not read RA=<width>,<height>\n"},
      {"KNP/DX=abc\nRA=10,10\n", false, -1, -1, "Error: failed to read xresolution\n"},
      {"RA=10,10\nKNP/DY=?\n", false, 10, 10, ""},
      {"RA=10,10\nKNP/DX=2.5,DY=3.5\nIFM/4\n", true, 10, 10, ""},
      // Sizes that cannot be held are refused before anything is allocated.
      {"RA=-5,10\nIFM/4\n", false, -5, 10, "Error: chart size -5 x 10 from RA= is not supported\n"},
      {"RA=0,0,99999999999,10\nIFM/4\n", false, 2147483647, 10,
       "Error: chart size 2147483647 x 10 from RA= is not supported\n"},
      {"RA=2000000,2000000\nIFM/4\n", false, 2000000, 2000000,
       "Error: chart size 2000000 x 2000000 from RA= is not supported\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    HeaderResult r = OpenHeader(dir, c.header);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.width, c.width);
    EXPECT_EQ(r.height, c.height);
    EXPECT_EQ(r.stderrText, Named(r.path, c.message));
  }
}

TEST(ChartHeader, LongLineEndsTheScan) {
  ScratchDir dir;
  std::string longLine(1025, 'x');
  // 1024 characters is the longest line that still lets the scan go on. One more ends it, so the
  // RA= line behind it is not seen and the size counts as missing.
  EXPECT_TRUE(OpenHeader(dir, std::string(1024, 'x') + "\nRA=3,4\nIFM/4\n").ok);
  HeaderResult r = OpenHeader(dir, longLine + "\nRA=3,4\nIFM/4\n");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.stderrText, Named(r.path, "Error: Could not read RA=<width>,<height>\n"));
}

TEST(ChartHeader, DepthFromIfmOrBitstream) {
  ScratchDir dir;
  // IFM wins over the bitstream byte, with a warning when they differ.
  HeaderResult r = OpenHeader(dir, "RA=3,4\nIFM/4\n", 3);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.stderrText, Named(r.path, "Warning: depth from IFM tag (4) != depth from bitstream (3)\n"));
  // Without IFM the bitstream byte gives the depth.
  const std::string path = dir.File("d.kap");
  // No filler here: the four bytes of the trailing word that BuildBsb writes count as row data,
  // just enough for the 4 rows declared.
  WriteBytes(path, BuildBsb("RA=3,4\n", 5, {}));
  BsbImage bsb;
  ASSERT_TRUE(OpenBsbHeader(path, bsb));
  EXPECT_EQ(bsb.depth, 5);
  CloseBsb(bsb);
  // Depths without a run mask are refused.
  EXPECT_FALSE(OpenHeader(dir, "RA=3,4\nIFM/8\n", 8).ok);
  // Depth 8 is refused when it comes from the IFM line, depth 0 when it comes from the bitstream
  // byte.
  EXPECT_FALSE(OpenHeader(dir, "RA=3,4\n", 0).ok);
  // A file that ends right after the header: depth byte -1, and no row data
  // for the 4 rows it declares.
  WriteBytes(path, {'R', 'A', '=', '3', ',', '4', '\n', 'I', 'F', 'M', '/', '4', '\n', 0x1A});
  testing::internal::CaptureStderr();
  // The struct is used again after CloseBsb. This open fails, so no close follows it.
  EXPECT_FALSE(OpenBsbHeader(path, bsb));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            Named(path, "Warning: depth from IFM tag (4) != depth from bitstream (-1)\n"
                        "Error: size 3 x 4 from RA= needs at least 4 rows of data\n"));
}

TEST(ChartHeader, MissingEmptyOrHeaderlessFiles) {
  ScratchDir dir;
  CKitImage image;
  const std::string missing = dir.File("nothere.kap");
  // Only the message for the missing file is compared; the two loads further down are checked by
  // their result alone.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(LoadChartImage(image, missing));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), missing + ": Error: cannot open the file: no such file or directory\n");
  WriteBytes(dir.File("empty.kap"), {});
  EXPECT_FALSE(LoadChartImage(image, dir.File("empty.kap")));
  // The end mark is the very first byte, so there is no header text at all.
  WriteBytes(dir.File("z.kap"), {0x1A, 0, 4});
  EXPECT_FALSE(LoadChartImage(image, dir.File("z.kap")));
  // The three failed loads shared this image, and none of them may leave a picture in it.
  EXPECT_FALSE(image.IsValid());
}

TEST(ChartPalette, EntriesFromRgbLines) {
  ScratchDir dir;
  const std::string path = dir.File("p.kap");
  // Of the four RGB lines, those with index 0 and 256 are passed over, and index i goes to slot
  // i-1. The count is the number of accepted lines, 2, and not the highest index, 3.
  WriteBytes(path, BuildBsb("RA=4,1\nRGB/0,1,1,1\nRGB/256,2,2,2\nRGB/3,255,0,0\nRGB/1,0,0,513\n"
                            "IFM/4\n",
                            4, {EncodeBsbRuns({1, 3, 2, 3}, 4)}));
  BsbImage bsb;
  ASSERT_TRUE(OpenBsbHeader(path, bsb));
  EXPECT_EQ(bsb.paletteCount, 2);
  CloseBsb(bsb);

  CKitImage image;
  ASSERT_TRUE(LoadChartImage(image, path));
  ASSERT_EQ(image.GetBpp(), 8u);
  // Pixel value v shows slot v-1; the count covers slots 0 and 1 only, so
  // slot 2 (set by RGB/3) stays black in the picture.
  EXPECT_EQ(TopRow(image, 0), (std::vector<uint8_t>{0, 2, 1, 2}));
  EXPECT_EQ(image.GetPaletteColor(0), MakeRgb(0, 0, 1));  // low 8 bits of 513
  EXPECT_EQ(image.GetPaletteColor(1), MakeRgb(0, 0, 0));
  EXPECT_EQ(image.GetPaletteColor(2), MakeRgb(0, 0, 0));
}

TEST(ChartPalette, MoreThan127EntriesAreKept) {
  ScratchDir dir;
  const std::string path = dir.File("many.kap");
  // A pixel at depth 7 reaches value 127 at most, which is slot 126, yet the palette lines beyond
  // that must be kept as well.
  WriteBytes(path, BuildBsb(BsbHeader(2, 1, 7, 200), 7, {EncodeBsbRuns({1, 127}, 7)}));
  CKitImage image;
  ASSERT_TRUE(LoadChartImage(image, path));
  EXPECT_EQ(TopRow(image, 0), (std::vector<uint8_t>{0, 126}));
  // Slot 199 holds line RGB/200, whose components wrap at 256: 400, 1000 and 2200 become 144, 232
  // and 152.
  EXPECT_EQ(image.GetPaletteColor(199), MakeRgb(400 & 255, 1000 & 255, 2200 & 255));
  EXPECT_EQ(image.GetPaletteColor(200), MakeRgb(0, 0, 0));
}

// The palettes of a chart for other light: each set of lines NAME/i,r,g,b
// fills the picture's palette when it is asked for; a chart without it is
// read with its RGB palette, with one warning.
TEST(ChartPalette, OtherLightPalettesByName) {
  // Each palette gets its own base, so a colour taken from the wrong set of lines shows at once:
  // colour 1 is (1, 2, 3) in RGB and (101, 102, 103) in NGT.
  ScratchDir dir;
  // Colour i of palette NAME: (base + i, base + 2 i, base + 3 i).
  const auto lines = [](const char* name, int base, int count) {
    std::string text;
    for (int i = 1; i <= count; ++i)
      text += std::string(name) + "/" + std::to_string(i) + "," + std::to_string(base + i) + "," +
              std::to_string(base + 2 * i) + "," + std::to_string(base + 3 * i) + "\n";
    return text;
  };
  // Must follow the same formula as the header lines above, since the expected entries are built
  // from it.
  const auto colour = [](int base, int i) { return MakeRgb(uint8_t(base + i), uint8_t(base + 2 * i), uint8_t(base + 3 * i)); };
  const RgbQuad black = MakeRgb(0, 0, 0);
  struct Case {
    const char* label;
    std::string palettes;  // header lines
    ChartPalette asked;
    std::vector<RgbQuad> shown;  // palette entries 0..3
    const char* warning;         // "" when none
  } cases[] = {
      {"RGB by default", lines("RGB", 0, 4) + lines("NGT", 100, 4), ChartPalette::Rgb,
       {colour(0, 1), colour(0, 2), colour(0, 3), colour(0, 4)}, ""},
      {"night", lines("RGB", 0, 4) + lines("DSK", 50, 4) + lines("NGT", 100, 4), ChartPalette::Ngt,
       {colour(100, 1), colour(100, 2), colour(100, 3), colour(100, 4)}, ""},
      {"dusk", lines("RGB", 0, 4) + lines("DSK", 50, 4) + lines("NGT", 100, 4), ChartPalette::Dsk,
       {colour(50, 1), colour(50, 2), colour(50, 3), colour(50, 4)}, ""},
      {"before the RGB lines", lines("PRG", 20, 4) + lines("RGB", 0, 4), ChartPalette::Prg,
       {colour(20, 1), colour(20, 2), colour(20, 3), colour(20, 4)}, ""},
      {"shorter than RGB: the rest black", lines("RGB", 0, 4) + lines("NGR", 30, 3), ChartPalette::Ngr,
       {colour(30, 1), colour(30, 2), colour(30, 3), black}, ""},
      {"missing: RGB, with a warning", lines("RGB", 0, 4) + lines("NGT", 100, 4), ChartPalette::Gry,
       {colour(0, 1), colour(0, 2), colour(0, 3), colour(0, 4)}, "Warning: no GRY palette, the RGB palette is used\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir.File("night.kap");
    WriteBytes(path, BuildBsb("BSB/NA=Night,RA=4,2\n" + c.palettes + "IFM/3\n", 3,
                              {EncodeBsbRuns({1, 2, 3, 4}, 3), EncodeBsbRuns({4, 3, 2, 1}, 3)}));
    // Whole, and by rows: the same colours, the same one warning.
    CKitImage image;
    // Starts at a number that no case expects, so the check fails if the load leaves the counter
    // unset.
    uint32_t warnings = 99;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(LoadChartImage(image, path, &warnings, c.asked));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), Named(path, c.warning));
    EXPECT_EQ(warnings, *c.warning ? 1u : 0u);
    // The choice of palette changes the colours only; the pixel indices stay the same in every
    // case.
    EXPECT_EQ(TopRow(image, 0), (std::vector<uint8_t>{0, 1, 2, 3}));
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(image.GetPaletteColor(k), c.shown[k]) << "entry " << k;

    CChartRowSource rows;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(rows.Open(path, c.asked));
    std::vector<uint8_t> row(4);
    // The rows are read twice with a rewind between, inside one capture, so a warning repeated by
    // the second pass would show up in the text and in the count.
    for (int pass = 0; pass < 2; ++pass) {
      ASSERT_TRUE(pass == 0 || rows.Rewind());
      for (uint32_t y = 0; y < 2; ++y) ASSERT_TRUE(rows.ReadRow(row.data()));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), Named(path, c.warning));
    EXPECT_EQ(rows.GetWarningCount(), *c.warning ? 1u : 0u);
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(rows.GetPalette()[k], c.shown[k]) << "entry " << k;
  }
}

// A chart that went through a text-mode transfer (a CR put before every
// LF, in its header, rows and index) is read without those CRs: the chart
// as it was written, with a warning. Clean charts read as before.
TEST(ChartRows, TextModeTransferIsUndone) {
  ScratchDir dir;
  // Depth 4: the byte 0x0A is a run of three pixels of value 1, and row 10's
  // number is 0x0A too.
  std::vector<std::vector<uint8_t>> rows;
  // In the byte 0x0A, value 1 sits above the three length bits and the length is stored less one:
  // (1 << 3) | 2 = 10. The first three pixels of each group of eight have value 1 to produce such
  // runs.
  for (uint8_t y = 0; y < 40; ++y) {
    std::vector<uint8_t> values;
    for (uint8_t x = 0; x < 24; ++x) values.push_back(uint8_t(x % 8 < 3 ? 1 : 1 + (x + y) % 7));
    rows.push_back(EncodeBsbRuns(values, 4));
  }
  const std::vector<uint8_t> clean = BuildBsb(BsbHeader(24, 40, 4, 7), 4, rows);
  // A CR before every LF among the first `until` bytes.
  const auto textMode = [](const std::vector<uint8_t>& bytes, size_t until) {
    // The limit counts bytes of the input, not of the growing output, so passing the position of
    // the end mark changes the header text alone.
    std::vector<uint8_t> out;
    for (size_t k = 0; k < bytes.size(); ++k) {
      if (bytes[k] == '\n' && k < until) out.push_back('\r');
      out.push_back(bytes[k]);
    }
    return out;
  };
  // The same chart without its row index (and the word that points at it).
  const size_t indexAt = size_t(ReadBe32(clean.data() + clean.size() - 4));
  const std::vector<uint8_t> unindexed(clean.begin(), clean.begin() + std::ptrdiff_t(indexAt));
  const size_t header = size_t(std::find(clean.begin(), clean.end(), 0x1A) - clean.begin());
  // Makes sure that the part after the header holds line feeds too; without them the damage to the
  // whole file would hardly differ from damage to the header.
  ASSERT_GE(std::count(clean.begin() + std::ptrdiff_t(header), clean.end(), '\n'), 16);

  CKitImage expected;
  // The comma expression writes the file first and then yields its path to the load.
  ASSERT_TRUE(LoadChartImage(expected, (WriteBytes(dir.File("clean.kap"), clean), dir.File("clean.kap"))));
  const std::string repaired = "Warning: a CR stands before every LF (a text-mode transfer), the chart is read without them\n";
  const std::string inSequence = "Warning: no usable row index, reading the rows in sequence\n";
  // In the last case the 12 line feeds of the header gain a CR, so the rows lie 12 bytes further
  // on than the index says and it cannot be used. The line feeds among the rows have no CR, so no
  // repair is reported. With the whole file changed, removing the CRs makes the offsets right
  // again.
  const struct {
    const char* label;
    std::vector<uint8_t> bytes;
    std::string warnings;
  } cases[] = {
      {"clean", clean, ""},
      {"clean, no row index", unindexed, inSequence},
      {"the whole file", textMode(clean, clean.size()), repaired},
      {"the whole file, no row index", textMode(unindexed, unindexed.size()), repaired + inSequence},
      {"the header alone", textMode(clean, header), inSequence},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir.File("transferred.kap");
    WriteBytes(path, c.bytes);
    CKitImage image;
    uint32_t warnings = 0;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(LoadChartImage(image, path, &warnings));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), Named(path, c.warnings));
    ASSERT_EQ(image.GetHeight(), expected.GetHeight());
    for (uint32_t y = 0; y < expected.GetHeight(); ++y) EXPECT_EQ(TopRow(image, y), TopRow(expected, y)) << "row " << y;
  }
}

// The high bit of a byte says that more length bytes follow. Below it stand the pixel value, as
// many bits as the depth, and the first bits of the length less one. At depth 4, 0x93 0x05 has
// value 2 and length (3 << 7) | 5 = 389, which makes 390 pixels stored as 1. At depth 7 no length
// bits are left in the first byte.
TEST(ChartRows, RunForms) {
  ScratchDir dir;
  struct Case {
    const char* what;
    int depth;
    // Given as raw bytes because EncodeBsbRuns would not write some of these forms, such as runs
    // past the width. Value 0 needs the two bytes 0x80 0x00, since a lone 0x00 closes the row.
    std::vector<uint8_t> runs;
    int width;
    std::vector<uint8_t> expected;  // stored values of row 0
  } cases[] = {
      {"depth 4, 0x13: 4 pixels of value 2", 4, {0x13}, 4, std::vector<uint8_t>(4, 1)},
      {"depth 4, 0x93 0x05: 390 pixels", 4, {0x93, 0x05}, 390, std::vector<uint8_t>(390, 1)},
      {"depth 7: each byte one pixel", 7, {0x01, 0x7F, 0x05}, 3, {0, 126, 4}},
      {"depth 7, pixel value 0 (0x80 0x00) shows slot 255", 7, {0x80, 0x00, 0x02}, 2, {255, 1}},
      {"runs past the width keep the first pixels", 4, {0x13, 0x23}, 6, {1, 1, 1, 1, 3, 3}},
      {"1 pixel short is padded with the last value", 4, {0x13}, 5, {1, 1, 1, 1, 1}},
      {"depth 1: value in bit 6, length in bits 0..5", 1, {0x45}, 6, std::vector<uint8_t>(6, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.File("r.kap");
    WriteBytes(path, BuildBsb("RA=" + std::to_string(c.width) + ",1\nIFM/" +
                                  std::to_string(c.depth) + "\n",
                              uint8_t(c.depth), {c.runs}));
    CKitImage image;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(LoadChartImage(image, path));
    // Neither the row that is too long nor the one that is a pixel short counts as worth a
    // warning.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(TopRow(image, 0), c.expected);
  }
}

TEST(ChartRows, ShortAndBrokenRowsKeepThePreviousRow) {
  ScratchDir dir;
  // Width 10: row 0 full (value 2); row 1 five short: padded; row 2 eight
  // short: warning, the rest keeps what row 1 left in the buffer; row 3 six
  // short: padded.
  std::vector<uint8_t> file =
      BuildBsb("RA=10,4\nIFM/4\n", 4,
               {EncodeBsbRuns(std::vector<uint8_t>(10, 2), 4),
                EncodeBsbRuns({3, 3, 4, 4, 5}, 4), EncodeBsbRuns({6, 6}, 4), {0x13}});
  CKitImage image;
  const std::string path = dir.File("short.kap");
  WriteBytes(path, file);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(LoadChartImage(image, path));
  // The number in the message is the one stored in the record, which starts at 1, so the row at
  // index 2 is called row 3.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), Named(path, "Warning: Short row for row 3 written=2 width=10\n"));
  EXPECT_EQ(TopRow(image, 0), std::vector<uint8_t>(10, 1));
  EXPECT_EQ(TopRow(image, 1), (std::vector<uint8_t>{2, 2, 3, 3, 4, 4, 4, 4, 4, 4}));
  // Only the first two pixels are new. The other eight are what row 1 left, its own padding
  // included, so the result depends on the rows being read in order into one buffer.
  EXPECT_EQ(TopRow(image, 2), (std::vector<uint8_t>{5, 5, 3, 3, 4, 4, 4, 4, 4, 4}));
  EXPECT_EQ(TopRow(image, 3), std::vector<uint8_t>(10, 1));
}

TEST(ChartRows, RowEndingWithTheFileWarns) {
  ScratchDir dir;
  // Row 0's record starts at the last byte of the file (the low byte of the
  // trailing word, 0x14 = 20): that byte is the row number, then the file
  // ends.
  std::vector<uint8_t> file = {'R', 'A', '=', '4', ',', '1', '\n', 'I', 'F', 'M', '/', '4', '\n',
                               0x1A, 0x00, 0x04};
  // With the index at byte 20, its single entry fills bytes 20 to 23 and the trailing word 24 to
  // 27. The entry 20 + 7 = 27 therefore names the last byte of the file.
  file.resize(20, '\n');
  const uint32_t indexAt = uint32_t(file.size());
  PutBe32(file, indexAt + 7);
  PutBe32(file, indexAt);
  const std::string path = dir.File("eof.kap");
  WriteBytes(path, file);
  BsbImage bsb;
  ASSERT_TRUE(OpenBsbHeader(path, bsb));
  ASSERT_TRUE(SeekBsbRow(bsb, 0));
  uint8_t row[4] = {9, 9, 9, 9};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ReadBsbRow(bsb, row));
  // The chart has one row, yet the message says 20: the number comes from the byte read as the row
  // number.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), Named(path, "Warning: EOF reading row 20\n"));
  CloseBsb(bsb);
}

// Without a usable row index the records are read in sequence, once with a
// warning; a usable index is followed as it is. 130 rows: the row numbers of
// the last ones take two bytes.
TEST(ChartRows, RowsWithoutAUsableIndexAreReadInSequence) {
  ScratchDir dir;
  // Row number 128 is written as 0x81 0x00. That zero belongs to the number and must not be taken
  // for the end of a row.
  const int height = 130;
  std::vector<std::vector<uint8_t>> values, runs;
  for (int y = 0; y < height; ++y) {
    values.push_back({uint8_t(1 + y % 7), uint8_t(1 + y % 7), uint8_t(1 + (y + 3) % 7)});
    runs.push_back(EncodeBsbRuns(values.back(), 4));
  }
  const std::vector<uint8_t> file = BuildBsb("RA=3,130\nIFM/4\n", 4, runs);
  // Counts back from the end: 4 bytes for the trailing word, then 4 for each of the 130 entries.
  const size_t indexAt = file.size() - 4 - 4 * height;
  // Writes the most significant byte first, as PutBe32 does, so that a changed word is still a
  // well-formed number.
  auto setWord = [](std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(value >> (24 - 8 * i));
  };
  const std::string fallback = "Warning: no usable row index, reading the rows in sequence\n";
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    std::string messages;
  };
  // One bad entry among 130 is enough to drop the whole index. Moving its start 8 bytes on leaves
  // too little room for 130 entries before the trailing word. The chart that lost the end byte of
  // its last row still yields all its pixels, because the run bytes were read before the file
  // ended.
  const Case cases[] = {
      {"usable index", [](std::vector<uint8_t>&) {}, ""},
      {"no index: the file ends after the last row",
       [&](std::vector<uint8_t>& b) { b.resize(indexAt); }, fallback},
      {"no index, last row cut short of its end byte",
       [&](std::vector<uint8_t>& b) { b.resize(indexAt - 1); }, fallback + "Warning: EOF reading row 130\n"},
      {"trailing word beyond the end", [&](std::vector<uint8_t>& b) { setWord(b, b.size() - 4, 0x7F000000); },
       fallback},
      {"index overlapping the trailing word",
       [&](std::vector<uint8_t>& b) { setWord(b, b.size() - 4, uint32_t(indexAt + 8)); }, fallback},
      {"trailing word pointing into the header", [&](std::vector<uint8_t>& b) { setWord(b, b.size() - 4, 2); },
       fallback},
      {"an entry beyond the end", [&](std::vector<uint8_t>& b) { setWord(b, indexAt + 4 * 129, 0xFFFFFFF0); },
       fallback},
      {"an entry pointing into the header", [&](std::vector<uint8_t>& b) { setWord(b, indexAt + 4 * 5, 3); },
       fallback},
      {"an entry pointing into the index",
       [&](std::vector<uint8_t>& b) { setWord(b, indexAt, uint32_t(indexAt + 4)); }, fallback},
      {"index of zeros",
       [&](std::vector<uint8_t>& b) { std::fill(b.begin() + long(indexAt), b.end() - 4, 0); }, fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages its own copy; the shared original stays whole for the next one.
    std::vector<uint8_t> bytes = file;
    c.damage(bytes);
    const std::string path = dir.File("seq.kap");
    WriteBytes(path, bytes);
    CKitImage image;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(LoadChartImage(image, path));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), Named(path, c.messages));
    ASSERT_EQ(image.GetHeight(), uint32_t(height));
    for (int y = 0; y < height; ++y) {
      std::vector<uint8_t> expected = values[y];
      for (uint8_t& v : expected) --v;
      ASSERT_EQ(TopRow(image, uint32_t(y)), expected) << "row " << y;
    }
  }

  // A file too short to hold the trailing word still gives a picture of the
  // header's size.
  std::vector<uint8_t> tiny = BuildBsb("RA=3,2\nIFM/4\n", 4, {});
  // Takes two of the four bytes of the trailing word, leaving 2 bytes after the depth byte for the
  // 2 rows declared.
  tiny.resize(tiny.size() - 2);
  const std::string path = dir.File("tiny.kap");
  WriteBytes(path, tiny);
  CKitImage image;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(LoadChartImage(image, path));
  // Ends the capture and drops the text, as only the height is checked here.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(image.GetHeight(), 2u);
}

TEST(ChartRoundTrip, ManyRowsWith127Colours) {
  ScratchDir dir;
  const int width = 301, height = 3000;
  // The fixed seed gives the same chart on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> values(height);
  std::vector<std::vector<uint8_t>> runs(height);
  for (int y = 0; y < height; ++y) {
    auto& row = values[y];
    while (int(row.size()) < width) {
      const uint8_t v = uint8_t(1 + rng() % 127);
      // Every third row has runs of up to 300 pixels, the others of up to 6. At depth 7 a run of
      // 300 needs two length bytes: 299 is 2 * 128 + 43, written as 0x82 0x2B. The last run is cut
      // at the width.
      const int len = 1 + int(rng() % (y % 3 == 0 ? 300 : 6));
      for (int k = 0; k < len && int(row.size()) < width; ++k) row.push_back(v);
    }
    runs[y] = EncodeBsbRuns(row, 7);
  }
  const std::string path = dir.File("big.kap");
  WriteBytes(path, BuildBsb(BsbHeader(width, height, 7, 127), 7, runs));

  CKitImage image;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(LoadChartImage(image, path));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(image.GetWidth(), uint32_t(width));
  ASSERT_EQ(image.GetHeight(), uint32_t(height));
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = image.GetRowFromTop(uint32_t(y));
    for (int x = 0; x < width; ++x)
      ASSERT_EQ(row[x], values[y][x] - 1) << "x=" << x << " y=" << y;
  }
  // The casts wrap at 256 just as BsbHeader does with & 255: for i = 127, 1397 becomes 117.
  for (int i = 1; i <= 127; ++i)
    EXPECT_EQ(image.GetPaletteColor(uint32_t(i - 1)),
              MakeRgb(uint8_t(i * 2), uint8_t(i * 5), uint8_t(i * 11)));
  EXPECT_EQ(image.GetPaletteColor(127), MakeRgb(0, 0, 0));
}

TEST(ChartHeader, SizeMustBeHeldByTheRowData) {
  ScratchDir dir;
  const std::string path = dir.File("bomb.kap");
  struct Case {
    const char* what;
    std::string header;
    size_t rowBytes;
    const char* reason;
  } cases[] = {
      // A 120-byte file declaring a gigapixel: refused before anything is reserved.
      {"no rows for a gigapixel", BsbHeader(32768, 32768, 1, 2), 20,
       "chart: size 32768 x 32768 from RA= needs at least 32768 rows of data"},
      {"enough rows, far too wide", BsbHeader(1000000, 1000, 1, 2), 2000,
       "chart: size 1000000 x 1000 from RA= needs more than 2004 bytes of row data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // BuildBsb adds the 4-byte trailing word, which counts as row data: 2000 + 4 gives the 2004 in
    // the second message. That is enough for 1000 rows, so there it is the width that fails, while
    // 24 bytes cannot hold 32768 rows.
    std::vector<uint8_t> bytes = BuildBsb(c.header, 1, {});
    bytes.resize(bytes.size() + c.rowBytes, 0);
    WriteBytes(path, bytes);
    CKitImage image;
    // Drops any earlier error, so the one taken below comes from this load.
    KitClearError();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(LoadChartImage(image, path));
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(image.IsValid());
    const KitError e = KitTakeError();
    EXPECT_EQ(e.code, KitErrorCode::TooLarge);
    EXPECT_EQ(e.text, c.reason);
  }
}

TEST(ChartRows, AbortRequestStopsTheLoad) {
  ScratchDir dir;
  const std::string path = dir.File("a.kap");
  // At depth 1 a run of 64 pixels fits in one byte: (1 << 6) | 63 = 0x7F.
  std::vector<std::vector<uint8_t>> rows(64, EncodeBsbRuns(std::vector<uint8_t>(64, 1), 1));
  WriteBytes(path, BuildBsb(BsbHeader(64, 64, 1, 2), 1, rows));
  CKitImage image;
  // A small picture is put in first, so that its width of 2 afterwards shows that the aborted load
  // did not replace it.
  ASSERT_TRUE(image.Create(2, 2, 8));
  // The request stands before the load begins. The flag is declared before the scope that holds
  // its address, so it outlives it.
  std::atomic<bool> abort{true};
  KitAbortScope scope(&abort);
  KitClearError();
  EXPECT_FALSE(LoadChartImage(image, path));
  EXPECT_EQ(image.GetWidth(), 2u);
  EXPECT_EQ(KitTakeError().code, KitErrorCode::Aborted);
}

TEST(ChartRows, AbortRequestDuringTheRowsStopsTheLoad) {
  ScratchDir dir;
  const std::string path = dir.File("a.kap");
  std::vector<std::vector<uint8_t>> rows(2048, EncodeBsbRuns(std::vector<uint8_t>(64, 1), 1));
  WriteBytes(path, BuildBsb(BsbHeader(64, 2048, 1, 2), 1, rows));
  // A complete load is measured first, so the abort can be placed by share of the work and not by
  // a fixed count. The counter goes out of scope before the abort is set up.
  uint64_t wholeLoad = 0;
  {
    AbortCheckCounter counter;
    CKitImage plain;
    ASSERT_TRUE(LoadChartImage(plain, path));
    wholeLoad = counter.Checks();
  }
  // At least one check per row; with fewer, an eighth of the checks might not fall among the rows.
  ASSERT_GE(wholeLoad, 2048u);
  // The request comes once an eighth of the rows are read.
  AbortAtCheck abort(wholeLoad / 8);
  CKitImage image;
  ASSERT_TRUE(image.Create(2, 2, 8));
  KitClearError();
  EXPECT_FALSE(LoadChartImage(image, path));
  // The count stops at the check that reported the request, so the load asks no further once told
  // to stop.
  EXPECT_EQ(abort.Checks(), wholeLoad / 8);
  EXPECT_EQ(image.GetWidth(), 2u);
  EXPECT_EQ(KitTakeError().code, KitErrorCode::Aborted);
}

// BSB/KAP nautical chart reader: parses the text header (size, depth,
// palette), locates rows through the row index at the end of the file (or,
// when that index is missing or damaged, reads the row records in sequence)
// and expands their run-length records into an 8-bit palette picture.
// Diagnostics go to the standard error stream (KitDiagnostic), one line
// each, after the chart's file name: "coast.kap: Warning: EOF reading row 12".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kit/KitImage.h"
#include "kit/KitRowSource.h"
#include "sources/ReadOptions.h"

// State of one open chart. The file is read through `buffer`, a window of
// the file starting at `bufferStart`; `bufferPos` is the read position in it.
struct BsbImage {
  FILE* file = nullptr;
  std::string name;        // the file's name, at the start of every diagnostic
  uint32_t warnings = 0;   // diagnostics of damage read past ("Warning: ...")
  uint8_t depth = 0;         // bits per pixel, 1..7
  // The palette asked for; its lines fill the slots below. A chart without
  // it keeps its RGB palette (with a warning).
  ChartPalette palette = ChartPalette::Rgb;
  int paletteCount = 0;      // accepted lines of that palette, at most 255
  int32_t width = -1;        // pixels per row; -1 until "RA=" is seen
  int32_t height = -1;       // rows; -1 until "RA=" is seen
  double xResolution = 0.0;  // "DX="
  double yResolution = 0.0;  // "DY="
  uint8_t red[256] = {};
  uint8_t green[256] = {};
  uint8_t blue[256] = {};
  // While the header is read: the RGB palette, the fallback when the
  // palette asked for is another one that the chart lacks.
  int rgbCount = 0;
  uint8_t rgb[3][256] = {};

  // The bytes read, and positions in them. A file that went through a
  // text-mode transfer (a CR put before every LF) is read with those CRs
  // left out: then `fileSize` and every position count the bytes without
  // them, and `textModeCr[i]` is where the i-th CR left out would stand.
  uint64_t fileSize = 0;
  std::vector<uint64_t> textModeCr;
  uint64_t dataStart = 0;  // first byte after the depth byte: the row data
  uint64_t indexAt = 0;    // the row index, when it is usable
  // Most bytes one row record is read for (0: no limit); set when rows may
  // share records.
  uint64_t maxRecordBytes = 0;
  std::vector<uint8_t> buffer;
  uint64_t bufferStart = 0;
  size_t bufferLength = 0;
  size_t bufferPos = 0;
};

// A chart read row by row from the top: header and row index parsed by
// Open, each row decoded when it is asked for. LoadChartImage reads all of
// them into a picture.
class CChartRowSource : public CKitRowSource {
 public:
  CChartRowSource() = default;
  ~CChartRowSource() override;
  CChartRowSource(const CChartRowSource&) = delete;
  CChartRowSource& operator=(const CChartRowSource&) = delete;

  // False, with the file closed, when the header is refused. The colours
  // come from the chart's `palette` lines (RGB/ when it has none).
  bool Open(const std::string& name, ChartPalette palette = ChartPalette::Rgb);
  uint32_t GetWidth() const override { return uint32_t(m_bsb.width); }
  uint32_t GetHeight() const override { return uint32_t(m_bsb.height); }
  uint32_t GetBpp() const override { return 8; }
  // The chart's colours; entries beyond them black.
  const RgbQuad* GetPalette() const override { return m_palette; }
  // Rows that cannot be located or decoded do not fail: they repeat the
  // previous row (zero before the first), and a warning says so. Rows that
  // share one record (or records of no more than padding) fail, with the
  // reason, once the picture read so far outgrows the distinct bytes it
  // came from.
  bool ReadRow(uint8_t* row) override;
  bool Rewind() override;
  // Warnings so far: of the header, and of rows (counted again when the
  // chart is read again).
  uint32_t GetWarningCount() const override { return m_bsb.warnings; }

 private:
  BsbImage m_bsb;
  RgbQuad m_palette[256] = {};
  std::vector<uint8_t> m_row;
  bool m_indexed = false;
  int32_t m_next = 0;
  bool m_toldMissing = false;  // the warning about rows that cannot be located
  // The work the rows cause stays in proportion to the distinct bytes they
  // come from: each record counts once, however many rows share it.
  std::vector<uint32_t> m_records;  // the distinct records, sorted (indexed charts)
  std::vector<bool> m_recordRead;   // by position in m_records
  uint64_t m_distinctBytes = 0;     // bytes of the records read so far, each once
  uint64_t m_pixelsRead = 0;
};

// Reads the chart `name` into `image` (8 bits per pixel, the chart's
// `palette`, or its RGB palette when it has none of that name). False, with
// `image` unchanged, when the header is refused; rows that cannot be
// located or decoded do not make it fail. `warnings`, when given, receives
// the number of warnings the load gave.
bool LoadChartImage(CKitImage& image, const std::string& name, uint32_t* warnings = nullptr,
                    ChartPalette palette = ChartPalette::Rgb);

// Opens the chart and parses its header into `bsb`, the colours from the
// `palette` lines (a warning, and the RGB/ lines, when there are none). On
// success the file stays open (close it with CloseBsb); on failure it is
// closed.
bool OpenBsbHeader(const std::string& name, BsbImage& bsb, ChartPalette palette = ChartPalette::Rgb);
// Positions the file at the record of `row` (0 = top) through the row index.
bool SeekBsbRow(BsbImage& bsb, int32_t row);
// Decodes the record at the current position into `width` pixel values
// (palette indices) in `out`.
bool ReadBsbRow(BsbImage& bsb, uint8_t* out);
void CloseBsb(BsbImage& bsb);

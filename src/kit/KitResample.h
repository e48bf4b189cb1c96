// Resampling engine behind CKitImage::Resample, ResampleTo and
// ResamplePreview. Separable: each axis has a table of source taps per
// destination coordinate; a destination row is the vertical weighted sum of
// horizontally filtered source rows.
//
// ComputeRows works on any band of destination rows and only reads the
// source and the tables, so bands can be given to different threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kit/KitImage.h"

enum class ResampleAxisRule {
  kArea,           // average over the covered source span (shrinking)
  kCubic,          // Keys cubic convolution (a = -0.5) at the mapped position
  kCubicOverArea,  // cubic at the centre of each touched pixel's overlap,
                   // weighted by the overlap (axis not shrinking while the
                   // other one is)
  kBilinear,       // linear interpolation at the mapped position
};

// The rules ResampleTo uses for a size change: area averaging on both axes
// when both shrink, cubic on both when neither does, area on the shrinking
// axis and cubic over area on the other otherwise.
void ResampleRules(uint32_t width, uint32_t height, uint32_t newWidth, uint32_t newHeight,
                   ResampleAxisRule& ruleX, ResampleAxisRule& ruleY);

class CResampler {
 public:
  // Prepares the tables for resampling `source` to width x height. Both
  // axes kArea make an exact integer average; any other mix is computed in
  // double precision.
  CResampler(const CKitImage& source, uint32_t width, uint32_t height, ResampleAxisRule ruleX,
             ResampleAxisRule ruleY);

  // Writes destination rows [y0, y1), counted from the top, into `out`,
  // which has the destination size and is 24-bit or carries the palette the
  // results are mapped onto (nearest entry).
  void ComputeRows(uint32_t y0, uint32_t y1, CKitImage& out) const;

  struct Taps {
    std::vector<uint32_t> first;   // per destination coordinate + 1: offset of its run
    std::vector<uint32_t> index;   // source coordinate of each tap (clamped)
    std::vector<uint64_t> units;   // integer weights (kArea only)
    std::vector<double> weight;    // weights as fractions
    uint64_t unitTotal = 0;        // sum of the integer weights of one run
    uint32_t maxRun = 0;
  };

 private:
  const CKitImage& m_source;
  uint32_t m_width, m_height;
  bool m_integer;
  std::shared_ptr<const Taps> m_x, m_y;
};

// Destination rows from source rows that arrive one at a time from the top:
// the engine of CResampler::ComputeRows, also used to resample a picture
// that never exists whole. Each source row is filtered horizontally once
// and kept only while destination rows still need it; a destination row is
// complete as soon as the last source row of its run arrives. The results
// are those of CResampler bit for bit (same taps, same order of sums).
class CResampleStream {
 public:
  using Emit = std::function<void(uint32_t y, const uint8_t* bgr)>;
  // Resampling sourceWidth x sourceHeight to width x height with the rules.
  CResampleStream(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t width, uint32_t height,
                  ResampleAxisRule ruleX, ResampleAxisRule ruleY);
  // Destination rows [y0, y1) over shared tables.
  CResampleStream(std::shared_ptr<const CResampler::Taps> x, std::shared_ptr<const CResampler::Taps> y,
                  uint32_t width, bool integer, uint32_t y0, uint32_t y1);

  // Source row `j` (counted from the top) as blue, green, red bytes. Rows
  // must come in order without gaps from FirstRowNeeded() on; rows before it
  // are ignored. Calls `emit(y, bgr)` for each destination row completed by
  // this row, in order (`bgr` is valid during the call).
  void Push(uint32_t j, const uint8_t* bgr, const Emit& emit);
  // Rows `j` and `j + 1`, with the result of Push(j, first) and Push(j + 1,
  // second). Two rows that lie wholly within the same destination row and
  // complete nothing go into its sums in one pass.
  void PushPair(uint32_t j, const uint8_t* first, const uint8_t* second, const Emit& emit);
  // The first source row not yet needless (UINT32_MAX once finished).
  uint32_t FirstRowNeeded() const;
  bool Finished() const { return m_next >= m_end; }
  uint32_t GetWidth() const { return m_width; }

 private:
  std::shared_ptr<const CResampler::Taps> m_x, m_y;
  uint32_t m_width;
  bool m_integer;
  uint32_t m_begin, m_next, m_end;  // first, next and end of the destination rows
  std::vector<uint32_t> m_firstNeeded;  // per destination row from m_begin
  uint32_t m_capacity = 1;  // filtered rows kept, by source row modulo this
  // Integer averaging sums each destination row's source rows first and
  // filters the sum horizontally once (exact integers, so the order of the
  // sums changes nothing). Open destination rows, by row modulo m_open.
  bool m_columnsFirst = false;
  uint32_t m_open = 0;
  size_t m_sourceValues = 0;  // values of a source row the taps reach
  bool m_narrowSums = false;            // column sums of 16 bits
  uint32_t m_boxX = 0;  // k when destination column x sums source columns k * x .. k * x + k - 1
  std::vector<uint32_t> m_columnSums;  // 16- or 32-bit sums per open row
  std::vector<uint8_t> m_columnStarted;  // per open row: has a source row yet
  // 32-bit sums: the source rows that lie wholly within a destination row
  // (weight m_wholeUnits) are first added up plainly, 16 bits wide, and
  // enter the sums once, when the destination row is made.
  uint16_t m_wholeUnits = 0;  // 0: not done so
  std::vector<uint16_t> m_wholeSums;
  std::vector<uint8_t> m_wholeStarted;
  std::vector<uint32_t> m_rowsInt;
  std::vector<double> m_rowsDouble;
  std::vector<uint64_t> m_accInt;
  std::vector<double> m_accDouble;
  std::vector<uint8_t> m_result;

  template <typename Sum>
  void PushColumnsFirst(uint32_t j, const uint8_t* bgr, const Emit& emit);
  // The destination row that rows j and j + 1 both lie wholly within, when
  // no other takes them and neither is its last row; m_end otherwise.
  uint32_t WholePairRow(uint32_t j) const;
};

class CPaletteMapper;

// Stores result rows (blue, green, red) into a picture of the destination
// depth: copied into 24-bit pictures, mapped to the nearest entry of the
// palette of `target` otherwise (the palette is copied here).
class CResampleRowWriter {
 public:
  explicit CResampleRowWriter(const CKitImage& target);
  ~CResampleRowWriter();
  void Write(const uint8_t* bgr, uint32_t yFromTop, CKitImage& out);

 private:
  std::unique_ptr<CPaletteMapper> m_mapper;
};

// Expands `width` 8-bit palette indices to blue, green, red bytes through a
// 256-entry colour table.
void ExpandPaletteRow(const uint8_t* indices, uint32_t width, const RgbQuad* colors, uint8_t* bgr);

class CKitWorkerPool;

// CKitImage::ResampleTo with the destination rows split into one band per
// task `pool` may run at once, computed at the same time while the calling
// thread waits. The result is the same for every band count; a null pool or
// one that runs its tasks inside Submit computes on the calling thread.
// Memory that cannot be had in any band fails the call
// (KitErrorCode::NoMemory) after every band has ended, and so do bands
// skipped for an abort (KitErrorCode::Aborted); `out` is then unchanged.
bool ResampleBanded(const CKitImage& source, uint32_t newWidth, uint32_t newHeight, CKitImage& out,
                    CKitWorkerPool* pool);
// The same with a task group of `threads` workers made for this call (1 or
// 0: on the calling thread only).
bool ResampleBanded(const CKitImage& source, uint32_t newWidth, uint32_t newHeight, CKitImage& out,
                    uint32_t threads);

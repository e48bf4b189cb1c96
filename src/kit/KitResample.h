// Resampling engine behind CKitImage::Resample, ResampleTo and
// ResamplePreview. Separable: each axis has a table of source taps per
// destination coordinate; a destination row is the vertical weighted sum of
// horizontally filtered source rows.
//
// ComputeRows works on any band of destination rows and only reads the
// source and the tables, so bands can be given to different threads.
#pragma once

#include <cstdint>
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
  Taps m_x, m_y;
};

class CKitWorkerPool;

// CKitImage::ResampleTo with the destination rows split into one band per
// thread of `pool`, computed at the same time while the calling thread
// waits. The result is the same for every thread count; a null pool or one
// without threads computes on the calling thread. Memory that cannot be had
// in any band fails the call (KitErrorCode::NoMemory) after every band has
// ended; `out` is then unchanged.
bool ResampleBanded(const CKitImage& source, uint32_t newWidth, uint32_t newHeight, CKitImage& out,
                    CKitWorkerPool* pool);
// The same with a pool of `threads` workers made for this call (1 or 0: on
// the calling thread only).
bool ResampleBanded(const CKitImage& source, uint32_t newWidth, uint32_t newHeight, CKitImage& out,
                    uint32_t threads);

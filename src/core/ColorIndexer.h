// Palette learning and colour mapping for palette-mode output.
//
// CColorIndexer is a NeuQuant self-organising colour quantizer: a chain of
// neurons, each one colour, is pulled towards pixels sampled from a 24-bit
// picture; a per-neuron bias keeps rarely winning neurons in play. It learns
// with integer arithmetic only, so the same picture always gives the same
// palette on every platform.
//
// MapToPalette / NearestPaletteIndex map 24-bit pixels onto a learned
// palette through a caller-owned lookup cache of kColorCacheSize bytes (one
// byte per 18-bit colour key made of the top 6 bits of red, green, blue).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kit/KitImage.h"
#include "kit/KitStatus.h"

class CLearningSamples;

// The CColorIndexer constructor throws kNotEnoughMemoryText (KitStatus.h) as
// a plain `const char*` (catch (const char*)) when its arrays cannot be
// allocated.

// Size in bytes of the lookup cache that MapToPalette/NearestPaletteIndex use.
inline constexpr size_t kColorCacheSize = 262144;

class CColorIndexer {
 public:
  // Allocates the network for `neuronCount` neurons (256 for every caller in
  // this program; values below 1 are treated as 1). Throws
  // kNotEnoughMemoryText (a const char*) when an allocation fails; nothing
  // stays allocated then.
  explicit CColorIndexer(int32_t neuronCount = 256);
  ~CColorIndexer();
  CColorIndexer(const CColorIndexer&) = delete;
  CColorIndexer& operator=(const CColorIndexer&) = delete;

  int32_t GetNeuronCount() const { return m_netSize; }

  // Learns a palette from a 24-bit picture. The first N - k neurons are
  // learned; the last k entries become `reserved[0..k-1]` in order (k is
  // clamped to 0..N). Writes blue, green and red of palette[0..N-1]; the
  // fourth byte of each entry is left as it was. `palette` may be the same
  // array as `reserved`. False (nothing written) when the picture is not a
  // valid 24-bit picture, or when the thread's abort flag (KitAbortRequested)
  // stops the learning (recorded as KitErrorCode::Aborted).
  bool BuildPalette(const CKitImage& image, int32_t reservedCount, const RgbQuad* reserved,
                    int32_t samplingFactor, RgbQuad* palette);
  // The same from the samples of a picture gathered beforehand (the picture
  // itself is not needed); false when there are none or the abort flag
  // stops the learning.
  bool BuildPalette(const CLearningSamples& samples, int32_t reservedCount, const RgbQuad* reserved,
                    RgbQuad* palette);

  // Learns a palette as BuildPalette does and converts the picture to 8 bits
  // with it (palette entry i = neuron i). The result replaces the content of
  // `target`, or of `image` itself when `target` is null. False (nothing
  // changed) when the picture is not a valid 24-bit picture, the 8-bit
  // result cannot be created or the thread's abort flag stops the work.
  bool QuantizeImage(CKitImage& image, int32_t reservedCount, const RgbQuad* reserved,
                     int32_t samplingFactor, CKitImage* target = nullptr);

  // QuantizeImage for a picture that passes by rows: learns from the
  // samples, keeps the palette (GetQuantizedPalette) and prepares the
  // search; QuantizeRow then maps the rows one by one, in any order, with
  // the indices QuantizeImage gives. False when there are no samples or the
  // abort flag stops the learning.
  bool LearnForQuantizing(const CLearningSamples& samples, int32_t reservedCount,
                          const RgbQuad* reserved);
  // The N palette entries learned by LearnForQuantizing (entry i = neuron i).
  const RgbQuad* GetQuantizedPalette() const { return m_learned.data(); }
  // `width` pixels (blue, green, red) to palette indices.
  void QuantizeRow(const uint8_t* bgr, uint32_t width, uint8_t* indices);

  // The step (in bytes) by which learning walks the pixel sequence of
  // `length` bytes: 3 x the first of 499, 491, 487 that does not divide the
  // length, else 3 x 503.
  static int32_t LearningStep(int64_t length);
  // The sampling factor learning really uses for a width x height picture:
  // 1 when the factor is at least width x height / 100 (so pictures of fewer
  // than 100 pixels are learned pixel by pixel) or below 1.
  static int32_t EffectiveSamplingFactor(uint32_t width, uint32_t height, int32_t samplingFactor);

 private:
  // False when the thread's abort flag stopped the learning.
  bool Learn(const CLearningSamples& samples, int32_t reservedCount, const RgbQuad* reserved);
  void InitNetwork();
  bool LearnSamples(const CLearningSamples& samples);
  int32_t Contest(int32_t b, int32_t g, int32_t r);
  void MoveNeighbours(int32_t rad, int32_t winner, int32_t b, int32_t g, int32_t r);
  // Moves neuron i towards the colour by weight / divisor of the way.
  void Pull(int32_t i, int64_t weight, int64_t divisor, int32_t b, int32_t g, int32_t r) {
    m_blue[i] -= static_cast<int32_t>(weight * (m_blue[i] - b) / divisor);
    m_green[i] -= static_cast<int32_t>(weight * (m_green[i] - g) / divisor);
    m_red[i] -= static_cast<int32_t>(weight * (m_red[i] - r) / divisor);
  }
  void SetRadiusWeights(int32_t rad, int32_t alpha);
  void Unbias();
  void BuildGreenIndex();
  int32_t SearchGreenIndex(int32_t b, int32_t g, int32_t r) const;

  int32_t m_netSize = 0;        // N
  int32_t m_inUse = 0;          // neurons learned right now (N - reserved)
  int32_t m_lastPosition = 0;   // N - 1
  int32_t m_initRadius = 0;     // N / 8, at least 1
  int32_t m_initRadiusScaled = 0;
  int32_t (*m_network)[4] = nullptr;  // blue, green, red, index
  // The learning state, channel by channel, each array rounded up to whole
  // blocks of contest lanes: one allocation holding blue, green, red, bias
  // and frequency.
  int32_t* m_learning = nullptr;
  int32_t* m_blue = nullptr;
  int32_t* m_green = nullptr;
  int32_t* m_red = nullptr;
  int32_t* m_bias = nullptr;
  int32_t* m_freq = nullptr;
  int32_t* m_radiusWeights = nullptr;
  int32_t m_greenIndex[256] = {};
  std::vector<RgbQuad> m_learned;  // palette of LearnForQuantizing
  // Colours met by QuantizeRow and their indices, by a hash of the colour.
  static constexpr uint32_t kMemoBits = 16;
  static constexpr uint32_t kNoColour = 0xFFFFFFFFu;
  std::vector<uint32_t> m_memoKeys;
  std::vector<uint8_t> m_memoValues;
};

// Maps a 24-bit picture onto `palette`: the result is an 8-bit picture of the
// same size whose palette holds the first `paletteCount` entries (at most
// 256; the rest black) and whose pixels are NearestPaletteIndex of the source
// pixels, visited row by row in storage order. The result replaces the
// picture. False (picture unchanged) for a picture that is not valid 24-bit,
// when the 8-bit picture cannot be created or when the thread's abort flag
// is set (tested once per row).
//
// `cache` is kColorCacheSize bytes, zero-filled before the first use; it may
// be null (every pixel is then searched). The first colour looked up for a
// key decides the index for every colour sharing that key for as long as the
// cache lives. The functions keep no other state; callers that map several
// pictures concurrently with one cache must serialise their lookups
// themselves if the first-lookup rule has to follow a fixed order.
bool MapToPalette(CKitImage& image, int paletteCount, const RgbQuad* palette, uint8_t* cache);

// MapToPalette over a cache that is only read: a key whose byte is still 0
// is searched without being stored. Pictures can be mapped this way on
// several threads at once while the cache is not being written to the keys
// they read; filled in advance in the order of a sequential run, the cache
// gives the sequential run's indices.
bool MapToPaletteFilled(CKitImage& image, int paletteCount, const RgbQuad* palette,
                        const uint8_t* cache);

// Looks up every colour of a 24-bit picture in the order MapToPalette meets
// them, storing the answers in `cache` as MapToPalette would, without
// mapping. Filling the cache this way for pictures in the order a sequential
// run maps them lets MapToPaletteFilled give that run's indices.
void FillColorCache(const CKitImage& image, int paletteCount, const RgbQuad* palette, uint8_t* cache);

// The palette index for a colour: the cached byte for the colour's key when
// it is not 0; otherwise the first of entries 1..count-1 with the smallest
// sum of squared channel differences (an exact match ends the search; entry 0
// is never a result; 0 when count <= 1), which is then stored in the cache.
uint8_t NearestPaletteIndex(uint8_t red, uint8_t green, uint8_t blue, int paletteCount,
                            const RgbQuad* palette, uint8_t* cache);

// The 18-bit cache key of a colour.
inline uint32_t ColorCacheKey(uint8_t red, uint8_t green, uint8_t blue) {
  return (uint32_t(red >> 2) << 12) | (uint32_t(green >> 2) << 6) | uint32_t(blue >> 2);
}

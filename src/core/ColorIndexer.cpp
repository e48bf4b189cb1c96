/*
 * Learns a palette from sampled 24-bit pixels and turns pictures into 8-bit ones. Learn seeds the
 * neurons with InitNetwork, runs every sample through Contest, Pull and MoveNeighbours, then
 * rounds the result into m_network with Unbias. BuildPalette copies that network out, while
 * LearnForQuantizing saves it and sorts it by green so that QuantizeRow can search it; QuantizeRow
 * therefore needs a successful LearnForQuantizing first. All steps share the member arrays, so one
 * object can do only one job at a time. The free functions at the end use none of this state: they
 * map onto a given palette through CNearestColor and the caller's cache.
 */
#include "core/ColorIndexer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "core/LearningSamples.h"
#include "kit/KitStatus.h"
#include "kit/NearestColor.h"

namespace {

// Learning constants. Colours are fixed point with 4 fraction bits while
// learning; alpha and the neighbourhood radius are scaled as noted.
constexpr int32_t kColorShift = 4;          // 0..255 -> 0..4080
// One win costs 65536 of bias, and 65536 >> 12 is 16, so each win handicaps a neuron by 16
// distance units, which is one 8-bit level in one channel.
constexpr int32_t kBiasToDistanceShift = 12;
constexpr int32_t kFreqShift = 10;          // frequency loses freq >> 10 per contest
constexpr int32_t kBiasGainShift = 10;      // ... and the bias gains that << 10
constexpr int32_t kWinnerFreqGain = 64;
// Must equal kWinnerFreqGain << kBiasGainShift (64 << 10). With that, bias + 1024 * freq of a
// neuron stays constant through a whole learning run, which also keeps the bias bounded.
constexpr int32_t kWinnerBiasLoss = 65536;
constexpr int32_t kInitialFreq = 65536;
constexpr int32_t kAlphaStart = 1024;
constexpr int32_t kAlphaDivisor = 1024;
constexpr int32_t kRadiusScale = 64;
constexpr int32_t kRadiusDecay = 30;
constexpr int32_t kRadiusWeightScale = 256;
// kAlphaDivisor * kRadiusWeightScale (1024 * 256), because a radius weight carries both scales.
constexpr int64_t kNeighbourDivisor = 262144;
constexpr int32_t kAlphaDecrementBase = 30;
constexpr int32_t kDeltaDivisor = 100;

inline int32_t Abs(int32_t v) { return v < 0 ? -v : v; }

// While learning, the neurons are held channel by channel and contested in
// blocks of this many, one neuron per lane, so the compiler can use vector
// instructions. The lanes past the last neuron in use hold neurons too far
// away to win, whose frequency and bias stay 0.
constexpr int32_t kLanes = 4;
// Learned channels stay below 4096, so three channels of this size lose every contest even against
// a heavily handicapped neuron, and their sum still fits 32 bits.
constexpr int32_t kOutOfReach = 1 << 20;
inline int32_t RoundUpToLanes(int32_t n) { return (n + kLanes - 1) / kLanes * kLanes; }
typedef int32_t Lanes __attribute__((vector_size(kLanes * sizeof(int32_t))));
// Copying through memcpy means the pointer needs no vector alignment.
inline Lanes LoadLanes(const int32_t* from) {
  Lanes lanes;
  std::memcpy(&lanes, from, sizeof(lanes));
  return lanes;
}
inline void StoreLanes(int32_t* to, const Lanes& lanes) { std::memcpy(to, &lanes, sizeof(lanes)); }

// Radius in whole neurons for a scaled radius; 0 when 1 or less.
inline int32_t RadiusOf(int32_t radiusScaled) {
  int32_t rad = radiusScaled / kRadiusScale;
  // A radius of 1 would move nobody, since MoveNeighbours treats winner - rad and winner + rad as
  // exclusive bounds. Scaled 2048 gives 32; scaled 127 gives 1 and so 0.
  return rad <= 1 ? 0 : rad;
}

bool IsLearnable(const CKitImage& image) { return image.IsValid() && image.GetBpp() == 24; }

// Learning tests the thread's abort flag once per this many samples (a few
// milliseconds of work), mapping once per row.
constexpr int64_t kSamplesPerAbortTest = 4096;

bool FailAborted() { return KitFail(KitErrorCode::Aborted, "colour indexing: aborted"); }

}  // namespace

CColorIndexer::CColorIndexer(int32_t neuronCount) {
  // Beyond this count the scaled radius no longer fits the learner's 32-bit
  // arithmetic; such a network cannot be held either way.
  constexpr int32_t kMaxNeurons = 1 << 24;
  if (neuronCount > kMaxNeurons) throw kNotEnoughMemoryText;
  m_netSize = neuronCount < 1 ? 1 : neuronCount;
  m_inUse = m_netSize;
  m_lastPosition = m_netSize - 1;
  // Also the length of m_radiusWeights: the radius only shrinks while learning, so no later radius
  // needs more weights. 256 neurons give 32.
  m_initRadius = m_netSize / 8;
  if (m_netSize <= 7) m_initRadius = 1;
  m_initRadiusScaled = m_initRadius * kRadiusScale;

  const size_t n = static_cast<size_t>(m_netSize);
  const size_t lanes = static_cast<size_t>(RoundUpToLanes(m_netSize));
  m_network = new (std::nothrow) int32_t[n][4];
  m_learning = new (std::nothrow) int32_t[5 * lanes];
  m_radiusWeights = new (std::nothrow) int32_t[static_cast<size_t>(m_initRadius)];
  // The destructor does not run when a constructor throws, so whatever was allocated has to be
  // released here.
  if (!m_network || !m_learning || !m_radiusWeights) {
    delete[] m_network;
    delete[] m_learning;
    delete[] m_radiusWeights;
    m_network = nullptr;
    m_learning = m_radiusWeights = nullptr;
    throw kNotEnoughMemoryText;
  }
  m_blue = m_learning;
  m_green = m_blue + lanes;
  m_red = m_green + lanes;
  m_bias = m_red + lanes;
  m_freq = m_bias + lanes;
}

CColorIndexer::~CColorIndexer() {
  delete[] m_network;
  delete[] m_learning;
  delete[] m_radiusWeights;
}

// The steps are multiples of 3, so a walk always lands on the first byte of a pixel. A prime that
// does not divide the length keeps a wrapping walk from returning early to the same pixels. For
// 800 x 600, the length 1440000 leaves 385 modulo 499, so the step is 1497.
int32_t CColorIndexer::LearningStep(int64_t length) {
  if (length % 499 != 0) return 3 * 499;
  if (length % 491 != 0) return 3 * 491;
  if (length % 487 != 0) return 3 * 487;
  return 3 * 503;
}

int32_t CColorIndexer::EffectiveSamplingFactor(uint32_t width, uint32_t height,
                                               int32_t samplingFactor) {
  // Widened before multiplying, as the product can exceed 32 bits. For 640 x 480 the limit is
  // 307200 / 100 = 3072, so factors 1 to 3071 are kept and larger ones become 1.
  const int64_t pixels = int64_t(width) * int64_t(height);
  // A factor below 1 would divide by zero when counting samples.
  if (samplingFactor < 1 || samplingFactor >= pixels / 100) return 1;
  return samplingFactor;
}

// Spreads the neurons evenly along the grey diagonal, from black up to nearly white. With 256 in
// use, neuron 1 starts at 16 (level 1), neuron 255 at 4080 (level 255), and each has frequency
// 256.
void CColorIndexer::InitNetwork() {
  const int32_t n = m_inUse;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t v = static_cast<int32_t>(int64_t(i) * 4096 / n);
    m_blue[i] = m_green[i] = m_red[i] = v;
    m_freq[i] = kInitialFreq / n;
    m_bias[i] = 0;
  }
  // Refilled on every run because m_inUse varies with the reserved count: a slot that held a real
  // neuron last time may be padding now.
  for (int32_t i = n; i < RoundUpToLanes(n); ++i) {
    m_blue[i] = m_green[i] = m_red[i] = kOutOfReach;
    m_freq[i] = m_bias[i] = 0;
  }
}

void CColorIndexer::SetRadiusWeights(int32_t rad, int32_t alpha) {
  // The weight falls off with the square of the distance j. With rad 32 and alpha 1024, j = 0
  // gives 262144, a full move, and j = 16 gives 192 * 1024, three quarters of one. A radius of 0
  // skips the loop and with it the division by rad2.
  const int32_t rad2 = rad * rad;
  for (int32_t j = 0; j < rad; ++j)
    m_radiusWeights[j] = ((rad2 - j * j) * kRadiusWeightScale / rad2) * alpha;
}

// Finds two winners in one pass. The neuron nearest by plain distance is charged for winning, but
// the one returned, which the caller moves, is nearest after the bias correction. Frequent winners
// are thus handicapped and other neurons get their turn.
int32_t CColorIndexer::Contest(int32_t b, int32_t g, int32_t r) {
  // Each lane keeps the first of its neurons nearest the colour (with and
  // without bias); the first of the lanes' bests is the first overall.
  Lanes bestDist, bestPos, bestBiasDist, bestBiasPos, position;
  for (int32_t j = 0; j < kLanes; ++j) {
    // Larger than any distance, so the first block always replaces these starting values.
    bestDist[j] = bestBiasDist[j] = INT32_MAX;
    bestPos[j] = bestBiasPos[j] = position[j] = j;
  }
  // Subtracting a zero vector from a scalar copies the scalar into every lane.
  const Lanes blueOf = b - Lanes{}, greenOf = g - Lanes{}, redOf = r - Lanes{};
  const int32_t end = RoundUpToLanes(m_inUse);
  for (int32_t i = 0; i < end; i += kLanes, position += kLanes) {
    const Lanes db = LoadLanes(m_blue + i) - blueOf;
    const Lanes dg = LoadLanes(m_green + i) - greenOf;
    const Lanes dr = LoadLanes(m_red + i) - redOf;
    const Lanes dist = (db < 0 ? -db : db) + (dg < 0 ? -dg : dg) + (dr < 0 ? -dr : dr);
    // Strictly less, so on a tie a lane keeps its earlier neuron. The comparison yields a mask,
    // and the selections below pick lane by lane.
    const Lanes nearer = dist < bestDist;
    bestPos = nearer ? position : bestPos;
    bestDist = nearer ? dist : bestDist;
    Lanes bias = LoadLanes(m_bias + i);
    // Uses the bias as it stood before this contest; the update follows below. A negative bias
    // makes the neuron look farther away.
    const Lanes biasDist = dist - (bias >> kBiasToDistanceShift);
    const Lanes biasNearer = biasDist < bestBiasDist;
    bestBiasPos = biasNearer ? position : bestBiasPos;
    bestBiasDist = biasNearer ? biasDist : bestBiasDist;
    Lanes freq = LoadLanes(m_freq + i);
    // Frequencies below 1024 lose nothing. With 256 neurons in use each starts at 256 and first
    // decays after 12 wins (256 + 12 * 64 = 1024), so there the bias never rises above 0 and works
    // purely as a penalty on winners.
    const Lanes betaFreq = freq >> kFreqShift;
    freq -= betaFreq;
    bias += betaFreq << kBiasGainShift;
    StoreLanes(m_freq + i, freq);
    StoreLanes(m_bias + i, bias);
  }
  // Lanes that tie are settled by the lower position, giving the neuron a one-by-one scan would
  // find: equal distances at positions 8 and 5 give 5. Without this the palette would depend on
  // kLanes.
  int32_t winner = 0, biased = 0;
  for (int32_t j = 1; j < kLanes; ++j) {
    if (bestDist[j] < bestDist[winner] || (bestDist[j] == bestDist[winner] && bestPos[j] < bestPos[winner]))
      winner = j;
    if (bestBiasDist[j] < bestBiasDist[biased] ||
        (bestBiasDist[j] == bestBiasDist[biased] && bestBiasPos[j] < bestBiasPos[biased]))
      biased = j;
  }
  m_freq[bestPos[winner]] += kWinnerFreqGain;
  m_bias[bestPos[winner]] -= kWinnerBiasLoss;
  return bestBiasPos[biased];
}

void CColorIndexer::MoveNeighbours(int32_t rad, int32_t winner, int32_t b, int32_t g,
                                   int32_t r) {
  // Both bounds are exclusive and clipped to the neurons in use, so reserved entries and padding
  // are never moved. With winner 2 and rad 5 this pulls 3 and 1, then 4 and 0, then 5 and 6.
  const int32_t lo = std::max(winner - rad, -1);
  const int32_t hi = std::min(winner + rad, m_inUse);
  int32_t up = winner + 1;
  int32_t down = winner - 1;
  // Starts at 1 because LearnSamples has already pulled the winner itself. It stays below rad,
  // within the weights that SetRadiusWeights filled.
  int32_t m = 1;
  while (up < hi || down > lo) {
    const int64_t w = m_radiusWeights[m++];
    if (up < hi) Pull(up++, w, kNeighbourDivisor, b, g, r);
    if (down > lo) Pull(down--, w, kNeighbourDivisor, b, g, r);
  }
}

bool CColorIndexer::LearnSamples(const CLearningSamples& samples) {
  const int32_t f = samples.GetFactor();
  const int64_t count = int64_t(samples.GetCount());
  int64_t delta = count / kDeltaDivisor;
  // With fewer than 100 samples the division gives 0, which would break the modulo below.
  // Otherwise alpha and radius shrink about a hundred times or more: 307200 samples give a step of
  // 3072.
  if (delta == 0) delta = 1;
  // Sparser sampling cools more slowly: factor 1 removes a 30th of alpha per step, factor 10 a
  // 33rd.
  const int32_t alphaDecrement = kAlphaDecrementBase + (f - 1) / 3;
  int32_t alpha = kAlphaStart;
  int32_t radius = m_initRadiusScaled;
  int32_t rad = RadiusOf(radius);
  SetRadiusWeights(rad, alpha);

  const uint8_t* px = samples.GetPixels();
  for (int64_t i = 1; i <= count; ++i, px += 3) {
    // Since i starts at 1, runs of fewer than 4096 samples never test the flag. Stopping here
    // leaves the neurons half learned, and Unbias is not reached.
    if (i % kSamplesPerAbortTest == 0 && KitAbortRequested()) return FailAborted();
    const int32_t b = int32_t(px[0]) << kColorShift;
    const int32_t g = int32_t(px[1]) << kColorShift;
    const int32_t r = int32_t(px[2]) << kColorShift;

    const int32_t winner = Contest(b, g, r);
    // At the initial alpha of 1024 this is a full move: the neuron takes on the sample's colour
    // exactly.
    Pull(winner, alpha, kAlphaDivisor, b, g, r);
    if (rad > 0) MoveNeighbours(rad, winner, b, g, r);

    if (i % delta == 0) {
      // Falls from 1024 to 990 in the first step. Integer division stops the decay once alpha is
      // below alphaDecrement, so it never reaches 0 and late samples still move their winner.
      alpha -= alpha / alphaDecrement;
      radius -= radius / kRadiusDecay;
      rad = RadiusOf(radius);
      // The weights depend on both alpha and rad, so they are rebuilt after both have changed.
      SetRadiusWeights(rad, alpha);
    }
  }
  return true;
}

void CColorIndexer::Unbias() {
  for (int32_t i = 0; i < m_inUse; ++i) {
    const int32_t learned[3] = {m_blue[i], m_green[i], m_red[i]};
    for (int c = 0; c < 3; ++c) {
      // Adds half a level before dropping the fraction bits: 1000 becomes 63. Values from 4088 up
      // round to 256, hence the cap at 255. No lower bound is needed, because a pull never carries
      // a neuron past the sample.
      const int32_t v = (learned[c] + (1 << (kColorShift - 1))) >> kColorShift;
      m_network[i][c] = std::min(v, 255);
    }
    // BuildGreenIndex reorders the rows, so each one carries its palette index with it.
    m_network[i][3] = i;
  }
}

bool CColorIndexer::Learn(const CLearningSamples& samples, int32_t reservedCount,
                          const RgbQuad* reserved) {
  int32_t k = std::clamp(reservedCount, 0, m_netSize);
  if (!reserved) k = 0;
  const int32_t n = m_netSize - k;
  // When every entry is reserved there is nothing to learn, and the samples are not looked at.
  if (k < m_netSize) {
    // Limits initialisation, contests and pulls to the first n neurons. It is set back to
    // m_netSize on both ways out.
    m_inUse = n;
    InitNetwork();
    if (!LearnSamples(samples)) {
      m_inUse = m_netSize;
      return false;
    }
    Unbias();
    m_inUse = m_netSize;
  }
  // Copy the reserved colours before anything is written to the palette:
  // callers may pass the palette itself as the reserved array.
  for (int32_t i = 0; i < k; ++i) {
    m_network[n + i][0] = reserved[i].blue;
    m_network[n + i][1] = reserved[i].green;
    m_network[n + i][2] = reserved[i].red;
    m_network[n + i][3] = n + i;
  }
  return true;
}

bool CColorIndexer::BuildPalette(const CKitImage& image, int32_t reservedCount,
                                 const RgbQuad* reserved, int32_t samplingFactor,
                                 RgbQuad* palette) {
  if (!IsLearnable(image) || !palette) return false;
  CLearningSamples samples;
  if (!samples.Begin(image.GetWidth(), image.GetHeight(), samplingFactor)) return false;
  samples.TakeImage(image);
  return BuildPalette(samples, reservedCount, reserved, palette);
}

bool CColorIndexer::BuildPalette(const CLearningSamples& samples, int32_t reservedCount,
                                 const RgbQuad* reserved, RgbQuad* palette) {
  if (samples.GetCount() == 0 || !palette) return false;
  if (!Learn(samples, reservedCount, reserved)) return false;
  for (int32_t i = 0; i < m_netSize; ++i) {
    palette[i].blue = static_cast<uint8_t>(m_network[i][0]);
    palette[i].green = static_cast<uint8_t>(m_network[i][1]);
    palette[i].red = static_cast<uint8_t>(m_network[i][2]);
  }
  return true;
}

// Selection sort of the network by green that fills m_greenIndex along the way: for each green
// level, the position where SearchGreenIndex starts. Greens must lie in 0..255, as they index the
// table.
void CColorIndexer::BuildGreenIndex() {
  int32_t previousGreen = 0;
  int32_t runStart = 0;
  for (int32_t i = 0; i < m_netSize; ++i) {
    int32_t smallPos = i;
    int32_t smallGreen = m_network[i][1];
    for (int32_t j = i + 1; j < m_netSize; ++j) {
      if (m_network[j][1] < smallGreen) {
        smallPos = j;
        smallGreen = m_network[j][1];
      }
    }
    if (smallPos != i) std::swap(m_network[i], m_network[smallPos]);
    // A run of equal greens has ended, so its level points to the run's middle and the skipped
    // levels point to the start of the next run. Sorted greens 0, 0, 10, 10, 200 give level 0
    // position 1, levels 1 to 9 position 2, level 10 position 3, and levels 11 to 255 position 4.
    if (smallGreen != previousGreen) {
      m_greenIndex[previousGreen] = (runStart + i) >> 1;
      for (int32_t j = previousGreen + 1; j < smallGreen; ++j) m_greenIndex[j] = i;
      previousGreen = smallGreen;
      runStart = i;
    }
  }
  m_greenIndex[previousGreen] = (runStart + m_lastPosition) >> 1;
  for (int32_t j = previousGreen + 1; j < 256; ++j) m_greenIndex[j] = m_lastPosition;
}

// Walks outwards from the green level's position, alternating up and down, and returns the
// original index of the neuron with the smallest sum of channel differences. As the network is
// sorted by green, a green gap no smaller than the best distance rules out everything further that
// way.
int32_t CColorIndexer::SearchGreenIndex(int32_t b, int32_t g, int32_t r) const {
  // Above the largest possible distance, 3 * 255 = 765, so the first neuron examined is always
  // accepted.
  int32_t bestDist = 1000;
  int32_t best = 0;
  int32_t up = m_greenIndex[g];
  int32_t down = up - 1;
  while (up < m_netSize || down >= 0) {
    if (up < m_netSize) {
      const int32_t* n = m_network[up];
      int32_t dist = n[1] - g;
      if (dist >= bestDist) {
        up = m_netSize;
      } else {
        ++up;
        // The gap can be negative: for a green above the highest neuron the walk starts at the
        // last position, whose green is below g.
        dist = Abs(dist) + Abs(n[0] - b);
        // Blue alone may already disqualify the neuron, which saves the red step.
        if (dist < bestDist) {
          dist += Abs(n[2] - r);
          if (dist < bestDist) {
            bestDist = dist;
            best = n[3];
          }
        }
      }
    }
    if (down >= 0) {
      const int32_t* n = m_network[down];
      int32_t dist = g - n[1];
      if (dist >= bestDist) {
        down = -1;
      } else {
        --down;
        dist = Abs(dist) + Abs(n[0] - b);
        if (dist < bestDist) {
          dist += Abs(n[2] - r);
          if (dist < bestDist) {
            bestDist = dist;
            best = n[3];
          }
        }
      }
    }
  }
  return best;
}

bool CColorIndexer::LearnForQuantizing(const CLearningSamples& samples, int32_t reservedCount,
                                       const RgbQuad* reserved) {
  if (samples.GetCount() == 0) return false;
  if (!Learn(samples, reservedCount, reserved)) return false;
  // The palette in neuron order, before the search sorts the network.
  m_learned.assign(size_t(m_netSize), RgbQuad{});
  // Saved from the unsorted rows, so that entry i matches the index stored in a row's fourth
  // column.
  for (int32_t i = 0; i < m_netSize; ++i)
    m_learned[size_t(i)] = MakeRgb(static_cast<uint8_t>(m_network[i][2]),
                                   static_cast<uint8_t>(m_network[i][1]),
                                   static_cast<uint8_t>(m_network[i][0]));
  BuildGreenIndex();
  // The search's answer depends on the colour alone: colours met before are
  // remembered (pictures repeat their colours a great deal).
  m_memoKeys.assign(size_t(1) << kMemoBits, kNoColour);
  // Both tables are reset with each learning, since remembered indices belong to the previous
  // palette. kNoColour lies outside the 24-bit keys, so an unused slot never matches.
  m_memoValues.assign(size_t(1) << kMemoBits, 0);
  return true;
}

// Writes to the memo tables, so calls on the same object must not overlap. Indices are stored as
// bytes, which requires a network of at most 256 neurons.
void CColorIndexer::QuantizeRow(const uint8_t* bgr, uint32_t width, uint8_t* indices) {
  for (uint32_t x = 0; x < width; ++x, bgr += 3) {
    const uint32_t key = uint32_t(bgr[0]) | (uint32_t(bgr[1]) << 8) | (uint32_t(bgr[2]) << 16);
    // The product wraps at 32 bits and its top 16 bits choose the slot; key 1 lands in slot 40503.
    const uint32_t slot = (key * 2654435761u) >> (32 - kMemoBits);
    // The full colour is compared, so two colours sharing a slot evict each other but never
    // receive each other's index.
    if (m_memoKeys[slot] != key) {
      m_memoKeys[slot] = key;
      m_memoValues[slot] = static_cast<uint8_t>(SearchGreenIndex(bgr[0], bgr[1], bgr[2]));
    }
    indices[x] = m_memoValues[slot];
  }
}

bool CColorIndexer::QuantizeImage(CKitImage& image, int32_t reservedCount,
                                  const RgbQuad* reserved, int32_t samplingFactor,
                                  CKitImage* target) {
  if (!IsLearnable(image)) return false;
  const uint32_t width = image.GetWidth();
  const uint32_t height = image.GetHeight();
  // Built apart from the source and handed over at the very end, so an early return leaves both
  // image and target unchanged.
  CKitImage result;
  if (!result.Create(width, height, 8)) return false;

  CLearningSamples samples;
  if (!samples.Begin(width, height, samplingFactor)) return false;
  samples.TakeImage(image);
  if (!LearnForQuantizing(samples, reservedCount, reserved)) return false;
  // The network may hold more or fewer colours than an 8-bit picture's palette, so the smaller
  // count is copied.
  const uint32_t entries = std::min<uint32_t>(uint32_t(m_netSize), result.GetPaletteSize());
  result.SetPalette(m_learned.data(), entries);
  for (uint32_t y = 0; y < height; ++y) {
    if (KitAbortRequested()) return FailAborted();
    QuantizeRow(image.GetRow(y), width, result.GetRow(y));
  }
  (target ? *target : image).Transfer(result);
  return true;
}

namespace {

// Entry 0 of a learned palette is never a result.
CNearestColor PaletteSearch(int count, const RgbQuad* palette) {
  // A null palette is searched as an empty one, whatever count says.
  return CNearestColor(palette, palette ? uint32_t(std::clamp(count, 0, 256)) : 0, 1);
}

// The cached index of a colour, or the nearest one found and cached.
uint8_t CachedNearest(const CNearestColor& search, uint8_t red, uint8_t green, uint8_t blue, uint8_t* cache) {
  // Colours that differ only in the low two bits of a channel share a key. Red 200, green 100,
  // blue 50 gives 50 * 4096 + 25 * 64 + 12 = 206412.
  const uint32_t key = ColorCacheKey(red, green, blue);
  // A stored 0 means empty, so an answer of 0 is searched again each time.
  if (cache && cache[key] != 0) return cache[key];
  const uint8_t best = search.Find(red, green, blue);
  if (cache) cache[key] = best;
  return best;
}

}  // namespace

uint8_t NearestPaletteIndex(uint8_t red, uint8_t green, uint8_t blue, int paletteCount,
                            const RgbQuad* palette, uint8_t* cache) {
  const uint32_t key = ColorCacheKey(red, green, blue);
  // Tested before PaletteSearch so that a hit does not set up a search object.
  if (cache && cache[key] != 0) return cache[key];
  return CachedNearest(PaletteSearch(paletteCount, palette), red, green, blue, cache);
}

namespace {

// Calls `visit(red, green, blue, x)` for every pixel of a 24-bit picture in
// the order mapping meets them: storage rows from 0 (the bottom line) up,
// each row left to right; `beginRow(storageRow)` before each row, which
// stops the visit (false returned) when it returns false.
template <typename BeginRow, typename Visit>
bool VisitPixels(const CKitImage& image, BeginRow beginRow, Visit visit) {
  const uint32_t width = image.GetWidth();
  const uint32_t height = image.GetHeight();
  for (uint32_t y = 0; y < height; ++y) {
    if (!beginRow(y)) return false;
    const uint8_t* src = image.GetRow(y);
    // Pixels are stored blue, green, red, but visit receives red first.
    for (uint32_t x = 0; x < width; ++x, src += 3) visit(src[2], src[1], src[0], x);
  }
  return true;
}

// The 8-bit picture whose pixels are `indexOf(red, green, blue)` of the
// source pixels, in storage order; replaces the source. `count` is already
// clamped to 0..256.
template <typename IndexOf>
bool MapPixels(CKitImage& image, int count, const RgbQuad* palette, IndexOf indexOf) {
  CKitImage result;
  if (!result.Create(image.GetWidth(), image.GetHeight(), 8)) return false;
  if (count > 0) result.SetPalette(palette, static_cast<uint32_t>(count));
  // Set by the row callback and used by the pixel callback, which relies on VisitPixels calling
  // beginRow ahead of each row's pixels.
  uint8_t* dst = nullptr;
  const bool visited = VisitPixels(
      image,
      [&](uint32_t y) {
        dst = result.GetRow(y);
        return !KitAbortRequested();
      },
      [&](uint8_t r, uint8_t g, uint8_t b, uint32_t x) { dst[x] = indexOf(r, g, b); });
  // The row callback returns false only for the abort flag, so a stopped visit always means an
  // abort. The source is still intact at this point.
  if (!visited) return FailAborted();
  image.Transfer(result);
  return true;
}

}  // namespace

bool MapToPalette(CKitImage& image, int paletteCount, const RgbQuad* palette, uint8_t* cache) {
  if (!image.IsValid() || image.GetBpp() != 24) return false;
  if (paletteCount > 0 && !palette) return false;
  const int count = std::clamp(paletteCount, 0, 256);
  const CNearestColor search = PaletteSearch(count, palette);
  // Without a cache each colour gets its own nearest entry. With one, it may get the entry of an
  // earlier colour with the same key, so the two results can differ.
  if (!cache) {
    return MapPixels(image, count, palette,
                     [&](uint8_t r, uint8_t g, uint8_t b) { return search.Find(r, g, b); });
  }
  return MapPixels(image, count, palette,
                   [&](uint8_t r, uint8_t g, uint8_t b) { return CachedNearest(search, r, g, b, cache); });
}

bool MapToPaletteFilled(CKitImage& image, int paletteCount, const RgbQuad* palette,
                        const uint8_t* cache) {
  if (!image.IsValid() || image.GetBpp() != 24 || cache == nullptr) return false;
  if (paletteCount > 0 && !palette) return false;
  const int count = std::clamp(paletteCount, 0, 256);
  const CNearestColor search = PaletteSearch(count, palette);
  return MapPixels(image, count, palette, [&](uint8_t r, uint8_t g, uint8_t b) {
    const uint8_t cached = cache[ColorCacheKey(r, g, b)];
    // A miss is searched for this exact colour and not remembered, so two colours sharing an
    // unfilled key can get different indices here.
    return cached != 0 ? cached : search.Find(r, g, b);
  });
}

void FillColorCache(const CKitImage& image, int paletteCount, const RgbQuad* palette, uint8_t* cache) {
  if (!image.IsValid() || image.GetBpp() != 24 || cache == nullptr) return;
  if (paletteCount > 0 && !palette) return;
  const int count = std::clamp(paletteCount, 0, 256);
  const CNearestColor search = PaletteSearch(count, palette);
  // Uses the same traversal as mapping, because order decides the contents: blues 4 and 7 share a
  // key when red and green match, and whichever comes first sets the index for both. The abort
  // flag is not tested here.
  VisitPixels(
      image, [](uint32_t) { return true; },
      [&](uint8_t r, uint8_t g, uint8_t b, uint32_t) { CachedNearest(search, r, g, b, cache); });
}

// TIFF codec on libtiff, reading from memory or a file and writing row by
// row to memory or a file.
//
// Decoding reads the first image of the file. Images whose rows are taken as
// stored (below) are read a strip or a row of tiles at a time, by the same
// reader for whole pictures and for conversions that never hold the
// picture; the others are decoded whole. Palette images (1, 2, 4 or 8
// bits) and grey images (black-is-zero or white-is-zero, up to 8 bits) stay
// palette pictures with their palette, so that our own palette files come
// back exactly; 2-bit images become 4-bit pictures with the values kept.
// Plain 8-bit RGB is copied straight from the strips or tiles. Everything
// else goes through libtiff's RGBA reader and becomes 24-bit, with
// transparent parts laid over white.
//
// Defences against hostile files: every read and seek is checked against the
// data size, and so is every value of the first directory; the declared
// size must fit the picture limits (read by rows, its sides must), and the
// memory the decoded picture needs may be at most kMaxOutputBytesPerByte
// times the input size (that covers what deflate, PackBits and real LZW or fax data
// can expand to, and refuses tiny files that claim huge pictures, before
// anything is allocated); libtiff's single allocations are capped. libtiff
// prints nothing: its error and warning handlers are switched off.
//
// Encoding writes a little-endian TIFF: 24-bit pictures as RGB (8 bits per
// sample, contiguous), palette pictures as palette images of their own depth
// with a 16-bit colour map. Each strip is compressed whole (libdeflate).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <tiffio.h>

#include "kit/KitStatus.h"
#include "kit/codecs/CodecInput.h"
#include "kit/codecs/CodecUtil.h"
#include "kit/codecs/Codecs.h"
#include "kit/codecs/ZlibBuffer.h"

namespace {

constexpr uint64_t kMaxOutputBytesPerByte = 2048;
constexpr tmsize_t kMaxLibraryAllocation = tmsize_t(1) << 30;
constexpr uint64_t kTargetStripBytes = 256 * 1024;

void SilenceLibtiff() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
}

int IgnoreMessage(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// libtiff's last error message on this thread: the reason given when a
// libtiff call fails.
thread_local char t_tiffMessage[256];

int KeepMessage(TIFF*, void*, const char*, const char* format, va_list args) {
  std::vsnprintf(t_tiffMessage, sizeof t_tiffMessage, format, args);
  return 1;
}

// Records a failed libtiff call: its own message when it gave one.
bool TiffFailed(const char* what) {
  if (t_tiffMessage[0] != '\0') return KitFailf(KitErrorCode::Corrupt, "TIFF: %s", t_tiffMessage);
  return KitFailf(KitErrorCode::Corrupt, "TIFF: %s", what);
}

struct TiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

struct OpenOptions {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  OpenOptions() {
    if (options == nullptr) return;
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxLibraryAllocation);
    TIFFOpenOptionsSetErrorHandlerExtR(options, KeepMessage, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, IgnoreMessage, nullptr);
  }
  ~OpenOptions() {
    if (options != nullptr) TIFFOpenOptionsFree(options);
  }
  OpenOptions(const OpenOptions&) = delete;
  OpenOptions& operator=(const OpenOptions&) = delete;
};

// Position arithmetic shared by both streams: the target of a seek, or false
// when it falls before the start or beyond `limit`.
bool SeekTarget(uint64_t pos, uint64_t end, toff_t offset, int whence, uint64_t limit,
                uint64_t& target) {
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = pos;
  else if (whence == SEEK_END) base = end;
  else if (whence != SEEK_SET) return false;
  const auto delta = static_cast<int64_t>(offset);
  if (whence == SEEK_SET) {
    target = offset;
  } else if (delta < 0) {
    const uint64_t back = uint64_t(0) - static_cast<uint64_t>(delta);
    if (back > base) return false;
    target = base - back;
  } else {
    target = base + static_cast<uint64_t>(delta);
    if (target < base) return false;
  }
  return target <= limit;
}

// ---- Reading ----

// libtiff drops a directory entry whose values lie beyond the end of the file
// and carries on, so a truncated file would come out wrong (a palette image
// without its colour map turns grey) instead of being refused. This walks the
// first directory (classic or BigTIFF) and checks every entry of a known type.
bool FirstDirectoryInside(CCodecInput& input) {
  const uint64_t size = input.Size();
  uint8_t head[16] = {};
  if (size < 8 || !input.ReadAt(0, head, size < 16 ? 8 : 16)) return false;
  const bool little = head[0] == 'I' && head[1] == 'I';
  if (!little && !(head[0] == 'M' && head[1] == 'M')) return false;
  auto value = [&](const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      const uint64_t b = p[i];
      v |= little ? b << (8 * i) : b << (8 * (bytes - 1 - i));
    }
    return v;
  };
  const uint64_t magic = value(head + 2, 2);
  if (magic != 42 && magic != 43) return false;
  const bool big = magic == 43;
  if (big && size < 16) return false;
  const uint64_t ifd = big ? value(head + 8, 8) : value(head + 4, 4);
  const int countBytes = big ? 8 : 2;
  const uint64_t entryBytes = big ? 20 : 12;
  const uint64_t inlineBytes = big ? 8 : 4;
  uint8_t count[8] = {};
  if (ifd > size || size - ifd < uint64_t(countBytes) || !input.ReadAt(ifd, count, size_t(countBytes))) {
    return false;
  }
  const uint64_t entries = value(count, countBytes);
  // libtiff itself takes no directory of more entries.
  if (entries > 0xFFFF || entries > (size - ifd - countBytes) / entryBytes) return false;
  for (uint64_t i = 0; i < entries; ++i) {
    uint8_t entry[20] = {};
    if (!input.ReadAt(ifd + countBytes + i * entryBytes, entry, size_t(entryBytes))) return false;
    uint64_t unit = 0;
    switch (value(entry + 2, 2)) {
      case TIFF_BYTE: case TIFF_ASCII: case TIFF_SBYTE: case TIFF_UNDEFINED: unit = 1; break;
      case TIFF_SHORT: case TIFF_SSHORT: unit = 2; break;
      case TIFF_LONG: case TIFF_SLONG: case TIFF_FLOAT: case TIFF_IFD: unit = 4; break;
      case TIFF_RATIONAL: case TIFF_SRATIONAL: case TIFF_DOUBLE:
      case TIFF_LONG8: case TIFF_SLONG8: case TIFF_IFD8: unit = 8; break;
      default: continue;  // libtiff skips entries of unknown types
    }
    const uint64_t n = big ? value(entry + 4, 8) : value(entry + 4, 4);
    if (n > size / unit + 1) return false;
    const uint64_t bytes = n * unit;
    if (bytes <= inlineBytes) continue;
    const uint64_t offset = big ? value(entry + 12, 8) : value(entry + 8, 4);
    if (offset > size || bytes > size - offset) return false;
  }
  return true;
}

// libtiff's access to the input, from memory (mapped) or from a file.
tmsize_t ReadFromInput(thandle_t handle, void* buffer, tmsize_t count) {
  auto* in = static_cast<CCodecInput*>(handle);
  if (count <= 0 || in->Position() >= in->Size()) return 0;
  const uint64_t n = std::min<uint64_t>(uint64_t(count), in->Size() - in->Position());
  // A read that fails (a file cut short since it was opened) reads nothing:
  // libtiff takes -1 for a length when it pads a short strip, and writes
  // before its buffer.
  if (!in->ReadNext(buffer, size_t(n))) return 0;
  return tmsize_t(n);
}

tmsize_t RefuseWrite(thandle_t, void*, tmsize_t) { return -1; }

toff_t SeekInInput(thandle_t handle, toff_t offset, int whence) {
  auto* in = static_cast<CCodecInput*>(handle);
  uint64_t target = 0;
  if (!SeekTarget(in->Position(), in->Size(), offset, whence, in->Size(), target)) {
    return static_cast<toff_t>(-1);
  }
  in->SetPosition(target);
  return target;
}

int CloseNothing(thandle_t) { return 0; }

toff_t InputSize(thandle_t handle) { return static_cast<CCodecInput*>(handle)->Size(); }

int MapInput(thandle_t handle, void** base, toff_t* size) {
  auto* in = static_cast<CCodecInput*>(handle);
  if (in->Memory() == nullptr) return 0;
  // libtiff only reads through the mapping of a file opened for reading.
  *base = const_cast<uint8_t*>(in->Memory());
  *size = in->Size();
  return 1;
}

void UnmapNothing(thandle_t, void*, toff_t) {}

struct TiffLayout {
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t bitsPerSample = 1;
  uint16_t samplesPerPixel = 1;
  uint16_t photometric = PHOTOMETRIC_MINISWHITE;
  uint16_t sampleFormat = SAMPLEFORMAT_UINT;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  uint16_t planarConfig = PLANARCONFIG_CONTIG;
  uint16_t inkSet = INKSET_CMYK;
  bool unassociatedAlpha = false;  // first extra sample is unassociated alpha
};

bool ReadLayout(TIFF* tif, TiffLayout& layout) {
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &layout.width) ||
      !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &layout.height) ||
      !TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &layout.photometric)) {
    return false;
  }
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &layout.bitsPerSample);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &layout.samplesPerPixel);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &layout.sampleFormat);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &layout.orientation);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &layout.planarConfig);
  TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &layout.inkSet);
  uint16_t extraCount = 0;
  uint16_t* extraKinds = nullptr;
  if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extraKinds) && extraCount > 0 &&
      extraKinds != nullptr) {
    layout.unassociatedAlpha = extraKinds[0] == EXTRASAMPLE_UNASSALPHA;
  }
  return true;
}

bool IsGrey(const TiffLayout& layout) {
  return layout.photometric == PHOTOMETRIC_MINISBLACK || layout.photometric == PHOTOMETRIC_MINISWHITE;
}

// Orientations 5 to 8 store the picture transposed: stored rows are columns.
bool IsTransposed(const TiffLayout& layout) {
  return layout.orientation >= ORIENTATION_LEFTTOP && layout.orientation <= ORIENTATION_LEFTBOT;
}

// How the samples reach the picture: palette and grey images of up to 8 bits,
// and plain 8-bit RGB (what we write ourselves), are copied as they are
// stored; 12- and 16-bit grey and 16-bit CMYK are reduced to 8 bits by their
// top bits into a 24-bit picture (CMYK turned into RGB the way libtiff turns
// 8-bit CMYK). libtiff's RGBA reader refuses 12-bit grey and 16-bit CMYK and
// misplaces the rows of partial 16-bit tiles. Everything else goes through
// that reader.
enum class SampleRoute { kPalette, kRgb, kRgbPlanes, kDeepGrey, kDeepCmyk, kRgba };

SampleRoute RouteFor(const TiffLayout& layout) {
  const bool rowsAsStored =
      layout.sampleFormat == SAMPLEFORMAT_UINT &&
      (layout.orientation == ORIENTATION_TOPLEFT || layout.orientation == ORIENTATION_BOTLEFT);
  if (!rowsAsStored) return SampleRoute::kRgba;
  const uint16_t bits = layout.bitsPerSample;
  const bool paletteLike = layout.photometric == PHOTOMETRIC_PALETTE ||
                           layout.photometric == PHOTOMETRIC_MINISBLACK ||
                           layout.photometric == PHOTOMETRIC_MINISWHITE;
  if (paletteLike && layout.samplesPerPixel == 1 &&
      (bits == 1 || bits == 2 || bits == 4 || bits == 8)) {
    return SampleRoute::kPalette;
  }
  if (layout.photometric == PHOTOMETRIC_RGB && layout.samplesPerPixel == 3 && bits == 8) {
    return layout.planarConfig == PLANARCONFIG_CONTIG ? SampleRoute::kRgb : SampleRoute::kRgbPlanes;
  }
  if (IsGrey(layout) && layout.samplesPerPixel == 1 && (bits == 12 || bits == 16)) {
    return SampleRoute::kDeepGrey;
  }
  if (layout.photometric == PHOTOMETRIC_SEPARATED && layout.inkSet == INKSET_CMYK &&
      layout.samplesPerPixel == 4 && bits == 16 && layout.planarConfig == PLANARCONFIG_CONTIG) {
    return SampleRoute::kDeepCmyk;
  }
  return SampleRoute::kRgba;
}

// The colour map of a palette image or the grey ramp of a grey one, in the
// first 2^bits entries of `palette` (the others are left as they are).
bool FillPalette(TIFF* tif, const TiffLayout& layout, RgbQuad* palette) {
  const uint32_t entries = 1u << layout.bitsPerSample;
  if (layout.photometric == PHOTOMETRIC_PALETTE) {
    uint16_t* red = nullptr;
    uint16_t* green = nullptr;
    uint16_t* blue = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) || !red || !green || !blue) {
      return false;
    }
    // Some writers store 8-bit values in the 16-bit map; take them as such.
    bool eightBit = true;
    for (uint32_t i = 0; i < entries && eightBit; ++i) {
      eightBit = red[i] < 256 && green[i] < 256 && blue[i] < 256;
    }
    const int shift = eightBit ? 0 : 8;
    for (uint32_t i = 0; i < entries; ++i) {
      palette[i] = MakeRgb(uint8_t(red[i] >> shift), uint8_t(green[i] >> shift), uint8_t(blue[i] >> shift));
    }
    return true;
  }
  for (uint32_t i = 0; i < entries; ++i) {
    uint8_t level = uint8_t(i * 255 / (entries - 1));
    if (layout.photometric == PHOTOMETRIC_MINISWHITE) level = uint8_t(255 - level);
    palette[i] = MakeRgb(level, level, level);
  }
  return true;
}

// Top 8 bits of sample `i` of a row of 12-bit (packed, most significant
// first) or 16-bit (libtiff gives them in the machine's byte order) samples.
uint8_t TopBits(const uint8_t* src, uint32_t bits, uint64_t i) {
  if (bits == 16) {
    uint16_t v;
    std::memcpy(&v, src + 2 * i, 2);
    return uint8_t(v >> 8);
  }
  const uint64_t bit = i * 12;
  const uint8_t* p = src + bit / 8;
  return bit % 8 == 0 ? p[0] : uint8_t((p[0] << 4) | (p[1] >> 4));
}

// `count` stored pixels as the reader's row: palette and grey samples of up
// to 8 bits as one index byte each; RGB as blue, green, red; 12- and 16-bit
// grey and 16-bit CMYK reduced by their top bits to blue, green, red (CMYK
// turned into RGB the way libtiff turns 8-bit CMYK). RGB in planes comes
// from three rows `planeStride` bytes apart, red first.
void ConvertSamples(const uint8_t* src, const TiffLayout& layout, SampleRoute route, uint32_t count,
                    uint8_t* out, size_t planeStride = 0) {
  switch (route) {
    case SampleRoute::kPalette: {
      const uint32_t bits = layout.bitsPerSample;
      if (bits == 8) {
        std::memcpy(out, src, count);
        return;
      }
      const uint32_t mask = (1u << bits) - 1;
      for (uint32_t i = 0; i < count; ++i) {
        const uint64_t bit = uint64_t(i) * bits;
        out[i] = uint8_t((src[bit / 8] >> (8 - bits - bit % 8)) & mask);
      }
      return;
    }
    case SampleRoute::kRgb:
      SwapRedAndBlue(src, count, out);
      return;
    case SampleRoute::kRgbPlanes:
      for (uint32_t i = 0; i < count; ++i, out += 3) {
        out[0] = src[2 * planeStride + i];
        out[1] = src[planeStride + i];
        out[2] = src[i];
      }
      return;
    case SampleRoute::kDeepGrey: {
      const bool invert = layout.photometric == PHOTOMETRIC_MINISWHITE;
      for (uint32_t i = 0; i < count; ++i, out += 3) {
        const uint8_t level = TopBits(src, layout.bitsPerSample, i);
        out[0] = out[1] = out[2] = invert ? uint8_t(255 - level) : level;
      }
      return;
    }
    case SampleRoute::kDeepCmyk:
      for (uint32_t i = 0; i < count; ++i, out += 3) {
        const uint32_t k = 255u - TopBits(src, 16, 4 * uint64_t(i) + 3);
        for (uint32_t c = 0; c < 3; ++c) {
          out[2 - c] = uint8_t(k * (255u - TopBits(src, 16, 4 * uint64_t(i) + c)) / 255u);
        }
      }
      return;
    case SampleRoute::kRgba: return;
  }
}

}  // namespace

// The first image of a TIFF file. Images whose rows can be taken as stored
// (see RouteFor) are also read row by row, a strip or a row of tiles at a
// time, from the top: bottom-up images from their last strip or tile row.
// DecodeTiff reads such images through the same rows.
class CTiffReader final : public CKitRowSource {
 public:
  CTiffReader() = default;
  CTiffReader(const CTiffReader&) = delete;
  CTiffReader& operator=(const CTiffReader&) = delete;

  CCodecInput& Input() { return m_input; }
  TIFF* Handle() const { return m_tif.get(); }
  const TiffLayout& Layout() const { return m_layout; }
  SampleRoute Route() const { return m_route; }
  // The depth of the whole picture: palette images keep theirs (2 bits
  // become 4), everything else is 24-bit.
  uint32_t PictureBpp() const {
    if (m_route != SampleRoute::kPalette) return 24;
    return m_layout.bitsPerSample == 2 ? 4 : m_layout.bitsPerSample;
  }

  // Opens the input and reads the layout of its first image.
  bool Open() {
    uint8_t mark[2] = {};
    if (m_input.Size() < 4 || !m_input.ReadAt(0, mark, 2) ||
        !((mark[0] == 'I' && mark[1] == 'I') || (mark[0] == 'M' && mark[1] == 'M'))) {
      return KitFail(KitErrorCode::NotRecognised, "TIFF: no II or MM byte order mark");
    }
    if (!FirstDirectoryInside(m_input)) {
      return KitFail(KitErrorCode::Truncated, "TIFF: the first directory or its values lie outside the data");
    }
    SilenceLibtiff();
    t_tiffMessage[0] = '\0';
    m_input.SetPosition(0);
    OpenOptions options;
    m_tif.reset(TIFFClientOpenExt(m_input.Memory() ? "memory" : "file", "r", &m_input, ReadFromInput,
                                  RefuseWrite, SeekInInput, CloseNothing, InputSize, MapInput,
                                  UnmapNothing, options.options));
    if (!m_tif) return TiffFailed("not a readable TIFF file");
    if (!ReadLayout(m_tif.get(), m_layout)) {
      return KitFail(KitErrorCode::Corrupt, "TIFF: no image width, length or photometric interpretation");
    }
    m_route = RouteFor(m_layout);
    return CountDataBytes();
  }

  // Refuses a picture beyond the limits (read whole: the picture limits,
  // with the RGBA reader's raster; read by rows: the sides), and one whose
  // decoded size its input cannot justify.
  bool CheckSize(bool wholePicture) {
    const uint32_t width = m_layout.width, height = m_layout.height;
    const uint32_t workBpp = m_route == SampleRoute::kRgba ? 32 : PictureBpp();
    if (wholePicture) {
      if (!CheckPictureSize("TIFF", width, height, workBpp)) return false;
    } else if (width == 0 || height == 0 || width > kKitMaxSide || height > kKitMaxSide) {
      return KitFailf(KitErrorCode::TooLarge, "TIFF: picture size %u x %u is beyond the limits", width, height);
    }
    const uint64_t workBytes = uint64_t(CKitImage::StrideFor(width, workBpp)) * height;
    // What libtiff itself decodes the strips or tiles into: every sample of
    // every pixel, so thousands of samples a pixel (or wide ones) make it
    // far more than the picture, and it is reserved a strip or a tile at a
    // time before a byte is decoded.
    TIFF* tif = m_tif.get();
    const uint64_t decodedBytes =
        TIFFIsTiled(tif) ? TIFFTileSize64(tif) * uint64_t(TIFFNumberOfTiles(tif))
                         : TIFFStripSize64(tif) * uint64_t(TIFFNumberOfStrips(tif));
    if (workBytes > Budget() || decodedBytes > Budget()) {
      const DeclaredCanvasRule& rule = DeclaredCanvasRuleFor(kKitFormatTiff);
      return RefuseDeclaredCanvas(rule.format, rule.canvas, width, height, m_dataBytes);
    }
    return true;
  }

  // Prepares reading rows (every route but kRgba): the palette, the strip or
  // tile geometry and the buffers of one strip or one row of tiles.
  bool StartRows() {
    const uint32_t width = m_layout.width, height = m_layout.height;
    if (m_route == SampleRoute::kPalette && !FillPalette(m_tif.get(), m_layout, m_palette)) {
      return KitFail(KitErrorCode::Corrupt, "TIFF: palette image without a usable colour map");
    }
    // Samples in planes: each plane's strip or tile holds one sample of
    // every pixel.
    m_planes = m_route == SampleRoute::kRgbPlanes ? 3 : 1;
    const uint32_t bits = uint32_t(m_layout.bitsPerSample) * (m_planes > 1 ? 1 : m_layout.samplesPerPixel);
    m_outBytes = m_route == SampleRoute::kPalette ? 1 : 3;
    m_tiled = TIFFIsTiled(m_tif.get()) != 0;
    if (m_tiled) {
      if (!TIFFGetField(m_tif.get(), TIFFTAG_TILEWIDTH, &m_tileWidth) ||
          !TIFFGetField(m_tif.get(), TIFFTAG_TILELENGTH, &m_bandRows) || m_tileWidth == 0 || m_bandRows == 0) {
        return KitFail(KitErrorCode::Corrupt, "TIFF: tiled image without a tile size");
      }
      m_rowBytes = (uint64_t(m_tileWidth) * bits + 7) / 8;
      m_tileBytes = TIFFTileSize64(m_tif.get());
      const uint64_t bandBytes = uint64_t(width) * m_outBytes * std::min(m_bandRows, height);
      if (m_tileBytes == 0 || m_tileBytes * m_planes > Budget() || m_tileBytes < m_rowBytes * m_bandRows ||
          bandBytes > Budget()) {
        return KitFailf(KitErrorCode::TooLarge, "TIFF: tiles of %u x %u cannot come from the data",
                        m_tileWidth, m_bandRows);
      }
      m_planeBytes = m_tileBytes;
      m_raw.resize(size_t(m_tileBytes * m_planes));
      m_band.resize(size_t(bandBytes));
    } else {
      m_bandRows = height;
      TIFFGetFieldDefaulted(m_tif.get(), TIFFTAG_ROWSPERSTRIP, &m_bandRows);
      m_bandRows = std::clamp<uint32_t>(m_bandRows, 1, height);
      m_rowBytes = (uint64_t(width) * bits + 7) / 8;
      if (TIFFScanlineSize64(m_tif.get()) != m_rowBytes) {
        return KitFail(KitErrorCode::Unsupported, "TIFF: unexpected row layout");
      }
      if (m_rowBytes * m_bandRows * m_planes > Budget()) {
        return KitFailf(KitErrorCode::TooLarge, "TIFF: strips of %u rows cannot come from the data", m_bandRows);
      }
      m_planeBytes = m_rowBytes * m_bandRows;
      m_raw.resize(size_t(m_planeBytes * m_planes));
    }
    m_started = true;
    return true;
  }

  uint32_t GetWidth() const override { return m_layout.width; }
  uint32_t GetHeight() const override { return m_layout.height; }
  uint32_t GetBpp() const override { return m_route == SampleRoute::kPalette ? 8 : 24; }
  uint32_t GetPictureBpp() const override { return PictureBpp(); }
  const RgbQuad* GetPalette() const override { return m_route == SampleRoute::kPalette ? m_palette : nullptr; }
  // Strips and tiles are read by their number: starting again is only a
  // matter of the next row (the strip or row of tiles held stays valid).
  bool Rewind() override {
    if (!m_started) return KitFail(KitErrorCode::Unsupported, "TIFF: this layout is read whole");
    m_next = 0;
    m_failed = false;
    return true;
  }

  bool ReadRow(uint8_t* row) override {
    const uint32_t height = m_layout.height;
    if (!m_started || m_failed || m_next >= height) return false;
    const uint32_t stored = m_layout.orientation == ORIENTATION_BOTLEFT ? height - 1 - m_next : m_next;
    const uint32_t band = stored / m_bandRows;
    if (band != m_loadedBand && !LoadBand(band)) {
      m_failed = true;
      return false;
    }
    const uint32_t r = stored - band * m_bandRows;
    const size_t outRow = size_t(m_layout.width) * m_outBytes;
    if (m_tiled) {
      std::memcpy(row, m_band.data() + outRow * r, outRow);
    } else {
      ConvertSamples(m_raw.data() + m_rowBytes * r, m_layout, m_route, m_layout.width, row, m_planeBytes);
    }
    ++m_next;
    return true;
  }

 private:
  // What the pixels may decode to: a multiple of the bytes they come from.
  uint64_t Budget() const { return m_dataBytes * kMaxOutputBytesPerByte; }

  // The bytes of the file the strips or tiles really hold: each byte once,
  // however many of them point at it, and none outside the file. Padding
  // and data shared by many strips do not make a tiny file the source of a
  // huge picture.
  bool CountDataBytes() {
    TIFF* tif = m_tif.get();
    const uint64_t size = m_input.Size();
    const uint32_t count = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    auto rangeOf = [&](uint32_t k, uint64_t& begin, uint64_t& end) {
      begin = std::min(TIFFGetStrileOffset(tif, k), size);
      end = begin + std::min(TIFFGetStrileByteCount(tif, k), size - begin);
    };
    // Writers store the strips in order: one pass adds up their union.
    uint64_t total = 0, coveredEnd = 0, previous = 0;
    bool ordered = true;
    for (uint32_t k = 0; k < count && ordered; ++k) {
      if ((k & 0xFFFF) == 0xFFFF && DecodeAborted("TIFF")) return false;
      uint64_t begin, end;
      rangeOf(k, begin, end);
      if (begin == end) continue;
      if (begin < previous) {
        ordered = false;
        break;
      }
      previous = begin;
      if (end > coveredEnd) total += end - std::max(begin, coveredEnd);
      coveredEnd = std::max(coveredEnd, end);
    }
    if (!ordered) {
      // Out of order: sorted first.
      std::vector<std::pair<uint64_t, uint64_t>> ranges;
      try {
        for (uint32_t k = 0; k < count; ++k) {
          if ((k & 0xFFFF) == 0xFFFF && DecodeAborted("TIFF")) return false;
          uint64_t begin, end;
          rangeOf(k, begin, end);
          if (begin != end) ranges.emplace_back(begin, end);
        }
      } catch (const std::bad_alloc&) {
        return KitFail(KitErrorCode::NoMemory, "TIFF: not enough memory for the strip table");
      }
      std::sort(ranges.begin(), ranges.end());
      total = coveredEnd = 0;
      for (const auto& [begin, end] : ranges) {
        if (end > coveredEnd) total += end - std::max(begin, coveredEnd);
        coveredEnd = std::max(coveredEnd, end);
      }
    }
    m_dataBytes = total;
    return true;
  }

  // Reads the strip, or the row of tiles, that holds stored rows from
  // band * m_bandRows on.
  bool LoadBand(uint32_t band) {
    const uint32_t width = m_layout.width;
    const uint32_t y0 = band * m_bandRows;
    const uint32_t rows = std::min(m_bandRows, m_layout.height - y0);
    if (!m_tiled) {
      if (DecodeAborted("TIFF")) return false;
      const tmsize_t want = tmsize_t(m_rowBytes * rows);
      for (uint16_t plane = 0; plane < m_planes; ++plane) {
        const uint32_t strip = TIFFComputeStrip(m_tif.get(), y0, plane);
        // libtiff reads an uncompressed strip of a file it does not map by
        // its computed size, whatever its byte count says, and refuses one
        // of no bytes in a mapped file: whole or by rows, such a strip is
        // refused.
        if (TIFFGetStrileByteCount(m_tif.get(), strip) == 0) {
          return KitFailf(KitErrorCode::Corrupt, "TIFF: Invalid strip byte count 0, strip %u", strip);
        }
        if (TIFFReadEncodedStrip(m_tif.get(), strip, m_raw.data() + m_planeBytes * plane, want) < want) {
          return TiffFailed("a strip cannot be read");
        }
      }
    } else {
      // Only the tile rows inside the picture are asked for: the tiles of
      // the last row may hold no data for the rows below it.
      const tmsize_t want = tmsize_t(m_rowBytes * rows);
      for (uint64_t x = 0; x < width; x += m_tileWidth) {
        if (DecodeAborted("TIFF")) return false;
        for (uint16_t plane = 0; plane < m_planes; ++plane) {
          const uint32_t tile = TIFFComputeTile(m_tif.get(), uint32_t(x), y0, 0, plane);
          if (TIFFReadEncodedTile(m_tif.get(), tile, m_raw.data() + m_planeBytes * plane, want) < want) {
            return TiffFailed("a tile cannot be read");
          }
        }
        const uint32_t columns = uint32_t(std::min<uint64_t>(m_tileWidth, width - x));
        for (uint32_t r = 0; r < rows; ++r) {
          ConvertSamples(m_raw.data() + m_rowBytes * r, m_layout, m_route, columns,
                         m_band.data() + (size_t(width) * r + x) * m_outBytes, m_planeBytes);
        }
      }
    }
    m_loadedBand = band;
    return true;
  }

  CCodecInput m_input;  // outlives the handle
  TiffHandle m_tif;
  uint64_t m_dataBytes = 0;  // distinct bytes of the strips or tiles
  TiffLayout m_layout;
  SampleRoute m_route = SampleRoute::kRgba;
  RgbQuad m_palette[256] = {};
  bool m_started = false, m_failed = false, m_tiled = false;
  uint32_t m_outBytes = 1;
  uint32_t m_tileWidth = 0;
  uint32_t m_bandRows = 1;  // rows per strip or per tile
  uint64_t m_rowBytes = 0;  // one stored row of a strip or of a tile
  uint64_t m_tileBytes = 0;
  uint16_t m_planes = 1;        // strips or tiles read for one band: one a sample in planes
  uint64_t m_planeBytes = 0;    // from one plane's strip or tile to the next's in m_raw
  // A strip or a tile as stored, and a row of tiles as the reader's rows:
  // made once, and not written before the data arrive (a strip may be large).
  std::vector<uint8_t, KitPixelAllocator<uint8_t>> m_raw;
  std::vector<uint8_t, KitPixelAllocator<uint8_t>> m_band;
  uint32_t m_loadedBand = UINT32_MAX;
  uint32_t m_next = 0;
};

std::unique_ptr<CKitRowSource> OpenTiffRowSource(const std::string& path) {
  try {
    auto reader = std::make_unique<CTiffReader>();
    if (!reader->Input().OpenFile(path, "TIFF") || !reader->Open()) return nullptr;
    if (reader->Route() == SampleRoute::kRgba) {
      KitFail(KitErrorCode::Unsupported, "TIFF: this layout is read whole");
      return nullptr;
    }
    if (!reader->CheckSize(false) || !reader->StartRows()) return nullptr;
    return reader;
  } catch (const std::bad_alloc&) {
    KitFail(KitErrorCode::NoMemory, "TIFF: not enough memory");
  } catch (const std::length_error&) {
    KitFail(KitErrorCode::NoMemory, "TIFF: not enough memory");
  }
  return nullptr;
}

namespace {

// One raster pixel as blue, green, red over white. libtiff premultiplies
// colour by alpha except for grey with unassociated alpha, which it hands
// out as stored.
inline void PutOverWhite(uint32_t p, bool premultiplied, uint8_t* dst) {
  const uint32_t a = TIFFGetA(p);
  if (premultiplied) {
    // Adding the uncovered part of white lays the pixel over white.
    const uint32_t white = 255 - a;
    dst[0] = uint8_t(std::min<uint32_t>(255, TIFFGetB(p) + white));
    dst[1] = uint8_t(std::min<uint32_t>(255, TIFFGetG(p) + white));
    dst[2] = uint8_t(std::min<uint32_t>(255, TIFFGetR(p) + white));
  } else {
    dst[0] = OverWhite(uint8_t(TIFFGetB(p)), uint8_t(a));
    dst[1] = OverWhite(uint8_t(TIFFGetG(p)), uint8_t(a));
    dst[2] = OverWhite(uint8_t(TIFFGetR(p)), uint8_t(a));
  }
}

// True for the orientations whose first stored row is the top one (the
// transposed 5 and 6 count their stored rows from the top too).
bool StoredTopFirst(uint16_t orientation) {
  return orientation == ORIENTATION_TOPLEFT || orientation == ORIENTATION_TOPRIGHT ||
         orientation == ORIENTATION_LEFTTOP || orientation == ORIENTATION_RIGHTTOP;
}

struct RgbaImageCloser {
  TIFFRGBAImage* image;
  ~RgbaImageCloser() { TIFFRGBAImageEnd(image); }
};

// Fills `raster` (width x height) as TIFFReadRGBAImageOriented would with
// `orientation`, a group of whole strips or tile rows at a time, checking
// the abort flag before each group.
bool ReadRgbaRaster(TIFF* tif, uint32_t width, uint32_t height, uint16_t orientation,
                    uint32_t* raster) {
  char message[1024] = {};
  TIFFRGBAImage image{};
  if (!TIFFRGBAImageBegin(&image, tif, 1, message)) {
    return KitFailf(KitErrorCode::Unsupported, "TIFF: %s", message);
  }
  RgbaImageCloser closer{&image};
  image.req_orientation = orientation;
  // libtiff turns each group upside down on its own when the requested
  // orientation starts at the other end; the groups then go in the raster
  // from its end.
  const bool flipped = StoredTopFirst(image.orientation) != StoredTopFirst(orientation);
  uint32_t unit = height;
  if (TIFFIsTiled(tif)) TIFFGetField(tif, TIFFTAG_TILELENGTH, &unit);
  else TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &unit);
  unit = std::clamp<uint32_t>(unit, 1, height);
  // Groups of at least 32 rows keep the calls few for files of short strips.
  const uint32_t group = unit >= 32 ? unit : unit * ((32 + unit - 1) / unit);
  for (uint32_t first = 0; first < height; first += group) {
    if (DecodeAborted("TIFF")) return false;
    const uint32_t rows = std::min(group, height - first);
    image.row_offset = int(first);
    image.col_offset = 0;
    const uint32_t at = flipped ? height - first - rows : first;
    if (!TIFFRGBAImageGet(&image, raster + size_t(at) * width, width, rows)) {
      return TiffFailed("the image data cannot be read");
    }
  }
  return true;
}

bool ReadRgbaImage(TIFF* tif, const TiffLayout& layout, CKitImage& picture) {
  char message[1024] = {};
  if (!TIFFRGBAImageOK(tif, message)) return KitFailf(KitErrorCode::Unsupported, "TIFF: %s", message);
  const uint32_t width = layout.width;
  const uint32_t height = layout.height;
  std::unique_ptr<uint32_t[]> raster(new (std::nothrow) uint32_t[size_t(width) * height]);
  if (!raster) return KitFail(KitErrorCode::NoMemory, "TIFF: not enough memory for the raster");
  const bool premultiplied = !(IsGrey(layout) && layout.unassociatedAlpha);
  if (!IsTransposed(layout)) {
    // Bottom-left orientation gives the rows in the picture's storage order.
    if (!ReadRgbaRaster(tif, width, height, ORIENTATION_BOTLEFT, raster.get())) return false;
    for (uint32_t r = 0; r < height; ++r) {
      const uint32_t* src = raster.get() + size_t(r) * width;
      uint8_t* dst = picture.GetRow(r);
      for (uint32_t x = 0; x < width; ++x, dst += 3) PutOverWhite(src[x], premultiplied, dst);
    }
    return true;
  }
  // Transposed: asking for the file's own orientation gives the raster as
  // stored (row r of the raster is stored row r). Stored row r becomes
  // picture column r (5, 8) or width - 1 - r (6, 7); stored column c
  // becomes the row c from the top (5, 6) or from the bottom (7, 8).
  if (!ReadRgbaRaster(tif, width, height, layout.orientation, raster.get())) return false;
  const bool mirrorColumns = layout.orientation == ORIENTATION_RIGHTTOP ||
                             layout.orientation == ORIENTATION_RIGHTBOT;
  const bool fromBottom = layout.orientation == ORIENTATION_RIGHTBOT ||
                          layout.orientation == ORIENTATION_LEFTBOT;
  for (uint32_t c = 0; c < width; ++c) {
    // The picture is `height` wide and `width` high, rows stored bottom first.
    uint8_t* dst = picture.GetRow(fromBottom ? c : width - 1 - c);
    for (uint32_t r = 0; r < height; ++r) {
      const uint32_t x = mirrorColumns ? height - 1 - r : r;
      PutOverWhite(raster[size_t(r) * width + c], premultiplied, dst + 3 * size_t(x));
    }
  }
  return true;
}

bool DecodeFirstImage(CTiffReader& reader, CKitImage& picture) {
  const TiffLayout& layout = reader.Layout();
  if (!reader.CheckSize(true)) return false;
  const bool transposed = reader.Route() == SampleRoute::kRgba && IsTransposed(layout);
  if (!CreatePicture("TIFF", picture, transposed ? layout.height : layout.width,
                     transposed ? layout.width : layout.height, reader.PictureBpp())) {
    return false;
  }
  if (reader.Route() == SampleRoute::kRgba) return ReadRgbaImage(reader.Handle(), layout, picture);
  if (!reader.StartRows()) return false;
  for (uint32_t i = 0; i < picture.GetPaletteSize(); ++i) picture.SetPaletteColor(i, reader.GetPalette()[i]);
  return KitReadRows(reader, picture);
}

// ---- Writing ----

// Where libtiff's output goes: the encoder's sink, with libtiff's own file
// position.
struct SinkWriter {
  CKitByteSink* sink = nullptr;  // null once the writing is abandoned
  uint64_t pos = 0;
  bool failed = false;  // the sink failed and has recorded its reason
};

// Furthest position a seek may reach while writing: well past any file we
// write, well short of what memory could hold.
constexpr uint64_t kMaxWritePosition = uint64_t(1) << 36;

tmsize_t WriteToSink(thandle_t handle, void* buffer, tmsize_t count) {
  auto* out = static_cast<SinkWriter*>(handle);
  if (count < 0 || out->failed || out->sink == nullptr) return -1;
  if (out->pos + uint64_t(count) > kMaxWritePosition) {
    out->failed = true;
    KitFail(KitErrorCode::TooLarge, "TIFF: the file would be too large");
    return -1;
  }
  if (!out->sink->WriteAt(out->pos, buffer, size_t(count))) {
    out->failed = true;
    return -1;
  }
  out->pos += uint64_t(count);
  return count;
}

tmsize_t ReadBackFromSink(thandle_t handle, void* buffer, tmsize_t count) {
  auto* out = static_cast<SinkWriter*>(handle);
  if (out->sink == nullptr) return -1;
  const uint64_t size = out->sink->Size();
  if (count <= 0 || out->pos >= size) return 0;
  const uint64_t n = std::min<uint64_t>(uint64_t(count), size - out->pos);
  if (!out->sink->ReadAt(out->pos, buffer, size_t(n))) {
    out->failed = true;
    return -1;
  }
  out->pos += n;
  return tmsize_t(n);
}

toff_t SeekInWriter(thandle_t handle, toff_t offset, int whence) {
  auto* out = static_cast<SinkWriter*>(handle);
  uint64_t target = 0;
  if (out->sink == nullptr ||
      !SeekTarget(out->pos, out->sink->Size(), offset, whence, kMaxWritePosition, target)) {
    return static_cast<toff_t>(-1);
  }
  out->pos = target;
  return target;
}

toff_t WriterSize(thandle_t handle) {
  const auto* out = static_cast<SinkWriter*>(handle);
  return out->sink != nullptr ? out->sink->Size() : 0;
}

int MapNothing(thandle_t, void**, toff_t*) { return 0; }

}  // namespace

bool DecodeTiff(const uint8_t* data, size_t size, CKitImage& out) {
  CKitImage picture;
  try {
    CTiffReader reader;
    reader.Input().SetMemory(data, size);
    if (!reader.Open() || !DecodeFirstImage(reader, picture)) return false;
  } catch (const std::bad_alloc&) {
    return KitFail(KitErrorCode::NoMemory, "TIFF: not enough memory");
  } catch (const std::length_error&) {
    return KitFail(KitErrorCode::NoMemory, "TIFF: not enough memory");
  }
  out.Transfer(picture);
  return true;
}

// A little-endian TIFF written strip by strip: 24-bit pictures as RGB,
// palette pictures as palette images of their own depth, in strips of about
// kTargetStripBytes, each compressed whole as one zlib stream (Adobe
// deflate) and written as it stands.
class CTiffRowEncoder final : public CKitRowEncoder {
 public:
  static std::unique_ptr<CKitRowEncoder> Create(const KitPictureShape& shape) {
    const uint32_t bpp = shape.bpp;
    if ((bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24) || (bpp <= 8 && shape.palette == nullptr) ||
        shape.width == 0 || shape.height == 0) {
      KitFailf(KitErrorCode::Unsupported, "TIFF: cannot write a picture of %u bits per pixel", bpp);
      return nullptr;
    }
    return std::unique_ptr<CKitRowEncoder>(new CTiffRowEncoder(shape));
  }
  ~CTiffRowEncoder() override { Abandon(); }

  bool Begin(CKitByteSink& sink) override {
    SilenceLibtiff();
    m_writer.sink = &sink;
    t_tiffMessage[0] = '\0';
    try {
      m_rowsPerStrip = uint32_t(std::clamp<uint64_t>(kTargetStripBytes / m_rowBytes, 1, m_shape.height));
      const size_t stripBytes = size_t(m_rowBytes * m_rowsPerStrip);
      m_strip.reset(new uint8_t[stripBytes]);
      m_compressed.reset(new uint8_t[KitZlibBound(stripBytes)]);
      OpenOptions options;
      m_tif.reset(TIFFClientOpenExt("output", "wl", &m_writer, ReadBackFromSink, WriteToSink, SeekInWriter,
                                    CloseNothing, WriterSize, MapNothing, UnmapNothing, options.options));
    } catch (const std::bad_alloc&) {
      return KitFail(KitErrorCode::NoMemory, "TIFF: not enough memory for the encoded data");
    }
    if (!m_tif || !WriteFields()) return Failed();
    return true;
  }

  bool WriteRows(const uint8_t* top, uint32_t count, ptrdiff_t step) override {
    if (!m_tif) return false;
    if (count > m_shape.height - m_next) {
      KitFail(KitErrorCode::Internal, "TIFF: more rows than the picture has");
      return Failed();
    }
    for (uint32_t i = 0; i < count; ++i, top += step, ++m_next) {
      const uint32_t inStrip = m_next % m_rowsPerStrip;
      uint8_t* dst = m_strip.get() + size_t(inStrip * m_rowBytes);
      if (m_shape.bpp == 24)
        SwapRedAndBlue(top, m_shape.width, dst);
      else
        std::memcpy(dst, top, size_t(m_rowBytes));
      if ((inStrip + 1 == m_rowsPerStrip || m_next + 1 == m_shape.height) && !WriteStrip(inStrip + 1))
        return false;
      if (m_next % 32 == 31 && KitAbortRequested()) {
        Abandon();
        return KitFail(KitErrorCode::Aborted, "TIFF: writing aborted");
      }
    }
    return true;
  }

  bool Finish() override {
    if (!m_tif) return false;
    if (TIFFFlush(m_tif.get()) != 1) return Failed();
    m_tif.reset();  // closing writes nothing more after the flush
    return !m_writer.failed || Failed();
  }

 private:
  // Closing a file that is not finished would write its directory: the
  // sink (which may be gone by then) is let go first.
  void Abandon() {
    m_writer.sink = nullptr;
    m_tif.reset();
  }

  // The strip that ends at the current row, of `rows` rows, compressed as
  // one zlib stream.
  bool WriteStrip(uint32_t rows) {
    const size_t bytes = size_t(rows * m_rowBytes);
    const size_t packed = KitZlibCompress(m_strip.get(), bytes, m_compressed.get());
    if (packed == 0) {
      Abandon();
      return false;
    }
    if (TIFFWriteRawStrip(m_tif.get(), m_next / m_rowsPerStrip, m_compressed.get(), tmsize_t(packed)) < 0)
      return Failed();
    return true;
  }

  explicit CTiffRowEncoder(const KitPictureShape& shape)
      : m_shape(shape),
        m_rowBytes(PackedRowBytes(shape.width, shape.bpp)) {}

  bool WriteFields() {
    const uint32_t bpp = m_shape.bpp;
    const bool rgb = bpp == 24;
    TIFF* tif = m_tif.get();
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, m_shape.width) &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, m_shape.height) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(rgb ? 8 : bpp)) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(rgb ? 3 : 1)) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(rgb ? PHOTOMETRIC_RGB : PHOTOMETRIC_PALETTE)) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG)) &&
              TIFFSetField(tif, TIFFTAG_ORIENTATION, uint16_t(ORIENTATION_TOPLEFT)) &&
              TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, m_rowsPerStrip) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_ADOBE_DEFLATE));
    if (!ok) return false;
    if (!rgb) {
      const uint32_t entries = 1u << bpp;
      uint16_t red[256], green[256], blue[256];
      for (uint32_t i = 0; i < entries; ++i) {
        const RgbQuad c = m_shape.palette[i];
        red[i] = uint16_t(c.red * 257);
        green[i] = uint16_t(c.green * 257);
        blue[i] = uint16_t(c.blue * 257);
      }
      if (!TIFFSetField(tif, TIFFTAG_COLORMAP, red, green, blue)) return false;
    }
    return true;
  }

  // A failed libtiff call: the sink's reason when the output failed, else
  // libtiff's own message.
  bool Failed() {
    if (!m_writer.failed) TiffFailed("the image cannot be written");
    Abandon();
    return false;
  }

  KitPictureShape m_shape;
  uint64_t m_rowBytes;
  SinkWriter m_writer;
  TiffHandle m_tif;
  uint32_t m_rowsPerStrip = 1;
  std::unique_ptr<uint8_t[]> m_strip;       // the rows of the strip being filled
  std::unique_ptr<uint8_t[]> m_compressed;  // room for a strip compressed
  uint32_t m_next = 0;
};

std::unique_ptr<CKitRowEncoder> CreateTiffRowEncoder(const KitPictureShape& shape) {
  return CTiffRowEncoder::Create(shape);
}

bool EncodeTiff(const CKitImage& image, std::vector<uint8_t>& out) { return image.Encode(out, kKitFormatTiff); }

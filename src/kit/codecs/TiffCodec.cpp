// TIFF codec on libtiff, reading from and writing to memory.
//
// Decoding reads the first image of the file. Palette images (1, 2, 4 or 8
// bits) and grey images (black-is-zero or white-is-zero, up to 8 bits) stay
// palette pictures with their palette, so that our own palette files come
// back exactly; 2-bit images become 4-bit pictures with the values kept.
// Plain 8-bit RGB is copied straight from the strips or tiles. Everything
// else goes through libtiff's RGBA reader and becomes 24-bit, with
// transparent parts laid over white.
//
// Defences against hostile files: every read and seek is checked against the
// data size, and so is every value of the first directory; the declared size must fit the picture limits, and the memory
// the decoded picture needs may be at most kMaxOutputBytesPerByte times the
// input size (that covers what deflate, PackBits and real LZW or fax data
// can expand to, and refuses tiny files that claim huge pictures, before
// anything is allocated); libtiff's single allocations are capped. libtiff
// prints nothing: its error and warning handlers are switched off.
//
// Encoding writes a little-endian TIFF: 24-bit pictures as RGB (8 bits per
// sample, contiguous), palette pictures as palette images of their own depth
// with a 16-bit colour map. The strips are deflate-compressed at the fastest
// level.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include <tiffio.h>

#include "kit/KitStatus.h"
#include "kit/codecs/CodecUtil.h"
#include "kit/codecs/Codecs.h"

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
bool FirstDirectoryInside(const uint8_t* data, uint64_t size) {
  if (size < 8) return false;
  const bool little = data[0] == 'I' && data[1] == 'I';
  if (!little && !(data[0] == 'M' && data[1] == 'M')) return false;
  auto read = [&](uint64_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      const uint64_t b = data[at + i];
      v |= little ? b << (8 * i) : b << (8 * (bytes - 1 - i));
    }
    return v;
  };
  const uint64_t magic = read(2, 2);
  if (magic != 42 && magic != 43) return false;
  const bool big = magic == 43;
  if (big && size < 16) return false;
  const uint64_t ifd = big ? read(8, 8) : read(4, 4);
  const int countBytes = big ? 8 : 2;
  const uint64_t entryBytes = big ? 20 : 12;
  const uint64_t inlineBytes = big ? 8 : 4;
  if (ifd > size || size - ifd < uint64_t(countBytes)) return false;
  const uint64_t entries = read(ifd, countBytes);
  if (entries > (size - ifd - countBytes) / entryBytes) return false;
  for (uint64_t i = 0; i < entries; ++i) {
    const uint64_t entry = ifd + countBytes + i * entryBytes;
    uint64_t unit = 0;
    switch (read(entry + 2, 2)) {
      case TIFF_BYTE: case TIFF_ASCII: case TIFF_SBYTE: case TIFF_UNDEFINED: unit = 1; break;
      case TIFF_SHORT: case TIFF_SSHORT: unit = 2; break;
      case TIFF_LONG: case TIFF_SLONG: case TIFF_FLOAT: case TIFF_IFD: unit = 4; break;
      case TIFF_RATIONAL: case TIFF_SRATIONAL: case TIFF_DOUBLE:
      case TIFF_LONG8: case TIFF_SLONG8: case TIFF_IFD8: unit = 8; break;
      default: continue;  // libtiff skips entries of unknown types
    }
    const uint64_t count = big ? read(entry + 4, 8) : read(entry + 4, 4);
    if (count > size / unit + 1) return false;
    const uint64_t bytes = count * unit;
    if (bytes <= inlineBytes) continue;
    const uint64_t offset = big ? read(entry + 12, 8) : read(entry + 8, 4);
    if (offset > size || bytes > size - offset) return false;
  }
  return true;
}

struct MemoryReader {
  const uint8_t* data;
  uint64_t size;
  uint64_t pos;
};

tmsize_t ReadFromMemory(thandle_t handle, void* buffer, tmsize_t count) {
  auto* in = static_cast<MemoryReader*>(handle);
  if (count <= 0 || in->pos >= in->size) return 0;
  const uint64_t n = std::min<uint64_t>(uint64_t(count), in->size - in->pos);
  std::memcpy(buffer, in->data + in->pos, size_t(n));
  in->pos += n;
  return tmsize_t(n);
}

tmsize_t RefuseWrite(thandle_t, void*, tmsize_t) { return -1; }

toff_t SeekInMemory(thandle_t handle, toff_t offset, int whence) {
  auto* in = static_cast<MemoryReader*>(handle);
  uint64_t target = 0;
  if (!SeekTarget(in->pos, in->size, offset, whence, in->size, target)) {
    return static_cast<toff_t>(-1);
  }
  in->pos = target;
  return target;
}

int CloseNothing(thandle_t) { return 0; }

toff_t MemoryReaderSize(thandle_t handle) { return static_cast<MemoryReader*>(handle)->size; }

int MapMemory(thandle_t handle, void** base, toff_t* size) {
  auto* in = static_cast<MemoryReader*>(handle);
  // libtiff only reads through the mapping of a file opened for reading.
  *base = const_cast<uint8_t*>(in->data);
  *size = in->size;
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
enum class SampleRoute { kPalette, kRgb, kDeepGrey, kDeepCmyk, kRgba };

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
  if (layout.photometric == PHOTOMETRIC_RGB && layout.samplesPerPixel == 3 && bits == 8 &&
      layout.planarConfig == PLANARCONFIG_CONTIG) {
    return SampleRoute::kRgb;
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

bool FillPalette(TIFF* tif, const TiffLayout& layout, CKitImage& picture) {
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
      picture.SetPaletteColor(i, MakeRgb(uint8_t(red[i] >> shift), uint8_t(green[i] >> shift),
                                         uint8_t(blue[i] >> shift)));
    }
    return true;
  }
  for (uint32_t i = 0; i < entries; ++i) {
    uint8_t level = uint8_t(i * 255 / (entries - 1));
    if (layout.photometric == PHOTOMETRIC_MINISWHITE) level = uint8_t(255 - level);
    picture.SetPaletteColor(i, MakeRgb(level, level, level));
  }
  return true;
}

// Copies `count` pixels of `bits` bits each (most significant first; 24 bits:
// red, green, blue) from `src` into one picture row starting at column x0.
void CopySamples(const uint8_t* src, uint32_t bits, uint32_t count, CKitImage& picture,
                 uint32_t storageRow, uint32_t x0) {
  const uint32_t bpp = picture.GetBpp();
  if (bits == 24) {
    uint8_t* dst = picture.GetRow(storageRow) + size_t(x0) * 3;
    for (uint32_t i = 0; i < count; ++i, src += 3, dst += 3) {
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
    }
    return;
  }
  const bool aligned = bits == bpp && (uint64_t(x0) * bpp) % 8 == 0 &&
                       ((uint64_t(count) * bpp) % 8 == 0 || x0 + count == picture.GetWidth());
  if (aligned) {
    std::memcpy(picture.GetRow(storageRow) + uint64_t(x0) * bpp / 8, src,
                size_t((uint64_t(count) * bpp + 7) / 8));
    return;
  }
  const uint32_t mask = (1u << bits) - 1;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t bit = uint64_t(i) * bits;
    const uint32_t value = (src[bit / 8] >> (8 - bits - bit % 8)) & mask;
    picture.SetPixelIndex(x0 + i, storageRow, uint8_t(value));
  }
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

// `count` pixels of 12- or 16-bit grey or of 16-bit CMYK as red, green, blue
// bytes.
void ReduceSamples(const uint8_t* src, const TiffLayout& layout, uint32_t count, uint8_t* out) {
  if (IsGrey(layout)) {
    const bool invert = layout.photometric == PHOTOMETRIC_MINISWHITE;
    for (uint32_t i = 0; i < count; ++i, out += 3) {
      const uint8_t level = TopBits(src, layout.bitsPerSample, i);
      out[0] = out[1] = out[2] = invert ? uint8_t(255 - level) : level;
    }
    return;
  }
  for (uint32_t i = 0; i < count; ++i, out += 3) {
    const uint32_t k = 255u - TopBits(src, 16, 4 * uint64_t(i) + 3);
    for (uint32_t c = 0; c < 3; ++c) {
      out[c] = uint8_t(k * (255u - TopBits(src, 16, 4 * uint64_t(i) + c)) / 255u);
    }
  }
}

// Reads strips or tiles and copies their rows. `budget`: the most bytes a
// strip or tile buffer may take.
bool ReadStoredImage(TIFF* tif, const TiffLayout& layout, SampleRoute route, uint64_t budget,
                     CKitImage& picture) {
  const uint32_t width = layout.width;
  const uint32_t height = layout.height;
  const uint32_t bits = uint32_t(layout.bitsPerSample) * layout.samplesPerPixel;
  const bool bottomUp = layout.orientation == ORIENTATION_BOTLEFT;
  auto storageRowOf = [&](uint32_t y) { return bottomUp ? y : height - 1 - y; };
  // Deep samples are reduced to red, green and blue bytes on the way.
  const bool reduce = route == SampleRoute::kDeepGrey || route == SampleRoute::kDeepCmyk;
  const uint32_t copyBits = reduce ? 24 : bits;
  std::vector<uint8_t> reduced(reduce ? size_t(width) * 3 : 0);
  auto copyRow = [&](const uint8_t* src, uint32_t count, uint32_t storageRow, uint32_t x0) {
    if (reduce) {
      ReduceSamples(src, layout, count, reduced.data());
      src = reduced.data();
    }
    CopySamples(src, copyBits, count, picture, storageRow, x0);
  };

  if (TIFFIsTiled(tif)) {
    uint32_t tileWidth = 0, tileHeight = 0;
    if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth) ||
        !TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileHeight) || tileWidth == 0 || tileHeight == 0) {
      return KitFail(KitErrorCode::Corrupt, "TIFF: tiled image without a tile size");
    }
    const uint64_t rowBytes = (uint64_t(tileWidth) * bits + 7) / 8;
    const uint64_t tileBytes = TIFFTileSize64(tif);
    if (tileBytes == 0 || tileBytes > budget || tileBytes < rowBytes * tileHeight) {
      return KitFailf(KitErrorCode::TooLarge, "TIFF: tiles of %u x %u cannot come from the data",
                      tileWidth, tileHeight);
    }
    std::vector<uint8_t> tile(static_cast<size_t>(tileBytes));
    for (uint32_t y = 0; y < height; y += tileHeight) {
      for (uint32_t x = 0; x < width; x += tileWidth) {
        if (DecodeAborted("TIFF")) return false;
        if (TIFFReadTile(tif, tile.data(), x, y, 0, 0) < tmsize_t(tileBytes)) {
          return TiffFailed("a tile cannot be read");
        }
        const uint32_t rows = std::min(tileHeight, height - y);
        const uint32_t columns = std::min(tileWidth, width - x);
        for (uint32_t r = 0; r < rows; ++r) {
          copyRow(tile.data() + r * rowBytes, columns, storageRowOf(y + r), x);
        }
        if (tileWidth > width - x) break;
      }
      if (tileHeight > height - y) break;
    }
    return true;
  }

  uint32_t rowsPerStrip = height;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  rowsPerStrip = std::clamp<uint32_t>(rowsPerStrip, 1, height);
  const uint64_t rowBytes = (uint64_t(width) * bits + 7) / 8;
  if (TIFFScanlineSize64(tif) != rowBytes) return KitFail(KitErrorCode::Unsupported, "TIFF: unexpected row layout");
  if (rowBytes * rowsPerStrip > budget) {
    return KitFailf(KitErrorCode::TooLarge, "TIFF: strips of %u rows cannot come from the data", rowsPerStrip);
  }
  std::vector<uint8_t> strip(size_t(rowBytes * rowsPerStrip));
  for (uint32_t y = 0; y < height; y += rowsPerStrip) {
    if (DecodeAborted("TIFF")) return false;
    const uint32_t rows = std::min(rowsPerStrip, height - y);
    const tmsize_t want = tmsize_t(rowBytes * rows);
    const tmsize_t got =
        TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, y, 0), strip.data(), want);
    if (got < want) return TiffFailed("a strip cannot be read");
    for (uint32_t r = 0; r < rows; ++r) {
      copyRow(strip.data() + r * rowBytes, width, storageRowOf(y + r), 0);
    }
  }
  return true;
}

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

bool ReadRgbaImage(TIFF* tif, const TiffLayout& layout, CKitImage& picture) {
  char message[1024] = {};
  if (!TIFFRGBAImageOK(tif, message)) return KitFailf(KitErrorCode::Unsupported, "TIFF: %s", message);
  const uint32_t width = layout.width;
  const uint32_t height = layout.height;
  std::unique_ptr<uint32_t[]> raster(new (std::nothrow) uint32_t[size_t(width) * height]);
  if (!raster) return KitFail(KitErrorCode::NoMemory, "TIFF: not enough memory for the raster");
  // libtiff reads the whole raster in one call: the abort request is seen
  // before it.
  if (DecodeAborted("TIFF")) return false;
  const bool premultiplied = !(IsGrey(layout) && layout.unassociatedAlpha);
  if (!IsTransposed(layout)) {
    // Bottom-left orientation gives the rows in the picture's storage order.
    if (!TIFFReadRGBAImageOriented(tif, width, height, raster.get(), ORIENTATION_BOTLEFT, 1)) {
      return TiffFailed("the image data cannot be read");
    }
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
  if (!TIFFReadRGBAImageOriented(tif, width, height, raster.get(), layout.orientation, 1)) {
    return TiffFailed("the image data cannot be read");
  }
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

bool DecodeFirstImage(TIFF* tif, uint64_t inputSize, CKitImage& picture) {
  TiffLayout layout;
  if (!ReadLayout(tif, layout)) {
    return KitFail(KitErrorCode::Corrupt, "TIFF: no image width, length or photometric interpretation");
  }
  const SampleRoute route = RouteFor(layout);
  uint32_t bpp = 24;
  if (route == SampleRoute::kPalette) bpp = layout.bitsPerSample == 2 ? 4 : layout.bitsPerSample;
  // The RGBA reader needs a 32-bit raster besides the picture.
  const uint32_t workBpp = route == SampleRoute::kRgba ? 32 : bpp;
  if (!CheckPictureSize("TIFF", layout.width, layout.height, workBpp)) return false;
  const uint64_t workBytes =
      uint64_t(CKitImage::StrideFor(layout.width, workBpp)) * layout.height;
  const uint64_t budget = inputSize * kMaxOutputBytesPerByte;
  if (workBytes > budget) {
    return KitFailf(KitErrorCode::TooLarge, "TIFF: %u x %u pixels cannot come from %llu bytes",
                    layout.width, layout.height, (unsigned long long)inputSize);
  }
  const bool transposed = route == SampleRoute::kRgba && IsTransposed(layout);
  if (!CreatePicture("TIFF", picture, transposed ? layout.height : layout.width,
                     transposed ? layout.width : layout.height, bpp)) {
    return false;
  }
  switch (route) {
    case SampleRoute::kPalette:
      if (!FillPalette(tif, layout, picture)) {
        return KitFail(KitErrorCode::Corrupt, "TIFF: palette image without a usable colour map");
      }
      return ReadStoredImage(tif, layout, route, budget, picture);
    case SampleRoute::kRgb:
    case SampleRoute::kDeepGrey:
    case SampleRoute::kDeepCmyk: return ReadStoredImage(tif, layout, route, budget, picture);
    case SampleRoute::kRgba: break;
  }
  return ReadRgbaImage(tif, layout, picture);
}

// ---- Writing ----

struct MemoryWriter {
  std::vector<uint8_t> bytes;
  uint64_t pos = 0;
  bool failed = false;
};

// Furthest position a seek may reach while writing: well past any file we
// write, well short of what memory could hold.
constexpr uint64_t kMaxWritePosition = uint64_t(1) << 36;

tmsize_t WriteToMemory(thandle_t handle, void* buffer, tmsize_t count) {
  auto* out = static_cast<MemoryWriter*>(handle);
  if (count < 0 || out->failed) return -1;
  const uint64_t end = out->pos + uint64_t(count);
  if (end > kMaxWritePosition) {
    out->failed = true;
    return -1;
  }
  try {
    if (end > out->bytes.size()) {
      if (end > out->bytes.capacity()) {
        out->bytes.reserve(size_t(std::max<uint64_t>(end, out->bytes.capacity() * 2)));
      }
      out->bytes.resize(size_t(end));
    }
  } catch (const std::exception&) {
    out->failed = true;
    return -1;
  }
  std::memcpy(out->bytes.data() + out->pos, buffer, size_t(count));
  out->pos = end;
  return count;
}

tmsize_t ReadBackFromMemory(thandle_t handle, void* buffer, tmsize_t count) {
  auto* out = static_cast<MemoryWriter*>(handle);
  if (count <= 0 || out->pos >= out->bytes.size()) return 0;
  const uint64_t n = std::min<uint64_t>(uint64_t(count), out->bytes.size() - out->pos);
  std::memcpy(buffer, out->bytes.data() + out->pos, size_t(n));
  out->pos += n;
  return tmsize_t(n);
}

toff_t SeekInWriter(thandle_t handle, toff_t offset, int whence) {
  auto* out = static_cast<MemoryWriter*>(handle);
  uint64_t target = 0;
  if (!SeekTarget(out->pos, out->bytes.size(), offset, whence, kMaxWritePosition, target)) {
    return static_cast<toff_t>(-1);
  }
  out->pos = target;
  return target;
}

toff_t MemoryWriterSize(thandle_t handle) { return static_cast<MemoryWriter*>(handle)->bytes.size(); }

int MapNothing(thandle_t, void**, toff_t*) { return 0; }

bool WriteImage(TIFF* tif, const CKitImage& image) {
  const uint32_t width = image.GetWidth();
  const uint32_t height = image.GetHeight();
  const uint32_t bpp = image.GetBpp();
  const bool rgb = bpp == 24;
  const uint64_t rowBytes = rgb ? uint64_t(width) * 3 : (uint64_t(width) * bpp + 7) / 8;
  const uint32_t rowsPerStrip =
      uint32_t(std::clamp<uint64_t>(kTargetStripBytes / rowBytes, 1, height));

  bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width) &&
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height) &&
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(rgb ? 8 : bpp)) &&
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(rgb ? 3 : 1)) &&
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                         uint16_t(rgb ? PHOTOMETRIC_RGB : PHOTOMETRIC_PALETTE)) &&
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG)) &&
            TIFFSetField(tif, TIFFTAG_ORIENTATION, uint16_t(ORIENTATION_TOPLEFT)) &&
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip) &&
            TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_ADOBE_DEFLATE)) &&
            TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 1);
  if (!ok) return false;
  if (!rgb) {
    const uint32_t entries = 1u << bpp;
    std::vector<uint16_t> red(entries), green(entries), blue(entries);
    for (uint32_t i = 0; i < entries; ++i) {
      const RgbQuad c = image.GetPaletteColor(i);
      red[i] = uint16_t(c.red * 257);
      green[i] = uint16_t(c.green * 257);
      blue[i] = uint16_t(c.blue * 257);
    }
    if (!TIFFSetField(tif, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data())) return false;
  }
  // libtiff may change the row it is given (predictors, byte order), so every
  // row goes through a scratch copy.
  std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* src = image.GetRowFromTop(y);
    if (rgb) {
      uint8_t* dst = row.data();
      for (uint32_t x = 0; x < width; ++x, src += 3, dst += 3) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
      }
    } else {
      std::memcpy(row.data(), src, row.size());
    }
    if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) return false;
    if (y % 32 == 31 && KitAbortRequested())
      return KitFail(KitErrorCode::Aborted, "TIFF: writing aborted");
  }
  return TIFFFlush(tif) == 1;
}

}  // namespace

bool DecodeTiff(const uint8_t* data, size_t size, CKitImage& out) {
  if (data == nullptr || size < 4 ||
      !((data[0] == 'I' && data[1] == 'I') || (data[0] == 'M' && data[1] == 'M'))) {
    return KitFail(KitErrorCode::NotRecognised, "TIFF: no II or MM byte order mark");
  }
  if (!FirstDirectoryInside(data, size)) {
    return KitFail(KitErrorCode::Truncated, "TIFF: the first directory or its values lie outside the data");
  }
  SilenceLibtiff();
  MemoryReader reader{data, size, 0};
  OpenOptions options;
  CKitImage picture;
  t_tiffMessage[0] = '\0';
  try {
    TiffHandle tif(TIFFClientOpenExt("memory", "r", &reader, ReadFromMemory, RefuseWrite,
                                     SeekInMemory, CloseNothing, MemoryReaderSize, MapMemory,
                                     UnmapNothing, options.options));
    if (!tif) return TiffFailed("not a readable TIFF file");
    if (!DecodeFirstImage(tif.get(), size, picture)) return false;
  } catch (const std::bad_alloc&) {
    return KitFail(KitErrorCode::NoMemory, "TIFF: not enough memory");
  } catch (const std::length_error&) {
    return KitFail(KitErrorCode::NoMemory, "TIFF: not enough memory");
  }
  out.Transfer(picture);
  return true;
}

bool EncodeTiff(const CKitImage& image, std::vector<uint8_t>& out) {
  const uint32_t bpp = image.GetBpp();
  if (!image.IsValid() || (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24)) {
    return KitFailf(KitErrorCode::Unsupported, "TIFF: cannot write a picture of %u bits per pixel", bpp);
  }
  SilenceLibtiff();
  MemoryWriter writer;
  OpenOptions options;
  t_tiffMessage[0] = '\0';
  try {
    TiffHandle tif(TIFFClientOpenExt("memory", "wl", &writer, ReadBackFromMemory, WriteToMemory,
                                     SeekInWriter, CloseNothing, MemoryWriterSize, MapNothing,
                                     UnmapNothing, options.options));
    if (!tif || !WriteImage(tif.get(), image)) return TiffFailed("the image cannot be written");
  } catch (const std::bad_alloc&) {
    return KitFail(KitErrorCode::NoMemory, "TIFF: not enough memory for the encoded data");
  }
  if (writer.failed || writer.bytes.empty()) {
    return KitFail(KitErrorCode::NoMemory, "TIFF: not enough memory for the encoded data");
  }
  out.swap(writer.bytes);
  return true;
}

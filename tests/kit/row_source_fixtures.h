// Source files of every layout the row readers take (and some they leave to
// the whole-picture decoders), written with the format libraries themselves
// so that they are not shaped by our own writers.
#pragma once

#include <png.h>
#include <tiffio.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace rowfixtures {

// A sample of channel `c` at (x, y) in 0 .. 2^bits - 1: smooth enough to
// compress, varied enough that a shifted row or channel shows.
inline uint32_t Sample(uint32_t x, uint32_t y, uint32_t c, uint32_t bits) {
  // The arithmetic is unsigned and wraps at 32 bits by design, and the multiplier is odd, so
  // different sums stay different after the product. Only the higher bits are used, since the low
  // bits of a product depend on nothing but the low bits of the sum. Sample(1, 0, 0, 8): 3 times
  // the multiplier wraps to 3668339987, shifted 1791181, modulo 256 gives 205.
  const uint32_t v = (x * (3 + c) + y * (5 + 2 * c) + (x * y) / 7 + c * 41) * 2654435761u;
  return (v >> 11) % (1u << bits);
}

// One PNG layout. WritePngRows acts on trns for palette and plain grey only; with the other colour
// types the flag has no effect.
struct PngKind {
  const char* name;
  int colorType;
  int depth;
  bool trns = false;       // palette alpha (some clear, some partial) or a grey key
  bool interlace = false;
};

// Samples stored per pixel. Palette indices and plain grey both take the default of one.
inline int PngChannels(int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;
  }
}

// The write callback of libpng. The target vector travels as the io pointer set by
// png_set_write_fn; appending keeps the file's bytes in the order libpng hands them over.
inline void AppendPngBytes(png_structp png, png_bytep data, size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

// Only plain data in the frame that sets the jump point.
inline bool WritePngRows(const PngKind* kind, uint32_t width, uint32_t height, png_bytepp rows,
                         std::vector<uint8_t>* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // An error in one of the libpng calls below jumps back here with a non-zero value. Both structs
  // are released and the bytes already appended to out are left for the caller to drop.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, AppendPngBytes, nullptr);
  // Small IDAT chunks: a damaged chunk lies among the rows, not at the end.
  png_set_compression_buffer_size(png, 1024);
  // The header has to be set before the palette and the transparency, because libpng checks those
  // against the colour type and depth given here.
  png_set_IHDR(png, info, width, height, kind->depth, kind->colorType,
               kind->interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_color palette[256];
  png_byte alpha[256];
  if (kind->colorType == PNG_COLOR_TYPE_PALETTE) {
    const int entries = 1 << kind->depth;
    for (int k = 0; k < entries; ++k) {
      // The casts wrap at 256, entry 40 being (27, 215, 8). Green alone is different for each
      // entry, so no two entries share a colour and a wrong index shows.
      palette[k] = png_color{png_byte(k * 7 + 3), png_byte(255 - k), png_byte(k * 13)};
      // Opaque, clear and partial in turn. The partial values never wrap into 0 or 255: that would
      // take entry 166 or 165, and those are a clear and an opaque one.
      alpha[k] = png_byte(k % 3 == 0 ? 255 : (k % 3 == 1 ? 0 : 90 + k));
    }
    png_set_PLTE(png, info, palette, entries);
    // For the larger palettes the table stops three entries early (253 of 256), and a PNG reader
    // has to take the entries without a value as opaque.
    if (kind->trns) png_set_tRNS(png, info, alpha, entries > 8 ? entries - 3 : entries, nullptr);
  } else if (kind->trns && kind->colorType == PNG_COLOR_TYPE_GRAY) {
    png_color_16 key{};
    // Every pixel whose stored sample is exactly 1 counts as transparent; the key is compared in
    // the file's own depth.
    key.gray = png_uint_16(1);
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  png_write_info(png, info);
  // Takes the whole picture at once because an interlaced file needs several passes over the same
  // rows; libpng runs them itself.
  png_write_image(png, rows);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

inline std::vector<uint8_t> MakePngFile(const PngKind& kind, uint32_t width, uint32_t height) {
  const uint32_t channels = uint32_t(PngChannels(kind.colorType));
  // Rounded up to whole bytes: 301 pixels of 4 bits are 1204 bits, hence 151 bytes with half of
  // the last one unused.
  const size_t rowBytes = (size_t(width) * channels * uint32_t(kind.depth) + 7) / 8;
  // The bytes must start at zero, as samples under 8 bits are merged in with OR. The row pointers
  // taken below point into these vectors, which are not resized afterwards.
  std::vector<std::vector<uint8_t>> data(height, std::vector<uint8_t>(rowBytes, 0));
  std::vector<png_bytep> rows(height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      for (uint32_t c = 0; c < channels; ++c) {
        const uint32_t s = Sample(x, y, c, uint32_t(kind.depth));
        const size_t index = size_t(x) * channels + c;
        if (kind.depth == 16) {
          // PNG stores 16-bit samples high byte first, whatever the machine's order.
          data[y][2 * index] = uint8_t(s >> 8);
          data[y][2 * index + 1] = uint8_t(s);
        } else if (kind.depth == 8) {
          data[y][index] = uint8_t(s);
        } else {
          const size_t bit = index * size_t(kind.depth);
          // The first pixel goes into the highest bits. At depth 4, index 2 starts at bit 8 and is
          // shifted by 4, index 3 starts at bit 12 and is shifted by 0, so both share byte 1.
          data[y][bit / 8] |= uint8_t(s << (8 - kind.depth - bit % 8));
        }
      }
    }
    rows[y] = data[y].data();
  }
  std::vector<uint8_t> out;
  // Half a file is worse than none, so a failure yields an empty vector.
  if (!WritePngRows(&kind, width, height, rows.data(), &out)) out.clear();
  return out;
}

// The PNG layouts, each with a name for the traces.
inline std::vector<PngKind> PngKinds() {
  return {
      {"palette 8", PNG_COLOR_TYPE_PALETTE, 8},
      {"palette 8 tRNS", PNG_COLOR_TYPE_PALETTE, 8, true},
      {"palette 4", PNG_COLOR_TYPE_PALETTE, 4},
      {"palette 2 tRNS", PNG_COLOR_TYPE_PALETTE, 2, true},
      {"palette 1", PNG_COLOR_TYPE_PALETTE, 1},
      {"grey 8", PNG_COLOR_TYPE_GRAY, 8},
      {"grey 4 key", PNG_COLOR_TYPE_GRAY, 4, true},
      {"grey 1", PNG_COLOR_TYPE_GRAY, 1},
      {"grey 16", PNG_COLOR_TYPE_GRAY, 16},
      {"grey alpha 8", PNG_COLOR_TYPE_GRAY_ALPHA, 8},
      {"grey alpha 16", PNG_COLOR_TYPE_GRAY_ALPHA, 16},
      {"RGB 8", PNG_COLOR_TYPE_RGB, 8},
      {"RGB 16", PNG_COLOR_TYPE_RGB, 16},
      {"RGBA 8", PNG_COLOR_TYPE_RGB_ALPHA, 8},
      {"RGBA 16", PNG_COLOR_TYPE_RGB_ALPHA, 16},
  };
}

// One TIFF layout. The lists fill it by position, so a new field belongs at the end, with a
// default, or the existing entries change their meaning.
struct TiffKind {
  const char* name;
  uint16_t bits;
  uint16_t samples;
  uint16_t photometric;
  uint16_t compression;
  uint32_t tileSide = 0;  // 0: strips of 7 rows
  uint16_t orientation = ORIENTATION_TOPLEFT;
  // Information for the tests that use the list; MakeTiffFile does not look at it.
  bool streams = true;   // a row reader takes it
  const char* mode = "wl";
  uint16_t extraSample = EXTRASAMPLE_UNSPECIFIED;  // with four samples of RGB
};

// A TIFF of `kind` written by libtiff (through a scratch file next to
// `scratch`), samples as Sample() gives them.
inline std::vector<uint8_t> MakeTiffFile(const TiffKind& kind, uint32_t width, uint32_t height,
                                         const std::string& scratch) {
  // All samples of the picture are packed first into one block of rows without gaps; strips and
  // tiles are then cut from it. RGB at 8 bits and 301 pixels makes rows of 903 bytes.
  const uint32_t pixelBits = uint32_t(kind.bits) * kind.samples;
  const size_t rowBytes = (size_t(width) * pixelBits + 7) / 8;
  std::vector<uint8_t> stored(rowBytes * height, 0);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = stored.data() + rowBytes * y;
    for (uint32_t x = 0; x < width; ++x) {
      for (uint32_t c = 0; c < kind.samples; ++c) {
        const uint32_t v = Sample(x, y, c, kind.bits);
        const uint64_t bit = uint64_t(x) * pixelBits + uint64_t(c) * kind.bits;
        if (kind.bits == 16) {
          const uint16_t v16 = uint16_t(v);
          std::memcpy(row + bit / 8, &v16, 2);  // libtiff takes them in the machine's order
        } else if (kind.bits == 8) {
          row[bit / 8] = uint8_t(v);
        } else {
          row[bit / 8] |= uint8_t(v << (8 - kind.bits - bit % 8));
        }
      }
    }
  }
  // The mode also sets the byte order of the file: "wl" little-endian, "wb" big-endian.
  TIFF* tif = TIFFOpen(scratch.c_str(), kind.mode);
  if (tif == nullptr) return {};
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, kind.bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, kind.samples);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, kind.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, kind.compression);
  // Only the tag is written. The rows are stored in the same order for every orientation, so it is
  // the reader that has to turn the picture.
  TIFFSetField(tif, TIFFTAG_ORIENTATION, kind.orientation);
  // RGB accounts for three samples, so the fourth has to be declared as an extra one. CMYK uses
  // all four itself and gets no such tag.
  if (kind.samples == 4 && kind.photometric == PHOTOMETRIC_RGB) {
    const uint16_t extra = kind.extraSample;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  if (kind.photometric == PHOTOMETRIC_PALETTE) {
    const size_t n = size_t(1) << kind.bits;
    std::vector<uint16_t> red(n), green(n), blue(n);
    for (size_t k = 0; k < n; ++k) {
      // Colour maps hold 16-bit levels. Times 257 repeats the 8-bit level in both bytes (11
      // becomes 0x0B0B, 255 becomes 65535), so a reader gets the level back by taking either byte.
      red[k] = uint16_t((k * 37 + 11) % 256 * 257);
      green[k] = uint16_t((255 - k) % 256 * 257);
      blue[k] = uint16_t((k * 101) % 256 * 257);
    }
    TIFFSetField(tif, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
  }
  bool ok = true;
  if (kind.tileSide != 0) {
    const uint32_t side = kind.tileSide;
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, side);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, side);
    const size_t tileRow = (size_t(side) * pixelBits + 7) / 8;
    for (uint32_t ty = 0; ty < height; ty += side) {
      for (uint32_t tx = 0; tx < width; tx += side) {
        std::vector<uint8_t> tile(tileRow * side, 0);
        // A tile therefore starts on a whole byte even at 1 bit per pixel, and plain byte copies
        // are enough.
        const size_t from = size_t(tx) * pixelBits / 8;  // tile sides are multiples of 16
        // The last tile of a row reaches past the picture: with 301 RGB pixels and tiles of 32,
        // the tile at 288 starts at byte 864 and gets 39 of its 96 bytes, the rest staying zero.
        const size_t bytes = std::min(tileRow, rowBytes - from);
        for (uint32_t r = 0; r < side && ty + r < height; ++r) {
          std::memcpy(tile.data() + tileRow * r, stored.data() + rowBytes * (ty + r) + from, bytes);
        }
        // After the first failure ok short-circuits the remaining writes.
        ok = ok && TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0) >= 0;
      }
    }
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 7u);
    for (uint32_t y = 0; y < height; ++y) {
      // Each row is handed over as a copy, because libtiff may swap bytes in the caller's buffer
      // when the file's order is not the machine's.
      std::vector<uint8_t> row(stored.begin() + std::ptrdiff_t(rowBytes * y),
                               stored.begin() + std::ptrdiff_t(rowBytes * (y + 1)));
      ok = ok && TIFFWriteScanline(tif, row.data(), y, 0) >= 0;
    }
  }
  // Closing writes the directory, so the file can be read back only after this.
  TIFFClose(tif);
  std::ifstream in(scratch, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(scratch.c_str());
  if (!ok) bytes.clear();
  return bytes;
}

inline std::vector<TiffKind> TiffKinds() {
  return {
      {"palette 8 strips deflate", 8, 1, PHOTOMETRIC_PALETTE, COMPRESSION_ADOBE_DEFLATE},
      {"palette 4 tiles LZW", 4, 1, PHOTOMETRIC_PALETTE, COMPRESSION_LZW, 16},
      {"palette 2 strips PackBits", 2, 1, PHOTOMETRIC_PALETTE, COMPRESSION_PACKBITS},
      {"palette 1 tiles", 1, 1, PHOTOMETRIC_PALETTE, COMPRESSION_NONE, 32},
      {"palette 8 bottom-up tiles", 8, 1, PHOTOMETRIC_PALETTE, COMPRESSION_ADOBE_DEFLATE, 16,
       ORIENTATION_BOTLEFT},
      {"grey 8 tiles big-endian", 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 16, ORIENTATION_TOPLEFT,
       true, "wb"},
      {"grey 4 white-is-zero strips", 4, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_LZW},
      {"grey 16 strips deflate", 16, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE, 0,
       ORIENTATION_TOPLEFT, true, "wb"},
      {"RGB 8 strips", 8, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE},
      {"RGB 8 tiles deflate", 8, 3, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, 32},
      {"RGB 8 bottom-up strips LZW", 8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, 0, ORIENTATION_BOTLEFT},
      {"CMYK 16 strips", 16, 4, PHOTOMETRIC_SEPARATED, COMPRESSION_NONE},
      // Decoded whole: alpha, and a transposing orientation.
      {"RGBA 8 strips", 8, 4, PHOTOMETRIC_RGB, COMPRESSION_NONE, 0, ORIENTATION_TOPLEFT, false, "wl",
       EXTRASAMPLE_UNASSALPHA},
      {"RGB 8 orientation 6", 8, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE, 0, ORIENTATION_RIGHTTOP, false},
  };
}

// One BMP layout, filled by position in BmpKinds. A top-down core header cannot be expressed: that
// header has no signed height to mark it with.
struct BmpKind {
  const char* name;
  uint32_t bpp;
  bool topDown = false;
  uint32_t headerSize = 40;  // 12: OS/2 core header
  uint32_t compression = 0;  // 0 plain, 1 RLE8, 3 bit fields
  uint32_t alphaMask = 0;    // with bit fields in a 124-byte header
  bool alphaZero = false;    // the alpha samples are all zero
  bool streams = true;
};

// Appends the lowest bytes of value, low byte first: 0x1234 in two bytes gives 34 12. At most 4
// bytes, the width of value.
inline void PutLe(std::vector<uint8_t>& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

inline std::vector<uint8_t> MakeBmpFile(const BmpKind& kind, uint32_t width, uint32_t height) {
  const bool core = kind.headerSize == 12;
  const uint32_t entries = kind.bpp <= 8 ? 1u << kind.bpp : 0;
  const uint32_t entrySize = core ? 3 : 4;
  // A 40-byte header has no room for the bit field masks, so three of them follow it; the longer
  // headers carry them inside.
  const uint32_t masks = kind.compression == 3 && kind.headerSize == 40 ? 12 : 0;
  // Where the pixels start: a 4-bit file has 14 + 40 + 16 * 4 = 118, the 5-6-5 file 14 + 40 + 12 =
  // 66. What is appended to out below must add up to exactly this.
  const uint32_t offset = 14 + kind.headerSize + masks + entries * entrySize;
  // Rows are padded to a multiple of 4 bytes: 301 pixels of 24 bits are 903 bytes and take 904.
  const uint32_t stride = (width * kind.bpp + 31) / 32 * 4;
  // Stored rows, first in the file first.
  std::vector<uint8_t> pixels;
  for (uint32_t i = 0; i < height; ++i) {
    // The y given to Sample counts from the top of the picture in both orders, so a top-down and a
    // bottom-up file of one kind show the same picture.
    const uint32_t y = kind.topDown ? i : height - 1 - i;
    std::vector<uint8_t> row(stride, 0);
    for (uint32_t x = 0; x < width; ++x) {
      // The fourth byte comes from another channel, so a 32-bit reader that mixes it into the
      // colour is noticed.
      const uint32_t v = Sample(x, y, 0, 24) | (Sample(x, y, 1, 8) << 24);
      if (kind.bpp <= 8) {
        const uint32_t bit = x * kind.bpp, index = v % entries;
        row[bit / 8] |= uint8_t(index << (8 - kind.bpp - bit % 8));
      } else if (kind.bpp == 16) {
        row[2 * x] = uint8_t(v);
        row[2 * x + 1] = uint8_t(v >> 8);
      } else {
        for (uint32_t b = 0; b < kind.bpp / 8; ++b) row[x * (kind.bpp / 8) + b] = uint8_t(v >> (8 * b));
        if (kind.bpp == 32 && kind.alphaZero) row[4 * x + 3] = 0;
      }
    }
    if (kind.compression == 1) {  // RLE8: runs of one, end of line
      // Each pixel becomes a pair of count 1 and index, and the pair 0, 0 ends the line. The loop
      // stops at width, so the padding of the row is not encoded.
      for (uint32_t x = 0; x < width; ++x) {
        pixels.push_back(1);
        pixels.push_back(row[x]);
      }
      pixels.push_back(0);
      pixels.push_back(0);
    } else {
      pixels.insert(pixels.end(), row.begin(), row.end());
    }
  }
  if (kind.compression == 1) {
    // The pair 0, 1 marks the end of the whole bitmap.
    pixels.push_back(0);
    pixels.push_back(1);
  }
  std::vector<uint8_t> out;
  out.push_back('B');
  out.push_back('M');
  PutLe(out, offset + uint32_t(pixels.size()), 4);
  PutLe(out, 0, 4);
  PutLe(out, offset, 4);
  PutLe(out, kind.headerSize, 4);
  if (core) {
    PutLe(out, width, 2);
    PutLe(out, height, 2);
    PutLe(out, 1, 2);
    PutLe(out, kind.bpp, 2);
  } else {
    PutLe(out, width, 4);
    // A negative height marks top-down rows; 203 is stored as 0xFFFFFF35.
    PutLe(out, kind.topDown ? uint32_t(-int32_t(height)) : height, 4);
    PutLe(out, 1, 2);
    PutLe(out, kind.bpp, 2);
    PutLe(out, kind.compression, 4);
    PutLe(out, uint32_t(pixels.size()), 4);
    PutLe(out, 2835, 4);
    PutLe(out, 2835, 4);
    PutLe(out, entries, 4);
    PutLe(out, 0, 4);
    const uint32_t fields[4] = {kind.bpp == 16 ? 0xF800u : 0xFF0000u, kind.bpp == 16 ? 0x07E0u : 0xFF00u,
                                kind.bpp == 16 ? 0x001Fu : 0xFFu, kind.alphaMask};
    if (kind.headerSize == 40) {
      if (masks != 0) for (int k = 0; k < 3; ++k) PutLe(out, fields[k], 4);
    } else {
      // In the longer headers the masks for red, green, blue and alpha come straight after the
      // first 40 bytes; the remaining fields are filled with zeros up to the declared header size.
      for (int k = 0; k < 4; ++k) PutLe(out, kind.compression == 3 ? fields[k] : 0, 4);
      out.resize(14 + kind.headerSize, 0);
    }
  }
  for (uint32_t k = 0; k < entries; ++k) {
    // Table entries are blue, green, red, then a spare byte that the core header's 3-byte entries
    // do not have. The values wrap at 256.
    out.push_back(uint8_t(k * 29 + 3));
    out.push_back(uint8_t(255 - k * 3));
    out.push_back(uint8_t(k * 7));
    if (!core) out.push_back(0);
  }
  out.insert(out.end(), pixels.begin(), pixels.end());
  return out;
}

inline std::vector<BmpKind> BmpKinds() {
  return {
      {"1-bit bottom-up", 1},
      {"4-bit top-down", 4, true},
      {"8-bit bottom-up", 8},
      {"8-bit OS/2 core header", 8, false, 12},
      {"24-bit bottom-up", 24},
      {"24-bit top-down", 24, true},
      {"16-bit 5-5-5", 16},
      {"16-bit 5-6-5 bit fields", 16, true, 40, 3},
      {"32-bit, fourth byte ignored", 32},
      {"32-bit alpha bit fields", 32, false, 124, 3, 0xFF000000u},
      {"32-bit alpha bit fields, alpha unset", 32, true, 124, 3, 0xFF000000u, true},
      {"8-bit RLE8", 8, false, 40, 1, 0, false, false},
  };
}

}  // namespace rowfixtures

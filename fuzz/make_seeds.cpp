// Writes small seed files for every fuzz target:
//   zelk_fuzz_seeds DIR   -> DIR/bmp, DIR/gif, DIR/jpeg, DIR/png, DIR/ico, DIR/tiff,
//                            DIR/chart, DIR/mjp, DIR/zelk_image, DIR/zelk_preview,
//                            DIR/zelk_layout
// Our own encoders give one set; libjpeg, libtiff and libpng are driven
// directly for layouts our encoders never write (progressive and CMYK JPEG,
// big-endian, tiled and 16-bit TIFF, every PNG colour type), and icons are
// put together by hand. Charts and .mjp files are put together by hand from
// run-length rows and encoded tiles; ZELK files come from our own encoder.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include "core/ZelkEncoder.h"
#include "kit/KitImage.h"
#include "core/ZelkEncoderOptions.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Set once from the command line in main before any seed function runs; Put and the scratch files
// of Tiff and ZelkSeeds build their paths on it.
std::filesystem::path g_root;
int g_count = 0;

// Empty bytes are how the generators report failure, so such a seed is skipped and not counted.
// The directory must already exist, because ofstream creates none; main makes them all first.
void Put(const char* dir, const std::string& name, const Bytes& bytes) {
  if (bytes.empty()) return;
  std::ofstream(g_root / dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  ++g_count;
}

// Builds the same picture on every run, so seeds are repeatable. The modulus keeps each index
// inside the palette: at 4 bits, pixel (7, 2) gives (2 + 10) % 16 = 12.
CKitImage Picture(uint32_t width, uint32_t height, uint32_t bpp) {
  CKitImage image;
  image.Create(width, height, bpp);
  for (uint32_t i = 0; i < image.GetPaletteSize(); ++i) {
    image.SetPaletteColor(i, MakeRgb(uint8_t(i * 37), uint8_t(255 - i * 11), uint8_t(i * 5)));
  }
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      if (bpp == 24) {
        image.SetPixelColor(x, y, MakeRgb(uint8_t(x * 9), uint8_t(y * 13), uint8_t((x ^ y) * 7)));
      } else {
        image.SetPixelIndex(x, y, uint8_t((x / 3 + y * 5) % (1u << bpp)));
      }
    }
  }
  return image;
}

// Sample s of pixel (x, y) of the generated foreign files.
uint32_t Sample(uint32_t x, uint32_t y, uint32_t s, uint32_t maxValue) {
  // The 32-bit product wraps on purpose and scatters neighbouring values; the remainder then keeps
  // the result in 0..maxValue. Sample(1, 0, 0, 255) is 146, while (0, 0, 0) always gives 0.
  // maxValue must stay below UINT32_MAX, or the divisor becomes zero.
  return ((x * 29 + y * 17 + s * 71) * 2654435761u >> 7) % (maxValue + 1);
}

// `pub` has to stay the first member: libjpeg only knows a pointer to it, and error_exit casts
// that pointer back to the whole struct to reach `jump`.
struct JpegFailure {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

// Compresses Sample values in memory and returns the file, or nothing when libjpeg reports an
// error. `configure` adjusts the settings of one seed between the defaults and the start of
// compression.
Bytes Jpeg(uint32_t width, uint32_t height, int components, J_COLOR_SPACE space,
           const std::function<void(jpeg_compress_struct&)>& configure) {
  jpeg_compress_struct cinfo;
  JpegFailure err;
  // The error manager must be in place before jpeg_create_compress, which can already fail. The
  // standard error_exit ends the process, so it is replaced by a jump back into this function.
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JpegFailure*>(c->err)->jump, 1); };
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  std::vector<uint8_t> row(size_t(width) * components);
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return {};
  }
  jpeg_create_compress(&cinfo);
  // libjpeg allocates the buffer and replaces it as the data grows; it belongs to this function,
  // which releases it with free. Pointer and size are final only after jpeg_finish_compress.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  cinfo.in_color_space = space;
  // The defaults depend on in_color_space, so that is set above. They also reset sampling factors
  // and coding options, which is why `configure` has to come after them.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 75, TRUE);
  configure(cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  // jpeg_write_scanlines advances next_scanline, so the loop needs no counter of its own, and the
  // samples take their y from it.
  while (cinfo.next_scanline < height) {
    for (uint32_t x = 0; x < width; ++x) {
      for (int s = 0; s < components; ++s) row[size_t(x) * components + s] = uint8_t(Sample(x, cinfo.next_scanline, s, 255));
    }
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes bytes(buffer, buffer + size);
  std::free(buffer);
  return bytes;
}

void JpegSeeds() {
  auto none = [](jpeg_compress_struct&) {};
  Put("jpeg", "grey", Jpeg(33, 17, 1, JCS_GRAYSCALE, none));
  Put("jpeg", "progressive", Jpeg(40, 24, 3, JCS_RGB, [](jpeg_compress_struct& c) { jpeg_simple_progression(&c); }));
  Put("jpeg", "cmyk", Jpeg(16, 16, 4, JCS_CMYK, none));
  Put("jpeg", "restart_444", Jpeg(24, 20, 3, JCS_RGB, [](jpeg_compress_struct& c) {
        // Restart markers come every 2 MCUs. With all factors at 1 an MCU is 8x8 pixels, so 24x20
        // makes 3 x 3 = 9 MCUs and 4 markers.
        c.restart_interval = 2;
        for (int i = 0; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
      }));
  Put("jpeg", "optimized_422", Jpeg(30, 9, 3, JCS_RGB, [](jpeg_compress_struct& c) {
        c.optimize_coding = TRUE;
        // The defaults give luma 2x2 sampling against 1x1 chroma; lowering only the vertical
        // factor leaves 2x1, which is 4:2:2.
        c.comp_info[0].v_samp_factor = 1;
      }));
  // A libjpeg built without arithmetic coding raises an error here; Jpeg then returns nothing and
  // this seed is left out.
  Put("jpeg", "arithmetic", Jpeg(20, 20, 3, JCS_RGB, [](jpeg_compress_struct& c) { c.arith_code = TRUE; }));
}

// Writes a TIFF through a scratch file, since TIFFOpen takes a path, and returns its bytes. In
// `mode`, "b" and "l" choose the byte order and "8" chooses BigTIFF. A tileSide of 0 means strips.
// `extra` may add tags before any pixel is written.
Bytes Tiff(const char* mode, uint32_t width, uint32_t height, uint16_t bits, uint16_t samples,
           uint16_t photometric, uint16_t compression, uint32_t tileSide,
           const std::function<void(TIFF*)>& extra = nullptr) {
  const std::string path = (g_root / "seed.tmp.tif").string();
  TIFF* tif = TIFFOpen(path.c_str(), mode);
  if (!tif) return {};
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // Setting the compression makes the codec's own tags known, so it must precede `extra`, which
  // sets the LZW predictor for one seed.
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  if (photometric == PHOTOMETRIC_PALETTE) {
    // One block holds the red, green and blue tables in turn, each with 2^bits entries. At 4 bits
    // that is 48 values, with green starting at 16 and blue at 32.
    std::vector<uint16_t> map(3u << bits);
    for (size_t i = 0; i < map.size(); ++i) map[i] = uint16_t(i * 4099);
    const size_t n = size_t(1) << bits;
    TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + n, map.data() + 2 * n);
  }
  if (extra) extra(tif);
  const uint32_t pixelBits = uint32_t(bits) * samples;
  const uint32_t maxValue = bits >= 16 ? 65535 : (1u << bits) - 1;
  // Packs samples from the high bit down. At 4 bits, pixel 0 is shifted by 4 into the high half of
  // byte 0 and pixel 1 by 0 into the low half. Bits are ORed in, so `out` must start zeroed.
  // 16-bit samples are stored in host order, and libtiff swaps them if the file's order differs.
  auto pack = [&](uint32_t y, uint32_t x0, uint32_t count, uint8_t* out) {
    for (uint32_t i = 0; i < count; ++i) {
      for (uint32_t s = 0; s < samples; ++s) {
        const uint32_t v = Sample(x0 + i, y, s, maxValue);
        const uint64_t bit = uint64_t(i) * pixelBits + uint64_t(s) * bits;
        if (bits == 16) reinterpret_cast<uint16_t*>(out)[bit / 16] = uint16_t(v);
        else out[bit / 8] |= uint8_t(v << (8 - bits - bit % 8));
      }
    }
  };
  bool ok = true;
  if (tileSide) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, tileSide);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, tileSide);
    // Rows round up to whole bytes.
    const size_t rowBytes = (size_t(tileSide) * pixelBits + 7) / 8;
    // Tiles are always written at full size, even over the edge: a 40x20 picture with side 16
    // takes 3 x 2 tiles, the last column covering x 32 to 47. Sample accepts any coordinates, so
    // the part outside is filled too.
    for (uint32_t ty = 0; ty < height && ok; ty += tileSide) {
      for (uint32_t tx = 0; tx < width && ok; tx += tileSide) {
        std::vector<uint8_t> tile(rowBytes * tileSide + 8, 0);
        for (uint32_t r = 0; r < tileSide; ++r) pack(ty + r, tx, tileSide, tile.data() + r * rowBytes);
        ok = TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0) >= 0;
      }
    }
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 5u);
    const size_t rowBytes = (size_t(width) * pixelBits + 7) / 8;
    for (uint32_t y = 0; y < height && ok; ++y) {
      // A fresh zeroed row each time, because pack ORs into it and libtiff may swap the bytes of
      // the caller's buffer in place.
      std::vector<uint8_t> row(rowBytes + 8, 0);
      pack(y, 0, width, row.data());
      ok = TIFFWriteScanline(tif, row.data(), y, 0) >= 0;
    }
  }
  // Closing flushes the last strip and writes the directory, so the file can be read back only
  // after this.
  TIFFClose(tif);
  std::ifstream in(path, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return ok ? bytes : Bytes{};
}

void TiffSeeds() {
  // Silences libtiff's messages for the whole process; failures still show in the return values
  // that Tiff checks.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  Put("tiff", "be_rgb_lzw", Tiff("wb", 21, 13, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, 0));
  Put("tiff", "be_palette_tiled", Tiff("wb", 40, 20, 8, 1, PHOTOMETRIC_PALETTE, COMPRESSION_ADOBE_DEFLATE, 16));
  Put("tiff", "palette4_packbits", Tiff("wl", 19, 7, 4, 1, PHOTOMETRIC_PALETTE, COMPRESSION_PACKBITS, 0));
  Put("tiff", "white1", Tiff("wl", 35, 9, 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_NONE, 0));
  Put("tiff", "fax4", Tiff("wl", 64, 16, 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4, 0));
  Put("tiff", "grey2", Tiff("wl", 13, 6, 2, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 0));
  Put("tiff", "rgb16", Tiff("wb", 9, 7, 16, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE, 0));
  Put("tiff", "rgba", Tiff("wl", 11, 8, 8, 4, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, 0, [](TIFF* t) {
        // RGB accounts for three samples only, so the fourth must be declared, here as alpha not
        // multiplied into the colours.
        const uint16_t alpha = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &alpha);
      }));
  Put("tiff", "rgb_predictor_bottomup", Tiff("wl", 17, 9, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, 0, [](TIFF* t) {
        // Predictor 2 stores differences between neighbouring pixels before LZW. The orientation
        // is only a tag: rows are written in the usual order, and a reader has to turn them over.
        TIFFSetField(t, TIFFTAG_PREDICTOR, 2);
        TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_BOTLEFT);
      }));
  Put("tiff", "jpeg_ycbcr", Tiff("wl", 32, 16, 8, 3, PHOTOMETRIC_YCBCR, COMPRESSION_JPEG, 0, [](TIFF* t) {
        TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16u);
      }));
  Put("tiff", "bigtiff_grey", Tiff("w8", 10, 10, 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 0));
}

// Encodes Sample values into memory; a libpng error gives an empty result, which Put skips.
Bytes Png(uint32_t width, uint32_t height, int bitDepth, int colorType, bool interlaced) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  Bytes bytes;
  // Testing `info` first keeps png_jmpbuf away from a null `png`. With no error callback given,
  // libpng's own handler jumps back here, and the write struct is destroyed on either path.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &bytes, [](png_structp p, png_bytep data, png_size_t n) {
        auto* out = static_cast<Bytes*>(png_get_io_ptr(p));
        out->insert(out->end(), data, data + n);
      }, nullptr);
  png_set_IHDR(png, info, width, height, bitDepth, colorType,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  int channels = 1;
  if (colorType == PNG_COLOR_TYPE_PALETTE) {
    png_color palette[256];
    for (int i = 0; i < 256; ++i) palette[i] = {png_byte(i), png_byte(255 - i), png_byte(i * 3)};
    // Only the 2^bitDepth entries that an index can reach are passed: 4 at depth 2, all 256 at
    // depth 8.
    png_set_PLTE(png, info, palette, 1 << bitDepth);
    png_byte alpha[3] = {0, 128, 255};
    // Covers the first three entries only; under the PNG standard, entries past the end of tRNS
    // are opaque.
    png_set_tRNS(png, info, alpha, 3, nullptr);
  } else if (colorType == PNG_COLOR_TYPE_RGB) {
    channels = 3;
  } else if (colorType == PNG_COLOR_TYPE_RGBA) {
    channels = 4;
  } else if (colorType == PNG_COLOR_TYPE_GRAY_ALPHA) {
    channels = 2;
  }
  png_write_info(png, info);
  // PNG stores 16-bit samples high byte first, while the rows hold uint16_t values, so a
  // little-endian host needs the swap. It must follow png_write_info and precede the rows.
  if (bitDepth == 16) png_set_swap(png);
  const uint32_t maxValue = bitDepth == 16 ? 65535 : (1u << bitDepth) - 1;
  const size_t rowBytes = (size_t(width) * channels * bitDepth + 7) / 8;
  // All rows are kept at once because png_write_image goes over them several times for an
  // interlaced file. They start zeroed since samples below 16 bits are ORed in, and `rows` is
  // never resized, so the collected pointers stay valid.
  std::vector<std::vector<uint8_t>> rows(height, std::vector<uint8_t>(rowBytes + 8, 0));
  std::vector<png_bytep> pointers;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      for (int s = 0; s < channels; ++s) {
        const uint32_t v = Sample(x, y, s, maxValue);
        const uint64_t bit = (uint64_t(x) * channels + s) * bitDepth;
        if (bitDepth == 16) reinterpret_cast<uint16_t*>(rows[y].data())[bit / 16] = uint16_t(v);
        else rows[y][bit / 8] |= uint8_t(v << (8 - bitDepth - bit % 8));
      }
    }
    pointers.push_back(rows[y].data());
  }
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return bytes;
}

void PngSeeds() {
  for (int depth : {1, 2, 4, 8, 16}) {
    Put("png", "grey" + std::to_string(depth), Png(13, 7, depth, PNG_COLOR_TYPE_GRAY, false));
  }
  Put("png", "palette2_trns", Png(9, 9, 2, PNG_COLOR_TYPE_PALETTE, false));
  Put("png", "palette8_interlaced", Png(17, 11, 8, PNG_COLOR_TYPE_PALETTE, true));
  Put("png", "rgb16", Png(6, 5, 16, PNG_COLOR_TYPE_RGB, false));
  Put("png", "rgba_interlaced", Png(10, 10, 8, PNG_COLOR_TYPE_RGBA, true));
  Put("png", "grey_alpha", Png(7, 3, 8, PNG_COLOR_TYPE_GRAY_ALPHA, false));
}

// Appends the low 16 bits, low byte first whatever the host's order; higher bits are dropped.
void Le16(Bytes& out, uint32_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
void Le32(Bytes& out, uint32_t v) {
  Le16(out, v & 0xFFFF);
  Le16(out, v >> 16);
}

// An icon with one entry: a bitmap of `bpp` bits (colour table, pixels,
// AND mask), or the given PNG.
Bytes Icon(uint32_t side, uint32_t bpp, const Bytes& png) {
  Bytes image = png;
  if (png.empty()) {
    Le32(image, 40);
    Le32(image, side);
    // The icon format counts the colour rows and the mask rows together, so a side of 16 is stored
    // as 32.
    Le32(image, side * 2);
    Le16(image, 1);
    Le16(image, bpp);
    // These six zero fields complete the 40-byte header. Zero for the colours used means a full
    // table of 2^bpp entries, which is what follows.
    for (int i = 0; i < 6; ++i) Le32(image, 0);
    if (bpp <= 8) {
      for (uint32_t i = 0; i < (1u << bpp); ++i) Le32(image, i * 0x010203u);
    }
    // Rows are padded to 4 bytes: 16 pixels at 4 bits take ((64 + 31) / 32) * 4 = 8 bytes.
    const uint32_t stride = ((side * bpp + 31) / 32) * 4;
    for (uint32_t i = 0; i < stride * side; ++i) image.push_back(uint8_t(i * 7 + (i >> 5)));
    const uint32_t maskStride = ((side + 31) / 32) * 4;
    // A set mask bit means transparent. At side 16, byte 1 of each 4-byte row is 0xF0, which marks
    // pixels 8 to 11.
    for (uint32_t i = 0; i < maskStride * side; ++i) image.push_back(uint8_t(i & 1 ? 0xF0 : 0x00));
  }
  Bytes out;
  Le16(out, 0);
  Le16(out, 1);
  Le16(out, 1);
  out.push_back(uint8_t(side));
  out.push_back(uint8_t(side));
  // A byte cannot hold 256, so 8 bits wraps to 0; the format uses 0 for that case and for images
  // without a palette.
  out.push_back(bpp <= 8 && png.empty() ? uint8_t(1u << bpp) : 0);
  out.push_back(0);
  Le16(out, 1);
  Le16(out, bpp);
  Le32(out, uint32_t(image.size()));
  // The image follows the 6-byte file header and the single 16-byte directory entry, hence offset
  // 22.
  Le32(out, 22);
  out.insert(out.end(), image.begin(), image.end());
  return out;
}

void IconSeeds() {
  Put("ico", "icon4", Icon(16, 4, {}));
  Put("ico", "icon8", Icon(16, 8, {}));
  Put("ico", "icon32", Icon(32, 32, {}));
  Put("ico", "icon_png", Icon(16, 32, Png(16, 16, 8, PNG_COLOR_TYPE_RGBA, false)));
}

// Tries each depth and side with all five formats. The sides 1, 7 and 30 give heights 1, 5 and 21,
// so tiny and unaligned rows are covered. A combination the encoder refuses is passed over.
void EncoderSeeds() {
  const struct {
    const char* dir;
    int32_t format;
  } formats[] = {{"bmp", kKitFormatBmp}, {"gif", kKitFormatGif}, {"jpeg", kKitFormatJpeg},
                 {"png", kKitFormatPng}, {"tiff", kKitFormatTiff}};
  for (uint32_t bpp : {1u, 4u, 8u, 24u}) {
    for (uint32_t side : {1u, 7u, 30u}) {
      const CKitImage image = Picture(side, side * 2 / 3 + 1, bpp);
      for (const auto& f : formats) {
        Bytes bytes;
        if (image.Encode(bytes, f.format)) Put(f.dir, "enc" + std::to_string(bpp) + "_" + std::to_string(side), bytes);
      }
    }
  }
}

// A chart of `width` x `height` at `depth` bits (1..7), rows of a few runs;
// with `indexed` the row index and its offset close the file, otherwise the
// rows are the last thing in it.
Bytes Chart(uint32_t width, uint32_t height, uint32_t depth, bool indexed) {
  // Index 0 is left out, so depth 4 has colours 1 to 15.
  const uint32_t colors = (1u << depth) - 1;
  std::string header = "! seed chart\nVER/3.0\nBSB/NA=Seed,NU=1,RA=" + std::to_string(width) + "," +
                       std::to_string(height) + ",DU=254\nKNP/SC=25000,GD=WGS84\n";
  // The daylight palette and, as real charts have, palettes for dusk and
  // night (the reader takes one of them by name).
  for (const char* palette : {"RGB", "DSK", "NGT"}) {
    const uint32_t dim = palette[0] == 'R' ? 1 : palette[0] == 'D' ? 2 : 4;
    for (uint32_t i = 1; i <= colors; ++i) {
      header += std::string(palette) + "/" + std::to_string(i) + "," + std::to_string(i * 37 % 256 / dim) + "," +
                std::to_string(i * 91 % 256 / dim) + "," + std::to_string(i * 13 % 256 / dim) + "\n";
    }
  }
  header += "IFM/" + std::to_string(depth) + "\n";
  Bytes out(header.begin(), header.end());
  out.insert(out.end(), {0x1A, 0x00, uint8_t(depth)});
  const uint32_t lengthBits = 7 - depth;
  std::vector<uint32_t> offsets;
  for (uint32_t y = 0; y < height; ++y) {
    // Taken before the row number is written, because the index points at that number, counted
    // from the start of the file.
    offsets.push_back(uint32_t(out.size()));
    const uint32_t number = y + 1;
    // Row numbers count from 1 and take two bytes from 128 on: row 140 becomes 0x81 0x0C.
    if (number >= 128) out.push_back(uint8_t(0x80 | (number >> 7)));
    out.push_back(uint8_t(number & 0x7F));
    for (uint32_t x = 0; x < width;) {
      // Never 0, since value 0 with length 0 would give the byte 0x00 that ends a row.
      const uint32_t value = 1 + (x / 5 + y / 3) % colors;
      const uint32_t run = std::min<uint32_t>(width - x, 1 + (x + y) % 9);
      const uint32_t length = run - 1;
      // At depth 4 three bits hold the length, stored as run minus 1. Value 2 with run 4 is the
      // single byte 0x13; run 9 has length 8, which does not fit, and becomes 0x90 0x08. At depth
      // 7 no length bits remain, so every run above 1 needs the second byte.
      if (length < (1u << lengthBits)) {
        out.push_back(uint8_t((value << lengthBits) | length));
      } else {  // one continuation byte holds the low 7 bits
        out.push_back(uint8_t(0x80 | (value << lengthBits) | (length >> 7)));
        out.push_back(uint8_t(length & 0x7F));
      }
      x += run;
    }
    out.push_back(0x00);
  }
  if (indexed) {
    // Offsets are written high byte first. The last four bytes hold the position of the index, so
    // it can be found from the end of the file.
    const uint32_t indexAt = uint32_t(out.size());
    for (uint32_t o : offsets) {
      for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(o >> s));
    }
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(indexAt >> s));
  }
  return out;
}

void ChartSeeds() {
  Put("chart", "depth7", Chart(40, 30, 7, true));
  Put("chart", "depth4", Chart(23, 17, 4, true));
  Put("chart", "depth1", Chart(150, 6, 1, true));
  Put("chart", "depth3_no_index", Chart(31, 140, 3, false));
  // After a text-mode transfer: a CR before every LF.
  for (const bool indexed : {true, false}) {
    Bytes text;
    for (uint8_t b : Chart(23, 40, 4, indexed)) {
      // Row bytes are changed as well as the header; the number of row 10 is itself 0x0A. Offsets
      // in the index were computed before the insertion, so they no longer match the positions in
      // `text`.
      if (b == '\n') text.push_back('\r');
      text.push_back(b);
    }
    Put("chart", indexed ? "depth4_text_mode" : "depth4_text_mode_no_index", text);
  }
}

// An .mjp file of `width` x `height` with the given tiles (x, y, encoded).
struct MjpTile {
  uint32_t x, y;
  Bytes data;
};
// Lays out a 28-byte header, 24 bytes per tile, then the tile data. Width lands at byte 16 and
// height at byte 20, where mjp_fuzz.cpp reads them.
Bytes Mjp(uint32_t width, uint32_t height, const std::vector<MjpTile>& tiles) {
  Bytes out(8, 0);
  const uint32_t base = uint32_t(28 + 24 * tiles.size());
  Le32(out, base);
  Le32(out, 0);
  Le32(out, width);
  Le32(out, height);
  Le32(out, uint32_t(tiles.size()));
  // Counts from the start of the data area at `base`, not from the start of the file, so the first
  // tile has offset 0. The data must follow in table order.
  uint32_t offset = 0;
  for (const MjpTile& t : tiles) {
    for (uint32_t v : {t.x, t.y, 0u, 0u, offset, uint32_t(t.data.size())}) Le32(out, v);
    offset += uint32_t(t.data.size());
  }
  for (const MjpTile& t : tiles) out.insert(out.end(), t.data.begin(), t.data.end());
  return out;
}

Bytes Encoded(uint32_t width, uint32_t height, uint32_t bpp, int32_t format) {
  Bytes bytes;
  Picture(width, height, bpp).Encode(bytes, format);
  return bytes;
}

void MjpSeeds() {
  // Four 20x15 tiles cover the 40x30 picture exactly.
  Put("mjp", "four_formats", Mjp(40, 30, {{0, 0, Encoded(20, 15, 24, kKitFormatPng)},
                                          {20, 0, Encoded(20, 15, 8, kKitFormatGif)},
                                          {0, 15, Encoded(20, 15, 24, kKitFormatJpeg)},
                                          {20, 15, Encoded(20, 15, 4, kKitFormatBmp)}}));
  // The PNG tile is the one that overhangs: placed at x 16 with 16x16 pixels, only 7 columns and 9
  // rows lie inside 25x9.
  Put("mjp", "clipped_tiff", Mjp(25, 9, {{0, 0, Encoded(16, 9, 8, kKitFormatTiff)},
                                         {16, 0, Encoded(16, 16, 1, kKitFormatPng)}}));
  Put("mjp", "no_tiles", Mjp(12, 5, {}));
}

// ZELK files from the encoder: every frame format, palette and colour
// frames, a preview and two zoom levels.
void ZelkSeeds() {
  const struct {
    const char* name;
    int32_t encoder, depth;
    uint32_t bpp;
  } kinds[] = {{"gif", 0, 0, 24}, {"jpeg", 1, 1, 24}, {"png_palette", 2, 0, 24},
               {"png_colour", 2, 1, 24}, {"png_8bit", 2, 1, 8}};
  const std::filesystem::path scratch = g_root / "zelk_scratch.zelk";
  for (const auto& k : kinds) {
    ZelkEncoderOptions settings;
    // Frame sides do not divide the 70x50 picture: 6 columns and 2 rows are left over.
    settings.frameWidth = 32;
    settings.frameHeight = 24;
    settings.previewWidth = 16;
    settings.previewHeight = 16;
    settings.zoomMask = 3;  // 100 % and 50 %
    settings.frameFormat = FrameFormat(k.encoder);
    // Of `kinds`, depth 0 asks for palette frames and 1 for colour frames.
    settings.paletteColours = k.depth == 0;
    CKitImage image = Picture(70, 50, k.bpp);
    CZelkEncoder encoder(settings, nullptr);
    encoder.SetWorkerCount(1);
    if (!encoder.Encode(image, scratch.string())) continue;
    std::ifstream in(scratch, std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Three fuzz targets take the same kind of file, so each gets its own copy.
    Put("zelk_image", k.name, bytes);
    Put("zelk_preview", k.name, bytes);
    Put("zelk_layout", k.name, bytes);
  }
  std::filesystem::remove(scratch);
  // Writing the scratch file again keeps the previous one as a backup.
  std::filesystem::remove(scratch.string() + ".bak");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  // Must precede everything below, as all output paths start from it.
  g_root = argv[1];
  for (const char* dir : {"bmp", "gif", "jpeg", "png", "ico", "tiff", "chart", "mjp", "zelk_image",
                          "zelk_preview", "zelk_layout"}) {
    std::filesystem::create_directories(g_root / dir);
  }
  EncoderSeeds();
  JpegSeeds();
  TiffSeeds();
  PngSeeds();
  IconSeeds();
  ChartSeeds();
  MjpSeeds();
  ZelkSeeds();
  std::printf("%d seed files in %s\n", g_count, argv[1]);
  return 0;
}

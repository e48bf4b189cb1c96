// JPEG codec on libjpeg-turbo.
//
// Decoding: grey files become 8-bit pictures with a grey palette, everything
// else 24-bit. CMYK and YCCK files are converted to 24 bits; Adobe files store
// CMYK inverted (as Photoshop writes them), which the Adobe marker tells.
// libjpeg reports errors through a longjmp back into the function that set it
// up; it never ends the process.
//
// Defences against hostile headers, all checked before the picture is
// allocated or the whole-image coefficient buffer of a multi-scan file is
// reserved:
//   - the declared size must fit the picture limits;
//   - the declared pixel count must be one that the data could really hold:
//     no Huffman-coded file gets below about one bit per 8x8 block, so a
//     picture of more than kMaxPixelsPerByte pixels per input byte is refused
//     (this also refuses near-uniform arithmetic-coded files of that ratio);
//   - libjpeg's own memory is capped at kMaxDecoderMemory;
//   - a file with more than kMaxScans scans is refused (progressive files
//     normally have about ten; thousands of tiny scans only burn time).
// A file whose image data ends too early is refused; one that merely lacks
// its end marker is accepted.
//
// Encoding: 24-bit pictures as YCbCr, 8-bit pictures with a grey palette as
// one grey channel, every other palette picture expanded row by row to 24
// bits. The quality is the picture's JPEG quality; a JFIF segment follows the
// start-of-image marker.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <jpeglib.h>
#include <jerror.h>

#include "kit/KitStatus.h"
#include "kit/codecs/Codecs.h"

namespace {

constexpr uint64_t kMaxPixelsPerByte = 1024;
constexpr long kMaxDecoderMemory = 2048L * 1024 * 1024;
constexpr int kMaxScans = 128;
constexpr int kRowsPerRead = 8;

struct JpegErrorManager {
  jpeg_error_mgr pub;  // first: libjpeg sees only this part
  jmp_buf jump;
};

[[noreturn]] void FailJpeg(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegErrorManager*>(cinfo->err)->jump, 1);
}

void IgnoreJpegOutput(j_common_ptr) {}

// Warnings are silent, except those that say image data is missing: a
// truncated picture is refused rather than delivered with a grey lower part.
// The Huffman decoders say so when they need bits beyond the end; the end of
// the file alone is no sign (they read ahead, and the end marker may simply
// be missing). The arithmetic decoder fills missing data with zeros without
// a word, so there the end of the file counts.
void OnJpegMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  const int code = cinfo->err->msg_code;
  if (code == JWRN_HIT_MARKER) FailJpeg(cinfo);
  if (code == JWRN_JPEG_EOF && cinfo->is_decompressor &&
      reinterpret_cast<j_decompress_ptr>(cinfo)->arith_code) {
    FailJpeg(cinfo);
  }
  cinfo->err->num_warnings++;
}

void OnJpegProgress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans) {
    FailJpeg(cinfo);
  }
}

void InstallErrorManager(JpegErrorManager& err) {
  jpeg_std_error(&err.pub);
  err.pub.error_exit = FailJpeg;
  err.pub.emit_message = OnJpegMessage;
  err.pub.output_message = IgnoreJpegOutput;
}

uint8_t MulDiv255(unsigned a, unsigned b) { return static_cast<uint8_t>((a * b + 127) / 255); }

void CmykRowToBgr(const uint8_t* cmyk, uint8_t* bgr, uint32_t width, bool inverted) {
  for (uint32_t x = 0; x < width; ++x, cmyk += 4, bgr += 3) {
    unsigned c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    // Here every value is "amount of light": 255 means no ink.
    bgr[0] = MulDiv255(y, k);
    bgr[1] = MulDiv255(m, k);
    bgr[2] = MulDiv255(c, k);
  }
}

// Everything between setjmp and the last libjpeg call lives in this
// function's caller or in libjpeg's pools, so a longjmp skips no destructor.
bool DecompressInto(const uint8_t* data, size_t size, CKitImage& picture) {
  jpeg_decompress_struct cinfo;
  JpegErrorManager err;
  jpeg_progress_mgr progress{};
  cinfo.err = &err.pub;
  InstallErrorManager(err);
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = kMaxDecoderMemory;
  progress.progress_monitor = OnJpegProgress;
  cinfo.progress = &progress;
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);

  const uint32_t width = cinfo.image_width;
  const uint32_t height = cinfo.image_height;
  const bool grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  const uint32_t bpp = grey ? 8 : 24;
  if (!CKitImage::SizeAllowed(width, height, bpp) ||
      uint64_t(width) * height > uint64_t(size) * kMaxPixelsPerByte) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  cinfo.out_color_space = grey ? JCS_GRAYSCALE : (cmyk ? JCS_CMYK : JCS_EXT_BGR);
  jpeg_start_decompress(&cinfo);
  const int expectedComponents = grey ? 1 : (cmyk ? 4 : 3);
  if (cinfo.output_width != width || cinfo.output_height != height ||
      cinfo.output_components != expectedComponents || !picture.Create(width, height, bpp)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  if (grey) {
    for (uint32_t i = 0; i < 256; ++i) {
      picture.SetPaletteColor(i, MakeRgb(uint8_t(i), uint8_t(i), uint8_t(i)));
    }
  }

  JSAMPARRAY cmykRows = nullptr;
  if (cmyk) {
    cmykRows = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                          width * 4, kRowsPerRead);
  }
  const bool inverted = cinfo.saw_Adobe_marker;
  while (cinfo.output_scanline < height) {
    const uint32_t first = cinfo.output_scanline;
    const uint32_t count = std::min<uint32_t>(kRowsPerRead, height - first);
    JSAMPROW rows[kRowsPerRead];
    for (uint32_t i = 0; i < count; ++i) {
      rows[i] = cmyk ? cmykRows[i] : picture.GetRowFromTop(first + i);
    }
    const JDIMENSION got = jpeg_read_scanlines(&cinfo, rows, count);
    if (got == 0) {
      jpeg_destroy_decompress(&cinfo);
      return false;
    }
    if (cmyk) {
      for (uint32_t i = 0; i < got; ++i) {
        CmykRowToBgr(cmykRows[i], picture.GetRowFromTop(first + i), width, inverted);
      }
    }
  }
  // Every line is in; whatever follows the image data does not matter.
  jpeg_destroy_decompress(&cinfo);
  return true;
}

bool HasGreyPalette(const CKitImage& image) {
  if (image.GetBpp() != 8 || image.GetPaletteSize() != 256) return false;
  for (uint32_t i = 0; i < 256; ++i) {
    const RgbQuad c = image.GetPaletteColor(i);
    if (c.red != i || c.green != i || c.blue != i) return false;
  }
  return true;
}

void PaletteRowToBgr(const CKitImage& image, uint32_t yFromTop, uint8_t* bgr) {
  const uint32_t storageRow = image.GetHeight() - 1 - yFromTop;
  const RgbQuad* palette = image.GetPalette();
  for (uint32_t x = 0; x < image.GetWidth(); ++x, bgr += 3) {
    const RgbQuad c = palette[image.GetPixelIndex(x, storageRow)];
    bgr[0] = c.blue;
    bgr[1] = c.green;
    bgr[2] = c.red;
  }
}

// Destination that collects the output in one malloc'd block owned by the
// caller, so that it is released on every path (libjpeg's own memory
// destination loses its buffer when compression fails).
struct GrowingDestination {
  jpeg_destination_mgr pub;  // first: libjpeg sees only this part
  JOCTET* buffer = nullptr;
  size_t capacity = 0;
  size_t used = 0;
};

void StartDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<GrowingDestination*>(cinfo->dest);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = dest->capacity;
}

boolean GrowDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<GrowingDestination*>(cinfo->dest);
  // libjpeg calls this only when the whole buffer is full.
  const size_t grown = dest->capacity * 2;
  auto* bigger = static_cast<JOCTET*>(std::realloc(dest->buffer, grown));
  if (bigger == nullptr) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  dest->pub.next_output_byte = bigger + dest->capacity;
  dest->pub.free_in_buffer = grown - dest->capacity;
  dest->buffer = bigger;
  dest->capacity = grown;
  return TRUE;
}

void FinishDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<GrowingDestination*>(cinfo->dest);
  dest->used = dest->capacity - dest->pub.free_in_buffer;
}

// `dest` and `bgrRow` belong to the caller (see DecompressInto).
bool CompressInto(const CKitImage& image, bool grey, GrowingDestination& dest, uint8_t* bgrRow) {
  jpeg_compress_struct cinfo;
  JpegErrorManager err;
  cinfo.err = &err.pub;
  InstallErrorManager(err);
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  dest.pub.init_destination = StartDestination;
  dest.pub.empty_output_buffer = GrowDestination;
  dest.pub.term_destination = FinishDestination;
  cinfo.dest = &dest.pub;

  cinfo.image_width = image.GetWidth();
  cinfo.image_height = image.GetHeight();
  cinfo.input_components = grey ? 1 : 3;
  cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_EXT_BGR;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, image.GetJpegQuality(), TRUE);
  cinfo.write_JFIF_header = TRUE;
  cinfo.dct_method = JDCT_ISLOW;
  jpeg_start_compress(&cinfo, TRUE);
  const bool direct = grey || image.GetBpp() == 24;
  while (cinfo.next_scanline < cinfo.image_height) {
    const uint32_t y = cinfo.next_scanline;
    if (y % 32 == 0 && KitAbortRequested()) {
      jpeg_destroy_compress(&cinfo);
      return KitFail(KitErrorCode::Aborted, "JPEG: writing aborted");
    }
    JSAMPROW row = bgrRow;
    if (direct) {
      // libjpeg does not write through the row pointers it is given.
      row = const_cast<JSAMPROW>(image.GetRowFromTop(y));
    } else {
      PaletteRowToBgr(image, y, bgrRow);
    }
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

bool DecodeJpeg(const uint8_t* data, size_t size, CKitImage& out) {
  if (data == nullptr || size < 4) return false;
  CKitImage picture;
  if (!DecompressInto(data, size, picture)) return false;
  out.Transfer(picture);
  return true;
}

bool EncodeJpeg(const CKitImage& image, std::vector<uint8_t>& out) {
  if (!image.IsValid() || image.GetWidth() > JPEG_MAX_DIMENSION ||
      image.GetHeight() > JPEG_MAX_DIMENSION) {
    return false;
  }
  const bool grey = HasGreyPalette(image);
  std::vector<uint8_t> bgrRow;
  GrowingDestination dest;
  bool ok = false;
  try {
    if (!grey && image.GetBpp() != 24) bgrRow.resize(size_t(image.GetWidth()) * 3);
    // About two bits a pixel at usual qualities; grown when needed.
    dest.capacity = std::max<size_t>(16384, size_t(image.GetWidth()) * image.GetHeight() / 4);
    dest.capacity = std::min<size_t>(dest.capacity, size_t(64) << 20);
    dest.buffer = static_cast<JOCTET*>(std::malloc(dest.capacity));
    if (dest.buffer != nullptr && CompressInto(image, grey, dest, bgrRow.data())) {
      out.assign(dest.buffer, dest.buffer + dest.used);
      ok = true;
    }
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  std::free(dest.buffer);
  return ok;
}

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
#include <memory>
#include <string>

#include <jpeglib.h>
#include <jerror.h>

#include "kit/FileIO.h"
#include "kit/KitStatus.h"
#include "kit/codecs/CodecUtil.h"
#include "kit/codecs/Codecs.h"

namespace {

constexpr uint64_t kMaxPixelsPerByte = 1024;
constexpr long kMaxDecoderMemory = 2048L * 1024 * 1024;
constexpr int kMaxScans = 128;

struct JpegErrorManager {
  jpeg_error_mgr pub;  // first: libjpeg sees only this part
  jmp_buf jump;
  // The first warning about damage read past (the end of the file without
  // an end marker, stray bytes before a marker), until it is told.
  char warning[JMSG_LENGTH_MAX];
};

// Leaves through the error manager's jump; the reason is already recorded.
[[noreturn]] void JumpOut(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegErrorManager*>(cinfo->err)->jump, 1);
}

// libjpeg's own message becomes the failure's reason.
[[noreturn]] void FailJpeg(j_common_ptr cinfo) {
  char message[JMSG_LENGTH_MAX] = {};
  (*cinfo->err->format_message)(cinfo, message);
  const int code = cinfo->err->msg_code;
  KitErrorCode kind = KitErrorCode::Corrupt;
  if (code == JERR_NO_SOI) kind = KitErrorCode::NotRecognised;
  else if (code == JERR_OUT_OF_MEMORY || code == JERR_VIRTUAL_BUG) kind = KitErrorCode::NoMemory;
  else if (code == JWRN_HIT_MARKER || code == JWRN_JPEG_EOF || code == JERR_INPUT_EOF) kind = KitErrorCode::Truncated;
  KitFail(kind, std::string("JPEG: ") + message);
  JumpOut(cinfo);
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
  if (cinfo->err->num_warnings++ == 0 && (code == JWRN_JPEG_EOF || code == JWRN_EXTRANEOUS_DATA)) {
    auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->warning);
  }
}

// Called by libjpeg while it works, also inside jpeg_start_decompress while
// it reads all scans of a progressive file.
void OnJpegProgress(j_common_ptr cinfo) {
  if (DecodeAborted("JPEG")) JumpOut(cinfo);
  if (!cinfo->is_decompressor) return;
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans) {
    KitFailf(KitErrorCode::TooLarge, "JPEG: more than %d scans", kMaxScans);
    JumpOut(cinfo);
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

// A file read for libjpeg as its standard stdio source reads it (the same
// bytes, the same warning and fake end marker at the end of the file), but
// 256 KiB at a time instead of 4 KiB: each read of the system has its price.
struct FileSource {
  jpeg_source_mgr pub;  // first: libjpeg sees only this part
  std::FILE* file;
  JOCTET* buffer;
  boolean startOfFile;
};

constexpr size_t kFileSourceBytes = size_t(256) << 10;

void StartFileSource(j_decompress_ptr cinfo) { reinterpret_cast<FileSource*>(cinfo->src)->startOfFile = TRUE; }

boolean FillFileSource(j_decompress_ptr cinfo) {
  auto* source = reinterpret_cast<FileSource*>(cinfo->src);
  size_t got = std::fread(source->buffer, 1, kFileSourceBytes, source->file);
  if (got == 0) {
    if (source->startOfFile) ERREXIT(cinfo, JERR_INPUT_EMPTY);
    WARNMS(cinfo, JWRN_JPEG_EOF);
    source->buffer[0] = JOCTET(0xFF);
    source->buffer[1] = JOCTET(JPEG_EOI);
    got = 2;
  }
  source->pub.next_input_byte = source->buffer;
  source->pub.bytes_in_buffer = got;
  source->startOfFile = FALSE;
  return TRUE;
}

void SkipFileSource(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  jpeg_source_mgr* source = cinfo->src;
  while (size_t(count) > source->bytes_in_buffer) {
    count -= long(source->bytes_in_buffer);
    (*source->fill_input_buffer)(cinfo);
  }
  source->next_input_byte += size_t(count);
  source->bytes_in_buffer -= size_t(count);
}

void EndFileSource(j_decompress_ptr) {}

// Makes `file` the input of `cinfo` (its memory comes from the
// decompressor's permanent pool, which lasts as long as it does).
void UseFileSource(j_decompress_ptr cinfo, std::FILE* file) {
  j_common_ptr common = reinterpret_cast<j_common_ptr>(cinfo);
  auto* source = static_cast<FileSource*>((*cinfo->mem->alloc_small)(common, JPOOL_PERMANENT, sizeof(FileSource)));
  source->buffer = static_cast<JOCTET*>((*cinfo->mem->alloc_large)(common, JPOOL_PERMANENT, kFileSourceBytes));
  source->file = file;
  source->startOfFile = TRUE;
  source->pub.init_source = StartFileSource;
  source->pub.fill_input_buffer = FillFileSource;
  source->pub.skip_input_data = SkipFileSource;
  source->pub.resync_to_restart = jpeg_resync_to_restart;
  source->pub.term_source = EndFileSource;
  source->pub.bytes_in_buffer = 0;
  source->pub.next_input_byte = nullptr;
  cinfo->src = &source->pub;
}

}  // namespace

// A JPEG file decoded scanline by scanline. Every libjpeg call is made from
// a member function that has set the jump point first; nothing with a
// destructor lives between setjmp and those calls, so a longjmp skips none.
class CJpegRowReader final : public CKitRowSource {
 public:
  CJpegRowReader() = default;
  ~CJpegRowReader() override {
    Destroy();
    if (m_file != nullptr) std::fclose(m_file);
  }
  CJpegRowReader(const CJpegRowReader&) = delete;
  CJpegRowReader& operator=(const CJpegRowReader&) = delete;

  bool OpenMemory(const uint8_t* data, size_t size) {
    m_data = data;
    m_inputSize = size;
    if (!Create()) return false;
    jpeg_mem_src(&m_cinfo, data, static_cast<unsigned long>(size));
    return Start(size, false);
  }
  // With `singleScan`, files whose scans must all be read before the first
  // line comes out (progressive and multi-scan files) are refused.
  bool OpenFile(const std::string& path, bool singleScan) {
    // Only a regular file is opened: a FIFO or device is refused first.
    CReadableFile file;
    if (!file.Open(path, "JPEG")) return false;
    const uint64_t size = file.Size();
    if (size < 4) return KitFail(KitErrorCode::NotRecognised, "JPEG: no start-of-image marker");
    if ((m_file = file.ReleaseToStdio()) == nullptr) return false;
    m_name = path;
    m_inputSize = size;
    m_singleScan = singleScan;
    if (!Create()) return false;
    UseFileSource(&m_cinfo, m_file);
    return Start(m_inputSize, singleScan);
  }

  uint32_t GetWidth() const override { return m_width; }
  uint32_t GetHeight() const override { return m_height; }
  uint32_t GetBpp() const override { return m_grey ? 8 : 24; }
  const RgbQuad* GetPalette() const override { return m_grey ? m_palette : nullptr; }

  // libjpeg decodes on from where it is: starting again takes a fresh
  // decompressor over the input from its first byte.
  bool Rewind() override {
    Destroy();
    if (m_file != nullptr) {
      if (std::fseek(m_file, 0, SEEK_SET) != 0)
        return KitFail(KitErrorCode::ReadFailed, "JPEG: the file cannot be read again");
      std::clearerr(m_file);
      if (!Create()) return false;
      UseFileSource(&m_cinfo, m_file);
    } else {
      if (m_data == nullptr || !Create()) return KitFail(KitErrorCode::Internal, "JPEG: nothing to read again");
      jpeg_mem_src(&m_cinfo, m_data, static_cast<unsigned long>(m_inputSize));
    }
    if (Start(m_inputSize, m_singleScan)) return true;
    return KitFailIfUnset(KitErrorCode::Corrupt, "JPEG: the file cannot be read again");
  }

  // The damage read past is told once, however often the file is read.
  uint32_t GetWarningCount() const override { return m_warnings; }

  bool ReadRow(uint8_t* row) override {
    if (!m_started || m_cinfo.output_scanline >= m_height) return false;
    if (!ReadScanline(m_cmyk ? m_cmykRow : row)) return false;
    if (m_err.warning[0] != '\0' && m_warnings == 0)
      TellDamageReadPast(m_name, m_warnings, std::string("JPEG: ") + m_err.warning);
    if (m_cmyk) CmykRowToBgr(m_cmykRow, row, m_width, m_inverted);
    return true;
  }

 private:
  bool Create() {
    m_cinfo.err = &m_err.pub;
    InstallErrorManager(m_err);
    m_err.warning[0] = '\0';
    if (setjmp(m_err.jump)) return false;
    jpeg_create_decompress(&m_cinfo);
    m_created = true;
    m_cinfo.mem->max_memory_to_use = kMaxDecoderMemory;
    m_progress.progress_monitor = OnJpegProgress;
    m_cinfo.progress = &m_progress;
    return true;
  }

  // Reads the header, checks the size against the limits and the input's
  // size (`inputSize` bytes), and starts decompressing.
  bool Start(uint64_t inputSize, bool singleScan) {
    if (setjmp(m_err.jump)) {
      Destroy();
      return false;
    }
    jpeg_read_header(&m_cinfo, TRUE);
    m_width = m_cinfo.image_width;
    m_height = m_cinfo.image_height;
    m_grey = m_cinfo.jpeg_color_space == JCS_GRAYSCALE;
    m_cmyk = m_cinfo.jpeg_color_space == JCS_CMYK || m_cinfo.jpeg_color_space == JCS_YCCK;
    const uint32_t bpp = m_grey ? 8 : 24;
    // Read whole, the picture must fit the picture limits; read by rows only
    // its sides must.
    const bool sizeAllowed = singleScan ? m_width <= kKitMaxSide && m_height <= kKitMaxSide
                                        : CKitImage::SizeAllowed(m_width, m_height, bpp);
    if (m_width == 0 || m_height == 0 || !sizeAllowed) {
      Destroy();
      return KitFailf(m_width == 0 || m_height == 0 ? KitErrorCode::Corrupt : KitErrorCode::TooLarge,
                      "JPEG: picture size %u x %u is beyond the limits", m_width, m_height);
    }
    if (uint64_t(m_width) * m_height > inputSize * kMaxPixelsPerByte) {
      Destroy();
      return KitFailf(KitErrorCode::TooLarge, "JPEG: %u x %u pixels cannot come from %llu bytes", m_width,
                      m_height, (unsigned long long)inputSize);
    }
    if (singleScan && jpeg_has_multiple_scans(&m_cinfo)) {
      Destroy();
      return KitFail(KitErrorCode::Unsupported, "JPEG: a file of several scans is read whole");
    }
    m_cinfo.out_color_space = m_grey ? JCS_GRAYSCALE : (m_cmyk ? JCS_CMYK : JCS_EXT_BGR);
    jpeg_start_decompress(&m_cinfo);
    const int expectedComponents = m_grey ? 1 : (m_cmyk ? 4 : 3);
    if (m_cinfo.output_width != m_width || m_cinfo.output_height != m_height ||
        m_cinfo.output_components != expectedComponents) {
      Destroy();
      return KitFail(KitErrorCode::Unsupported, "JPEG: unexpected output layout");
    }
    if (m_cmyk) {
      m_cmykRow = static_cast<JSAMPROW>((*m_cinfo.mem->alloc_small)(reinterpret_cast<j_common_ptr>(&m_cinfo), JPOOL_IMAGE,
                                               size_t(m_width) * 4));
    }
    m_inverted = m_cinfo.saw_Adobe_marker;
    for (uint32_t i = 0; i < 256; ++i) m_palette[i] = MakeRgb(uint8_t(i), uint8_t(i), uint8_t(i));
    m_started = true;
    return true;
  }

  // The next line into `target` (the jump point kept apart from the caller's
  // variables).
  bool ReadScanline(JSAMPROW target) {
    m_target = target;
    if (setjmp(m_err.jump)) {
      Destroy();
      return false;
    }
    if (jpeg_read_scanlines(&m_cinfo, &m_target, 1) != 1) {
      Destroy();
      return false;
    }
    return true;
  }

  void Destroy() {
    if (m_created) jpeg_destroy_decompress(&m_cinfo);
    m_created = false;
    m_started = false;
  }

  jpeg_decompress_struct m_cinfo{};
  JpegErrorManager m_err{};
  jpeg_progress_mgr m_progress{};
  bool m_created = false;
  bool m_started = false;
  std::FILE* m_file = nullptr;
  std::string m_name;               // the file's, for warnings
  uint32_t m_warnings = 0;
  const uint8_t* m_data = nullptr;  // the input when it is in memory
  uint64_t m_inputSize = 0;
  bool m_singleScan = false;
  uint32_t m_width = 0, m_height = 0;
  bool m_grey = false, m_cmyk = false, m_inverted = false;
  JSAMPROW m_cmykRow = nullptr;
  JSAMPROW m_target = nullptr;
  RgbQuad m_palette[256] = {};
};

std::unique_ptr<CKitRowSource> OpenJpegRowSource(const std::string& path) {
  auto reader = std::make_unique<CJpegRowReader>();
  if (!reader->OpenFile(path, true)) return nullptr;
  return reader;
}

namespace {

// The whole picture: every row of a row reader over the data.
bool DecompressInto(const uint8_t* data, size_t size, CKitImage& picture) {
  CJpegRowReader reader;
  if (!reader.OpenMemory(data, size)) return false;
  if (!picture.Create(reader.GetWidth(), reader.GetHeight(), reader.GetBpp())) return false;
  if (reader.GetBpp() == 8) picture.SetPalette(reader.GetPalette(), 256);
  for (uint32_t y = 0; y < reader.GetHeight(); ++y) {
    if (!reader.ReadRow(picture.GetRowFromTop(y))) return false;
  }
  // Every line is in; whatever follows the image data does not matter.
  return true;
}

// An 8-bit palette of 256 entries that is the grey ramp: such pictures are
// written as one grey channel.
bool IsGreyRamp(const KitPictureShape& shape) {
  if (shape.bpp != 8 || shape.palette == nullptr) return false;
  for (uint32_t i = 0; i < 256; ++i) {
    const RgbQuad c = shape.palette[i];
    if (c.red != i || c.green != i || c.blue != i) return false;
  }
  return true;
}

// Destination that hands full pieces of the compressed data to the
// encoder's sink.
struct SinkDestination {
  jpeg_destination_mgr pub;  // first: libjpeg sees only this part
  CKitByteSink* sink = nullptr;
  JOCTET* buffer = nullptr;
  size_t capacity = 0;
};

void StartDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<SinkDestination*>(cinfo->dest);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = dest->capacity;
}

boolean PassFullBuffer(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<SinkDestination*>(cinfo->dest);
  // libjpeg calls this only when the whole buffer is full. A sink that
  // fails has recorded its reason.
  if (!dest->sink->Append(dest->buffer, dest->capacity)) JumpOut(reinterpret_cast<j_common_ptr>(cinfo));
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = dest->capacity;
  return TRUE;
}

void PassRest(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<SinkDestination*>(cinfo->dest);
  if (!dest->sink->Append(dest->buffer, dest->capacity - dest->pub.free_in_buffer))
    JumpOut(reinterpret_cast<j_common_ptr>(cinfo));
}

}  // namespace

bool DecodeJpeg(const uint8_t* data, size_t size, CKitImage& out) {
  if (data == nullptr || size < 4 || data[0] != 0xFF || data[1] != 0xD8) {
    return KitFail(KitErrorCode::NotRecognised, "JPEG: no start-of-image marker");
  }
  CKitImage picture;
  if (!DecompressInto(data, size, picture)) return false;
  out.Transfer(picture);
  return true;
}

// A JPEG written scanline by scanline: 24-bit rows and the rows of a grey
// ramp as they are, other palette rows through their palette. Every libjpeg
// call is made from a member function that has set the jump point first.
class CJpegRowEncoder final : public CKitRowEncoder {
 public:
  static std::unique_ptr<CKitRowEncoder> Create(const KitPictureShape& shape) {
    const uint32_t bpp = shape.bpp;
    if ((bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24) || (bpp <= 8 && shape.palette == nullptr) ||
        shape.width == 0 || shape.height == 0) {
      KitFailf(KitErrorCode::Unsupported, "JPEG: cannot write a picture of %u bits per pixel", bpp);
      return nullptr;
    }
    if (shape.width > JPEG_MAX_DIMENSION || shape.height > JPEG_MAX_DIMENSION) {
      KitFailf(KitErrorCode::TooLarge, "JPEG: at most %d pixels each way", int(JPEG_MAX_DIMENSION));
      return nullptr;
    }
    return std::unique_ptr<CKitRowEncoder>(new CJpegRowEncoder(shape));
  }
  ~CJpegRowEncoder() override {
    if (m_created) jpeg_destroy_compress(&m_cinfo);
    std::free(m_dest.buffer);
  }
  CJpegRowEncoder(const CJpegRowEncoder&) = delete;
  CJpegRowEncoder& operator=(const CJpegRowEncoder&) = delete;

  bool Begin(CKitByteSink& sink) override {
    const uint32_t width = m_shape.width, height = m_shape.height;
    try {
      if (!m_direct) {
        m_bgrRow.resize(size_t(width) * 3);
        if (m_shape.bpp < 8) m_indices.resize(width);
      }
    } catch (const std::bad_alloc&) {
      return KitFail(KitErrorCode::NoMemory, "JPEG: not enough memory for the encoded data");
    }
    // About two bits a pixel at usual qualities, handed on in pieces of at
    // most a few megabytes.
    m_dest.capacity = std::clamp<size_t>(size_t(width) * height / 4, 16384, size_t(4) << 20);
    m_dest.buffer = static_cast<JOCTET*>(std::malloc(m_dest.capacity));
    if (m_dest.buffer == nullptr) return KitFail(KitErrorCode::NoMemory, "JPEG: not enough memory for the encoded data");
    m_dest.sink = &sink;
    m_dest.pub.init_destination = StartDestination;
    m_dest.pub.empty_output_buffer = PassFullBuffer;
    m_dest.pub.term_destination = PassRest;
    return Start();
  }

  bool WriteRows(const uint8_t* top, uint32_t count, ptrdiff_t step) override {
    for (uint32_t i = 0; i < count; ++i, top += step) {
      if (!m_created) return false;
      const uint32_t y = m_cinfo.next_scanline;
      if (y % 32 == 0 && KitAbortRequested()) {
        Destroy();
        return KitFail(KitErrorCode::Aborted, "JPEG: writing aborted");
      }
      // libjpeg does not write through the row pointers it is given.
      JSAMPROW row = const_cast<JSAMPROW>(top);
      if (!m_direct) {
        const uint8_t* indices = top;
        if (m_shape.bpp < 8) {
          KitUnpackIndices(top, m_shape.width, m_shape.bpp, m_indices.data());
          indices = m_indices.data();
        }
        KitExpandIndices(indices, m_shape.width, m_palette, m_bgrRow.data());
        row = m_bgrRow.data();
      }
      if (!WriteScanline(row)) return false;
    }
    return true;
  }

  bool Finish() override {
    if (!m_created) return false;
    if (setjmp(m_err.jump)) {
      Destroy();
      return false;
    }
    jpeg_finish_compress(&m_cinfo);
    Destroy();
    return true;
  }

 private:
  explicit CJpegRowEncoder(const KitPictureShape& shape)
      : m_shape(shape), m_grey(IsGreyRamp(shape)), m_direct(m_grey || shape.bpp == 24) {
    const uint32_t entries = shape.bpp <= 8 ? 1u << shape.bpp : 0;
    for (uint32_t k = 0; k < entries; ++k) m_palette[k] = shape.palette[k];
  }

  bool Start() {
    m_cinfo.err = &m_err.pub;
    InstallErrorManager(m_err);
    if (setjmp(m_err.jump)) {
      Destroy();
      return false;
    }
    jpeg_create_compress(&m_cinfo);
    m_created = true;
    m_cinfo.dest = &m_dest.pub;
    m_cinfo.image_width = m_shape.width;
    m_cinfo.image_height = m_shape.height;
    m_cinfo.input_components = m_grey ? 1 : 3;
    m_cinfo.in_color_space = m_grey ? JCS_GRAYSCALE : JCS_EXT_BGR;
    jpeg_set_defaults(&m_cinfo);
    jpeg_set_quality(&m_cinfo, m_shape.jpegQuality, TRUE);
    m_cinfo.write_JFIF_header = TRUE;
    m_cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_compress(&m_cinfo, TRUE);
    return true;
  }

  bool WriteScanline(JSAMPROW row) {
    m_row = row;
    if (setjmp(m_err.jump)) {
      Destroy();
      return false;
    }
    jpeg_write_scanlines(&m_cinfo, &m_row, 1);
    return true;
  }

  void Destroy() {
    if (m_created) jpeg_destroy_compress(&m_cinfo);
    m_created = false;
  }

  KitPictureShape m_shape;
  bool m_grey;
  bool m_direct;  // rows go to libjpeg as they are
  RgbQuad m_palette[256] = {};
  jpeg_compress_struct m_cinfo{};
  JpegErrorManager m_err{};
  SinkDestination m_dest{};
  bool m_created = false;
  JSAMPROW m_row = nullptr;
  std::vector<uint8_t> m_bgrRow;
  std::vector<uint8_t> m_indices;
};

std::unique_ptr<CKitRowEncoder> CreateJpegRowEncoder(const KitPictureShape& shape) {
  return CJpegRowEncoder::Create(shape);
}

bool EncodeJpeg(const CKitImage& image, std::vector<uint8_t>& out) { return image.Encode(out, kKitFormatJpeg); }

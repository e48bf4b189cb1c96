// The individual codecs behind CKitImage::Decode / Encode. Every decoder
// checks all lengths and offsets against `size`, refuses pictures beyond the
// CKitImage limits and canvases their image data cannot fill (the rules of
// kDeclaredCanvasRules, CodecUtil.h) before allocating, and leaves `out`
// unchanged on failure.
//
// Each encoder is a row encoder (KitRowEncoder.h), made by its
// CreateXxxRowEncoder (null, with the reason recorded, for a picture the
// format cannot hold); EncodeXxx writes a whole picture with it into memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <memory>
#include <string>

#include "kit/KitImage.h"
#include "kit/KitRowEncoder.h"
#include "kit/KitRowSource.h"

bool DecodeBmp(const uint8_t* data, size_t size, CKitImage& out);
// The uncompressed bitmap file `path` read by rows, seeking to each, or null
// when it is refused (run-length bitmaps are decoded whole). Its sides must
// fit kKitMaxSide, its pixel count not.
std::unique_ptr<CKitRowSource> OpenBmpRowSource(const std::string& path);
bool EncodeBmp(const CKitImage& image, std::vector<uint8_t>& out);
std::unique_ptr<CKitRowEncoder> CreateBmpRowEncoder(const KitPictureShape& shape);

// GIF encoder output begins "GIF89a", logical screen descriptor with flags
// 0xE0 | (bpp - 1), a global colour table of 2^bpp entries (1-, 4- and 8-bit
// pictures), then a graphic control extension.
bool DecodeGif(const uint8_t* data, size_t size, CKitImage& out);
bool EncodeGif(const CKitImage& image, std::vector<uint8_t>& out);
std::unique_ptr<CKitRowEncoder> CreateGifRowEncoder(const KitPictureShape& shape);
// The bytes of data in the GIF sub-blocks from `pos` on (not their length
// bytes), up to the block terminator or the end of the data.
uint64_t GifSubBlockBytes(const uint8_t* data, size_t size, size_t pos);
// What DecodeGif weighs before reserving a canvas, read from the blocks
// without decoding: the screen grown to the first image, the pixels of
// that image's rectangle and the bytes of its data sub-blocks. False when
// the blocks up to the first image cannot be read.
struct GifCanvas {
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t drawn = 0;
  uint64_t dataBytes = 0;
};
bool ReadGifCanvas(const uint8_t* data, size_t size, GifCanvas& canvas);

bool DecodeJpeg(const uint8_t* data, size_t size, CKitImage& out);
// The JPEG file `path` read by rows (the decoder DecodeJpeg reads whole
// pictures with), or null when it is refused, including files whose scans
// must all be read before the first line (progressive files): these are
// decoded whole. Its sides must fit kKitMaxSide, its pixel count not.
std::unique_ptr<CKitRowSource> OpenJpegRowSource(const std::string& path);
bool EncodeJpeg(const CKitImage& image, std::vector<uint8_t>& out);
std::unique_ptr<CKitRowEncoder> CreateJpegRowEncoder(const KitPictureShape& shape);

// Palette pictures are written with IHDR, PLTE (256 entries), bKGD (index 0)
// and pHYs before the image data.
bool DecodePng(const uint8_t* data, size_t size, CKitImage& out);
// The PNG file `path` read by rows (the reader DecodePng reads whole
// pictures with), or null when it is refused, including interlaced files
// (decoded whole). Its sides must fit kKitMaxSide, its pixel count not.
std::unique_ptr<CKitRowSource> OpenPngRowSource(const std::string& path);
bool EncodePng(const CKitImage& image, std::vector<uint8_t>& out);
std::unique_ptr<CKitRowEncoder> CreatePngRowEncoder(const KitPictureShape& shape);

bool DecodeIco(const uint8_t* data, size_t size, CKitImage& out);

// Little-endian TIFF.
bool DecodeTiff(const uint8_t* data, size_t size, CKitImage& out);
// The TIFF file `path` read by rows (the reader DecodeTiff reads such
// images with), a strip or a row of tiles at a time, or null when it is
// refused, including layouts decoded whole: those that go through libtiff's
// RGBA reader (other orientations, planar or alpha samples, YCbCr and the
// like). Its sides must fit kKitMaxSide, its pixel count not.
std::unique_ptr<CKitRowSource> OpenTiffRowSource(const std::string& path);
bool EncodeTiff(const CKitImage& image, std::vector<uint8_t>& out);
std::unique_ptr<CKitRowEncoder> CreateTiffRowEncoder(const KitPictureShape& shape);

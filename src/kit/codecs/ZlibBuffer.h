// Whole-buffer zlib compression (libdeflate) for the image data of PNG
// frames and TIFF strips: each buffer becomes one complete zlib stream that
// any inflater reads. Compressing a buffer in one call is several times
// faster than zlib's streaming deflate at the same or a better ratio.
#pragma once

#include <cstddef>
#include <cstdint>

// The compression level of the frames and strips we write (libdeflate's
// 1..12; its 1 already packs closer than zlib's fastest level).
constexpr int kKitZlibLevel = 1;

// The most bytes KitZlibCompress writes for `size` bytes of input.
size_t KitZlibBound(size_t size);

// Compresses `size` bytes at `data` as one zlib stream into `out`, which
// holds KitZlibBound(size) bytes. Returns the bytes written; 0, with the
// reason recorded (KitFail, NoMemory), when no compressor could be had.
size_t KitZlibCompress(const uint8_t* data, size_t size, uint8_t* out);

// The CRC-32 of PNG chunks and zlib's crc32 (the same polynomial and start):
// `crc` of the bytes before, 0 to begin. libdeflate's, which folds 16 bytes
// at a time with carry-less multiplication where the processor has it.
uint32_t KitCrc32(uint32_t crc, const void* data, size_t size);

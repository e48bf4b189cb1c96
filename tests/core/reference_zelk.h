// The ZELK file of a picture, made the plain way for comparison: the whole
// picture in memory, the palette learned from it, the preview resampled and
// mapped first, then each stored level scaled from the one before it and cut
// into frames row by row, each frame mapped through the one colour lookup
// cache and encoded on this thread. The writer under test reads its rows
// once or twice, spreads the frames over threads and keeps levels in
// scratch files; whatever it does, its file must be this one.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/ColorIndexer.h"
#include "core/FrameCodec.h"
#include "core/ZelkEncoderOptions.h"
#include "core/ZelkFormat.h"
#include "kit/ByteOrder.h"
#include "kit/KitImage.h"

namespace zelktest {

inline std::vector<uint8_t> ReferenceZelk(CKitImage image, const ZelkEncoderOptions& s) {
  const bool paletteMode = s.PaletteMode();
  const bool jpeg = s.frameFormat == FrameFormat::Jpeg;
  const uint32_t fullWidth = image.GetWidth(), fullHeight = image.GetHeight();
  const uint32_t fw = s.frameWidth, fh = s.frameHeight;
  std::vector<uint8_t> cache(kColorCacheSize, 0);
  RgbQuad palette[256] = {};
  const bool learns = paletteMode && image.GetBpp() == 24;
  if (learns) {
    palette[0] = MakeRgb(255, 0, 255);
    palette[1] = MakeRgb(0, 0, 0);
    palette[2] = MakeRgb(255, 255, 255);
    uint64_t factor = uint64_t(image.GetWidth()) * image.GetHeight() / 500000;
    factor = factor >= 3000 ? 3000 : factor == 0 ? 1 : factor;
    CColorIndexer indexer(256);
    EXPECT_TRUE(indexer.BuildPalette(image, 3, palette, int32_t(factor), palette));
  }
  if (image.GetBpp() < 8) {
    EXPECT_TRUE(image.IncreaseBpp8());
  }
  // Mapped onto the learned palette, raised for JPEG, quality set.
  auto prepare = [&](CKitImage& picture) {
    if (learns) {
      EXPECT_TRUE(MapToPalette(picture, 256, palette, cache.data()));
    }
    if (jpeg && picture.GetBpp() != 24) {
      EXPECT_TRUE(picture.IncreaseBpp24());
    }
    picture.SetJpegQuality(s.jpegQuality);
  };
  const uint32_t prefixLength = s.frameFormat == FrameFormat::Gif ? kZelkGifPrefixLength
                                : s.frameFormat == FrameFormat::Png && paletteMode ? kZelkPngPrefixLength
                                                                    : 0;
  std::vector<uint8_t> file(kZelkPreviewOffset, 0);
  std::vector<uint8_t> buffer;

  // Preview: the box's smaller single-precision scale, truncated.
  const uint32_t previewOffset = kZelkPreviewOffset;
  uint32_t previewLength = 0;
  const float sx = float(s.previewWidth) / float(image.GetWidth());
  const float sy = float(s.previewHeight) / float(image.GetHeight());
  const float scale = sy < sx ? sy : sx;
  const uint32_t pw = uint32_t(double(image.GetWidth()) * double(scale));
  const uint32_t ph = uint32_t(double(image.GetHeight()) * double(scale));
  if (pw >= 1 && ph >= 1) {
    CKitImage preview;
    EXPECT_TRUE(image.ResampleTo(pw, ph, preview));
    prepare(preview);
    const size_t length = EncodeToMemory(preview, s.frameFormat, buffer);
    file.insert(file.end(), buffer.begin(), buffer.begin() + std::ptrdiff_t(length));
    previewLength = uint32_t(length);
  }

  uint8_t table[kZelkLevelTableSize] = {};
  uint32_t previousZoom = 0;
  for (int i = 0; i < kZelkZoomCount; ++i) {
    if (i != 0 && ((s.zoomMask >> i) & 1u) == 0) continue;
    const uint32_t zoom = kZelkZoomTable[size_t(i)];
    if (previousZoom != 0) {
      const uint32_t w = std::max<uint32_t>(1, uint32_t(uint64_t(image.GetWidth()) * zoom / previousZoom));
      const uint32_t h = std::max<uint32_t>(1, uint32_t(uint64_t(image.GetHeight()) * zoom / previousZoom));
      EXPECT_TRUE(image.Resample(w, h));
    }
    previousZoom = zoom;
    ZelkLevelRecord record;
    record.zoom = zoom;
    record.frameWidth = fw;
    record.frameHeight = fh;
    record.columns = (image.GetWidth() - 1) / fw + 1;
    record.rows = (image.GetHeight() - 1) / fh + 1;
    record.firstFrameEntry = kZelkFirstFrameEntry;
    record.entryCount = kZelkFirstFrameEntry + record.columns * record.rows;
    record.indexOffset = uint32_t(file.size());
    file.resize(file.size() + size_t(record.entryCount) * kZelkIndexEntrySize);
    record.prefixOffset = uint32_t(file.size());
    record.prefixLength = prefixLength;
    file.resize(file.size() + prefixLength);
    std::vector<uint8_t> index(size_t(record.entryCount) * kZelkIndexEntrySize, 0);
    WriteLe32(index.data(), previewOffset);
    WriteLe32(index.data() + 4, previewLength);
    for (uint32_t r = 0; r < record.rows; ++r) {
      for (uint32_t c = 0; c < record.columns; ++c) {
        CKitImage frame;
        EXPECT_TRUE(CutFrame(image, c, r, fw, fh, frame));
        prepare(frame);
        frame.SetTransparentIndex(-1);
        const size_t length = EncodeToMemory(frame, s.frameFormat, buffer);
        EXPECT_GE(length, prefixLength);
        if (r == 0 && c == 0)
          std::memcpy(file.data() + record.prefixOffset, buffer.data(), prefixLength);
        else
          EXPECT_EQ(std::memcmp(file.data() + record.prefixOffset, buffer.data(), prefixLength), 0);
        uint8_t* entry = index.data() + (kZelkFirstFrameEntry + size_t(r) * record.columns + c) * 8;
        WriteLe32(entry, uint32_t(file.size()));
        WriteLe32(entry + 4, uint32_t(length - prefixLength));
        file.insert(file.end(), buffer.begin() + prefixLength, buffer.begin() + std::ptrdiff_t(length));
      }
    }
    std::memcpy(file.data() + record.indexOffset, index.data(), index.size());
    record.Store(table + size_t(i) * kZelkLevelRecordSize);
  }

  ZelkFileHeader header;
  std::memcpy(header.magic, kZelkMagic, 4);
  header.version = kZelkVersion;
  header.headerSize = kZelkHeaderSize;
  header.imageWidth = fullWidth;
  header.imageHeight = fullHeight;
  header.levelTableOffset = kZelkLevelTableOffset;
  header.levelTableSlots = kZelkLevelSlots;
  header.Store(file.data());
  // The header repeats the full level's record (from its prefix offset on).
  std::memcpy(file.data() + 12, table + 4, 36);
  std::memcpy(file.data() + kZelkLevelTableOffset, table, sizeof(table));
  return file;
}

}  // namespace zelktest

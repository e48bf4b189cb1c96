// Reading a ZELK file the way the phone application does: the header, the
// level table, the frame indexes, and single frames joined from their level's
// shared prefix and their tail. Every offset and length is checked against
// the real file size before anything is read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sources/ImageFormatCode.h"

struct ZelkLevelInfo {
  int slot = 0;            // zoom table index
  uint32_t zoom = 0;       // hundredths of a percent
  uint32_t columns = 0;
  uint32_t rows = 0;
  uint32_t entryCount = 0;
  uint64_t indexBytes = 0;
  uint64_t prefixBytes = 0;
  uint64_t tailBytes = 0;  // sum of the frame tails
};

struct ZelkInfo {
  uint64_t fileSize = 0;
  uint32_t version = 0;
  ImageFormatCode frameFormat = kImageFormatUnknown;  // from the first frame
  uint32_t frameWidth = 0;
  uint32_t frameHeight = 0;
  uint32_t imageWidth = 0;
  uint32_t imageHeight = 0;
  std::vector<ZelkLevelInfo> levels;
  uint32_t previewOffset = 0;
  uint32_t previewLength = 0;
  uint32_t previewWidth = 0;  // 0 when there is no decodable preview
  uint32_t previewHeight = 0;
};

// Describes the file. False with `error` set when the file cannot be read
// or a structure lies outside it.
bool InspectZelkFile(const std::string& path, ZelkInfo& info, std::string& error);

// The complete encoded frame in row `row`, column `column` of the level
// whose zoom is `zoomPercent` percent (100 = full resolution). False with
// `error` set when there is no such level or frame, or a range lies outside
// the file.
bool ExtractZelkFrame(const std::string& path, int zoomPercent, uint32_t row, uint32_t column,
                      std::vector<uint8_t>& frame, std::string& error);

// "gif", "jpeg", "png", "bmp", "tiff" or "" for a format code.
const char* FormatExtension(ImageFormatCode code);

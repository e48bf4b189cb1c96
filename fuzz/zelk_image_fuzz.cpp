// Container reader, full read, on arbitrary files.
#include <cstdint>

#include "FuzzTempFile.h"
#include "sources/ZelkReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = FuzzWriteInput(".zelk", data, size);
  CZelkReader reader(nullptr);
  CKitImage image;
  reader.ReadImage(image, path);
  return 0;
}

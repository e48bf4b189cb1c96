// ".mjp" loader on arbitrary files. Inputs declaring a canvas above 16
// megapixels are skipped: they are refused or accepted by size alone, and
// a 3 GB canvas only exhausts the fuzzer's memory limit.
#include <cstdint>

#include "FuzzTempFile.h"
#include "core/ZelkFormat.h"
#include "sources/MjpLoader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 24 && uint64_t(ReadLe32(data + 16)) * ReadLe32(data + 20) > (16u << 20)) return 0;
  const std::string& path = FuzzWriteInput(".mjp", data, size);
  CKitImage image;
  if (LoadMjpImage(image, path)) {
    if (image.GetBpp() != 24 || image.GetWidth() != ReadLe32(data + 16) ||
        image.GetHeight() != ReadLe32(data + 20))
      __builtin_trap();
  }
  return 0;
}

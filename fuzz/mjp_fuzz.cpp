// ".mjp" loader on arbitrary files.
#include <cstdint>

#include "FuzzTempFile.h"
#include "core/ZelkFormat.h"
#include "sources/MjpLoader.h"

// Loads each input through a temporary file and traps if an accepted picture is not 24-bit or its
// size differs from the header's.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = FuzzWriteInput(".mjp", data, size);
  CKitImage image;
  if (LoadMjpImage(image, path)) {
    if (image.GetBpp() != 24 || image.GetWidth() != ReadLe32(data + 16) ||
        image.GetHeight() != ReadLe32(data + 20))
      __builtin_trap();
  }
  return 0;
}

// Writes a fuzz input to a per-process scratch file, so the file readers
// under test can open it by name.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

inline const std::string& FuzzWriteInput(const char* extension, const uint8_t* data, size_t size) {
  static const std::string path =
      "/tmp/zelk_fuzz_" + std::to_string(getpid()) + extension;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  return path;
}

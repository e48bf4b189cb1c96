// Small file helpers shared by the platform layer's tests. Names are UTF-8
// on every system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/Files.h"

inline std::filesystem::path Utf8Path(const std::string& name) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(name.data()), name.size()));
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(Utf8Path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(Utf8Path(path), std::ios::binary | std::ios::trunc) << text;
}

// Writes `text` to `path` through the replacing writer.
inline bool Replace(const std::string& path, const std::string& text, bool keepBackup = false) {
  CReplacingFile file(path);
  return file.Create() && file.Append(reinterpret_cast<const uint8_t*>(text.data()), text.size()) &&
         file.Commit(keepBackup);
}

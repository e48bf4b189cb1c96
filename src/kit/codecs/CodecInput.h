// The bytes a decoder reads: a block in memory (whole-picture decoding) or a
// file read piece by piece (row readers, which never hold the file whole).
// Reads are exact: a read that would pass the end fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Files.h"

class CCodecInput {
 public:
  CCodecInput();
  ~CCodecInput();
  CCodecInput(const CCodecInput&) = delete;
  CCodecInput& operator=(const CCodecInput&) = delete;

  void SetMemory(const uint8_t* data, size_t size);
  // Opens `path` for reading; false (with the reason recorded under
  // `format`'s name) when it cannot be opened.
  bool OpenFile(const std::string& path, const char* format);

  uint64_t Size() const { return m_size; }
  // The file's name as opened ("" for data in memory): what a warning about
  // the data names.
  const std::string& Name() const { return m_name; }
  // The whole data when it is in memory, else null.
  const uint8_t* Memory() const { return m_data; }

  // `length` bytes at `offset`; false when they are not all there (or the
  // file cannot be read).
  bool ReadAt(uint64_t offset, void* out, size_t length);

  // Sequential reading from a position of its own.
  bool ReadNext(void* out, size_t length);
  uint64_t Position() const { return m_position; }
  void SetPosition(uint64_t position) { m_position = position; }

 private:
  const uint8_t* m_data = nullptr;
  std::unique_ptr<CReadableFile> m_file = std::make_unique<CReadableFile>();
  std::string m_name;
  uint64_t m_size = 0;
  uint64_t m_position = 0;
  // A window of the file kept for small reads near each other (headers,
  // chunk and directory entries); large reads go straight to the file.
  std::vector<uint8_t> m_window;
  uint64_t m_windowStart = 0;
  size_t m_windowLength = 0;
};

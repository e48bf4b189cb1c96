// Small whole-file helpers shared by the codecs, readers and writers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Largest file read into memory in one piece.
constexpr uint64_t kMaxWholeFileBytes = 4ull << 30;

// Reads the whole file into `out`. False when it cannot be opened or read,
// or is larger than `maxBytes`.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out,
                   uint64_t maxBytes = kMaxWholeFileBytes);

// Writes `data` to `path.part-<pid>` next to the target, flushes it and
// renames it over `path`: the target is replaced only when the new content is
// completely on disk. On failure the partial file is removed and the target is
// untouched.
bool WriteFileReplacing(const std::string& path, const uint8_t* data, size_t size);

// Small whole-file helpers shared by the codecs, readers and writers. The
// files themselves (reading only regular files, replacing an output through
// a temporary, stamps that tell whether a file changed) are the platform
// layer's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Files.h"

// Largest file read into memory in one piece.
constexpr uint64_t kMaxWholeFileBytes = 4ull << 30;

// Reads the whole file into `out`. False when it cannot be opened or read,
// is not a regular file, is larger than `maxBytes`, or changed while it was
// read. The buffer grows a few megabytes at a time as the data arrives,
// with an abort check (KitErrorCode::Aborted) before each piece.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out,
                   uint64_t maxBytes = kMaxWholeFileBytes);

// Writes `data` to `path` through a CReplacingFile (no backup). On failure
// the target is untouched and the reason recorded.
bool WriteFileReplacing(const std::string& path, const uint8_t* data, size_t size);

// Checking a byte range taken from a file against the size of what holds it.
#pragma once

#include <cstdint>

// True when [offset, offset + length) lies inside `size` bytes. Cannot wrap:
// every operand is 64-bit and no sum is formed.
inline bool RangeInside(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

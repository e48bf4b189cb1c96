// Checks that a decoder refuses data without reserving memory for it.
#pragma once

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "kit/KitImage.h"

inline long PeakResidentKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Runs the decoder in a child process (so that the peak resident size of
// earlier tests cannot hide anything) and expects it to refuse `bytes` while
// the peak grows by less than 32 MB.
inline void ExpectRefusedWithoutAllocating(bool (*decode)(const uint8_t*, size_t, CKitImage&),
                                           const std::vector<uint8_t>& bytes) {
  EXPECT_EXIT(
      {
        const long before = PeakResidentKb();
        CKitImage target;
        const bool decoded = decode(bytes.data(), bytes.size(), target);
        _exit(!decoded && PeakResidentKb() - before < 32 * 1024 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Allocation failure on worker threads, for tests of the paths that must
// turn std::bad_alloc inside a task into the caller's failure.
//
// Replaces the global operator new and delete of the test program: include
// this header in exactly one source file of a program. While a
// FailWorkerAllocations scope is alive, every allocation of at least its
// threshold made on a thread other than the one that opened the scope
// throws std::bad_alloc.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <thread>

namespace failing_allocations {
inline std::atomic<size_t> g_threshold{0};  // 0: allocations do not fail
inline std::thread::id g_exempt;
inline std::atomic<size_t> g_failures{0};

// Kept out of line, so that the compiler does not pair an inlined operator
// new with free() at the call sites (-Wmismatched-new-delete at -O1).
[[gnu::noinline]] inline void* TakeMemory(size_t size) { return std::malloc(size == 0 ? 1 : size); }
[[gnu::noinline]] inline void GiveBack(void* block) { std::free(block); }

inline void* Allocate(size_t size) {
  const size_t threshold = g_threshold.load(std::memory_order_relaxed);
  if (threshold != 0 && size >= threshold && std::this_thread::get_id() != g_exempt) {
    g_failures.fetch_add(1);
    throw std::bad_alloc();
  }
  if (void* block = TakeMemory(size)) return block;
  throw std::bad_alloc();
}
}  // namespace failing_allocations

void* operator new(size_t size) { return failing_allocations::Allocate(size); }
void* operator new[](size_t size) { return failing_allocations::Allocate(size); }
// The standard library's nothrow forms (std::stable_sort's buffer, ...) must
// come from the same allocator as the delete below.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return failing_allocations::Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  try {
    return failing_allocations::Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* block, const std::nothrow_t&) noexcept { failing_allocations::GiveBack(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { failing_allocations::GiveBack(block); }
void operator delete(void* block) noexcept { failing_allocations::GiveBack(block); }
void operator delete[](void* block) noexcept { failing_allocations::GiveBack(block); }
void operator delete(void* block, size_t) noexcept { failing_allocations::GiveBack(block); }
void operator delete[](void* block, size_t) noexcept { failing_allocations::GiveBack(block); }

class FailWorkerAllocations {
 public:
  explicit FailWorkerAllocations(size_t threshold) {
    failing_allocations::g_exempt = std::this_thread::get_id();
    failing_allocations::g_failures = 0;
    failing_allocations::g_threshold = threshold;
  }
  ~FailWorkerAllocations() { failing_allocations::g_threshold = 0; }
  FailWorkerAllocations(const FailWorkerAllocations&) = delete;
  FailWorkerAllocations& operator=(const FailWorkerAllocations&) = delete;
  size_t Failures() const { return failing_allocations::g_failures; }
};

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "platform/Process.h"

namespace {

constexpr std::array<int, 3> kStopSignals = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_previous[kStopSignals.size()];
void (*g_onStop)() = nullptr;

void OnStopSignal(int) {
  if (g_onStop != nullptr) g_onStop();
}

constexpr size_t kHugePage = size_t(2) << 20;
#if defined(__GLIBC__)
// Held for the life of the process (volatile: the compiler would drop an
// allocation that is never read).
void* volatile g_belowFirstLargePage = nullptr;
#endif
size_t MappedLength(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

}  // namespace

uint32_t CurrentProcessId() { return uint32_t(::getpid()); }

void LowerThisThreadsPriority() {
  // Linux keeps a nice value per thread, and threads started from this one
  // inherit it.
  const pid_t self = ::gettid();
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, id_t(self));
  if (errno == 0) ::setpriority(PRIO_PROCESS, id_t(self), std::min(nice + 5, 19));
}

void KeepStopRequestsFromThisThread() {
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

void CallAroundFork(void (*before)(), void (*inParent)(), void (*inChild)()) {
  ::pthread_atfork(before, inParent, inChild);
}

CStopRequestScope::CStopRequestScope(void (*onStop)()) {
  g_onStop = onStop;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kStopSignals.size(); ++i) ::sigaction(kStopSignals[i], &action, &g_previous[i]);
}

CStopRequestScope::~CStopRequestScope() {
  for (size_t i = 0; i < kStopSignals.size(); ++i) ::sigaction(kStopSignals[i], &g_previous[i], nullptr);
  g_onStop = nullptr;
}

bool StandardErrorIsTerminal() { return ::isatty(STDERR_FILENO) != 0; }

size_t TerminalColumns() {
  struct winsize size {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 10) return size.ws_col;
  return 80;
}

void KeepFreedMemoryForReuse() {
#if defined(__GLIBC__)
  // Fixed thresholds: blocks under 4 MiB come from the heap, and the heap
  // gives memory back only once 128 MiB lie free at its top. One arena for
  // every thread, so that what a worker frees serves the next request of any
  // thread (small blocks still come from each thread's own cache).
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 128 << 20);
  ::mallopt(M_ARENA_MAX, 1);
  // The heap grows once, now, by 64 MiB of address space, and the system is
  // asked to back that part with large pages: a page is faulted in when it
  // is first written, and a system that runs in a virtual machine may take
  // tens of microseconds for each small page, against a few for a 2 MiB
  // one. Only where the heap does grow by moving the program break.
  // (Not under a limit on the address space, which the reserve would eat
  // into.)
  struct rlimit space {};
  if (::getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur != RLIM_INFINITY) return;
  ::mallopt(M_TOP_PAD, 64 << 20);
  constexpr size_t kProbe = size_t(1) << 20;
  const uintptr_t before = reinterpret_cast<uintptr_t>(::sbrk(0));
  void* probe = ::malloc(kProbe);
  const uintptr_t after = reinterpret_cast<uintptr_t>(::sbrk(0));
  const uintptr_t at = reinterpret_cast<uintptr_t>(probe);
  // The allocator writes its bookkeeping right after the probe, and a 2 MiB
  // range that has one small page mapped is never given a large one: the
  // large pages start at the first boundary past the page that follows the
  // probe.
  const uintptr_t from = (at + kProbe + 2 * 4096 + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
  const uintptr_t to = after & ~uintptr_t(kHugePage - 1);
  const bool grown = probe != nullptr && before != uintptr_t(-1) && after != uintptr_t(-1) && after > before &&
                     at < after && from < to;
#ifdef MADV_HUGEPAGE
  if (grown) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
  ::free(probe);
  // Requests are then served from the probe's place on, over small pages, a
  // fault for every 4 KiB written, up to that boundary. One block that is
  // never written nor freed takes that part (address space only), so the
  // next requests are served above it.
  if (grown) g_belowFirstLargePage = ::malloc(from - at);
  ::mallopt(M_TOP_PAD, 128 << 10);
#endif
}

void* MapZeroedMemory(size_t bytes) {
  if (bytes > SIZE_MAX - 2 * kHugePage) return nullptr;
  const size_t length = MappedLength(bytes);
  // Map one huge page more than needed and give back the unaligned ends.
  void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const size_t tail = (start + length + kHugePage) - (aligned + length);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + length), tail);
#ifdef MADV_HUGEPAGE
  ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<void*>(aligned);
}

void UnmapMemory(void* block, size_t bytes) noexcept {
  if (block != nullptr) ::munmap(block, MappedLength(bytes));
}

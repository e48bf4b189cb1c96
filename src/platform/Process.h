// What the operating system does for us with the process: its number,
// thread priority and signals, the terminal, and memory for large pictures.
#pragma once

#include <cstddef>
#include <cstdint>

// The number of this process (part of temporary file names).
uint32_t CurrentProcessId();

// Lowers the scheduling priority of the calling thread a little, so that
// long work leaves the interface responsive; threads it starts inherit it
// where the system allows. Failing is harmless.
void LowerThisThreadsPriority();

// Keeps the process's stop requests (Ctrl-C, termination) away from the
// calling thread, so that they reach the threads that started the work.
void KeepStopRequestsFromThisThread();

// Calls `before`, `inParent` and `inChild` around a fork of the process,
// where the system can fork; does nothing elsewhere.
void CallAroundFork(void (*before)(), void (*inParent)(), void (*inChild)());

// While alive, Ctrl-C, termination and hang-up (Ctrl-Break and console
// closing on Windows) call `onStop` instead of ending the process. `onStop`
// runs in a signal handler or a system thread: it may only set flags and
// lock-free atomics. One scope at a time.
class CStopRequestScope {
 public:
  explicit CStopRequestScope(void (*onStop)());
  ~CStopRequestScope();
  CStopRequestScope(const CStopRequestScope&) = delete;
  CStopRequestScope& operator=(const CStopRequestScope&) = delete;
};

// True when standard error is a terminal (progress can be redrawn in place).
bool StandardErrorIsTerminal();
// The width of the terminal on standard error in characters; 80 when not
// known.
size_t TerminalColumns();

// Lets the memory allocator keep what the process frees for its next
// requests instead of handing it back to the system at once: the frames of
// a conversion, a few hundred kilobytes each, are made and dropped by the
// thousand on every worker thread, and memory given back is faulted in
// afresh, page by page, the next time. Where it can, it also has the heap's
// first tens of megabytes backed by large pages, which are faulted in far
// faster. Blocks of several megabytes still come straight from the system
// and go back to it. Called once, at the start of a program; does nothing
// where the allocator has no such setting.
void KeepFreedMemoryForReuse();

// Zero-filled memory for a large picture, straight from the system, aligned
// so that the system can use large pages for it. Null when there is none.
void* MapZeroedMemory(size_t bytes);
// Gives back a block of MapZeroedMemory(bytes).
void UnmapMemory(void* block, size_t bytes) noexcept;

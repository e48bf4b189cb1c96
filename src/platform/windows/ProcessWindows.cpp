/*
 * Provides process services on Windows: console stop requests, thread priority, terminal width and
 * zeroed memory. CStopRequestScope stores its callback in g_onStop for OnConsoleEvent to call;
 * there is one slot, so scopes must not overlap.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <io.h>

#include <cstdio>

#include "platform/Process.h"

namespace {

void (*g_onStop)() = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      if (g_onStop != nullptr) g_onStop();
      // TRUE marks the event as handled, so Ctrl+C does not end the process by default.
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

uint32_t CurrentProcessId() { return uint32_t(GetCurrentProcessId()); }

void LowerThisThreadsPriority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

// Console events are delivered on a thread of their own.
void KeepStopRequestsFromThisThread() {}

// A Windows process cannot fork.
void CallAroundFork(void (*)(), void (*)(), void (*)()) {}

CStopRequestScope::CStopRequestScope(void (*onStop)()) {
  // Set before the handler is registered, so the first event already finds it.
  g_onStop = onStop;
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

CStopRequestScope::~CStopRequestScope() {
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  g_onStop = nullptr;
}

bool StandardErrorIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

size_t TerminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
    // The window's edges are inclusive: 0 to 119 makes 120 columns.
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (columns > 10) return size_t(columns);
  }
  return 80;
}

// The Windows heap keeps freed blocks for reuse on its own.
void KeepFreedMemoryForReuse() {}

void* MapZeroedMemory(size_t bytes) {
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void UnmapMemory(void* block, size_t) noexcept {
  // MEM_RELEASE demands size 0 and frees the whole reservation.
  if (block != nullptr) VirtualFree(block, 0, MEM_RELEASE);
}

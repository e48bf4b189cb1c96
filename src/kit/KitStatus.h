// Why an operation failed, and whether it should stop.
//
// Readers, decoders and writers keep returning a boolean; a failing one
// records its reason in the calling thread's error slot with KitFail, the way
// errno or a libraries' error buffer works. The caller that reports to the
// user (the batch driver) clears the slot before a step and takes the reason
// after a failure. The text names the format or reader first
// ("PNG: CRC error in IDAT", "chart: size 32768 x 32768 from RA= needs at
// least 32768 rows of data") so it reads well after "Error loading file x!".
//
// Abort: a long operation installs the abort flag of its session on the
// thread with KitAbortScope; every long loop of a reader, decoder, resampler
// or writer calls KitAbortRequested() and, when it returns true, fails with
// KitErrorCode::Aborted. The worker pool installs the submitting thread's
// flag on each of its tasks, and skips the tasks whose flag is up when their
// turn comes (its waits then fail with Aborted).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

enum class KitErrorCode : int32_t {
  None = 0,
  ReadFailed,     // the file could not be opened or read
  WriteFailed,    // the output could not be written, synced or renamed
  Truncated,      // the data ends before what its headers promise
  Corrupt,        // inconsistent structure, bad checksum, bad code
  Unsupported,    // a valid file of a kind we do not decode or write
  TooLarge,       // beyond our limits, or beyond what the data can hold
  NoMemory,       // an allocation failed
  Aborted,        // the user or a signal asked to stop
  NotRecognised,  // no decoder accepts the data
  Internal,       // an unexpected failure (a thread could not be started, ...)
};

struct KitError {
  KitErrorCode code = KitErrorCode::None;
  std::string text;
  explicit operator bool() const { return code != KitErrorCode::None; }
};

// The reason recorded for a failed allocation (and the text the colour
// indexer throws).
inline constexpr const char* kNotEnoughMemoryText = "Not enough memory";

// Short name of a code ("truncated data", "not enough memory", ...).
const char* KitErrorCodeName(KitErrorCode code);

// Records a failure on this thread, replacing an earlier one, and returns
// false so a reader can write `return KitFail(...)`.
bool KitFail(KitErrorCode code, std::string_view text);
// Records a failure only when none is recorded yet (keeps the innermost,
// most specific reason when outer layers fail in turn).
bool KitFailIfUnset(KitErrorCode code, std::string_view text);
// KitFail with a printf-style text.
bool KitFailf(KitErrorCode code, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Puts `prefix` before the recorded reason ("mjp: tile 3: " + "PNG: ...");
// records `fallback` when nothing is recorded. Returns false.
bool KitPrefixError(const std::string& prefix, KitErrorCode fallbackCode, const char* fallback);
// The recorded failure (a copy: its text is empty when there is no memory
// for one); its code alone, and its text, both without copying (the text
// until the next failure is recorded on this thread).
KitError KitLastError();
KitErrorCode KitLastErrorCode();
const char* KitLastErrorText();
KitError KitTakeError();  // returns the recorded failure and clears the slot
void KitClearError();

// Diagnostics of readers that carry on past damage (a chart's short or
// missing rows: warnings) and of refused files (errors, whose reason is
// also the failure recorded): the file it is about and one line of text.
// Written to the standard error stream as "FILE: Warning: TEXT" or "FILE:
// Error: TEXT" unless a handler is installed (the command-line tool's words
// them its own way and keeps its progress line below them). The handler is
// process-wide and must be thread-safe: readers also run on the worker
// threads.
enum class KitDiagnosticKind { Warning, Error };
using KitDiagnosticHandler = void (*)(KitDiagnosticKind kind, const std::string& file, const std::string& text);
// Installs `handler` (null: the standard error stream) and returns the
// previous one.
KitDiagnosticHandler KitSetDiagnosticHandler(KitDiagnosticHandler handler);
void KitDiagnostic(KitDiagnosticKind kind, const std::string& file, const std::string& text);

// Installs `flag` as this thread's abort flag for the scope's lifetime
// (restoring the previous one after). A null flag means "never abort".
class KitAbortScope {
 public:
  explicit KitAbortScope(const std::atomic<bool>* flag);
  ~KitAbortScope();
  KitAbortScope(const KitAbortScope&) = delete;
  KitAbortScope& operator=(const KitAbortScope&) = delete;

 private:
  const std::atomic<bool>* m_previous;
};
// The flag installed on this thread (null when none).
const std::atomic<bool>* KitCurrentAbortFlag();
// True when the flag installed on this thread is set. Cheap: one
// thread-local load and one relaxed atomic load (plus the watch call below
// while one is installed).
bool KitAbortRequested();

// Calls `onCheck(context)` at every KitAbortRequested() of this thread for
// the scope's lifetime, before the flag is read, so that a test can raise
// the flag after a decoder's first rows and count how many checks it made.
// Scopes nest; the previous watch is restored after.
class KitAbortCheckWatch {
 public:
  using Function = void (*)(void* context);
  KitAbortCheckWatch(Function onCheck, void* context);
  ~KitAbortCheckWatch();
  KitAbortCheckWatch(const KitAbortCheckWatch&) = delete;
  KitAbortCheckWatch& operator=(const KitAbortCheckWatch&) = delete;

 private:
  Function m_previous;
  void* m_previousContext;
};

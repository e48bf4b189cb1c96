#include "kit/KitStatus.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace {

// The reason recorded on a thread. It holds no memory of its own: a
// thread_local with a destructor is registered, by an allocation, the first
// time a thread uses it, and a worker whose first failure is that memory ran
// out must be able to record it (the C library ends the process when that
// registration fails). Longer texts are cut.
class ErrorRecord {
 public:
  KitErrorCode Code() const { return m_code; }
  const char* Text() const { return m_text; }  // always ends with a NUL
  void Set(KitErrorCode code, std::string_view text) {
    m_code = code;
    m_length = std::min(text.size(), kCapacity);
    std::memmove(m_text, text.data(), m_length);
    m_text[m_length] = '\0';
  }
  void Prefix(std::string_view prefix) {
    const size_t head = std::min(prefix.size(), kCapacity);
    const size_t kept = std::min(m_length, kCapacity - head);
    std::memmove(m_text + head, m_text, kept);
    std::memcpy(m_text, prefix.data(), head);
    m_length = head + kept;
    m_text[m_length] = '\0';
  }
  void Clear() {
    m_code = KitErrorCode::None;
    m_length = 0;
    m_text[0] = '\0';
  }
  // A copy; its text is left empty when there is no memory for it.
  KitError Copy() const {
    KitError error;
    error.code = m_code;
    try {
      error.text.assign(m_text, m_length);
    } catch (const std::bad_alloc&) {
    }
    return error;
  }

 private:
  static constexpr size_t kCapacity = 2048;
  KitErrorCode m_code = KitErrorCode::None;
  size_t m_length = 0;
  char m_text[kCapacity + 1] = {};
};
static_assert(std::is_trivially_destructible_v<ErrorRecord>);

thread_local ErrorRecord t_error;
thread_local const std::atomic<bool>* t_abortFlag = nullptr;
thread_local KitAbortCheckWatch::Function t_checkWatch = nullptr;
thread_local void* t_checkWatchContext = nullptr;
std::atomic<KitDiagnosticHandler> g_diagnosticHandler{nullptr};
}  // namespace

KitDiagnosticHandler KitSetDiagnosticHandler(KitDiagnosticHandler handler) {
  return g_diagnosticHandler.exchange(handler);
}

void KitDiagnostic(KitDiagnosticKind kind, const std::string& file, const std::string& text) {
  if (const KitDiagnosticHandler handler = g_diagnosticHandler.load()) {
    handler(kind, file, text);
    return;
  }
  // One write per line, so that lines of several threads do not mix.
  const std::string line =
      file + (kind == KitDiagnosticKind::Warning ? ": Warning: " : ": Error: ") + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

const char* KitErrorCodeName(KitErrorCode code) {
  switch (code) {
    case KitErrorCode::None: return "no error";
    case KitErrorCode::ReadFailed: return "cannot read";
    case KitErrorCode::WriteFailed: return "cannot write";
    case KitErrorCode::Truncated: return "truncated data";
    case KitErrorCode::Corrupt: return "corrupt data";
    case KitErrorCode::Unsupported: return "unsupported";
    case KitErrorCode::TooLarge: return "too large";
    case KitErrorCode::NoMemory: return "not enough memory";
    case KitErrorCode::Aborted: return "aborted";
    case KitErrorCode::NotRecognised: return "not a recognised image";
    case KitErrorCode::Internal: return "internal failure";
  }
  return "unknown error";
}

bool KitFail(KitErrorCode code, std::string_view text) {
  t_error.Set(code, text);
  return false;
}

bool KitFailf(KitErrorCode code, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return KitFail(code, text);
}

bool KitPrefixError(const std::string& prefix, KitErrorCode fallbackCode, const char* fallback) {
  if (t_error.Code() == KitErrorCode::None) {
    t_error.Set(fallbackCode, fallback);
  }
  t_error.Prefix(prefix);
  return false;
}

bool KitFailIfUnset(KitErrorCode code, std::string_view text) {
  if (t_error.Code() == KitErrorCode::None) return KitFail(code, text);
  return false;
}

KitError KitLastError() { return t_error.Copy(); }

KitErrorCode KitLastErrorCode() { return t_error.Code(); }

const char* KitLastErrorText() { return t_error.Text(); }

KitError KitTakeError() {
  KitError taken = t_error.Copy();
  t_error.Clear();
  return taken;
}

void KitClearError() { t_error.Clear(); }

KitAbortScope::KitAbortScope(const std::atomic<bool>* flag) : m_previous(t_abortFlag) {
  t_abortFlag = flag;
}

KitAbortScope::~KitAbortScope() { t_abortFlag = m_previous; }

const std::atomic<bool>* KitCurrentAbortFlag() { return t_abortFlag; }

KitAbortCheckWatch::KitAbortCheckWatch(Function onCheck, void* context)
    : m_previous(t_checkWatch), m_previousContext(t_checkWatchContext) {
  t_checkWatch = onCheck;
  t_checkWatchContext = context;
}

KitAbortCheckWatch::~KitAbortCheckWatch() {
  t_checkWatch = m_previous;
  t_checkWatchContext = m_previousContext;
}

bool KitAbortRequested() {
  if (t_checkWatch != nullptr) [[unlikely]] t_checkWatch(t_checkWatchContext);
  const std::atomic<bool>* flag = t_abortFlag;
  return flag != nullptr && flag->load(std::memory_order_relaxed);
}

#include "kit/KitStatus.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

namespace {
thread_local KitError t_error;
thread_local const std::atomic<bool>* t_abortFlag = nullptr;
thread_local KitAbortCheckWatch::Function t_checkWatch = nullptr;
thread_local void* t_checkWatchContext = nullptr;
std::atomic<KitDiagnosticHandler> g_diagnosticHandler{nullptr};
}  // namespace

KitDiagnosticHandler KitSetDiagnosticHandler(KitDiagnosticHandler handler) {
  return g_diagnosticHandler.exchange(handler);
}

void KitDiagnostic(const std::string& line) {
  if (const KitDiagnosticHandler handler = g_diagnosticHandler.load()) {
    handler(line);
    return;
  }
  // One write per line, so that lines of several threads do not mix.
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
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

bool KitFail(KitErrorCode code, std::string text) {
  t_error.code = code;
  t_error.text = std::move(text);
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
  if (t_error.code == KitErrorCode::None) return KitFail(fallbackCode, prefix + fallback);
  t_error.text.insert(0, prefix);
  return false;
}

bool KitFailIfUnset(KitErrorCode code, std::string text) {
  if (t_error.code == KitErrorCode::None) return KitFail(code, std::move(text));
  return false;
}

const KitError& KitLastError() { return t_error; }

KitError KitTakeError() {
  KitError taken = std::move(t_error);
  t_error = KitError{};
  return taken;
}

void KitClearError() { t_error = KitError{}; }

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

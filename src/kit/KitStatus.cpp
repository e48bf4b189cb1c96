#include "kit/KitStatus.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

namespace {
thread_local KitError t_error;
thread_local const std::atomic<bool>* t_abortFlag = nullptr;
}  // namespace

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

bool KitAbortRequested() {
  const std::atomic<bool>* flag = t_abortFlag;
  return flag != nullptr && flag->load(std::memory_order_relaxed);
}

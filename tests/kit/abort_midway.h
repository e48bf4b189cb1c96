// Abort requests that arrive while a reader or decoder is already at work.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

#include "kit/KitStatus.h"

// Counts the abort checks made on this thread while it lives and runs
// `onCheck(n)` at each (n counts from 1), before the check reads the flag.
class AbortCheckCounter {
 public:
  explicit AbortCheckCounter(std::function<void(uint64_t)> onCheck = {})
      : m_onCheck(std::move(onCheck)), m_watch(&OnCheck, this) {}
  uint64_t Checks() const { return m_checks; }

 private:
  static void OnCheck(void* self) {
    auto* counter = static_cast<AbortCheckCounter*>(self);
    ++counter->m_checks;
    if (counter->m_onCheck) counter->m_onCheck(counter->m_checks);
  }
  std::function<void(uint64_t)> m_onCheck;
  uint64_t m_checks = 0;
  KitAbortCheckWatch m_watch;
};

// Installs its own abort flag on this thread and raises it at the
// `raiseAt`-th abort check: the work has run that far when the request
// comes.
class AbortAtCheck {
 public:
  explicit AbortAtCheck(uint64_t raiseAt)
      : m_scope(&m_flag), m_counter([this, raiseAt](uint64_t n) {
          if (n == raiseAt) m_flag.store(true);
        }) {}
  uint64_t Checks() const { return m_counter.Checks(); }
  bool Raised() const { return m_flag.load(); }

 private:
  std::atomic<bool> m_flag{false};
  KitAbortScope m_scope;
  AbortCheckCounter m_counter;
};

#include "kit/WorkerPool.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "kit/KitStatus.h"

uint32_t KitDefaultWorkerCount() {
  if (const char* text = std::getenv("ZELK_ENCODE_THREADS"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*end == '\0' && value >= 1 && value <= kKitMaxWorkers) return uint32_t(value);
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : std::min<uint32_t>(cores, kKitMaxWorkers);
}

CKitWorkerPool::CKitWorkerPool(uint32_t workers) {
  if (workers <= 1) return;
  const std::atomic<bool>* abortFlag = KitCurrentAbortFlag();
  workers = std::min(workers, kKitMaxWorkers);
  try {
    m_threads.reserve(workers);
    for (uint32_t t = 0; t < workers; ++t) m_threads.emplace_back([this, abortFlag] { Work(abortFlag); });
  } catch (const std::system_error&) {
    // Run with the threads that could be started (possibly none).
  } catch (const std::bad_alloc&) {
  }
}

CKitWorkerPool::~CKitWorkerPool() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_taskReady.notify_all();
  for (std::thread& t : m_threads) t.join();
}

void CKitWorkerPool::RunTask(std::function<void()>& task, uint64_t ticket) {
  try {
    task();
  } catch (...) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_failed) {
      m_failure = std::current_exception();
      m_failedTicket = ticket;
    }
    m_failed = true;
  }
}

uint64_t CKitWorkerPool::Submit(std::function<void()> task) {
  if (m_threads.empty()) {
    const uint64_t ticket = m_submitted++;
    if (!m_failed) RunTask(task, ticket);
    m_doneBase = m_submitted;
    return ticket;
  }
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ticket = m_submitted++;
    m_queue.push_back(std::move(task));
    m_done.push_back(false);
  }
  m_taskReady.notify_one();
  return ticket;
}

void CKitWorkerPool::Work(const std::atomic<bool>* abortFlag) {
  KitAbortScope scope(abortFlag);
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_taskReady.wait(lock, [&] { return m_stop || !m_queue.empty(); });
    if (m_stop) return;
    std::function<void()> task = std::move(m_queue.front());
    m_queue.pop_front();
    const uint64_t ticket = m_nextToRun++;
    if (!m_failed) {
      lock.unlock();
      RunTask(task, ticket);
      task = nullptr;  // captured state goes while the lock is not held
      lock.lock();
    }
    m_done[size_t(ticket - m_doneBase)] = true;
    while (!m_done.empty() && m_done.front()) {
      m_done.pop_front();
      ++m_doneBase;
    }
    m_taskDone.notify_all();
  }
}

void CKitWorkerPool::RethrowFailure(uint64_t upTo) {
  if (m_failure && m_failedTicket <= upTo) std::rethrow_exception(std::exchange(m_failure, nullptr));
}

void CKitWorkerPool::WaitFor(uint64_t ticket) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_taskDone.wait(lock, [&] {
    return ticket < m_doneBase || (ticket - m_doneBase < m_done.size() && m_done[size_t(ticket - m_doneBase)]);
  });
  RethrowFailure(ticket);
}

void CKitWorkerPool::WaitAll() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_taskDone.wait(lock, [&] { return m_doneBase == m_submitted; });
  // Everything submitted so far has ended: later tasks run again.
  m_failed = false;
  RethrowFailure(UINT64_MAX);
}

void CKitWorkerPool::Drain() noexcept {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_failed = true;  // queued tasks are skipped
  m_taskDone.wait(lock, [&] { return m_doneBase == m_submitted; });
  m_failed = false;
  m_failure = nullptr;
}

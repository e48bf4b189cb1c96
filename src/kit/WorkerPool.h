// CKitWorkerPool: a few threads that run submitted tasks in submission
// order, for the encoder's frame pipeline and the banded resampler.
//
// Tasks are numbered from 0 in the order they are submitted. The thread
// that submits them waits for one task (WaitFor) or for all (WaitAll).
// An exception thrown by a task (std::bad_alloc above all) is caught on the
// worker thread and rethrown by the next wait, in the waiting thread; the
// tasks still queued after a failure are skipped (counted as finished
// without running). A pool without threads (one worker asked for, or no
// thread could be started) runs every task inside Submit, with the same
// exception rule.
//
// The abort flag installed on the constructing thread (KitAbortScope) is
// installed on every worker thread too, so tasks can call
// KitAbortRequested().
//
// The pool belongs to one submitting thread: Submit and the waits are not
// meant to be called from several threads or from inside a task.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Upper bound of worker threads.
constexpr uint32_t kKitMaxWorkers = 64;

// Worker threads per job: the number in the environment variable
// ZELK_ENCODE_THREADS when it is 1..64, otherwise the machine's hardware
// threads (at most 64, at least 1).
uint32_t KitDefaultWorkerCount();

class CKitWorkerPool {
 public:
  // `workers` is the number of threads working on tasks; 0 or 1 starts none
  // (tasks then run inside Submit). Threads that cannot be started are done
  // without.
  explicit CKitWorkerPool(uint32_t workers);
  // Waits for the task being run, skips the queued ones, joins the threads.
  // Exceptions not yet taken by a wait are dropped.
  ~CKitWorkerPool();
  CKitWorkerPool(const CKitWorkerPool&) = delete;
  CKitWorkerPool& operator=(const CKitWorkerPool&) = delete;

  // Threads started (0 when tasks run inside Submit).
  uint32_t GetThreadCount() const { return uint32_t(m_threads.size()); }

  // Queues `task` and returns its number.
  uint64_t Submit(std::function<void()> task);
  // Waits until task `ticket` has finished or was skipped. Rethrows the
  // exception of the first task that failed, when that task is `ticket` or
  // an earlier one (tasks before the failed one were all taken before it and
  // ran normally, so the answer does not depend on timing).
  void WaitFor(uint64_t ticket);
  // Waits until every submitted task has finished or was skipped, then
  // rethrows the first exception as WaitFor does.
  void WaitAll();
  // Skips the queued tasks, waits for the running ones and forgets a
  // failure not yet rethrown; the pool can be used again afterwards. For
  // leaving early: tasks refer to state of their submitter.
  void Drain() noexcept;

 private:
  void Work(const std::atomic<bool>* abortFlag);
  void RunTask(std::function<void()>& task, uint64_t ticket);
  // With m_mutex held: rethrows a failure of a task numbered at most `upTo`.
  void RethrowFailure(uint64_t upTo);

  std::vector<std::thread> m_threads;
  std::mutex m_mutex;
  std::condition_variable m_taskReady;
  std::condition_variable m_taskDone;
  std::deque<std::function<void()>> m_queue;
  // Finished flags of tasks m_doneBase, m_doneBase + 1, ...; the leading run
  // of finished tasks is dropped as it grows.
  std::deque<bool> m_done;
  uint64_t m_doneBase = 0;
  uint64_t m_submitted = 0;
  uint64_t m_nextToRun = 0;
  std::exception_ptr m_failure;
  uint64_t m_failedTicket = 0;
  bool m_failed = false;
  bool m_stop = false;
};

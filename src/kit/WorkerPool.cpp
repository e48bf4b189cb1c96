#include "kit/WorkerPool.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Process.h"

uint32_t KitDefaultWorkerCount() {
  if (const char* text = std::getenv("ZELK_ENCODE_THREADS"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*end == '\0' && value >= 1 && value <= kKitMaxWorkers) return uint32_t(value);
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : std::min<uint32_t>(cores, kKitMaxWorkers);
}

namespace {

struct QueuedTask {
  std::function<void()> work;
  const std::atomic<bool>* abortFlag = nullptr;
  uint64_t ticket = 0;
};

bool FlagRaised(const std::atomic<bool>* flag) {
  return flag != nullptr && flag->load(std::memory_order_relaxed);
}

// Runs `task` as work of its own on this thread: its submitter's abort flag
// installed, this thread's recorded failure set aside and put back after,
// and (unless `keepWatch`) no abort check watch. Returns what it threw.
std::exception_ptr RunIsolated(QueuedTask& task, bool keepWatch) {
  const KitAbortScope scope(task.abortFlag);
  KitError saved = KitTakeError();
  std::exception_ptr thrown;
  {
    std::optional<KitAbortCheckWatch> noWatch;
    if (!keepWatch) noWatch.emplace(nullptr, nullptr);
    try {
      task.work();
    } catch (...) {
      thrown = std::current_exception();
    }
  }
  KitClearError();
  if (saved) KitFail(saved.code, std::move(saved.text));
  return thrown;
}

}  // namespace

class KitSharedThreads;

// The state of one CKitWorkerPool or CKitSerialLane. Everything but the
// constants is guarded by the shared threads' mutex, except in a group that
// runs its tasks inside Submit, which only its submitting thread touches.
class KitTaskGroup {
 public:
  KitTaskGroup(uint32_t limit, KitTaskKind kind, bool runsInline)
      : m_limit(std::clamp<uint32_t>(limit, 1, kKitMaxWorkers)),
        m_long(kind == KitTaskKind::Long),
        m_inline(runsInline) {}
  ~KitTaskGroup() { Drain(); }
  KitTaskGroup(const KitTaskGroup&) = delete;
  KitTaskGroup& operator=(const KitTaskGroup&) = delete;

  uint32_t Concurrency() const { return m_inline ? 0 : m_limit; }
  uint64_t Submit(std::function<void()> work, const std::atomic<bool>* abortFlag);
  bool WaitFor(uint64_t ticket);
  bool WaitAll();
  void Drain() noexcept;

 private:
  friend class KitSharedThreads;

  bool IsDone(uint64_t ticket) const {
    return ticket < m_doneBase || (ticket - m_doneBase < m_done.size() && m_done[size_t(ticket - m_doneBase)]);
  }
  void MarkDone(uint64_t ticket) {
    m_done[size_t(ticket - m_doneBase)] = true;
    while (!m_done.empty() && m_done.front()) {
      m_done.pop_front();
      ++m_doneBase;
    }
  }
  void RecordFailure(uint64_t ticket, std::exception_ptr thrown) {
    if (!m_failed) {
      m_failure = std::move(thrown);
      m_failedTicket = ticket;
    }
    m_failed = true;
  }
  void RecordAbort(uint64_t ticket) {
    if (!m_aborted) m_abortedTicket = ticket;
    m_aborted = true;
  }
  // Rethrows the failure of a task numbered at most `upTo`; false with
  // Aborted recorded when such a task was skipped for an abort.
  bool Report(uint64_t upTo) {
    if (m_failure && m_failedTicket <= upTo) std::rethrow_exception(std::exchange(m_failure, nullptr));
    if (m_aborted && m_abortedTicket <= upTo) return KitFail(KitErrorCode::Aborted, "aborted");
    return true;
  }
  // WaitAll's answer once everything has ended; the group starts afresh.
  bool ReportAll() {
    m_failed = false;
    const bool aborted = std::exchange(m_aborted, false);
    if (m_failure) std::rethrow_exception(std::exchange(m_failure, nullptr));
    if (aborted) return KitFail(KitErrorCode::Aborted, "aborted");
    return true;
  }

  const uint32_t m_limit;
  const bool m_long;
  const bool m_inline;
  std::deque<QueuedTask> m_queue;
  bool m_listed = false;  // in the shared threads' list of groups with queued tasks
  uint32_t m_running = 0;
  // Finished flags of tasks m_doneBase, m_doneBase + 1, ...; the leading run
  // of finished tasks is dropped as it grows.
  std::deque<bool> m_done;
  uint64_t m_doneBase = 0;
  uint64_t m_submitted = 0;
  std::exception_ptr m_failure;
  uint64_t m_failedTicket = 0;
  bool m_failed = false;  // queued tasks are skipped
  bool m_aborted = false;
  uint64_t m_abortedTicket = 0;
};

// The process's worker threads and the groups that have tasks queued for
// them. Made at first use and never destroyed: its threads wait for work
// until the process ends.
class KitSharedThreads {
 public:
  static KitSharedThreads& Instance() {
    static const bool made = [] {
      s_current.store(new KitSharedThreads);
      // A child of fork() has none of the threads: it starts afresh.
      CallAroundFork([] { s_current.load()->m_mutex.lock(); }, [] { s_current.load()->m_mutex.unlock(); },
                     [] { s_current.store(new KitSharedThreads); });
      return true;
    }();
    (void)made;
    return *s_current.load();
  }
  static KitSharedThreads* IfMade() { return s_current.load(); }

  uint32_t Started() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_started;
  }

  std::mutex& Mutex() { return m_mutex; }
  void NotifyAll() { m_changed.notify_all(); }
  void Wait(std::unique_lock<std::mutex>& lock) { m_changed.wait(lock); }

  // With the lock held: queues `task` of `group`, starting the threads the
  // first time.
  void Queue(KitTaskGroup& group, QueuedTask&& task) {
    StartOnce();
    group.m_done.push_back(false);
    try {
      group.m_queue.push_back(std::move(task));
      try {
        if (!group.m_listed) m_ready.push_back(&group);
      } catch (...) {
        group.m_queue.pop_back();
        throw;
      }
    } catch (...) {
      group.m_done.pop_back();
      throw;
    }
    group.m_listed = true;
  }

  // With the lock held: takes the queued tasks of `group` out of the queue
  // (they count as finished).
  void Unqueue(KitTaskGroup& group, std::deque<QueuedTask>& taken) {
    taken.swap(group.m_queue);
    Unlist(group);
    for (const QueuedTask& task : taken) group.MarkDone(task.ticket);
  }

  // With the lock held, from a thread waiting for `own`: runs one queued
  // short task (of `own` first) when no worker thread is idle. False when it
  // ran none.
  bool Help(std::unique_lock<std::mutex>& lock, KitTaskGroup& own) {
    if (m_busy < m_started) return false;
    Taken taken;
    // A long task is left to the worker threads, unless there are none.
    const bool ownTasks = !own.m_long || m_started == 0;
    if (ownTasks && Take(own, taken)) {
      Execute(lock, taken, false);
      return true;
    }
    for (KitTaskGroup* group : m_ready) {
      if (!group->m_long && Take(*group, taken)) {
        Execute(lock, taken, false);
        return true;
      }
    }
    return false;
  }

 private:
  struct Taken {
    KitTaskGroup* group = nullptr;
    QueuedTask task;
    bool run = false;  // false: skipped (failure or abort)
  };

  void Unlist(KitTaskGroup& group) {
    if (!group.m_listed) return;
    m_ready.erase(std::find(m_ready.begin(), m_ready.end(), &group));
    group.m_listed = false;
  }

  // With the lock held: the next task of `group`, if it may start now.
  bool Take(KitTaskGroup& group, Taken& taken) {
    if (group.m_queue.empty() || group.m_running >= group.m_limit) return false;
    taken.group = &group;
    taken.task = std::move(group.m_queue.front());
    group.m_queue.pop_front();
    if (group.m_queue.empty()) Unlist(group);
    taken.run = false;
    if (group.m_failed) return true;
    if (FlagRaised(taken.task.abortFlag)) {
      group.RecordAbort(taken.task.ticket);
      return true;
    }
    taken.run = true;
    ++group.m_running;
    return true;
  }

  // Runs (or drops) a taken task without the lock, then counts it finished.
  void Execute(std::unique_lock<std::mutex>& lock, Taken& taken, bool keepWatch) {
    lock.unlock();
    std::exception_ptr thrown;
    if (taken.run) thrown = RunIsolated(taken.task, keepWatch);
    taken.task.work = nullptr;  // captured state goes while the lock is not held
    lock.lock();
    KitTaskGroup& group = *taken.group;
    if (taken.run) --group.m_running;
    if (thrown) group.RecordFailure(taken.task.ticket, std::move(thrown));
    group.MarkDone(taken.task.ticket);
    m_changed.notify_all();
  }

  void StartOnce() {
    if (m_startTried) return;
    m_startTried = true;
    const uint32_t wanted = std::max<uint32_t>(2, KitDefaultWorkerCount());
    for (uint32_t t = 0; t < wanted; ++t) {
      try {
        std::thread([this] { Work(); }).detach();
      } catch (const std::system_error&) {
        break;  // the waiting threads do what the missing ones would have
      } catch (const std::bad_alloc&) {
        break;
      }
      ++m_started;
    }
  }

  void Work() {
    // Signals of the process (Ctrl-C, ...) are left to the threads that
    // started the work.
    KeepStopRequestsFromThisThread();
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      Taken taken;
      bool found = false;
      // Short tasks first: someone may be waiting for them.
      for (int pass = 0; pass < 2 && !found; ++pass) {
        for (KitTaskGroup* group : m_ready) {
          if (group->m_long == (pass == 1) && Take(*group, taken)) {
            found = true;
            break;
          }
        }
      }
      if (!found) {
        m_changed.wait(lock);
        continue;
      }
      ++m_busy;
      Execute(lock, taken, false);
      --m_busy;
    }
  }

  static inline std::atomic<KitSharedThreads*> s_current{nullptr};

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<KitTaskGroup*> m_ready;  // groups with queued tasks, oldest first
  uint32_t m_started = 0;
  uint32_t m_busy = 0;  // worker threads running a task
  bool m_startTried = false;
};

uint32_t KitSharedThreadCount() {
  KitSharedThreads* shared = KitSharedThreads::IfMade();
  return shared != nullptr ? shared->Started() : 0;
}

uint64_t KitTaskGroup::Submit(std::function<void()> work, const std::atomic<bool>* abortFlag) {
  if (m_inline) {
    const uint64_t ticket = m_submitted++;
    if (!m_failed) {
      if (FlagRaised(abortFlag)) {
        RecordAbort(ticket);
      } else {
        QueuedTask task{std::move(work), abortFlag, ticket};
        if (std::exception_ptr thrown = RunIsolated(task, true)) RecordFailure(ticket, std::move(thrown));
      }
    }
    m_doneBase = m_submitted;
    return ticket;
  }
  KitSharedThreads& shared = KitSharedThreads::Instance();
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> lock(shared.Mutex());
    ticket = m_submitted;
    shared.Queue(*this, QueuedTask{std::move(work), abortFlag, ticket});
    ++m_submitted;
  }
  shared.NotifyAll();
  return ticket;
}

bool KitTaskGroup::WaitFor(uint64_t ticket) {
  if (m_inline) return Report(ticket);
  KitSharedThreads& shared = KitSharedThreads::Instance();
  std::unique_lock<std::mutex> lock(shared.Mutex());
  while (!IsDone(ticket))
    if (!shared.Help(lock, *this)) shared.Wait(lock);
  return Report(ticket);
}

bool KitTaskGroup::WaitAll() {
  if (m_inline) return ReportAll();
  KitSharedThreads& shared = KitSharedThreads::Instance();
  std::unique_lock<std::mutex> lock(shared.Mutex());
  while (m_doneBase != m_submitted)
    if (!shared.Help(lock, *this)) shared.Wait(lock);
  return ReportAll();
}

void KitTaskGroup::Drain() noexcept {
  if (!m_inline && m_submitted != 0) {
    std::deque<QueuedTask> skipped;  // dropped after the lock is released
    KitSharedThreads& shared = KitSharedThreads::Instance();
    std::unique_lock<std::mutex> lock(shared.Mutex());
    shared.Unqueue(*this, skipped);
    while (m_doneBase != m_submitted) shared.Wait(lock);
    lock.unlock();
  }
  m_failed = false;
  m_failure = nullptr;
  m_aborted = false;
}

CKitWorkerPool::CKitWorkerPool(uint32_t workers, KitTaskKind kind)
    : m_group(std::make_unique<KitTaskGroup>(workers, kind, workers <= 1)) {}

CKitWorkerPool::~CKitWorkerPool() = default;

uint32_t CKitWorkerPool::GetThreadCount() const { return m_group->Concurrency(); }

uint64_t CKitWorkerPool::Submit(std::function<void()> task) {
  return m_group->Submit(std::move(task), KitCurrentAbortFlag());
}

bool CKitWorkerPool::WaitFor(uint64_t ticket) { return m_group->WaitFor(ticket); }

bool CKitWorkerPool::WaitAll() { return m_group->WaitAll(); }

void CKitWorkerPool::Drain() noexcept { m_group->Drain(); }

namespace {

// How a piece of a lane that returned false carries its reason to the wait.
struct LaneEnd {
  KitError error;
};

}  // namespace

CKitSerialLane::CKitSerialLane(std::function<bool(uint32_t)> work)
    : m_work(std::move(work)),
      m_abortFlag(KitCurrentAbortFlag()),
      m_group(std::make_unique<KitTaskGroup>(1, KitTaskKind::Short, false)) {}

CKitSerialLane::~CKitSerialLane() = default;

void CKitSerialLane::Post(uint32_t piece) {
  m_group->Submit(
      [this, piece] {
        KitClearError();
        if (m_work(piece)) return;
        KitError error = KitTakeError();
        if (!error) error = KitError{KitErrorCode::Internal, "piece " + std::to_string(piece) + " failed"};
        throw LaneEnd{std::move(error)};
      },
      m_abortFlag);
  ++m_posted;
}

bool CKitSerialLane::WaitDone(uint32_t piece) {
  if (!m_end) {
    if (piece >= m_posted) return KitFail(KitErrorCode::Internal, "piece " + std::to_string(piece) + " was not posted");
    try {
      if (m_group->WaitFor(piece)) return true;
      m_end = KitLastError();  // the abort
    } catch (LaneEnd& end) {
      m_end = std::move(end.error);
    } catch (const std::bad_alloc&) {
      m_end = KitError{KitErrorCode::NoMemory, kNotEnoughMemoryText};
    } catch (const std::exception& error) {
      m_end = KitError{KitErrorCode::Internal, error.what()};
    } catch (...) {
      m_end = KitError{KitErrorCode::Internal, "unknown failure"};
    }
  }
  return KitFail(m_end.code, m_end.text);
}

// The process's worker threads, and the task groups and serial lanes that
// hand them work.
//
// One set of worker threads serves the whole process, whatever number of
// files, encoders, readers or batch jobs are at work: KitSharedThreadCount()
// threads, started when the first task that needs one is submitted. Task
// groups (CKitWorkerPool) and serial lanes (CKitSerialLane) own no thread;
// they queue their tasks for those threads.
//
// Tasks are short (the default) or long. A short task never waits for other
// tasks: a frame to encode, a band to resample, a chunk of rows to decode. A
// long task may: a batch job that converts files and waits for their frames.
// An idle worker thread takes short tasks first, then long ones.
//
// A thread that waits for tasks (WaitFor, WaitAll, WaitDone) while no worker
// thread is idle runs queued short tasks itself - of the group it waits for
// first, then of any group - rather than only blocking. So work that itself
// runs on a worker thread (a batch job) and waits for its own tasks can never
// starve them, and a process whose threads could not be started still gets
// everything done by its waiting threads. A task run that way sees neither
// the waiting thread's recorded failure (KitStatus.h), which stays as it
// was, nor its abort check watch.
//
// Every task runs with the abort flag (KitAbortScope) of the thread that
// submitted it installed, so it can call KitAbortRequested(). A task whose
// flag is set when its turn comes is skipped (counted as finished without
// running), and the waits covering it report KitErrorCode::Aborted.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "kit/KitStatus.h"

// Upper bound of worker threads.
constexpr uint32_t kKitMaxWorkers = 64;

// Worker threads per job: the number in the environment variable
// ZELK_ENCODE_THREADS when it is 1..64, otherwise the machine's hardware
// threads (at most 64, at least 1).
uint32_t KitDefaultWorkerCount();

// The process's worker threads started so far: none before the first task
// that needs one, then KitDefaultWorkerCount() as read at that moment (at
// least 2), or fewer when the system would not start more.
uint32_t KitSharedThreadCount();

enum class KitTaskKind {
  Short,  // never waits for other tasks
  Long,   // may wait for tasks of its own; only idle worker threads take it
};

class KitTaskGroup;

// A group of tasks over the process's worker threads, with its own
// numbering, waits and failure.
//
// Tasks are numbered from 0 in the order they are submitted and started in
// that order. The thread that submits them waits for one task (WaitFor) or
// for all (WaitAll). An exception thrown by a task (std::bad_alloc above
// all) is caught and rethrown by the next wait, in the waiting thread; the
// tasks still queued after a failure are skipped. A group of one worker runs
// every task inside Submit on the calling thread instead, with the same
// exception, skipping and abort rules.
//
// The group belongs to one submitting thread: Submit and the waits are not
// meant to be called from several threads at once, nor from its own tasks.
class CKitWorkerPool {
 public:
  // `workers`: how many of the group's tasks may run at once; 0 or 1 runs
  // each task inside Submit. No thread is started for the group.
  explicit CKitWorkerPool(uint32_t workers, KitTaskKind kind = KitTaskKind::Short);
  // Skips the queued tasks and waits for the running ones (Drain).
  // Exceptions not yet taken by a wait are dropped.
  ~CKitWorkerPool();
  CKitWorkerPool(const CKitWorkerPool&) = delete;
  CKitWorkerPool& operator=(const CKitWorkerPool&) = delete;

  // How many of the group's tasks may run at once (0 when tasks run inside
  // Submit).
  uint32_t GetThreadCount() const;

  // Queues `task` and returns its number.
  uint64_t Submit(std::function<void()> task);
  // Waits until task `ticket` has finished or was skipped. Rethrows the
  // exception of the first task that failed, when that task is `ticket` or
  // an earlier one (tasks before the failed one were all taken before it and
  // ran normally, so the answer does not depend on timing). False, with
  // KitErrorCode::Aborted recorded, when `ticket` or an earlier task was
  // skipped because its abort flag was set.
  bool WaitFor(uint64_t ticket);
  // Waits until every submitted task has finished or was skipped, then
  // rethrows the first exception as WaitFor does, or returns false with
  // KitErrorCode::Aborted when a task was skipped for an abort. Afterwards
  // the group starts afresh: later tasks run again.
  bool WaitAll();
  // Skips the queued tasks, waits for the running ones and forgets a
  // failure or abort not yet reported; the group can be used again
  // afterwards. For leaving early: tasks refer to state of their submitter.
  void Drain() noexcept;

 private:
  std::unique_ptr<KitTaskGroup> m_group;
};

// Numbered pieces of work (0, 1, 2, ...) done one after another, in order,
// on the process's worker threads, for a stream that must see its data in
// order while the posting thread goes on: rows decoded ahead of their
// reader, a preview made from bands as they pass. Pieces are posted by one
// thread, which waits for them with WaitDone.
//
// A piece that returns false (with its reason recorded by KitFail) or throws
// ends the lane: the pieces after it are skipped, and every later wait that
// covers it returns false with that reason (std::bad_alloc becomes
// KitErrorCode::NoMemory, another exception KitErrorCode::Internal with its
// text). The abort flag of the thread that made the lane is installed on
// every piece; a piece whose turn comes after it was raised is skipped and
// the lane ends with KitErrorCode::Aborted.
class CKitSerialLane {
 public:
  explicit CKitSerialLane(std::function<bool(uint32_t piece)> work);
  // Waits for the piece being done and skips the posted ones not yet begun.
  ~CKitSerialLane();
  CKitSerialLane(const CKitSerialLane&) = delete;
  CKitSerialLane& operator=(const CKitSerialLane&) = delete;

  // Piece `piece` may be done (pieces are posted in order, from 0).
  void Post(uint32_t piece);
  // Waits until pieces 0 .. `piece` are done (they must have been posted).
  // False when the lane has ended at or before `piece`, and at every wait
  // after that; the reason is then recorded on this thread.
  bool WaitDone(uint32_t piece);

 private:
  std::function<bool(uint32_t)> m_work;
  const std::atomic<bool>* m_abortFlag;
  std::unique_ptr<KitTaskGroup> m_group;
  uint32_t m_posted = 0;
  KitError m_end;  // why the lane ended (None while it runs)
};

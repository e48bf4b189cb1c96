// Task groups and serial lanes over the process's worker threads: a task's
// exception reaches the thread that waits and what was still queued after
// it is skipped; each task carries its submitter's abort flag and is skipped
// once that flag is up; groups and lanes start no thread of their own;
// waits run queued tasks when every worker thread is busy, so jobs on every
// thread still get their own tasks done; a lane does its pieces in order,
// one at a time, and ends at the first that fails. The banded resampler
// turns a band that could not have its memory, or was skipped for an abort,
// into a failed call.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kit/KitImage.h"
#include "kit/KitResample.h"
#include "kit/KitStatus.h"
#include "kit/WorkerPool.h"
#include "kit/failing_allocations.h"

namespace {

// Threads of this process now.
size_t ThreadsAlive() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Starts the worker threads (if not yet) and returns how many there are.
uint32_t StartedWorkerThreads() {
  CKitWorkerPool group(2);
  group.Submit([] {});
  group.WaitAll();
  return KitSharedThreadCount();
}

TEST(WorkerPool, TaskExceptionReachesTheWaiterAndSkipsTheRest) {
  for (uint32_t workers : {1u, 2u, 3u}) {
    SCOPED_TRACE(workers);
    CKitWorkerPool pool(workers);
    std::atomic<int> ran{0};
    for (int i = 0; i < 4; ++i) pool.Submit([&] { ++ran; });
    pool.Submit([] { throw std::bad_alloc(); });
    EXPECT_THROW(pool.WaitAll(), std::bad_alloc);
    EXPECT_EQ(ran.load(), 4);
    // Once a failure is known, what is submitted after it is skipped until
    // everything has ended.
    ran = 0;
    const uint64_t failing = pool.Submit([] { throw std::runtime_error("task"); });
    EXPECT_THROW(pool.WaitFor(failing), std::runtime_error);
    for (int i = 0; i < 50; ++i) pool.Submit([&] { ++ran; });
    EXPECT_NO_THROW(pool.WaitAll());
    EXPECT_EQ(ran.load(), 0);
    // The failure was handed over once; the pool works again afterwards.
    ran = 0;
    for (int i = 0; i < 10; ++i) pool.Submit([&] { ++ran; });
    EXPECT_TRUE(pool.WaitAll());
    EXPECT_EQ(ran.load(), 10);
  }
}

TEST(WorkerPool, WaitForOneTaskRethrowsAndDrainForgets) {
  for (uint32_t workers : {1u, 2u}) {
    SCOPED_TRACE(workers);
    CKitWorkerPool pool(workers);
    std::vector<int> results(8, 0);
    std::vector<uint64_t> tickets;
    for (int i = 0; i < 8; ++i) {
      tickets.push_back(pool.Submit([&results, i] {
        if (i == 5) throw std::runtime_error("frame 5");
        results[size_t(i)] = i + 1;
      }));
    }
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(pool.WaitFor(tickets[size_t(i)]));
      EXPECT_EQ(results[size_t(i)], i + 1);
    }
    try {
      pool.WaitFor(tickets[5]);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "frame 5");
    }
    pool.Submit([] { throw std::runtime_error("dropped"); });
    pool.Drain();
    EXPECT_NO_THROW(pool.WaitAll());
  }
}

TEST(WorkerPool, TasksCarryTheirSubmittersAbortFlagAndAnAbortSkipsThem) {
  for (uint32_t workers : {1u, 3u}) {
    SCOPED_TRACE(workers);
    std::atomic<bool> first{false}, second{false};
    CKitWorkerPool pool(workers);  // made where no flag is installed
    std::vector<const std::atomic<bool>*> seen(4, nullptr);
    for (size_t i = 0; i < seen.size(); ++i) {
      const KitAbortScope scope(i % 2 == 0 ? &first : &second);
      pool.Submit([&seen, i] { seen[i] = KitCurrentAbortFlag(); });
    }
    EXPECT_TRUE(pool.WaitAll());
    EXPECT_EQ(seen, (std::vector<const std::atomic<bool>*>{&first, &second, &first, &second}));

    // The flag is up when their turn comes: the tasks are skipped, and every
    // wait that covers one of them says Aborted.
    std::atomic<int> ran{0};
    uint64_t before, skipped, other;
    {
      const KitAbortScope scope(&first);
      before = pool.Submit([&] { ++ran; });
      EXPECT_TRUE(pool.WaitFor(before));
      first = true;
      skipped = pool.Submit([&] { ++ran; });
      for (int i = 0; i < 20; ++i) pool.Submit([&] { ++ran; });
    }
    {
      const KitAbortScope scope(&second);
      other = pool.Submit([&] { ran += 100; });
    }
    KitClearError();
    EXPECT_TRUE(pool.WaitFor(before));
    EXPECT_FALSE(pool.WaitFor(skipped));
    EXPECT_EQ(KitTakeError().code, KitErrorCode::Aborted);
    EXPECT_FALSE(pool.WaitFor(other));  // ran, but comes after a skipped one
    EXPECT_FALSE(pool.WaitAll());
    EXPECT_EQ(KitTakeError().code, KitErrorCode::Aborted);
    EXPECT_EQ(ran.load(), 101);
    // The group starts afresh after WaitAll.
    pool.Submit([&] { ++ran; });
    EXPECT_TRUE(pool.WaitAll());
    EXPECT_EQ(ran.load(), 102);
  }

  // The banded resampler's bands are skipped too: the call fails with
  // Aborted and leaves its output alone.
  CKitImage source;
  ASSERT_TRUE(source.Create(400, 300, 24));
  CKitImage out;
  ASSERT_TRUE(out.Create(5, 5, 24));
  std::atomic<bool> abort{true};
  const KitAbortScope scope(&abort);
  KitClearError();
  EXPECT_FALSE(ResampleBanded(source, 200, 150, out, 2u));
  EXPECT_EQ(KitTakeError().code, KitErrorCode::Aborted);
  EXPECT_EQ(out.GetWidth(), 5u);
}

TEST(WorkerPool, GroupsAndLanesShareTheProcessThreads) {
  const uint32_t threads = StartedWorkerThreads();
  EXPECT_GE(threads, 2u);
  EXPECT_LE(threads, std::max<uint32_t>(2, KitDefaultWorkerCount()));
  // This thread, the worker threads and whatever the runtime keeps.
  const size_t alive = ThreadsAlive();
  EXPECT_GE(alive, size_t(1) + threads);
  // Forty groups and lanes with work queued at once, the first tasks held
  // until the threads have been counted.
  std::atomic<bool> release{false};
  auto hold = [&release] {
    while (!release.load()) std::this_thread::yield();
  };
  std::vector<std::unique_ptr<CKitWorkerPool>> groups;
  std::vector<std::unique_ptr<CKitSerialLane>> lanes;
  std::atomic<int> done{0};
  for (int g = 0; g < 20; ++g) {
    groups.push_back(std::make_unique<CKitWorkerPool>(4));
    for (int t = 0; t < 8; ++t)
      groups.back()->Submit([&] {
        hold();
        ++done;
      });
    lanes.push_back(std::make_unique<CKitSerialLane>([&](uint32_t) {
      hold();
      ++done;
      return true;
    }));
    for (uint32_t piece = 0; piece < 4; ++piece) lanes.back()->Post(piece);
  }
  EXPECT_EQ(ThreadsAlive(), alive);
  release = true;
  for (auto& group : groups) EXPECT_TRUE(group->WaitAll());
  for (auto& lane : lanes) EXPECT_TRUE(lane->WaitDone(3));
  EXPECT_EQ(done.load(), 20 * 8 + 20 * 4);
  EXPECT_EQ(KitSharedThreadCount(), threads);
}

TEST(WorkerPool, WaitsDoTheWorkWhenEveryThreadIsBusy) {
  const uint32_t threads = StartedWorkerThreads();
  // Every worker thread runs a long task that holds it until released.
  std::atomic<uint32_t> holding{0};
  std::atomic<bool> release{false};
  CKitWorkerPool holders(threads, KitTaskKind::Long);
  for (uint32_t t = 0; t < threads; ++t)
    holders.Submit([&] {
      ++holding;
      while (!release.load()) std::this_thread::yield();
    });
  while (holding.load() < threads) std::this_thread::yield();

  // So this thread's wait runs the group's tasks itself, as the group's
  // own, leaving its recorded failure and abort flag as they were.
  std::atomic<bool> mine{false};
  const KitAbortScope scope(&mine);
  KitFail(KitErrorCode::Corrupt, "the waiter's own");
  CKitWorkerPool group(3);
  std::vector<std::thread::id> ranOn(10);
  std::vector<const std::atomic<bool>*> flags(10);
  std::atomic<bool> other{false};
  for (size_t i = 0; i < ranOn.size(); ++i) {
    const KitAbortScope taskScope(i == 9 ? &other : &mine);
    group.Submit([&, i] {
      ranOn[i] = std::this_thread::get_id();
      flags[i] = KitCurrentAbortFlag();
      KitFail(KitErrorCode::WriteFailed, "the task's");
    });
  }
  EXPECT_TRUE(group.WaitAll());
  for (size_t i = 0; i < ranOn.size(); ++i) {
    EXPECT_EQ(ranOn[i], std::this_thread::get_id()) << i;
    EXPECT_EQ(flags[i], i == 9 ? &other : &mine) << i;
  }
  EXPECT_EQ(KitLastError().text, "the waiter's own");
  EXPECT_EQ(KitCurrentAbortFlag(), &mine);
  release = true;
  EXPECT_TRUE(holders.WaitAll());
  KitClearError();
}

TEST(WorkerPool, JobsOnEveryThreadStillGetTheirTasksDone) {
  // Twice as many jobs as threads, each waiting for tasks of its own, and
  // this thread waiting for the jobs: the waits do the tasks no thread is
  // free for.
  const uint32_t threads = StartedWorkerThreads();
  std::atomic<int> tasks{0};
  std::atomic<int> jobsDone{0};
  CKitWorkerPool jobs(2 * threads, KitTaskKind::Long);
  for (uint32_t j = 0; j < 2 * threads; ++j) {
    jobs.Submit([&] {
      CKitWorkerPool frames(3);
      for (int f = 0; f < 40; ++f) frames.Submit([&] { ++tasks; });
      if (frames.WaitAll()) ++jobsDone;
      CKitSerialLane lane([&](uint32_t) {
        ++tasks;
        return true;
      });
      for (uint32_t piece = 0; piece < 10; ++piece) lane.Post(piece);
      if (!lane.WaitDone(9)) --jobsDone;
    });
  }
  EXPECT_TRUE(jobs.WaitAll());
  EXPECT_EQ(jobsDone.load(), int(2 * threads));
  EXPECT_EQ(tasks.load(), int(2 * threads * 50));
  EXPECT_EQ(KitSharedThreadCount(), threads);
}

TEST(SerialLane, DoesItsPiecesInOrderOneAtATime) {
  constexpr uint32_t kPieces = 300;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<uint32_t> order;
  std::atomic<uint32_t> finished{0};
  CKitSerialLane lane([&](uint32_t piece) {
    if (++inside != 1) overlapped = true;
    order.push_back(piece);
    finished = piece + 1;
    --inside;
    return true;
  });
  for (uint32_t piece = 0; piece < kPieces; ++piece) {
    lane.Post(piece);
    if (piece % 50 == 49) {
      EXPECT_TRUE(lane.WaitDone(piece - 10));
      EXPECT_GT(finished.load(), piece - 10);
    }
  }
  EXPECT_TRUE(lane.WaitDone(kPieces - 1));
  EXPECT_FALSE(overlapped.load());
  ASSERT_EQ(order.size(), kPieces);
  for (uint32_t piece = 0; piece < kPieces; ++piece) ASSERT_EQ(order[piece], piece);
}

TEST(SerialLane, EndsAtTheFirstPieceThatFails) {
  struct Case {
    const char* label;
    KitErrorCode code;
    const char* text;
  };
  const Case cases[] = {
      {"returns false", KitErrorCode::Corrupt, "piece 5 is damaged"},
      {"no memory", KitErrorCode::NoMemory, kNotEnoughMemoryText},
      {"throws", KitErrorCode::Internal, "piece 5 threw"},
      {"abort", KitErrorCode::Aborted, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::atomic<bool> abort{false};
    const KitAbortScope scope(&abort);
    std::vector<uint32_t> done;
    std::vector<const std::atomic<bool>*> flags;
    CKitSerialLane lane([&](uint32_t piece) {
      flags.push_back(KitCurrentAbortFlag());
      if (piece == 5) {
        if (c.code == KitErrorCode::Corrupt) return KitFail(c.code, c.text);
        if (c.code == KitErrorCode::NoMemory) throw std::bad_alloc();
        if (c.code == KitErrorCode::Internal) throw std::runtime_error(c.text);
      }
      done.push_back(piece);
      return true;
    });
    for (uint32_t piece = 0; piece < 5; ++piece) lane.Post(piece);
    EXPECT_TRUE(lane.WaitDone(4));
    // The abort comes before piece 5's turn; it is seen on the lane's
    // pieces, whatever thread posts them.
    if (c.code == KitErrorCode::Aborted) abort = true;
    {
      const KitAbortScope none(nullptr);
      for (uint32_t piece = 5; piece < 10; ++piece) lane.Post(piece);
    }
    KitClearError();
    EXPECT_FALSE(lane.WaitDone(9));
    KitError error = KitTakeError();
    EXPECT_EQ(error.code, c.code);
    if (c.text != nullptr) {
      EXPECT_EQ(error.text, c.text);
    }
    EXPECT_EQ(done, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
    for (const auto* flag : flags) EXPECT_EQ(flag, &abort);
    // Every later wait tells the same.
    EXPECT_FALSE(lane.WaitDone(2));
    EXPECT_EQ(KitTakeError().code, c.code);
  }
}

TEST(WorkerPool, ResampleBandOutOfMemoryFailsTheCall) {
  CKitImage source;
  ASSERT_TRUE(source.Create(2000, 300, 24));
  for (uint32_t y = 0; y < 300; ++y) std::memset(source.GetRow(y), int(y), 6000);
  CKitImage out;
  ASSERT_TRUE(out.Create(5, 5, 24));
  KitClearError();
  {
    // The band buffers (rows of 1,500 pixels, 4,500 bytes and more each)
    // are above 16,000 bytes; the result picture is made on the calling
    // thread.
    FailWorkerAllocations fail(16000);
    EXPECT_FALSE(ResampleBanded(source, 1500, 200, out, 2u));
    EXPECT_GT(fail.Failures(), 0u);
  }
  EXPECT_EQ(KitTakeError().code, KitErrorCode::NoMemory);
  EXPECT_EQ(out.GetWidth(), 5u);  // unchanged
  EXPECT_TRUE(ResampleBanded(source, 1500, 200, out, 2u));
}

}  // namespace

// The worker pool hands a task's exception to the thread that waits, skips
// what was still queued after a failure, and carries the submitter's abort
// flag into its threads; the banded resampler turns memory that a band
// could not have into a failed call.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "kit/KitImage.h"
#include "kit/KitResample.h"
#include "kit/KitStatus.h"
#include "kit/WorkerPool.h"
#include "kit/failing_allocations.h"

namespace {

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
    EXPECT_NO_THROW(pool.WaitAll());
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
      pool.WaitFor(tickets[size_t(i)]);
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

TEST(WorkerPool, CarriesTheAbortFlagIntoItsThreads) {
  std::atomic<bool> abort{true};
  KitAbortScope scope(&abort);
  CKitWorkerPool pool(2);
  ASSERT_GT(pool.GetThreadCount(), 0u);
  std::atomic<int> seen{0};
  for (int i = 0; i < 4; ++i) pool.Submit([&] { seen += KitAbortRequested() ? 1 : 0; });
  pool.WaitAll();
  EXPECT_EQ(seen.load(), 4);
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

#include "scan/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qv::scan {
namespace {

TEST(WorkPool, EveryJobRunsOnceOnAThreadOfThePool) {
  for (int threads : {1, 2, 8}) {
    constexpr int kJobs = 500;
    std::vector<int> runs(kJobs, 0), by(kJobs, -1);
    {
      workPool pool(threads);
      EXPECT_EQ(pool.Threads(), threads);
      for (int i = 0; i < kJobs; ++i) {
        pool.Push([&runs, &by, i](int t) {
          ++runs[static_cast<size_t>(i)];
          by[static_cast<size_t>(i)] = t;
        });
      }
      pool.Wait();
    }
    for (int i = 0; i < kJobs; ++i) {
      EXPECT_EQ(runs[static_cast<size_t>(i)], 1) << threads << " threads, job " << i;
      EXPECT_GE(by[static_cast<size_t>(i)], 0);
      EXPECT_LT(by[static_cast<size_t>(i)], threads);
    }
  }
}

TEST(WorkPool, OneThreadRunsEachJobAtOnceOnTheCaller) {
  workPool pool(0);  // taken as one
  EXPECT_EQ(pool.Threads(), 1);
  const auto caller = std::this_thread::get_id();
  int done = 0;
  for (int i = 0; i < 3; ++i) {
    pool.Push([&](int t) {
      EXPECT_EQ(t, 0);
      EXPECT_EQ(std::this_thread::get_id(), caller);
      ++done;
    });
    EXPECT_EQ(done, i + 1);
  }
  pool.Wait();
}

TEST(WorkPool, AFewJobsStartNoWorker) {
  workPool pool(8);
  const auto caller = std::this_thread::get_id();
  std::vector<std::thread::id> ran;
  for (int i = 0; i < 3; ++i) ran.push_back({});
  for (size_t i = 0; i < ran.size(); ++i) {
    pool.Push([&ran, i](int) { ran[i] = std::this_thread::get_id(); });
  }
  pool.Wait();
  for (const auto& id : ran) EXPECT_EQ(id, caller);
}

TEST(WorkPool, AJobsExceptionComesOutOfWaitAfterTheOtherJobs) {
  workPool pool(4);
  std::atomic<int> done{0};
  for (int i = 0; i < 100; ++i) {
    pool.Push([&done, i](int) {
      if (i == 7) throw std::runtime_error("job failed");
      ++done;
    });
  }
  EXPECT_THROW(pool.Wait(), std::runtime_error);
  EXPECT_EQ(done.load(), 99);
  pool.Push([&done](int) { ++done; });
  pool.Wait();  // the failure was reported once
  EXPECT_EQ(done.load(), 100);
}

TEST(WorkPool, EndsWithoutWaitWhileJobsAreQueued) {
  std::atomic<int> done{0};
  {
    workPool pool(4);
    for (int i = 0; i < 200; ++i) pool.Push([&done](int) { ++done; });
  }
  EXPECT_LE(done.load(), 200);
}

}  // namespace
}  // namespace qv::scan

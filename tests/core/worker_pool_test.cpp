// The pool for work that may block: it grows to its bound and no further,
// runs every task it is given, lets idle threads go, and its destructor
// waits for all of it.
#include "core/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "core/thread_annotations.h"
#include "support/wait_until.h"

namespace quenlark::testing {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kLongIdle{60'000};

// Which threads ran how many tasks.
class RunLog {
 public:
  void Ran() QL_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    threads_.insert(std::this_thread::get_id());
    ++tasks_;
  }
  size_t Threads() QL_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return threads_.size();
  }
  size_t Tasks() QL_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return tasks_;
  }

 private:
  Mutex mu_;
  std::set<std::thread::id> threads_ QL_GUARDED_BY(mu_);
  size_t tasks_ QL_GUARDED_BY(mu_) = 0;
};

// The process's threads, as the kernel lists them.
size_t ThreadsInProcess() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

TEST(WorkerPoolTest, GrowsToItsBoundAndQueuesBeyondIt) {
  constexpr size_t kBound = 3;
  RunLog log;
  std::latch release(1);
  std::atomic<size_t> blocked = 0;
  WorkerPool pool(kBound, kLongIdle);
  for (size_t i = 0; i < kBound; ++i) {
    pool.Submit([&] {
      log.Ran();
      ++blocked;
      release.wait();
    });
  }
  // Only a thread per task lets all of them block at once.
  WaitUntil([&] { return blocked == kBound; }, "every blocking task to run at once");
  for (int i = 0; i < 20; ++i) pool.Submit([&] { log.Ran(); });
  release.count_down();
  WaitUntil([&] { return log.Tasks() == kBound + 20; }, "the queued tasks");
  // Tasks queued while every thread was busy waited for one of them.
  EXPECT_EQ(log.Threads(), kBound);
}

TEST(WorkerPoolTest, RunsEveryTaskSubmittedFromManyThreads) {
  std::atomic<int> ran = 0;
  {
    WorkerPool pool(2, kLongIdle);
    std::vector<std::jthread> submitters;
    for (int t = 0; t < 4; ++t) {
      submitters.emplace_back([&] {
        for (int i = 0; i < 250; ++i) pool.Submit([&] { ++ran; });
      });
    }
  }
  EXPECT_EQ(ran, 1000);
}

TEST(WorkerPoolTest, DestructorWaitsForRunningAndQueuedTasks) {
  std::atomic<int> finished = 0;
  {
    WorkerPool pool(2, kLongIdle);
    for (int i = 0; i < 6; ++i) {
      pool.Submit([&] {
        std::this_thread::sleep_for(milliseconds(20));
        ++finished;
      });
    }
  }
  EXPECT_EQ(finished, 6);
}

TEST(WorkerPoolTest, OneThreadRunsTasksInTheOrderSubmitted) {
  std::vector<int> order;  // written by the pool's only thread
  {
    WorkerPool pool(1, kLongIdle);
    for (int i = 0; i < 50; ++i) pool.Submit([&order, i] { order.push_back(i); });
  }
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[static_cast<size_t>(i)] = i;
  EXPECT_EQ(order, expected);
}

TEST(WorkerPoolTest, IdleThreadsEndAndLaterTasksStillRun) {
  // A thread made and joined first: runtimes that start a helper thread with
  // the first thread (TSan does) have it running before the count is taken.
  std::thread([] {}).join();
  const size_t before = ThreadsInProcess();
  std::atomic<int> ran = 0;
  WorkerPool pool(2, milliseconds(10));
  pool.Submit([&] { ++ran; });
  pool.Submit([&] { ++ran; });
  WaitUntil([&] { return ran == 2; }, "the first tasks");
  WaitUntil([&] { return ThreadsInProcess() == before; }, "idle threads to end");
  pool.Submit([&] { ++ran; });
  WaitUntil([&] { return ran == 3; }, "a task after the threads ended");
}

}  // namespace
}  // namespace quenlark::testing

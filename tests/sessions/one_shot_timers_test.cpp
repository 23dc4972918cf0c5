// The timer thread behind the accumulation windows: each timer fires once,
// in deadline order, unless cancelled first; shutdown drops what waits and
// waits for what runs.
#include "sessions/one_shot_timers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_annotations.h"
#include "support/wait_until.h"

namespace quenlark::testing {
namespace {

using std::chrono::milliseconds;

// What the callbacks did, in the order they did it.
class Trace {
 public:
  std::function<void()> Mark(int label) {
    return [this, label] {
      MutexLock lock(mu_);
      labels_.push_back(label);
    };
  }
  std::vector<int> Labels() {
    MutexLock lock(mu_);
    return labels_;
  }
  // Waits until `label` has run; the timers fire in deadline order, so
  // every timer due before it has had its turn by then.
  void WaitFor(int label) {
    WaitUntil([&] { return std::ranges::count(Labels(), label) > 0; }, "timer " + std::to_string(label));
  }

 private:
  Mutex mu_;
  std::vector<int> labels_ QL_GUARDED_BY(mu_);
};

TEST(OneShotTimersTest, FiresOnceAndIsThenNoLongerCancellable) {
  Trace trace;
  OneShotTimers timers;
  const auto id = timers.After(milliseconds(1), trace.Mark(1));
  EXPECT_NE(id, 0u);
  trace.WaitFor(1);
  EXPECT_FALSE(timers.Cancel(id)) << "a timer that fired is still waiting";
  timers.After(milliseconds(20), trace.Mark(2));
  trace.WaitFor(2);
  EXPECT_EQ(trace.Labels(), (std::vector<int>{1, 2}));
}

TEST(OneShotTimersTest, CancelledTimerNeverRuns) {
  Trace trace;
  OneShotTimers timers;
  const auto cancelled = timers.After(milliseconds(30), trace.Mark(1));
  timers.After(milliseconds(60), trace.Mark(2));
  EXPECT_TRUE(timers.Cancel(cancelled));
  EXPECT_FALSE(timers.Cancel(cancelled)) << "cancelled twice";
  trace.WaitFor(2);
  EXPECT_EQ(trace.Labels(), (std::vector<int>{2}));
}

TEST(OneShotTimersTest, CancellingUnknownOrFiredTimersChangesNothing) {
  Trace trace;
  OneShotTimers timers;
  const auto fired = timers.After(milliseconds(0), trace.Mark(1));
  trace.WaitFor(1);
  const auto waiting = timers.After(milliseconds(20), trace.Mark(2));
  EXPECT_FALSE(timers.Cancel(fired));
  EXPECT_FALSE(timers.Cancel(0));
  EXPECT_FALSE(timers.Cancel(waiting + 100));
  trace.WaitFor(2);
  EXPECT_EQ(trace.Labels(), (std::vector<int>{1, 2}));
}

TEST(OneShotTimersTest, ManyTimersFireInDeadlineOrderWhateverTheOrderOfScheduling) {
  Trace trace;
  OneShotTimers timers;
  std::vector<int> delays(20);
  std::iota(delays.begin(), delays.end(), 1);
  // A fixed shuffle: scheduling order and deadline order disagree.
  std::ranges::sort(delays, [](int a, int b) { return (a * 7) % 20 < (b * 7) % 20; });
  for (int d : delays) timers.After(milliseconds(5 * d), trace.Mark(d));
  trace.WaitFor(20);
  std::vector<int> by_deadline(20);
  std::iota(by_deadline.begin(), by_deadline.end(), 1);
  EXPECT_EQ(trace.Labels(), by_deadline);
}

TEST(OneShotTimersTest, CallbackMayScheduleAndCancel) {
  Trace trace;
  OneShotTimers timers;
  const OneShotTimers::Id doomed = timers.After(std::chrono::hours(1), trace.Mark(0));
  timers.After(milliseconds(1), [&] {
    timers.Cancel(doomed);
    timers.After(milliseconds(1), trace.Mark(2));
  });
  trace.WaitFor(2);
  EXPECT_EQ(trace.Labels(), (std::vector<int>{2}));
}

TEST(OneShotTimersTest, ShutdownWaitsForTheRunningCallbackAndDropsTheRest) {
  Trace trace;
  std::atomic<bool> started = false;
  OneShotTimers timers;
  timers.After(milliseconds(0), [&] {
    started = true;
    std::this_thread::sleep_for(milliseconds(100));
    trace.Mark(1)();
  });
  // Due long after Shutdown has been called; Shutdown must not wait for it.
  timers.After(std::chrono::seconds(1), trace.Mark(2));
  WaitUntil([&] { return started.load(); }, "the first callback to start");
  timers.Shutdown();
  EXPECT_EQ(trace.Labels(), (std::vector<int>{1})) << "Shutdown returned before the running callback ended";
  EXPECT_EQ(timers.After(milliseconds(0), trace.Mark(3)), 0u);
  timers.Shutdown();  // again: harmless
  EXPECT_EQ(trace.Labels(), (std::vector<int>{1}));
}

}  // namespace
}  // namespace quenlark::testing

#include "core/periodic_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "support/wait_until.h"

namespace quenlark {
namespace {

using Clock = PeriodicTask::Clock;
using namespace std::chrono_literals;

TEST(PeriodicTaskTest, RoundsRunUntilOneEndsTheTaskThenTheEndRunsOnTheTasksThread) {
  PeriodicTask task;
  std::vector<int> rounds;
  std::thread::id ended_on;
  task.Start(
      std::stop_token(), Clock::now(),
      [&]() -> std::optional<Clock::time_point> {
        rounds.push_back(static_cast<int>(rounds.size()));
        if (rounds.size() == 3) return std::nullopt;
        return Clock::now() + 1ms;
      },
      [&] { ended_on = std::this_thread::get_id(); });
  testing::WaitUntil([&] { return task.Finished(); }, "the third round to end the task");
  task.Stop();
  EXPECT_EQ(rounds, (std::vector<int>{0, 1, 2}));
  EXPECT_NE(ended_on, std::thread::id());
  EXPECT_NE(ended_on, std::this_thread::get_id());
}

// A round an hour away never runs: the stop ends the sleep, not the hour.
TEST(PeriodicTaskTest, TheOutsideStopEndsTheSleepAndTheTask) {
  std::stop_source root;
  PeriodicTask task;
  std::atomic<int> rounds{0};
  std::atomic<bool> ended{false};
  task.Start(
      root.get_token(), Clock::now() + 1h, [&]() -> std::optional<Clock::time_point> { return ++rounds, Clock::now(); },
      [&] { ended = true; });
  EXPECT_FALSE(task.Finished());
  root.request_stop();
  testing::WaitUntil([&] { return task.Finished(); }, "the stop to end the task");
  EXPECT_TRUE(ended);
  EXPECT_EQ(rounds, 0);
}

// Stop lets the running round finish and starts no other: once it returns,
// the round's work is done and nothing runs after it.
TEST(PeriodicTaskTest, StopWaitsForTheRunningRoundAndRunsNoMore) {
  PeriodicTask task;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> rounds{0};
  std::atomic<bool> finished_round{false};
  task.Start(std::stop_token(), Clock::now(), [&]() -> std::optional<Clock::time_point> {
    if (++rounds == 1) {
      entered.set_value();
      released.wait();
      finished_round = true;
    }
    return Clock::now();  // due again at once: only the stop keeps it from running
  });
  entered.get_future().wait();
  std::thread stopper([&] { task.Stop(); });
  release.set_value();
  stopper.join();
  EXPECT_TRUE(finished_round);
  EXPECT_TRUE(task.Finished());
  const int after_stop = rounds;
  SleepFor(std::stop_token(), 5ms);
  EXPECT_EQ(rounds, after_stop);
}

TEST(PeriodicTaskTest, SleepTellsAStopFromTheDeadline) {
  EXPECT_TRUE(SleepFor(std::stop_token(), 1ms));
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(SleepUntil(stopped.get_token(), Clock::now() + 1h));
}

}  // namespace
}  // namespace quenlark

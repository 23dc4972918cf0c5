/*
 * Runs a callback on its own thread, sleeping until the time each round returns. A stop from the
 * caller's token or from Stop reaches the thread's own token, which wakes the sleep; a running
 * round finishes first.
 */
#include "core/periodic_task.h"

#include <condition_variable>
#include <mutex>

namespace quenlark {

bool SleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  // Nothing notifies `wake`: it only sleeps until the deadline or a stop.
  wake.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

bool SleepFor(std::stop_token stop, std::chrono::steady_clock::duration wait) {
  return SleepUntil(std::move(stop), std::chrono::steady_clock::now() + wait);
}

PeriodicTask::~PeriodicTask() { Stop(); }

void PeriodicTask::Start(std::stop_token stop, Clock::time_point first, Round round, std::function<void()> at_end) {
  thread_ = std::jthread([this, first, round = std::move(round), at_end = std::move(at_end)](std::stop_token own) {
    std::optional<Clock::time_point> due = first;
    while (due && SleepUntil(own, *due)) due = round();
    if (at_end) at_end();
    finished_ = true;
  });
  // Comes after thread_ is set, because a stop already requested runs the callback right here.
  forward_.emplace(std::move(stop), std::function<void()>([this] { thread_.request_stop(); }));
}

void PeriodicTask::Stop() {
  // Destroying the callback waits for one running on another thread, so none touches thread_
  // during the join.
  forward_.reset();
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace quenlark

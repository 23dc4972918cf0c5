// A background thread that runs one round of work at the times the work
// itself names, sleeping between rounds until the time comes or a stop is
// requested. Every recurring task of the process (the session clock, the
// watchdog, the storage check, the scheduler) is one.
//
//   PeriodicTask task;
//   task.Start(root.get_token(), Clock::now() + 1s, [&] { Work(); return Clock::now() + 1s; });
//   ...
//   task.Stop();  // no round runs once it returns
//
// A stop never interrupts a running round: it ends the sleep after it.
// Thread-safety: Start, Stop and the destructor on one thread; the round and
// the end run on the task's thread. Finished may be read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>

namespace quenlark {

// Sleeps until `deadline` or until `stop` is requested, whichever comes
// first, on the steady clock. False when the stop ended it.
bool SleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point deadline);
bool SleepFor(std::stop_token stop, std::chrono::steady_clock::duration wait);

class PeriodicTask {
 public:
  using Clock = std::chrono::steady_clock;
  // One round of work; returns when the next round is due (a time already
  // past runs it at once), or nullopt to end the task.
  using Round = std::function<std::optional<Clock::time_point>()>;

  PeriodicTask() = default;
  ~PeriodicTask();  // Stop()
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Starts the thread: sleeps until `first`, runs `round`, sleeps until the
  // time it returned, and so on, until `stop` is requested, Stop is called or
  // a round returns nullopt; then runs `at_end` (when given) on the thread.
  // Call once.
  void Start(std::stop_token stop, Clock::time_point first, Round round, std::function<void()> at_end = {});

  // Ends the task and waits for its thread: once it returns, no round runs
  // and none will. Does nothing when it was never started; may be repeated.
  void Stop();

  // True once the thread has ended (a stop, or a round that ended it).
  bool Finished() const { return finished_.load(); }

 private:
  std::atomic<bool> finished_{false};
  std::jthread thread_;
  // Passes the caller's stop on to the thread's own token; reset before the
  // thread joins.
  std::optional<std::stop_callback<std::function<void()>>> forward_;
};

}  // namespace quenlark

// The session clock task: calls a tick function once per interval (one
// second in production) on its own thread until the given stop token fires
// or the object is destroyed. Ticks never overlap; a slow tick delays the
// next one and missed intervals are not fired again, but a tick that takes
// a count is told how many intervals passed since the last, on the steady
// clock (a set wall clock changes nothing). The first tick comes one
// interval after construction.
//
//   SessionClock clock([&] { sessions.Tick(); }, std::chrono::seconds(1), root.get_token());
//
// Thread-safety: construct and destroy on one thread; the tick function runs
// on the clock's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>

#include "core/periodic_task.h"

namespace quenlark {

class SessionClock {
 public:
  SessionClock(std::function<void()> tick, std::chrono::steady_clock::duration interval, std::stop_token stop);
  SessionClock(std::function<void(int64_t intervals)> tick, std::chrono::steady_clock::duration interval,
               std::stop_token stop);
  // Stops the thread (if the token has not) and waits for a running tick.
  ~SessionClock();

  // The same, for the stop order: once it returns no tick is running and
  // none will run, so the sessions can be saved and the firewall torn down.
  void Stop();
  SessionClock(const SessionClock&) = delete;
  SessionClock& operator=(const SessionClock&) = delete;

  // True once the thread has ended (the stop token fired).
  bool Finished() const { return task_.Finished(); }

  // When the last tick ended (construction time before the first): a tick
  // stuck on a lock or the database leaves it behind, for a liveness check.
  std::chrono::steady_clock::time_point LastTick() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_tick_.load()));
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> round();

  std::function<void(int64_t)> tick_;
  std::atomic<std::chrono::steady_clock::rep> last_tick_{std::chrono::steady_clock::now().time_since_epoch().count()};
  const std::chrono::steady_clock::duration interval_;
  // Up to where the intervals that passed were handed to the tick, and when
  // the next is due; the task's thread alone touches them.
  std::chrono::steady_clock::time_point counted_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point next_ = counted_ + interval_;
  PeriodicTask task_;
};

}  // namespace quenlark

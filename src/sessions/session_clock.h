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
#include <stop_token>
#include <thread>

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
  bool Finished() const { return finished_.load(); }

  // When the last tick ended (construction time before the first): a tick
  // stuck on a lock or the database leaves it behind, for a liveness check.
  std::chrono::steady_clock::time_point LastTick() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_tick_.load()));
  }

 private:
  void run(std::stop_token stop);

  std::function<void(int64_t)> tick_;
  std::atomic<bool> finished_{false};
  std::atomic<std::chrono::steady_clock::rep> last_tick_{std::chrono::steady_clock::now().time_since_epoch().count()};
  const std::chrono::steady_clock::duration interval_;
  std::jthread thread_;
  // Forwards the outside stop request to the thread's own token.
  std::stop_callback<std::function<void()>> forward_;
};

}  // namespace quenlark

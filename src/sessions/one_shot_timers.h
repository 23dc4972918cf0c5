// One-shot timers served by one thread: After(delay, fn) runs fn on that
// thread once the delay has passed, unless Cancel(id) came first. Due
// callbacks run one at a time, in deadline order, so a slow callback delays
// every timer due after it: work that may block belongs on a worker.
//
// Thread-safety: After and Cancel may be called from any thread, also while
// holding a lock that a callback takes (neither waits for a callback).
// Shutdown (and the destructor) must not be called from a callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <utility>

#include "core/thread_annotations.h"

namespace quenlark {

class OneShotTimers {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = uint64_t;

  OneShotTimers();
  ~OneShotTimers();
  OneShotTimers(const OneShotTimers&) = delete;
  OneShotTimers& operator=(const OneShotTimers&) = delete;

  Id After(Clock::duration delay, std::function<void()> fn) QL_EXCLUDES(mu_);
  // True when the timer was still waiting (it will not run).
  bool Cancel(Id id) QL_EXCLUDES(mu_);
  // Drops every waiting timer and waits for a running callback to finish.
  // Later After calls schedule nothing.
  void Shutdown() QL_EXCLUDES(mu_);

 private:
  void run() QL_EXCLUDES(mu_);

  Mutex mu_;
  CondVar changed_;
  bool stopping_ QL_GUARDED_BY(mu_) = false;
  Id next_id_ QL_GUARDED_BY(mu_) = 1;
  std::map<std::pair<Clock::time_point, Id>, std::function<void()>> due_ QL_GUARDED_BY(mu_);
  std::map<Id, Clock::time_point> deadline_of_ QL_GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace quenlark

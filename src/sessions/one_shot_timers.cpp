/*
 * One thread sleeps until the earliest deadline and runs callbacks one at a time, so a slow one
 * delays the rest; due_ orders timers by deadline then id, and deadline_of_ finds that key again
 * for Cancel, so both change together under mu_.
 */
#include "sessions/one_shot_timers.h"

namespace quenlark {

OneShotTimers::OneShotTimers() : thread_([this] { run(); }) {}

OneShotTimers::~OneShotTimers() { Shutdown(); }

OneShotTimers::Id OneShotTimers::After(Clock::duration delay, std::function<void()> fn) {
  const auto deadline = Clock::now() + delay;
  Id id = 0;
  {
    MutexLock lock(mu_);
    if (stopping_) return 0;
    id = next_id_++;
    due_.emplace(std::make_pair(deadline, id), std::move(fn));
    deadline_of_.emplace(id, deadline);
  }
  changed_.notify_all();
  return id;
}

bool OneShotTimers::Cancel(Id id) {
  MutexLock lock(mu_);
  auto it = deadline_of_.find(id);
  // Also false once run() has taken the timer, even while its callback is still running.
  if (it == deadline_of_.end()) return false;
  due_.erase({it->second, id});
  deadline_of_.erase(it);
  return true;
}

void OneShotTimers::Shutdown() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    due_.clear();
    deadline_of_.clear();
  }
  changed_.notify_all();
  // Waits out a callback in progress, so a callback must not call this.
  if (thread_.joinable()) thread_.join();
}

void OneShotTimers::run() {
  MutexLock lock(mu_);
  while (!stopping_) {
    if (due_.empty()) {
      changed_.wait(mu_);
      continue;
    }
    auto first = due_.begin();
    const auto [deadline, id] = first->first;
    if (Clock::now() < deadline) {
      // A new earlier timer or Shutdown ends this wait early; the loop then looks again.
      changed_.wait_until(mu_, deadline);
      continue;
    }
    std::function<void()> fn = std::move(first->second);
    due_.erase(first);
    deadline_of_.erase(id);
    // Unlocked so the callback can itself call After or Cancel.
    mu_.Unlock();
    fn();
    mu_.Lock();
  }
}

}  // namespace quenlark

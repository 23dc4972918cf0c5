/*
 * A thread takes the first stop reason from StopSignals, stores it under mu_ for Wait and requests
 * the stop. It then sits out the grace period. Setting shutting_down_ ends that period early;
 * otherwise the thread ends the process.
 */
#include "web/stop_watcher.h"

#include <cstdlib>

#include "core/logger.h"

namespace quenlark::web {

StopWatcher::StopWatcher(StopSignals& signals, std::chrono::steady_clock::duration grace)
    : signals_(signals), grace_(grace), thread_([this] { run(); }) {}

StopWatcher::~StopWatcher() {
  {
    // Set before the thread is woken, so that run() returns instead of sitting out the grace.
    MutexLock lock(mu_);
    shutting_down_ = true;
  }
  changed_.notify_all();
  // Wakes the thread when no stop ever came (start-up ended in a fatal error).
  if (!source_.stop_requested()) signals_.ServerFailed(Error("process exiting"));
  thread_.join();
}

void StopWatcher::run() {
  StopSignals::Reason reason = signals_.Wait();
  // Fixed once, so wake-ups in the loop below can't extend the grace.
  const auto deadline = std::chrono::steady_clock::now() + grace_;
  MutexLock lock(mu_);
  reason_ = std::move(reason);
  source_.request_stop();
  changed_.notify_all();
  while (!shutting_down_) {
    if (changed_.wait_until(mu_, deadline) == std::cv_status::timeout && !shutting_down_) break;
  }
  if (shutting_down_) return;
  DefaultLog().Error("start-up did not stop in time, exiting",
                     {{"graceSecs", std::chrono::duration_cast<std::chrono::seconds>(grace_).count()}});
  // Skips static destructors and atexit handlers, which could touch state the stuck start-up still
  // uses.
  std::_Exit(0);
}

StopSignals::Reason StopWatcher::Wait() {
  MutexLock lock(mu_);
  while (!reason_) changed_.wait(mu_);
  return *reason_;
}

void StopWatcher::ShuttingDown() {
  {
    MutexLock lock(mu_);
    shutting_down_ = true;
  }
  changed_.notify_all();
}

}  // namespace quenlark::web

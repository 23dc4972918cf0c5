// Takes SIGINT, SIGTERM or a server failure at any moment from the start of
// the process, not only once it serves: a thread waits on StopSignals and,
// at the first, requests the stop of Source(). Start-up asks StopRequested()
// before its long steps and hands a token of Source() to those that can end
// early (the session restore), so a stop during start-up goes straight to the
// shutdown.
//
// A start-up stuck in a program that never returns cannot get there: when
// ShuttingDown() has not been called within `grace` of the request, the
// process logs an error and exits with status 0. Nothing is lost by that:
// every change the process stores is one committed transaction.
//
// Thread-safety: every method may be called from any thread; Wait from one.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <thread>

#include "core/thread_annotations.h"
#include "web/stop_signals.h"

namespace quenlark::web {

class StopWatcher {
 public:
  // `signals` must outlive the watcher.
  StopWatcher(StopSignals& signals, std::chrono::steady_clock::duration grace);
  // Ends the waiting thread (as a stop would) and joins it.
  ~StopWatcher() QL_EXCLUDES(mu_);
  StopWatcher(const StopWatcher&) = delete;
  StopWatcher& operator=(const StopWatcher&) = delete;

  // Stopped at the first signal or server failure.
  std::stop_source Source() const { return source_; }
  bool StopRequested() const { return source_.stop_requested(); }
  // Blocks until the stop was requested; returns why.
  StopSignals::Reason Wait() QL_EXCLUDES(mu_);
  // The shutdown has begun: the grace no longer applies.
  void ShuttingDown() QL_EXCLUDES(mu_);

 private:
  void run() QL_EXCLUDES(mu_);

  StopSignals& signals_;
  const std::chrono::steady_clock::duration grace_;
  std::stop_source source_;
  Mutex mu_;
  CondVar changed_;
  std::optional<StopSignals::Reason> reason_ QL_GUARDED_BY(mu_);
  bool shutting_down_ QL_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace quenlark::web

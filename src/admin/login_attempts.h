// The guard against password guessing: per client host, the instants of its
// failed logins inside a sliding window. A host with `max_failures` failures
// in the last `window` is locked out until the oldest of them leaves the
// window. The table lives in memory only (a restart lifts every lock-out).
//
// Thread-safety: each method holds the table's mutex for its whole run; a
// check and a later record are separate steps, so parallel guesses from one
// host may each pass the check before any is recorded.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/thread_annotations.h"

namespace quenlark::admin {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

class LoginAttempts {
 public:
  LoginAttempts(std::chrono::steady_clock::duration window, size_t max_failures, SteadyClock now);

  // True when the host is locked out. Keeps only the failures strictly later
  // than now minus the window (an emptied list stays in the table).
  bool checkLoginRateLimit(const std::string& host) EXCLUDES(mu_);
  void recordLoginFailure(const std::string& host) EXCLUDES(mu_);
  void clearLoginAttempts(const std::string& host) EXCLUDES(mu_);

 private:
  const std::chrono::steady_clock::duration window_;
  const size_t max_failures_;
  const SteadyClock now_;

  Mutex mu_;
  std::unordered_map<std::string, std::vector<std::chrono::steady_clock::time_point>> failures_ GUARDED_BY(mu_);
};

}  // namespace quenlark::admin

#include "admin/login_attempts.h"

#include <algorithm>

namespace quenlark::admin {

LoginAttempts::LoginAttempts(std::chrono::steady_clock::duration window, size_t max_failures, SteadyClock now)
    : window_(window), max_failures_(max_failures), now_(std::move(now)) {}

bool LoginAttempts::checkLoginRateLimit(const std::string& host) {
  MutexLock lock(mu_);
  const auto cutoff = now_() - window_;
  auto& list = failures_[host];
  std::erase_if(list, [&](auto t) { return t <= cutoff; });
  return list.size() >= max_failures_;
}

void LoginAttempts::recordLoginFailure(const std::string& host) {
  MutexLock lock(mu_);
  failures_[host].push_back(now_());
}

void LoginAttempts::clearLoginAttempts(const std::string& host) {
  MutexLock lock(mu_);
  failures_.erase(host);
}

}  // namespace quenlark::admin

#include "admin/login_attempts.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace quenlark::admin {

std::string GuessingGroup(std::string_view peer_host) {
  const std::string host(peer_host);
  std::array<unsigned char, 16> v6{};
  if (::inet_pton(AF_INET6, host.c_str(), v6.data()) != 1) return host;
  constexpr std::array<unsigned char, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), v6.begin())) {
    char text[INET_ADDRSTRLEN];
    return ::inet_ntop(AF_INET, v6.data() + 12, text, sizeof text) ? text : host;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%x:%x:%x:%x::/64", v6[0] << 8 | v6[1], v6[2] << 8 | v6[3], v6[4] << 8 | v6[5],
                v6[6] << 8 | v6[7]);
  return text;
}

LoginAttempts::LoginAttempts(std::chrono::steady_clock::duration window, size_t max_failures, SteadyClock now)
    : window_(window), max_failures_(max_failures), now_(std::move(now)) {}

std::optional<LoginAttempts::Attempt> LoginAttempts::Begin(std::string_view peer_host) {
  Attempt attempt{.group = GuessingGroup(peer_host), .at = now_()};
  MutexLock lock(mu_);
  const auto cutoff = attempt.at - window_;
  auto& list = attempts_[attempt.group];
  std::erase_if(list, [&](auto t) { return t <= cutoff; });
  if (list.size() >= max_failures_) return std::nullopt;
  list.push_back(attempt.at);
  return attempt;
}

void LoginAttempts::Forget(const Attempt& attempt) {
  MutexLock lock(mu_);
  const auto found = attempts_.find(attempt.group);
  if (found == attempts_.end()) return;
  auto& list = found->second;
  if (const auto at = std::find(list.begin(), list.end(), attempt.at); at != list.end()) list.erase(at);
  if (list.empty()) attempts_.erase(found);
}

void LoginAttempts::Succeeded(const Attempt& attempt) {
  MutexLock lock(mu_);
  attempts_.erase(attempt.group);
}

}  // namespace quenlark::admin

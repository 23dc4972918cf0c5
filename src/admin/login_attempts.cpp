/*
 * Decides whether a login attempt may start, and remembers the instants of those that did, once
 * per phone and once for all phones together. Begin records the instant in both lists; Forget and
 * Succeeded find it again by value and take it out. An attempt given to neither stays counted
 * until it leaves the window.
 */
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
  // Zero groups are written out, never shortened, so each /64 has exactly one text.
  std::snprintf(text, sizeof text, "%x:%x:%x:%x::/64", v6[0] << 8 | v6[1], v6[2] << 8 | v6[3], v6[4] << 8 | v6[5],
                v6[6] << 8 | v6[7]);
  return text;
}

std::string GuessingPhone(std::string_view mac, std::string_view peer_host) {
  // The "mac " prefix keeps these keys apart from address keys.
  return mac.empty() ? GuessingGroup(peer_host) : "mac " + std::string(mac);
}

LoginAttempts::LoginAttempts(LoginLimits limits, SteadyClock now) : limits_(limits), now_(std::move(now)) {}

namespace {

constexpr size_t kSweepAbove = 256;

std::chrono::seconds RoundUp(std::chrono::steady_clock::duration wait) {
  // Rounded up so that a caller who waits the stated time is not early: 1.2 s becomes 2 s.
  return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(wait));
}

}  // namespace

std::variant<LoginAttempts::Attempt, LoginAttempts::Refusal> LoginAttempts::Begin(const std::string& phone) {
  MutexLock lock(mu_);
  // Read under the lock: the overall list stays in order of time.
  const auto at = now_();
  const auto cutoff = at - limits_.window;
  const auto expired = [&](auto t) { return t <= cutoff; };
  std::erase_if(overall_, expired);
  // The overall layer bounds how many attempts the window holds, so only
  // phones whose attempts all left it can pile up (forged MACs): drop those.
  if (by_phone_.size() > kSweepAbove) {
    std::erase_if(by_phone_, [&](auto& entry) { return std::ranges::all_of(entry.second, expired); });
  }
  if (const auto found = by_phone_.find(phone); found != by_phone_.end()) {
    auto& mine = found->second;
    std::erase_if(mine, expired);
    // The front is the oldest. With the default limits, five attempts from 0 s to 40 s refuse a
    // sixth at 100 s for 0 + 300 - 100 = 200 s.
    if (mine.size() >= limits_.perPhone) return Refusal{RoundUp(mine.front() + limits_.window - at)};
  }
  if (overall_.size() >= limits_.overallFree && !knownLocked(phone)) {
    // The cap keeps the shift in range. By default 10 counted attempts give 1 s, 13 give 8 s, and
    // 15 give 32 s, cut to 30 s.
    const size_t doublings = std::min<size_t>(overall_.size() - limits_.overallFree, 20);
    const auto delay = std::min(limits_.firstDelay * (int64_t{1} << doublings), limits_.maxDelay);
    if (const auto ready = overall_.back() + delay; at < ready) return Refusal{RoundUp(ready - at)};
  }
  // Reached only when both layers agree, so a refusal never lengthens a wait.
  by_phone_[phone].push_back(at);
  overall_.push_back(at);
  return Attempt{.phone = phone, .at = at};
}

void LoginAttempts::forgetLocked(const Attempt& attempt) {
  if (const auto at = std::find(overall_.begin(), overall_.end(), attempt.at); at != overall_.end()) overall_.erase(at);
  const auto found = by_phone_.find(attempt.phone);
  if (found == by_phone_.end()) return;
  auto& list = found->second;
  if (const auto at = std::find(list.begin(), list.end(), attempt.at); at != list.end()) list.erase(at);
  if (list.empty()) by_phone_.erase(found);
}

bool LoginAttempts::knownLocked(const std::string& phone) const {
  return std::find(known_.begin(), known_.end(), phone) != known_.end();
}

void LoginAttempts::Forget(const Attempt& attempt) {
  MutexLock lock(mu_);
  forgetLocked(attempt);
}

void LoginAttempts::Succeeded(const Attempt& attempt) {
  MutexLock lock(mu_);
  // Only this attempt leaves the overall list; the phone's earlier ones still count there.
  forgetLocked(attempt);
  by_phone_.erase(attempt.phone);
  // Removed before it is added, so a phone is listed once and the front is the one whose last
  // success is oldest.
  std::erase(known_, attempt.phone);
  known_.push_back(attempt.phone);
  while (known_.size() > limits_.knownPhones) known_.pop_front();
}

}  // namespace quenlark::admin

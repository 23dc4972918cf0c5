// The guard against password guessing, in two layers:
//  - per phone: a phone (its MAC from the neighbour table; without one, its
//    guessing group: an IPv4 address, or an IPv6 /64) with `perPhone`
//    attempts in the last `window` is locked out until the oldest of them
//    leaves the window. Counting by MAC means a phone that takes many
//    addresses is still one phone.
//  - overall: every phone's attempts together. Past `overallFree` attempts
//    in the window, each further attempt must wait after the last one a
//    delay that doubles with every attempt counted (from `firstDelay` up to
//    `maxDelay`), so a crowd of forged MACs gets few guesses while an owner
//    caught in it waits seconds, not minutes. A phone that has logged in
//    before (one of the last `knownPhones`) is not held by this layer.
// An attempt counts from the moment it starts, so parallel guesses cannot
// all pass the check before any of them has failed; a success clears the
// phone's history. The table lives in memory only (a restart lifts every
// lock-out and forgets the known phones).
//
// Thread-safety: every method may be called from any thread; each holds the
// table's mutex for its whole run.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/thread_annotations.h"

namespace quenlark::admin {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// The group a peer address is counted in: the IPv4 address itself (also
// for an IPv4-mapped IPv6 address), the /64 prefix of any other IPv6
// address ("2001:db8:1:2::/64"), and anything unparsable as it stands.
std::string GuessingGroup(std::string_view peer_host);

// The phone an attempt is counted against: "mac <mac>" when the neighbour
// table knows the peer's MAC, else its guessing group.
std::string GuessingPhone(std::string_view mac, std::string_view peer_host);

struct LoginLimits {
  std::chrono::steady_clock::duration window = std::chrono::seconds(300);
  size_t perPhone = 5;
  size_t overallFree = 10;
  std::chrono::steady_clock::duration firstDelay = std::chrono::seconds(1);
  std::chrono::steady_clock::duration maxDelay = std::chrono::seconds(30);
  size_t knownPhones = 8;
};

class LoginAttempts {
 public:
  LoginAttempts(LoginLimits limits, SteadyClock now);

  // One started attempt; give it back with Forget or Succeeded.
  struct Attempt {
    std::string phone;
    std::chrono::steady_clock::time_point at;
  };
  // A refused attempt (nothing is counted): how long until one may pass.
  struct Refusal {
    std::chrono::seconds retry_after;  // at least one second
  };

  // Counts an attempt by `phone` (GuessingPhone) now, or refuses it. Drops
  // the entries that left the window.
  std::variant<Attempt, Refusal> Begin(const std::string& phone) QL_EXCLUDES(mu_);
  // The attempt was not a guess (a malformed request, a machine without a
  // password): it stops counting.
  void Forget(const Attempt& attempt) QL_EXCLUDES(mu_);
  // The right password: the phone's history is cleared and it becomes known.
  void Succeeded(const Attempt& attempt) QL_EXCLUDES(mu_);

 private:
  using Instants = std::vector<std::chrono::steady_clock::time_point>;
  void forgetLocked(const Attempt& attempt) QL_REQUIRES(mu_);
  bool knownLocked(const std::string& phone) const QL_REQUIRES(mu_);

  const LoginLimits limits_;
  const SteadyClock now_;

  mutable Mutex mu_;
  std::unordered_map<std::string, Instants> by_phone_ QL_GUARDED_BY(mu_);
  Instants overall_ QL_GUARDED_BY(mu_);  // in order of time
  std::deque<std::string> known_ QL_GUARDED_BY(mu_);  // most recent last
};

}  // namespace quenlark::admin

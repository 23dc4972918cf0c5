// The guard against password guessing: per guessing group (an IPv4 address,
// or an IPv6 /64 — one phone can hold a whole /64 of addresses), the
// instants of its password attempts inside a sliding window. A group with
// `max_failures` attempts in the last `window` is locked out until the
// oldest of them leaves the window. An attempt counts from the moment it
// starts, so parallel guesses cannot all pass the check before any of them
// has failed; a success clears the group's history. The table lives in
// memory only (a restart lifts every lock-out).
//
// Thread-safety: every method may be called from any thread; each holds the
// table's mutex for its whole run.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/thread_annotations.h"

namespace quenlark::admin {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// The group a peer address is counted in: the IPv4 address itself (also
// for an IPv4-mapped IPv6 address), the /64 prefix of any other IPv6
// address ("2001:db8:1:2::/64"), and anything unparsable as it stands.
std::string GuessingGroup(std::string_view peer_host);

class LoginAttempts {
 public:
  LoginAttempts(std::chrono::steady_clock::duration window, size_t max_failures, SteadyClock now);

  // One started attempt; give it back with Forget or Succeeded.
  struct Attempt {
    std::string group;
    std::chrono::steady_clock::time_point at;
  };

  // nullopt when the peer's group is locked out (nothing is counted then);
  // otherwise counts the attempt now and returns it. Drops the group's
  // entries that left the window.
  std::optional<Attempt> Begin(std::string_view peer_host) EXCLUDES(mu_);
  // The attempt was not a guess (a malformed request, a machine without a
  // password): it stops counting.
  void Forget(const Attempt& attempt) EXCLUDES(mu_);
  // The right password: the group's history is cleared.
  void Succeeded(const Attempt& attempt) EXCLUDES(mu_);

 private:
  const std::chrono::steady_clock::duration window_;
  const size_t max_failures_;
  const SteadyClock now_;

  Mutex mu_;
  std::unordered_map<std::string, std::vector<std::chrono::steady_clock::time_point>> attempts_ GUARDED_BY(mu_);
};

}  // namespace quenlark::admin

// The kernel's neighbour table (ARP for IPv4, NDP for IPv6), read in-process
// over netlink: the same entries `ip neigh show <ip>` prints, with no
// process started. The functions read the table fresh at every call, over a
// socket each calling thread keeps open for its life; NeighbourCache keeps
// answers until the kernel announces a change.
//
// Thread-safety: any number of threads may call at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "core/thread_annotations.h"

namespace quenlark {

// The link-layer address of the first entry for `ip` that `ip neigh show
// <ip>` would print with one (any state but NOARP; an entry still being
// resolved or failed has none), as NormalizeMAC writes it; "" when the
// table has no such entry. An error when `ip` is not an IP address or
// netlink cannot be used (then callers may fall back to the tools).
[[nodiscard]] Result<std::string> KernelNeighbourMAC(const std::string& ip);

// One IPv4 entry of the table with a link-layer address.
struct NeighbourEntry {
  std::string ip;   // dotted
  std::string mac;  // as NormalizeMAC writes it
  uint16_t state = 0;  // the kernel's NUD_* bits
  // Reachable (the host answered lately) or permanent: the address is in
  // use by this MAC now, not merely remembered from before.
  bool Confirmed() const;
};

// Every IPv4 entry `ip -4 neigh show` prints with a MAC, in the kernel's
// order. An error when netlink cannot be used.
[[nodiscard]] Result<std::vector<NeighbourEntry>> KernelNeighbours();

// Asks the kernel to confirm `ip` (a dotted IPv4 address; anything else does
// nothing): sends one empty UDP datagram to its port 9 (discard), which
// makes a stale entry probe the host. The outcome shows in the table
// seconds later: reachable when the host answered, no MAC when none did.
void ProbeNeighbour(const std::string& ip);

// KernelNeighbourMAC's answers, kept for `ttl` per address, and dropped as
// soon as the kernel announces a change of that entry (added, deleted, a new
// MAC or state): a subscription to the table's changes, read without waiting
// at every lookup, so a phone that moves or leaves is seen at its next
// request. Where the subscription cannot be made, every lookup asks the
// kernel. The table is that of the network namespace the cache was made in;
// a miss asks the namespace of the calling thread.
//
// Thread-safety: any number of threads may call MACOf at once; a lookup
// never waits on another's question to the kernel.
class NeighbourCache {
 public:
  explicit NeighbourCache(std::chrono::milliseconds ttl = std::chrono::seconds(2));
  ~NeighbourCache();
  NeighbourCache(const NeighbourCache&) = delete;
  NeighbourCache& operator=(const NeighbourCache&) = delete;

  // As KernelNeighbourMAC(ip).
  [[nodiscard]] Result<std::string> MACOf(const std::string& ip) QL_EXCLUDES(mu_);

 private:
  // Beyond this many addresses (a scan of the LAN) everything is dropped.
  static constexpr size_t kMaxAnswers = 4096;
  struct Answer {
    std::string mac;
    std::chrono::steady_clock::time_point until;
  };
  void DropChangedLocked() QL_REQUIRES(mu_);

  const std::chrono::milliseconds ttl_;
  Mutex mu_;
  const int changes_;  // the subscription, read under mu_; -1 without one
  std::unordered_map<std::string, Answer> answers_ QL_GUARDED_BY(mu_);  // by address bytes
  uint64_t generation_ QL_GUARDED_BY(mu_) = 0;  // counts the changes seen
};

}  // namespace quenlark

// The kernel's neighbour table (ARP for IPv4, NDP for IPv6), read in-process
// over a netlink socket: the same entries `ip neigh show <ip>` prints, fresh
// on every call, with no process started and nothing cached.
//
// Thread-safety: each call opens and closes a socket of its own; any number
// of threads may call at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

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

}  // namespace quenlark

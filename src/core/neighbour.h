// The kernel's neighbour table (ARP for IPv4, NDP for IPv6), read in-process
// over a netlink socket: the same entries `ip neigh show <ip>` prints, fresh
// on every call, with no process started and nothing cached.
//
// Thread-safety: each call opens and closes a socket of its own; any number
// of threads may call at once.
#pragma once

#include <string>

#include "core/result.h"

namespace quenlark {

// The link-layer address of the first entry for `ip` that `ip neigh show
// <ip>` would print with one (any state but NOARP; an entry still being
// resolved or failed has none), as NormalizeMAC writes it; "" when the
// table has no such entry. An error when `ip` is not an IP address or
// netlink cannot be used (then callers may fall back to the tools).
[[nodiscard]] Result<std::string> KernelNeighbourMAC(const std::string& ip);

}  // namespace quenlark

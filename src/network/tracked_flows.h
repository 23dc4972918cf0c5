// The kernel's connection tracking table, changed in-process over a netfilter
// netlink socket: the tracked IPv4 flows of many phones deleted at the cost
// of one walk of the table. The `conntrack` program walks the whole table
// for each deletion it is given (about 12 ms each, however small the table
// of this namespace); here one dump finds the flows and each is then deleted
// by its own tuple, which the kernel finds by hash.
//
// Thread-safety: each call opens and closes a socket of its own; any number
// of threads may call at once. It works in the calling thread's network
// namespace.
#pragma once

#include <cstddef>
#include <set>
#include <string>

#include "core/result.h"

namespace quenlark {

// Which address translation the flows to delete went through.
enum class FlowNat { kDestination, kSource };

// Deletes every tracked IPv4 flow whose original source is one of `sources`
// (dotted addresses; others are ignored) and that went through `nat`, as
// `conntrack -D -s <ip> --dst-nat` (or --src-nat) does for each. A flow that
// ended meanwhile is no failure. Returns how many were deleted. An error
// when netlink cannot be used (no netfilter netlink, as under qemu-user):
// "tracked flows <step>: %s".
[[nodiscard]] Result<size_t> DeleteTrackedFlows(const std::set<std::string>& sources, FlowNat nat);

}  // namespace quenlark

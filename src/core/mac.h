// MAC addresses: the canonical form (six upper-case hexadecimal pairs joined
// by colons) keys every per-client table; MACFromIP finds a client's MAC from
// its IP through the kernel's neighbour table.
#pragma once

#include <string>
#include <string_view>

#include "core/command.h"

namespace quenlark {

// Trims, replaces '-' by ':', upper-cases. Does not validate.
std::string NormalizeMAC(std::string_view text);

// True when the trimmed text is six hexadecimal pairs separated by ':' or '-'.
bool IsValidMAC(std::string_view text);

// The first whitespace-separated field that is a MAC, normalised; empty when none.
std::string ParseNeighbourOutput(std::string_view output);
// As ParseNeighbourOutput, looking only at lines that contain `ip`.
std::string ParseArpOutput(std::string_view output, std::string_view ip);

// "ip neigh show <ip>", then "arp -n <ip>"; empty text when both find nothing.
// Never fails. Not cached: each call runs at least one process.
std::string MACFromIP(CommandRunner& runner, const std::string& ip);

}  // namespace quenlark

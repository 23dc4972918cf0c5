// Checks of the owner's network settings, shared by the admin network
// endpoint and the first-boot wizard. Each gives no error for an empty value
// (an empty field means "not set"); the error texts are shown to the owner
// as they stand.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace quenlark {

// 1 to 15 characters of [a-zA-Z0-9_-] (the kernel's interface-name limit).
// Error: "<label>: invalid interface name \"<value>\" (must be
// alphanumeric/dash/underscore, max 15 chars)".
[[nodiscard]] Result<void> validateNetworkInterface(std::string_view value, std::string_view label);

// A literal IPv4 or IPv6 address (no zone, no prefix, no leading zeros in
// IPv4 octets). Error: "<label>: invalid IP address \"<value>\"".
[[nodiscard]] Result<void> validateIP(std::string_view value, std::string_view label);

// As validateIP, IPv4 only: the LAN address and its DHCP range (the capture
// rules, the DHCP server and the portal's address are IPv4; an IPv6 LAN
// address, once saved, stops the firewall build at the next start).
// Errors: "<label>: must be an IPv4 address \"<value>\"" for an IPv6 one,
// validateIP's otherwise.
[[nodiscard]] Result<void> validateIPv4(std::string_view value, std::string_view label);

// At most 32 bytes, each printable ASCII (0x20 to 0x7E, space included).
// Errors: "SSID must be at most 32 characters", "SSID contains non-printable
// or non-ASCII character".
[[nodiscard]] Result<void> validateSSID(std::string_view value);

// `text` in double quotes with backslash escapes, as error texts quote
// outside input: \" \\ \n \t ..., other control bytes and invalid UTF-8 as
// \xNN; valid multi-byte characters kept.
std::string QuoteText(std::string_view text);

}  // namespace quenlark

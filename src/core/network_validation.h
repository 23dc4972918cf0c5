// Checks of the owner's network settings, shared by the admin network
// endpoint and the first-boot wizard. Each gives no error for an empty value
// (an empty field means "not set"); the error texts are shown to the owner
// as they stand.
//
// Thread-safety: pure functions.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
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

// The static WAN address: an address as validateIP takes it (an IPv4 one is
// set as a /24), or an IPv4 address with its prefix length, "a.b.c.d/nn"
// with nn 1 to 32 written without leading zeros, the forms the network
// set-up script takes. Errors: validateIP's for the address (the whole value
// quoted), "<label>: a prefix length goes only with an IPv4 address
// \"<value>\"", "<label>: invalid prefix length in \"<value>\" (1 to 32)".
[[nodiscard]] Result<void> validateWANAddress(std::string_view value, std::string_view label);

// At most 32 bytes, each printable ASCII (0x20 to 0x7E, space included).
// Errors: "SSID must be at most 32 characters", "SSID contains non-printable
// or non-ASCII character".
[[nodiscard]] Result<void> validateSSID(std::string_view value);

// A host name as the resolver takes it: dot-separated labels of ASCII
// letters, digits and inner hyphens, 1 to 63 bytes each, at most 253 bytes
// in all, at least two labels, the last not all digits (so an address is
// refused); one trailing dot allowed. Error: "not a domain name: \"<value>\"".
[[nodiscard]] Result<void> validateDomainName(std::string_view value);

// An http:// or https:// address a phone may open: a domain name or IPv4
// address as the host (validateDomainName, validateIPv4), an optional port
// of digits, then a path of printable ASCII without spaces, quotes, angle
// brackets, backslashes or backquotes; at most 2000 bytes. Error: "not a
// web address (http:// or https://): <QuoteText(value)>".
[[nodiscard]] Result<void> validateWebURL(std::string_view value);

// The setting with the owner's page about the venue (validateWebURL), which
// the captive-portal API offers to phones.
inline constexpr std::string_view kVenueInfoURLSetting = "venue_info_url";

// What the owner is told about a network that passes the checks but may not
// work yet (an interface not on the board: a USB adapter not plugged in).
using NetworkWarnings = std::vector<std::string>;

// The one check of a whole network set-up, for the admin form and the
// first-boot wizard alike. `net` is the set-up as it will run (empty values
// already replaced by their defaults, ApplyConfigDefaults). In order: the
// interface names, the WAN address and gateway, the LAN address, that LAN
// and WAN differ ("LAN and WAN cannot be the same interface (eth0)"), the
// netmask ("LAN netmask: invalid netmask \"x\""; 8 to 30 bits, else "LAN
// netmask: \"x\" leaves no room for a customer network"), the DHCP range
// (IPv4, inside the LAN subnet: "DHCP start: 10.1.0.5 is outside the LAN
// 10.0.0.1/24"; start not after end; the LAN address outside it: "the LAN
// address 10.0.0.1 lies inside the DHCP range"), the DNS servers (IPv4,
// separated by commas or spaces: "WAN DNS: must be an IPv4 address ..."),
// the SSID. All errors are ErrorKind::kInvalid. An interface the machine
// does not have is a warning, not an error.
// `interface_exists` answers for a name (the kernel's list by default).
using InterfaceExists = std::function<bool(const std::string& name)>;
bool KernelHasInterface(const std::string& name);
[[nodiscard]] Result<NetworkWarnings> ValidateNetworkSettings(const NetworkConfig& net,
                                                              const InterfaceExists& interface_exists = KernelHasInterface);

// `text` in double quotes with backslash escapes, as error texts quote
// outside input: \" \\ \n \t ..., other control bytes and invalid UTF-8 as
// \xNN; valid multi-byte characters kept.
std::string QuoteText(std::string_view text);

}  // namespace quenlark

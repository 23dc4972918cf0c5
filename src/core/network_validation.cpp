/*
 * Checks network settings given as text, one value at a time or as a whole configuration.
 * ValidateNetworkSettings runs the single checks through CheckNetwork, which stops at the first
 * error, and only then asks whether the interfaces exist, which yields warnings. The address,
 * interface and SSID checks let an empty value pass, so code that needs a value has to test for
 * emptiness itself. No state is kept between calls.
 */
#include "core/network_validation.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <sstream>

#include "core/hex.h"
#include "core/utf8.h"

namespace quenlark {
namespace {

bool IsInterfaceChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A dotted IPv4 address as a host-order number.
std::optional<uint32_t> IPv4Number(const std::string& text) {
  in_addr addr{};
  if (text.find(':') != std::string::npos || ::inet_pton(AF_INET, text.c_str(), &addr) != 1) return std::nullopt;
  // Host order lets addresses be masked and compared as plain numbers, as CheckDHCPRange does.
  return ntohl(addr.s_addr);
}

// The prefix length of a contiguous netmask ("255.255.255.0" -> 24).
std::optional<int> PrefixOfMask(const std::string& mask) {
  const auto n = IPv4Number(mask);
  if (!n) return std::nullopt;
  const int ones = std::countl_one(*n);
  if (ones < 32 && (*n << ones) != 0) return std::nullopt;
  return ones;
}

std::string DottedIPv4(uint32_t n) {
  return std::to_string(n >> 24) + "." + std::to_string((n >> 16) & 0xFF) + "." + std::to_string((n >> 8) & 0xFF) +
         "." + std::to_string(n & 0xFF);
}

// Expects lan.IP to have passed validateIPv4 already: here an address that cannot be read is
// simply absent. Empty fields become nullopt, and each comparison below runs only when the values
// it needs are there.
Result<void> CheckDHCPRange(const LANConfig& lan) {
  QL_CHECK(validateIPv4(lan.DHCPStart, "DHCP start"));
  QL_CHECK(validateIPv4(lan.DHCPEnd, "DHCP end"));
  const auto address = IPv4Number(lan.IP);
  const auto start = IPv4Number(lan.DHCPStart);
  const auto end = IPv4Number(lan.DHCPEnd);
  if (!lan.Netmask.empty()) {
    const auto prefix = PrefixOfMask(lan.Netmask);
    if (!prefix) return Fail("LAN netmask: invalid netmask " + QuoteText(lan.Netmask));
    if (*prefix < 8 || *prefix > 30) {
      return Fail("LAN netmask: " + QuoteText(lan.Netmask) + " leaves no room for a customer network");
    }
    // The 8 to 30 limit above keeps the shift between 2 and 24, well inside the type's width. A
    // prefix of 24 shifts by 8 and gives 0xFFFFFF00.
    const uint32_t mask = ~uint32_t{0} << (32 - *prefix);
    const std::string subnet = lan.IP + "/" + std::to_string(*prefix);
    const std::pair<const char*, std::optional<uint32_t>> ends[] = {{"DHCP start", start}, {"DHCP end", end}};
    for (const auto& [label, value] : ends) {
      if (address && value && (*value & mask) != (*address & mask)) {
        return Fail(std::string(label) + ": " + DottedIPv4(*value) + " is outside the LAN " + subnet);
      }
    }
  }
  // Order and overlap are checked even when no netmask is set. Equal start and end pass, as a
  // range of one address.
  if (start && end && *start > *end) {
    return Fail("DHCP start " + lan.DHCPStart + " is after the DHCP end " + lan.DHCPEnd);
  }
  if (address && start && end && *address >= *start && *address <= *end) {
    return Fail("the LAN address " + lan.IP + " lies inside the DHCP range");
  }
  return {};
}

Result<void> CheckDNSServers(const std::string& servers) {
  std::string spaced = servers;
  // With commas turned into spaces, the stream skips any run of separators, so "a,,b" and "a, b"
  // both give two words and an empty list gives none.
  for (char& c : spaced) c = c == ',' ? ' ' : c;
  std::istringstream words(spaced);
  for (std::string server; words >> server;) QL_CHECK(validateIPv4(server, "WAN DNS"));
  return {};
}

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      // A valid sequence is copied whole. When the length is 0, only this one byte is escaped
      // below and the next byte is examined afresh, so valid text after a broken byte is kept.
      if (const size_t n = Utf8SequenceLength(text, i); n > 0) {
        out.append(text.substr(i, n));
        i += n;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (u < 0x20 || u >= 0x7F) {
          out += "\\x";
          AppendHexByte(out, u);
        } else {
          out += c;
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

Result<void> validateNetworkInterface(std::string_view value, std::string_view label) {
  if (value.empty()) return {};
  bool ok = value.size() <= 15;
  for (char c : value) ok = ok && IsInterfaceChar(c);
  if (ok) return {};
  return Fail(std::string(label) + ": invalid interface name " + QuoteText(value) +
              " (must be alphanumeric/dash/underscore, max 15 chars)");
}

Result<void> validateIP(std::string_view value, std::string_view label) {
  if (value.empty()) return {};
  const std::string text(value);
  // Sixteen bytes hold an IPv6 address, the larger of the two results; the content is not used.
  unsigned char buf[16];
  // An embedded NUL would end the text early for inet_pton.
  const bool ok = text.find('\0') == std::string::npos &&
                  (::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1);
  if (ok) return {};
  return Fail(std::string(label) + ": invalid IP address " + QuoteText(value));
}

Result<void> validateIPv4(std::string_view value, std::string_view label) {
  QL_CHECK(validateIP(value, label));
  // Past validateIP, a colon is enough to tell the families apart: an IPv6 literal has at least
  // two, a dotted IPv4 address none.
  if (value.find(':') != std::string_view::npos) {
    return Fail(std::string(label) + ": must be an IPv4 address " + QuoteText(value), ErrorKind::kInvalid);
  }
  return {};
}

Result<void> validateWANAddress(std::string_view value, std::string_view label) {
  const size_t slash = value.find('/');
  if (slash == std::string_view::npos) return validateIP(value, label);
  const std::string_view address = value.substr(0, slash);
  const std::string_view prefix = value.substr(slash + 1);
  // validateIP accepts an empty text, so without the first test "/24" would pass as an address.
  // The error quotes the whole value rather than the part before the slash.
  if (address.empty() || !validateIP(address, label)) {
    return Fail(std::string(label) + ": invalid IP address " + QuoteText(value), ErrorKind::kInvalid);
  }
  if (address.find(':') != std::string_view::npos) {
    return Fail(std::string(label) + ": a prefix length goes only with an IPv4 address " + QuoteText(value),
                ErrorKind::kInvalid);
  }
  // One or two digits without a leading zero leave 1 to 99, so "0" and "08" fail here and stoi
  // below can neither throw nor overflow; the upper limit is tested there.
  const bool digits = !prefix.empty() && prefix.size() <= 2 && prefix.front() != '0' &&
                      std::ranges::all_of(prefix, [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoi(std::string(prefix)) > 32) {
    return Fail(std::string(label) + ": invalid prefix length in " + QuoteText(value) + " (1 to 32)",
                ErrorKind::kInvalid);
  }
  return {};
}

namespace {

// The order decides which error is reported when several settings are wrong. The LAN address has
// to be checked before CheckDHCPRange, which relies on it. Two empty interface names do not count
// as the same interface.
Result<void> CheckNetwork(const NetworkConfig& net) {
  QL_CHECK(validateNetworkInterface(net.WAN.Interface, "WAN interface"));
  QL_CHECK(validateNetworkInterface(net.LAN.Interface, "LAN interface"));
  QL_CHECK(validateWANAddress(net.WAN.IP, "WAN IP"));
  QL_CHECK(validateIP(net.WAN.Gateway, "WAN gateway"));
  QL_CHECK(validateIPv4(net.LAN.IP, "LAN IP"));
  if (!net.LAN.Interface.empty() && net.LAN.Interface == net.WAN.Interface) {
    return Fail("LAN and WAN cannot be the same interface (" + net.LAN.Interface + ")");
  }
  QL_CHECK(CheckDHCPRange(net.LAN));
  QL_CHECK(CheckDNSServers(net.WAN.DNS));
  return validateSSID(net.Hotspot.SSID);
}

}  // namespace

bool KernelHasInterface(const std::string& name) { return ::if_nametoindex(name.c_str()) != 0; }

Result<NetworkWarnings> ValidateNetworkSettings(const NetworkConfig& net, const InterfaceExists& interface_exists) {
  // Several of the checks name no error kind, so the failure is built again with the same text and
  // kInvalid.
  if (auto valid = CheckNetwork(net); !valid) return Fail(valid.error().message(), ErrorKind::kInvalid);
  NetworkWarnings warnings;
  const std::pair<const char*, const std::string&> interfaces[] = {{"LAN", net.LAN.Interface},
                                                                   {"WAN", net.WAN.Interface}};
  for (const auto& [label, name] : interfaces) {
    // An empty name means not set, so it is neither looked up nor warned about.
    if (!name.empty() && !interface_exists(name)) {
      warnings.push_back(std::string(label) + " interface " + QuoteText(name) +
                         " does not exist on this machine (yet): it is used once it appears");
    }
  }
  return warnings;
}

Result<void> validateDomainName(std::string_view value) {
  const auto refuse = [&] { return Fail("not a domain name: \"" + std::string(value) + "\""); };
  std::string_view name = value;
  // Only one dot is removed: "a.b.." becomes "a.b.", whose empty last label is refused below.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return refuse();
  size_t labels = 0;
  bool last_all_digits = false;
  // The bound includes name.size() so that a name still ending in a dot gets one more, empty
  // label, which is refused. After an ordinary last label, start is size + 1 and the loop ends.
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return refuse();
    last_all_digits = true;
    for (char c : label) {
      const bool digit = c >= '0' && c <= '9';
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!digit && !letter && c != '-') return refuse();
      last_all_digits = last_all_digits && digit;
    }
    ++labels;
    start = end + 1;
  }
  if (labels < 2 || last_all_digits) return refuse();
  return {};
}

Result<void> validateWebURL(std::string_view value) {
  const auto refuse = [&] { return Fail("not a web address (http:// or https://): " + QuoteText(value)); };
  if (value.size() > 2000) return refuse();
  std::string_view rest = value;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return refuse();
  }
  const size_t path_at = std::min(rest.find('/'), rest.size());
  std::string_view host = rest.substr(0, path_at);
  if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
      return refuse();
    }
    host = host.substr(0, colon);
  }
  // validateIPv4 lets an empty value pass (not set); a host must be there.
  if (host.empty() || (!validateDomainName(host) && !validateIPv4(host, "host"))) return refuse();
  for (char c : rest.substr(path_at)) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '`') return refuse();
  }
  return {};
}

Result<void> validateSSID(std::string_view value) {
  if (value.size() > 32) return Fail("SSID must be at most 32 characters");
  for (char c : value) {
    // Unsigned, so that bytes from 0x80 up compare as large values whether or not char is signed.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E) return Fail("SSID contains non-printable or non-ASCII character");
  }
  return {};
}

}  // namespace quenlark

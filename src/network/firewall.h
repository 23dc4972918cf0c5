// The gateway's packet filter: one nftables table "quenlark" (family inet)
// that forwards LAN traffic to the WAN only for paying clients (by MAC or by
// IPv4 address) and for the walled garden, never for blocked sites, captures
// unpaid clients' DNS, HTTP and HTTPS to the gateway, and masquerades what
// leaves through the WAN.
//
// Every change is one `nft` process with separate arguments (no shell),
// run through the manager's own ExecQueue, so its commands never overlap.
// `nft` parses its arguments as one command text, so addresses that reach
// it are checked first: a client MAC must be a MAC, and every IP address a
// dotted IPv4 address (walled-garden and blocked-site entries may carry a
// /prefix). Anything else never reaches `nft`.
//
// Thread-safety: every method may be called from any thread; the manager
// has no lock of its own and no state that changes after construction.
#pragma once

#include <string>
#include <string_view>

#include "core/command.h"
#include "core/result.h"
#include "network/client_access.h"

namespace quenlark {

// The gateway address used when the configuration names none.
inline constexpr char kDefaultGatewayIP[] = "10.0.0.1";

class FirewallManager final : public ClientFirewall {
 public:
  // Runs no command. An empty `gateway_ip` logs a Warn and uses
  // kDefaultGatewayIP. `runner` must outlive the manager (production: a
  // ProcessRunner without time limit).
  FirewallManager(CommandRunner& runner, std::string lan_interface, std::string wan_interface,
                  std::string gateway_ip);

  // Enables IPv4 forwarding ("enable ip forwarding: %w") and builds the
  // table from nothing, deleting a table left by an earlier run. The first
  // failing build step returns its own error text ("create table: %w", ...);
  // what was built before it stays in the kernel.
  [[nodiscard]] Result<void> Init();

  // Adds the client to allowed_macs (lower case) and, when `ip` is not
  // empty, to allowed_ips. Always succeeds: failures are logged.
  [[nodiscard]] Result<void> AllowClient(const std::string& mac, const std::string& ip) override;
  // Removes the client from both sets. Always succeeds: failures are logged.
  [[nodiscard]] Result<void> BlockClient(const std::string& mac, const std::string& ip) override;

  // Each edits one address in the walled_garden or blocked_sites set; the
  // error is "add walled garden ip %s: %w" and so on.
  [[nodiscard]] Result<void> AddWalledGardenIP(const std::string& ip);
  [[nodiscard]] Result<void> RemoveWalledGardenIP(const std::string& ip);
  [[nodiscard]] Result<void> AddBlockedDomainIP(const std::string& ip);
  [[nodiscard]] Result<void> RemoveBlockedDomainIP(const std::string& ip);

  // Deletes the whole table (every client loses access, capture stops).
  // Always succeeds.
  [[nodiscard]] Result<void> Cleanup();

  const std::string& lan_interface() const { return lan_interface_; }
  const std::string& wan_interface() const { return wan_interface_; }
  const std::string& gateway_ip() const { return gateway_ip_; }

 private:
  [[nodiscard]] Result<void> initSequential();
  void editClient(std::string_view verb, std::string_view log_msg, const std::string& mac, const std::string& ip);
  [[nodiscard]] Result<void> editAddressSet(std::string_view verb, std::string_view set, std::string_view log_msg,
                                            std::string_view error_context, const std::string& ip);

  std::string lan_interface_;
  std::string wan_interface_;
  std::string gateway_ip_;
  ExecQueue exec_queue_;
};

// True for a dotted IPv4 address ("10.0.0.5").
bool IsIPv4Address(std::string_view text);
// True for a dotted IPv4 address with an optional "/0".."/32" prefix.
bool IsIPv4AddressOrPrefix(std::string_view text);

}  // namespace quenlark

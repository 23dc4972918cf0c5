// The gateway's packet filter: one nftables table "quenlark" (family inet)
// that forwards LAN traffic to the WAN only for paying clients (by the pair of
// their MAC and IPv4 address together, so that a phone copying one of the
// two is still captured), for trusted devices (by MAC alone) and for the
// walled garden, never for blocked sites, captures other clients' DNS, HTTP
// and HTTPS to the gateway, and masquerades what leaves through the WAN.
// It counts each allowed client's bytes in the kernel: two named counters
// per allowed MAC, fed by the maps client_up (its pair, towards the WAN) and
// client_down (its address, from the WAN), and read all at once. A client
// with a data limit also has a named quota fed by the same packets (maps
// client_quota_up and client_quota_down) that drops its traffic once the
// limit is reached, at any line rate, whenever the counters are read.
// From the WAN only replies reach the LAN. A phone that is neither paying
// nor trusted gets at most kUnpaidDNSBytesPerSec of DNS each way, so that
// the gateway's forwarder cannot carry a tunnel for it.
//
// Every change is one `nft` command with separate arguments (no shell), or
// one `nft -f FILE` transaction, run through the manager's own ExecQueue, so
// its commands never overlap. The runner decides how nft runs: in
// production in this process through libnftables (NftablesRunner), in unit
// tests recorded. nft reads its arguments as one command text, so addresses
// that reach it are checked first: a client MAC must be a MAC, and every IP address a
// dotted IPv4 address (walled-garden and blocked-site entries may carry a
// /prefix). Anything else never reaches `nft`.
//
// The manager remembers what it put into the table (allowed clients with
// their pairs, trusted devices, walled garden and blocked sites) so that Rebuild can lay the whole table anew for
// other interfaces or another gateway address in one transaction.
//
// Thread-safety: every method may be called from any thread. `mu_` is held
// for each whole change, commands included, so a rebuild never loses a
// client allowed or blocked while it runs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "network/command_steps.h"
#include "core/result.h"
#include "core/thread_annotations.h"
#include "network/client_access.h"

namespace quenlark {

// The gateway address used when the configuration names none.
inline constexpr char kDefaultGatewayIP[] = "10.0.0.1";

// The DNS an unpaid phone may have in each direction (queries from it,
// answers to it): a bucket of 4 KB (the names a phone asks for as it joins,
// or one large answer) refilled at 1 KB a second, so that over any span of
// 4 s or more it gets at most 2 KB a second.
inline constexpr uint64_t kUnpaidDNSBytesPerSec = 1024;
inline constexpr uint64_t kUnpaidDNSBurstBytes = 3072;

class FirewallManager final : public ClientFirewall, public ClientTrafficCounters {
 public:
  // Runs no command. An empty `gateway_ip` logs a Warn and uses
  // kDefaultGatewayIP. `runner` must outlive the manager (production: a
  // ProcessRunner without time limit).
  FirewallManager(CommandRunner& runner, std::string lan_interface, std::string wan_interface,
                  std::string gateway_ip);

  // Enables IPv4 forwarding ("enable ip forwarding: %w"), takes over the
  // client counts of a table left by an earlier run (EarlierRunTraffic),
  // deletes that table and builds the table from nothing in one `nft -f`
  // transaction. A failing build step leaves no table, and the error is that
  // step's own ("create table: %w", ...): the step of the script line nft's
  // error names, or "create table" when it names none.
  [[nodiscard]] Result<void> Init() QL_EXCLUDES(mu_);

  // Lays the whole table anew for new interfaces and gateway address, with
  // every client (its counters and quota carrying what the old ones
  // counted), walled-garden and blocked-site address the manager holds,
  // in one `nft -f` transaction: the kernel swaps the old table for the new
  // one at once, or keeps the old one whole ("rebuild firewall: %w"). On
  // success the new addresses are the manager's; on failure nothing changed.
  // `lan_interface` and `wan_interface` must be valid interface names and
  // `gateway_ip` a dotted IPv4 address ("rebuild firewall: ..." otherwise).
  [[nodiscard]] Result<void> Rebuild(const std::string& lan_interface, const std::string& wan_interface,
                                     const std::string& gateway_ip) QL_EXCLUDES(mu_);

  // Whether the table was last built whole (Init or Rebuild succeeded).
  bool built() const QL_EXCLUDES(mu_);

  // Gives the client the pair "mac . ip" (MAC in lower case) in
  // allowed_clients, replacing the pair the MAC held before in the same nft
  // command (one transaction): calling it again with the phone's new address
  // moves its access there. Its counters are made starting from `data.used`
  // (kept as they are when they exist); a `data.limit` gives it a quota
  // whose count follows the counters', and allowing it again changes the
  // limit (0 removes the quota). With an empty (or invalid, logged) `ip` the MAC
  // is remembered as allowed but gets no pair, so no access, until it is
  // allowed again with its address; an earlier pair is then removed. A MAC
  // that is not one is logged and ignored. Always succeeds: failures are
  // logged, and a failed command leaves the MAC's earlier pair as it was.
  [[nodiscard]] Result<void> AllowClient(const std::string& mac, const std::string& ip,
                                         const ClientData& data = {}) override QL_EXCLUDES(mu_);
  // At start: every `allowed` client that the table holds nothing of gets
  // its pair and counters in one `nft -f` transaction ("restore clients:
  // %w"; then none of them has a pair, and each is remembered as allowed
  // without one, as a failed AllowClient leaves it); the others (already
  // held, an address taken, text that is no MAC or address) go through
  // AllowClient. An `ended` client the table holds is blocked; one it does
  // not hold has nothing there.
  [[nodiscard]] Result<void> RestoreClients(std::span<const ClientAddress> allowed,
                                            std::span<const ClientAddress> ended) override QL_EXCLUDES(mu_);
  // Removes the MAC's pair (whatever address it holds, and "mac . ip" too)
  // in one nft command; a pair that is not in the set is no failure. Always
  // succeeds: failures are logged.
  [[nodiscard]] Result<void> BlockClient(const std::string& mac, const std::string& ip) override QL_EXCLUDES(mu_);

  // Every allowed client's bytes in one `nft -j list counters` call. The
  // counts survive a new address and a Rebuild (the old table's counts are
  // carried into the new one); blocking a client forgets them.
  // Error: "read client counters: %w".
  [[nodiscard]] Result<std::map<std::string, ClientTraffic>> ReadClientTraffic() override QL_EXCLUDES(mu_);
  // What the last Init found counted in the table it replaced.
  std::map<std::string, ClientTraffic> EarlierRunTraffic() const override QL_EXCLUDES(mu_);

  // A trusted device is forwarded by its MAC alone and never captured.
  // Errors: "add trusted device %s: %w", "remove trusted device %s: %w"
  // ("not a MAC address" for text that is none). Removing a MAC that is not
  // in the set is no failure.
  [[nodiscard]] Result<void> AddTrustedMAC(const std::string& mac) QL_EXCLUDES(mu_);
  [[nodiscard]] Result<void> RemoveTrustedMAC(const std::string& mac) QL_EXCLUDES(mu_);

  // Each edits one address in the walled_garden or blocked_sites set; the
  // error is "add walled garden ip %s: %w" and so on.
  [[nodiscard]] Result<void> AddWalledGardenIP(const std::string& ip) QL_EXCLUDES(mu_);
  [[nodiscard]] Result<void> RemoveWalledGardenIP(const std::string& ip) QL_EXCLUDES(mu_);
  [[nodiscard]] Result<void> AddBlockedDomainIP(const std::string& ip) QL_EXCLUDES(mu_);
  [[nodiscard]] Result<void> RemoveBlockedDomainIP(const std::string& ip) QL_EXCLUDES(mu_);

  // Deletes the whole table (every client loses access, capture stops).
  // Always succeeds.
  [[nodiscard]] Result<void> Cleanup() QL_EXCLUDES(mu_);

  std::string lan_interface() const QL_EXCLUDES(mu_);
  std::string wan_interface() const QL_EXCLUDES(mu_);
  std::string gateway_ip() const QL_EXCLUDES(mu_);

 private:
  struct Addresses {
    std::string lan_interface;
    std::string wan_interface;
    std::string gateway_ip;
  };
  // What the table holds besides its rules; each set as nft writes it.
  struct Contents {
    // Each allowed MAC (lower case) and the address of its pair; "" while it
    // has none in the table.
    std::map<std::string, std::string> clients;
    std::set<std::string> trusted_macs;
    std::set<std::string> walled_garden;
    std::set<std::string> blocked_sites;
    // The address of each element of client_down and the MAC it counts for.
    std::map<std::string, std::string> downloads;
    // Each allowed MAC (lower case) with a quota, and its limit.
    std::map<std::string, uint64_t> limits;
  };
  [[nodiscard]] Result<std::map<std::string, ClientTraffic>> readTrafficLocked() QL_REQUIRES(mu_);
  // Every client counter the table holds now, by lower-case MAC, whoever it
  // belongs to; nothing when there is no table.
  [[nodiscard]] Result<std::map<std::string, ClientTraffic>> listCountersLocked() QL_REQUIRES(mu_);

  // The table's build: set-up steps in order (the first deletes an earlier table).
  static std::vector<CommandStep> buildSteps(const Addresses& at);
  void editClient(bool adding, std::string_view log_msg, const std::string& mac, const std::string& ip,
                  const ClientData& data) QL_REQUIRES(mu_);
  // One element of a one-type set: the text asked for, the element as nft
  // writes it (none when the text is not valid), and why it is not.
  struct Entry {
    std::string_view log_key;
    std::string text;
    std::optional<std::string> element;
    const char* invalid;
  };
  static Entry AddressEntry(const std::string& ip);
  static Entry MACEntry(const std::string& mac);
  // How an element changes: kAdd adds it; kDelete deletes it, failing when
  // it is not there; kRemove deletes it whether or not it is there.
  enum class SetEdit { kAdd, kDelete, kRemove };
  [[nodiscard]] Result<void> editSet(SetEdit edit, std::set<std::string> Contents::*set,
                                     std::string_view set_name, std::string_view log_msg,
                                     std::string_view error_context, const Entry& entry) QL_EXCLUDES(mu_);

  ExecQueue exec_queue_;
  mutable Mutex mu_;
  Addresses at_ QL_GUARDED_BY(mu_);
  Contents contents_ QL_GUARDED_BY(mu_);
  std::map<std::string, ClientTraffic> earlier_run_ QL_GUARDED_BY(mu_);
  bool built_ QL_GUARDED_BY(mu_) = false;
};

// True for a dotted IPv4 address ("10.0.0.5").
bool IsIPv4Address(std::string_view text);
// True for a dotted IPv4 address with an optional "/0".."/32" prefix.
bool IsIPv4AddressOrPrefix(std::string_view text);

}  // namespace quenlark

// Network status for the admin pages (interfaces, connected clients, Wi-Fi
// name) and the re-application of the machine's network set-up.
//
// Everything is read at the moment of the call: the configuration (copied
// under its read lock), the kernel's interface list (getifaddrs), DHCP lease
// files, `iw dev <lan> station dump` and `ip neigh show dev <lan>`.
//
// Thread-safety: no state of its own, no lock; any number of threads may
// call at once (each call starts its own processes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "core/config.h"
#include "core/json_text.h"
#include "core/result.h"

namespace quenlark {

struct LANStatus {
  std::string interface;
  std::string ip;      // first IPv4 address, empty if none
  std::string mac;     // lower-case pairs joined by ':', empty if none
  std::string status;  // "up" or "down"
};

struct WANStatus {
  std::string interface;
  std::string ip;
  std::string gateway;  // as configured
  std::string dns;      // as configured
};

struct NetworkStatus {
  std::string mode;
  LANStatus lan;
  WANStatus wan;
  int64_t clientCount = 0;
  int64_t uniqueMacCount = 0;
  std::string ssid;
};

// Members in declared order.
Json ToJson(const LANStatus& s);
Json ToJson(const WANStatus& s);
Json ToJson(const NetworkStatus& s);

// Where the manager looks; the production values are the defaults.
struct NetworkPaths {
  // Tried in order; the first readable one is counted.
  std::vector<std::string> leaseFiles{"/tmp/dhcp.leases", "/var/lib/misc/dnsmasq.leases", "/tmp/dnsmasq.leases"};
  std::string hostapdConf = "/etc/hostapd/hostapd.conf";
  std::string setupScript = "/opt/quenlark/scripts/network-setup.sh";
};

class NetworkManager {
 public:
  // `runner` runs `iw` and `ip` (production: the RunCmd runner with its time
  // limit); `config` and `runner` must outlive the manager.
  NetworkManager(Config& config, CommandRunner& runner, NetworkPaths paths = {});

  // Never fails: a failing client count is logged (Warn) and reported as 0.
  [[nodiscard]] Result<NetworkStatus> GetStatus() const;

  // Mode "bridge" (exactly): non-blank lines of the first readable lease
  // file ("read dhcp leases: %w"); any other mode: stations associated with
  // the LAN interface ("iw station dump: %w").
  [[nodiscard]] Result<int64_t> GetConnectedClients() const;

  // Runs the set-up script with no arguments and no time limit. Error:
  // "network setup failed: %w (output: %s)" with its standard output and
  // standard error together.
  [[nodiscard]] Result<void> ApplyNetworkConfig() const;

 private:
  [[nodiscard]] Result<int64_t> connectedClients(const ConfigData& config) const;
  [[nodiscard]] Result<int64_t> countLeases() const;
  std::string readSSID(const ConfigData& config) const;
  int64_t uniqueNeighbourMACs(const std::string& interface) const;

  Config& config_;
  CommandRunner& runner_;
  const NetworkPaths paths_;
};

// Parsers of the outside world's texts (exposed for tests).
int64_t CountLeaseLines(std::string_view content);        // non-blank lines
int64_t CountStations(std::string_view iw_output);        // lines beginning "Station"
int64_t CountUniqueLladdr(std::string_view ip_output);    // distinct fields after "lladdr"
// The text after "ssid=" on the first line that begins with it; nullopt when
// no line does. Nothing is trimmed (a carriage return stays).
std::optional<std::string> FindSSID(std::string_view hostapd_conf);

// The kernel's view of one interface, by name.
struct InterfaceInfo {
  std::string ipv4;  // first IPv4 address (also from an IPv4-mapped IPv6 one)
  std::string mac;   // empty when the interface has no (or an all-zero) hardware address
  bool up = false;   // exists and administratively up
};
InterfaceInfo QueryInterface(const std::string& name);

}  // namespace quenlark

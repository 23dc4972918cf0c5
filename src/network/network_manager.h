// Network status for the admin pages (interfaces, connected clients, Wi-Fi
// name), and changes of the machine's network set-up: checked, saved, made
// by the set-up script, and followed by the running process (its firewall,
// shaping and portal listener) — or undone whole.
//
// Everything is read at the moment of the call: the configuration (copied
// under its read lock), the kernel's interface list (getifaddrs), DHCP lease
// files, `iw dev <lan> station dump` and `ip neigh show dev <lan>`.
//
// Thread-safety: any number of threads may call at once (each call starts
// its own processes); changes (ApplyChange) run one at a time under
// `apply_mu_`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "core/config.h"
#include "core/json_text.h"
#include "core/network_validation.h"
#include "core/result.h"
#include "core/thread_annotations.h"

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
  // Whether the machine has an interface of that name (a changed set-up
  // naming one it has not gets a warning).
  InterfaceExists interfaceExists = KernelHasInterface;
};

// What the running process rebuilds after the machine's network changed
// (the firewall, the shaping tree, the portal's listener). `before` and
// `after` are the set-ups as they run (ApplyConfigDefaults applied). An
// error undoes the whole change, so a rebuild must leave the process as it
// was when it fails.
using NetworkRebuild = std::function<Result<void>(const NetworkConfig& before, const NetworkConfig& after)>;

// The set-up as it runs: empty values replaced by their defaults.
NetworkConfig EffectiveNetwork(NetworkConfig net);

class NetworkManager {
 public:
  // `runner` runs `iw` and `ip` (production: the RunCmd runner with its time
  // limit); `config` and `runner` must outlive the manager. The set-up
  // script runs as a process of the manager's own, without time limit,
  // unless `script_runner` is given (tests hold the script at a door); its
  // failure is then "network setup failed: %w".
  NetworkManager(Config& config, CommandRunner& runner, NetworkPaths paths = {},
                 CommandRunner* script_runner = nullptr);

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

  // Changes the machine's network. `edit` changes a copy of the network
  // configuration; the result is checked (ValidateNetworkSettings on its
  // effective form: an error of kind kInvalid, nothing saved), saved ("save
  // config: %w", then the file and memory hold the previous values), made
  // by the set-up script, and followed by the rebuild. When the script or
  // the rebuild fails (a rebuild undoes itself), the previous configuration
  // is saved back and the script run again for it (a failure then is
  // logged), and the first error is returned (the script's: "network setup
  // failed: ... (output: ...)"). When no script is installed at its path
  // (a development machine) only the process follows, with a warning.
  // Returns the warnings for the owner.
  [[nodiscard]] Result<NetworkWarnings> ApplyChange(const std::function<void(NetworkConfig&)>& edit)
      QL_EXCLUDES(apply_mu_);

  // Set once by the composition root, before requests are served.
  void SetRebuild(NetworkRebuild rebuild) QL_EXCLUDES(apply_mu_);

 private:
  [[nodiscard]] Result<int64_t> connectedClients(const ConfigData& config) const;
  [[nodiscard]] Result<int64_t> countLeases() const;
  std::string readSSID(const ConfigData& config) const;
  int64_t uniqueNeighbourMACs(const std::string& interface) const;

  [[nodiscard]] Result<void> makeLocked(const NetworkConfig& before, const NetworkConfig& after,
                                        NetworkWarnings& warnings) QL_REQUIRES(apply_mu_);

  Config& config_;
  CommandRunner& runner_;
  const NetworkPaths paths_;
  CommandRunner* const script_runner_;
  Mutex apply_mu_;
  NetworkRebuild rebuild_ QL_GUARDED_BY(apply_mu_);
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

/*
 * Answers status queries by reading the kernel, command output and files afresh on each call, and
 * changes the network set-up in steps that can be undone. A status query works from one
 * configuration snapshot, and the text it gathers goes through small parsers that hold no state. A
 * change runs under `apply_mu_` in a fixed order: validate, save, set-up script, rebuild. The
 * script reads the saved file, so both the change and its undoing save before running it. Status
 * queries do not take that lock, so they can show a saved configuration whose change is still
 * being made.
 */
#include "network/network_manager.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/hex.h"
#include "core/logger.h"

namespace quenlark {
namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";

// The result is a view into the caller's text, so that text must outlive it; blank input gives an
// empty view.
std::string_view Trim(std::string_view s) {
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Text with n newlines gives n + 1 views: "a\n" yields "a" and "", and empty input yields one
// empty line. Counting callers must therefore test the lines, not the size.
std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    const size_t nl = s.find('\n', start);
    lines.push_back(s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) return lines;
    start = nl + 1;
  }
}

// A run of whitespace counts as one separator, so no field is ever empty: " a  b " gives "a" and
// "b".
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while ((pos = line.find_first_not_of(kSpace, pos)) != std::string_view::npos) {
    const size_t end = line.find_first_of(kSpace, pos);
    fields.push_back(line.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) break;
    pos = end;
  }
  return fields;
}

// The file's content, or the error "open <path>: <reason>".
Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// An all-zero address, such as the loopback interface reports, and a zero length both give "",
// which callers read as "no hardware address".
std::string FormatMAC(const unsigned char* bytes, size_t len) {
  bool nonzero = false;
  for (size_t i = 0; i < len; ++i) nonzero = nonzero || bytes[i] != 0;
  if (!nonzero) return "";
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    if (i) out += ':';
    AppendHexByte(out, bytes[i]);
  }
  return out;
}

}  // namespace

Json ToJson(const LANStatus& s) {
  Json j = Json::object();
  j["interface"] = s.interface;
  j["ip"] = s.ip;
  j["mac"] = s.mac;
  j["status"] = s.status;
  return j;
}

Json ToJson(const WANStatus& s) {
  Json j = Json::object();
  j["interface"] = s.interface;
  j["ip"] = s.ip;
  j["gateway"] = s.gateway;
  j["dns"] = s.dns;
  return j;
}

Json ToJson(const NetworkStatus& s) {
  Json j = Json::object();
  j["mode"] = s.mode;
  j["lan"] = ToJson(s.lan);
  j["wan"] = ToJson(s.wan);
  j["clientCount"] = s.clientCount;
  j["uniqueMacCount"] = s.uniqueMacCount;
  j["ssid"] = s.ssid;
  return j;
}

int64_t CountLeaseLines(std::string_view content) {
  int64_t count = 0;
  // The test on each line also covers an empty file, for which SplitLines still returns one empty
  // line.
  for (std::string_view line : SplitLines(Trim(content))) count += Trim(line).empty() ? 0 : 1;
  return count;
}

int64_t CountStations(std::string_view iw_output) {
  int64_t count = 0;
  for (std::string_view line : SplitLines(iw_output)) count += line.starts_with("Station") ? 1 : 0;
  return count;
}

int64_t CountUniqueLladdr(std::string_view ip_output) {
  // The set holds views into `ip_output`, which outlives it. A device listed under both an IPv4
  // and an IPv6 address counts once, because only its hardware address is kept.
  std::set<std::string_view> macs;
  for (std::string_view line : SplitLines(Trim(ip_output))) {
    const auto fields = Fields(line);
    // Stopping one short of the end keeps `i + 1` in range when "lladdr" is the last word. Writing
    // it as `size() - 1` would wrap round on a line with no fields.
    for (size_t i = 0; i + 1 < fields.size(); ++i) {
      if (fields[i] == "lladdr") macs.insert(fields[i + 1]);
    }
  }
  return static_cast<int64_t>(macs.size());
}

std::optional<std::string> FindSSID(std::string_view hostapd_conf) {
  for (std::string_view line : SplitLines(hostapd_conf)) {
    if (line.starts_with("ssid=")) return std::string(line.substr(5));
  }
  return std::nullopt;
}

InterfaceInfo QueryInterface(const std::string& name) {
  InterfaceInfo info;
  ifaddrs* list = nullptr;
  // On failure the caller gets the default: down, with no addresses.
  if (::getifaddrs(&list) != 0) return info;
  // The list has an entry for each address, so one interface appears several times; the loop
  // collects from all its entries and keeps the first hardware address and the first IPv4 address.
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr || name != a->ifa_name) continue;
    info.up = info.up || (a->ifa_flags & IFF_UP) != 0;
    // An entry may carry no address. Its flags have been counted by now, so an interface without
    // addresses can still be reported as up.
    if (a->ifa_addr == nullptr) continue;
    const int family = a->ifa_addr->sa_family;
    char text[INET_ADDRSTRLEN] = {};
    if (family == AF_PACKET && info.mac.empty()) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      // `sll_halen` can be larger than the 8 bytes `sll_addr` holds (InfiniBand addresses have
      // 20), so the length is capped to stay inside the array.
      info.mac = FormatMAC(ll->sll_addr, std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr));
    } else if (family == AF_INET && info.ipv4.empty()) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) info.ipv4 = text;
    } else if (family == AF_INET6 && info.ipv4.empty()) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      // A mapped address keeps its IPv4 part in the last four of its 16 bytes, hence the offset
      // 12.
      if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) &&
          ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text)) {
        info.ipv4 = text;
      }
    }
  }
  ::freeifaddrs(list);
  return info;
}

NetworkManager::NetworkManager(Config& config, CommandRunner& runner, NetworkPaths paths,
                               CommandRunner* script_runner)
    : config_(config), runner_(runner), paths_(std::move(paths)), script_runner_(script_runner) {}

Result<NetworkStatus> NetworkManager::GetStatus() const {
  // One copy serves the whole report, so the mode, the interface names and the way clients are
  // counted belong to the same configuration even if a change lands meanwhile.
  const ConfigData config = config_.Snapshot();
  const NetworkConfig& net = config.Network;
  NetworkStatus status;
  status.mode = net.Mode;
  status.ssid = net.Mode == "bridge" ? net.Hotspot.SSID : readSSID(config);

  const InterfaceInfo lan = QueryInterface(net.LAN.Interface);
  status.lan = LANStatus{net.LAN.Interface, lan.ipv4, lan.mac, lan.up ? "up" : "down"};
  status.wan = WANStatus{net.WAN.Interface, QueryInterface(net.WAN.Interface).ipv4, net.WAN.Gateway, net.WAN.DNS};

  if (auto count = connectedClients(config)) {
    status.clientCount = *count;
  } else {
    DefaultLog().Warn("network: failed to get client count", {{"error", count.error().message()}});
  }
  status.uniqueMacCount = uniqueNeighbourMACs(net.LAN.Interface);
  return status;
}

Result<int64_t> NetworkManager::GetConnectedClients() const { return connectedClients(config_.Snapshot()); }

Result<int64_t> NetworkManager::connectedClients(const ConfigData& config) const {
  // In bridge mode a separate access point serves the customers and this
  // machine hands out their addresses; otherwise it is the access point.
  if (config.Network.Mode == "bridge") return countLeases();
  auto out = runner_.Run("iw", {"dev", config.Network.LAN.Interface, "station", "dump"});
  if (!out) return Wrap("iw station dump", out.error());
  return CountStations(*out);
}

// The first file that opens decides, even when it is empty and the count is 0. If none opens, the
// error is that of the last path tried, or the initial text when the list has no paths.
Result<int64_t> NetworkManager::countLeases() const {
  Error last("no lease file configured");
  for (const std::string& path : paths_.leaseFiles) {
    auto content = ReadWholeFile(path);
    if (content) return CountLeaseLines(*content);
    last = content.error();
  }
  return Wrap("read dhcp leases", last);
}

// The configured name is the fallback both for an unreadable file and for one without an "ssid="
// line; a line with nothing after "ssid=" counts as found and gives an empty name.
std::string NetworkManager::readSSID(const ConfigData& config) const {
  if (auto content = ReadWholeFile(paths_.hostapdConf)) {
    if (auto ssid = FindSSID(*content)) return *ssid;
  }
  return config.Network.Hotspot.SSID;
}

// A failed command gives 0 with no log line, so 0 can mean either no neighbours or no answer.
int64_t NetworkManager::uniqueNeighbourMACs(const std::string& interface) const {
  auto out = runner_.Run("ip", {"neigh", "show", "dev", interface});
  return out ? CountUniqueLladdr(*out) : 0;
}

// ApplyConfigDefaults works on a whole configuration, so the network part is placed in an
// otherwise default one and taken out again.
NetworkConfig EffectiveNetwork(NetworkConfig net) {
  ConfigData data;
  data.Network = std::move(net);
  ApplyConfigDefaults(data);
  return std::move(data.Network);
}

void NetworkManager::SetRebuild(NetworkRebuild rebuild) {
  MutexLock lock(apply_mu_);
  rebuild_ = std::move(rebuild);
}

// The script goes first, and its failure returns before the rebuild is called. ApplyChange relies
// on this order: after any error here the running process is as it was, and only the script's work
// is left to undo.
Result<void> NetworkManager::makeLocked(const NetworkConfig& before, const NetworkConfig& after,
                                        NetworkWarnings& warnings) {
  if (std::filesystem::exists(paths_.setupScript)) {
    QL_CHECK(ApplyNetworkConfig());
  } else {
    DefaultLog().Warn("network: no set-up script installed, only the running rules follow",
                      {{"script", paths_.setupScript}});
    warnings.push_back("the network set-up script is not installed (" + paths_.setupScript +
                       "): only the firewall, shaping and portal follow the change");
  }
  if (rebuild_) QL_CHECK(rebuild_(EffectiveNetwork(before), EffectiveNetwork(after)));
  return {};
}

// The lock is held from reading `before` to the end of any undoing, script runs included, so the
// next change starts from a settled configuration.
Result<NetworkWarnings> NetworkManager::ApplyChange(const std::function<void(NetworkConfig&)>& edit) {
  MutexLock lock(apply_mu_);
  const NetworkConfig before = config_.Read([](const ConfigData& c) { return c.Network; });
  NetworkConfig after = before;
  edit(after);
  // The effective form is checked, but `after` is saved as edited, so values left empty stay empty
  // in the file and go on following the defaults.
  NetworkWarnings warnings = QL_TRY(ValidateNetworkSettings(EffectiveNetwork(after), paths_.interfaceExists));

  // Saved before the script runs: the script reads the file.
  if (auto saved = config_.Edit([&](ConfigData& c) { c.Network = after; }); !saved) {
    // Only memory is set here, so it holds the previous section whatever the failed save left
    // there.
    config_.EditInMemory([&](ConfigData& c) { c.Network = before; });
    return Wrap("save config", saved.error());
  }
  auto made = makeLocked(before, after, warnings);
  if (made) return warnings;

  DefaultLog().Error("network: change failed, restoring the previous set-up", {{"error", made.error().message()}});
  // The old section is saved before the script's second run, which has to read it. Failures while
  // undoing are only logged, so the caller still gets the error that stopped the change.
  if (auto restored = config_.Edit([&](ConfigData& c) { c.Network = before; }); !restored) {
    DefaultLog().Error("network: failed to restore the configuration file", {{"error", restored.error().message()}});
  }
  // A failed rebuild has undone itself (and a failed script means none
  // ran), so only the script's half of the change is undone here.
  if (std::filesystem::exists(paths_.setupScript)) {
    if (auto undone = ApplyNetworkConfig(); !undone) {
      DefaultLog().Error("network: failed to restore the previous set-up", {{"error", undone.error().message()}});
    }
  }
  return std::unexpected(made.error());
}

// Takes no lock itself, because makeLocked and ApplyChange call it with `apply_mu_` already held.
Result<void> NetworkManager::ApplyNetworkConfig() const {
  DefaultLog().Info("network: applying network configuration");
  if (script_runner_ != nullptr) {
    QL_CHECK_WRAP("network setup failed", script_runner_->Run(paths_.setupScript, {}));
    DefaultLog().Info("network: configuration applied successfully");
    return {};
  }
  // No time limit: bringing up an access point or a DHCP lease can take a while.
  const ProcessOutcome ran = RunProcess(paths_.setupScript, {}, {.mergeStderr = true});
  if (!ran.ok()) return Fail("network setup failed: " + ran.cause + " (output: " + ran.out + ")");
  DefaultLog().Info("network: configuration applied successfully");
  return {};
}

}  // namespace quenlark

#include "network/firewall.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "core/json_text.h"
#include "core/logger.h"
#include "core/mac.h"
#include "core/network_validation.h"
#include "core/number.h"

namespace quenlark {
namespace {

constexpr char kFamily[] = "inet";
constexpr char kTable[] = "quenlark";

// "{ x }": one set element as nft reads it.
std::string Element(std::string_view value) { return "{ " + std::string(value) + " }"; }

// "nft <verb> <kind> inet quenlark <rest...>".
Args TableArgs(std::string_view verb, std::string_view kind, std::initializer_list<std::string> rest) {
  Args args{std::string(verb), std::string(kind), kFamily, kTable};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

// "{ a, b, c }": several elements of one set.
std::string Elements(const std::set<std::string>& values) {
  std::string out = "{ ";
  for (const auto& v : values) out += (out.size() > 2 ? ", " : "") + v;
  return out + " }";
}

bool IsInterfaceName(std::string_view name) { return !name.empty() && validateNetworkInterface(name, "").has_value(); }

// A script run as one transaction, as `nft -f FILE` does.
const ScriptCommand kNftScript{"nft", {"-f"}};

// "add table" before the build's own "delete table", so that the delete finds
// a table even when none is there.
std::string AddTableLine() { return ScriptLine(TableArgs("add", "table", {})); }

std::string Lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// "mac . ip": one element of the allowed_clients set.
std::string Pair(const std::string& mac, const std::string& ip) { return mac + " . " + ip; }

// The client's named counter of one direction ("up" or "down"): "c_aabbccddeeff_up"
// for the lower-case MAC "aa:bb:cc:dd:ee:ff".
std::string CounterName(const std::string& mac, std::string_view direction) {
  std::string name = "c_";
  for (char c : mac) {
    if (c != ':') name += c;
  }
  return name + "_" + std::string(direction);
}

// "key : \"counter\"": one element of a map to named counters.
std::string CounterElement(const std::string& key, const std::string& counter) { return key + " : \"" + counter + "\""; }

}  // namespace

bool IsIPv4Address(std::string_view text) {
  in_addr addr{};
  return ::inet_pton(AF_INET, std::string(text).c_str(), &addr) == 1;
}

bool IsIPv4AddressOrPrefix(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return IsIPv4Address(text);
  const std::string_view prefix = text.substr(slash + 1);
  const auto bits = ParseInteger(prefix, IntegerSyntax::kDigitsOnly);
  return prefix.size() <= 2 && bits && *bits <= 32 && IsIPv4Address(text.substr(0, slash));
}

FirewallManager::FirewallManager(CommandRunner& runner, std::string lan_interface, std::string wan_interface,
                                 std::string gateway_ip)
    : exec_queue_(runner) {
  if (gateway_ip.empty()) {
    DefaultLog().Warn("firewall: no gateway IP configured, defaulting to 10.0.0.1");
    gateway_ip = kDefaultGatewayIP;
  }
  MutexLock lock(mu_);
  at_ = {std::move(lan_interface), std::move(wan_interface), std::move(gateway_ip)};
}

std::string FirewallManager::lan_interface() const {
  MutexLock lock(mu_);
  return at_.lan_interface;
}

std::string FirewallManager::wan_interface() const {
  MutexLock lock(mu_);
  return at_.wan_interface;
}

std::string FirewallManager::gateway_ip() const {
  MutexLock lock(mu_);
  return at_.gateway_ip;
}

bool FirewallManager::built() const {
  MutexLock lock(mu_);
  return built_;
}

Result<void> FirewallManager::Init() {
  MutexLock lock(mu_);
  DefaultLog().Info("firewall: initializing nftables rules",
                    {{"lan", at_.lan_interface}, {"wan", at_.wan_interface}, {"gateway", at_.gateway_ip}});
  built_ = false;
  QL_CHECK_WRAP("enable ip forwarding", exec_queue_.Run("sysctl", {"-w", "net.ipv4.ip_forward=1"}));
  // Deleted on its own first: a build that fails leaves no table at all,
  // neither half a new one nor the old one with its clients.
  exec_queue_.RunIgnoreError("nft", TableArgs("delete", "table", {}));
  QL_CHECK(RunStepScript(exec_queue_, kNftScript, buildSteps(at_), AddTableLine()));
  // A fresh table holds no client and no address.
  contents_ = {};
  built_ = true;
  DefaultLog().Info("firewall: initialization complete");
  return {};
}

std::vector<CommandStep> FirewallManager::buildSteps(const Addresses& at) {
  const std::string& lan = at.lan_interface;
  const std::string dns_to = at.gateway_ip + ":53";
  const std::string http_to = at.gateway_ip + ":80";
  auto rule = [](std::string chain, std::initializer_list<std::string> match) {
    Args args = TableArgs("add", "rule", {std::move(chain)});
    args.insert(args.end(), match.begin(), match.end());
    return args;
  };
  return {
      {TableArgs("delete", "table", {}), ""},
      {TableArgs("create", "table", {}), "create table"},
      {TableArgs("add", "set", {"allowed_clients", "{ type ether_addr . ipv4_addr; }"}), "create allowed_clients set"},
      {TableArgs("add", "set", {"trusted_macs", "{ type ether_addr; }"}), "create trusted_macs set"},
      {TableArgs("add", "set", {"wan_interfaces", "{ type ifname; }"}), "create wan_interfaces set"},
      {TableArgs("add", "element", {"wan_interfaces", Element(at.wan_interface)}), "add wan interface"},
      {TableArgs("add", "set", {"walled_garden", "{ type ipv4_addr; flags interval; }"}), "create walled_garden set"},
      {TableArgs("add", "set", {"blocked_sites", "{ type ipv4_addr; flags interval; }"}), "create blocked_sites set"},
      {TableArgs("add", "chain", {"forward", "{ type filter hook forward priority 0; policy drop; }"}),
       "create forward chain"},
      // Each paying phone's bytes, counted before anything is accepted: a
      // missing key ends only the counting rule, never decides the verdict.
      {TableArgs("add", "map", {"client_up", "{ type ether_addr . ipv4_addr : counter; }"}), "create client_up map"},
      {TableArgs("add", "map", {"client_down", "{ type ipv4_addr : counter; }"}), "create client_down map"},
      {rule("forward", {"oifname", "@wan_interfaces", "counter", "name", "ether", "saddr", ".", "ip", "saddr", "map",
                        "@client_up"}),
       "forward count upload rule"},
      {rule("forward", {"iifname", "@wan_interfaces", "counter", "name", "ip", "daddr", "map", "@client_down"}),
       "forward count download rule"},
      {rule("forward", {"ct", "state", "established,related", "accept"}), "forward established rule"},
      {rule("forward", {"iifname", "@wan_interfaces", "accept"}), "forward wan-in rule"},
      {rule("forward", {"ip", "daddr", "@blocked_sites", "oifname", "@wan_interfaces", "drop"}),
       "forward blocked sites rule"},
      {rule("forward", {"ip", "daddr", "@walled_garden", "oifname", "@wan_interfaces", "accept"}),
       "forward walled garden rule"},
      // A paying phone passes only with the very MAC and address it paid
      // from: a phone that copies one of the two is captured.
      {rule("forward", {"ether", "saddr", ".", "ip", "saddr", "@allowed_clients", "oifname", "@wan_interfaces",
                        "accept"}),
       "forward allowed clients rule"},
      {rule("forward", {"ether", "saddr", "@trusted_macs", "oifname", "@wan_interfaces", "accept"}),
       "forward trusted macs rule"},
      {rule("forward", {"oifname", "@wan_interfaces", "reject"}), "forward reject rule"},
      {rule("forward", {"accept"}), "forward lan accept rule"},
      {TableArgs("add", "chain", {"prerouting", "{ type nat hook prerouting priority dstnat; policy accept; }"}),
       "create prerouting chain"},
      {rule("prerouting", {"iifname", lan, "ether", "saddr", ".", "ip", "saddr", "@allowed_clients", "accept"}),
       "prerouting skip allowed clients"},
      {rule("prerouting", {"iifname", lan, "ether", "saddr", "@trusted_macs", "accept"}), "prerouting skip trusted macs"},
      {rule("prerouting", {"iifname", lan, "ip", "daddr", "@walled_garden", "accept"}),
       "prerouting skip walled garden"},
      {rule("prerouting", {"iifname", lan, "ip", "daddr", at.gateway_ip, "accept"}), "prerouting skip gateway"},
      {rule("prerouting", {"iifname", lan, "udp", "dport", "53", "dnat", "ip", "to", dns_to}), "dns udp redirect"},
      {rule("prerouting", {"iifname", lan, "tcp", "dport", "53", "dnat", "ip", "to", dns_to}), "dns tcp redirect"},
      {rule("prerouting", {"iifname", lan, "tcp", "dport", "80", "dnat", "ip", "to", http_to}), "http redirect"},
      // HTTPS goes to the portal's plain HTTP port: the gateway holds no certificate for the sites asked for.
      {rule("prerouting", {"iifname", lan, "tcp", "dport", "443", "dnat", "ip", "to", http_to}), "https redirect"},
      {TableArgs("add", "chain", {"postrouting", "{ type nat hook postrouting priority srcnat; policy accept; }"}),
       "create postrouting chain"},
      {rule("postrouting", {"oifname", "@wan_interfaces", "masquerade"}), "masquerade rule"},
  };
}

Result<void> FirewallManager::Rebuild(const std::string& lan_interface, const std::string& wan_interface,
                                      const std::string& gateway_ip) {
  // Every value below becomes nft text: nothing unchecked gets there.
  if (!IsInterfaceName(lan_interface) || !IsInterfaceName(wan_interface) || !IsIPv4Address(gateway_ip)) {
    return Fail("rebuild firewall: invalid interface name or gateway address");
  }
  MutexLock lock(mu_);
  const Addresses next{lan_interface, wan_interface, gateway_ip};
  DefaultLog().Info("firewall: rebuilding nftables rules",
                    {{"lan", next.lan_interface}, {"wan", next.wan_interface}, {"gateway", next.gateway_ip}});
  // The kernel applies the whole file as one transaction.
  std::string script = AddTableLine() + StepLines(buildSteps(next));
  std::set<std::string> pairs, uploads, downloads;
  for (const auto& [mac, ip] : contents_.clients) {
    script += ScriptLine(TableArgs("add", "counter", {CounterName(mac, "up")}));
    script += ScriptLine(TableArgs("add", "counter", {CounterName(mac, "down")}));
    if (ip.empty()) continue;
    pairs.insert(Pair(mac, ip));
    uploads.insert(CounterElement(Pair(mac, ip), CounterName(mac, "up")));
  }
  for (const auto& [ip, mac] : contents_.downloads) downloads.insert(CounterElement(ip, CounterName(mac, "down")));
  const std::pair<const char*, const std::set<std::string>&> sets[] = {
      {"allowed_clients", pairs},           {"client_up", uploads},
      {"client_down", downloads},           {"trusted_macs", contents_.trusted_macs},
      {"walled_garden", contents_.walled_garden}, {"blocked_sites", contents_.blocked_sites}};
  for (const auto& [name, elements] : sets) {
    if (!elements.empty()) script += ScriptLine(TableArgs("add", "element", {name, Elements(elements)}));
  }
  // The new table's counters start at nothing: what the old ones counted is
  // carried over, so that the totals never go back.
  std::map<std::string, ClientTraffic> counted;
  if (built_) counted = readTrafficLocked().value_or(std::map<std::string, ClientTraffic>{});
  if (auto ran = RunScript(exec_queue_, kNftScript, script); !ran) return Wrap("rebuild firewall", ran.error().error);
  contents_.carried = std::move(counted);
  at_ = next;
  built_ = true;
  DefaultLog().Info("firewall: rebuild complete", {{"clients", static_cast<int64_t>(contents_.clients.size())}});
  return {};
}

void FirewallManager::editClient(bool adding, std::string_view log_msg, const std::string& mac,
                                 const std::string& ip) {
  DefaultLog().Info(log_msg, {{"mac", Lower(mac)}, {"ip", ip}});
  if (!IsValidMAC(mac)) {
    DefaultLog().Warn("firewall: invalid client MAC ignored", {{"mac", mac}});
    return;
  }
  const std::string key = Lower(NormalizeMAC(mac));
  std::string address = ip;
  if (!address.empty() && !IsIPv4Address(address)) {
    DefaultLog().Warn("firewall: invalid client IP ignored", {{"mac", key}, {"ip", ip}});
    address.clear();
  }
  const auto held = contents_.clients.find(key);
  const std::string old = held == contents_.clients.end() ? "" : held->second;
  const std::string up = CounterName(key, "up");
  const std::string down = CounterName(key, "down");

  // One command, one transaction: the MAC's earlier pair goes and its new
  // one comes at once, with the map elements that count its bytes. Deleting
  // an element that is not there fails the whole transaction, so each delete
  // follows an add of the same element: the two remove it whether it was
  // there or not. The counters themselves stay while the MAC is allowed, so
  // a new address keeps the bytes counted at the old one.
  Args args;
  const auto command = [&](std::string_view verb, std::string_view kind, std::initializer_list<std::string> rest) {
    if (!args.empty()) args.push_back(";");
    const Args one = TableArgs(verb, kind, rest);
    args.insert(args.end(), one.begin(), one.end());
  };
  const auto remove = [&](std::string_view kind, std::initializer_list<std::string> rest) {
    command("add", kind, rest);
    command("delete", kind, rest);
  };
  // The download map holds one phone per address: another MAC's element for
  // the address goes when this one takes it.
  std::set<std::string> dropped_downloads;
  const std::map<std::string, std::string>& downloads = contents_.downloads;
  const auto drop = [&](const std::string& at) {
    remove("element", {"allowed_clients", Element(Pair(key, at))});
    remove("element", {"client_up", Element(CounterElement(Pair(key, at), up))});
    const auto owner = downloads.find(at);
    if (owner != downloads.end() && owner->second == key) {
      remove("element", {"client_down", Element(CounterElement(at, down))});
      dropped_downloads.insert(at);
    }
  };
  // "add counter" leaves a counter that is there as it is.
  command("add", "counter", {up});
  command("add", "counter", {down});
  if (!old.empty() && !(adding && old == address)) drop(old);
  if (!adding && !address.empty() && address != old) drop(address);
  bool take_download = false;
  if (adding && !address.empty()) {
    const auto owner = contents_.downloads.find(address);
    take_download = owner == contents_.downloads.end() || owner->second != key;
    if (take_download && owner != contents_.downloads.end()) {
      remove("element", {"client_down", Element(CounterElement(address, CounterName(owner->second, "down")))});
      dropped_downloads.insert(address);
    }
    command("add", "element", {"allowed_clients", Element(Pair(key, address))});
    command("add", "element", {"client_up", Element(CounterElement(Pair(key, address), up))});
    if (take_download) command("add", "element", {"client_down", Element(CounterElement(address, down))});
  }
  if (!adding) {
    command("delete", "counter", {up});
    command("delete", "counter", {down});
  }

  // A MAC without an address, then or now, has nothing in the table.
  const bool nothing = old.empty() && address.empty() && (adding || held == contents_.clients.end());
  bool ran = true;
  if (!nothing) {
    auto result = exec_queue_.Run("nft", args);
    if (!result) {
      DefaultLog().Repeated(LogLevel::kWarn, "exec failed (ignored)",
                            {{"cmd", "nft"}, {"error", result.error().message()}});
    }
    ran = result.has_value();
  }
  // The remembered pairs follow what the kernel holds. A failed transaction
  // changed nothing; an allowed MAC without a pair in the table stays
  // remembered, so that its address, once known, gives it one.
  if (ran) {
    for (const std::string& at : dropped_downloads) contents_.downloads.erase(at);
    if (take_download) contents_.downloads[address] = key;
  }
  if (!adding) {
    contents_.clients.erase(key);
    if (ran) contents_.carried.erase(NormalizeMAC(key));
  } else {
    contents_.clients[key] = ran ? address : old;
  }
}

Result<std::map<std::string, ClientTraffic>> FirewallManager::ReadClientTraffic() {
  MutexLock lock(mu_);
  return readTrafficLocked();
}

Result<std::map<std::string, ClientTraffic>> FirewallManager::readTrafficLocked() {
  // Every counter of the table in one listing, whatever the number of phones.
  auto listed = exec_queue_.Run("nft", Args{"-j", "list", "counters", "table", kFamily, kTable});
  if (!listed) return Wrap("read client counters", listed.error());
  std::map<std::string, uint64_t> bytes;  // by counter name
  try {
    const Json doc = Json::parse(*listed);
    for (const Json& item : doc.at("nftables")) {
      if (!item.contains("counter")) continue;
      const Json& counter = item.at("counter");
      bytes[counter.at("name").get<std::string>()] = counter.at("bytes").get<uint64_t>();
    }
  } catch (const Json::exception& e) {
    return Fail(std::string("read client counters: ") + e.what());
  }
  std::map<std::string, ClientTraffic> out;
  for (const auto& [mac, ip] : contents_.clients) {
    const auto up = bytes.find(CounterName(mac, "up"));
    const auto down = bytes.find(CounterName(mac, "down"));
    if (up == bytes.end() || down == bytes.end()) continue;
    ClientTraffic traffic{up->second, down->second};
    if (const auto carried = contents_.carried.find(NormalizeMAC(mac)); carried != contents_.carried.end()) {
      traffic.up += carried->second.up;
      traffic.down += carried->second.down;
    }
    out[NormalizeMAC(mac)] = traffic;
  }
  return out;
}

Result<void> FirewallManager::AllowClient(const std::string& mac, const std::string& ip) {
  MutexLock lock(mu_);
  editClient(true, "firewall: allowing client", mac, ip);
  return {};
}

Result<void> FirewallManager::BlockClient(const std::string& mac, const std::string& ip) {
  MutexLock lock(mu_);
  editClient(false, "firewall: blocking client", mac, ip);
  return {};
}

Result<void> FirewallManager::RestoreClients(std::span<const ClientAddress> allowed,
                                             std::span<const ClientAddress> ended) {
  MutexLock lock(mu_);
  DefaultLog().Info("firewall: restoring clients",
                    {{"allowed", static_cast<int64_t>(allowed.size())}, {"ended", static_cast<int64_t>(ended.size())}});
  std::map<std::string, std::string> fresh;            // lower-case MAC -> address, for the one transaction
  std::map<std::string, std::string> fresh_downloads;  // address -> lower-case MAC
  std::vector<const ClientAddress*> one_by_one;
  for (const ClientAddress& c : allowed) {
    const bool plain = IsValidMAC(c.mac) && IsIPv4Address(c.ip);
    const std::string key = plain ? Lower(NormalizeMAC(c.mac)) : "";
    if (!plain || contents_.clients.contains(key) || fresh.contains(key) || contents_.downloads.contains(c.ip) ||
        fresh_downloads.contains(c.ip)) {
      one_by_one.push_back(&c);
      continue;
    }
    fresh[key] = c.ip;
    fresh_downloads[c.ip] = key;
  }
  Result<void> result;
  if (!fresh.empty()) {
    std::string script;
    std::set<std::string> pairs, uploads, downloads;
    for (const auto& [mac, ip] : fresh) {
      script += ScriptLine(TableArgs("add", "counter", {CounterName(mac, "up")}));
      script += ScriptLine(TableArgs("add", "counter", {CounterName(mac, "down")}));
      pairs.insert(Pair(mac, ip));
      uploads.insert(CounterElement(Pair(mac, ip), CounterName(mac, "up")));
      downloads.insert(CounterElement(ip, CounterName(mac, "down")));
    }
    script += ScriptLine(TableArgs("add", "element", {"allowed_clients", Elements(pairs)}));
    script += ScriptLine(TableArgs("add", "element", {"client_up", Elements(uploads)}));
    script += ScriptLine(TableArgs("add", "element", {"client_down", Elements(downloads)}));
    if (auto ran = RunScript(exec_queue_, kNftScript, script); ran) {
      contents_.clients.insert(fresh.begin(), fresh.end());
      contents_.downloads.insert(fresh_downloads.begin(), fresh_downloads.end());
    } else {
      DefaultLog().Error("firewall: failed to restore clients", {{"error", ran.error().error.message()}});
      for (const auto& [mac, ip] : fresh) contents_.clients.emplace(mac, "");
      result = Wrap("restore clients", ran.error().error);
    }
  }
  for (const ClientAddress* c : one_by_one) editClient(true, "firewall: allowing client", c->mac, c->ip);
  for (const ClientAddress& c : ended) {
    if (IsValidMAC(c.mac) && contents_.clients.contains(Lower(NormalizeMAC(c.mac)))) {
      editClient(false, "firewall: blocking client", c.mac, c.ip);
    }
  }
  return result;
}

Result<void> FirewallManager::editSet(std::string_view verb, std::set<std::string> Contents::*set,
                                      std::string_view set_name, std::string_view log_msg,
                                      std::string_view error_context, const Entry& entry) {
  DefaultLog().Info(log_msg, {{std::string(entry.log_key), entry.text}});
  const std::string context = std::string(error_context) + " " + entry.text;
  if (!entry.element) return Wrap(context, Error(entry.invalid));
  const std::string& element = *entry.element;
  MutexLock lock(mu_);
  const std::string set_text(set_name);
  Args args;
  if (verb == "remove") {
    // A delete after an add of the same element: one that is not there fails nothing.
    args = TableArgs("add", "element", {set_text, Element(element)});
    args.push_back(";");
    const Args del = TableArgs("delete", "element", {set_text, Element(element)});
    args.insert(args.end(), del.begin(), del.end());
  } else {
    args = TableArgs(verb, "element", {set_text, Element(element)});
  }
  auto ran = exec_queue_.Run("nft", args);
  if (verb != "add") {
    (contents_.*set).erase(element);
  } else if (ran) {
    (contents_.*set).insert(element);
  }
  QL_CHECK_WRAP(context, ran);
  return {};
}

FirewallManager::Entry FirewallManager::AddressEntry(const std::string& ip) {
  return {"ip", ip, IsIPv4AddressOrPrefix(ip) ? std::optional(ip) : std::nullopt, "not an IPv4 address"};
}

FirewallManager::Entry FirewallManager::MACEntry(const std::string& mac) {
  return {"mac", mac, IsValidMAC(mac) ? std::optional(Lower(NormalizeMAC(mac))) : std::nullopt, "not a MAC address"};
}

Result<void> FirewallManager::AddWalledGardenIP(const std::string& ip) {
  return editSet("add", &Contents::walled_garden, "walled_garden", "firewall: adding walled garden IP",
                 "add walled garden ip", AddressEntry(ip));
}

Result<void> FirewallManager::RemoveWalledGardenIP(const std::string& ip) {
  return editSet("delete", &Contents::walled_garden, "walled_garden", "firewall: removing walled garden IP",
                 "remove walled garden ip", AddressEntry(ip));
}

Result<void> FirewallManager::AddBlockedDomainIP(const std::string& ip) {
  return editSet("add", &Contents::blocked_sites, "blocked_sites", "firewall: adding blocked site IP",
                 "add blocked site ip", AddressEntry(ip));
}

Result<void> FirewallManager::RemoveBlockedDomainIP(const std::string& ip) {
  return editSet("delete", &Contents::blocked_sites, "blocked_sites", "firewall: removing blocked site IP",
                 "remove blocked site ip", AddressEntry(ip));
}

Result<void> FirewallManager::AddTrustedMAC(const std::string& mac) {
  return editSet("add", &Contents::trusted_macs, "trusted_macs", "firewall: adding trusted device",
                 "add trusted device", MACEntry(mac));
}

Result<void> FirewallManager::RemoveTrustedMAC(const std::string& mac) {
  return editSet("remove", &Contents::trusted_macs, "trusted_macs", "firewall: removing trusted device",
                 "remove trusted device", MACEntry(mac));
}

Result<void> FirewallManager::Cleanup() {
  MutexLock lock(mu_);
  DefaultLog().Info("firewall: cleaning up");
  exec_queue_.RunIgnoreError("nft", TableArgs("delete", "table", {}));
  contents_ = {};
  built_ = false;
  DefaultLog().Info("firewall: cleanup complete");
  return {};
}

}  // namespace quenlark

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

// The names of a client's kernel objects, from its lower-case MAC
// "aa:bb:cc:dd:ee:ff": its counter of one direction ("up" or "down"),
// "c_aabbccddeeff_up", and its quota, "q_aabbccddeeff".
std::string MACDigits(const std::string& mac) {
  std::string digits;
  for (char c : mac) {
    if (c != ':') digits += c;
  }
  return digits;
}
std::string CounterName(const std::string& mac, std::string_view direction) {
  return "c_" + MACDigits(mac) + "_" + std::string(direction);
}
std::string QuotaName(const std::string& mac) { return "q_" + MACDigits(mac); }

// The lower-case MAC and direction a counter's name stands for; none for a
// name CounterName does not make.
std::optional<std::pair<std::string, std::string_view>> CounterOwner(std::string_view name) {
  constexpr size_t kDigits = 12;
  if (!name.starts_with("c_") || name.size() < 2 + kDigits + 1 || name[2 + kDigits] != '_') return std::nullopt;
  const std::string_view direction = name.substr(2 + kDigits + 1);
  if (direction != "up" && direction != "down") return std::nullopt;
  std::string mac;
  for (size_t i = 0; i < kDigits; ++i) {
    const char c = name[2 + i];
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    if (i > 0 && i % 2 == 0) mac += ':';
    mac += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return std::pair{mac, direction == "up" ? std::string_view("up") : std::string_view("down")};
}

// "add counter NAME [{ packets 0 bytes N }]": a counter made with these
// bytes, left as it is when it exists.
Args AddCounterArgs(const std::string& name, uint64_t bytes) {
  if (bytes == 0) return TableArgs("add", "counter", {name});
  return TableArgs("add", "counter", {name, "{ packets 0 bytes " + std::to_string(bytes) + " }"});
}
// A quota that matches (and so drops) once `used` plus what it sees reaches
// `limit`. Given again for a quota that exists, only the limit changes: the
// count goes on. The kernel refuses a count past the limit: one used up
// starts at its limit.
std::string QuotaValue(uint64_t limit, uint64_t used) {
  return "{ over " + std::to_string(limit) + " bytes used " + std::to_string(std::min(used, limit)) + " bytes }";
}

// "key : \"object\"": one element of a map to named objects.
std::string ObjectElement(const std::string& key, const std::string& object) { return key + " : \"" + object + "\""; }

// Allowed clients' objects for one nft file: each one's counters, starting
// from what it has counted so far, its quota when it has a limit, and its
// map elements, each map's in one line.
class ClientObjects {
 public:
  void Add(const std::string& mac, const std::string& ip, const ClientTraffic& so_far, uint64_t limit) {
    objects_ += ScriptLine(AddCounterArgs(CounterName(mac, "up"), so_far.up));
    objects_ += ScriptLine(AddCounterArgs(CounterName(mac, "down"), so_far.down));
    if (limit > 0) objects_ += ScriptLine(TableArgs("add", "quota", {QuotaName(mac), QuotaValue(limit, so_far.total())}));
    if (ip.empty()) return;
    pairs_.insert(Pair(mac, ip));
    uploads_.insert(ObjectElement(Pair(mac, ip), CounterName(mac, "up")));
    if (limit > 0) quota_uploads_.insert(ObjectElement(Pair(mac, ip), QuotaName(mac)));
  }
  // The address `ip` is counted as `mac`'s download.
  void AddDownload(const std::string& ip, const std::string& mac, bool limited) {
    downloads_.insert(ObjectElement(ip, CounterName(mac, "down")));
    if (limited) quota_downloads_.insert(ObjectElement(ip, QuotaName(mac)));
  }
  // The objects' lines, then the elements'.
  std::string Script() const {
    std::string script = objects_;
    const std::pair<const char*, const std::set<std::string>&> maps[] = {{"allowed_clients", pairs_},
                                                                         {"client_up", uploads_},
                                                                         {"client_down", downloads_},
                                                                         {"client_quota_up", quota_uploads_},
                                                                         {"client_quota_down", quota_downloads_}};
    for (const auto& [name, elements] : maps) script += ElementsLine(name, elements);
    return script;
  }

  static std::string ElementsLine(const char* set, const std::set<std::string>& elements) {
    return elements.empty() ? "" : ScriptLine(TableArgs("add", "element", {set, Elements(elements)}));
  }

 private:
  std::string objects_;
  std::set<std::string> pairs_, uploads_, downloads_, quota_uploads_, quota_downloads_;
};

// The DNS bound of unpaid phones: one limit per phone and direction, kept
// in a set that forgets a phone a minute after its last query.
constexpr char kUnpaidDNSMark[] = "0x00010000";
constexpr char kKeepOtherMarks[] = "0xfffeffff";
const char kDNSPorts[] = "{ tcp, udp }";
std::string UnpaidDNSLimit(std::string_view key) {
  return "{ " + std::string(key) + " limit rate over " + std::to_string(kUnpaidDNSBytesPerSec) +
         " bytes/second burst " + std::to_string(kUnpaidDNSBurstBytes) + " bytes }";
}
constexpr char kUnpaidDNSSet[] = "size 65535; flags dynamic,timeout; timeout 1m;";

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
  // A table still here outlived a run that did not stop cleanly: its
  // counters hold the bytes moved since that run last saved them.
  earlier_run_.clear();
  if (auto left = listCountersLocked(); left) {
    for (const auto& [mac, traffic] : *left) earlier_run_[NormalizeMAC(mac)] = traffic;
  }
  if (!earlier_run_.empty()) {
    DefaultLog().Info("firewall: took over counts of an earlier run",
                      {{"clients", static_cast<int64_t>(earlier_run_.size())}});
  }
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
      {TableArgs("add", "map", {"client_quota_up", "{ type ether_addr . ipv4_addr : quota; }"}),
       "create client_quota_up map"},
      {TableArgs("add", "map", {"client_quota_down", "{ type ipv4_addr : quota; }"}), "create client_quota_down map"},
      // One rule a direction counts and, for a phone with a limit, holds to
      // its quota: the quota sees exactly the packets its counter counts, so
      // the two agree to the byte, and the packet that reaches the limit is
      // dropped. A phone without a quota ends the rule at the quota's lookup
      // after being counted; one without a counter, at the counter's.
      {rule("forward", {"oifname", "@wan_interfaces", "counter", "name", "ether", "saddr", ".", "ip", "saddr", "map",
                        "@client_up", "quota", "name", "ether", "saddr", ".", "ip", "saddr", "map", "@client_quota_up",
                        "drop"}),
       "forward count upload rule"},
      {rule("forward", {"iifname", "@wan_interfaces", "ct", "state", "established,related", "counter", "name", "ip",
                        "daddr", "map", "@client_down", "quota", "name", "ip", "daddr", "map", "@client_quota_down",
                        "drop"}),
       "forward count download rule"},
      {rule("forward", {"ct", "state", "established,related", "accept"}), "forward established rule"},
      // From the WAN only replies pass: a host upstream that routes to the
      // LAN must not open connections to the phones.
      {rule("forward", {"iifname", "@wan_interfaces", "drop"}), "forward wan-in rule"},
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
      // The gateway answers every name for every phone: without a bound an
      // unpaid phone could carry any traffic inside DNS. Queries are bounded
      // per MAC; the answers, which have no MAC yet on the way out, per
      // address, and only on the flows whose queries came from an unpaid
      // phone (marked in the flow's conntrack entry).
      {TableArgs("add", "set", {"dns_queries", "{ type ether_addr; " + std::string(kUnpaidDNSSet) + " }"}),
       "create dns_queries set"},
      {TableArgs("add", "set", {"dns_answers", "{ type ipv4_addr; " + std::string(kUnpaidDNSSet) + " }"}),
       "create dns_answers set"},
      {TableArgs("add", "chain", {"input", "{ type filter hook input priority 0; policy accept; }"}),
       "create input chain"},
      {rule("input", {"iifname", lan, "meta", "l4proto", kDNSPorts, "th", "dport", "53", "ether", "saddr", ".", "ip",
                      "saddr", "@allowed_clients", "ct", "mark", "set", "ct", "mark", "and", kKeepOtherMarks,
                      "accept"}),
       "input dns allowed clients"},
      {rule("input", {"iifname", lan, "meta", "l4proto", kDNSPorts, "th", "dport", "53", "ether", "saddr",
                      "@trusted_macs", "ct", "mark", "set", "ct", "mark", "and", kKeepOtherMarks, "accept"}),
       "input dns trusted macs"},
      {rule("input", {"iifname", lan, "meta", "l4proto", kDNSPorts, "th", "dport", "53", "ct", "mark", "set", "ct",
                      "mark", "or", kUnpaidDNSMark, "update", "@dns_queries", UnpaidDNSLimit("ether saddr"), "drop"}),
       "input dns unpaid limit"},
      {TableArgs("add", "chain", {"output", "{ type filter hook output priority 0; policy accept; }"}),
       "create output chain"},
      {rule("output", {"oifname", lan, "meta", "l4proto", kDNSPorts, "th", "sport", "53", "ct", "mark", "and",
                       kUnpaidDNSMark, "!=", "0", "update", "@dns_answers", UnpaidDNSLimit("ip daddr"), "drop"}),
       "output dns unpaid limit"},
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
  // The new table's counters and quotas go on from what the old ones
  // counted, so that the totals never go back and the limits hold.
  std::map<std::string, ClientTraffic> counted;
  if (built_) counted = listCountersLocked().value_or(std::map<std::string, ClientTraffic>{});
  // The kernel applies the whole file as one transaction.
  std::string script = AddTableLine() + StepLines(buildSteps(next));
  ClientObjects clients;
  for (const auto& [mac, ip] : contents_.clients) {
    const auto limit = contents_.limits.find(mac);
    clients.Add(mac, ip, counted.contains(mac) ? counted.at(mac) : ClientTraffic{},
                limit == contents_.limits.end() ? 0 : limit->second);
  }
  for (const auto& [ip, mac] : contents_.downloads) clients.AddDownload(ip, mac, contents_.limits.contains(mac));
  script += clients.Script();
  script += ClientObjects::ElementsLine("trusted_macs", contents_.trusted_macs);
  script += ClientObjects::ElementsLine("walled_garden", contents_.walled_garden);
  script += ClientObjects::ElementsLine("blocked_sites", contents_.blocked_sites);
  if (auto ran = RunScript(exec_queue_, kNftScript, script); !ran) return Wrap("rebuild firewall", ran.error().error);
  at_ = next;
  built_ = true;
  DefaultLog().Info("firewall: rebuild complete", {{"clients", static_cast<int64_t>(contents_.clients.size())}});
  return {};
}

void FirewallManager::editClient(bool adding, std::string_view log_msg, const std::string& mac, const std::string& ip,
                                 const ClientData& data) {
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
  const std::string quota = QuotaName(key);
  const bool had_quota = contents_.limits.contains(key);
  const bool wants_quota = adding && data.limit > 0;

  // The map elements a MAC holds for its pair at `at`, and for the download
  // address `at` when it is the one counted there.
  using Elements = std::vector<std::pair<std::string, std::string>>;  // map, element
  const auto pair_elements = [&](Elements& out, const std::string& owner, const std::string& at, bool limited) {
    out.emplace_back("allowed_clients", Pair(owner, at));
    out.emplace_back("client_up", ObjectElement(Pair(owner, at), CounterName(owner, "up")));
    if (limited) out.emplace_back("client_quota_up", ObjectElement(Pair(owner, at), QuotaName(owner)));
  };
  const auto download_elements = [&](Elements& out, const std::string& owner, const std::string& at, bool limited) {
    out.emplace_back("client_down", ObjectElement(at, CounterName(owner, "down")));
    if (limited) out.emplace_back("client_quota_down", ObjectElement(at, QuotaName(owner)));
  };
  // What the table holds for the MAC now, and what it must hold after.
  // The download map holds one phone per address: another MAC's elements
  // for the address go when this one takes it.
  Elements before, after;
  std::set<std::string> dropped_downloads;
  const std::map<std::string, std::string>& downloads = contents_.downloads;
  if (!old.empty()) pair_elements(before, key, old, had_quota);
  for (const auto& [at, owner] : downloads) {
    if (owner == key) download_elements(before, key, at, had_quota);
  }
  // Blocking removes the pair at the address the caller knew too.
  if (!adding && !address.empty() && address != old) pair_elements(before, key, address, had_quota);
  if (adding && !address.empty()) {
    const auto owner = downloads.find(address);
    if (owner != downloads.end() && owner->second != key) {
      download_elements(before, owner->second, address, contents_.limits.contains(owner->second));
      dropped_downloads.insert(address);
    }
    pair_elements(after, key, address, wants_quota);
    download_elements(after, key, address, wants_quota);
  }
  for (const auto& [at, owner] : downloads) {
    if (owner == key && !(adding && at == address)) dropped_downloads.insert(at);
  }

  // One command, one transaction: the MAC's earlier elements go and its new
  // ones come at once. Deleting something that is not there fails the whole
  // transaction, so each delete follows an add of the same thing: the two
  // remove it whether it was there or not. The counters (and the quota)
  // stay while the MAC is allowed, so a new address keeps the bytes counted
  // at the old one.
  Args args;
  const auto append = [&](const Args& one) {
    if (!args.empty()) args.push_back(";");
    args.insert(args.end(), one.begin(), one.end());
  };
  const auto command = [&](std::string_view verb, std::string_view kind, std::initializer_list<std::string> rest) {
    append(TableArgs(verb, kind, rest));
  };
  // "add counter" leaves a counter that is there as it is, and "add quota"
  // changes only the limit of one that is there.
  append(AddCounterArgs(up, 0));
  append(AddCounterArgs(down, data.used));
  if (wants_quota) {
    // A quota new to counters that already count starts from their count.
    uint64_t used = data.used;
    if (!had_quota && held != contents_.clients.end()) {
      if (auto counted = listCountersLocked(); counted && counted->contains(key)) used = counted->at(key).total();
    }
    command("add", "quota", {quota, QuotaValue(data.limit, used)});
  }
  for (const auto& [map, element] : before) {
    if (std::ranges::find(after, std::pair{map, element}) != after.end()) continue;
    command("add", "element", {map, Element(element)});
    command("delete", "element", {map, Element(element)});
  }
  for (const auto& [map, element] : after) command("add", "element", {map, Element(element)});
  if (had_quota && !wants_quota) {
    command("add", "quota", {quota, QuotaValue(0, 0)});
    command("delete", "quota", {quota});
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
  if (ran && !nothing) {
    for (const std::string& at : dropped_downloads) contents_.downloads.erase(at);
    if (adding && !address.empty()) contents_.downloads[address] = key;
    if (wants_quota) {
      contents_.limits[key] = data.limit;
    } else {
      contents_.limits.erase(key);
    }
  }
  if (!adding) {
    contents_.clients.erase(key);
    contents_.limits.erase(key);
  } else {
    contents_.clients[key] = ran ? address : old;
  }
}

Result<std::map<std::string, ClientTraffic>> FirewallManager::ReadClientTraffic() {
  MutexLock lock(mu_);
  return readTrafficLocked();
}

Result<std::map<std::string, ClientTraffic>> FirewallManager::listCountersLocked() {
  // Every counter of the table in one listing, whatever the number of phones.
  auto listed = exec_queue_.Run("nft", Args{"-j", "list", "counters", "table", kFamily, kTable});
  if (!listed) return Wrap("read client counters", listed.error());
  std::map<std::string, ClientTraffic> out;
  try {
    const Json doc = Json::parse(*listed);
    for (const Json& item : doc.at("nftables")) {
      if (!item.contains("counter")) continue;
      const Json& counter = item.at("counter");
      const auto owner = CounterOwner(counter.at("name").get<std::string>());
      if (!owner) continue;
      const uint64_t bytes = counter.at("bytes").get<uint64_t>();
      (owner->second == "up" ? out[owner->first].up : out[owner->first].down) = bytes;
    }
  } catch (const Json::exception& e) {
    return Fail(std::string("read client counters: ") + e.what());
  }
  return out;
}

Result<std::map<std::string, ClientTraffic>> FirewallManager::readTrafficLocked() {
  const auto counted = QL_TRY(listCountersLocked());
  std::map<std::string, ClientTraffic> out;
  for (const auto& [mac, ip] : contents_.clients) {
    if (const auto found = counted.find(mac); found != counted.end()) out[NormalizeMAC(mac)] = found->second;
  }
  return out;
}

std::map<std::string, ClientTraffic> FirewallManager::EarlierRunTraffic() const {
  MutexLock lock(mu_);
  return earlier_run_;
}

Result<void> FirewallManager::AllowClient(const std::string& mac, const std::string& ip, const ClientData& data) {
  MutexLock lock(mu_);
  editClient(true, "firewall: allowing client", mac, ip, data);
  return {};
}

Result<void> FirewallManager::BlockClient(const std::string& mac, const std::string& ip) {
  MutexLock lock(mu_);
  editClient(false, "firewall: blocking client", mac, ip, {});
  return {};
}

Result<void> FirewallManager::RestoreClients(std::span<const ClientAddress> allowed,
                                             std::span<const ClientAddress> ended) {
  MutexLock lock(mu_);
  DefaultLog().Info("firewall: restoring clients",
                    {{"allowed", static_cast<int64_t>(allowed.size())}, {"ended", static_cast<int64_t>(ended.size())}});
  std::map<std::string, const ClientAddress*> fresh;  // lower-case MAC -> client, for the one transaction
  std::set<std::string> fresh_addresses;
  std::vector<const ClientAddress*> one_by_one;
  for (const ClientAddress& c : allowed) {
    const bool plain = IsValidMAC(c.mac) && IsIPv4Address(c.ip);
    const std::string key = plain ? Lower(NormalizeMAC(c.mac)) : "";
    if (!plain || contents_.clients.contains(key) || fresh.contains(key) || contents_.downloads.contains(c.ip) ||
        fresh_addresses.contains(c.ip)) {
      one_by_one.push_back(&c);
      continue;
    }
    fresh[key] = &c;
    fresh_addresses.insert(c.ip);
  }
  Result<void> result;
  if (!fresh.empty()) {
    // The same objects an AllowClient makes: counters from the usage so far,
    // a quota for a limit.
    ClientObjects objects;
    for (const auto& [mac, c] : fresh) {
      objects.Add(mac, c->ip, ClientTraffic{.up = 0, .down = c->data.used}, c->data.limit);
      objects.AddDownload(c->ip, mac, c->data.limit > 0);
    }
    if (auto ran = RunScript(exec_queue_, kNftScript, objects.Script()); ran) {
      for (const auto& [mac, c] : fresh) {
        contents_.clients.emplace(mac, c->ip);
        contents_.downloads.emplace(c->ip, mac);
        if (c->data.limit > 0) contents_.limits[mac] = c->data.limit;
      }
    } else {
      DefaultLog().Error("firewall: failed to restore clients", {{"error", ran.error().error.message()}});
      for (const auto& [mac, c] : fresh) contents_.clients.emplace(mac, "");
      result = Wrap("restore clients", ran.error().error);
    }
  }
  for (const ClientAddress* c : one_by_one) editClient(true, "firewall: allowing client", c->mac, c->ip, c->data);
  for (const ClientAddress& c : ended) {
    if (IsValidMAC(c.mac) && contents_.clients.contains(Lower(NormalizeMAC(c.mac)))) {
      editClient(false, "firewall: blocking client", c.mac, c.ip, {});
    }
  }
  return result;
}

Result<void> FirewallManager::editSet(SetEdit edit, std::set<std::string> Contents::*set,
                                      std::string_view set_name, std::string_view log_msg,
                                      std::string_view error_context, const Entry& entry) {
  DefaultLog().Info(log_msg, {{std::string(entry.log_key), entry.text}});
  const std::string context = std::string(error_context) + " " + entry.text;
  if (!entry.element) return Wrap(context, Error(entry.invalid));
  const std::string& element = *entry.element;
  MutexLock lock(mu_);
  const std::string set_text(set_name);
  Args args = TableArgs(edit == SetEdit::kAdd ? "add" : "delete", "element", {set_text, Element(element)});
  if (edit == SetEdit::kRemove) {
    // A delete after an add of the same element: one that is not there fails nothing.
    Args add_first = TableArgs("add", "element", {set_text, Element(element)});
    add_first.push_back(";");
    args.insert(args.begin(), add_first.begin(), add_first.end());
  }
  auto ran = exec_queue_.Run("nft", args);
  if (edit != SetEdit::kAdd) {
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
  return editSet(SetEdit::kAdd, &Contents::walled_garden, "walled_garden", "firewall: adding walled garden IP",
                 "add walled garden ip", AddressEntry(ip));
}

Result<void> FirewallManager::RemoveWalledGardenIP(const std::string& ip) {
  return editSet(SetEdit::kDelete, &Contents::walled_garden, "walled_garden", "firewall: removing walled garden IP",
                 "remove walled garden ip", AddressEntry(ip));
}

Result<void> FirewallManager::AddBlockedDomainIP(const std::string& ip) {
  return editSet(SetEdit::kAdd, &Contents::blocked_sites, "blocked_sites", "firewall: adding blocked site IP",
                 "add blocked site ip", AddressEntry(ip));
}

Result<void> FirewallManager::RemoveBlockedDomainIP(const std::string& ip) {
  return editSet(SetEdit::kDelete, &Contents::blocked_sites, "blocked_sites", "firewall: removing blocked site IP",
                 "remove blocked site ip", AddressEntry(ip));
}

Result<void> FirewallManager::AddTrustedMAC(const std::string& mac) {
  return editSet(SetEdit::kAdd, &Contents::trusted_macs, "trusted_macs", "firewall: adding trusted device",
                 "add trusted device", MACEntry(mac));
}

Result<void> FirewallManager::RemoveTrustedMAC(const std::string& mac) {
  return editSet(SetEdit::kRemove, &Contents::trusted_macs, "trusted_macs", "firewall: removing trusted device",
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

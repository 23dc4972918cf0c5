#include "network/firewall.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "core/logger.h"
#include "core/mac.h"
#include "core/number.h"
#include "network/command_steps.h"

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

std::string Lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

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
    : lan_interface_(std::move(lan_interface)),
      wan_interface_(std::move(wan_interface)),
      gateway_ip_(std::move(gateway_ip)),
      exec_queue_(runner) {
  if (gateway_ip_.empty()) {
    DefaultLog().Warn("firewall: no gateway IP configured, defaulting to 10.0.0.1");
    gateway_ip_ = kDefaultGatewayIP;
  }
}

Result<void> FirewallManager::Init() {
  DefaultLog().Info("firewall: initializing nftables rules",
                    {{"lan", lan_interface_}, {"wan", wan_interface_}, {"gateway", gateway_ip_}});
  QL_CHECK_WRAP("enable ip forwarding", exec_queue_.Run("sysctl", {"-w", "net.ipv4.ip_forward=1"}));
  exec_queue_.RunIgnoreError("nft", TableArgs("delete", "table", {}));
  QL_CHECK(initSequential());
  DefaultLog().Info("firewall: initialization complete");
  return {};
}

Result<void> FirewallManager::initSequential() {
  const std::string& lan = lan_interface_;
  const std::string dns_to = gateway_ip_ + ":53";
  const std::string http_to = gateway_ip_ + ":80";
  auto rule = [](std::string chain, std::initializer_list<std::string> match) {
    Args args = TableArgs("add", "rule", {std::move(chain)});
    args.insert(args.end(), match.begin(), match.end());
    return args;
  };
  const CommandStep steps[] = {
      {TableArgs("delete", "table", {}), nullptr},
      {TableArgs("create", "table", {}), "create table"},
      {TableArgs("add", "set", {"allowed_macs", "{ type ether_addr; }"}), "create allowed_macs set"},
      {TableArgs("add", "set", {"wan_interfaces", "{ type ifname; }"}), "create wan_interfaces set"},
      {TableArgs("add", "element", {"wan_interfaces", Element(wan_interface_)}), "add wan interface"},
      {TableArgs("add", "set", {"walled_garden", "{ type ipv4_addr; flags interval; }"}), "create walled_garden set"},
      {TableArgs("add", "set", {"allowed_ips", "{ type ipv4_addr; }"}), "create allowed_ips set"},
      {TableArgs("add", "set", {"blocked_sites", "{ type ipv4_addr; flags interval; }"}), "create blocked_sites set"},
      {TableArgs("add", "chain", {"forward", "{ type filter hook forward priority 0; policy drop; }"}),
       "create forward chain"},
      {rule("forward", {"ct", "state", "established,related", "accept"}), "forward established rule"},
      {rule("forward", {"iifname", "@wan_interfaces", "accept"}), "forward wan-in rule"},
      {rule("forward", {"ip", "daddr", "@blocked_sites", "oifname", "@wan_interfaces", "drop"}),
       "forward blocked sites rule"},
      {rule("forward", {"ip", "daddr", "@walled_garden", "oifname", "@wan_interfaces", "accept"}),
       "forward walled garden rule"},
      {rule("forward", {"ether", "saddr", "@allowed_macs", "oifname", "@wan_interfaces", "accept"}),
       "forward allowed macs rule"},
      {rule("forward", {"ip", "saddr", "@allowed_ips", "oifname", "@wan_interfaces", "accept"}),
       "forward allowed ips rule"},
      {rule("forward", {"oifname", "@wan_interfaces", "reject"}), "forward reject rule"},
      {rule("forward", {"accept"}), "forward lan accept rule"},
      {TableArgs("add", "chain", {"prerouting", "{ type nat hook prerouting priority dstnat; policy accept; }"}),
       "create prerouting chain"},
      {rule("prerouting", {"iifname", lan, "ether", "saddr", "@allowed_macs", "accept"}), "prerouting skip authed mac"},
      {rule("prerouting", {"iifname", lan, "ip", "saddr", "@allowed_ips", "accept"}), "prerouting skip authed ip"},
      {rule("prerouting", {"iifname", lan, "ip", "daddr", "@walled_garden", "accept"}),
       "prerouting skip walled garden"},
      {rule("prerouting", {"iifname", lan, "ip", "daddr", gateway_ip_, "accept"}), "prerouting skip gateway"},
      {rule("prerouting", {"iifname", lan, "udp", "dport", "53", "dnat", "ip", "to", dns_to}), "dns udp redirect"},
      {rule("prerouting", {"iifname", lan, "tcp", "dport", "53", "dnat", "ip", "to", dns_to}), "dns tcp redirect"},
      {rule("prerouting", {"iifname", lan, "tcp", "dport", "80", "dnat", "ip", "to", http_to}), "http redirect"},
      // HTTPS goes to the portal's plain HTTP port: the gateway holds no certificate for the sites asked for.
      {rule("prerouting", {"iifname", lan, "tcp", "dport", "443", "dnat", "ip", "to", http_to}), "https redirect"},
      {TableArgs("add", "chain", {"postrouting", "{ type nat hook postrouting priority srcnat; policy accept; }"}),
       "create postrouting chain"},
      {rule("postrouting", {"oifname", "@wan_interfaces", "masquerade"}), "masquerade rule"},
  };
  return RunSteps(exec_queue_, "nft", steps);
}

void FirewallManager::editClient(std::string_view verb, std::string_view log_msg, const std::string& mac,
                                 const std::string& ip) {
  const std::string lower_mac = Lower(mac);
  DefaultLog().Info(log_msg, {{"mac", lower_mac}, {"ip", ip}});
  if (IsValidMAC(mac)) {
    exec_queue_.RunIgnoreError("nft", TableArgs(verb, "element", {"allowed_macs", Element(Lower(NormalizeMAC(mac)))}));
  } else {
    DefaultLog().Warn("firewall: invalid client MAC ignored", {{"mac", mac}});
  }
  if (ip.empty()) return;
  if (IsIPv4Address(ip)) {
    exec_queue_.RunIgnoreError("nft", TableArgs(verb, "element", {"allowed_ips", Element(ip)}));
  } else {
    DefaultLog().Warn("firewall: invalid client IP ignored", {{"mac", lower_mac}, {"ip", ip}});
  }
}

Result<void> FirewallManager::AllowClient(const std::string& mac, const std::string& ip) {
  editClient("add", "firewall: allowing client", mac, ip);
  return {};
}

Result<void> FirewallManager::BlockClient(const std::string& mac, const std::string& ip) {
  editClient("delete", "firewall: blocking client", mac, ip);
  return {};
}

Result<void> FirewallManager::editAddressSet(std::string_view verb, std::string_view set, std::string_view log_msg,
                                             std::string_view error_context, const std::string& ip) {
  DefaultLog().Info(log_msg, {{"ip", ip}});
  const std::string context = std::string(error_context) + " " + ip;
  if (!IsIPv4AddressOrPrefix(ip)) return Wrap(context, Error("not an IPv4 address"));
  QL_CHECK_WRAP(context, exec_queue_.Run("nft", TableArgs(verb, "element", {std::string(set), Element(ip)})));
  return {};
}

Result<void> FirewallManager::AddWalledGardenIP(const std::string& ip) {
  return editAddressSet("add", "walled_garden", "firewall: adding walled garden IP", "add walled garden ip", ip);
}

Result<void> FirewallManager::RemoveWalledGardenIP(const std::string& ip) {
  return editAddressSet("delete", "walled_garden", "firewall: removing walled garden IP", "remove walled garden ip",
                        ip);
}

Result<void> FirewallManager::AddBlockedDomainIP(const std::string& ip) {
  return editAddressSet("add", "blocked_sites", "firewall: adding blocked site IP", "add blocked site ip", ip);
}

Result<void> FirewallManager::RemoveBlockedDomainIP(const std::string& ip) {
  return editAddressSet("delete", "blocked_sites", "firewall: removing blocked site IP", "remove blocked site ip", ip);
}

Result<void> FirewallManager::Cleanup() {
  DefaultLog().Info("firewall: cleaning up");
  exec_queue_.RunIgnoreError("nft", TableArgs("delete", "table", {}));
  DefaultLog().Info("firewall: cleanup complete");
  return {};
}

}  // namespace quenlark

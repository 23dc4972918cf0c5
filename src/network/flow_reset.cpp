#include "network/flow_reset.h"

#include "core/logger.h"
#include "network/firewall.h"

namespace quenlark {

namespace {

// conntrack ends with status 1 when its filter matched nothing, saying so
// on standard error; that is the usual case, not a fault.
constexpr std::string_view kNothingDeleted = " 0 flow entries have been deleted";

}  // namespace

Result<void> FlowResettingFirewall::AllowClient(const std::string& mac, const std::string& ip, const ClientData& data) {
  auto allowed = inner_.AllowClient(mac, ip, data);
  if (allowed) deleteFlows(mac, ip, "--dst-nat");
  return allowed;
}

Result<void> FlowResettingFirewall::BlockClient(const std::string& mac, const std::string& ip) {
  auto blocked = inner_.BlockClient(mac, ip);
  if (blocked) deleteFlows(mac, ip, "--src-nat");
  return blocked;
}

void FlowResettingFirewall::deleteFlows(const std::string& mac, const std::string& ip, const char* nat) {
  // Phones get IPv4 addresses on the LAN; anything else names no flow of
  // theirs and never reaches the program as an option.
  if (!IsIPv4Address(ip)) return;
  auto deleted = runner_.Run("conntrack", {"-D", "-s", ip, nat});
  if (deleted || deleted.error().message().find(kNothingDeleted) != std::string::npos) {
    failing_.store(false, std::memory_order_relaxed);
    return;
  }
  const bool repeated = failing_.exchange(true, std::memory_order_relaxed);
  DefaultLog().Log(repeated ? LogLevel::kDebug : LogLevel::kWarn, "firewall: open connections not reset",
                   {{"mac", mac}, {"ip", ip}, {"error", deleted.error().message()}});
}

}  // namespace quenlark

#include "network/flow_reset.h"

#include <algorithm>
#include <set>
#include <sstream>

#include "core/logger.h"
#include "network/command_steps.h"
#include "network/firewall.h"

namespace quenlark {

namespace {

// conntrack ends with status 1 when its filter matched nothing, saying so
// on standard error; that is the usual case, not a fault.
constexpr std::string_view kNothingDeleted = " 0 flow entries have been deleted";

// A deletion's answer with that ending read as kNotFound, here where the
// tool's words are parsed, so the rest decides by kind.
Result<std::string> DeletionResult(Result<std::string> ran) {
  if (!ran && ran.error().message().find(kNothingDeleted) != std::string::npos) {
    return Fail(ran.error().message(), ErrorKind::kNotFound);
  }
  return ran;
}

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

Result<void> FlowResettingFirewall::RestoreClients(std::span<const ClientAddress> allowed,
                                                   std::span<const ClientAddress> ended) {
  auto restored = inner_.RestoreClients(allowed, ended);
  resetMany(allowed, ended, false);
  return restored;
}

Result<void> FlowResettingFirewall::AllowClients(std::span<const ClientAddress> clients) {
  auto allowed = inner_.AllowClients(clients);
  resetMany(clients, {}, true);
  return allowed;
}

Result<void> FlowResettingFirewall::BlockClients(std::span<const ClientAddress> clients) {
  auto blocked = inner_.BlockClients(clients);
  resetMany({}, clients, true);
  return blocked;
}

void FlowResettingFirewall::resetMany(std::span<const ClientAddress> allowed, std::span<const ClientAddress> ended,
                                      bool in_process) {
  // Each deletion makes the kernel walk the whole table (about 12 ms), so a
  // thousand phones would hold the start for seconds, mostly for nothing:
  // after a power cut there are no flows at all. One listing of each kind
  // names the phones that have any, and only those are deleted, in one run.
  std::string lines;
  const auto add = [&](std::span<const ClientAddress> clients, const char* nat) {
    std::set<std::string> wanted;
    for (const ClientAddress& c : clients) {
      if (IsIPv4Address(c.ip)) wanted.insert(c.ip);
    }
    if (wanted.empty()) return;
    if (in_process && many_) {
      auto deleted = many_(wanted, std::string_view(nat) == "--dst-nat" ? FlowNat::kDestination : FlowNat::kSource);
      if (deleted) {
        noteDeletion(std::string(), {{"clients", wanted.size()}});
        return;
      }
      DefaultLog().Debug("firewall: flows not deleted in-process, using conntrack",
                         {{"error", deleted.error().message()}});
    }
    auto listed = runner_.Run("conntrack", {"-L", nat});
    if (!listed) {
      noteDeletion(listed, {{"clients", clients.size()}});
      return;
    }
    std::istringstream flows(*listed);
    for (std::string flow; std::getline(flows, flow);) {
      // The first "src=" of a line is the original direction's source.
      const size_t at = flow.find("src=");
      if (at == std::string::npos) continue;
      const std::string ip = flow.substr(at + 4, flow.find(' ', at) - at - 4);
      if (wanted.erase(ip) > 0) lines += "-D -s " + ip + " " + nat + "\n";
    }
  };
  add(allowed, "--dst-nat");
  add(ended, "--src-nat");
  if (lines.empty()) return;
  ExecQueue queue(runner_);
  auto deleted = RunScript(queue, {"conntrack", {"-R"}}, lines);
  noteDeletion(DeletionResult(deleted ? Result<std::string>(*deleted) : std::unexpected(deleted.error().error)),
               {{"clients", static_cast<int64_t>(std::ranges::count(lines, '\n'))}});
}

void FlowResettingFirewall::deleteFlows(const std::string& mac, const std::string& ip, const char* nat) {
  if (!IsIPv4Address(ip)) return;
  noteDeletion(DeletionResult(runner_.Run("conntrack", {"-D", "-s", ip, nat})), {{"mac", mac}, {"ip", ip}});
}

void FlowResettingFirewall::noteDeletion(const Result<std::string>& deleted, std::vector<LogAttr> attrs) {
  if (deleted || deleted.error().Is(ErrorKind::kNotFound)) {
    failing_.store(false, std::memory_order_relaxed);
    return;
  }
  const bool repeated = failing_.exchange(true, std::memory_order_relaxed);
  const std::string error = deleted.error().message();
  attrs.push_back({"error", error});
  DefaultLog().Log(repeated ? LogLevel::kDebug : LogLevel::kWarn, "firewall: open connections not reset",
                   std::span<const LogAttr>(attrs));
}

}  // namespace quenlark

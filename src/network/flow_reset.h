// Connection tracking keeps every flow on the path its first packet took: a
// phone's connection captured to the portal stays captured after payment (a
// browser reuses it for the very site it asked for), and a download the
// phone opened while allowed keeps flowing after it is blocked again. This
// firewall wraps the real one and, once a phone's access changed, deletes
// the phone's tracked flows that the change should have moved:
//  - allowed (session start or resume): the flows DNAT'd to the gateway
//      conntrack -D -s <ip> --dst-nat
//  - blocked (pause, expiry, kick): the flows forwarded (masqueraded) to the WAN
//      conntrack -D -s <ip> --src-nat
// Deleting flows is a courtesy to the customer, never a condition of the
// access change: a failure (no conntrack program, no netfilter netlink as
// under qemu-user) is a Warn the first time after a success and a Debug
// after that, and the access change still succeeds. A phone without a known
// IPv4 address has no flows to name and nothing is run. "Nothing to delete" is not a
// failure. Phones changed together (AllowClients, BlockClients: many paying
// at once) have their flows deleted by the deleter the constructor was
// given, one walk of the table for all of them (DeleteTrackedFlows in
// production). A start-up restore, and those without a deleter or whose
// deleter failed, list the flows of each kind once (`conntrack -L
// --dst-nat`, `--src-nat`) and delete those of the phones listed in one
// program run (`conntrack -R FILE`, a deletion a line, each a walk of the
// table).
//
// Thread-safety: as safe as the wrapped firewall and the runner; the
// warning's state is atomic.
#pragma once

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/logger.h"
#include "network/client_access.h"
#include "network/tracked_flows.h"

namespace quenlark {

class FlowResettingFirewall final : public ClientFirewall {
 public:
  // Deletes the flows of many phones at once; DeleteTrackedFlows's contract.
  using FlowDeleter = std::function<Result<size_t>(const std::set<std::string>& sources, FlowNat nat)>;

  // `inner` and `runner` must outlive this object.
  FlowResettingFirewall(ClientFirewall& inner, CommandRunner& runner, FlowDeleter many = nullptr)
      : inner_(inner), runner_(runner), many_(std::move(many)) {}

  [[nodiscard]] Result<void> AllowClient(const std::string& mac, const std::string& ip,
                                         const ClientData& data = {}) override;
  [[nodiscard]] Result<void> BlockClient(const std::string& mac, const std::string& ip) override;
  [[nodiscard]] Result<void> RestoreClients(std::span<const ClientAddress> allowed,
                                            std::span<const ClientAddress> ended) override;
  [[nodiscard]] Result<void> AllowClients(std::span<const ClientAddress> clients) override;
  [[nodiscard]] Result<void> BlockClients(std::span<const ClientAddress> clients) override;

 private:
  // Deletes the flows the allowed and the ended clients' change should have
  // moved; `in_process`: through the deleter, when there is one.
  void resetMany(std::span<const ClientAddress> allowed, std::span<const ClientAddress> ended, bool in_process);
  // Runs one deletion; `nat` is "--dst-nat" or "--src-nat".
  void deleteFlows(const std::string& mac, const std::string& ip, const char* nat);
  // Keeps the warning's state after a deletion; `what` names it in the log.
  void noteDeletion(const Result<std::string>& deleted, std::vector<LogAttr> attrs);

  ClientFirewall& inner_;
  CommandRunner& runner_;
  const FlowDeleter many_;
  std::atomic<bool> failing_{false};
};

}  // namespace quenlark

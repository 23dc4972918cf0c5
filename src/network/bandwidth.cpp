#include "network/bandwidth.h"

#include <algorithm>
#include <iterator>

#include "core/logger.h"
#include "network/firewall.h"

namespace quenlark {
namespace {

std::string Kbit(int64_t kbps) { return std::to_string(kbps) + "kbit"; }
std::string ClassID(uint32_t n) { return "1:" + std::to_string(n); }

// The fixed classes: the root "1:1" and the default "1:99".
bool IsReservedClassID(uint32_t n) { return n == 1 || n == 99; }

// Consecutive steps that share one kind run as one `tc -batch FILE`: steps
// whose failure counts stop at the first failing line, as tc -batch does;
// steps whose failure is ignored (deletions) run with -force, so each is
// tried whatever the one before it did.
Result<void> RunBatches(ExecQueue& queue, std::span<const CommandStep> steps) {
  static const ScriptCommand kBatch{"tc", {"-batch"}};
  static const ScriptCommand kForcedBatch{"tc", {"-force", "-batch"}};
  while (!steps.empty()) {
    const bool ignored = steps.front().error.empty();
    const auto kind_ends = std::ranges::find_if(steps, [&](const CommandStep& s) { return s.error.empty() != ignored; });
    const size_t n = static_cast<size_t>(kind_ends - steps.begin());
    QL_CHECK(RunStepScript(queue, ignored ? kForcedBatch : kBatch, steps.first(n)));
    steps = steps.subspan(n);
  }
  return {};
}

void Append(std::vector<CommandStep>& to, std::vector<CommandStep> steps) {
  to.insert(to.end(), std::make_move_iterator(steps.begin()), std::make_move_iterator(steps.end()));
}

}  // namespace

BandwidthManager::BandwidthManager(CommandRunner& runner, std::string lan_interface, const BandwidthConfig& config)
    : configured_up_kbps_(config.DefaultUpKbps),
      exec_queue_(runner),
      lan_interface_(std::move(lan_interface)),
      default_down_kbps_(config.DefaultDownKbps < 1 ? kUnlimitedKbps : config.DefaultDownKbps) {
  if (config.DefaultDownKbps < 1) {
    DefaultLog().Warn("bandwidth: defaultDownKbps is 0, defaulting to 100 Mbps (no effective limit)");
  }
}

Result<void> BandwidthManager::Init() {
  MutexLock lock(mu_);
  DefaultLog().Info("bandwidth: initializing traffic shaping", {{"interface", lan_interface_}});
  if (configured_up_kbps_ > 0) {
    DefaultLog().Warn(
        "bandwidth: upload limit is configured but NOT enforced — upload shaping requires IFB device (not "
        "implemented)",
        {{"configuredUpKbps", configured_up_kbps_}});
  }
  built_ = false;
  QL_CHECK(RunBatches(exec_queue_, treeStepsLocked(lan_interface_)));
  built_ = true;
  DefaultLog().Info("bandwidth: initialization complete");
  return {};
}

std::vector<CommandStep> BandwidthManager::treeStepsLocked(const std::string& lan) const {
  const std::string link_rate = Kbit(global_down_kbps_);
  const std::string default_rate = Kbit(default_down_kbps_);
  return {
      // Deleting the root takes every class, leaf and filter of an earlier run with it.
      {{"qdisc", "del", "dev", lan, "root"}, ""},
      {{"qdisc", "add", "dev", lan, "root", "handle", "1:", "htb", "default", "99"}, "add root qdisc"},
      {{"class", "add", "dev", lan, "parent", "1:", "classid", "1:1", "htb", "rate", link_rate, "ceil", link_rate},
       "add root class"},
      {{"class", "add", "dev", lan, "parent", "1:1", "classid", "1:99", "htb", "rate", default_rate, "ceil",
        default_rate},
       "add default class"},
      {{"qdisc", "add", "dev", lan, "parent", "1:99", "fq_codel"}, "add default fq_codel"},
  };
}

Result<void> BandwidthManager::MoveTo(const std::string& lan_interface) {
  MutexLock lock(mu_);
  if (lan_interface == lan_interface_) return {};
  DefaultLog().Info("bandwidth: moving traffic shaping",
                    {{"from", lan_interface_}, {"to", lan_interface}, {"clients", static_cast<int64_t>(clients_.size())}});
  std::vector<CommandStep> steps = treeStepsLocked(lan_interface);
  for (const auto& [mac, shaping] : clients_) Append(steps, classStepsLocked(lan_interface, mac, shaping));
  if (Result<void> built = RunBatches(exec_queue_, steps); !built) {
    exec_queue_.RunIgnoreError("tc", {"qdisc", "del", "dev", lan_interface, "root"});
    return built;
  }
  exec_queue_.RunIgnoreError("tc", {"qdisc", "del", "dev", lan_interface_, "root"});
  lan_interface_ = lan_interface;
  built_ = true;
  DefaultLog().Info("bandwidth: traffic shaping moved", {{"interface", lan_interface_}});
  return {};
}

bool BandwidthManager::built() const {
  MutexLock lock(mu_);
  return built_;
}

std::string BandwidthManager::lan_interface() const {
  MutexLock lock(mu_);
  return lan_interface_;
}

uint32_t BandwidthManager::allocateClassIDLocked() {
  if (!free_class_ids_.empty()) {
    const uint32_t n = free_class_ids_.back();
    free_class_ids_.pop_back();
    return n;
  }
  while (IsReservedClassID(next_class_id_)) ++next_class_id_;
  return next_class_id_++;
}

int64_t BandwidthManager::rateOfLocked(const ClientShaping& shaping) const {
  return shaping.atDefault ? default_down_kbps_ : shaping.ownDownKbps;
}

int64_t BandwidthManager::default_down_kbps() const {
  MutexLock lock(mu_);
  return default_down_kbps_;
}

Result<void> BandwidthManager::SetDefaultDownKbps(int64_t kbps) {
  if (kbps < 1) kbps = kUnlimitedKbps;
  MutexLock lock(mu_);
  if (kbps == default_down_kbps_) return {};
  default_down_kbps_ = kbps;
  std::vector<std::pair<std::string, uint32_t>> following;
  for (const auto& [mac, shaping] : clients_) {
    if (shaping.atDefault) following.emplace_back(mac, shaping.classID);
  }
  DefaultLog().Info("bandwidth: default download rate changed",
                    {{"downKbps", kbps}, {"clients", static_cast<int64_t>(following.size())}});
  const std::string lan = lan_interface_;  // a copy: the analysis cannot follow the lock into the lambda
  const auto change = [&](uint32_t n) {
    return exec_queue_.Run("tc", {"class", "change", "dev", lan, "parent", "1:1", "classid", ClassID(n),
                                  "htb", "rate", Kbit(kbps), "ceil", Kbit(kbps)});
  };
  Result<void> first;
  if (auto changed = change(99); !changed) first = Wrap("change default class", changed.error());
  for (const auto& [mac, n] : following) {
    auto changed = change(n);
    if (!changed) {
      DefaultLog().Error("bandwidth: failed to change client class", {{"mac", mac}, {"error", changed.error().message()}});
      if (first) first = Wrap("change client class " + mac, changed.error());
    }
  }
  return first;
}

Result<void> BandwidthManager::AddClientShaping(const std::string& mac, const std::string& ip, int64_t up_kbps,
                                                int64_t down_kbps) {
  MutexLock lock(mu_);
  const bool at_default = down_kbps < 1;
  if (at_default) down_kbps = default_down_kbps_;
  if (down_kbps < 1) {
    DefaultLog().Debug("bandwidth: skipping shaping for client — download rate is 0", {{"mac", mac}});
    return {};
  }
  // The address becomes one word of a tc batch line: it must be nothing else.
  if (!ip.empty() && !IsIPv4Address(ip)) return Fail("add client filter " + mac + ": invalid client IP " + ip);
  if (up_kbps > 0) {
    DefaultLog().Debug("bandwidth: upload limit requested but not enforced (IFB not implemented)",
                       {{"mac", mac}, {"upKbps", up_kbps}});
  }

  auto it = clients_.find(mac);
  const bool replacing = it != clients_.end();
  if (!replacing) it = clients_.emplace(mac, ClientShaping{.classID = allocateClassIDLocked()}).first;
  ClientShaping& shaping = it->second;
  shaping.ip = ip;
  shaping.atDefault = at_default;
  shaping.ownDownKbps = at_default ? 0 : down_kbps;

  if (replacing) {
    // The client keeps its number; its old objects go first so that the new
    // rate and address take their place instead of piling up beside them.
    DefaultLog().Info("bandwidth: replacing client shaping", {{"mac", mac}, {"classId", shaping.classID}});
    deleteClassObjectsLocked(shaping.classID);
  }
  DefaultLog().Info("bandwidth: adding client shaping",
                    {{"mac", mac}, {"ip", ip}, {"classId", shaping.classID}, {"downKbps", down_kbps}});
  return RunBatches(exec_queue_, classStepsLocked(lan_interface_, mac, shaping));
}

std::vector<CommandStep> BandwidthManager::classStepsLocked(const std::string& lan, const std::string& mac,
                                                            const ClientShaping& shaping) const {
  const std::string class_id = ClassID(shaping.classID);
  const std::string rate = Kbit(rateOfLocked(shaping));
  return {
      {{"class", "add", "dev", lan, "parent", "1:1", "classid", class_id, "htb", "rate", rate, "ceil", rate},
       "add client class " + mac},
      {{"qdisc", "add", "dev", lan, "parent", class_id, "fq_codel"}, "add client fq_codel " + mac},
      {{"filter", "add", "dev", lan, "parent", "1:0", "prio", std::to_string(shaping.classID), "protocol", "ip", "u32",
        "match", "ip", "dst", shaping.ip + "/32", "flowid", class_id},
       "add client filter " + mac},
  };
}

void BandwidthManager::deleteClassObjectsLocked(uint32_t n) {
  // Filter, then leaf, then class: nothing refers to the class when it goes.
  const std::string& lan = lan_interface_;
  const CommandStep steps[] = {
      {{"filter", "del", "dev", lan, "parent", "1:0", "prio", std::to_string(n)}, ""},
      {{"qdisc", "del", "dev", lan, "parent", ClassID(n)}, ""},
      {{"class", "del", "dev", lan, "classid", ClassID(n)}, ""},
  };
  (void)RunBatches(exec_queue_, steps);  // a batch of deletions never fails
}

Result<void> BandwidthManager::RemoveClientShaping(const std::string& mac) {
  MutexLock lock(mu_);
  auto it = clients_.find(mac);
  if (it == clients_.end()) {
    DefaultLog().Warn("bandwidth: no shaping found for client", {{"mac", mac}});
    return {};
  }
  const uint32_t n = it->second.classID;
  clients_.erase(it);
  free_class_ids_.push_back(n);
  DefaultLog().Info("bandwidth: removing client shaping", {{"mac", mac}, {"classId", n}});
  deleteClassObjectsLocked(n);
  return {};
}

uint32_t BandwidthManager::ClassIDOf(const std::string& mac) const {
  MutexLock lock(mu_);
  auto it = clients_.find(mac);
  return it == clients_.end() ? 0 : it->second.classID;
}

}  // namespace quenlark

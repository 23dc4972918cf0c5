#include "network/bandwidth.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>

#include "core/json_text.h"
#include "core/logger.h"
#include "core/number.h"
#include "network/firewall.h"

namespace quenlark {
namespace {

std::string Kbit(int64_t kbps) { return std::to_string(kbps) + "kbit"; }

// What every class below the root is guaranteed: next to nothing, so that
// the classes' guarantees never add up past the root. Above it a class
// borrows from the root up to its own speed; the root, at the link's rate,
// bounds them all together. Equal quanta share the link evenly among the
// classes that want more than it has.
constexpr int64_t kFloorKbps = 8;
constexpr char kQuantumBytes[] = "1514";

// "rate <floor> ceil <speed> quantum ..." for a class of `kbps` on a link of `link_kbps`.
Args HtbLimit(int64_t kbps, int64_t link_kbps) {
  return {"rate", Kbit(kFloorKbps), "ceil", Kbit(std::min(kbps, link_kbps)), "quantum", kQuantumBytes};
}

Args Concat(Args head, const Args& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}
std::string ClassID(uint32_t n) { return "1:" + std::to_string(n); }

// The fixed classes: the root "1:1" and the default "1:99".
bool IsReservedClassID(uint32_t n) { return n == 1 || n == 99; }

// Consecutive steps that share one kind run as one `tc -batch FILE`: steps
// whose failure counts stop at the first failing line, as tc -batch does;
// steps whose failure is ignored (deletions) run with -force, so each is
// tried whatever the one before it did.
const ScriptCommand kForcedTcBatch{"tc", {"-force", "-batch"}};

// Each line a `tc -force -batch` failure text names ("Command failed
// FILE:<n>"), with the reason tc gave on the line before.
std::vector<std::pair<size_t, std::string>> FailedLines(std::string_view text) {
  constexpr std::string_view kMarker = "Command failed ";
  std::vector<std::pair<size_t, std::string>> lines;
  for (size_t at = text.find(kMarker); at != std::string_view::npos; at = text.find(kMarker, at + 1)) {
    const size_t end = text.find_first_of(" \n)", at + kMarker.size());
    const std::string_view named = text.substr(at + kMarker.size(), end - at - kMarker.size());
    const size_t colon = named.rfind(':');
    const std::optional<int64_t> number =
        colon == std::string_view::npos ? std::nullopt
                                        : ParseInteger(named.substr(colon + 1), IntegerSyntax::kDigitsOnly);
    if (!number) continue;
    const auto line = static_cast<size_t>(*number);
    const std::string_view before = text.substr(0, at == 0 ? 0 : at - 1);
    const size_t start = before.find_last_of("\n(");
    std::string_view reason = before.substr(start == std::string_view::npos ? 0 : start + 1);
    if (reason.starts_with("stderr: ")) reason.remove_prefix(8);
    lines.emplace_back(line, std::string(reason));
  }
  return lines;
}

Result<void> RunBatches(ExecQueue& queue, std::span<const CommandStep> steps) {
  static const ScriptCommand kBatch{"tc", {"-batch"}};
  static const ScriptCommand& kForcedBatch = kForcedTcBatch;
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

constexpr const char* kIfb = BandwidthManager::kUploadDevice;

// One direction's tree on `dev`: the root qdisc "1:" defaulting to 1:99, the
// root class 1:1 for the whole link, the default class and its leaf. `way`
// ("" or "upload ") names the direction in the steps' contexts.
std::vector<CommandStep> TreeSteps(const std::string& dev, int64_t link_kbps, int64_t default_kbps,
                                   const std::string& leaf, const std::string& way) {
  const std::string link_rate = Kbit(link_kbps);
  return {
      {{"qdisc", "add", "dev", dev, "root", "handle", "1:", "htb", "default", "99"}, "add " + way + "root qdisc"},
      {{"class", "add", "dev", dev, "parent", "1:", "classid", "1:1", "htb", "rate", link_rate, "ceil", link_rate},
       "add " + way + "root class"},
      {Concat({"class", "add", "dev", dev, "parent", "1:1", "classid", "1:99", "htb"}, HtbLimit(default_kbps, link_kbps)),
       "add " + way + "default class"},
      {{"qdisc", "add", "dev", dev, "parent", "1:99", leaf}, "add " + way + "default leaf"},
  };
}

// One direction's class n for a client on `dev`, its leaf and the filter on
// its address: "dst" for what it downloads, "src" for what it uploads.
std::vector<CommandStep> ClientClassSteps(const std::string& dev, uint32_t n, int64_t kbps, int64_t link_kbps,
                                          const std::string& leaf, const std::string& match, const std::string& ip,
                                          const std::string& mac, const std::string& way) {
  const std::string class_id = ClassID(n);
  return {
      {Concat({"class", "add", "dev", dev, "parent", "1:1", "classid", class_id, "htb"}, HtbLimit(kbps, link_kbps)),
       "add client " + way + "class " + mac},
      {{"qdisc", "add", "dev", dev, "parent", class_id, leaf}, "add client " + way + "leaf " + mac},
      {{"filter", "add", "dev", dev, "parent", "1:0", "prio", std::to_string(n), "protocol", "ip", "u32", "match", "ip",
        match, ip + "/32", "flowid", class_id},
       "add client " + way + "filter " + mac},
  };
}

// The ingress qdisc of `dev` (the LAN, or a port of a LAN bridge) and the
// filter that hands every IPv4 packet it receives to the upload device,
// whose egress can queue it.
std::vector<CommandStep> RedirectSteps(const std::string& dev) {
  return {
      {{"qdisc", "add", "dev", dev, "handle", "ffff:", "ingress"}, "add ingress qdisc"},
      {{"filter", "add", "dev", dev, "parent", "ffff:", "protocol", "ip", "prio", "1", "u32", "match", "u32", "0", "0",
        "action", "mirred", "egress", "redirect", "dev", kIfb},
       "add upload redirect"},
  };
}

// Deleting the ingress qdisc takes the redirect filter with it.
CommandStep RedirectDeletion(const std::string& dev) { return {{"qdisc", "del", "dev", dev, "ingress"}, ""}; }

// Each target's redirect, after deleting what a port of `lan` may hold.
std::vector<CommandStep> RedirectSteps(const std::string& lan, const std::map<std::string, int64_t>& targets) {
  std::vector<CommandStep> steps;
  // A port may carry a redirect of an earlier run; the LAN's own went with the tree's deletion.
  for (const auto& [dev, index] : targets) {
    if (dev != lan) steps.push_back(RedirectDeletion(dev));
  }
  for (const auto& [dev, index] : targets) Append(steps, RedirectSteps(dev));
  return steps;
}

// The device stays unknown to the caller when it was never made: a failure
// to delete it is expected and says nothing.
void DeleteUploadDevice(ExecQueue& queue) { (void)queue.Run("ip", {"link", "del", kIfb}); }

// Leaves in order of preference: per-flow fairness with delay control
// first. Boards' kernels differ in which they carry.
constexpr const char* kPreferredLeaves[] = {"fq_codel", "cake", "sfq", "fq", "codel"};

// The first preferred leaf the kernel takes as the root of `dev` (which has
// no root of ours at that point), or nothing when it takes none of them
// (the device may be missing as well).
std::optional<std::string> ProbeLeaf(ExecQueue& queue, const std::string& dev) {
  for (const char* kind : kPreferredLeaves) {
    if (queue.Run("tc", {"qdisc", "add", "dev", dev, "root", "handle", "1:", kind})) {
      (void)queue.Run("tc", {"qdisc", "del", "dev", dev, "root"});
      return kind;
    }
  }
  return std::nullopt;
}

// `ip -j` output, or an empty array when the command failed or printed no JSON.
Json IpJson(ExecQueue& queue, const Args& args) {
  auto out = queue.Run("ip", args);
  Json parsed = out ? Json::parse(*out, nullptr, false) : Json::array();
  return parsed.is_array() ? parsed : Json::array();
}

bool IsBridge(ExecQueue& queue, const std::string& dev) {
  for (const Json& link : IpJson(queue, {"-j", "-d", "link", "show", "dev", dev})) {
    const Json* info = link.contains("linkinfo") ? &link["linkinfo"] : nullptr;
    if (info && info->is_object() && info->value("info_kind", "") == "bridge") return true;
  }
  return false;
}

// The bridge's ports by name, with their interface index (a port made again
// under the same name is a new device without our redirect).
std::map<std::string, int64_t> BridgePorts(ExecQueue& queue, const std::string& bridge) {
  std::map<std::string, int64_t> ports;
  for (const Json& link : IpJson(queue, {"-j", "link", "show", "master", bridge})) {
    if (link.is_object() && link.contains("ifname") && link["ifname"].is_string()) {
      ports[link["ifname"].get<std::string>()] = link.value("ifindex", int64_t{0});
    }
  }
  return ports;
}

}  // namespace

BandwidthManager::BandwidthManager(CommandRunner& runner, std::string lan_interface, const BandwidthConfig& config)
    : link_kbps_(config.LinkKbps < 1 ? kUnlimitedKbps : config.LinkKbps),
      configured_up_kbps_(config.DefaultUpKbps),
      exec_queue_(runner),
      lan_interface_(std::move(lan_interface)),
      default_down_kbps_(config.DefaultDownKbps < 1 ? link_kbps_ : config.DefaultDownKbps) {
  if (config.DefaultDownKbps < 1 && config.LinkKbps < 1) {
    DefaultLog().Warn("bandwidth: defaultDownKbps is 0, defaulting to 100 Mbps (no effective limit)");
  } else if (config.DefaultDownKbps < 1) {
    DefaultLog().Warn("bandwidth: defaultDownKbps is 0, phones without a speed run at the link's rate",
                      {{"linkKbps", link_kbps_}});
  }
}

Result<void> BandwidthManager::Init() {
  MutexLock lock(mu_);
  DefaultLog().Info("bandwidth: initializing traffic shaping", {{"interface", lan_interface_}});
  built_ = false;
  shapes_uploads_ = false;
  QL_CHECK(RunBatches(exec_queue_, treeDeletionLocked(lan_interface_)));
  probeLeafLocked(lan_interface_);
  QL_CHECK(RunBatches(exec_queue_, TreeSteps(lan_interface_, link_kbps_, default_down_kbps_, leaf_, "")));
  built_ = true;
  if (Result<void> upload = initUploadLocked(); !upload) {
    // Payments never depend on it: downloads stay shaped, uploads run free.
    DefaultLog().Warn("bandwidth: upload shaping not available, uploads are not limited",
                      {{"device", std::string(kIfb)}, {"error", upload.error().message()}});
  } else {
    shapes_uploads_ = true;
  }
  DefaultLog().Info("bandwidth: initialization complete", {{"uploads", shapes_uploads_}});
  return {};
}

void BandwidthManager::probeLeafLocked(const std::string& dev) {
  if (leaf_probed_) return;
  if (std::optional<std::string> found = ProbeLeaf(exec_queue_, dev)) {
    leaf_ = *found;
    leaf_probed_ = true;
  }
  // Said once: which leaf every class gets is worth knowing when speeds feel odd.
  DefaultLog().Info("bandwidth: leaf queue discipline", {{"leaf", leaf_}, {"probed", leaf_probed_}});
}

std::map<std::string, int64_t> BandwidthManager::redirectTargetsLocked(const std::string& lan) {
  lan_is_bridge_ = IsBridge(exec_queue_, lan);
  if (!lan_is_bridge_) return {{lan, 0}};
  return BridgePorts(exec_queue_, lan);
}

void BandwidthManager::deleteRedirectsLocked(const std::string& lan, const std::map<std::string, int64_t>& targets) {
  std::vector<CommandStep> undo{RedirectDeletion(lan)};
  for (const auto& [dev, index] : targets) {
    if (dev != lan) undo.push_back(RedirectDeletion(dev));
  }
  (void)RunBatches(exec_queue_, undo);  // a batch of deletions never fails
}

Result<void> BandwidthManager::initUploadLocked() {
  redirected_.clear();
  // A device left by an earlier run goes with every class and filter on it.
  DeleteUploadDevice(exec_queue_);
  QL_CHECK_WRAP("add upload device", exec_queue_.Run("ip", {"link", "add", kIfb, "type", "ifb"}));
  // Every paying phone has a class of its own; what falls to the default
  // class is the owner and trusted devices (an update or a backup uploaded
  // to the machine itself), which the customers' speed must not hold back.
  std::vector<CommandStep> steps = TreeSteps(kIfb, link_kbps_, link_kbps_, leaf_, "upload ");
  // Redirected last: no packet reaches the device before its tree is whole.
  const std::map<std::string, int64_t> targets = redirectTargetsLocked(lan_interface_);
  Append(steps, RedirectSteps(lan_interface_, targets));
  Result<void> built = [&]() -> Result<void> {
    QL_CHECK_WRAP("set upload device up", exec_queue_.Run("ip", {"link", "set", kIfb, "up"}));
    return RunBatches(exec_queue_, steps);
  }();
  if (!built) {
    deleteRedirectsLocked(lan_interface_, targets);
    DeleteUploadDevice(exec_queue_);
    return built;
  }
  redirected_ = targets;
  return {};
}

void BandwidthManager::followBridgePortsLocked() {
  if (!shapes_uploads_ || !lan_is_bridge_) return;
  // Ports join after start (hostapd adds the Wi-Fi one when it comes up).
  const std::map<std::string, int64_t> ports = BridgePorts(exec_queue_, lan_interface_);
  std::map<std::string, int64_t> fresh;
  for (const auto& [dev, index] : ports) {
    const auto known = redirected_.find(dev);
    if (known == redirected_.end() || known->second != index) fresh.emplace(dev, index);
  }
  if (fresh.empty()) {
    redirected_ = ports;
    return;
  }
  if (Result<void> added = RunBatches(exec_queue_, RedirectSteps(lan_interface_, fresh)); !added) {
    DefaultLog().Warn("bandwidth: uploads on a new bridge port are not limited", {{"error", added.error().message()}});
    return;
  }
  DefaultLog().Info("bandwidth: upload shaping on new bridge ports", {{"ports", static_cast<int64_t>(fresh.size())}});
  redirected_ = ports;
}

std::vector<CommandStep> BandwidthManager::treeDeletionLocked(const std::string& lan) const {
  // Deleting the root takes every class, leaf and filter of an earlier run with it.
  return {{{"qdisc", "del", "dev", lan, "root"}, ""}, RedirectDeletion(lan)};
}

Result<void> BandwidthManager::MoveTo(const std::string& lan_interface) {
  MutexLock lock(mu_);
  if (lan_interface == lan_interface_) return {};
  DefaultLog().Info("bandwidth: moving traffic shaping",
                    {{"from", lan_interface_}, {"to", lan_interface}, {"clients", static_cast<int64_t>(clients_.size())}});
  std::vector<CommandStep> steps = treeDeletionLocked(lan_interface);
  if (!leaf_probed_) {
    // The probe needs the new LAN's root free, so the deletion runs first.
    QL_CHECK(RunBatches(exec_queue_, steps));
    steps.clear();
    probeLeafLocked(lan_interface);
  }
  Append(steps, TreeSteps(lan_interface, link_kbps_, default_down_kbps_, leaf_, ""));
  for (const auto& [mac, shaping] : clients_) Append(steps, classStepsLocked(lan_interface, mac, shaping));
  // The upload tree hangs on the device, not on the LAN: only the redirects move.
  const bool was_bridge = lan_is_bridge_;
  std::map<std::string, int64_t> targets;
  if (shapes_uploads_) {
    targets = redirectTargetsLocked(lan_interface);
    Append(steps, RedirectSteps(lan_interface, targets));
  }
  if (Result<void> built = RunBatches(exec_queue_, steps); !built) {
    removeTreeLocked(lan_interface, targets);
    lan_is_bridge_ = was_bridge;
    return built;
  }
  removeTreeLocked(lan_interface_, redirected_);
  lan_interface_ = lan_interface;
  if (shapes_uploads_) redirected_ = targets;
  built_ = true;
  DefaultLog().Info("bandwidth: traffic shaping moved", {{"interface", lan_interface_}});
  return {};
}

void BandwidthManager::removeTreeLocked(const std::string& lan, const std::map<std::string, int64_t>& redirects) {
  const CommandStep removal[] = {{{"qdisc", "del", "dev", lan, "root"}, ""}};
  (void)RunBatches(exec_queue_, removal);  // a batch of deletions never fails
  deleteRedirectsLocked(lan, redirects);
}

bool BandwidthManager::built() const {
  MutexLock lock(mu_);
  return built_;
}

bool BandwidthManager::shapes_uploads() const {
  MutexLock lock(mu_);
  return shapes_uploads_;
}

std::string BandwidthManager::lan_interface() const {
  MutexLock lock(mu_);
  return lan_interface_;
}

std::string BandwidthManager::leaf() const {
  MutexLock lock(mu_);
  return leaf_;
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
  if (kbps < 1) kbps = link_kbps_;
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
    return exec_queue_.Run("tc", Concat({"class", "change", "dev", lan, "parent", "1:1", "classid", ClassID(n), "htb"},
                                        HtbLimit(kbps, link_kbps_)));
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
  const ClientShaping* shaping = QL_TRY(planClientLocked(mac, ip, up_kbps, down_kbps));
  if (shaping == nullptr) return {};
  followBridgePortsLocked();
  return RunBatches(exec_queue_, clientStepsLocked(mac, *shaping));
}

Result<void> BandwidthManager::RestoreClientShaping(std::span<const ClientRate> clients) {
  MutexLock lock(mu_);
  DefaultLog().Info("bandwidth: restoring client shaping", {{"clients", static_cast<int64_t>(clients.size())}});
  Result<void> first;
  const auto keep_first = [&first](Result<void> failed, const std::string& mac) {
    DefaultLog().Error("bandwidth: failed to restore client shaping", {{"mac", mac}, {"error", failed.error().message()}});
    if (first) first = std::move(failed);
  };
  followBridgePortsLocked();
  std::vector<CommandStep> steps;
  std::vector<const ClientRate*> owner;  // the client of each step
  for (const ClientRate& c : clients) {
    auto planned = planClientLocked(c.mac, c.ip, c.up_kbps, c.down_kbps);
    if (!planned) {
      keep_first(std::unexpected(planned.error()), c.mac);
      continue;
    }
    if (*planned == nullptr) continue;
    Append(steps, clientStepsLocked(c.mac, **planned));
    owner.resize(steps.size(), &c);
  }
  // One process for everyone: with -force tc tries every line and names
  // each that failed ("Command failed FILE:<line>"); each is its client's error.
  if (steps.empty()) return first;
  auto ran = RunScript(exec_queue_, kForcedTcBatch, StepLines(steps));
  if (ran) return first;
  const auto lines = FailedLines(ran.error().error.message());
  if (lines.empty()) {
    // tc named no line (it did not run): every client is without its classes.
    for (const ClientRate* c : std::set<const ClientRate*>(owner.begin(), owner.end())) {
      keep_first(Wrap("restore client shaping " + c->mac, ran.error().error), c->mac);
    }
    return first;
  }
  std::set<const ClientRate*> reported;
  for (const auto& [line, reason] : lines) {
    if (line == 0 || line > steps.size() || !reported.insert(owner[line - 1]).second) continue;
    keep_first(Wrap(steps[line - 1].error, Error("tc: " + reason)), owner[line - 1]->mac);
  }
  return first;
}

Result<const BandwidthManager::ClientShaping*> BandwidthManager::planClientLocked(const std::string& mac,
                                                                                const std::string& ip,
                                                                                int64_t up_kbps,
                                                                                int64_t down_kbps) {
  const bool at_default = down_kbps < 1;
  if (at_default) down_kbps = default_down_kbps_;
  if (down_kbps < 1) {
    DefaultLog().Debug("bandwidth: skipping shaping for client — download rate is 0", {{"mac", mac}});
    return nullptr;
  }
  // The address becomes one word of a tc batch line: it must be nothing else.
  if (!ip.empty() && !IsIPv4Address(ip)) return Fail("add client filter " + mac + ": invalid client IP " + ip);
  if (up_kbps < 1) up_kbps = configured_up_kbps_;
  if (up_kbps < 1 || !shapes_uploads_) up_kbps = 0;

  auto it = clients_.find(mac);
  const bool replacing = it != clients_.end();
  if (!replacing) it = clients_.emplace(mac, ClientShaping{.classID = allocateClassIDLocked()}).first;
  ClientShaping& shaping = it->second;
  if (replacing) {
    // The client keeps its number; its old objects go first so that the new
    // rate and address take their place instead of piling up beside them.
    DefaultLog().Info("bandwidth: replacing client shaping", {{"mac", mac}, {"classId", shaping.classID}});
    deleteClassObjectsLocked(shaping.classID, shaping.upKbps > 0);
  }
  shaping.ip = ip;
  shaping.atDefault = at_default;
  shaping.ownDownKbps = at_default ? 0 : down_kbps;
  shaping.upKbps = up_kbps;

  DefaultLog().Info("bandwidth: adding client shaping", {{"mac", mac},
                                                         {"ip", ip},
                                                         {"classId", shaping.classID},
                                                         {"downKbps", down_kbps},
                                                         {"upKbps", up_kbps}});
  return &shaping;
}

std::vector<CommandStep> BandwidthManager::clientStepsLocked(const std::string& mac,
                                                             const ClientShaping& shaping) const {
  std::vector<CommandStep> steps = classStepsLocked(lan_interface_, mac, shaping);
  if (shaping.upKbps > 0) {
    Append(steps, ClientClassSteps(kIfb, shaping.classID, shaping.upKbps, link_kbps_, leaf_, "src", shaping.ip, mac,
                                   "upload "));
  }
  return steps;
}

std::vector<CommandStep> BandwidthManager::classStepsLocked(const std::string& lan, const std::string& mac,
                                                            const ClientShaping& shaping) const {
  return ClientClassSteps(lan, shaping.classID, rateOfLocked(shaping), link_kbps_, leaf_, "dst", shaping.ip, mac, "");
}

void BandwidthManager::deleteClassObjectsLocked(uint32_t n, bool upload) {
  (void)RunBatches(exec_queue_, classDeletionStepsLocked(n, upload));  // a batch of deletions never fails
}

std::vector<CommandStep> BandwidthManager::classDeletionStepsLocked(uint32_t n, bool upload) const {
  // Filter, then leaf, then class: nothing refers to the class when it goes.
  std::vector<std::string> devices{lan_interface_};
  if (upload) devices.emplace_back(kIfb);
  std::vector<CommandStep> steps;
  for (const std::string& dev : devices) {
    Append(steps, {
                      {{"filter", "del", "dev", dev, "parent", "1:0", "prio", std::to_string(n)}, ""},
                      {{"qdisc", "del", "dev", dev, "parent", ClassID(n)}, ""},
                      {{"class", "del", "dev", dev, "classid", ClassID(n)}, ""},
                  });
  }
  return steps;
}

std::vector<CommandStep> BandwidthManager::releaseClientLocked(const std::string& mac) {
  auto it = clients_.find(mac);
  if (it == clients_.end()) {
    DefaultLog().Warn("bandwidth: no shaping found for client", {{"mac", mac}});
    return {};
  }
  const uint32_t n = it->second.classID;
  const bool upload = it->second.upKbps > 0;
  clients_.erase(it);
  free_class_ids_.push_back(n);
  DefaultLog().Info("bandwidth: removing client shaping", {{"mac", mac}, {"classId", n}});
  return classDeletionStepsLocked(n, upload);
}

Result<void> BandwidthManager::RemoveClientShaping(const std::string& mac) {
  const std::string one[] = {mac};
  return RemoveClientsShaping(one);
}

Result<void> BandwidthManager::RemoveClientsShaping(std::span<const std::string> macs) {
  MutexLock lock(mu_);
  std::vector<CommandStep> steps;
  for (const std::string& mac : macs) Append(steps, releaseClientLocked(mac));
  if (!steps.empty()) (void)RunBatches(exec_queue_, steps);  // a batch of deletions never fails
  return {};
}

uint32_t BandwidthManager::ClassIDOf(const std::string& mac) const {
  MutexLock lock(mu_);
  auto it = clients_.find(mac);
  return it == clients_.end() ? 0 : it->second.classID;
}

}  // namespace quenlark

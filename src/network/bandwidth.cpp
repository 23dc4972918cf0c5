// How the trees are laid out and changed.
//
// Download: the LAN interface's egress carries one HTB tree (root qdisc "1:"
// defaulting to class 1:99, root class 1:1 for the whole link, default class
// 1:99 with a leaf qdisc) and one class per shaped client ("1:<n>" under
// 1:1, a leaf, and a u32 filter on the client's IPv4 destination).
//
// Classifying costs the same whatever the number of clients: their filters
// sit in one u32 hash table of 256 buckets keyed on the last byte of the
// address (table "100:", reached from one filter of priority 1), so a packet
// meets only the filters of its own bucket (one on a /24 LAN). A client's
// filter has the handle "100:<bucket>:<n>" (hex), its class number n at
// most 0xfff.
//
// The root class runs at the link's rate (bandwidth.linkKbps, 100 Mbit/s
// when unset) and bounds the sum of every class below it: each of those is
// "rate 8kbit ceil <its speed> quantum 1514", guaranteed next to nothing
// and borrowing from the root up to its own speed (never past the link's
// rate), the link shared evenly among the classes that want more than it
// has. A phone without a speed of its own (and no default) runs at the
// link's rate.
//
// The leaf is the best queue discipline the kernel has: the first of
// fq_codel, cake, sfq, fq and codel that it takes as a root of the LAN,
// tried once (at the first Init or MoveTo that reaches a LAN), else pfifo,
// which every kernel has. The choice is logged once ("bandwidth: leaf queue
// discipline", leaf=...). A kernel that lacks one never costs a class.
//
// Upload: what the LAN receives cannot be queued there, so an ingress qdisc
// ("ffff:") redirects the packets of each client with an upload class to
// the IFB device kUploadDevice: one filter per client on its IPv4 source in
// the same kind of hash table; every other packet (clients without an
// upload limit, the owner's devices) passes the table and never meets the
// device. On a LAN that is a bridge the redirect sits on each of its
// ports instead of the bridge: there a packet reaches the device before
// the bridge hands it up, so it meets connection tracking once, whether the
// kernel's bridge netfilter calls are on or off (redirected from the bridge
// itself with them on, a captured phone's NAT is lost). Ports that join
// later (hostapd adds its Wi-Fi one when it starts) get theirs before the
// next client is shaped, with every client's redirect. The device's egress
// carries the same tree (default class 1:99 at the link's rate) and the same
// client numbers, filtered on the client's IPv4 source. A client gets an
// upload class only when it has an upload limit: its own rate, else the
// configured default, else the link's rate when the owner set one
// (bandwidth.linkKbps), which bounds all uploads together only through the
// classes. Init deletes the device of an earlier run and makes it again, so
// nothing of an earlier run survives a restart. When the device cannot be
// made (no ifb module) or its tree refused, Init logs one Warn, leaves the
// LAN's ingress alone and goes on shaping downloads only.
//
// Class numbers start at 10 and are written in decimal after "1:"; released
// numbers are reused last-in first-out. 1 and 99 (the fixed root and
// default classes) are never handed to a client. A client holds at most one
// class: adding shaping for a MAC that already has one (every resume does,
// since pausing keeps the class) deletes the old filter, leaf and class and
// builds them again under the same number, so repeated pause/resume leaks
// nothing. The client's download and upload objects come and go together.
//
// Each operation runs its commands as `tc -batch FILE` processes (one line
// per command, no shell), one at a time through the manager's own
// ExecQueue: building the tree or a client's class is one batch that stops
// at its first failing line; deleting them is one `tc -force -batch` that
// tries every line and ignores failures. A failing line is reported under
// its own step's context (tc names it: "Command failed FILE:<line>").
//
// The tree can move to another interface (MoveTo) with every client's class.

#include "network/bandwidth.h"

#include <algorithm>
#include <charconv>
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

// Clients' filters sit in one u32 hash table of 256 buckets keyed on the last
// byte of their address, so that a packet meets the few filters of its own
// bucket instead of every client's in turn: the cost per packet stays the
// same whatever the number of phones. Each filter's handle is
// "<table>:<bucket>:<class number>" (hex), so it can be deleted alone.
constexpr char kClientTable[] = "100";
constexpr char kClientFilterPrio[] = "1";
// The class numbers a filter handle can carry (u32 node ids are 12 bits).
constexpr uint32_t kLastClassID = 0xfff;

std::string Hex(uint32_t n) {
  char digits[8];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), n, 16).ptr;
  return std::string(digits, end);
}

// The address field a filter matches on: the destination of what a client
// downloads, the source of what it uploads.
enum class Side { kDestination, kSource };
const char* MatchWord(Side side) { return side == Side::kDestination ? "dst" : "src"; }
const char* HeaderOffset(Side side) { return side == Side::kDestination ? "16" : "12"; }

// The hash table on `dev` under `parent` and the one filter every packet
// meets, which hands it to the bucket of its address's last byte.
std::vector<CommandStep> ClientTableSteps(const std::string& dev, const std::string& parent, Side side,
                                          const std::string& context) {
  const std::string table = std::string(kClientTable) + ":";
  return {
      {{"filter", "add", "dev", dev, "parent", parent, "prio", kClientFilterPrio, "handle", table, "protocol", "ip",
        "u32", "divisor", "256"},
       context},
      {{"filter", "add", "dev", dev, "parent", parent, "prio", kClientFilterPrio, "protocol", "ip", "u32", "ht", "800::",
        "match", "u32", "0", "0", "hashkey", "mask", "0x000000ff", "at", HeaderOffset(side), "link", table},
       context},
  };
}

// The bucket of a dotted IPv4 address (checked before it gets here).
std::string BucketOf(const std::string& ip) {
  const auto last = ParseInteger(std::string_view(ip).substr(ip.rfind('.') + 1), IntegerSyntax::kDigitsOnly);
  return Hex(static_cast<uint32_t>(last.value_or(0)));
}

// "filter <verb> dev D parent P prio 1 handle <table>:<bucket>:<n> protocol ip u32".
Args ClientFilterHead(std::string_view verb, const std::string& dev, const std::string& parent,
                      const std::string& ip, uint32_t n) {
  return {"filter", std::string(verb), "dev", dev, "parent", parent, "prio", kClientFilterPrio, "handle",
          std::string(kClientTable) + ":" + BucketOf(ip) + ":" + Hex(n), "protocol", "ip", "u32"};
}

// Client n's filter on `ip` in its bucket, ending in `then` (a flowid or an action).
Args ClientFilterArgs(const std::string& dev, const std::string& parent, Side side, const std::string& ip, uint32_t n,
                      const Args& then) {
  return Concat(Concat(ClientFilterHead("add", dev, parent, ip, n),
                       {"ht", std::string(kClientTable) + ":" + BucketOf(ip) + ":", "match", "ip", MatchWord(side),
                        ip + "/32"}),
                then);
}

// One direction's tree on `dev`: the root qdisc "1:" defaulting to 1:99, the
// root class 1:1 for the whole link, the default class and its leaf. `way`
// ("" or "upload ") names the direction in the steps' contexts.
std::vector<CommandStep> TreeSteps(const std::string& dev, int64_t link_kbps, int64_t default_kbps,
                                   const std::string& leaf, const std::string& way) {
  const std::string link_rate = Kbit(link_kbps);
  std::vector<CommandStep> steps{
      {{"qdisc", "add", "dev", dev, "root", "handle", "1:", "htb", "default", "99"}, "add " + way + "root qdisc"},
      {{"class", "add", "dev", dev, "parent", "1:", "classid", "1:1", "htb", "rate", link_rate, "ceil", link_rate},
       "add " + way + "root class"},
      {Concat({"class", "add", "dev", dev, "parent", "1:1", "classid", "1:99", "htb"}, HtbLimit(default_kbps, link_kbps)),
       "add " + way + "default class"},
      {{"qdisc", "add", "dev", dev, "parent", "1:99", leaf}, "add " + way + "default leaf"},
  };
  Append(steps, ClientTableSteps(dev, "1:0", way.empty() ? Side::kDestination : Side::kSource,
                                 "add " + way + "client table"));
  return steps;
}

// One direction's class n for a client on `dev`, its leaf and, when the
// client's address is known, its filter in the table.
std::vector<CommandStep> ClientClassSteps(const std::string& dev, uint32_t n, int64_t kbps, int64_t link_kbps,
                                          const std::string& leaf, Side side, const std::string& ip,
                                          const std::string& mac, const std::string& way) {
  const std::string class_id = ClassID(n);
  std::vector<CommandStep> steps{
      {Concat({"class", "add", "dev", dev, "parent", "1:1", "classid", class_id, "htb"}, HtbLimit(kbps, link_kbps)),
       "add client " + way + "class " + mac},
      {{"qdisc", "add", "dev", dev, "parent", class_id, leaf}, "add client " + way + "leaf " + mac},
  };
  if (!ip.empty()) {
    steps.push_back({ClientFilterArgs(dev, "1:0", side, ip, n, {"flowid", class_id}),
                     "add client " + way + "filter " + mac});
  }
  return steps;
}

// The filter on a redirected device (the LAN, or a port of a LAN bridge)
// that hands what client n sends to the upload device; what other clients
// send passes the table without meeting the device at all.
CommandStep UploadRedirectStep(const std::string& dev, const std::string& ip, uint32_t n, const std::string& mac) {
  return {ClientFilterArgs(dev, "ffff:", Side::kSource, ip, n, {"action", "mirred", "egress", "redirect", "dev", kIfb}),
          "add client upload redirect " + mac};
}

// The ingress qdisc of `dev` (the LAN, or a port of a LAN bridge) and the
// table of the clients whose uploads are shaped, each of which sends its
// packets to the upload device, whose egress can queue them.
std::vector<CommandStep> RedirectSteps(const std::string& dev) {
  std::vector<CommandStep> steps{{{"qdisc", "add", "dev", dev, "handle", "ffff:", "ingress"}, "add ingress qdisc"}};
  Append(steps, ClientTableSteps(dev, "ffff:", Side::kSource, "add upload redirect"));
  return steps;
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
      link_configured_(config.LinkKbps >= 1),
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
  std::vector<CommandStep> steps = RedirectSteps(lan_interface_, fresh);
  Append(steps, uploadRedirectsLocked(fresh));
  if (Result<void> added = RunBatches(exec_queue_, steps); !added) {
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
    Append(steps, uploadRedirectsLocked(targets));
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
  // Ports first: a port that joined gets every shaped client's redirect, this
  // one's (as it was) included, which the plan's deletion then covers.
  followBridgePortsLocked();
  const ClientShaping* shaping = QL_TRY(planClientLocked(mac, ip, up_kbps, down_kbps));
  if (shaping == nullptr) return {};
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
  // An upload limit: the client's own, else the default, else the owner's
  // link rate when one is set; with none the client's uploads never meet
  // the upload device.
  if (up_kbps < 1) up_kbps = configured_up_kbps_;
  if (up_kbps < 1 && link_configured_) up_kbps = link_kbps_;
  if (up_kbps < 1 || !shapes_uploads_) up_kbps = 0;

  auto it = clients_.find(mac);
  const bool replacing = it != clients_.end();
  if (!replacing) {
    const uint32_t n = allocateClassIDLocked();
    if (n > kLastClassID) {
      free_class_ids_.push_back(n);
      return Fail("add client class " + mac + ": every class number is taken");
    }
    it = clients_.emplace(mac, ClientShaping{.classID = n}).first;
  }
  ClientShaping& shaping = it->second;
  if (replacing) {
    // The client keeps its number; its old objects go first so that the new
    // rate and address take their place instead of piling up beside them.
    DefaultLog().Info("bandwidth: replacing client shaping", {{"mac", mac}, {"classId", shaping.classID}});
    deleteClassObjectsLocked(shaping);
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
    Append(steps, ClientClassSteps(kIfb, shaping.classID, shaping.upKbps, link_kbps_, leaf_, Side::kSource,
                                   shaping.ip, mac, "upload "));
    // Redirected once its upload class is whole, as the device's tree is.
    if (!shaping.ip.empty()) {
      for (const auto& [dev, index] : redirected_) steps.push_back(UploadRedirectStep(dev, shaping.ip, shaping.classID, mac));
    }
  }
  return steps;
}

std::vector<CommandStep> BandwidthManager::uploadRedirectsLocked(const std::map<std::string, int64_t>& targets) const {
  std::vector<CommandStep> steps;
  for (const auto& [mac, shaping] : clients_) {
    if (shaping.upKbps < 1 || shaping.ip.empty()) continue;
    for (const auto& [dev, index] : targets) steps.push_back(UploadRedirectStep(dev, shaping.ip, shaping.classID, mac));
  }
  return steps;
}

std::vector<CommandStep> BandwidthManager::classStepsLocked(const std::string& lan, const std::string& mac,
                                                            const ClientShaping& shaping) const {
  return ClientClassSteps(lan, shaping.classID, rateOfLocked(shaping), link_kbps_, leaf_, Side::kDestination, shaping.ip,
                          mac, "");
}

void BandwidthManager::deleteClassObjectsLocked(const ClientShaping& shaping) {
  (void)RunBatches(exec_queue_, classDeletionStepsLocked(shaping));  // a batch of deletions never fails
}

std::vector<CommandStep> BandwidthManager::classDeletionStepsLocked(const ClientShaping& shaping) const {
  const uint32_t n = shaping.classID;
  const bool upload = shaping.upKbps > 0;
  std::vector<CommandStep> steps;
  // The redirects first, so that no packet reaches the upload class as it goes.
  if (upload && !shaping.ip.empty()) {
    for (const auto& [dev, index] : redirected_) steps.push_back({ClientFilterHead("del", dev, "ffff:", shaping.ip, n), ""});
  }
  // Filter, then leaf, then class: nothing refers to the class when it goes.
  std::vector<std::string> devices{lan_interface_};
  if (upload) devices.emplace_back(kIfb);
  for (const std::string& dev : devices) {
    if (!shaping.ip.empty()) steps.push_back({ClientFilterHead("del", dev, "1:0", shaping.ip, n), ""});
    Append(steps, {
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
  const ClientShaping shaping = it->second;
  clients_.erase(it);
  free_class_ids_.push_back(shaping.classID);
  DefaultLog().Info("bandwidth: removing client shaping", {{"mac", mac}, {"classId", shaping.classID}});
  return classDeletionStepsLocked(shaping);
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

// Per-client shaping with `tc`, both ways: a shaped phone gets one download
// class on the LAN interface and, when it has an upload limit, one upload
// class on the IFB device kUploadDevice, each borrowing up to its own speed
// from a root at the link's rate. Init lays both trees anew (nothing of an
// earlier run survives a restart); MoveTo carries them, every client's class
// included, to another interface. Without the IFB device only downloads are
// shaped (one Warn). A failing command is reported under its own step's
// context. The layout is described at the top of bandwidth.cpp.
//
// Thread-safety: every method may be called from any thread. `mu_` is held
// for each whole change, its commands included, so a client's commands
// never interleave with another's or with a move of the tree.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/config.h"
#include "core/result.h"
#include "core/thread_annotations.h"
#include "network/client_access.h"
#include "network/command_steps.h"

namespace quenlark {

class BandwidthManager final : public ClientShaper {
 public:
  static constexpr int64_t kUnlimitedKbps = 100000;  // 100 Mbit/s
  static constexpr uint32_t kFirstClassID = 10;
  // The IFB device of the upload tree (fits IFNAMSIZ).
  static constexpr char kUploadDevice[] = "ql-ifb0";

  // Runs no command. A link rate below 1 is kUnlimitedKbps; a configured
  // download rate below 1 logs a Warn and uses the link's rate. `runner` must outlive the manager (production: a
  // ProcessRunner without time limit).
  BandwidthManager(CommandRunner& runner, std::string lan_interface, const BandwidthConfig& config);

  // Replaces whatever root qdisc the interface has by the HTB tree (two
  // batches: the deletion, then the build, with the leaf probe between
  // them). The first failing step returns
  // its error ("add root qdisc: %w", "add root class: %w", "add default
  // class: %w", "add default leaf: %w") and leaves what was built before
  // it. Then deletes the LAN's ingress qdisc and the IFB device, makes the
  // device again (`ip link`), asks whether the LAN is a bridge and which
  // ports it has (`ip -j`), and builds the upload tree and the redirects
  // (one batch). An upload failure is not returned: one Warn "bandwidth:
  // upload shaping not available, uploads are not limited" with "error",
  // the redirect and the device removed, and shapes_uploads() false.
  [[nodiscard]] Result<void> Init() QL_EXCLUDES(mu_);

  // Builds the tree on `lan_interface` with every client's class, leaf and
  // filter under its own number and rate, and the redirect of its ingress to
  // the upload device when uploads are shaped (one batch after the deletion;
  // the upload tree stays as it is),
  // then removes the tree from the old interface. A failing step removes what was built on the new
  // interface and keeps the old tree and interface (the step's error, as
  // Init's and AddClientShaping's). The same interface: nothing to do.
  [[nodiscard]] Result<void> MoveTo(const std::string& lan_interface) QL_EXCLUDES(mu_);

  // Whether the tree was last built whole (Init or MoveTo succeeded).
  bool built() const QL_EXCLUDES(mu_);
  // Whether the last Init built the upload device, its tree and the redirect.
  bool shapes_uploads() const QL_EXCLUDES(mu_);
  std::string lan_interface() const QL_EXCLUDES(mu_);
  // The leaf every class gets ("pfifo" until a probe found a better one).
  std::string leaf() const QL_EXCLUDES(mu_);

  // Gives the client a class at `down_kbps` (below 1: the default rate) and,
  // when uploads are shaped, an upload class of the same number at `up_kbps`
  // (below 1: the configured default upload rate, else the configured link
  // rate; none when neither is set) with its redirects, in one batch, after
  // one batch deleting the classes it held. On a
  // bridge LAN, ports without a redirect get one first (a failure there is
  // a Warn). Errors:
  // "add client class %s: %w", "add client leaf %s: %w", "add client
  // filter %s: %w", "add client upload class %s: %w", "add client upload
  // leaf %s: %w", "add client upload filter %s: %w", "add client upload
  // redirect %s: %w" (the MAC). A failure keeps the class number and
  // whatever was built; RemoveClientShaping clears it. With every number up
  // to 0xfff held, a new client runs nothing ("add client class %s: every
  // class number is taken").
  // An `ip` that is neither empty nor a dotted IPv4 address runs nothing
  // ("add client filter %s: invalid client IP %s"); an empty one gets the
  // classes without filters (nothing to match until it is added again).
  [[nodiscard]] Result<void> AddClientShaping(const std::string& mac, const std::string& ip, int64_t up_kbps,
                                              int64_t down_kbps) override QL_EXCLUDES(mu_);

  // At start, for clients without classes: AddClientShaping's work for all
  // of them in one `tc -force -batch`, which tries every line: a failing
  // line is its client's error (as AddClientShaping's, logged), and the
  // first is returned.
  [[nodiscard]] Result<void> RestoreClientShaping(std::span<const ClientRate> clients) override QL_EXCLUDES(mu_);

  // Deletes the client's filters, leaves and classes (download and upload)
  // and frees its number.
  // Always succeeds (an unknown MAC is a Warn, command failures are logged).
  [[nodiscard]] Result<void> RemoveClientShaping(const std::string& mac) override QL_EXCLUDES(mu_);
  // Every client's objects go in one `tc -force -batch`.
  [[nodiscard]] Result<void> RemoveClientsShaping(std::span<const std::string> macs) override QL_EXCLUDES(mu_);

  // The class number the MAC holds, or 0 (for tests and diagnostics).
  uint32_t ClassIDOf(const std::string& mac) const QL_EXCLUDES(mu_);

  // A new default download rate (below 1: the link's rate) for the default
  // class and every client shaped at the default, at once and in place
  // (`tc class change`: no packet dropped); clients shaped at a rate of
  // their own keep it. Every class is tried; the first failure is returned
  // ("change default class: %w", "change client class %s: %w").
  [[nodiscard]] Result<void> SetDefaultDownKbps(int64_t kbps) QL_EXCLUDES(mu_);

  int64_t default_down_kbps() const QL_EXCLUDES(mu_);

 private:
  struct ClientShaping {
    uint32_t classID = 0;
    std::string ip;
    bool atDefault = false;  // shaped at the default rate, so it follows that rate
    int64_t ownDownKbps = 0;  // the client's own rate when not at the default
    int64_t upKbps = 0;       // the rate of its upload class; 0: it has none
  };

  // Deleting the root and ingress qdiscs of `lan`.
  std::vector<CommandStep> treeDeletionLocked(const std::string& lan) const QL_REQUIRES(mu_);
  // Sets leaf_ from the kernel's answers on `dev` unless an earlier probe did.
  void probeLeafLocked(const std::string& dev) QL_REQUIRES(mu_);
  // Making the upload device again, its tree and the redirects to it;
  // on failure, removes the redirects and the device.
  Result<void> initUploadLocked() QL_REQUIRES(mu_);
  // AddClientShaping before its commands: the client's entry with its rates,
  // address and number (an old class's objects deleted first), or nullptr
  // when it has no download rate to shape at.
  Result<const ClientShaping*> planClientLocked(const std::string& mac, const std::string& ip, int64_t up_kbps,
                                                int64_t down_kbps) QL_REQUIRES(mu_);
  // The client's download class and, with an upload rate, its upload class.
  std::vector<CommandStep> clientStepsLocked(const std::string& mac, const ClientShaping& shaping) const
      QL_REQUIRES(mu_);
  // The devices whose ingress goes to the upload device when `lan` is the
  // LAN (its ports when it is a bridge, else itself), by interface index;
  // sets lan_is_bridge_.
  std::map<std::string, int64_t> redirectTargetsLocked(const std::string& lan) QL_REQUIRES(mu_);
  void deleteRedirectsLocked(const std::string& lan, const std::map<std::string, int64_t>& targets) QL_REQUIRES(mu_);
  // Deletes the root qdisc of `lan` and the `redirects` to the upload device.
  void removeTreeLocked(const std::string& lan, const std::map<std::string, int64_t>& redirects) QL_REQUIRES(mu_);
  // Redirects the bridge's ports that joined since the last look.
  void followBridgePortsLocked() QL_REQUIRES(mu_);
  // The class, leaf and filter of one client's download on `lan`.
  std::vector<CommandStep> classStepsLocked(const std::string& lan, const std::string& mac,
                                            const ClientShaping& shaping) const QL_REQUIRES(mu_);
  // Removes the client's filters, leaves and classes (and its redirects
  // when it has an upload class), ignoring failures.
  void deleteClassObjectsLocked(const ClientShaping& shaping) QL_REQUIRES(mu_);
  std::vector<CommandStep> classDeletionStepsLocked(const ClientShaping& shaping) const QL_REQUIRES(mu_);
  // Forgets the client's class (its number free again) and returns the
  // steps that delete its objects; none for a client without one.
  std::vector<CommandStep> releaseClientLocked(const std::string& mac) QL_REQUIRES(mu_);
  // The redirect of each client with an upload class on each of `targets`.
  std::vector<CommandStep> uploadRedirectsLocked(const std::map<std::string, int64_t>& targets) const QL_REQUIRES(mu_);
  uint32_t allocateClassIDLocked() QL_REQUIRES(mu_);
  int64_t rateOfLocked(const ClientShaping& shaping) const QL_REQUIRES(mu_);

  const int64_t link_kbps_;  // the root class's rate, both ways
  const bool link_configured_;  // the owner set the link's rate: it limits every client's uploads
  const int64_t configured_up_kbps_;  // below 1: clients without a rate of their own upload unshaped
  ExecQueue exec_queue_;

  mutable Mutex mu_;
  std::string lan_interface_ QL_GUARDED_BY(mu_);
  bool built_ QL_GUARDED_BY(mu_) = false;
  bool shapes_uploads_ QL_GUARDED_BY(mu_) = false;
  std::string leaf_ QL_GUARDED_BY(mu_) = "pfifo";  // built into every kernel
  bool leaf_probed_ QL_GUARDED_BY(mu_) = false;
  bool lan_is_bridge_ QL_GUARDED_BY(mu_) = false;
  // The devices carrying the redirect to the upload device, by interface index.
  std::map<std::string, int64_t> redirected_ QL_GUARDED_BY(mu_);
  int64_t default_down_kbps_ QL_GUARDED_BY(mu_);
  std::map<std::string, ClientShaping> clients_ QL_GUARDED_BY(mu_);
  uint32_t next_class_id_ QL_GUARDED_BY(mu_) = kFirstClassID;
  std::vector<uint32_t> free_class_ids_ QL_GUARDED_BY(mu_);
};

}  // namespace quenlark

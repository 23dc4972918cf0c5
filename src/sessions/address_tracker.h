// Keeps each paying phone's address current, so that its firewall pair (MAC
// and IPv4 address together) follows a DHCP renewal, without handing a
// session to a phone that copied the paying phone's MAC.
//
// A session moves from its stored address OLD to NEW only when the
// kernel's neighbour table shows the MAC at NEW and not in use at OLD:
//   - OLD confirmed for the MAC (reachable lately): a phone still answers
//     there, so the one at NEW is a copy; the session stays.
//   - OLD listed for the MAC but unconfirmed (stale): OLD is probed and the
//     move waits for a later look. A phone still at OLD answers and its
//     entry turns reachable; a phone that left OLD does not, the kernel
//     drops the MAC from the entry, and the move goes ahead.
//   - OLD not listed for the MAC, or the session has no address yet: move.
// NEW comes from the client identification (the request came from NEW) or
// from the periodic scan (the one confirmed address the MAC is at; none or
// several: no move). A full copy (same MAC and same address) cannot be told
// apart from the phone at this layer.
//
// Thread-safety: both calls may run at once from any threads; each reads
// the table afresh and the session manager serialises the moves.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/neighbour.h"
#include "core/result.h"
#include "sessions/session_manager.h"

namespace quenlark {

// What the tracker asks of the kernel. Production: KernelNeighbours and
// ProbeNeighbour.
struct NeighbourAccess {
  std::function<Result<std::vector<NeighbourEntry>>()> table;
  std::function<void(const std::string& ip)> probe;
};

// The rule above for one session: the address to move to, or nullopt, and
// whether OLD should be probed. `seen_at` is the identified address (empty
// for the scan). MACs are compared as NormalizeMAC writes them.
struct AddressMove {
  std::optional<std::string> to;
  bool probeOld = false;
};
AddressMove DecideAddressMove(const std::string& mac, const std::string& old_ip, const std::string& seen_at,
                              const std::vector<NeighbourEntry>& table);

class ClientAddressTracker {
 public:
  // Both must outlive the tracker.
  ClientAddressTracker(SessionManager& sessions, NeighbourAccess kernel);

  // The phone with `mac` made a request from `ip`. Cheap when the MAC has no
  // session or the session already has `ip`.
  void Identified(const std::string& mac, const std::string& ip);
  // Whether Identified(mac, ip) would do nothing, told without waiting
  // (false while the sessions are busy).
  bool Settled(const std::string& mac, const std::string& ip) const;
  // Every session's MAC looked up in the table (a background task calls it
  // every few seconds).
  void Scan();

 private:
  void apply(const ActiveSession& s, const std::string& seen_at, const std::vector<NeighbourEntry>& table);

  SessionManager& sessions_;
  const NeighbourAccess kernel_;
};

}  // namespace quenlark

/*
 * Moves sessions to the address where the kernel's neighbour table now shows their phone.
 * Identified handles one request and Scan handles all active sessions; both read the table and
 * pass it to apply, which acts on the verdict of DecideAddressMove. That function only weighs
 * evidence, while probing and updating the session happen in apply.
 */
#include "sessions/address_tracker.h"

#include "core/logger.h"
#include "core/mac.h"

namespace quenlark {

AddressMove DecideAddressMove(const std::string& mac, const std::string& old_ip, const std::string& seen_at,
                              const std::vector<NeighbourEntry>& table) {
  // The old address is tested first, so at_seen stays null when both addresses are equal. Other
  // addresses count only in a scan, where seen_at is empty.
  const NeighbourEntry* at_old = nullptr;
  const NeighbourEntry* at_seen = nullptr;
  std::vector<const NeighbourEntry*> confirmed_elsewhere;
  for (const NeighbourEntry& e : table) {
    if (e.mac != mac) continue;
    if (e.ip == old_ip) {
      at_old = &e;
    } else if (e.ip == seen_at) {
      at_seen = &e;
    } else if (seen_at.empty() && e.Confirmed()) {
      confirmed_elsewhere.push_back(&e);
    }
  }
  std::string to;
  if (!seen_at.empty()) {
    if (seen_at == old_ip || at_seen == nullptr) return {};
    to = seen_at;
  } else {
    // With two confirmed addresses nothing tells which is the phone, so the session stays put.
    if (confirmed_elsewhere.size() != 1) return {};
    to = confirmed_elsewhere.front()->ip;
  }
  if (old_ip.empty() || at_old == nullptr) return {.to = to};
  if (at_old->Confirmed()) return {};
  // An unconfirmed old entry yields a probe and no target; a later call decides again from a fresh
  // table.
  return {.probeOld = true};
}

ClientAddressTracker::ClientAddressTracker(SessionManager& sessions, NeighbourAccess kernel)
    : sessions_(sessions), kernel_(std::move(kernel)) {}

namespace {

// Nothing to move: the MAC has no session, or its session has this address.
bool AtAddress(const std::optional<ActiveSession>& session, const std::string& ip) {
  return !session || session->IP == ip;
}

}  // namespace

bool ClientAddressTracker::Settled(const std::string& mac, const std::string& ip) const {
  if (mac.empty() || ip.empty()) return true;
  const auto session = sessions_.TryGetActiveByMAC(NormalizeMAC(mac));
  // The outer optional is empty when the lookup could not be made, giving false; an empty inner
  // one means no session, which counts as settled.
  return session && AtAddress(*session, ip);
}

void ClientAddressTracker::Identified(const std::string& mac, const std::string& ip) {
  if (mac.empty() || ip.empty()) return;
  const auto session = sessions_.GetActiveByMAC(NormalizeMAC(mac));
  // AtAddress is true without a session, so past this line *session holds a value.
  if (AtAddress(session, ip)) return;
  auto table = kernel_.table();
  if (!table) return;  // no table, no evidence: nothing moves
  apply(*session, ip, *table);
}

void ClientAddressTracker::Scan() {
  const auto sessions = sessions_.GetAllActive();
  if (sessions.empty()) return;
  auto table = kernel_.table();
  if (!table) {
    DefaultLog().Warn("address tracker: neighbour table unreadable", {{"error", table.error().message()}});
    return;
  }
  // One table serves the whole pass, and the empty address selects the scan rule.
  for (const ActiveSession& s : sessions) apply(s, "", *table);
}

void ClientAddressTracker::apply(const ActiveSession& s, const std::string& seen_at,
                                 const std::vector<NeighbourEntry>& table) {
  const AddressMove move = DecideAddressMove(s.MAC, s.IP, seen_at, table);
  // A decision carries a probe or a target, not both, so a probed session keeps its address in
  // this call.
  if (move.probeOld) kernel_.probe(s.IP);
  if (!move.to) return;
  if (auto moved = sessions_.UpdateClientIP(s.MAC, *move.to); !moved) {
    DefaultLog().Warn("address tracker: address not updated",
                      {{"mac", s.MAC}, {"ip", *move.to}, {"error", moved.error().message()}});
  }
}

}  // namespace quenlark

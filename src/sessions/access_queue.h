// The session manager's firewall and shaping changes, run after its lock is
// given up, in the order it decided them, and together where they arrive
// together.
//
// A change is queued while the manager holds its lock, so the queue's order
// is the order of its decisions, and gets a ticket; the caller awaits the
// ticket once it has given the lock up, so readers of the session table
// never wait for a kernel command. The first waiter that finds no run under
// way runs every change queued so far, for everyone; the others wait for the
// run that holds their change. Changes of one kind that follow one another
// (for different MACs) go out as one: one firewall change for all the
// clients allowed (or blocked) together (ClientFirewall::AllowClients,
// BlockClients) and one shaping batch for them
// (ClientShaper::RestoreClientShaping, RemoveClientsShaping).
// When such a batch fails, each of its clients is tried alone, so that each
// gets its own answer. A hundred phones paying at once thus cost a few
// firewall transactions, not a hundred.
//
// Failures: an allow's firewall result is its ticket's (Await returns it)
// when the change names no message for it; every other failure is logged
// under the change's message with the MAC, and Await returns success.
//
// Thread-safety: every method may be called from any thread; mu_ guards the
// queue and is never held while the firewall or the shaper runs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/thread_annotations.h"
#include "network/client_access.h"

namespace quenlark {

struct AccessChange {
  enum class Kind { kAllow, kBlock };
  Kind kind = Kind::kAllow;
  ClientAddress client;  // allow: within client.data
  // Allow: the shaping to give the client (none: its shaping stays as it is).
  std::optional<ClientRate> shaping;
  bool unshape = false;  // block: remove its shaping too
  // The log messages of a failure; an allow without firewallFailed hands
  // its firewall result to Await instead.
  std::string_view firewallFailed;
  std::string_view shapingFailed;
};

class AccessQueue {
 public:
  using Ticket = uint64_t;  // 0 stands for no change

  // Both must outlive the queue.
  AccessQueue(ClientFirewall& firewall, ClientShaper& shaper) : firewall_(firewall), shaper_(shaper) {}
  AccessQueue(const AccessQueue&) = delete;
  AccessQueue& operator=(const AccessQueue&) = delete;

  Ticket Queue(AccessChange change) QL_EXCLUDES(mu_);
  // Returns once the ticket's change (and every one queued before it) has
  // run, with its result (see above). Each ticket is awaited once; Await(0)
  // returns at once.
  [[nodiscard]] Result<void> Await(Ticket ticket) QL_EXCLUDES(mu_);

 private:
  struct queued {
    Ticket ticket;
    AccessChange change;
    Result<void> result;
  };
  // Runs the changes in order, each group of one kind as one.
  void run(std::span<queued> changes);
  void allowGroup(std::span<queued> group);
  void blockGroup(std::span<queued> group);

  ClientFirewall& firewall_;
  ClientShaper& shaper_;

  Mutex mu_;
  CondVar ran_;  // a run ended
  std::vector<queued> pending_ QL_GUARDED_BY(mu_);
  Ticket last_ QL_GUARDED_BY(mu_) = 0;  // the last ticket handed out
  Ticket done_ QL_GUARDED_BY(mu_) = 0;  // every ticket up to it has run
  bool running_ QL_GUARDED_BY(mu_) = false;
  // The results of the changes that ran and are not awaited yet.
  std::map<Ticket, Result<void>> results_ QL_GUARDED_BY(mu_);
};

}  // namespace quenlark

/*
 * Applies queued allow and block changes for many callers through whichever waiting caller finds
 * no run active. Queue numbers a change under mu_; Await either becomes the runner, taking all of
 * pending_ with it, or sleeps until done_ reaches its ticket. The runner works without the lock,
 * then publishes the results and wakes the rest. run cuts the list into groups, and allowGroup and
 * blockGroup send each group to the firewall first and the shaper second.
 */
#include "sessions/access_queue.h"

#include <functional>
#include <set>

#include "sessions/log_failure.h"

namespace quenlark {

AccessQueue::Ticket AccessQueue::Queue(AccessChange change) {
  MutexLock lock(mu_);
  // Numbering and appending under one lock keeps pending_ in ascending ticket order, which lets
  // Await take the last element's ticket as the new done_.
  pending_.push_back({++last_, std::move(change), {}});
  return last_;
}

Result<void> AccessQueue::Await(Ticket ticket) {
  if (ticket == 0) return {};
  std::vector<queued> changes;
  {
    MutexLock lock(mu_);
    while (ticket > done_ && running_) ran_.wait(mu_);
    // A ticket beyond done_ with no run active is still in pending_, so the swap yields at least
    // that change. Changes queued during a run wait for the next one, led by whichever of their
    // waiters gets the lock first.
    if (ticket > done_) {
      // Nobody runs: this caller runs everything queued, its own change among it.
      running_ = true;
      changes.swap(pending_);
    }
  }
  if (!changes.empty()) {
    run(changes);
    {
      MutexLock lock(mu_);
      // Results go in under the same lock that raises done_, so a waiter that sees its ticket
      // covered also finds its entry.
      for (queued& q : changes) results_.emplace(q.ticket, std::move(q.result));
      done_ = changes.back().ticket;
      running_ = false;
    }
    // Waiters hold different tickets, and one of them may have to lead the next run, so all are
    // woken.
    ran_.notify_all();
  }
  MutexLock lock(mu_);
  const auto found = results_.find(ticket);
  Result<void> result = std::move(found->second);
  // Erasing keeps the map limited to results not yet collected; it also means a ticket can be
  // looked up here only once.
  results_.erase(found);
  return result;
}

void AccessQueue::run(std::span<queued> changes) {
  while (!changes.empty()) {
    // The longest run of one kind that names each MAC once: a MAC changed
    // twice keeps its two changes in their order.
    const AccessChange::Kind kind = changes.front().change.kind;
    std::set<std::string> macs;
    size_t n = 0;
    // The first change always matches its own kind and an empty set, so n is at least 1 and the
    // loop advances. Allow A, allow B, allow A, block B runs as three groups: A and B, then A,
    // then the block.
    while (n < changes.size() && changes[n].change.kind == kind && macs.insert(changes[n].change.client.mac).second) {
      ++n;
    }
    if (kind == AccessChange::Kind::kAllow) {
      allowGroup(changes.first(n));
    } else {
      blockGroup(changes.first(n));
    }
    changes = changes.subspan(n);
  }
}

namespace {

// Runs `together` for the whole group; when it fails for more than one,
// runs `alone` for each member, so that each has its own result.
template <class Item>
std::vector<Result<void>> EachResult(std::span<const Item> items,
                                     const std::function<Result<void>(std::span<const Item>)>& together,
                                     const std::function<Result<void>(const Item&)>& alone) {
  if (items.size() == 1) return {alone(items.front())};
  // A default Result<void> is a success, so a batch that passes gives every member its own
  // success. Results stay in item order, because callers match them by index.
  if (together(items)) return std::vector<Result<void>>(items.size());
  std::vector<Result<void>> results;
  results.reserve(items.size());
  for (const Item& item : items) results.push_back(alone(item));
  return results;
}

// With a message, the failure is only logged and the ticket keeps its default success; without
// one, the outcome itself becomes what Await returns.
void Settle(Result<void>& into, Result<void> outcome, std::string_view failed, const std::string& mac) {
  if (failed.empty()) {
    into = std::move(outcome);
    return;
  }
  LogIfFailed(outcome, failed, mac);
}

}  // namespace

void AccessQueue::allowGroup(std::span<queued> group) {
  std::vector<ClientAddress> clients;
  for (const queued& q : group) clients.push_back(q.change.client);
  const std::vector<Result<void>> allowed = EachResult<ClientAddress>(
      clients, [&](std::span<const ClientAddress> all) { return firewall_.AllowClients(all); },
      [&](const ClientAddress& c) { return firewall_.AllowClient(c.mac, c.ip, c.data); });

  // Shaping only for the clients the firewall let through.
  std::vector<ClientRate> rates;
  // Runs parallel to rates, because skipped clients shift the indexes: if B fails among A, B and
  // C, rates[1] is C, whose change is group[2].
  std::vector<const queued*> shaped;
  for (size_t i = 0; i < group.size(); ++i) {
    Settle(group[i].result, allowed[i], group[i].change.firewallFailed, group[i].change.client.mac);
    if (!allowed[i] || !group[i].change.shaping) continue;
    rates.push_back(*group[i].change.shaping);
    shaped.push_back(&group[i]);
  }
  if (rates.empty()) return;
  const std::vector<Result<void>> done = EachResult<ClientRate>(
      rates, [&](std::span<const ClientRate> all) { return shaper_.RestoreClientShaping(all); },
      [&](const ClientRate& r) { return shaper_.AddClientShaping(r.mac, r.ip, r.up_kbps, r.down_kbps); });
  for (size_t i = 0; i < shaped.size(); ++i) LogIfFailed(done[i], shaped[i]->change.shapingFailed, rates[i].mac);
}

void AccessQueue::blockGroup(std::span<queued> group) {
  std::vector<ClientAddress> clients;
  for (const queued& q : group) clients.push_back(q.change.client);
  const std::vector<Result<void>> blocked = EachResult<ClientAddress>(
      clients, [&](std::span<const ClientAddress> all) { return firewall_.BlockClients(all); },
      [&](const ClientAddress& c) { return firewall_.BlockClient(c.mac, c.ip); });
  std::vector<std::string> unshaped;
  std::vector<const AccessChange*> unshaping;
  for (size_t i = 0; i < group.size(); ++i) {
    const AccessChange& change = group[i].change;
    // Unlike in allowGroup, a failed firewall change does not skip the shaping step, so the
    // client's shaping is still removed when asked for.
    LogIfFailed(blocked[i], change.firewallFailed, change.client.mac);
    if (!change.unshape) continue;
    unshaped.push_back(change.client.mac);
    unshaping.push_back(&change);
  }
  if (unshaped.empty()) return;
  const std::vector<Result<void>> removed = EachResult<std::string>(
      unshaped, [&](std::span<const std::string> all) { return shaper_.RemoveClientsShaping(all); },
      [&](const std::string& mac) { return shaper_.RemoveClientShaping(mac); });
  for (size_t i = 0; i < unshaping.size(); ++i) LogIfFailed(removed[i], unshaping[i]->shapingFailed, unshaped[i]);
}

}  // namespace quenlark

// The operations that change sessions on request. Each changes the table and
// its rows under the write lock and queues its firewall and shaper changes
// there; it awaits them after giving the lock up.
#include <arpa/inet.h>

#include <algorithm>
#include <limits>

#include "core/logger.h"
#include "core/record_store.h"
#include "core/tokens.h"
#include "sessions/log_failure.h"
#include "sessions/session_manager.h"
#include "sessions/session_math.h"

namespace quenlark {
namespace {

// The shared refusal of the operations that need an existing session. Its kNotFound kind sets it
// apart from kConflict, which these operations use when the session exists but is in the wrong
// state.
std::unexpected<Error> NoSession(const std::string& mac) {
  return Fail("no active session for MAC " + mac, ErrorKind::kNotFound);
}

}  // namespace

// Each round of the loop takes one of three ways, chosen under the write lock: wait for another
// grant that is opening this MAC, extend the session that is there, or mark the MAC as opening and
// go on in openSession. A grant that waited looks again from the start, so it extends the session
// the other one made, or opens one itself when the other failed.
Result<void> SessionManager::StartSessionSecs(const SessionGrant& grant) {
  const std::string& mac = grant.mac;
  std::promise<void> opened;
  for (;;) {
    // Declared inside the loop so that every round starts with an invalid future; the test after
    // the lock relies on that to tell a waiter from the opener.
    std::shared_future<void> other;  // another grant opening this MAC's session
    AccessQueue::Ticket ticket = 0;
    bool extended = false;
    {
      WriterLock lock(mu_);
      if (const auto it = opening_.find(mac); it != opening_.end()) {
        other = it->second;
      } else if (ActiveSession* s = findLocked(mac)) {
        // Data reaches only a session that has a limit; an unlimited one stays so.
        const int64_t added_bytes = s->DataLimit > 0 ? grant.dataLimitBytes : 0;
        // An error leaves the function here with the entry unchanged, because addTimeLocked
        // touches it only after the transaction with the grant's own step has committed.
        ticket = QL_TRY(addTimeLocked(*s, grant.secs, added_bytes, grant.alsoInTransaction));
        DefaultLog().Info("session_manager: extended existing session", {{"mac", mac},
                                                                         {"addedSecs", grant.secs},
                                                                         {"addedBytes", added_bytes},
                                                                         {"totalRemaining", s->RemainingSecs}});
        emitRemainingLocked(Event::kSessionExtend, *s);
        extended = true;
      } else {
        // The phone is let through first: nothing is sold for a phone the
        // firewall refuses, and nothing is told before it is through.
        opening_.emplace(mac, opened.get_future().share());
        // A temporary entry, only there to describe the client to the firewall and shaper. It is
        // not put into sessions_, so it has no session ID and readers of the table do not see it
        // until the rows are committed.
        const ActiveSession entry{.MAC = mac,
                                  .IP = grant.ip,
                                  .SpeedUp = grant.upKbps,
                                  .SpeedDown = grant.downKbps,
                                  .DataLimit = grant.dataLimitBytes};
        // The empty firewall text hands a refusal to Await in openSession, where it ends the
        // grant. A shaping failure is only logged and does not stop the sale.
        ticket = allowLocked(entry, true, "", "session_manager: failed to add bandwidth shaping");
      }
    }
    // Awaited without the lock. The ticket is 0 when the data limit did not move or the session is
    // paused, as no firewall change was queued then.
    if (extended) return access_.Await(ticket);
    // No future from another grant means this call set the opening mark, so it must carry the
    // promise through to the end, or the waiters would never be released properly.
    if (!other.valid()) return openSession(grant, ticket, std::move(opened));
    // Must wait without mu_: the opening grant needs the write lock to store its session and clear
    // the mark.
    other.wait();
  }
}

// Second half of a new session: waits for the firewall, joins the queue of sessions to be stored,
// then either stores the whole queue or finds that another grant has already stored this one.
// Whatever the outcome, it clears the opening mark and releases the waiters.
Result<void> SessionManager::openSession(const SessionGrant& grant, AccessQueue::Ticket allowed,
                                         std::promise<void> done) {
  const std::string& mac = grant.mac;
  const Logger& log = DefaultLog();
  auto through = access_.Await(allowed);
  // Lives on this stack while stores_ holds a pointer to it. The function must not return between
  // adding it and passing the locked step below, which makes sure the pointer has been taken out.
  pendingStore mine{.grant = &grant};
  if (through) {
    // Given up before mu_ is requested. storeWaitingLocked takes storesMu_ while holding mu_, so
    // keeping it here while waiting for mu_ could deadlock.
    MutexLock waiting(storesMu_);
    stores_.push_back(&mine);
  }
  Result<void> result;
  AccessQueue::Ticket undo = 0;
  {
    WriterLock lock(mu_);
    // The queue is emptied and its results are set under one hold of mu_. So at this point the
    // entry is either done, or still queued and stored by this call.
    if (through && !mine.done) storeWaitingLocked();
    if (!through) {
      log.Error("session_manager: failed to allow client in firewall, nothing stored",
                {{"mac", mac}, {"ip", grant.ip}, {"error", through.error().message()}});
      // No session came of this grant, so its MAC must not keep a usage mark that a later session
      // would start from.
      usage_.erase(mac);
      result = Wrap("firewall allow", through.error());
    } else if (result = std::move(mine.result); !result) {
      log.Warn("session_manager: session not stored, client blocked again",
               {{"mac", mac}, {"error", result.error().message()}});
      // Queued before the mark goes, so a grant that waited opens after it.
      undo = blockLocked(mac, grant.ip);
      usage_.erase(mac);
    }
    // Cleared in the same locked step that stored or refused the session. Another grant therefore
    // sees either the mark or the final state, not a gap in which it would open a second session.
    opening_.erase(mac);
  }
  // Set after the lock is given up, so that woken grants can take it at once, and set on failure
  // too, as they wait without a time limit.
  done.set_value();
  (void)access_.Await(undo);
  // Only the grant's own outcome is returned; the result of the block that undoes the allow is not
  // part of it.
  return result;
}

// Writes the client first, because the session row needs its ID, then the session, then the
// caller's step. It leaves committing and rolling back to storeWaitingLocked and does not touch
// the table in memory.
Result<void> SessionManager::writeSessionRows(Connection& conn, const SessionGrant& grant, Session& row, Time now) {
  const std::string& mac = grant.mac;
  const std::string& ip = grant.ip;
  row = Session{
      .mac = mac,
      .ipAddress = ip,
      .type = std::string(SessionTypeName(grant.type)),
      .startedAt = now,
      .expiresAt = now.AddSeconds(grant.secs),
      .remainingSecs = grant.secs,
      .dataLimitBytes = grant.dataLimitBytes,
      .speedUpKbps = grant.upKbps,
      .speedDownKbps = grant.downKbps,
      .isActive = true,
      .isPaused = false,
  };
  auto client = SelectRecord<Client>(conn, "WHERE mac = ? LIMIT 1", {ToSql(mac)});
  if (client && *client) {
    row.clientId = (*client)->id;
    // A failed address update is only logged; the grant goes on, since the session row carries the
    // address as well.
    LogIfFailed(conn.Exec("UPDATE clients SET ip_address = ?, last_seen = ? WHERE id = ?",
                          {ToSql(ip), ToSql(now), ToSql(row.clientId)}),
                "session_manager: failed to update client IP", mac);
  } else {
    Client fresh{.mac = mac, .ipAddress = ip};
    QL_CHECK_WRAP("create client record", InsertRecord(conn, fresh, now));
    row.clientId = fresh.id;
  }
  // Fills in row.id, which storeWaitingLocked needs for the entry and the start event.
  QL_CHECK_WRAP("create session", InsertRecord(conn, row, now));
  // The client, the session and whatever the caller pays with commit together.
  if (grant.alsoInTransaction) QL_CHECK(grant.alsoInTransaction(conn));
  return {};
}

// Works in three steps: take the queue, write the rows, then, with the outcome of the commit
// known, fill in each grant's result and enter the stored ones into sessions_. The grants are
// owned by threads that are still inside openSession, which keeps the pointers valid.
void SessionManager::storeWaitingLocked() {
  std::vector<pendingStore*> batch;
  {
    MutexLock waiting(storesMu_);
    // Takes everything queued so far in one swap, so grants that arrive later can queue up without
    // waiting for the database.
    batch.swap(stores_);
  }
  const Time now = now_();
  // Runs parallel to batch: rows[i] belongs to batch[i]. It is declared outside the transaction
  // because the entries are built from it after the commit.
  std::vector<Session> rows(batch.size());
  // One commit for every phone through the firewall by now: a crowd that
  // paid together does not wait for a hundred flushes one after another.
  // Each grant has a savepoint of its own, so that one refused (a voucher
  // used meanwhile) leaves the others' sales and sessions whole.
  auto committed = db_.Transaction([&](Connection& conn) -> Result<void> {
    for (size_t i = 0; i < batch.size(); ++i) {
      // A single grant needs no savepoint: its error fails the transaction and so rolls back
      // everything it wrote.
      if (batch.size() == 1) {
        batch[i]->result = writeSessionRows(conn, *batch[i]->grant, rows[i], now);
        return batch[i]->result;
      }
      QL_CHECK(conn.Exec("SAVEPOINT session_grant"));
      batch[i]->result = writeSessionRows(conn, *batch[i]->grant, rows[i], now);
      if (!batch[i]->result) QL_CHECK(conn.Exec("ROLLBACK TO session_grant"));
      QL_CHECK(conn.Exec("QL_RELEASE session_grant"));
    }
    return {};
  });
  for (size_t i = 0; i < batch.size(); ++i) {
    pendingStore& store = *batch[i];
    store.done = true;
    // A result starts out as success, so a grant the loop did not reach, or whose rows were
    // written but not committed, takes the transaction's error here. A grant with an error of its
    // own keeps that one.
    if (store.result && !committed) store.result = std::unexpected(committed.error());
    if (!store.result) continue;
    const SessionGrant& grant = *store.grant;
    const auto session_id = static_cast<uint32_t>(rows[i].id);
    // Done only after the commit, so the table does not show a session that the database does not
    // have.
    sessions_[grant.mac] = entryFromRow(rows[i]);
    DefaultLog().Info("session_manager: session started", {{"mac", grant.mac},
                                                           {"ip", grant.ip},
                                                           {"durationSecs", grant.secs},
                                                           {"type", SessionTypeName(grant.type)},
                                                           {"sessionId", session_id}});
    // The minutes are rounded up for display while remainingSecs stays exact: a grant of 90
    // seconds is announced as 2 minutes and 90 seconds.
    emitLocked(Event::kSessionStart, SortedDict({{"mac", grant.mac},
                                            {"ip", grant.ip},
                                            {"sessionId", session_id},
                                            {"durationMins", MinutesRoundedUp(grant.secs)},
                                            {"remainingSecs", grant.secs},
                                            {"type", SessionTypeName(grant.type)}}));
  }
}

// Works on running and paused sessions alike. Time added to a paused one is held with the rest
// until it resumes.
Result<void> SessionManager::ExtendSession(const std::string& mac, int32_t minutes, int64_t data_bytes) {
  AccessQueue::Ticket moved = 0;
  {
    WriterLock lock(mu_);
    ActiveSession* s = findLocked(mac);
    if (s == nullptr) return NoSession(mac);
    // Checked before anything changes, so a refused request adds no minutes either.
    if (data_bytes != 0 && s->DataLimit <= 0) {
      return Fail("session for MAC " + mac + " has no data limit", ErrorKind::kConflict);
    }
    // Widened before multiplying: 40,000,000 minutes are 2,400,000,000 seconds, more than 32 bits
    // hold. The counter then saturates in AddSecs instead of wrapping.
    moved = addTimeLocked(*s, int64_t{minutes} * 60, data_bytes).value_or(0);  // without a step it cannot fail
    DefaultLog().Info("session_manager: session extended",
                      {{"mac", mac}, {"addedMins", minutes}, {"addedBytes", data_bytes}});
    emitRemainingLocked(Event::kSessionExtend, *s);
  }
  return access_.Await(moved);
}

// Works out all new values first, writes them, and only then changes the entry. With a step in
// `also`, a failure therefore leaves both row and entry as they were; without one, the entry moves
// on even when the row write fails.
Result<AccessQueue::Ticket> SessionManager::addTimeLocked(ActiveSession& s, int64_t secs, int64_t data_bytes,
                                                          const std::function<Result<void>(Connection&)>& also) {
  const int32_t remaining = AddSecs(s.RemainingSecs, secs);
  const Time expires = s.ExpiresAt.AddSeconds(secs);
  // A limit never drops to nothing (which would mean unlimited) nor wraps.
  int64_t limit = s.DataLimit;
  // Reached only for sessions with a limit, as both callers pass no bytes for the others. A sum
  // too large for 64 bits becomes the largest value.
  if (data_bytes != 0 && __builtin_add_overflow(s.DataLimit, data_bytes, &limit)) {
    limit = std::numeric_limits<int64_t>::max();
  }
  // For example, a limit of 5 MB reduced by 8 MB would be below zero and is stored as 1 byte, so
  // the session stays limited.
  if (s.DataLimit > 0) limit = std::max<int64_t>(limit, 1);
  const auto write = [&](Connection* conn) {
    return updateSessionRow(s.SessionID,
                            {{"expires_at", ToSql(expires)},
                             {"remaining_secs", ToSql(int64_t{remaining})},
                             {"data_limit_bytes", ToSql(limit)}},
                            conn);
  };
  if (also) {
    QL_CHECK_WRAP("extend session", db_.Transaction([&](Connection& conn) -> Result<void> {
                    QL_CHECK(write(&conn));
                    return also(conn);
                  }));
  } else {
    LogIfFailed(write(nullptr), "session_manager: failed to update extended session", s.MAC);
  }
  s.RemainingSecs = remaining;
  s.ExpiresAt = expires;
  // Compared before the new limit is assigned on the next line; afterwards the difference would be
  // gone.
  const bool limit_moved = s.DataLimit != limit;
  s.DataLimit = limit;
  // The kernel's quota follows at once: a running phone must neither stop
  // short of the new limit nor run past it.
  if (limit_moved && !s.PausedAt) {
    // Only the quota moves, so shaping is left alone. A paused phone is skipped because it is
    // blocked, and the allow on its resume takes the new limit from the entry.
    return allowLocked(s, false, "session_manager: failed to move the data limit in the firewall", "");
  }
  return 0;
}

void SessionManager::emitRemainingLocked(Event event, const ActiveSession& s) {
  emitLocked(event, SortedDict({{"mac", s.MAC}, {"remainingSecs", s.RemainingSecs}}));
}

// Takes a last traffic reading, marks the entry paused and queues the block, all under one lock.
// From the moment the lock is given up the entry counts as paused, even while the block is still
// running.
Result<void> SessionManager::PauseSession(const std::string& mac, PauseReason reason) {
  AccessQueue::Ticket blocked = 0;
  {
    WriterLock lock(mu_);
    ActiveSession* s = findLocked(mac);
    if (s == nullptr) return NoSession(mac);
    if (s->PausedAt) return Fail("session for MAC " + mac + " is already paused", ErrorKind::kConflict);

    const Time now = now_();
    // The bytes up to the pause are the session's; the counters the resume
    // makes start from them.
    accountUsageLocked();
    s->PausedAt = now;
    s->PausedBy = reason;
    const std::string_view reason_name = PauseReasonName(reason);
    // The shaping class stays: resume replaces it anyway.
    blocked = access_.Queue({.kind = AccessChange::Kind::kBlock,
                             .client = {mac, s->IP, {}},
                             .firewallFailed = "session_manager: failed to block client on pause"});
    // Stores the live counters along with the pause, since the row's copies lag behind while a
    // session runs. A failed write is logged and the session stays paused in memory.
    LogIfFailed(updateSessionRow(s->SessionID, {{"is_paused", ToSql(true)},
                                                {"paused_at", ToSql(now)},
                                                {"pause_reason", ToSql(reason_name)},
                                                {"remaining_secs", ToSql(int64_t{s->RemainingSecs})},
                                                {"data_used_bytes", ToSql(s->DataUsed)}}),
                "session_manager: failed to update paused session", mac);
    DefaultLog().Info(reason == PauseReason::kAway ? "session_manager: session paused, phone away"
                                                   : "session_manager: session paused",
                      {{"mac", mac}, {"remaining", s->RemainingSecs}, {"reason", reason_name}});
    emitLocked(Event::kSessionPause,
               SortedDict({{"mac", mac}, {"reason", reason_name}, {"remainingSecs", s->RemainingSecs}}));
  }
  return access_.Await(blocked);
}

Result<void> SessionManager::ResumeSession(const std::string& mac, PauseReason by) {
  AccessQueue::Ticket allowed = 0;
  uint32_t session_id = 0;
  {
    WriterLock lock(mu_);
    ActiveSession* s = findLocked(mac);
    if (s == nullptr) return NoSession(mac);
    if (!s->PausedAt) return Fail("session for MAC " + mac + " is not paused", ErrorKind::kConflict);
    // Kept so that finishResume can tell this session from a later one under the same MAC, as the
    // lock is given up in between.
    session_id = s->SessionID;
    allowed = beginResumeLocked(*s);
  }
  return finishResume(mac, session_id, allowed, by);
}

Result<bool> SessionManager::ResumeAwaySession(const std::string& mac) {
  AccessQueue::Ticket allowed = 0;
  uint32_t session_id = 0;
  {
    WriterLock lock(mu_);
    ActiveSession* s = findLocked(mac);
    // Checked under the same lock as the resume begins: a pause the customer
    // made since the phone was found back stays.
    if (s == nullptr || !s->PausedAt || s->PausedBy != PauseReason::kAway) return false;
    session_id = s->SessionID;
    allowed = beginResumeLocked(*s);
  }
  QL_CHECK(finishResume(mac, session_id, allowed, PauseReason::kAway));
  return true;
}

// Needs PausedAt to be set, which both callers check. With 600 seconds left, paused at 10:00 and
// resumed at 10:05, PausedSecs grows by 300 and the session ends at 10:15.
AccessQueue::Ticket SessionManager::beginResumeLocked(ActiveSession& s) {
  const Time now = now_();
  // A wall clock set back during the pause would give a negative span; it counts as zero so that
  // earlier pauses are not reduced.
  s.PausedSecs += std::max<int64_t>(0, SecondsBetween(*s.PausedAt, now));
  s.PausedAt.reset();
  s.ExpiresAt = now.AddSeconds(s.RemainingSecs);
  return allowLocked(s, true, "", "session_manager: failed to restore shaping on resume");
}

// Must be called without mu_, as it waits for the firewall first and then takes the lock. The
// entry may have changed meanwhile, so it is looked up again rather than passed in.
Result<void> SessionManager::finishResume(const std::string& mac, uint32_t session_id, AccessQueue::Ticket allowed,
                                          PauseReason by) {
  // On failure the entry runs in memory while its row still says paused.
  QL_CHECK_WRAP("firewall allow on resume", access_.Await(allowed));
  WriterLock lock(mu_);
  const ActiveSession* s = findLocked(mac);
  // Paused again, ended or replaced meanwhile: that change wrote its own row.
  if (s == nullptr || s->SessionID != session_id || s->PausedAt) return {};
  LogIfFailed(updateSessionRow(s->SessionID, {{"paused_at", ToSql(nullptr)},
                                              {"is_paused", ToSql(false)},
                                              {"pause_reason", ToSql(std::string_view())},
                                              {"expires_at", ToSql(s->ExpiresAt)},
                                              {"paused_secs", ToSql(s->PausedSecs)}}),
              "session_manager: failed to update resumed session", mac);
  const std::string_view reason_name = PauseReasonName(by);
  DefaultLog().Info(by == PauseReason::kAway ? "session_manager: session resumed, phone back"
                                             : "session_manager: session resumed",
                    {{"mac", mac}, {"remaining", s->RemainingSecs}, {"reason", reason_name}});
  emitLocked(Event::kSessionResume, SortedDict({{"mac", mac}, {"reason", reason_name}, {"remainingSecs", s->RemainingSecs}}));
  return {};
}

// Removes the session and queues its block under one lock, then waits for the block without it.
Result<void> SessionManager::KickSession(const std::string& mac) {
  AccessQueue::Ticket blocked = 0;
  {
    WriterLock lock(mu_);
    const ActiveSession* s = findLocked(mac);
    if (s == nullptr) return NoSession(mac);
    // Copied now because expireSessionLocked removes the entry, after which `s` no longer points
    // to anything.
    const uint32_t session_id = s->SessionID;
    blocked = expireSessionLocked(mac, EndReason::kKick);
    DefaultLog().Info("session_manager: session kicked", {{"mac", mac}});
    emitLocked(Event::kSessionKick, SortedDict({{"mac", mac}, {"sessionId", session_id}}));
  }
  return access_.Await(blocked);
}

// Saves the voucher before ending the session, so a failure to make or store it leaves the
// customer's session as it was.
Result<Voucher> SessionManager::SessionToVoucher(const std::string& mac) {
  AccessQueue::Ticket blocked = 0;
  Voucher made;
  {
    WriterLock lock(mu_);
    const ActiveSession* s = findLocked(mac);
    if (s == nullptr) return NoSession(mac);
    if (s->RemainingSecs < 1) return Fail("session for MAC " + mac + " has no remaining time", ErrorKind::kConflict);

    std::string code = QL_TRY_WRAP("generate voucher code", GenerateVoucherCode(8));
    // The data left goes with the time: a data session must not turn into an
    // unlimited voucher. Whole megabytes, rounded up: the customer loses nothing.
    accountUsageLocked();
    std::optional<int64_t> data_mb;
    // With a limit of 10 MB and 3,500,000 bytes used, 6,985,760 bytes are left, which makes a 7 MB
    // voucher. DataLeft gives at least one byte, so the result is at least 1 MB. Without a limit
    // the field stays empty.
    if (s->DataLimit > 0) data_mb = MegabytesRoundedUp(DataLeft(*s));
    Voucher voucher{.code = std::move(code),
                    .durationMins = MinutesRoundedUp(s->RemainingSecs),
                    .dataLimitMb = data_mb,
                    .pricePesos = 0};
    // Minutes are rounded up like the data: 61 seconds left make a voucher of 2 minutes.
    QL_CHECK_WRAP("save voucher", InsertRecord(db_, voucher, now_()));

    blocked = expireSessionLocked(mac, EndReason::kVoucher);
    DefaultLog().Info("session_manager: session converted to voucher",
                      {{"mac", mac}, {"code", voucher.code}, {"durationMins", voucher.durationMins}});
    made = std::move(voucher);
  }
  (void)access_.Await(blocked);  // failures are logged
  return made;
}

// Rows first, then the entry, then the firewall, so a failed transaction leaves the client where
// it was. A paused session takes the address without opening the firewall; its resume uses the new
// one.
Result<bool> SessionManager::UpdateClientIP(const std::string& mac, const std::string& ip) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, ip.c_str(), &parsed) != 1) return false;  // a dotted IPv4 address only
  AccessQueue::Ticket moved = 0;
  {
    WriterLock lock(mu_);
    ActiveSession* s = findLocked(mac);
    if (s == nullptr || s->IP == ip) return false;
    const std::string before = s->IP;
    // Both rows change together, so the session and its client cannot end up stored with different
    // addresses.
    QL_CHECK_WRAP("update session address", db_.Transaction([&](Connection& conn) -> Result<void> {
                    QL_CHECK(updateSessionRow(s->SessionID, {{"ip_address", ToSql(ip)}}, &conn));
                    QL_CHECK(conn.Exec("UPDATE clients SET ip_address = ? WHERE mac = ?", {ToSql(ip), ToSql(mac)}));
                    return {};
                  }));
    s->IP = ip;
    if (!s->PausedAt) {
      moved = allowLocked(*s, true, "session_manager: failed to move client in firewall",
                          "session_manager: failed to move bandwidth shaping");
  }
  DefaultLog().Info("session_manager: client address changed", {{"mac", mac}, {"from", before}, {"to", ip}});
  }
  (void)access_.Await(moved);  // failures are logged
  return true;
}

// Ends the old session completely, block included, before the new MAC is let through. The new
// session starts running even when the old one was paused; if the new MAC already has a session,
// the time is added to that.
Result<void> SessionManager::AutoTransferSession(const std::string& old_mac, const std::string& new_mac,
                                                 const std::string& new_ip) {
  ActiveSession old;
  AccessQueue::Ticket blocked = 0;
  {
    WriterLock lock(mu_);
    const ActiveSession* s = findLocked(old_mac);
    if (s == nullptr) return NoSession(old_mac);
    accountUsageLocked();  // the bytes used so far stay with the old session
    // A full copy, as the entry is gone after the next line while its time, speeds and data are
    // still needed below.
    old = *s;
    blocked = expireSessionLocked(old_mac, EndReason::kTransfer);
  }
  (void)access_.Await(blocked);  // failures are logged
  // Called without mu_, which StartSessionSecs takes itself. Only the unused data moves on: with a
  // limit of 100 MB and 60 MB used, the new session gets a limit of 40 MB and starts counting from
  // zero.
  QL_CHECK_WRAP("start transferred session", StartSessionSecs({.mac = new_mac,
                                                               .ip = new_ip,
                                                               .secs = old.RemainingSecs,
                                                               .type = SessionType::kTransfer,
                                                               .upKbps = old.SpeedUp,
                                                               .downKbps = old.SpeedDown,
                                                               .dataLimitBytes = DataLeft(old)}));
  DefaultLog().Info("session_manager: session transferred",
                    {{"from", old_mac}, {"to", new_mac}, {"remainingSecs", old.RemainingSecs}});
  return {};
}

}  // namespace quenlark

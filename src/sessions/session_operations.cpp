// The operations that change sessions on request. Each holds the write lock
// for its whole run, firewall and shaper calls included.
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

std::unexpected<Error> NoSession(const std::string& mac) {
  return Fail("no active session for MAC " + mac, ErrorKind::kNotFound);
}

}  // namespace

Result<void> SessionManager::StartSessionSecs(const SessionGrant& grant) {
  const std::string& mac = grant.mac;
  const std::string& ip = grant.ip;
  WriterLock lock(mu_);
  if (ActiveSession* s = findLocked(mac)) {
    // Data reaches only a session that has a limit; an unlimited one stays so.
    const int64_t added_bytes = s->DataLimit > 0 ? grant.dataLimitBytes : 0;
    QL_CHECK(addTimeLocked(*s, grant.secs, added_bytes, grant.alsoInTransaction));
    DefaultLog().Info("session_manager: extended existing session", {{"mac", mac},
                                                                     {"addedSecs", grant.secs},
                                                                     {"addedBytes", added_bytes},
                                                                     {"totalRemaining", s->RemainingSecs}});
    emitRemainingLocked(Event::kSessionExtend, *s);
    return {};
  }

  const Time now = now_();
  Session row{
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
  // The client, the session and whatever the caller pays with commit together.
  QL_CHECK(db_.Transaction([&](Connection& conn) -> Result<void> {
    auto client = SelectRecord<Client>(conn, "WHERE mac = ? LIMIT 1", {ToSql(mac)});
    if (client && *client) {
      row.clientId = (*client)->id;
      LogIfFailed(conn.Exec("UPDATE clients SET ip_address = ?, last_seen = ? WHERE id = ?",
                            {ToSql(ip), ToSql(now), ToSql(row.clientId)}),
                  "session_manager: failed to update client IP", mac);
    } else {
      Client fresh{.mac = mac, .ipAddress = ip};
      QL_CHECK_WRAP("create client record", InsertRecord(conn, fresh, now));
      row.clientId = fresh.id;
    }
    QL_CHECK_WRAP("create session", InsertRecord(conn, row, now));
    if (grant.alsoInTransaction) QL_CHECK(grant.alsoInTransaction(conn));
    return {};
  }));
  const auto session_id = static_cast<uint32_t>(row.id);
  sessions_[mac] = entryFromRow(row);

  const Logger& log = DefaultLog();
  if (auto allowed = allowLocked(sessions_[mac]); !allowed) {
    log.Error("session_manager: failed to allow client in firewall, rolling back",
              {{"mac", mac}, {"ip", ip}, {"error", allowed.error().message()}});
    sessions_.erase(mac);
    LogIfFailed(db_.Exec("DELETE FROM sessions WHERE id = ?", {ToSql(row.id)}),
                "session_manager: failed to rollback session from DB", mac);
    return Wrap("firewall allow", allowed.error());
  }
  LogIfFailed(shaper_.AddClientShaping(mac, ip, grant.upKbps, grant.downKbps),
              "session_manager: failed to add bandwidth shaping", mac);

  log.Info("session_manager: session started",
           {{"mac", mac},
            {"ip", ip},
            {"durationSecs", grant.secs},
            {"type", SessionTypeName(grant.type)},
            {"sessionId", session_id}});
  emitLocked(Event::kSessionStart, SortedDict({{"mac", mac},
                                               {"ip", ip},
                                               {"sessionId", session_id},
                                               {"durationMins", MinutesRoundedUp(grant.secs)},
                                               {"remainingSecs", grant.secs},
                                               {"type", SessionTypeName(grant.type)}}));
  return {};
}

Result<void> SessionManager::ExtendSession(const std::string& mac, int32_t minutes, int64_t data_bytes) {
  WriterLock lock(mu_);
  ActiveSession* s = findLocked(mac);
  if (s == nullptr) return NoSession(mac);
  if (data_bytes != 0 && s->DataLimit <= 0) {
    return Fail("session for MAC " + mac + " has no data limit", ErrorKind::kConflict);
  }
  (void)addTimeLocked(*s, int64_t{minutes} * 60, data_bytes);  // without a step it cannot fail
  DefaultLog().Info("session_manager: session extended",
                    {{"mac", mac}, {"addedMins", minutes}, {"addedBytes", data_bytes}});
  emitRemainingLocked(Event::kSessionExtend, *s);
  return {};
}

Result<void> SessionManager::addTimeLocked(ActiveSession& s, int64_t secs, int64_t data_bytes,
                                           const std::function<Result<void>(Connection&)>& also) {
  const int32_t remaining = AddSecs(s.RemainingSecs, secs);
  const Time expires = s.ExpiresAt.AddSeconds(secs);
  // A limit never drops to nothing (which would mean unlimited) nor wraps.
  int64_t limit = s.DataLimit;
  if (data_bytes != 0 && __builtin_add_overflow(s.DataLimit, data_bytes, &limit)) {
    limit = std::numeric_limits<int64_t>::max();
  }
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
  const bool limit_moved = s.DataLimit != limit;
  s.DataLimit = limit;
  // The kernel's quota follows at once: a running phone must neither stop
  // short of the new limit nor run past it.
  if (limit_moved && !s.PausedAt) {
    LogIfFailed(allowLocked(s), "session_manager: failed to move the data limit in the firewall", s.MAC);
  }
  return {};
}

void SessionManager::emitRemainingLocked(Event event, const ActiveSession& s) {
  emitLocked(event, SortedDict({{"mac", s.MAC}, {"remainingSecs", s.RemainingSecs}}));
}

Result<void> SessionManager::PauseSession(const std::string& mac, PauseReason reason) {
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
  LogIfFailed(firewall_.BlockClient(mac, s->IP), "session_manager: failed to block client on pause", mac);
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
  return {};
}

Result<void> SessionManager::ResumeSession(const std::string& mac, PauseReason by) {
  WriterLock lock(mu_);
  ActiveSession* s = findLocked(mac);
  if (s == nullptr) return NoSession(mac);
  if (!s->PausedAt) return Fail("session for MAC " + mac + " is not paused", ErrorKind::kConflict);
  return resumeLocked(*s, by);
}

Result<bool> SessionManager::ResumeAwaySession(const std::string& mac) {
  WriterLock lock(mu_);
  ActiveSession* s = findLocked(mac);
  // Checked under the same lock as the resume: a pause the customer made
  // since the phone was found back stays.
  if (s == nullptr || !s->PausedAt || s->PausedBy != PauseReason::kAway) return false;
  QL_CHECK(resumeLocked(*s, PauseReason::kAway));
  return true;
}

Result<void> SessionManager::resumeLocked(ActiveSession& s, PauseReason by) {
  const std::string& mac = s.MAC;
  const Time now = now_();
  s.PausedSecs += std::max<int64_t>(0, SecondsBetween(*s.PausedAt, now));
  s.PausedAt.reset();
  s.ExpiresAt = now.AddSeconds(s.RemainingSecs);
  // On failure the entry runs in memory while its row still says paused.
  QL_CHECK_WRAP("firewall allow on resume", allowLocked(s));
  LogIfFailed(shaper_.AddClientShaping(mac, s.IP, s.SpeedUp, s.SpeedDown),
              "session_manager: failed to restore shaping on resume", mac);
  LogIfFailed(updateSessionRow(s.SessionID, {{"paused_at", ToSql(nullptr)},
                                             {"is_paused", ToSql(false)},
                                             {"pause_reason", ToSql(std::string_view())},
                                             {"expires_at", ToSql(s.ExpiresAt)},
                                             {"paused_secs", ToSql(s.PausedSecs)}}),
              "session_manager: failed to update resumed session", mac);
  const std::string_view reason_name = PauseReasonName(by);
  DefaultLog().Info(by == PauseReason::kAway ? "session_manager: session resumed, phone back"
                                             : "session_manager: session resumed",
                    {{"mac", mac}, {"remaining", s.RemainingSecs}, {"reason", reason_name}});
  emitLocked(Event::kSessionResume,
             SortedDict({{"mac", mac}, {"reason", reason_name}, {"remainingSecs", s.RemainingSecs}}));
  return {};
}

Result<void> SessionManager::KickSession(const std::string& mac) {
  WriterLock lock(mu_);
  const ActiveSession* s = findLocked(mac);
  if (s == nullptr) return NoSession(mac);
  const uint32_t session_id = s->SessionID;
  expireSessionLocked(mac, EndReason::kKick);
  DefaultLog().Info("session_manager: session kicked", {{"mac", mac}});
  emitLocked(Event::kSessionKick, SortedDict({{"mac", mac}, {"sessionId", session_id}}));
  return {};
}

Result<Voucher> SessionManager::SessionToVoucher(const std::string& mac) {
  WriterLock lock(mu_);
  const ActiveSession* s = findLocked(mac);
  if (s == nullptr) return NoSession(mac);
  if (s->RemainingSecs < 1) return Fail("session for MAC " + mac + " has no remaining time", ErrorKind::kConflict);

  std::string code = QL_TRY_WRAP("generate voucher code", GenerateVoucherCode(8));
  // The data left goes with the time: a data session must not turn into an
  // unlimited voucher. Whole megabytes, rounded up: the customer loses nothing.
  accountUsageLocked();
  std::optional<int64_t> data_mb;
  if (s->DataLimit > 0) data_mb = MegabytesRoundedUp(DataLeft(*s));
  Voucher voucher{.code = std::move(code),
                  .durationMins = MinutesRoundedUp(s->RemainingSecs),
                  .dataLimitMb = data_mb,
                  .pricePesos = 0};
  QL_CHECK_WRAP("save voucher", InsertRecord(db_, voucher, now_()));

  expireSessionLocked(mac, EndReason::kVoucher);
  DefaultLog().Info("session_manager: session converted to voucher",
                    {{"mac", mac}, {"code", voucher.code}, {"durationMins", voucher.durationMins}});
  return voucher;
}

Result<bool> SessionManager::UpdateClientIP(const std::string& mac, const std::string& ip) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, ip.c_str(), &parsed) != 1) return false;  // a dotted IPv4 address only
  WriterLock lock(mu_);
  ActiveSession* s = findLocked(mac);
  if (s == nullptr || s->IP == ip) return false;
  const std::string before = s->IP;
  QL_CHECK_WRAP("update session address", db_.Transaction([&](Connection& conn) -> Result<void> {
                  QL_CHECK(updateSessionRow(s->SessionID, {{"ip_address", ToSql(ip)}}, &conn));
                  QL_CHECK(conn.Exec("UPDATE clients SET ip_address = ? WHERE mac = ?", {ToSql(ip), ToSql(mac)}));
                  return {};
                }));
  s->IP = ip;
  if (!s->PausedAt) {
    LogIfFailed(allowLocked(*s), "session_manager: failed to move client in firewall", mac);
    LogIfFailed(shaper_.AddClientShaping(mac, ip, s->SpeedUp, s->SpeedDown),
                "session_manager: failed to move bandwidth shaping", mac);
  }
  DefaultLog().Info("session_manager: client address changed", {{"mac", mac}, {"from", before}, {"to", ip}});
  return true;
}

Result<void> SessionManager::AutoTransferSession(const std::string& old_mac, const std::string& new_mac,
                                                 const std::string& new_ip) {
  ActiveSession old;
  {
    WriterLock lock(mu_);
    const ActiveSession* s = findLocked(old_mac);
    if (s == nullptr) return NoSession(old_mac);
    accountUsageLocked();  // the bytes used so far stay with the old session
    old = *s;
    expireSessionLocked(old_mac, EndReason::kTransfer);
  }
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

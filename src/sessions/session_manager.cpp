// The table, its events, restore at start, save at stop, the read-only
// queries and the common step that ends a session. The operations are in
// session_operations.cpp, the clock in session_clock.cpp.
#include "sessions/session_manager.h"

#include <algorithm>
#include <climits>

#include "core/logger.h"
#include "core/record_store.h"
#include "core/schema.h"
#include "sessions/log_failure.h"
#include "sessions/session_math.h"

namespace quenlark {
namespace {

// Keeps the table of sessions under one lock, in step with the stored rows, the firewall and
// shaper, and the event listener. Start rebuilds the table from the active rows, settles how much
// time each has left, commits that, and then restores the clients' access. While running, counter
// readings raise each session's usage, and an ended session is written to its row, dropped from
// the table and, when a limit ended it, announced. Events pass through a bounded queue to a
// delivery thread that runs the callback without the lock. Methods ending in Locked expect the
// caller to hold the lock.
bool Before(const Time& a, const Time& b) { return a.UnixNanos() < b.UnixNanos(); }

// A missing, empty or unreadable mark gives nullopt, and Start then relies on the rows' update
// times alone.
std::optional<Time> ReadClockMark(Database& db) {
  auto text = GetSetting(db, kClockMarkSetting);
  if (!text || text->empty()) return std::nullopt;
  auto mark = Time::Parse(*text);
  if (!mark) return std::nullopt;
  return *mark;
}

}  // namespace

// Only the exact value "stops" gives kStops. A missing setting or other text gives kRuns, under
// which time spent switched off is used up.
PowerCutTime ReadPowerCutTime(Database& db) {
  auto value = GetSetting(db, kPowerCutSetting);
  return value && *value == "stops" ? PowerCutTime::kStops : PowerCutTime::kRuns;
}

// Judges one key and lets every other key pass. An empty value is accepted too, and
// ReadPowerCutTime reads it as kRuns.
Result<void> CheckPowerCutSetting(std::string_view key, std::string_view value) {
  if (key != kPowerCutSetting || value.empty() || value == "runs" || value == "stops") return {};
  return Fail(std::string(kPowerCutSetting) + " must be runs or stops");
}

// Takes the caller's connection so that the mark commits together with the session rows. Start may
// count the time left from the mark to a stored expires_at, so moved ends without their mark, or
// the reverse, would give wrong times.
Result<void> WriteClockMark(Connection& conn, Time now) {
  QL_CHECK(conn.Exec(
      "INSERT INTO settings (key, value, category) VALUES (?, ?, 'system') "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {ToSql(std::string_view(kClockMarkSetting)), ToSql(now.DbText())}));
  return {};
}

SessionManager::SessionManager(Database& db, ClientFirewall& firewall, ClientShaper& shaper, WallClock now,
                               size_t event_capacity)
    : db_(db),
      firewall_(firewall),
      shaper_(shaper),
      access_(firewall, shaper),
      now_(std::move(now)),
      eventCh_(event_capacity) {
  // Started in the body, when all members are built, because the thread uses the queue and the
  // lock straight away.
  delivery_ = std::thread([this] { drainEvents(); });
}

// Shares both once-flags with Stop, so closing and joining happen once whether or not Stop ran.
// The queue must close before the join, since drainEvents returns only when Pop yields nothing.
// Sessions are not saved here; that is Stop's work.
SessionManager::~SessionManager() {
  std::call_once(stopOnce_, [this] { eventCh_.Close(); });
  std::call_once(joinOnce_, [this] { delivery_.join(); });
}

// An event being delivered during the change may still reach the old callback, because drainEvents
// works on a copy.
void SessionManager::SetEventCallback(SessionEventCallback callback) {
  WriterLock lock(mu_);
  onSessionEvent_ = std::move(callback);
}

// Keeps only the address, so the counters must outlive their use here. Set them before Start if
// usage counted by an earlier run is to be picked up.
void SessionManager::SetTrafficCounters(ClientTrafficCounters& counters) {
  WriterLock lock(mu_);
  counters_ = &counters;
}

// Adds what each client's counter grew by since the last reading to DataUsed, with usage_ holding
// the last total seen. Needs the write lock. Without counters it does nothing.
void SessionManager::accountUsageLocked() {
  if (counters_ == nullptr) return;
  auto read = counters_->ReadClientTraffic();
  if (!read) {
    DefaultLog().Repeated(LogLevel::kWarn, "session_manager: failed to read traffic counters",
                          {{"error", read.error().message()}});
    // The marks stay as they were, so the next good reading also covers the bytes of this one.
    return;
  }
  for (auto& [mac, s] : sessions_) {
    if (s.PausedAt) continue;
    usageMark& mark = usage_[mac];
    const auto found = read->find(mac);
    // No counter yet (no address, or the allow failed): the one to come
    // starts from the usage.
    if (found == read->end()) continue;
    const uint64_t total = found->second.total();
    // A total below the mark means the counter began again, so all of it is new. With a mark of
    // 1000, a total of 1500 adds 500 and a total of 200 adds 200.
    const uint64_t grown = total >= mark.counted ? total - mark.counted : total;
    mark.counted = total;
    if (grown == 0) continue;
    // Summed as unsigned, where passing INT64_MAX is no signed overflow, and then capped at that
    // value.
    s.DataUsed = static_cast<int64_t>(std::min<uint64_t>(static_cast<uint64_t>(s.DataUsed) + grown, INT64_MAX));
    // Tells saveMovedUsageLocked that the row is out of date. Idle sessions never get here and so
    // cost no write.
    mark.moved = true;
  }
}

// Queues the change and returns its ticket without waiting for the commands. With shape false the
// rate stays empty and no shaping is asked for.
AccessQueue::Ticket SessionManager::allowLocked(const ActiveSession& s, bool shape, std::string_view firewall_failed,
                                                std::string_view shaping_failed) {
  // The counter starts from the usage handed to the firewall, so the mark must start there too.
  // With 5000 bytes used, a first reading of 5200 adds 200; with a mark of 0 it would add all 5200
  // again.
  usage_[s.MAC].counted = FirewallData(s).used;
  std::optional<ClientRate> rate;
  if (shape) rate = ClientRate{s.MAC, s.IP, s.SpeedUp, s.SpeedDown};
  return access_.Queue({.kind = AccessChange::Kind::kAllow,
                        .client = {s.MAC, s.IP, FirewallData(s)},
                        .shaping = std::move(rate),
                        .firewallFailed = firewall_failed,
                        .shapingFailed = shaping_failed});
}

void SessionManager::saveMovedUsageLocked() {
  // Remembers whose flags to clear once the commit has succeeded.
  std::vector<std::string> macs;
  std::vector<SqlParams> rows;
  const SqlValue updated = ToSql(now_());
  for (const auto& [mac, s] : sessions_) {
    const auto mark = usage_.find(mac);
    if (mark == usage_.end() || !mark->second.moved) continue;
    macs.push_back(mac);
    rows.push_back({ToSql(s.DataUsed), updated, ToSql(int64_t{s.SessionID})});
  }
  if (rows.empty()) return;
  // One commit for all of them; a failure is retried at the next interval.
  auto written = db_.Transaction([&](Connection& conn) -> Result<void> {
    QL_CHECK(conn.ExecEach("UPDATE sessions SET data_used_bytes = ?, updated_at = ? WHERE id = ?", rows));
    return {};
  });
  if (!written) {
    DefaultLog().Warn("session_manager: failed to save data usage", {{"error", written.error().message()}});
    return;
  }
  // Clearing a flag before the commit would leave its usage unsaved after a failure until the
  // client moved more data.
  for (const std::string& mac : macs) usage_[mac].moved = false;
}

// The delivery thread's loop. It ends when the queue is closed and Pop has nothing more to give.
void SessionManager::drainEvents() {
  while (auto ev = eventCh_.Pop()) {
    SessionEventCallback callback;
    {
      ReaderLock lock(mu_);
      // Copied so that the callback runs with the lock released: it may then call back into the
      // manager, and a slow one holds up no operation.
      callback = onSessionEvent_;
    }
    // Events that arrive while no callback is set are dropped, not kept for a later one.
    if (!callback) continue;
    // Tick queues plain counts and the JSON is built here, which keeps that work out of Tick's
    // write lock.
    if (!ev->ticks.empty()) {
      Json ticks = Json::array();
      ticks.get_ref<Json::array_t&>().reserve(ev->ticks.size());
      for (tickCount& t : ev->ticks) {
        ticks.push_back(SortedDict({{"mac", std::move(t.mac)},
                                    {"remainingSecs", t.remainingSecs},
                                    {"dataUsed", t.dataUsed},
                                    {"dataLimit", t.dataLimit}}));
      }
      ev->data = SortedDict({{"ticks", std::move(ticks)}});
    }
    callback(std::string(EventName(ev->event)), ev->data);
  }
}

// The empty tick list makes drainEvents pass the payload on as it is.
void SessionManager::emitLocked(Event event, Json payload) { push(sessionEvent{event, std::move(payload), {}}); }

void SessionManager::push(sessionEvent ev) {
  // A closed queue means Stop has run: late events have no listener left.
  const std::string_view name = EventName(ev.event);
  // A full queue loses the event instead of waiting. Tick and removeSessionLocked push while
  // holding the write lock, and drainEvents needs the read lock before it can take the next event,
  // so waiting for room could block both for good.
  if (eventCh_.TryPush(std::move(ev)) == BoundedQueue<sessionEvent>::PushResult::kFull) {
    DefaultLog().Warn("session_manager: event channel full, dropping event", {{"event", name}});
  }
}

// Only a failure to load the rows is returned as an error. Later failures are logged and the
// sessions still run from the table. The lock is held from before the table is filled until the
// firewall and shaper are done.
Result<void> SessionManager::Start(std::stop_token stop) {
  const Logger& log = DefaultLog();
  log.Info("session_manager: starting, loading active sessions from DB");
  auto rows = SelectRecords<Session>(db_, "WHERE is_active = ?", {ToSql(true)});
  if (!rows) return Wrap("load active sessions", rows.error());
  const std::optional<Time> mark = ReadClockMark(db_);
  const PowerCutTime power_cut = ReadPowerCutTime(db_);

  WriterLock lock(mu_);
  const Time now = now_();
  // Gives the first Tick a wall time to measure a clock jump from; unset, that tick would take the
  // jump as 0.
  lastTick_ = now;
  // The last wall time the stored times were written at.
  std::optional<Time> last_known = mark;
  for (const Session& row : *rows) {
    // A row can be newer than the mark, because updateSessionRow stamps updated_at without writing
    // the mark.
    if (!row.updatedAt.IsZero() && (!last_known || Before(*last_known, row.updatedAt))) last_known = row.updatedAt;
  }
  const bool behind = last_known && Before(now, *last_known);
  // The instant the running sessions' time is counted to.
  Time counted_to = now;
  // Take a row ending at 12:10 that was last known at 12:00. Starting at 12:30 under kRuns counts
  // to 12:30, so the session is over. Under kStops it counts to 12:00, leaving 600 seconds and a
  // new end of 12:40. If the clock shows 11:00 it is behind, so either setting counts to 12:00 and
  // the new end is 11:10.
  if (last_known && (behind || power_cut == PowerCutTime::kStops)) counted_to = *last_known;
  log.Info("session_manager: restoring sessions",
           {{"count", rows->size()},
            {"powerCut", power_cut == PowerCutTime::kStops ? "stops" : "runs"},
            {"offSecs", last_known ? SecondsBetween(*last_known, now) : 0}});
  if (behind) {
    log.Warn("session_manager: clock is behind the last time it showed, the time off is not counted",
             {{"now", now.Rfc3339()}, {"lastKnown", last_known->Rfc3339()}});
  }

  // Counts an earlier run left in the kernel started from the stored usage
  // and went on after its last save: the larger is the usage.
  const std::map<std::string, ClientTraffic> earlier =
      counters_ == nullptr ? std::map<std::string, ClientTraffic>{} : counters_->EarlierRunTraffic();
  // Done before the entries are built, so that the table, the firewall data and the usage mark all
  // start from the same figure.
  for (Session& row : *rows) {
    const auto counted = earlier.find(row.mac);
    // A negative stored usage is compared as 0, since cast to unsigned it would exceed any real
    // count. With 1000 stored, a count of 1400 replaces it and a count of 900 does not.
    if (!row.isPaused && counted != earlier.end() &&
        counted->second.total() > static_cast<uint64_t>(std::max<int64_t>(0, row.dataUsedBytes))) {
      log.Info("session_manager: usage taken from the kernel's count",
               {{"mac", row.mac}, {"stored", row.dataUsedBytes}, {"counted", counted->second.total()}});
      row.dataUsedBytes = static_cast<int64_t>(std::min<uint64_t>(counted->second.total(), INT64_MAX));
    }
  }

  std::vector<ClientAddress> allowed, ended;
  std::vector<ClientRate> rates;
  std::vector<SqlParams> running_rows, ended_rows;
  const SqlValue updated = ToSql(now);
  for (const Session& row : *rows) {
    ActiveSession entry = entryFromRow(row);
    // A paused session keeps its stored counter and end, so time off costs it nothing. Its row is
    // not rewritten, and it goes to neither the firewall nor the shaper.
    if (row.isPaused) {
      // A paused row always restores paused, even if its pause time is missing.
      entry.PausedAt = row.pausedAt.value_or(now);
      sessions_[row.mac] = std::move(entry);
      log.Info("session_manager: restored paused session", {{"mac", row.mac}, {"remaining", row.remainingSecs}});
      continue;
    }
    // A running row's time comes from expires_at and not from remaining_secs, which Tick rewrites
    // only on drift and may be long out of date.
    const int64_t left = SecondsBetween(counted_to, row.expiresAt);
    if (left <= 0) {
      ended.push_back({row.mac, row.ipAddress});
      ended_rows.push_back({updated, ToSql(row.id)});
      log.Info("session_manager: expired stale session", {{"mac", row.mac}});
      continue;
    }
    // Tick and the usage accounting take a set PausedAt to mean paused, so a pause time left in a
    // running row must go.
    entry.PausedAt.reset();
    entry.RemainingSecs = ClampSecs(left);
    // To the nanosecond: restarts must not shave a fraction off each time.
    entry.ExpiresAt = Time::FromUnixNanos(row.expiresAt.UnixNanos() + (now.UnixNanos() - counted_to.UnixNanos()));
    running_rows.push_back({ToSql(int64_t{entry.RemainingSecs}), ToSql(entry.ExpiresAt), updated, ToSql(row.id)});
    allowed.push_back({row.mac, row.ipAddress, FirewallData(entry)});
    // The same starting point allowLocked sets: usage already handed to the firewall must not be
    // counted again.
    usage_[row.mac].counted = allowed.back().data.used;
    rates.push_back({row.mac, row.ipAddress, row.speedUpKbps, row.speedDownKbps});
    sessions_[row.mac] = std::move(entry);
    log.Info("session_manager: restored active session", {{"mac", row.mac}, {"remaining", left}});
  }
  // The counters, their ends from now and the mark agree from here on. A
  // failure is logged: the rows keep their old ends and the old mark, which
  // the next restore reads the same way.
  auto written = db_.Transaction([&](Connection& conn) -> Result<void> {
    QL_CHECK(conn.ExecEach("UPDATE sessions SET remaining_secs = ?, expires_at = ?, updated_at = ? WHERE id = ?",
                           running_rows));
    QL_CHECK(conn.ExecEach("UPDATE sessions SET is_active = 0, updated_at = ? WHERE id = ?", ended_rows));
    return WriteClockMark(conn, now);
  });
  if (!written) log.Error("session_manager: failed to save restored sessions", {{"error", written.error().message()}});

  const size_t restored = sessions_.size();
  // Asked before each batch of outside commands, so a stop need not wait for both. Returning
  // success is right here, as the table and its rows are already settled.
  const auto stopped = [&] {
    if (!stop.stop_requested()) return false;
    log.Info("session_manager: restore stopped", {{"count", restored}});
    return true;
  };
  if (stopped()) return {};
  if (auto opened = firewall_.RestoreClients(allowed, ended); !opened) {
    log.Error("session_manager: failed to re-allow clients", {{"error", opened.error().message()}});
  }
  if (stopped()) return {};
  // Runs even when the firewall step failed; neither result depends on the other.
  if (auto shaped = shaper_.RestoreClientShaping(rates); !shaped) {
    log.Error("session_manager: failed to re-add shaping", {{"error", shaped.error().message()}});
  }
  log.Info("session_manager: loaded sessions", {{"count", sessions_.size()}});
  return {};
}

// The fallback after the switch also covers a value outside the enum. PauseReasonFromName must
// know each name given here, or a stored pause would come back with another reason.
std::string_view PauseReasonName(PauseReason reason) {
  switch (reason) {
    case PauseReason::kOwner:
      return "owner";
    case PauseReason::kAway:
      return "away";
    case PauseReason::kCustomer:
      break;
  }
  return "customer";
}

std::string_view SessionTypeName(SessionType type) {
  switch (type) {
    case SessionType::kVoucher:
      return "voucher";
    case SessionType::kFree:
      return "free";
    case SessionType::kTransfer:
      return "transfer";
    case SessionType::kCoin:
      break;
  }
  return "coin";
}

// A session that ran out of time is "expire" here, while the event sent by removeSessionLocked
// calls the same reason "time".
std::string_view EndReasonName(EndReason reason) {
  switch (reason) {
    case EndReason::kData:
      return "data";
    case EndReason::kKick:
      return "kick";
    case EndReason::kVoucher:
      return "voucher";
    case EndReason::kTransfer:
      return "transfer";
    case EndReason::kTime:
      break;
  }
  return "expire";
}

// Unknown and empty names become kCustomer, so a row without a reason still restores.
PauseReason PauseReasonFromName(std::string_view name) {
  if (name == "owner") return PauseReason::kOwner;
  if (name == "away") return PauseReason::kAway;
  return PauseReason::kCustomer;
}

// Copies the row without judging its times; Start then replaces the counter, end and pause time
// where needed. ClampSecs also narrows the two speeds, which are in Kbps and not seconds.
ActiveSession SessionManager::entryFromRow(const Session& row) {
  return ActiveSession{
      .SessionID = static_cast<uint32_t>(row.id),
      .MAC = row.mac,
      .IP = row.ipAddress,
      .ExpiresAt = row.expiresAt,
      .PausedAt = row.pausedAt,
      .PausedBy = PauseReasonFromName(row.pauseReason),
      .RemainingSecs = ClampSecs(row.remainingSecs),
      .SpeedUp = ClampSecs(row.speedUpKbps),
      .SpeedDown = ClampSecs(row.speedDownKbps),
      .DataLimit = row.dataLimitBytes,
      .DataUsed = row.dataUsedBytes,
      .PausedSecs = row.pausedSecs,
  };
}

// The pointer leads into the table, so it is good only while the lock is held and the entry has
// not been erased.
ActiveSession* SessionManager::findLocked(const std::string& mac) {
  auto it = sessions_.find(mac);
  return it == sessions_.end() ? nullptr : &it->second;
}

// Rows stay active in the database, which is how the next Start finds them. The queue closes
// first, so events raised from here on are discarded while those already queued are still
// delivered before the join.
void SessionManager::Stop() {
  std::call_once(stopOnce_, [this] { eventCh_.Close(); });
  {
    const Logger& log = DefaultLog();
    WriterLock lock(mu_);
    log.Info("session_manager: stopping, saving sessions", {{"count", sessions_.size()}});
    // Must come before the copy below, or the bytes since the last reading would be missing from
    // the saved rows.
    accountUsageLocked();
    // One commit for all rows: a flush to storage per row would make a
    // shutdown with many sessions slow. The transaction's callback works on
    // a copy taken here, under the lock (which stays held throughout), so
    // the guarded table itself is only read where the lock is seen held.
    // Each end as the clock keeps it (in step with the counter and the wall
    // clock as it is now), with the clock mark: the next start counts from them.
    const std::vector<ActiveSession> entries = allLocked();
    const Time now = now_();
    auto committed = db_.Transaction([&](Connection& conn) -> Result<void> {
      for (const ActiveSession& s : entries) {
        const std::string& mac = s.MAC;
        // A row that fails is logged and the loop goes on, so one bad row does not cost the others
        // their save. Passing the connection keeps each update inside this transaction.
        LogIfFailed(updateSessionRow(s.SessionID,
                                     {{"remaining_secs", ToSql(int64_t{s.RemainingSecs})},
                                      {"expires_at", ToSql(s.ExpiresAt)},
                                      {"data_used_bytes", ToSql(s.DataUsed)}},
                                     &conn),
                    "session_manager: failed to save session on stop", mac);
        log.Debug("session_manager: saved session", {{"mac", mac}, {"remaining", s.RemainingSecs}});
      }
      // With no sessions there is no stored end to count from, so no mark is written.
      return entries.empty() ? Result<void>() : WriteClockMark(conn, now);
    });
    if (!committed) {
      for (const auto& [mac, s] : sessions_) {
        LogIfFailed(committed, "session_manager: failed to save session on stop", mac);
      }
    }
    log.Info("session_manager: stopped");
  }
  // Not under the lock: the delivery thread reads the callback under it.
  std::call_once(joinOnce_, [this] { delivery_.join(); });
}

// Returns a copy that stays usable after the lock is released but no longer follows the countdown.
std::optional<ActiveSession> SessionManager::GetActiveByMAC(const std::string& mac) const {
  ReaderLock lock(mu_);
  auto it = sessions_.find(mac);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

// For callers that must not wait behind a writer such as Tick, which holds the lock across
// database commits. An empty outer value means the lock was busy; a set outer value with an empty
// inner one means there is no session.
std::optional<std::optional<ActiveSession>> SessionManager::TryGetActiveByMAC(const std::string& mac) const {
  if (!mu_.TryRLock()) return std::nullopt;
  std::optional<ActiveSession> found;
  if (auto it = sessions_.find(mac); it != sessions_.end()) found = it->second;
  mu_.RUnlock();
  return found;
}

std::vector<ActiveSession> SessionManager::GetAllActive() const {
  ReaderLock lock(mu_);
  return allLocked();
}

// Later changes to the copies do not reach the table. A caller that wants to alter a session must
// look it up again, as followClockJumpLocked does.
std::vector<ActiveSession> SessionManager::allLocked() const {
  std::vector<ActiveSession> out;
  out.reserve(sessions_.size());
  for (const auto& [mac, s] : sessions_) out.push_back(s);
  return out;
}

// Column names go into the SQL text unescaped and must be literals; values are bound. Inside a
// transaction pass its connection, or the update is issued through db_ instead. One column gives
// "UPDATE sessions SET is_active = ?, updated_at = ? WHERE id = ?", and since updated_at always
// follows, the comma after each column is valid.
Result<void> SessionManager::updateSessionRow(uint32_t id,
                                              std::initializer_list<std::pair<const char*, SqlValue>> columns,
                                              Connection* conn) {
  std::string sql = "UPDATE sessions SET ";
  SqlParams params;
  for (const auto& [column, value] : columns) {
    sql += column;
    sql += " = ?, ";
    params.push_back(value);
  }
  sql += "updated_at = ? WHERE id = ?";
  params.push_back(ToSql(now_()));
  params.push_back(ToSql(int64_t{id}));
  QL_CHECK(conn != nullptr ? conn->Exec(sql, params) : db_.Exec(sql, params));
  return {};
}

// Ends the session in the row, the client's totals and the table, but leaves the firewall alone:
// the caller uses the returned details to queue the block. The mac argument must not refer to the
// table's own key or entry, because it is still read after the erase.
std::optional<SessionManager::expiredInfo> SessionManager::removeSessionLocked(const std::string& mac,
                                                                               EndReason reason) {
  // A second end for the same client stops here, so its totals are not added twice.
  if (!sessions_.contains(mac)) return std::nullopt;
  // The bytes since the last reading belong to this session.
  accountUsageLocked();
  auto it = sessions_.find(mac);
  const Logger& log = DefaultLog();
  const ActiveSession& s = it->second;
  const int64_t paused_secs = s.PausedSecs;
  // Copied out because s is gone after the erase, while the log, the event and the caller still
  // need these values.
  const expiredInfo info{
      .mac = mac,
      .ip = s.IP,
      .sessionID = s.SessionID,
      .dataUsed = s.DataUsed,
      .remainingSecs = s.RemainingSecs < 0 ? 0 : s.RemainingSecs,
  };

  auto ended = updateSessionRow(info.sessionID, {{"is_active", ToSql(false)},
                                                 {"remaining_secs", ToSql(int64_t{info.remainingSecs})},
                                                 {"data_used_bytes", ToSql(info.dataUsed)}});
  LogIfFailed(ended, "session_manager: failed to update expired session", mac);
  // The session leaves the table whether or not the write worked. Without this note the row would
  // stay active and the next Start would load it again.
  if (!ended) unsavedEnds_.push_back({info.sessionID, info.remainingSecs, info.dataUsed});

  // The client's totals come from the stored row; without it they stay as they
  // are. The span from start to expiry grew by every pause that ended (and a
  // pause still running has not moved the expiry yet): those seconds are not
  // used time.
  auto row = SelectRecord<Session>(db_, "WHERE id = ?", {ToSql(int64_t{info.sessionID})});
  if (row && *row) {
    // A session started at 12:00 with its end moved from 13:00 to 13:10 by a 600-second pause
    // spans 4200 seconds. Ended with 1000 left, it used 4200 - 1000 - 600 = 2600.
    int64_t used = SecondsBetween((*row)->startedAt, (*row)->expiresAt) - info.remainingSecs - paused_secs;
    if (used < 0) used = 0;
    (void)db_.Exec(
        "UPDATE clients SET total_time_secs = total_time_secs + ?, total_data_bytes = total_data_bytes + ?, "
        "last_seen = ? WHERE mac = ?",
        {ToSql(used), ToSql(info.dataUsed), ToSql(now_()), ToSql(mac)});
  }

  sessions_.erase(it);
  usage_.erase(mac);
  log.Info("session_manager: session expired",
           {{"mac", mac}, {"sessionId", info.sessionID}, {"reason", EndReasonName(reason)}});
  // Only a limit that was reached is announced from here; the other reasons end the session
  // without this event.
  if (reason == EndReason::kTime || reason == EndReason::kData) {
    emitLocked(Event::kSessionExpire, SortedDict({{"mac", mac},
                                                  {"reason", reason == EndReason::kData ? "data" : "time"},
                                                  {"sessionId", info.sessionID}}));
  }
  return info;
}

// Called on every tick but acts only on each kUnsavedEndRetryTicks-th one, so a failing database
// is not tried every second. Rows are matched by session id, so a newer session of the same client
// is not touched.
void SessionManager::retryUnsavedEndsLocked() {
  if (unsavedEnds_.empty() || ticks_ % kUnsavedEndRetryTicks != 0) return;
  std::vector<SqlParams> rows;
  rows.reserve(unsavedEnds_.size());
  for (const unsavedEnd& end : unsavedEnds_) {
    rows.push_back({ToSql(false), ToSql(int64_t{end.remainingSecs}), ToSql(end.dataUsed), ToSql(now_()),
                    ToSql(int64_t{end.sessionID})});
  }
  // One transaction: all written, or all kept for the next try.
  auto written = db_.Transaction([&](Connection& conn) -> Result<void> {
    QL_CHECK(conn.ExecEach(
        "UPDATE sessions SET is_active = ?, remaining_secs = ?, data_used_bytes = ?, updated_at = ? WHERE id = ?",
        rows));
    return {};
  });
  if (!written) return;
  DefaultLog().Info("session_manager: ended sessions written", {{"count", unsavedEnds_.size()}});
  unsavedEnds_.clear();
}

// Removal and block are queued under one hold of the lock, so the allow of a later session comes
// after the block in the queue. Returns 0, with nothing queued, when the client had no session.
AccessQueue::Ticket SessionManager::expireSessionLocked(const std::string& mac, EndReason reason) {
  auto info = removeSessionLocked(mac, reason);
  return info ? blockLocked(info->mac, info->ip) : 0;
}

// Queues the block together with the removal of shaping and returns at once. Wait for the ticket
// only after releasing the lock, as cleanupSessionsExternal does, so that the commands hold up no
// other operation.
AccessQueue::Ticket SessionManager::blockLocked(const std::string& mac, const std::string& ip) {
  return access_.Queue({.kind = AccessChange::Kind::kBlock,
                        .client = {mac, ip, {}},
                        .unshape = true,
                        .firewallFailed = "session_manager: failed to block on expire",
                        .shapingFailed = "session_manager: failed to remove shaping on expire"});
}

}  // namespace quenlark

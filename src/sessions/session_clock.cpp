// The once-a-second countdown (Tick), the late clean-up of expired clients,
// and the thread that drives Tick.
#include "sessions/session_clock.h"

#include <algorithm>

#include "core/logger.h"
#include "sessions/log_failure.h"
#include "sessions/session_manager.h"
#include "sessions/session_math.h"

namespace quenlark {
namespace {

// Whether a running session's counter and its stored end disagree by more
// than the second a tick may be early or late.
bool Drifted(const ActiveSession& s, Time now) {
  const int64_t gap = SecondsBetween(now.AddSeconds(s.RemainingSecs), s.ExpiresAt);
  return gap > 1 || gap < -1;
}

}  // namespace

void SessionManager::followClockJumpLocked(Time now, int64_t jump) {
  const Logger& log = DefaultLog();
  log.Warn("session_manager: wall clock was set, moving the sessions' stored times with it",
           {{"jumpSecs", jump}, {"now", now.Rfc3339()}});
  // The callback works on a copy: the analysis cannot see the lock held inside it.
  const std::vector<ActiveSession> entries = allLocked();
  std::vector<SqlParams> rows;
  std::vector<Time> ends, pauses;
  rows.reserve(entries.size());
  auto written = db_.Transaction([&](Connection& conn) -> Result<void> {
    for (const ActiveSession& s : entries) {
      auto started = QL_TRY(conn.QueryValue("SELECT started_at FROM sessions WHERE id = ?", {ToSql(int64_t{s.SessionID})}));
      Time started_at = now;
      if (started && std::holds_alternative<std::string>(*started)) {
        if (auto parsed = Time::Parse(std::get<std::string>(*started))) started_at = *parsed;
      }
      ends.push_back(s.PausedAt ? s.ExpiresAt.AddSeconds(jump) : now.AddSeconds(s.RemainingSecs));
      pauses.push_back(s.PausedAt ? s.PausedAt->AddSeconds(jump) : Time());
      rows.push_back({ToSql(started_at.AddSeconds(jump)), ToSql(ends.back()),
                      s.PausedAt ? ToSql(pauses.back()) : ToSql(nullptr), ToSql(int64_t{s.RemainingSecs}),
                      ToSql(now), ToSql(int64_t{s.SessionID})});
    }
    QL_CHECK(conn.ExecEach(
        "UPDATE sessions SET started_at = ?, expires_at = ?, paused_at = ?, remaining_secs = ?, updated_at = ? "
        "WHERE id = ?",
        rows));
    return WriteClockMark(conn, now);
  });
  if (!written) {
    // The counters run on; the rows are corrected at their next drift check.
    log.Error("session_manager: failed to move stored times", {{"error", written.error().message()}});
    return;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    ActiveSession* s = findLocked(entries[i].MAC);
    s->ExpiresAt = ends[i];
    if (s->PausedAt) s->PausedAt = pauses[i];
  }
}

void SessionManager::Tick(int64_t elapsed) {
  std::vector<expiredInfo> expired;
  {
    WriterLock lock(mu_);
    const Time now = now_();
    ++ticks_;
    // How far the wall clock moved beyond the seconds that passed.
    const int64_t jump = lastTick_ ? SecondsBetween(*lastTick_, now) - elapsed : 0;
    const bool clock_set = jump > kClockJumpSecs || jump < -kClockJumpSecs;
    lastTick_ = now;
    const bool limited = std::ranges::any_of(sessions_, [](const auto& e) {
      return !e.second.PausedAt && e.second.DataLimit > 0;
    });
    if (limited || ticks_ % kUsageReadEverySecs == 0) accountUsageLocked();
    if (ticks_ % kUsageSaveEverySecs == 0) saveMovedUsageLocked();
    std::vector<std::pair<std::string, EndReason>> ran_out;
    std::vector<ActiveSession*> drifted;  // counters no longer matching their stored end
    std::vector<tickCount> ticks;
    ticks.reserve(sessions_.size());
    for (auto& [mac, s] : sessions_) {
      if (s.PausedAt) continue;
      const int32_t before = s.RemainingSecs;
      s.RemainingSecs = AddSecs(before, -elapsed);
      // A session with both a time and a data limit ends at whichever comes first.
      if (s.RemainingSecs <= 0) {
        ran_out.emplace_back(mac, EndReason::kTime);
        continue;
      }
      if (s.DataLimit > 0 && s.DataUsed >= s.DataLimit) {
        ran_out.emplace_back(mac, EndReason::kData);
        continue;
      }
      // Checked each time the counter passes a multiple of 30.
      if ((before - 1) / 30 != (s.RemainingSecs - 1) / 30 && Drifted(s, now)) drifted.push_back(&s);
      ticks.push_back({mac, s.RemainingSecs, s.DataUsed, s.DataLimit});
    }
    if (!ticks.empty()) push(sessionEvent{Event::kSessionTicks, nullptr, std::move(ticks)});
    // A restart counts down to the stored expires_at, so a row is rewritten
    // only when the counter has drifted from it (a clock running fast or
    // slow), checked every 30 s; a set clock moves every row at once. The
    // clock mark goes with them, and on its own every kClockMarkEverySecs
    // while sessions are active: after a power cut it is when the machine
    // was last seen running. All of a tick's writes share one prepared
    // statement and one commit. Failures are not reported: the next check
    // writes again.
    const bool mark_due = ticks_ % kClockMarkEverySecs == 0 && !sessions_.empty();
    if (clock_set) {
      followClockJumpLocked(now, jump);
    } else if (!drifted.empty() || mark_due) {
      const SqlValue updated = ToSql(now);
      std::vector<Time> ends;
      std::vector<SqlParams> rows;
      ends.reserve(drifted.size());
      rows.reserve(drifted.size());
      for (const ActiveSession* s : drifted) {
        ends.push_back(now.AddSeconds(s->RemainingSecs));
        rows.push_back({ToSql(int64_t{s->RemainingSecs}), ToSql(ends.back()), updated, ToSql(int64_t{s->SessionID})});
      }
      auto written = db_.Transaction([&](Connection& conn) -> Result<void> {
        QL_CHECK(conn.ExecEach("UPDATE sessions SET remaining_secs = ?, expires_at = ?, updated_at = ? WHERE id = ?",
                               rows));
        return WriteClockMark(conn, now);
      });
      if (written) {
        for (size_t i = 0; i < drifted.size(); ++i) drifted[i]->ExpiresAt = ends[i];
      }
    }
    for (const auto& [mac, reason] : ran_out) {
      if (auto info = removeSessionLocked(mac, reason)) expired.push_back(std::move(*info));
    }
    retryUnsavedEndsLocked();
  }
  // Commands run outside the write lock so operations are not held up by them.
  cleanupSessionsExternal(expired);
}

void SessionManager::cleanupSessionsExternal(std::span<const expiredInfo> expired) {
  std::vector<AccessQueue::Ticket> blocked;
  {
    // The read lock keeps a new session for these MACs from being opened
    // between the check and the queueing, so the queue holds the block
    // before any allow of a new session; a session opened (or opening)
    // before the check keeps its firewall entry and shaping.
    ReaderLock lock(mu_);
    for (const expiredInfo& info : expired) {
      if (sessions_.contains(info.mac) || opening_.contains(info.mac)) continue;
      blocked.push_back(blockLocked(info.mac, info.ip));
    }
  }
  for (const AccessQueue::Ticket ticket : blocked) (void)access_.Await(ticket);  // failures are logged
}

void SessionManager::cleanupSessionExternal(const std::string& mac, const std::string& ip) {
  const expiredInfo info{.mac = mac, .ip = ip};
  cleanupSessionsExternal(std::span(&info, 1));
}

SessionClock::SessionClock(std::function<void()> tick, std::chrono::steady_clock::duration interval,
                           std::stop_token stop)
    : SessionClock([tick = std::move(tick)](int64_t) { tick(); }, interval, std::move(stop)) {}

SessionClock::SessionClock(std::function<void(int64_t)> tick, std::chrono::steady_clock::duration interval,
                           std::stop_token stop)
    : tick_(std::move(tick)), interval_(interval) {
  task_.Start(std::move(stop), next_, [this] { return round(); });
}

SessionClock::~SessionClock() { Stop(); }

void SessionClock::Stop() { task_.Stop(); }

std::optional<std::chrono::steady_clock::time_point> SessionClock::round() {
  // Rounded, not truncated: a wake a hair early counts its interval; the
  // rest is carried.
  const int64_t intervals = (std::chrono::steady_clock::now() - counted_ + interval_ / 2) / interval_;
  counted_ += intervals * interval_;
  tick_(intervals);
  last_tick_ = std::chrono::steady_clock::now().time_since_epoch().count();
  // A late tick pushes the schedule back instead of firing a burst.
  next_ = std::max(next_ + interval_, std::chrono::steady_clock::now());
  return next_;
}

}  // namespace quenlark

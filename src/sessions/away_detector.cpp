/*
 * Decides on each scan which running sessions to pause as away and which away pauses to end. Scan
 * takes one snapshot of the sessions, has silentSessions compare their byte counts with the marks
 * kept in quiet_, then looks up the silent and the away phones in a single reading of the
 * neighbour table. Identified reaches the same resume step from a request, without waiting for a
 * scan. Both paths share quiet_, guarded by mu_, which is released before any call into the
 * session manager.
 */
#include "sessions/away_detector.h"

#include <optional>

#include "core/logger.h"
#include "core/mac.h"
#include "core/number.h"
#include "core/schema.h"

namespace quenlark {
namespace {

constexpr std::string_view kEnabledKey = "away_pause_enabled";
constexpr std::string_view kMinutesKey = "away_pause_mins";

std::optional<int64_t> MinutesInRange(std::string_view text) {
  const auto mins = ParseInteger(text, IntegerSyntax::kDigitsOnly);
  if (!mins || *mins < kMinAwayPauseMins || *mins > kMaxAwayPauseMins) return std::nullopt;
  return mins;
}

}  // namespace

AwayPauseSettings ReadAwayPauseSettings(Database& db) {
  AwayPauseSettings out;
  const auto enabled = GetSetting(db, kEnabledKey);
  // Missing or unparsable text compares unequal to true, so the pause stays off.
  out.enabled = enabled && ParseBoolText(*enabled) == std::optional<bool>(true);
  const auto text = GetSetting(db, kMinutesKey);
  if (const auto mins = text ? MinutesInRange(*text) : std::nullopt) out.after = std::chrono::minutes(*mins);
  return out;
}

Result<void> CheckAwayPauseSetting(std::string_view key, std::string_view value) {
  // An empty value passes for either key and reads back as the default: off, or 5 minutes.
  if (value.empty()) return {};
  if (key == kEnabledKey && value != "true" && value != "false") {
    return Fail(std::string(kEnabledKey) + " must be true or false");
  }
  if (key == kMinutesKey && !MinutesInRange(value)) {
    return Fail(std::string(kMinutesKey) + " must be a number of minutes from " + std::to_string(kMinAwayPauseMins) +
                " to " + std::to_string(kMaxAwayPauseMins));
  }
  return {};
}

PhonePresence FindPhone(const std::string& mac, const std::vector<NeighbourEntry>& table) {
  PhonePresence out;
  for (const NeighbourEntry& e : table) {
    // A MAC can be listed at several addresses, so the search goes on after a match.
    if (e.mac != mac) continue;
    if (e.Confirmed()) {
      out.confirmed = true;
    } else {
      out.unconfirmedIPs.push_back(e.ip);
    }
  }
  // One confirmed entry outweighs the stale ones: with the list emptied, callers have nothing to
  // probe.
  if (out.confirmed) out.unconfirmedIPs.clear();
  return out;
}

AwayDetector::AwayDetector(SessionManager& sessions, Database& db, NeighbourAccess kernel, SteadyNow now)
    : sessions_(sessions), db_(db), kernel_(std::move(kernel)), now_(std::move(now)) {}

namespace {

bool AwayPaused(const std::optional<ActiveSession>& session) {
  return session && session->PausedAt && session->PausedBy == PauseReason::kAway;
}

}  // namespace

bool AwayDetector::Settled(const std::string& mac) const {
  if (mac.empty()) return true;
  const auto session = sessions_.TryGetActiveByMAC(NormalizeMAC(mac));
  // An empty answer counts as not settled, so false only means that Identified may have work to
  // do.
  return session && !AwayPaused(*session);
}

void AwayDetector::Identified(const std::string& mac) {
  if (mac.empty()) return;
  const std::string normalized = NormalizeMAC(mac);
  const auto session = sessions_.GetActiveByMAC(normalized);
  if (!AwayPaused(session)) return;
  resume(normalized, "request");
}

void AwayDetector::forget(const std::string& mac) {
  MutexLock lock(mu_);
  quiet_.erase(mac);
}

void AwayDetector::resume(const std::string& mac, std::string_view how) {
  // Its silence counts from its return, not from before it left.
  forget(mac);
  auto resumed = sessions_.ResumeAwaySession(mac);
  if (!resumed) {
    DefaultLog().Warn("away detector: session not resumed", {{"mac", mac}, {"error", resumed.error().message()}});
  } else if (*resumed) {
    DefaultLog().Debug("away detector: phone back", {{"mac", mac}, {"seen", how}});
  }
}

std::vector<ActiveSession> AwayDetector::silentSessions(const std::vector<ActiveSession>& all,
                                                        std::chrono::minutes after) {
  MutexLock lock(mu_);
  const auto now = now_();
  std::unordered_map<std::string, quietSince> kept;
  std::vector<ActiveSession> silent;
  for (const ActiveSession& s : all) {
    if (s.PausedAt) continue;  // a paused phone's silence starts again when it runs
    auto it = quiet_.find(s.MAC);
    // The session ID must match too, or a new session with the same byte count would inherit the
    // old one's silence.
    const bool still = it != quiet_.end() && it->second.sessionID == s.SessionID && it->second.dataUsed == s.DataUsed;
    const quietSince mark = still ? it->second : quietSince{s.SessionID, s.DataUsed, now};
    kept.emplace(s.MAC, mark);
    // With a 5 minute limit, a mark set at 10:00 is not silent at 10:04 but is at 10:05. A fresh
    // mark has lasted zero, so a session is not reported on the scan that first sees it.
    if (now - mark.since >= after) silent.push_back(s);
  }
  // Replacing the whole map drops the marks of paused and ended sessions, which were not copied to
  // kept.
  quiet_ = std::move(kept);
  return silent;
}

void AwayDetector::Scan() {
  const std::vector<ActiveSession> all = sessions_.GetAllActive();
  const AwayPauseSettings settings = ReadAwayPauseSettings(db_);
  // Silences are followed even while the owner has the pause off, so that
  // turning it on judges them by the time they really lasted.
  std::vector<ActiveSession> silent = silentSessions(all, settings.after);
  if (!settings.enabled) silent.clear();
  std::vector<std::string> away;
  for (const ActiveSession& s : all) {
    if (s.PausedAt && s.PausedBy == PauseReason::kAway) away.push_back(s.MAC);
  }
  // The neighbour table is read only when some phone's presence matters.
  if (silent.empty() && away.empty()) return;

  auto table = kernel_.table();
  if (!table) {
    DefaultLog().Warn("away detector: neighbour table unreadable", {{"error", table.error().message()}});
    // Without a table nobody can be judged gone, so nothing is paused or resumed; the marks stay
    // for the next scan.
    return;
  }
  for (const std::string& mac : away) {
    const PhonePresence presence = FindPhone(mac, *table);
    if (presence.confirmed) {
      resume(mac, "neighbour table");
    } else {
      for (const std::string& ip : presence.unconfirmedIPs) kernel_.probe(ip);
    }
  }
  for (const ActiveSession& s : silent) {
    const PhonePresence presence = FindPhone(s.MAC, *table);
    for (const std::string& ip : presence.unconfirmedIPs) kernel_.probe(ip);
    // A phone with only stale entries keeps running: the probe just sent lets a later scan decide.
    if (!presence.Gone()) continue;
    // Dropped before the pause is tried, so after a failed pause the session must be silent for
    // the full period again before the next attempt.
    forget(s.MAC);
    if (auto paused = sessions_.PauseSession(s.MAC, PauseReason::kAway); !paused) {
      // Paused or ended meanwhile: nothing left to do.
      const ErrorKind kind = paused.error().kind();
      if (kind != ErrorKind::kConflict && kind != ErrorKind::kNotFound) {
        DefaultLog().Warn("away detector: session not paused", {{"mac", s.MAC}, {"error", paused.error().message()}});
      }
    }
  }
}

}  // namespace quenlark
